// AVI files damaged as a disk damages them (4 KiB zeroed), read by the video
// file reader: FFmpeg's AVI demuxer steps over the chunks it cannot read
// without a word and times the frames after them by its count, so without
// the file's own index every later frame comes early and the loss goes
// unsaid. Each frame read must come at the time the healthy file's frame
// showing the same picture has (as ffprobe times it), and the frames lost
// (before the first frame, between frames, after the last) must be said,
// counted from the index: at least the chunks the demuxer passed over, at
// most the frames that never came. The kinds users have: MPEG-4 part 2 with
// B-frames, H.264 (with B-frames) copied from an MP4 (FFmpeg's muxer puts an
// empty chunk between its frames), motion JPEG, motion JPEG with frames
// dropped while recording (empty chunks), and the OpenDML index of large
// files. An index damaged itself is not used.
#include "platform/VideoFileReader.h"

#include "support/HostVideoLog.h"
#include "support/TempFiles.h"

#include "encodedclip.h"
#include "labelledclip.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

using kvelta::platform::VideoFileReader;

namespace {

constexpr int kPictures = 240;
constexpr int kFps = 24;
constexpr double kPeriodMs = 1000.0 / kFps;
const cv::Size kSize{160, 120};

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}
uint32_t get32(const std::string& b, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
std::string le32(uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

// What a shell command writes on its standard output.
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// The video packets (what = "packets") or frames ("frames") ffprobe reads
// from `path`, on one decoding thread as the reader decodes small frames.
long ffprobeCount(const std::string& path, const std::string& what) {
    const std::string out =
        commandOutput("ffprobe -v quiet -threads 1 -select_streams v:0 -count_" + what + " -show_entries stream=nb_read_" +
                      what + " -of csv=p=0 " + kvtest::shellQuoted(path) + " 2>/dev/null");
    char* end = nullptr;
    const long n = std::strtol(out.c_str(), &end, 10);
    return end != out.c_str() ? n : -1;
}

// Each picture of the healthy file: its time, in milliseconds from the first
// frame's, as ffprobe gives the frame that shows it (FFmpeg's best-effort
// time; a frame it gives none, the last ones of a stream with B-frames in an
// AVI file, one frame period after the frame before, as FFmpeg's own tools
// continue a stream), and the frame as FFmpeg's own tool decodes it.
struct Truth {
    std::map<int, double> ms;
    std::map<int, cv::Mat> image;
};
Truth healthyTruth(const std::string& path) {
    std::vector<cv::Mat> frames;
    std::string why;
    EXPECT_TRUE(kvtest::ffmpegFrames(path, kSize, frames, why)) << why;
    std::vector<double> seconds;
    for (const std::string& line :
         kvtest::lines(commandOutput("ffprobe -v quiet -threads 1 -select_streams v:0 -show_entries "
                                     "frame=best_effort_timestamp_time -of csv=p=0 " +
                                     kvtest::shellQuoted(path) + " 2>/dev/null"))) {
        if (line.empty()) continue;
        char* end = nullptr;
        const double s = std::strtod(line.c_str(), &end);
        seconds.push_back(end != line.c_str() ? s : std::nan(""));
    }
    Truth t;
    EXPECT_EQ(seconds.size(), frames.size());
    if (seconds.size() != frames.size() || seconds.empty() || std::isnan(seconds[0])) return t;
    double before = 0;
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const int picture = kvtest::frameLabel(frames[k]);
        EXPECT_GE(picture, 0) << "healthy frame " << k;
        const double ms = std::isnan(seconds[k]) ? before + kPeriodMs : (seconds[k] - seconds[0]) * 1000.0;
        t.ms[picture] = ms;
        t.image[picture] = frames[k];
        before = ms;
    }
    return t;
}

// True where `frame` is the healthy file's picture `picture` (a frame decoded
// from damaged data may spell the picture before it: the motion-JPEG decoder
// leaves the rest of its picture as the last one was).
bool isPicture(const cv::Mat& frame, const Truth& t, int picture) {
    const auto found = t.image.find(picture);
    if (found == t.image.end() || frame.size() != found->second.size()) return false;
    return cv::norm(frame, found->second, cv::NORM_L1) / static_cast<double>(frame.total() * 3) < 1.0;
}

struct Read {
    std::vector<double> times;
    std::vector<int> pictures;  // the picture each frame spells, -1 where it spells none (damaged)
    std::vector<cv::Mat> images;
    std::string damage;
    std::vector<std::string> pieces;  // the line of each piece of damage
};

Read readAll(const std::string& path) {
    Read r;
    VideoFileReader reader;
    std::string error;
    EXPECT_TRUE(reader.open(path, error)) << error;
    VideoFileReader::Frame f;
    while (reader.read(f)) {
        EXPECT_EQ(f.number, static_cast<long>(r.times.size()));
        r.times.push_back(f.timeMs);
        r.pictures.push_back(kvtest::frameLabel(f.image));
        r.images.push_back(f.image.clone());
    }
    r.damage = reader.damage();
    r.pieces = reader.newDamage();
    return r;
}

// A reading with the pieces of damage newDamage() says as they come.
struct PiecesRead {
    std::vector<double> times;
    std::string damage;
    std::vector<std::string> pieces;
};
PiecesRead readWithPieces(const std::string& path) {
    PiecesRead r;
    VideoFileReader reader;
    std::string error;
    EXPECT_TRUE(reader.open(path, error)) << error;
    VideoFileReader::Frame f;
    while (reader.read(f)) {
        r.times.push_back(f.timeMs);
        for (const std::string& piece : reader.newDamage()) r.pieces.push_back(piece);
    }
    for (const std::string& piece : reader.newDamage()) r.pieces.push_back(piece);
    r.damage = reader.damage();
    return r;
}

// Where an AVI file's chunks are: its first movi list's type ('movi'), the
// video chunks of every movi list in file order (their headers), its idx1
// chunk, and every index chunk (idx1, ix##) as [begin, end).
struct Layout {
    std::size_t movi = 0;
    std::vector<std::size_t> chunks;
    std::vector<uint32_t> sizes;  // their data's
    std::size_t idx1 = 0;
    std::vector<std::pair<std::size_t, std::size_t>> indexes;
};
void walkList(const std::string& b, std::size_t begin, std::size_t end, Layout& l) {
    for (std::size_t at = begin; at + 8 <= end && at + 8 <= b.size();) {
        const std::string id = b.substr(at, 4);
        const uint32_t size = get32(b, at + 4);
        if ((id == "LIST" || id == "RIFF") && (b.compare(at + 8, 4, "movi") == 0 || b.compare(at + 8, 4, "AVIX") == 0)) {
            if (b.compare(at + 8, 4, "movi") == 0 && l.movi == 0) l.movi = at + 8;
            walkList(b, at + 12, at + 8 + size, l);
        } else if (id.compare(0, 2, "00") == 0) {
            l.chunks.push_back(at);
            l.sizes.push_back(size);
        } else if (id == "idx1" || id.compare(0, 2, "ix") == 0) {
            if (id == "idx1") l.idx1 = at;
            l.indexes.emplace_back(at, at + 8 + size);
        }
        at += 8 + size + (size & 1);
    }
}
Layout layoutOf(const std::string& b) {
    Layout l;
    walkList(b, 12, b.size(), l);
    return l;
}

// The file `avi` (FFmpeg's muxer's, one video stream, its idx1 counting
// from the movi list) with an OpenDML index instead, as FFmpeg writes a file
// past 1 GiB: its chunks in two RIFF lists, a standard index (ix00) at the
// end of each movi list, the super index (indx) written where FFmpeg's
// muxer reserved room for it (a JUNK chunk in the stream's header list), an
// idx1 for the first RIFF list alone, as a reader without OpenDML needs.
std::string openDmlOf(const std::string& avi) {
    const Layout l = layoutOf(avi);
    if (l.movi == 0 || l.idx1 == 0) return {};
    std::string out = avi.substr(0, l.movi - 8);
    const std::size_t junk = out.find("JUNK", 12);
    if (junk == std::string::npos || get32(out, junk + 4) < 24 + 2 * 16) return {};
    struct Entry {
        std::string id;
        uint32_t flags = 0;
        std::string data;
    };
    std::vector<Entry> entries;
    for (std::size_t e = l.idx1 + 8; e + 16 <= l.idx1 + 8 + get32(avi, l.idx1 + 4); e += 16) {
        const std::size_t header = l.movi + get32(avi, e + 8);
        entries.push_back({avi.substr(e, 4), get32(avi, e + 4), avi.substr(header + 8, get32(avi, e + 12))});
    }
    std::vector<std::pair<uint64_t, uint32_t>> standard;  // where each ix00 is, and its size
    std::string idx1;
    const auto movi = [&](std::size_t from, std::size_t to, bool withIdx1) {
        const std::size_t list = out.size();
        out += "LIST" + le32(0) + "movi";
        const std::size_t base = list + 8;
        std::string index;
        for (std::size_t k = from; k < to; ++k) {
            const Entry& e = entries[k];
            const std::size_t header = out.size();
            if (withIdx1) idx1 += e.id + le32(e.flags) + le32(static_cast<uint32_t>(header - base)) + le32(static_cast<uint32_t>(e.data.size()));
            out += e.id + le32(static_cast<uint32_t>(e.data.size())) + e.data;
            if (e.data.size() % 2 == 1) out += '\0';
            index += le32(static_cast<uint32_t>(header + 8 - base)) +
                     le32(static_cast<uint32_t>(e.data.size()) | ((e.flags & 0x10) != 0 ? 0 : 0x80000000u));
        }
        const std::string body = std::string{2, 0, 0, 1} + le32(static_cast<uint32_t>(to - from)) + "00dc" + le64(base) +
                                 le32(0) + index;
        standard.emplace_back(out.size(), static_cast<uint32_t>(body.size() + 8));
        out += "ix00" + le32(static_cast<uint32_t>(body.size())) + body;
        out.replace(list + 4, 4, le32(static_cast<uint32_t>(out.size() - list - 8)));
    };
    const std::size_t half = entries.size() / 2;
    movi(0, half, true);
    out += "idx1" + le32(static_cast<uint32_t>(idx1.size())) + idx1;
    out.replace(4, 4, le32(static_cast<uint32_t>(out.size() - 8)));
    const std::size_t riff = out.size();
    out += "RIFF" + le32(0) + "AVIX";
    movi(half, entries.size(), false);
    out.replace(riff + 4, 4, le32(static_cast<uint32_t>(out.size() - riff - 8)));
    std::string super = std::string{4, 0, 0, 0} + le32(static_cast<uint32_t>(standard.size())) + "00dc" + std::string(12, '\0');
    for (const auto& [at, size] : standard) super += le64(at) + le32(size) + le32(0);
    const uint32_t room = get32(out, junk + 4);
    super.resize(room, '\0');
    out.replace(junk, 8 + room, "indx" + le32(room) + super);
    return out;
}

// The healthy clips: a file name and how it is made.
struct Kind {
    std::string file;
    kvtest::EncodedClip clip;
    bool copiedFromMp4 = false;  // written as an MP4, then copied into the AVI file with FFmpeg's tool
    bool openDml = false;        // then given an OpenDML index
};

std::vector<Kind> kinds() {
    kvtest::EncodedClip base;
    base.pictures = kPictures;
    base.fps = kFps;
    base.size = kSize;
    std::vector<Kind> k(6);
    k[0].file = "xvid.avi";
    k[0].clip = base;
    k[0].clip.tag = "XVID";
    k[0].clip.bFrames = 2;
    k[1].file = "h264-copy.avi";
    k[1].clip = base;
    k[1].clip.codec = "libx264";
    k[1].clip.bFrames = 2;
    k[1].copiedFromMp4 = true;
    k[2].file = "mjpeg.avi";
    k[2].clip = base;
    k[2].clip.codec = "mjpeg";
    k[2].clip.pixelFormat = "yuvj420p";
    // Frames dropped while recording: empty chunks where they were.
    k[3] = k[2];
    k[3].file = "mjpeg-dropped.avi";
    k[3].clip.leftOut = {30, 31, 150};
    k[4] = k[0];
    k[4].file = "xvid-opendml.avi";
    k[4].openDml = true;
    k[5] = k[1];
    k[5].file = "h264-copy-opendml.avi";
    k[5].openDml = true;
    return k;
}

// Writes the kind's healthy file into `dir`; empty with why on failure.
std::string writeKind(const hosttest::TempDir& dir, const Kind& k, std::string& why) {
    const std::string path = (dir.path() / k.file).string();
    if (k.copiedFromMp4) {
        const std::string mp4 = (dir.path() / (k.file + ".mp4")).string();
        if (!kvtest::writeEncodedClip(mp4, k.clip, why) || !kvtest::runFfmpeg({"-i", mp4, "-c", "copy", path}, why))
            return {};
    } else if (!kvtest::writeEncodedClip(path, k.clip, why)) {
        return {};
    }
    if (k.openDml) {
        const std::string odml = openDmlOf(fileBytes(path));
        if (odml.empty()) {
            why = "no room for an OpenDML index in " + k.file;
            return {};
        }
        writeBytes(path, odml);
    }
    return path;
}

// Healthy: every kind reads whole, nothing said, each frame at its
// picture's time in the healthy file (the OpenDML copies as their originals,
// a dropped frame's gap kept).
TEST(VideoFileReaderAvi, HealthyFilesOfEveryKindReadAtTheirOwnTimes) {
    const hosttest::HostVideoLog heard;
    hosttest::TempDir dir;
    for (const Kind& k : kinds()) {
        SCOPED_TRACE(k.file);
        std::string why;
        const std::string path = writeKind(dir, k, why);
        ASSERT_FALSE(path.empty()) << why;
        const Truth truth = healthyTruth(path);
        const std::vector<int> shown = kvtest::shownPictures(k.clip);
        ASSERT_EQ(truth.ms.size(), shown.size());
        const Read r = readAll(path);
        EXPECT_EQ(r.damage, "");
        ASSERT_EQ(r.pictures, shown);
        for (std::size_t f = 0; f < shown.size(); ++f) {
            EXPECT_NEAR(r.times[f], truth.ms.at(shown[f]), 0.5) << "frame " << f;
            EXPECT_TRUE(isPicture(r.images[f], truth, shown[f])) << "frame " << f << ": FFmpeg's pixels";
        }
        EXPECT_NEAR(r.times.back(), (shown.back() - shown.front()) * kPeriodMs, 0.5) << "ffprobe's last time";
    }
}

// The frames lost to the damage the line says: "about N frames of 'x' were
// lost"; 0 where it says none.
long framesSaidLost(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("about (\\d+) frames? of "))) return 0;
    return std::stol(m[1]);
}

// Where each kind is damaged: 4 KiB zeroed from the first video chunk's
// header (the frames before the first lost), and from the second's (lost
// after the first frame, though in a stream with B-frames their chunks' places
// come before the first frame's); the 4 KiB sectors holding the
// header of the chunk at 30, 55 and 80 % of the video; and from the last
// chunk holding a frame up to the index after it, at most 4 KiB (the last
// frames lost). No index is touched.
struct Damage {
    std::string name;
    std::size_t at = 0;
    std::size_t length = 4096;
    bool beforeFirst = false;
    bool afterLast = false;
};
std::vector<Damage> damagesOf(const std::string& bytes) {
    const Layout l = layoutOf(bytes);
    std::vector<Damage> d;
    if (l.chunks.size() < 8) return d;
    const auto clear = [&](std::size_t at, std::size_t length) {
        return std::none_of(l.indexes.begin(), l.indexes.end(), [&](const std::pair<std::size_t, std::size_t>& i) {
            return at < i.second && i.first < at + length;
        });
    };
    d.push_back({"the first chunks", l.chunks.front(), 4096, true, false});
    std::size_t second = 1;
    while (second < l.chunks.size() && l.sizes[second] == 0) ++second;
    d.push_back({"the second chunk", l.chunks[second], 4096, false, false});
    for (const double fraction : {0.3, 0.55, 0.8}) {
        const std::size_t at = l.chunks[static_cast<std::size_t>(fraction * static_cast<double>(l.chunks.size()))] / 4096 * 4096;
        if (clear(at, 4096)) d.push_back({"the sector at " + std::to_string(fraction), at, 4096, false, false});
    }
    std::size_t last = l.chunks.size() - 1;
    while (last > 0 && l.sizes[last] == 0) --last;
    std::size_t index = bytes.size();
    for (const auto& i : l.indexes)
        if (i.first > l.chunks[last]) index = std::min(index, i.first);
    const std::size_t length = std::min<std::size_t>(4096, index - l.chunks[last]);
    if (clear(l.chunks[last], length)) d.push_back({"the last chunks", l.chunks[last], length, false, true});
    return d;
}

// The file positions of the video packets ffprobe reads from `path`.
std::vector<std::size_t> packetPositions(const std::string& path) {
    std::vector<std::size_t> positions;
    for (const std::string& line :
         kvtest::lines(commandOutput("ffprobe -v quiet -select_streams v:0 -show_entries packet=pos -of csv=p=0 " +
                                     kvtest::shellQuoted(path) + " 2>/dev/null")))
        if (!line.empty()) positions.push_back(static_cast<std::size_t>(std::stoll(line)));
    return positions;
}

// Damaged: each frame read comes at the time its picture has in the healthy
// file. Only a frame the decoder still held when chunks after it were lost
// (a frame shown after them, or a B-frame shown before a lost reference: at
// most the few frames of its reorder depth and the B-frames between
// references, within 4 pictures of a lost one) may be off, by no more than
// the frames lost there: which of the lost chunks were shown before it the
// file cannot tell. The line says the frames lost (the chunks the demuxer
// passed over, and those whose frames the decoder dropped), before frame 0
// where pictures before the first frame read were lost and only then, and
// after the last frame where the last ones were lost. Where FFmpeg's own
// reading goes astray (its idx1 reader takes the first chunk it finds as
// the index's first, so a lost first chunk shifts its whole index, and it
// reads its packets where the shifted index says), the frames come by
// FFmpeg's own count, still said as damaged, never said to be cut short.
TEST(VideoFileReaderAvi, DamagedFilesKeepEachFramesPlaceAndSayTheFramesLost) {
    const hosttest::HostVideoLog heard;
    hosttest::TempDir dir;
    int followed = 0;
    for (const Kind& k : kinds()) {
        std::string why;
        const std::string healthy = writeKind(dir, k, why);
        ASSERT_FALSE(healthy.empty()) << why;
        const Truth truth = healthyTruth(healthy);
        ASSERT_FALSE(truth.ms.empty());
        const long healthyFrames = static_cast<long>(truth.ms.size());
        const long healthyPackets = ffprobeCount(healthy, "packets");
        const std::string bytes = fileBytes(healthy);
        std::set<std::size_t> chunkData;
        for (const std::size_t header : layoutOf(bytes).chunks) chunkData.insert(header + 8);
        const std::vector<Damage> damages = damagesOf(bytes);
        ASSERT_EQ(damages.size(), 6u);
        for (const Damage& d : damages) {
            SCOPED_TRACE(k.file + ", " + std::to_string(d.length) + " bytes zeroed at " + d.name);
            std::string damaged = bytes;
            damaged.replace(d.at, d.length, std::string(d.length, '\0'));
            const std::string path = (dir.path() / ("damaged-" + k.file)).string();
            writeBytes(path, damaged);
            const Read r = readAll(path);
            ASSERT_FALSE(r.times.empty()) << r.damage;
            EXPECT_EQ(static_cast<long>(r.times.size()), ffprobeCount(path, "frames")) << "numbered as FFmpeg decodes";
            EXPECT_NE(r.damage.find(": the video is damaged"), std::string::npos) << r.damage;
            EXPECT_EQ(r.damage.find("cut short"), std::string::npos) << r.damage;
            const std::vector<std::size_t> read = packetPositions(path);
            if (std::any_of(read.begin(), read.end(), [&](std::size_t p) { return chunkData.count(p) == 0; })) {
                // FFmpeg's own reading astray: its count.
                for (std::size_t f = 1; f < r.times.size(); ++f)
                    EXPECT_GT(r.times[f], r.times[f - 1]) << "frame " << f;
                continue;
            }
            ++followed;
            const long lost = healthyFrames - static_cast<long>(r.times.size());
            const long passedOver = healthyPackets - static_cast<long>(read.size());
            ASSERT_GT(passedOver, 0) << "the demuxer lost no chunk: the case shows nothing";

            // Each frame that shows its picture whole, against its time: its
            // picture's, or one frame period after the frame before where
            // that one came later (times rise in FFmpeg's order, and after a
            // lost key frame its H.264 decoder gives some later pictures
            // before pictures it still held).
            std::vector<int> pictures(r.pictures.size(), -1);
            for (std::size_t f = 0; f < r.pictures.size(); ++f)
                if (isPicture(r.images[f], truth, r.pictures[f])) pictures[f] = r.pictures[f];
            const std::set<int> shown(pictures.begin(), pictures.end());
            std::vector<int> missing;
            for (const auto& [picture, ms] : truth.ms)
                if (shown.count(picture) == 0) missing.push_back(picture);
            std::size_t origin = 0;
            while (origin < pictures.size() && pictures[origin] < 0) ++origin;
            ASSERT_LT(origin, pictures.size());
            const double zero = truth.ms.at(pictures[origin]) - r.times[origin];
            for (std::size_t f = 0; f < r.times.size(); ++f) {
                if (pictures[f] < 0) continue;
                double expected = truth.ms.at(pictures[f]) - zero;
                if (f > 0 && r.times[f - 1] + kPeriodMs > expected + 0.5) expected = r.times[f - 1] + kPeriodMs;
                const bool nearLoss = std::any_of(missing.begin(), missing.end(),
                                                  [&](int m) { return std::abs(m - pictures[f]) <= 4; });
                EXPECT_NEAR(r.times[f], expected, nearLoss ? lost * kPeriodMs + 0.5 : 0.5)
                    << "frame " << f << " shows picture " << pictures[f] << (nearLoss ? " (near a loss)" : "");
            }

            // The frames lost, said: every one that never came (each lies
            // within reach of the damage here), and every chunk the demuxer
            // passed over (the MPEG-4 decoder, missing a file's first frame,
            // makes one frame more than it was given packets).
            EXPECT_EQ(framesSaidLost(r.damage), std::max(lost, passedOver)) << r.damage;
            // (The frames before the first frame read are lost where the demuxer
            // passed over the first chunk.)
            const bool firstLost = std::find(read.begin(), read.end(), layoutOf(bytes).chunks.front() + 8) == read.end();
            const bool saidBeforeFirst = r.damage.find("before frame 0") != std::string::npos ||
                                         r.damage.find("before its first frame") != std::string::npos;
            EXPECT_EQ(saidBeforeFirst, firstLost) << r.damage;
            if (d.beforeFirst) {
                EXPECT_TRUE(firstLost) << "the first picture came: the case shows nothing";
            }
            if (d.afterLast) {
                ASSERT_EQ(std::find(read.begin(), read.end(), d.at + 8), read.end())
                    << "the last chunk was read: the case shows nothing";
                const std::string after = "lost to damage after its last frame " + std::to_string(r.times.size() - 1) + " (";
                EXPECT_TRUE(std::any_of(r.pieces.begin(), r.pieces.end(),
                                        [&](const std::string& p) { return p.find(after) != std::string::npos; }))
                    << r.damage;
            }
        }
    }
    EXPECT_GE(followed, 20) << "most cases are read as the index lists them";
}

// The last frames lost where the demuxer still reads their chunks: the data
// of the last 12 chunks holding frames zeroed (their headers kept), so the
// decoder refuses packets the demuxer read, alone or with the very last
// chunk's header zeroed too (a chunk the demuxer never reaches after them).
// The index tells every frame held after the last one given, the refused
// ones too: the line counts exactly the healthy file's frames (as ffprobe
// counts them) less those given, "about", not "at least", as a piece after
// the last frame. Also in the streams with B-frames (MPEG-4, H.264 copied
// from an MP4), whose last frames given are shown as many places past their
// chunks as the decoder holds frames back: counted from those places, or
// from the packets read that gave no frame, the count falls short by that
// many.
TEST(VideoFileReaderAvi, FramesRefusedOrNeverReachedAtTheEndAreCountedByTheIndex) {
    const hosttest::HostVideoLog heard;
    hosttest::TempDir dir;
    constexpr std::size_t kRefused = 12;  // the last chunks holding frames whose data is zeroed
    struct Case {
        std::size_t kind;    // of kinds()
        bool lastUnreached;  // and the last chunk's header zeroed with its data
    };
    const Case cases[] = {{0, false}, {0, true}, {2, false}, {2, true}, {1, false}, {1, true}, {4, false}, {5, true}};
    for (const Case& c : cases) {
        const Kind k = kinds()[c.kind];
        SCOPED_TRACE(k.file + (c.lastUnreached ? ", the last chunk never reached" : ", refused"));
        std::string why;
        const std::string healthy = writeKind(dir, k, why);
        ASSERT_FALSE(healthy.empty()) << why;
        const long healthyFrames = ffprobeCount(healthy, "frames");
        std::string bytes = fileBytes(healthy);
        const Layout l = layoutOf(bytes);
        std::vector<std::size_t> zeroed;  // the headers of the chunks whose data is zeroed
        for (std::size_t i = l.chunks.size(); i-- > 0 && zeroed.size() < kRefused;)
            if (l.sizes[i] > 0) zeroed.push_back(l.chunks[i]);
        ASSERT_EQ(zeroed.size(), kRefused);
        for (const std::size_t header : zeroed) {
            const uint32_t size = get32(bytes, header + 4);
            bytes.replace(header + 8, size, size, '\0');
        }
        if (c.lastUnreached) bytes.replace(zeroed.front(), 8, 8, '\0');
        const std::string path = (dir.path() / ("end-" + k.file)).string();
        writeBytes(path, bytes);

        const std::vector<std::size_t> read = packetPositions(path);
        const auto wasRead = [&](std::size_t header) {
            return std::find(read.begin(), read.end(), header + 8) != read.end();
        };
        ASSERT_TRUE(wasRead(zeroed.back())) << "the first chunk zeroed was not read: the case shows nothing";
        ASSERT_EQ(wasRead(zeroed.front()), !c.lastUnreached);
        const PiecesRead r = readWithPieces(path);
        const long given = static_cast<long>(r.times.size());
        ASSERT_GT(given, 0);
        EXPECT_EQ(given, ffprobeCount(path, "frames")) << "numbered as FFmpeg decodes";
        const long lost = healthyFrames - given;
        ASSERT_GE(lost, static_cast<long>(kRefused) - 1) << "the zeroed chunks cost few frames: the case shows nothing";
        EXPECT_EQ(r.damage.rfind("about " + std::to_string(lost) + " frames of ", 0), 0u) << r.damage;
        EXPECT_NE(r.damage.find(": the video is damaged"), std::string::npos) << r.damage;
        const std::string after = "about " + std::to_string(lost) + " frames of '" + path +
                                  "' were lost to damage after its last frame " + std::to_string(given - 1) + " (";
        EXPECT_TRUE(std::any_of(r.pieces.begin(), r.pieces.end(),
                                [&](const std::string& p) { return p.rfind(after, 0) == 0; }))
            << ::testing::PrintToString(r.pieces);
    }
}

// An index damaged itself (bytes zeroed inside idx1 or an OpenDML standard
// index) is not used: nothing is said lost by it, and the frames are
// numbered as FFmpeg reads them; where FFmpeg reads the file as it reads
// the healthy one (idx1: its index serves it for seeking alone), at the
// healthy file's times.
TEST(VideoFileReaderAvi, AnIndexDamagedItselfIsNotUsed) {
    const hosttest::HostVideoLog heard;
    hosttest::TempDir dir;
    for (const Kind& k : {kinds()[1], kinds()[5]}) {
        SCOPED_TRACE(k.file);
        std::string why;
        const std::string healthy = writeKind(dir, k, why);
        ASSERT_FALSE(healthy.empty()) << why;
        const Read whole = readAll(healthy);
        std::string bytes = fileBytes(healthy);
        const std::size_t index = k.openDml ? layoutOf(bytes).indexes.back().first : layoutOf(bytes).idx1;
        ASSERT_GT(index, 0u);
        bytes.replace(index + 40, 64, std::string(64, '\0'));
        const std::string path = (dir.path() / ("index-damaged-" + k.file)).string();
        writeBytes(path, bytes);
        const Read r = readAll(path);
        EXPECT_EQ(framesSaidLost(r.damage), 0) << r.damage;
        EXPECT_EQ(static_cast<long>(r.times.size()), ffprobeCount(path, "frames"));
        if (k.openDml) continue;
        EXPECT_EQ(r.pictures, whole.pictures);
        ASSERT_EQ(r.times.size(), whole.times.size());
        for (std::size_t f = 0; f < r.times.size(); ++f) EXPECT_NEAR(r.times[f], whole.times[f], 1e-6) << "frame " << f;
    }
}

}  // namespace
