// A folder of pictures as people have them (exported frames numbered
// without zero padding, a picture cut short in copying, a burst whose EXIF
// orientation stops part way), read by kvelta-track and by the engine's
// folder camera alike: the same order (numbers in names as numbers), the
// same frames (a picture that cannot be read, or is of another size than
// the first, keeps its number and is left out; one decoded from damaged data
// is tracked), the same line saying what was left out or damaged, the run
// going on to the end and exiting 1, and not a word of the decoders'.
#include "FrameSource.h"
#include "labelledclip.h"
#include "pngbytes.h"
#include "pngpicture.h"
#include "platform/CameraFrame.h"
#include "platform/FrameSource.h"
#include "platform/PictureFolder.h"
#include "toolrun.h"

#include "../host/support/StderrCapture.h"
#include "../host/support/Waiting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kvtest::lines;
using kvtest::ToolRun;

const cv::Size kSize{160, 120};

// Each tool given one picture, with the options it needs, its output on
// standard output.
struct PictureTool {
    const char* name;
    const char* binary;
    std::vector<std::string> options;
};
const PictureTool kEveryTool[] = {
    {"kvelta-track", KVELTA_TRACK_BINARY, {"--json", "-"}},
    {"kvelta-detect", KVELTA_DETECT_BINARY, {}},
    {"kvelta-iris", KVELTA_IRIS_BINARY, {"--region", "0", "0", "10", "10", "--diameter", "5"}},
};

class PictureFolders : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_.path(name); }
    void write(const std::string& name, const std::vector<unsigned char>& bytes) const {
        fs::create_directories(fs::path(path(name)).parent_path());
        std::ofstream(path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static std::vector<unsigned char> encoded(const std::string& extension, const cv::Mat& picture) {
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(cv::imencode(extension, picture, bytes, {cv::IMWRITE_JPEG_QUALITY, 98}));
        return bytes;
    }
    ToolRun track(const std::string& folder, const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args{folder, "--json", "-"};
        args.insert(args.end(), more.begin(), more.end());
        return kvtest::runTool(KVELTA_TRACK_BINARY, args, scratch_, "track" + std::to_string(runs_++));
    }

    // The tool's frame source, kvelta-track and the engine's folder camera
    // read `folder` alike: the frames `numbers` (each showing its label + 1
    // where `labelled`), the same pixels, each line `said`, nothing on
    // standard error from the engine. Returns kvelta-track's standard error.
    std::string expectReadAlike(const std::string& folder, const std::vector<long>& numbers, const std::string& said,
                                bool labelled) const;

    kvtest::ScratchFolder scratch_{"kvtool-folders", ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    mutable int runs_ = 0;
};

std::vector<long> framesOf(const std::string& out) {
    std::vector<long> frames;
    for (const std::string& line : lines(out)) frames.push_back(nlohmann::json::parse(line)["frame"].get<long>());
    return frames;
}

// What the engine's folder camera gives, processing every picture.
struct EnginePlay {
    std::vector<std::int64_t> stamps;  // each frame's time, ms
    std::vector<std::vector<uint8_t>> nv12;  // each frame's pixels, packed
    std::string error;                 // its error() at the end
    std::string stderrText;            // what reached standard error meanwhile
    bool ended = false;
};

EnginePlay playInTheEngine(const std::string& folder) {
    EnginePlay play;
    hosttest::StderrCapture said;
    kvelta::platform::VideoCaptureSource source(folder, true);
    std::string error;
    if (!source.open(error)) {
        play.error = error;
        play.stderrText = said.finish();
        return play;
    }
    std::mutex mutex;
    source.start([&](const kvelta::platform::FrameView& v) {
        std::vector<uint8_t> packed;
        for (int row = 0; row < v.height; ++row)
            packed.insert(packed.end(), v.plane[0] + row * v.stride[0], v.plane[0] + row * v.stride[0] + v.width);
        for (int row = 0; row < v.height / 2; ++row)
            packed.insert(packed.end(), v.plane[1] + row * v.stride[1], v.plane[1] + row * v.stride[1] + v.width);
        std::lock_guard<std::mutex> lock(mutex);
        play.stamps.push_back(v.timeMs);
        play.nv12.push_back(std::move(packed));
    });
    play.ended = hosttest::waitForProgress([&] { return source.framesRead(); }, [&] { return source.finished(); });
    source.stop();
    play.error = source.error();
    play.stderrText = said.finish();
    return play;
}

// The times of frames `numbers` in a folder played at 30 a second.
std::vector<std::int64_t> stampsOf(const std::vector<long>& numbers) {
    std::vector<std::int64_t> stamps;
    for (const long n : numbers) stamps.push_back(std::llround(n * 1000.0 / 30.0));
    return stamps;
}

// frame_1.jpg ... frame_12.jpg, no zero padding, frame_5.jpg cut short (its
// lower rows grey) and frame_8 a PNG cut short: both readers take them in the
// order of their numbers (a hidden "._" file beside them passed over), track
// frame_5 with the same pixels and leave frame_8 out (its number, 7, kept:
// the frames after it keep theirs), and say both in one line;
// kvelta-track's line is the engine's error(), after its summary, exit 1;
// neither lets libjpeg or libpng write a word.
std::string PictureFolders::expectReadAlike(const std::string& folder, const std::vector<long>& numbers,
                                            const std::string& said, bool labelled) const {
    std::vector<std::vector<uint8_t>> toolPixels;  // as the engine's camera hands them to the core
    std::string error;
    const auto source = kvtrack::openFrameSource(folder, error);
    EXPECT_NE(source, nullptr) << error;
    if (source == nullptr) return "";
    cv::Mat frame;
    std::vector<long> read;
    while (source->next(frame, error)) {
        read.push_back(source->frameNumber());
        if (labelled) {
            EXPECT_EQ(kvtest::frameLabel(frame), source->frameNumber() + 1) << "frame " << source->frameNumber();
        }
        toolPixels.emplace_back();
        EXPECT_TRUE(kvelta::platform::bgrToNv12(frame, toolPixels.back()));
    }
    EXPECT_EQ(read, numbers);
    EXPECT_EQ(error, said);

    const ToolRun r = track(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(framesOf(r.out), numbers);
    EXPECT_EQ(kvtest::lineAfterSummary(r), "kvelta-track: " + said);

    const EnginePlay play = playInTheEngine(folder);
    EXPECT_TRUE(play.ended) << play.error;
    EXPECT_EQ(play.stamps, stampsOf(numbers));
    EXPECT_EQ(play.nv12.size(), toolPixels.size());
    for (std::size_t k = 0; k < std::min(toolPixels.size(), play.nv12.size()); ++k)
        EXPECT_TRUE(play.nv12[k] == toolPixels[k]) << "frame " << numbers[k] << " differs";
    EXPECT_EQ(play.error, said);
    EXPECT_EQ(play.stderrText, "");
    return r.err;
}

TEST_F(PictureFolders, NumberedPicturesWithOneCutShortOfEachKindAreReadAlike) {
    const std::string folder = path("frames");
    for (int i = 1; i <= 12; ++i) {
        const cv::Mat picture = kvtest::labelledFrame(i, kSize);
        std::vector<unsigned char> bytes = encoded(i == 8 ? ".png" : ".jpg", picture);
        if (i == 5 || i == 8) bytes.resize(bytes.size() * 6 / 10);
        write("frames/frame_" + std::to_string(i) + (i == 8 ? ".png" : ".jpg"), bytes);
    }
    // What a desktop leaves beside a copied picture: no picture of the folder.
    write("frames/._frame_3.jpg", {0x00, 0x05, 0x16, 0x07});
    const std::vector<long> numbers{0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11};
    const std::string said = "1 picture of the folder '" + folder + "' was left out, at frame 7: '" + folder +
                             "/frame_8.png' is not a readable picture (cut short); 1 picture of the folder '" + folder +
                             "' was decoded from damaged data, at frame 4: '" + folder +
                             "/frame_5.jpg' ends before its picture does";

    // The tool's reading: in the order of the numbers, frame_5 as damaged.
    std::vector<std::vector<uint8_t>> toolPixels;  // as the engine's camera hands them to the core
    {
        std::string error;
        const auto source = kvtrack::openFrameSource(folder, error);
        ASSERT_NE(source, nullptr) << error;
        cv::Mat frame;
        std::vector<long> read;
        while (source->next(frame, error)) {
            read.push_back(source->frameNumber());
            toolPixels.emplace_back();
            ASSERT_TRUE(kvelta::platform::bgrToNv12(frame, toolPixels.back()));
            if (source->frameNumber() != 4) {
                EXPECT_EQ(kvtest::frameLabel(frame), source->frameNumber() + 1) << "frame " << source->frameNumber();
            }
            EXPECT_DOUBLE_EQ(source->timeStampMs(), source->frameNumber() * 1000.0 / 30.0);
        }
        EXPECT_EQ(read, numbers);
        EXPECT_EQ(error, said);
    }
    // The tool: every frame but the one left out, its summary, then the line.
    const ToolRun r = track(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(framesOf(r.out), numbers);
    EXPECT_EQ(kvtest::lineAfterSummary(r), "kvelta-track: " + said);
    // --frames 4 ends before the damage: nothing to say.
    const ToolRun before = track(folder, {"--frames", "4"});
    EXPECT_EQ(before.exitCode, 0) << before.err;
    EXPECT_EQ(lines(before.err).size(), 1u) << before.err;

    // The engine's folder camera: the same frames (the damaged one's
    // pixels too), at their places in time, and the same line.
    const EnginePlay play = playInTheEngine(folder);
    ASSERT_TRUE(play.ended);
    EXPECT_EQ(play.stamps, stampsOf(numbers));
    ASSERT_EQ(play.nv12.size(), toolPixels.size());
    for (std::size_t k = 0; k < toolPixels.size(); ++k)
        EXPECT_TRUE(play.nv12[k] == toolPixels[k]) << "frame " << numbers[k] << " differs";
    EXPECT_EQ(play.error, said);
    EXPECT_EQ(play.stderrText, "");
}

// A burst whose first pictures have EXIF orientation 6 (stored 160x120,
// shown 120x160) and whose last ones have none (shown 160x120, on their
// side): each picture is turned by its own orientation, as viewers show it;
// the folder's frames have its first picture's size, so the last ones are
// left out, each keeping its number, in the tool and the engine alike; a
// run that ends before them says nothing and exits 0.
TEST_F(PictureFolders, ABurstWhoseOrientationStopsPartWayIsReadAlike) {
    const std::string folder = path("burst");
    const std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\0\0\0\0", 26);
    const std::string app1 = std::string("\xff\xe1\x00\x22", 4) + std::string("Exif\0\0", 6) + tiff;
    for (int i = 1; i <= 6; ++i) {
        std::vector<unsigned char> bytes = encoded(".jpg", kvtest::labelledFrame(i, kSize));
        if (i <= 3) bytes.insert(bytes.begin() + 2, app1.begin(), app1.end());
        write("burst/IMG_" + std::to_string(i) + ".jpg", bytes);
    }
    ASSERT_EQ(cv::imread(path("burst/IMG_1.jpg")).size(), cv::Size(120, 160)) << "the decoder turns the picture";
    ASSERT_EQ(cv::imread(path("burst/IMG_4.jpg")).size(), kSize);
    const std::string said = "3 pictures of the folder '" + folder + "' were left out, the first at frame 3: '" +
                             folder + "/IMG_4.jpg' is 160x120 pixels, not the 120x160 of the folder's first picture";

    const ToolRun whole = track(folder);
    EXPECT_EQ(whole.exitCode, 1) << whole.err;
    EXPECT_EQ(framesOf(whole.out), (std::vector<long>{0, 1, 2}));
    EXPECT_EQ(kvtest::lineAfterSummary(whole), "kvelta-track: " + said);
    for (const std::string& line : lines(whole.out))
        EXPECT_EQ(nlohmann::json::parse(line)["frame_size"], nlohmann::json({{"width", 120}, {"height", 160}}));
    const ToolRun first = track(folder, {"--frames", "3"});
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(framesOf(first.out), (std::vector<long>{0, 1, 2}));
    EXPECT_EQ(lines(first.err).size(), 1u) << first.err;

    const EnginePlay play = playInTheEngine(folder);
    ASSERT_TRUE(play.ended);
    EXPECT_EQ(play.stamps, stampsOf({0, 1, 2}));
    EXPECT_EQ(play.error, said);
    EXPECT_EQ(play.stderrText, "");
}

// A folder whose first pictures cannot be used: a PNG whose file is larger
// than any picture (600 MiB, sparse: never read into memory), one too small
// to give a frame (1x1 pixels), and a file that is no picture among the
// others. Both readers leave the three out, each keeping its number, take
// their frames' size from the first usable picture, and say the same line;
// the tool exits 1.
TEST_F(PictureFolders, PicturesThatCannotBeUsedAreLeftOutAlike) {
    const std::string folder = path("unusable");
    write("unusable/frame_1.png", encoded(".png", kvtest::labelledFrame(1, kSize)));
    fs::resize_file(path("unusable/frame_1.png"), std::uintmax_t{600} * 1024 * 1024);
    write("unusable/frame_2.png", encoded(".png", cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(0))));
    for (int i = 3; i <= 6; ++i)
        write("unusable/frame_" + std::to_string(i) + ".jpg", encoded(".jpg", kvtest::labelledFrame(i, kSize)));
    write("unusable/frame_5.jpg", {'n', 'o', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'});
    const std::string said = "3 pictures of the folder '" + folder + "' were left out, the first at frame 0: '" +
                             folder + "/frame_1.png' is 629145600 bytes, larger than any picture the core takes";

    const ToolRun r = track(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(framesOf(r.out), (std::vector<long>{2, 3, 5}));
    EXPECT_EQ(kvtest::lineAfterSummary(r), "kvelta-track: " + said);

    const EnginePlay play = playInTheEngine(folder);
    ASSERT_TRUE(play.ended) << play.error;
    EXPECT_EQ(play.stamps, stampsOf({2, 3, 5}));
    EXPECT_EQ(play.error, said);
}

// One JPEG cut short given alone: every tool gives its output of the
// picture as decoded, then says it was decoded from damaged data, exit 1.
TEST_F(PictureFolders, AJpegCutShortGivenAloneIsUsedAndSaidByEveryTool) {
    std::vector<unsigned char> bytes = encoded(".jpg", kvtest::labelledFrame(3, kSize));
    bytes.resize(bytes.size() * 6 / 10);
    write("cut.jpg", bytes);
    const std::string said = "the picture was decoded from damaged data: '" + path("cut.jpg") +
                             "' ends before its picture does";
    for (const PictureTool& t : kEveryTool) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> args = t.options;
        args.push_back(path("cut.jpg"));
        const ToolRun r = kvtest::runTool(t.binary, args, scratch_, t.name);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(lines(r.out).size(), 1u) << "the output of the picture";
        const std::vector<std::string> err = lines(r.err);
        ASSERT_FALSE(err.empty());
        EXPECT_EQ(err.back(), std::string(t.name) + ": " + said) << r.err;
        EXPECT_EQ(err.size(), std::string(t.name) == "kvelta-track" ? 2u : 1u) << "no decoder's words: " << r.err;
    }
}

// A progressive JPEG of over a hundred scans (each a pass over the whole
// picture) is not decoded; given alone to each tool, in a folder to
// kvelta-track and to the engine's folder camera, it is said in one wording:
// "not a readable picture".
TEST_F(PictureFolders, AJpegOfHundredsOfScansIsSaidInOneWordingAloneAndInAFolder) {
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(cv::imencode(".jpg", kvtest::labelledFrame(2, kSize), bytes, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    // Its last scan repeated, up to the end marker.
    std::size_t lastScan = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xff && bytes[i + 1] == 0xda) lastScan = i;
    ASSERT_GT(lastScan, 0u);
    const std::vector<unsigned char> scan(bytes.begin() + static_cast<std::ptrdiff_t>(lastScan), bytes.end() - 2);
    for (int i = 0; i < 300; ++i) bytes.insert(bytes.end() - 2, scan.begin(), scan.end());
    write("scans.jpg", bytes);
    for (const PictureTool& t : kEveryTool) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> args = t.options;
        args.push_back(path("scans.jpg"));
        const ToolRun r = kvtest::runTool(t.binary, args, scratch_, t.name);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(t.name) + ": '" + path("scans.jpg") + "' is not a readable picture\n");
    }

    const std::string folder = path("scans");
    for (const int i : {1, 3})
        write("scans/f_" + std::to_string(i) + ".jpg", encoded(".jpg", kvtest::labelledFrame(i, kSize)));
    write("scans/f_2.jpg", bytes);
    const std::string said = "1 picture of the folder '" + folder + "' was left out, at frame 1: '" + folder +
                             "/f_2.jpg' is not a readable picture";
    const ToolRun r = track(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(framesOf(r.out), (std::vector<long>{0, 2}));
    EXPECT_EQ(kvtest::lineAfterSummary(r), "kvelta-track: " + said);
    const EnginePlay play = playInTheEngine(folder);
    ASSERT_TRUE(play.ended) << play.error;
    EXPECT_EQ(play.error, said);
    EXPECT_EQ(play.stderrText, "");
}

// A folder whose entries named as pictures include what is no file to read:
// a sub-folder, a symbolic link whose target is missing and a named pipe (no
// writer ever opens it). Both readers keep every entry's number, leave those
// three out in the words of an unreadable picture, and wait on nothing; the
// pictures after them keep their places in time.
TEST_F(PictureFolders, EntriesThatAreNoFilesKeepTheirNumbersAndAreLeftOutAlike) {
    const std::string folder = path("entries");
    for (const int i : {1, 5, 6})
        write("entries/f_" + std::to_string(i) + (i == 5 ? ".png" : ".jpg"),
              encoded(i == 5 ? ".png" : ".jpg", kvtest::labelledFrame(i, kSize)));
    fs::create_directory(path("entries/f_2.jpg"));
    fs::create_symlink(path("entries/gone.jpg"), path("entries/f_3.jpg"));
    ASSERT_EQ(::mkfifo(path("entries/f_4.jpg").c_str(), 0644), 0);
    const std::vector<long> numbers{0, 4, 5};
    const std::string said = "3 pictures of the folder '" + folder + "' were left out, the first at frame 1: '" +
                             folder + "/f_2.jpg' is not a readable picture (a folder)";

    const ToolRun r = track(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(framesOf(r.out), numbers);
    EXPECT_EQ(kvtest::lineAfterSummary(r), "kvelta-track: " + said);

    const EnginePlay play = playInTheEngine(folder);
    ASSERT_TRUE(play.ended) << play.error;
    EXPECT_EQ(play.stamps, stampsOf(numbers));
    EXPECT_EQ(play.error, said);
    EXPECT_EQ(play.stderrText, "");
    // Each one said in its own words as it is left out.
    kvelta::platform::PictureDamage each(folder);
    EXPECT_EQ(each.leftOut(2, kvelta::platform::notAPictureFile(path("entries/f_3.jpg"))),
              "frame 2 of the folder '" + folder + "' was left out: '" + folder +
                  "/f_3.jpg' is not a readable picture (a symbolic link whose target is missing)");
    EXPECT_EQ(kvelta::platform::notAPictureFile(path("entries/f_4.jpg")),
              "'" + folder + "/f_4.jpg' is not a readable picture (a named pipe)");
}

// The files the process holds open.
std::size_t openFiles() {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A folder of Radiance HDR pictures whose data OpenCV's decoder fails on
// (cut short at places from the first scanline to the last pixel, or a
// scanline's stated width changed), between two whole ones: the engine's
// folder camera leaves each out as the tool does, says nothing on standard
// error, and holds no more files once it is gone than before it began (the
// decoder leaves one open each time it fails).
TEST_F(PictureFolders, DamagedRadianceHdrPicturesAreLeftOutAndLeaveNothingOpen) {
    const std::string folder = path("radiance");
    const auto hdr = [](int label) {
        cv::Mat radiance;
        kvtest::labelledFrame(label, kSize).convertTo(radiance, CV_32FC3, 1 / 255.0);
        std::vector<unsigned char> bytes;
        EXPECT_TRUE(cv::imencode(".hdr", radiance, bytes));
        return bytes;
    };
    const int kDamaged = 24;
    write("radiance/r_1.hdr", hdr(1));
    for (int i = 2; i < 2 + kDamaged; ++i) {
        std::vector<unsigned char> bytes = hdr(i);
        const std::string text(bytes.begin(), bytes.end());
        const std::size_t dataAt = text.find('\n', text.find("\n-Y ") + 1) + 1;
        ASSERT_EQ(bytes[dataAt], 2) << "run-length encoded scanlines";
        if (i % 4 == 0) bytes[dataAt + 3] ^= 1;  // the first scanline's width
        else bytes.resize(dataAt + (bytes.size() - dataAt) * static_cast<std::size_t>(i) / (3 + kDamaged));
        write("radiance/r_" + std::to_string(i) + ".hdr", bytes);
    }
    write("radiance/r_" + std::to_string(2 + kDamaged) + ".hdr", hdr(2 + kDamaged));
    const std::vector<long> numbers{0, kDamaged + 1};
    const std::string said = std::to_string(kDamaged) + " pictures of the folder '" + folder +
                             "' were left out, the first at frame 1: '" + folder +
                             "/r_2.hdr' is not a readable picture (cut short)";

    const ToolRun r = track(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(framesOf(r.out), numbers);
    EXPECT_EQ(kvtest::lineAfterSummary(r), "kvelta-track: " + said);

    const std::size_t filesBefore = openFiles();
    const EnginePlay play = playInTheEngine(folder);
    EXPECT_EQ(openFiles(), filesBefore);
    ASSERT_TRUE(play.ended) << play.error;
    EXPECT_EQ(play.stamps, stampsOf(numbers));
    EXPECT_EQ(play.error, said);
    EXPECT_EQ(play.stderrText, "");
}

// A folder of BMP, Netpbm (PGM, PPM, PAM) and PFM pictures, some whose
// decoder would fail on them: a PGM with a sample of its text that is no
// number, and a BMP, PFM and PAM picture cut short. Both readers leave those
// four out in the same words, each keeping its number, take the others with
// the same pixels, and the engine's folder camera says nothing on standard
// error (OpenCV's decoding would say "can't read data" for each).
TEST_F(PictureFolders, DamagedPicturesOfEveryFormatTheirDecoderFailsOnAreLeftOutAlike) {
    const std::string folder = path("formats");
    const auto picture = [](int label) { return kvtest::labelledFrame(label, kSize); };
    const auto cut = [](std::vector<unsigned char> bytes) {
        bytes.resize(bytes.size() * 2 / 3);
        return bytes;
    };
    cv::Mat grey, radiance;
    cv::cvtColor(picture(2), grey, cv::COLOR_BGR2GRAY);
    std::vector<unsigned char> pgm;
    ASSERT_TRUE(cv::imencode(".pgm", grey, pgm, {cv::IMWRITE_PXM_BINARY, 0}));
    std::size_t sample = pgm.size() / 2;  // the start of a sample of its text
    while (pgm[sample] != ' ' && pgm[sample] != '\n') ++sample;
    pgm[sample + 1] = 'x';
    picture(7).convertTo(radiance, CV_32FC3);
    write("formats/f_1.bmp", encoded(".bmp", picture(1)));
    write("formats/f_2.pgm", pgm);
    write("formats/f_3.bmp", cut(encoded(".bmp", picture(3))));
    write("formats/f_4.ppm", encoded(".ppm", picture(4)));
    write("formats/f_5.pfm", cut(encoded(".pfm", radiance)));
    write("formats/f_6.pam", cut(encoded(".pam", picture(6))));
    write("formats/f_7.pfm", encoded(".pfm", radiance));
    const std::vector<long> numbers{0, 3, 6};
    const std::string said = "4 pictures of the folder '" + folder + "' were left out, the first at frame 1: '" +
                             folder + "/f_2.pgm' is not a readable picture (damaged)";

    expectReadAlike(folder, numbers, said, false);
    // Each one said in its own words as it is left out.
    for (const auto& [name, why] : {std::pair<std::string, std::string>{"f_3.bmp", "cut short"},
                                    {"f_5.pfm", "cut short"},
                                    {"f_6.pam", "cut short"}}) {
        std::vector<unsigned char> bytes;
        std::string error;
        ASSERT_TRUE(kvelta::platform::readPictureFile(path("formats/" + name), bytes, error)) << error;
        EXPECT_EQ(kvelta::platform::unreadablePictureText(name, kvelta::platform::decodePicture(bytes)),
                  "'" + name + "' is not a readable picture (" + why + ")");
    }
}

// A folder of PNGs, three of them damaged: p_2's last image data chunk has a
// wrong CRC (libpng stops at it, "IDAT: CRC error"), p_3 holds bytes after
// its image data's stream (libpng warns "Extra compressed data" and decodes
// it), p_4 a text chunk of a wrong CRC (libpng warns, and the picture is
// whole). Both readers leave p_2 out as damaged, track p_3 as decoded from
// damaged data and p_4 as whole, with the same pixels, and say so in one
// line; nothing of libpng's reaches standard error.
TEST_F(PictureFolders, DamagedPngsAreReadAlikeWithoutAWordOfLibpng) {
    const std::string folder = path("pngs");
    for (int i = 1; i <= 5; ++i) {
        const std::vector<unsigned char> encodedPng = encoded(".png", kvtest::labelledFrame(i, kSize));
        std::string png(encodedPng.begin(), encodedPng.end());
        const std::vector<kvtest::PngChunkAt> chunks = kvtest::pngChunks(png);
        ASSERT_EQ(chunks.back().type, "IEND");
        if (i == 2) png[chunks[chunks.size() - 2].crcAt()] ^= 1;
        if (i == 3) png = kvtest::withPngImageData(png, kvtest::pngImageData(png) + "after");
        if (i == 4) {
            std::string text = kvtest::pngChunk("tEXt", std::string("Title\0p_4", 10));
            text.back() ^= 1;
            png.insert(chunks[1].at, text);
        }
        write("pngs/p_" + std::to_string(i) + ".png", std::vector<unsigned char>(png.begin(), png.end()));
    }
    const std::vector<long> numbers{0, 2, 3, 4};
    const std::string said = "1 picture of the folder '" + folder + "' was left out, at frame 1: '" + folder +
                             "/p_2.png' is not a readable picture (damaged); 1 picture of the folder '" + folder +
                             "' was decoded from damaged data, at frame 2: '" + folder + "/p_3.png' holds corrupt data";

    const std::string trackSaid = expectReadAlike(folder, numbers, said, true);
    EXPECT_EQ(trackSaid.find("libpng"), std::string::npos) << trackSaid;
}

// A JPEG whose file lacks only its end marker, given alone: every tool gives
// its output of the picture and exits 0, saying nothing of damage.
TEST_F(PictureFolders, AJpegLackingOnlyItsEndMarkerIsWholeToEveryTool) {
    std::vector<unsigned char> bytes = encoded(".jpg", kvtest::labelledFrame(3, kSize));
    ASSERT_EQ(bytes[bytes.size() - 2], 0xff);
    ASSERT_EQ(bytes.back(), 0xd9);
    bytes.resize(bytes.size() - 2);
    write("noend.jpg", bytes);
    for (const PictureTool& t : kEveryTool) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> args = t.options;
        args.push_back(path("noend.jpg"));
        const ToolRun r = kvtest::runTool(t.binary, args, scratch_, t.name);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(lines(r.out).size(), 1u) << "the output of the picture";
        EXPECT_EQ(lines(r.err).size(), std::string(t.name) == "kvelta-track" ? 1u : 0u) << r.err;
    }
}

// A JPEG's end replaced as files come: a progressive JPEG cut right before
// its last scan (it decodes with no warning, and cannot be told from one
// lacking only its end marker), and a whole baseline one whose end marker is
// replaced by zero bytes (a file of a size set before it was written).
// Given alone, every tool gives the output of the picture, then says the
// first lacks its end marker (exit 1) and nothing of the second (exit 0);
// in a folder, kvelta-track and the engine's folder camera say the same
// line of the first and track the second as whole.
TEST_F(PictureFolders, AJpegCutBetweenScansIsSaidAndOneEndingInZerosIsWholeToEveryReader) {
    std::vector<unsigned char> progressive;
    ASSERT_TRUE(cv::imencode(".jpg", kvtest::labelledFrame(2, kSize), progressive, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    std::size_t lastScan = 0;
    for (std::size_t i = 0; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xff && progressive[i + 1] == 0xda) lastScan = i;
    ASSERT_GT(lastScan, 0u);
    progressive.resize(lastScan);
    std::vector<unsigned char> zeros = encoded(".jpg", kvtest::labelledFrame(3, kSize));
    ASSERT_EQ(zeros[zeros.size() - 2], 0xff);
    ASSERT_EQ(zeros.back(), 0xd9);
    zeros.resize(zeros.size() - 2);
    zeros.resize(zeros.size() + 24, 0);
    const struct {
        const char* name;
        const std::vector<unsigned char>& bytes;
        const char* says;  // after the file's name; none where it is whole
    } cases[] = {
        {"scans.jpg", progressive, "' lacks its end marker"},
        {"zeros.jpg", zeros, nullptr},
    };
    for (const auto& c : cases) {
        write(c.name, c.bytes);
        for (const PictureTool& t : kEveryTool) {
            SCOPED_TRACE(std::string(c.name) + ", " + t.name);
            std::vector<std::string> args = t.options;
            args.push_back(path(c.name));
            const ToolRun r = kvtest::runTool(t.binary, args, scratch_, t.name + std::string("-") + c.name);
            EXPECT_EQ(lines(r.out).size(), 1u) << "the output of the picture";
            const std::vector<std::string> err = lines(r.err);
            const std::size_t ownLines = std::string(t.name) == "kvelta-track" ? 1u : 0u;  // its summary
            if (c.says == nullptr) {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(err.size(), ownLines) << r.err;
                continue;
            }
            EXPECT_EQ(r.exitCode, 1) << r.err;
            ASSERT_EQ(err.size(), ownLines + 1) << "no decoder's words: " << r.err;
            EXPECT_EQ(err.back(), std::string(t.name) + ": the picture was decoded from damaged data: '" +
                                      path(c.name) + c.says)
                << r.err;
        }
    }

    const std::string folder = path("ends");
    for (int i = 1; i <= 4; ++i) {
        const std::vector<unsigned char> bytes =
            i == 2 ? progressive : i == 3 ? zeros : encoded(".jpg", kvtest::labelledFrame(i, kSize));
        write("ends/frame_" + std::to_string(i) + ".jpg", bytes);
    }
    const std::string said = "1 picture of the folder '" + folder + "' was decoded from damaged data, at frame 1: '" +
                             folder + "/frame_2.jpg' lacks its end marker";
    const ToolRun r = track(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(framesOf(r.out), (std::vector<long>{0, 1, 2, 3}));
    EXPECT_EQ(kvtest::lineAfterSummary(r), "kvelta-track: " + said);
    const EnginePlay play = playInTheEngine(folder);
    ASSERT_TRUE(play.ended);
    EXPECT_EQ(play.stamps, stampsOf({0, 1, 2, 3}));
    EXPECT_EQ(play.error, said);
    EXPECT_EQ(play.stderrText, "");
}

}  // namespace
