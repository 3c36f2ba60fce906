// The pictures of a folder as the tools and the folder camera read them: in
// a person's order (numbers in names compared as numbers), each JPEG decoded
// to imread's very pixels (whatever its encoding and EXIF orientation, a
// real photo's too), a JPEG cut short decoded in part as imread decodes it
// and said to be so, a PNG cut short not decoded, and nothing of libjpeg or
// libpng on standard error; and the one line that says what a run left out
// or took from damaged data.
#include "ThreadSanitizerSuppressions.h"
#include "platform/CameraFrame.h"
#include "platform/PictureFolder.h"
#include "platform/PictureHeader.h"

#include "support/StderrCapture.h"
#include "support/TempFiles.h"
#include "encodedclip.h"
#include "pngbytes.h"
#include "pngpicture.h"
#include "testdata.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>
#include <zlib.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using kvelta::platform::decodePicture;
using kvelta::platform::DecodedPicture;
using kvelta::platform::PictureDamage;
using kvelta::platform::pictureNameBefore;
using Bytes = std::vector<unsigned char>;

TEST(PictureFolderOrder, NumbersInNamesAreComparedAsNumbers) {
    std::vector<std::string> names;
    for (int i = 1; i <= 12; ++i) names.push_back("frame_" + std::to_string(i) + ".png");
    std::vector<std::string> shuffled = names;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    std::sort(shuffled.begin(), shuffled.end(), pictureNameBefore);
    EXPECT_EQ(shuffled, names);

    const struct {
        const char* before;
        const char* after;
    } cases[] = {
        {"f/frame_2.jpg", "f/frame_10.jpg"},
        {"frame_9", "frame_10"},
        {"frame_09", "frame_10"},
        {"frame_01", "frame_1"},  // equal as numbers: byte order
        {"frame_1", "frame_1a"},  // a prefix first
        {"a2b9", "a2b10"},
        {"a10b1", "a10c0"},
        {"take2_frame_100", "take10_frame_1"},
        {"shot.png", "shot1.png"},  // '.' before a digit, as bytes
        {"99999999999999999999999", "100000000000000000000000"},  // beyond any integer
        {"A_1", "a_1"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(pictureNameBefore(c.before, c.after)) << c.before << " before " << c.after;
        EXPECT_FALSE(pictureNameBefore(c.after, c.before)) << c.after << " not before " << c.before;
    }
    EXPECT_FALSE(pictureNameBefore("frame_7", "frame_7"));
}

// A picture with detail in every part, so that a wrong row or turn shows.
cv::Mat detailed(cv::Size size) {
    cv::Mat picture(size, CV_8UC3);
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    cv::GaussianBlur(picture, picture, {5, 5}, 1.5);
    cv::rectangle(picture, {size.width / 8, size.height / 8, size.width / 3, size.height / 5}, {20, 200, 90}, -1);
    return picture;
}

Bytes encoded(const cv::Mat& picture, const std::vector<int>& params) {
    Bytes bytes;
    EXPECT_TRUE(cv::imencode(".jpg", picture, bytes, params));
    return bytes;
}

// `picture` (8-bit BGR) written as a four-component JPEG by libjpeg: CMYK
// (its channels B, G, R and a ramp of K), or YCCK where `ycck`.
Bytes fourComponentJpeg(const cv::Mat& picture, bool ycck) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(picture.cols);
    info.image_height = static_cast<JDIMENSION>(picture.rows);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, ycck ? JCS_YCCK : JCS_CMYK);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(picture.cols) * 4);
    while (info.next_scanline < info.image_height) {
        const int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < picture.cols; ++x) {
            const cv::Vec3b bgr = picture.at<cv::Vec3b>(y, x);
            const auto at = static_cast<std::size_t>(x) * 4;
            row[at] = bgr[0];
            row[at + 1] = bgr[1];
            row[at + 2] = bgr[2];
            row[at + 3] = static_cast<JSAMPLE>(255 * (x + y) / (picture.cols + picture.rows));
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(buffer, buffer + size);
    ::free(buffer);
    return bytes;
}

// A JPEG of each kind a whole-file rule must hold for, all of the same
// detailed 161 x 99 picture: baseline, grey, with restart markers, CMYK, and
// (where asked) progressive.
struct JpegKind {
    const char* what;
    Bytes bytes;
};
std::vector<JpegKind> jpegKinds(bool progressive) {
    const cv::Mat colour = detailed({161, 99});
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    std::vector<JpegKind> kinds{
        {"baseline", encoded(colour, {})},
        {"grey", encoded(grey, {})},
        {"restart markers", encoded(colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
        {"CMYK", fourComponentJpeg(colour, false)},
    };
    if (progressive) kinds.push_back({"progressive", encoded(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})});
    return kinds;
}

// The JPEG with an EXIF APP1 segment of orientation `orientation` right
// after its start (a TIFF block whose first directory holds the one entry).
Bytes withExifOrientation(const Bytes& jpeg, int orientation) {
    const std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
    std::string segment = std::string("Exif\0\0", 6) + tiff + static_cast<char>(orientation) + std::string(7, '\0');
    const std::size_t length = segment.size() + 2;
    std::string app1 = "\xff\xe1";
    app1 += static_cast<char>(length >> 8);
    app1 += static_cast<char>(length & 0xff);
    app1 += segment;
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

class PictureFiles : public ::testing::Test {
protected:
    // imread's picture of `bytes`, written to a file first (what libjpeg
    // says meanwhile kept off the test's output, and given in `said`).
    cv::Mat imreadOf(const Bytes& bytes, std::string* said = nullptr) {
        const std::string path = (dir_.path() / ("p" + std::to_string(n_++) + ".jpg")).string();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        hosttest::StderrCapture quiet;
        cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
        if (said != nullptr) *said = quiet.finish();
        return picture;
    }
    hosttest::TempDir dir_;
    int n_ = 0;
};

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Every kind of JPEG a folder holds (4:2:0, 4:2:2 and 4:4:4 colour, grey,
// CMYK and YCCK, progressive, with restart markers, each EXIF orientation,
// odd sides, a real photo)
// decodes to imread's very pixels, undamaged, and says nothing.
TEST_F(PictureFiles, AJpegDecodesToImreadsPixels) {
    const cv::Mat colour = detailed({161, 99});
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    struct Case {
        std::string what;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"colour", encoded(colour, {})},
        {"chroma at its own quality", encoded(colour, {cv::IMWRITE_JPEG_CHROMA_QUALITY, 40})},
        {"grey", encoded(grey, {})},
        {"progressive", encoded(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"restart markers", encoded(colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 2})},
        {"low quality", encoded(colour, {cv::IMWRITE_JPEG_QUALITY, 20})},
    };
    for (int orientation = 1; orientation <= 8; ++orientation)
        cases.push_back({"orientation " + std::to_string(orientation),
                         withExifOrientation(encoded(colour, {}), orientation)});
    cases.push_back({"CMYK", fourComponentJpeg(colour, false)});
    cases.push_back({"YCCK", fourComponentJpeg(colour, true)});
    cases.push_back({"CMYK, orientation 6", withExifOrientation(fourComponentJpeg(colour, false), 6)});
    // 4:4:4 and 4:2:2 colour, as FFmpeg's encoder writes them.
    const std::string png = (dir_.path() / "colour.png").string();
    ASSERT_TRUE(cv::imwrite(png, colour));
    for (const char* format : {"yuvj444p", "yuvj422p"}) {
        const std::string jpg = (dir_.path() / (std::string(format) + ".jpg")).string();
        std::string why;
        ASSERT_TRUE(kvtest::runFfmpeg({"-i", png, "-pix_fmt", format, jpg}, why)) << why;
        std::ifstream in{jpg, std::ios::binary};
        cases.push_back({format, Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    const std::string photo = kvtest::dataPath("kphotoalbum/jesper_2.jpg");
    if (std::ifstream in{photo, std::ios::binary})
        cases.push_back({"a photo", Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const cv::Mat expected = imreadOf(c.bytes);
        ASSERT_FALSE(expected.empty());
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(c.bytes);
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(samePixels(decoded.image, expected));
        EXPECT_FALSE(decoded.damaged);
        EXPECT_FALSE(decoded.cutShort);
    }
}

// A JPEG cut short decodes in part, its missing rows grey as imread gives
// them, and is said to be decoded from damaged data, cut short, with no word
// of libjpeg's ("Premature end of JPEG file") on standard error; a PNG cut
// short is not decoded (libpng would say "PNG input buffer is incomplete"),
// and is said to be cut short.
TEST_F(PictureFiles, APictureCutShortIsSaidAndNothingReachesStandardError) {
    const cv::Mat colour = detailed({160, 120});
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        Bytes cut = encoded(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, progressive ? 1 : 0});
        cut.resize(cut.size() * 6 / 10);
        const cv::Mat expected = imreadOf(cut);
        ASSERT_FALSE(expected.empty());
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(cut);
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(samePixels(decoded.image, expected));
        EXPECT_TRUE(decoded.damaged);
        EXPECT_TRUE(decoded.cutShort);
    }
    Bytes png;
    ASSERT_TRUE(cv::imencode(".png", colour, png));
    png.resize(png.size() / 2);
    hosttest::StderrCapture said;
    const DecodedPicture decoded = decodePicture(png);
    EXPECT_EQ(said.finish(), "");
    EXPECT_TRUE(decoded.image.empty());
    EXPECT_TRUE(decoded.cutShort);
}

// Where a JPEG's picture data starts: the byte after its first scan header
// (found by walking its marker segments).
std::size_t pictureDataAt(const Bytes& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
        const unsigned marker = jpeg[at + 1];
        const std::size_t length = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        at += 2 + length;
        if (marker == 0xda) return at;
    }
    ADD_FAILURE() << "no scan header";
    return jpeg.size();
}

// Bits flipped in a JPEG's picture data (its entropy-coded data and the
// segments between its scans; its end marker kept), copies of every kind
// from a fixed seed: each decodes to imread's very pixels, or to none where
// imread gives none, without a word on standard error; and each that libjpeg
// warns of as imread decodes it (its first warning there, such as "Corrupt
// JPEG data: 53 extraneous bytes before marker 0xd9", "bad Huffman code",
// "premature end of data segment") is said to be decoded from damaged data.
TEST_F(PictureFiles, EveryWarningOfLibjpegMarksTheJpegAsDamaged) {
    const cv::Mat colour = detailed({160, 120});
    const struct {
        const char* what;
        Bytes bytes;
    } kinds[] = {
        {"baseline", encoded(colour, {})},
        {"progressive", encoded(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"restart markers", encoded(colour, {cv::IMWRITE_JPEG_RST_INTERVAL, 4})},
        {"CMYK", fourComponentJpeg(colour, false)},
    };
    std::mt19937 random(68);
    bool sawWarningAtTheEnd = false;  // one only libjpeg's last steps give
    for (const auto& kind : kinds) {
        const std::size_t dataAt = pictureDataAt(kind.bytes);
        ASSERT_LT(dataAt + 16, kind.bytes.size()) << kind.what;
        for (int copy = 0; copy < 60; ++copy) {
            SCOPED_TRACE(std::string(kind.what) + ", copy " + std::to_string(copy));
            Bytes damaged = kind.bytes;
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f) {
                const std::size_t at = dataAt + random() % (damaged.size() - 2 - dataAt);
                damaged[at] ^= static_cast<unsigned char>(1u << (random() % 8));
            }
            std::string imreadSaid;
            const cv::Mat expected = imreadOf(damaged, &imreadSaid);
            sawWarningAtTheEnd |= imreadSaid.find("extraneous bytes before marker 0xd9") != std::string::npos;
            hosttest::StderrCapture said;
            const DecodedPicture decoded = decodePicture(damaged);
            EXPECT_EQ(said.finish(), "");
            if (expected.empty()) {
                EXPECT_TRUE(decoded.image.empty());
                continue;
            }
            EXPECT_TRUE(samePixels(decoded.image, expected));
            if (!imreadSaid.empty()) {
                EXPECT_TRUE(decoded.damaged) << "libjpeg said: " << imreadSaid;
            }
        }
    }
    EXPECT_TRUE(sawWarningAtTheEnd) << "no copy shows a warning of the data after the last row";
}

// A JPEG whose file lacks only its end marker (its last two bytes) decodes
// to the whole file's very pixels and is whole: every row came, and its scans
// carried every part of the picture. A progressive JPEG cut between two
// scans, which decodes with no warning either, cannot be told from one that
// lacks only its end marker: it is said to lack it, and no more. One cut
// inside its data is cut short.
TEST_F(PictureFiles, AJpegLackingOnlyItsEndMarkerIsWhole) {
    const cv::Mat colour = detailed({161, 99});
    for (const JpegKind& c : jpegKinds(true)) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(c.bytes.size(), 2u);
        ASSERT_EQ(c.bytes[c.bytes.size() - 2], 0xff);
        ASSERT_EQ(c.bytes.back(), 0xd9);
        const Bytes noEnd(c.bytes.begin(), c.bytes.end() - 2);
        const DecodedPicture whole = decodePicture(c.bytes);
        ASSERT_FALSE(whole.image.empty());
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(noEnd);
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(samePixels(decoded.image, whole.image));
        EXPECT_FALSE(decoded.damaged);
        EXPECT_FALSE(decoded.cutShort);
        EXPECT_FALSE(decoded.noEndMarker);
    }

    const Bytes progressive = encoded(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    std::size_t lastScan = 0;
    for (std::size_t i = 0; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xff && progressive[i + 1] == 0xda) lastScan = i;
    ASSERT_GT(lastScan, 0u);
    const Bytes betweenScans(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(lastScan));
    hosttest::StderrCapture said;
    const DecodedPicture lacking = decodePicture(betweenScans);
    EXPECT_EQ(said.finish(), "");
    EXPECT_FALSE(lacking.image.empty());
    EXPECT_TRUE(lacking.damaged);
    EXPECT_TRUE(lacking.noEndMarker);
    EXPECT_FALSE(lacking.cutShort);
    PictureDamage folder("f");
    EXPECT_EQ(folder.decodedFromDamage(3, "f/p.jpg", lacking),
              "frame 3 of the folder 'f' was decoded from damaged data: 'f/p.jpg' lacks its end marker");

    const Bytes baseline = encoded(colour, {});
    const Bytes cutInside(baseline.begin(), baseline.end() - 40);
    const DecodedPicture cut = decodePicture(cutInside);
    EXPECT_TRUE(cut.damaged);
    EXPECT_TRUE(cut.cutShort);
    EXPECT_EQ(PictureDamage("f").decodedFromDamage(3, "f/p.jpg", cut),
              "frame 3 of the folder 'f' was decoded from damaged data: 'f/p.jpg' ends before its picture does");
}

// `picture` (8-bit BGR) written by libjpeg in the scans `script` lists
// (component indices, spectral range, successive approximation), as
// encoders other than OpenCV's order them: a progression that carries the
// luma whole before any chroma, or a sequential picture of one scan per
// component. `grey` writes its luma alone.
Bytes scriptedJpeg(const cv::Mat& picture, bool grey, const std::vector<jpeg_scan_info>& script) {
    cv::Mat rgb;
    cv::cvtColor(picture, rgb, grey ? cv::COLOR_BGR2GRAY : cv::COLOR_BGR2RGB);
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(rgb.cols);
    info.image_height = static_cast<JDIMENSION>(rgb.rows);
    info.input_components = grey ? 1 : 3;
    info.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    info.scan_info = script.data();
    info.num_scans = static_cast<int>(script.size());
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = rgb.ptr<JSAMPLE>(static_cast<int>(info.next_scanline));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    Bytes bytes(buffer, buffer + size);
    ::free(buffer);
    return bytes;
}

// Where a JPEG may be cut between two of its scans: right after each scan's
// entropy-coded data (before the tables that may come before the next scan)
// and right before each later scan header. The last is where the end
// marker starts.
std::vector<std::size_t> cutsBetweenScans(const Bytes& jpeg) {
    std::vector<std::size_t> cuts;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
        const unsigned marker = jpeg[at + 1];
        if (marker == 0xd9) break;
        if (marker == 0xda && !cuts.empty() && cuts.back() != at) cuts.push_back(at);
        at += 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
        if (marker != 0xda) continue;
        // The entropy-coded data: up to a marker that is neither a stuffed
        // 0xff nor a restart marker.
        while (at + 1 < jpeg.size() &&
               !(jpeg[at] == 0xff && jpeg[at + 1] != 0x00 && (jpeg[at + 1] < 0xd0 || jpeg[at + 1] > 0xd7)))
            ++at;
        cuts.push_back(at);
    }
    return cuts;
}

// A JPEG of many scans cut between any two of them decodes with no warning
// (libjpeg meets the end of the data where a marker belongs), its later
// scans missing: a component grey, or its detail coarse. It is never taken
// as whole: it is said to lack its end marker (what else is missing cannot
// be told), with imread's very pixels and no word on standard error.
// Every kind of scan order: OpenCV's progression (each component refined
// to its last bit only in the last scans), a progression that carries the
// luma whole before any chroma (a cut leaves only chroma missing, only its
// detail, or only the last component's), one in grey, and a sequential
// picture of one scan per component (a cut leaves whole components out).
// Cut where only its end marker is missing, each is whole.
TEST_F(PictureFiles, AJpegCutBetweenTwoOfItsScansIsNeverWhole) {
    const cv::Mat colour = detailed({97, 66});
    const std::vector<jpeg_scan_info> lumaFirst = {
        {1, {0}, 0, 0, 0, 0},  {1, {0}, 1, 63, 0, 0}, {2, {1, 2}, 0, 0, 0, 0},
        {1, {1}, 1, 63, 0, 0}, {1, {2}, 1, 63, 0, 1}, {1, {2}, 1, 63, 1, 0},
    };
    const std::vector<jpeg_scan_info> greyInSteps = {
        {1, {0}, 0, 0, 0, 1}, {1, {0}, 1, 9, 0, 0}, {1, {0}, 10, 63, 0, 0}, {1, {0}, 0, 0, 1, 0}};
    const std::vector<jpeg_scan_info> scanPerComponent = {
        {1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    const struct {
        const char* what;
        Bytes bytes;
    } kinds[] = {
        {"OpenCV's progression", encoded(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
        {"luma first", scriptedJpeg(colour, false, lumaFirst)},
        {"grey in steps", scriptedJpeg(colour, true, greyInSteps)},
        {"a scan per component", scriptedJpeg(colour, false, scanPerComponent)},
    };
    for (const auto& kind : kinds) {
        const std::vector<std::size_t> cuts = cutsBetweenScans(kind.bytes);
        ASSERT_GE(cuts.size(), 3u) << kind.what;
        ASSERT_EQ(cuts.back(), kind.bytes.size() - 2) << kind.what << ": its end marker last";
        for (const std::size_t cut : cuts) {
            SCOPED_TRACE(std::string(kind.what) + ", cut at " + std::to_string(cut) + " of " +
                         std::to_string(kind.bytes.size()));
            const Bytes bytes(kind.bytes.begin(), kind.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
            const cv::Mat expected = imreadOf(bytes);
            ASSERT_FALSE(expected.empty());
            hosttest::StderrCapture said;
            const DecodedPicture decoded = decodePicture(bytes);
            EXPECT_EQ(said.finish(), "");
            EXPECT_TRUE(samePixels(decoded.image, expected));
            EXPECT_FALSE(decoded.cutShort);
            if (cut == cuts.back()) {
                EXPECT_FALSE(decoded.damaged) << "only its end marker is missing";
                EXPECT_FALSE(decoded.noEndMarker);
                continue;
            }
            EXPECT_TRUE(decoded.damaged);
            EXPECT_TRUE(decoded.noEndMarker);
            EXPECT_EQ(PictureDamage("f").decodedFromDamage(3, "f/p.jpg", decoded),
                      "frame 3 of the folder 'f' was decoded from damaged data: 'f/p.jpg' lacks its end marker");
        }
    }
}

// A whole JPEG whose file lacks its end marker and ends in a few zero bytes
// instead (a file of a preallocated size, written short of it): every row
// decodes from the picture's own data, so it is whole, as one that lacks
// only its end marker is, whatever libjpeg says of the zeros ("extraneous
// bytes before marker"). One cut inside its data and filled with zeros to
// its size or past it (its lower rows decoded from them) stays cut short,
// and a progressive one cut between scans and filled lacks its end marker.
TEST_F(PictureFiles, AWholeJpegEndingInZerosInsteadOfItsEndMarkerIsWhole) {
    const cv::Mat colour = detailed({161, 99});
    for (const JpegKind& kind : jpegKinds(false)) {
        const DecodedPicture whole = decodePicture(kind.bytes);
        ASSERT_FALSE(whole.image.empty()) << kind.what;
        for (const std::size_t zeros : {1, 2, 3, 4, 8, 16, 64}) {
            SCOPED_TRACE(std::string(kind.what) + ", " + std::to_string(zeros) + " zero bytes");
            Bytes bytes(kind.bytes.begin(), kind.bytes.end() - 2);
            bytes.resize(bytes.size() + zeros, 0);
            hosttest::StderrCapture said;
            const DecodedPicture decoded = decodePicture(bytes);
            EXPECT_EQ(said.finish(), "");
            EXPECT_TRUE(samePixels(decoded.image, whole.image));
            EXPECT_FALSE(decoded.damaged);
            EXPECT_FALSE(decoded.cutShort);
            EXPECT_FALSE(decoded.noEndMarker);
        }
        for (const std::size_t zeros : {40, 400, 4000}) {
            SCOPED_TRACE(std::string(kind.what) + ", cut inside its data, " + std::to_string(zeros) + " zero bytes");
            Bytes bytes(kind.bytes.begin(), kind.bytes.end() - 40);
            bytes.resize(bytes.size() + zeros, 0);
            hosttest::StderrCapture said;
            const DecodedPicture decoded = decodePicture(bytes);
            EXPECT_EQ(said.finish(), "");
            EXPECT_TRUE(samePixels(decoded.image, imreadOf(bytes)));
            EXPECT_TRUE(decoded.damaged);
            EXPECT_TRUE(decoded.cutShort);
        }
    }
    const Bytes progressive = encoded(colour, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const std::vector<std::size_t> cuts = cutsBetweenScans(progressive);
    ASSERT_GE(cuts.size(), 3u);
    Bytes betweenScans(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(cuts[cuts.size() / 2]));
    betweenScans.resize(betweenScans.size() + 64, 0);
    const DecodedPicture lacking = decodePicture(betweenScans);
    EXPECT_TRUE(samePixels(lacking.image, imreadOf(betweenScans)));
    EXPECT_TRUE(lacking.damaged);
    EXPECT_TRUE(lacking.noEndMarker || lacking.cutShort);
}

// The files the process holds open.
std::size_t openFiles() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// A Radiance HDR picture cut short or with changed bits, run-length encoded
// or not (under 8 pixels wide), copies from a fixed seed: each decodes to
// imread's very pixels where imread decodes it, and is otherwise not decoded
// at all (a copy cut short said to be), without a word on standard error
// (OpenCV's decoder says "can't read data" where it fails) and leaving no
// file open (the decoder leaves one open each time it fails).
TEST_F(PictureFiles, ARadianceHdrPictureItsDecoderWouldFailOnIsNotDecoded) {
    std::mt19937 random(68);
    for (const cv::Size size : {cv::Size(64, 48), cv::Size(6, 40)}) {
        cv::Mat radiance;
        detailed(size).convertTo(radiance, CV_32FC3, 1 / 64.0);
        Bytes hdr;
        ASSERT_TRUE(cv::imencode(".hdr", radiance, hdr));
        const std::string text(hdr.begin(), hdr.end());
        const std::size_t sizeLine = text.find("\n-Y ");
        ASSERT_NE(sizeLine, std::string::npos);
        const std::size_t dataAt = text.find('\n', sizeLine + 1) + 1;
        for (int copy = -1; copy < 45; ++copy) {
            SCOPED_TRACE(std::to_string(size.width) + " wide, copy " + std::to_string(copy));
            Bytes damaged = hdr;
            const bool cut = copy >= 0 && copy % 3 == 0;
            if (cut) {
                damaged.resize(dataAt + random() % (hdr.size() - dataAt));
            } else if (copy >= 0) {
                for (int f = 0, flips = 1 + static_cast<int>(random() % 3); f < flips; ++f)
                    damaged[random() % damaged.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
            }
            const cv::Mat expected = imreadOf(damaged);
            hosttest::StderrCapture said;
            const std::size_t filesBefore = openFiles();
            const DecodedPicture decoded = decodePicture(damaged);
            const std::size_t filesAfter = openFiles();
            EXPECT_EQ(said.finish(), "");
            EXPECT_EQ(filesAfter, filesBefore);
            if (copy < 0) {
                ASSERT_FALSE(expected.empty());
            }
            if (expected.empty()) {
                EXPECT_TRUE(decoded.image.empty());
                if (cut) {
                    EXPECT_TRUE(decoded.cutShort);
                }
            } else {
                EXPECT_TRUE(samePixels(decoded.image, expected));
            }
        }
    }
}

// `value` as `bytes` little-endian bytes.
void putLittleEndian(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// `picture` as a BMP of 8-bit indices into a grey palette of 8 levels, run-
// length encoded (RLE8): rows bottom-up, each as runs of one index and an
// end-of-row escape, the last one ending the picture.
Bytes runLengthBmp(const cv::Mat& picture) {
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    const cv::Mat indices = grey / 32;
    Bytes data;
    for (int y = indices.rows - 1; y >= 0; --y) {
        const unsigned char* const row = indices.ptr<unsigned char>(y);
        for (int x = 0; x < indices.cols;) {
            int run = 1;
            while (x + run < indices.cols && run < 255 && row[x + run] == row[x]) ++run;
            data.push_back(static_cast<unsigned char>(run));
            data.push_back(row[x]);
            x += run;
        }
        data.push_back(0);
        data.push_back(y == 0 ? 1 : 0);
    }
    const std::uint32_t dataAt = 14 + 40 + 8 * 4;
    Bytes bmp{'B', 'M'};
    putLittleEndian(bmp, dataAt + static_cast<std::uint32_t>(data.size()), 4);
    putLittleEndian(bmp, 0, 4);
    putLittleEndian(bmp, dataAt, 4);
    for (const std::uint32_t field : {40u, static_cast<std::uint32_t>(picture.cols),
                                      static_cast<std::uint32_t>(picture.rows), 1u | (8u << 16), 1u,
                                      static_cast<std::uint32_t>(data.size()), 2835u, 2835u, 8u, 0u})
        putLittleEndian(bmp, field, 4);
    for (std::uint32_t level = 0; level < 8; ++level) putLittleEndian(bmp, level * 36 * 0x010101u, 4);
    bmp.insert(bmp.end(), data.begin(), data.end());
    return bmp;
}

// The decoders OpenCV hands a BMP, Netpbm, PAM or PFM picture to fail on
// damage in its data, and OpenCV's picture decoding then says "can't read
// data" (or "header") on standard error itself. Copies of each kind, cut at
// places from its header to its last byte and with changed bits (anywhere,
// and in its header) from a fixed seed: each decodes to imread's very
// pixels where imread decodes it, and is otherwise not decoded, never handed
// to the decoder that would fail: nothing reaches standard error. A copy cut
// short that the decoder would fail on is said to be; data that breaks its
// format where the decoder would fail on it (a sample of text that is no
// number, a PFM scale of 0) is said to be damaged.
TEST_F(PictureFiles, APictureItsDecoderWouldFailOnIsNotHandedToIt) {
    const cv::Mat colour = detailed({67, 43});
    cv::Mat grey, radiance;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    colour.convertTo(radiance, CV_32FC3, 1 / 255.0);
    const auto encodedAs = [](const char* extension, const cv::Mat& picture, const std::vector<int>& params = {}) {
        Bytes bytes;
        EXPECT_TRUE(cv::imencode(extension, picture, bytes, params)) << extension;
        return bytes;
    };
    const struct {
        const char* what;
        Bytes bytes;
    } kinds[] = {
        {"BMP", encodedAs(".bmp", colour)},
        {"BMP, run-length encoded", runLengthBmp(colour)},
        {"PPM", encodedAs(".ppm", colour)},
        {"PGM as text", encodedAs(".pgm", grey, {cv::IMWRITE_PXM_BINARY, 0})},
        {"PBM as text", encodedAs(".pbm", grey, {cv::IMWRITE_PXM_BINARY, 0})},
        {"PAM", encodedAs(".pam", colour)},
        {"PFM", encodedAs(".pfm", radiance)},
    };
    // imread's picture, none where it throws (a size it refuses).
    const auto imreadOrNone = [this](const Bytes& bytes, std::string& said) {
        try {
            return imreadOf(bytes, &said);
        } catch (const cv::Exception&) {
            return cv::Mat();
        }
    };
    std::mt19937 random(68);
    for (const auto& kind : kinds) {
        bool decoderFailed = false;  // on some copy, as imread decoded it
        for (int copy = -1; copy < 42; ++copy) {
            SCOPED_TRACE(std::string(kind.what) + ", copy " + std::to_string(copy));
            Bytes damaged = kind.bytes;
            const bool cut = copy >= 0 && copy < 8;
            if (cut) {
                damaged.resize(copy == 0 ? 10 : kind.bytes.size() * static_cast<std::size_t>(copy) / 8);
            } else if (copy >= 0) {
                const std::size_t within = copy % 2 == 0 ? damaged.size() : std::min<std::size_t>(64, damaged.size());
                for (int f = 0, flips = 1 + static_cast<int>(random() % 3); f < flips; ++f)
                    damaged[random() % within] ^= static_cast<unsigned char>(1u << (random() % 8));
            }
            std::string imreadSaid;
            const cv::Mat expected = imreadOrNone(damaged, imreadSaid);
            const bool failed = imreadSaid.find("can't read") != std::string::npos;
            decoderFailed |= failed;
            hosttest::StderrCapture said;
            const DecodedPicture decoded = decodePicture(damaged);
            EXPECT_EQ(said.finish(), "");
            if (copy < 0) {
                ASSERT_FALSE(expected.empty());
            }
            if (!expected.empty() && kvelta::platform::withinPictureLimit(expected.size())) {
                EXPECT_TRUE(samePixels(decoded.image, expected));
                EXPECT_FALSE(decoded.cutShort || decoded.corrupt);
                continue;
            }
            EXPECT_TRUE(decoded.image.empty());
            if (cut && failed) {
                EXPECT_TRUE(decoded.cutShort) << imreadSaid;
            }
        }
        EXPECT_TRUE(decoderFailed) << kind.what << ": no copy makes the decoder fail";
    }

    // Damage named as such.
    std::string text(kinds[3].bytes.begin(), kinds[3].bytes.end());
    std::size_t last = text.find_last_of("0123456789");  // the PGM's last sample, its first digit
    while (last > 0 && std::isdigit(static_cast<unsigned char>(text[last - 1]))) --last;
    text[last] = 'x';
    Bytes scaleZero = kinds[6].bytes;
    const std::string pfm(scaleZero.begin(), scaleZero.end());
    const std::size_t scaleAt = pfm.find('\n', pfm.find('\n') + 1) + 1;
    ASSERT_EQ(scaleZero[scaleAt], '-');  // little-endian: a negative scale
    scaleZero[scaleAt + 1] = '0';
    for (const Bytes& bytes : {Bytes(text.begin(), text.end()), scaleZero}) {
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(bytes);
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(decoded.image.empty());
        EXPECT_TRUE(decoded.corrupt);
        EXPECT_FALSE(decoded.cutShort);
        EXPECT_EQ(kvelta::platform::unreadablePictureText("f/p.pgm", decoded),
                  "'f/p.pgm' is not a readable picture (damaged)");
    }
    Bytes cutPpm = kinds[2].bytes;
    cutPpm.pop_back();
    EXPECT_EQ(kvelta::platform::unreadablePictureText("f/p.ppm", decodePicture(cutPpm)),
              "'f/p.ppm' is not a readable picture (cut short)");
}

// A PNG kind of the table below: its layout (image data in chunks of 600
// bytes, so that damage falls inside one of several).
kvtest::PngLayout pngKind(int colourType, int bitDepth, bool interlaced, int filter = -1) {
    kvtest::PngLayout layout;
    layout.width = 37;
    layout.height = 29;
    layout.colourType = colourType;
    layout.bitDepth = bitDepth;
    layout.interlaced = interlaced;
    layout.filter = filter;
    layout.idatBytes = 600;
    return layout;
}

// `png` with `chunk` placed before its chunk of index `before` (1: after the
// header chunk).
std::string withChunkBefore(const std::string& png, std::size_t before, const std::string& chunk) {
    const std::vector<kvtest::PngChunkAt> chunks = kvtest::pngChunks(png);
    return png.substr(0, chunks.at(before).at) + chunk + png.substr(chunks.at(before).at);
}

std::size_t firstChunkOf(const std::string& png, const std::string& type) {
    const std::vector<kvtest::PngChunkAt> chunks = kvtest::pngChunks(png);
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (chunks[i].type == type) return i;
    return chunks.size();
}

// PNGs of every kind (grey of 1, 8 and 16 bits, RGB, RGBA, grey and alpha,
// palettes of 8 and 4 bits with transparency, Adam7 interlacing, each row
// filter, an EXIF orientation), each whole and with each kind of damage in
// one place: its image data (a bit flipped, CRCs mended; its Adler-32 wrong;
// its end missing; bytes after its end; a range zeroed; a row's filter byte
// over 4), a CRC, a chunk out of place or unknown, an ancillary chunk libpng
// finds wrong, a header of one row less than its data. libpng stops at some
// of them and warns of others as OpenCV's decoder reads them, on standard
// error. decodePicture says nothing there: it decodes, to imread's very
// pixels, every copy imread decodes (as damaged where libpng warned of the
// image data), and no other, saying why (damaged, or cut short).
TEST_F(PictureFiles, APngLibpngWouldStopAtOrWarnOfIsReadWithoutAWord) {
    const std::string exif("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 26);
    struct Kind {
        const char* what;
        kvtest::PngLayout layout;
    };
    std::vector<Kind> kinds = {
        {"grey, 8 bits", pngKind(0, 8, false)},
        {"grey, 1 bit, Adam7", pngKind(0, 1, true)},
        {"grey, 16 bits, Paeth", pngKind(0, 16, false, 4)},
        {"RGB, 8 bits", pngKind(2, 8, false)},
        {"RGB, 16 bits, Adam7", pngKind(2, 16, true)},
        {"RGBA, 8 bits, average", pngKind(6, 8, false, 3)},
        {"grey and alpha, Adam7", pngKind(4, 8, true)},
        {"palette, 8 bits, transparency", pngKind(3, 8, false)},
        {"palette, 4 bits, Adam7, sub", pngKind(3, 4, true, 1)},
        {"RGB, EXIF orientation 6", pngKind(2, 8, false)},
    };
    kinds[7].layout.transparency = true;
    kinds[8].layout.paletteSize = 16;
    kinds[9].layout.beforeData = kvtest::pngChunk("eXIf", exif) + kvtest::pngChunk("gAMA", kvtest::bigEndian32(45455));
    using kvtest::withPngCrcsMended;
    using kvtest::withPngImageData;
    const auto stream = [](const std::string& png) { return kvtest::pngImageData(png); };
    const auto flipped = [](std::string bytes, std::size_t at, int bit) {
        bytes.at(at) = static_cast<char>(bytes.at(at) ^ (1 << bit));
        return bytes;
    };
    const struct {
        const char* what;
        std::function<std::string(const kvtest::PngLayout&)> copy;
    } damages[] = {
        {"whole", [](const kvtest::PngLayout& l) { return kvtest::pngPicture(l); }},
        {"a bit of its image data flipped, CRCs mended",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withPngImageData(png, flipped(stream(png), stream(png).size() / 3, 2), 600);
         }},
        {"a bit of its image data flipped",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return flipped(png, kvtest::pngChunks(png).at(firstChunkOf(png, "IDAT")).dataAt() + 100, 5);
         }},
        {"its Adler-32 wrong",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withPngImageData(png, flipped(stream(png), stream(png).size() - 1, 0), 600);
         }},
        {"its Adler-32 wrong, bytes after it",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withPngImageData(png, flipped(stream(png), stream(png).size() - 1, 0) + "after", 600);
         }},
        {"its stream's last 5 bytes missing",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withPngImageData(png, stream(png).substr(0, stream(png).size() - 5), 600);
         }},
        {"bytes after its stream's end",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withPngImageData(png, stream(png) + "after", 600);
         }},
        {"64 bytes of its stream zeroed",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             std::string zeroed = stream(png);
             std::fill_n(zeroed.begin() + static_cast<std::ptrdiff_t>(zeroed.size() * 2 / 3), 64, '\0');
             return withPngImageData(png, zeroed, 600);
         }},
        {"a row's filter byte 5",
         [](kvtest::PngLayout l) {
             l.badFilterRow = 2;
             return kvtest::pngPicture(l);
         }},
        {"its last image data chunk's CRC wrong",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return flipped(png, kvtest::pngChunks(png).at(firstChunkOf(png, "IEND") - 1).crcAt(), 0);
         }},
        {"its first image data chunk's CRC wrong",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return flipped(png, kvtest::pngChunks(png).at(firstChunkOf(png, "IDAT")).crcAt() + 3, 6);
         }},
        {"its header's CRC wrong",
         [&](const kvtest::PngLayout& l) { return flipped(kvtest::pngPicture(l), 8 + 8 + 13, 7); }},
        {"a text chunk of a wrong CRC",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withChunkBefore(png, firstChunkOf(png, "IDAT"),
                                    flipped(kvtest::pngChunk("tEXt", std::string("Title\0x", 7)), 14, 1));
         }},
        {"an EXIF block of no byte order",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withChunkBefore(png, 1, kvtest::pngChunk("eXIf", "XY" + exif.substr(2)));
         }},
        {"transparency and a second palette after the image data",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withChunkBefore(png, firstChunkOf(png, "IEND"),
                                    kvtest::pngChunk("tRNS", "\x01") + kvtest::pngChunk("PLTE", "abc"));
         }},
        {"a critical chunk libpng does not know",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withChunkBefore(png, firstChunkOf(png, "IDAT"), kvtest::pngChunk("ABcD", "x"));
         }},
        {"a text chunk between its image data chunks",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withChunkBefore(png, firstChunkOf(png, "IDAT") + 1, kvtest::pngChunk("tEXt", std::string("a\0b", 3)));
         }},
        {"image data after a text chunk after its end",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return withChunkBefore(png, firstChunkOf(png, "IEND"),
                                    kvtest::pngChunk("tEXt", std::string("a\0b", 3)) + kvtest::pngChunk("IDAT", "\x03"));
         }},
        {"a header of one row less than its data",
         [&](const kvtest::PngLayout& l) {
             std::string png = kvtest::pngPicture(l);
             png.replace(8 + 8 + 4, 4, kvtest::bigEndian32(l.height - 1));
             return withPngCrcsMended(png);
         }},
        {"an end chunk holding data",
         [&](const kvtest::PngLayout& l) {
             const std::string png = kvtest::pngPicture(l);
             return png.substr(0, png.size() - 12) + kvtest::pngChunk("IEND", "xy");
         }},
    };
    int decodedAfterWarnings = 0, damagedData = 0, refused = 0;
    for (const auto& damage : damages) {
        bool printed = false;  // imread printed for some kind
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(std::string(kind.what) + ", " + damage.what);
            const std::string png = damage.copy(kind.layout);
            const Bytes bytes(png.begin(), png.end());
            std::string imreadSaid;
            const cv::Mat expected = imreadOf(bytes, &imreadSaid);
            printed |= !imreadSaid.empty();
            hosttest::StderrCapture said;
            const DecodedPicture decoded = decodePicture(bytes);
            EXPECT_EQ(said.finish(), "");
            if (expected.empty()) {
                EXPECT_TRUE(decoded.image.empty());
                EXPECT_TRUE(decoded.corrupt) << imreadSaid;
                ++refused;
                continue;
            }
            EXPECT_TRUE(samePixels(decoded.image, expected)) << imreadSaid;
            // Damaged where libpng warned of the image data.
            EXPECT_EQ(decoded.damaged, imreadSaid.find("IDAT") != std::string::npos) << imreadSaid;
            EXPECT_FALSE(decoded.corrupt || decoded.cutShort);
            decodedAfterWarnings += imreadSaid.empty() ? 0 : 1;
            damagedData += decoded.damaged ? 1 : 0;
        }
        if (std::string(damage.what) != "whole") {
            EXPECT_TRUE(printed) << damage.what << ": libpng says nothing of it";
        }
    }
    EXPECT_GT(decodedAfterWarnings, 0);
    EXPECT_GT(damagedData, 0);
    EXPECT_GT(refused, 0);

    // Said as damage: a PNG libpng stops at ("IDAT: CRC error") is a picture
    // that is not readable, one it warns of the image data of holds corrupt
    // data.
    const auto copyOf = [&](const std::string& what) {
        for (const auto& damage : damages)
            if (what == damage.what) return damage.copy(kinds[3].layout);
        ADD_FAILURE() << what;
        return std::string();
    };
    const std::string badCrc = copyOf("its last image data chunk's CRC wrong");
    const std::string extra = copyOf("bytes after its stream's end");
    const DecodedPicture stopped = decodePicture(Bytes(badCrc.begin(), badCrc.end()));
    EXPECT_EQ(kvelta::platform::unreadablePictureText("f/p.png", stopped),
              "'f/p.png' is not a readable picture (damaged)");
    const DecodedPicture warned = decodePicture(Bytes(extra.begin(), extra.end()));
    ASSERT_FALSE(warned.image.empty());
    EXPECT_EQ(PictureDamage("f").decodedFromDamage(3, "f/p.png", warned),
              "frame 3 of the folder 'f' was decoded from damaged data: 'f/p.png' holds corrupt data");
}

// A PNG whose image data holds far more than its picture (a zlib bomb: 16 x
// 16 pixels, then megabytes of zeros) is not decoded and not inflated to its
// end (libpng inflates it all, and says "Too much image data"): said as
// damaged, without a word. Also a small one, whose few kilobytes after the
// picture's rows libpng is handed before the stream is looked at.
TEST_F(PictureFiles, APngOfFarMoreImageDataThanItsPictureIsNotDecoded) {
    kvtest::PngLayout layout;
    layout.width = 16;
    layout.height = 16;
    layout.colourType = 0;
    const std::string png = kvtest::pngPicture(layout);
    const struct {
        const char* what;
        std::size_t zerosAfterRows;
        std::size_t mostCompressed;
    } bombs[] = {
        {"64 MB of zeros, in 64 KB", 64u << 20, 1u << 20},
        {"4 MB of zeros, in under 16 KB", 4u << 20, 16384},
    };
    for (const auto& b : bombs) {
        SCOPED_TRACE(b.what);
        const std::string rows(16 * 17 + b.zerosAfterRows, '\0');
        uLongf size = compressBound(static_cast<uLong>(rows.size()));
        std::string bomb(size, '\0');
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&bomb[0]), &size, reinterpret_cast<const Bytef*>(rows.data()),
                            static_cast<uLong>(rows.size()), 9),
                  Z_OK);
        bomb.resize(size);
        ASSERT_LT(bomb.size(), b.mostCompressed);
        const std::string bytes = kvtest::withPngImageData(png, bomb);
        std::string imreadSaid;
        EXPECT_FALSE(imreadOf(Bytes(bytes.begin(), bytes.end()), &imreadSaid).empty());
        EXPECT_NE(imreadSaid.find("Too much image data"), std::string::npos) << imreadSaid;
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(Bytes(bytes.begin(), bytes.end()));
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(decoded.image.empty());
        EXPECT_TRUE(decoded.corrupt);
    }
}

// PNGs libpng warns of but decodes, each decoded to imread's very pixels
// without a word: image data that goes on well past the picture's rows (a
// header of 194 rows fewer than its data, about 170 KB more; 100 KB of other
// bytes after the stream's end in its chunk), which is damaged, but far less
// than a zlib bomb's, so decoded; and a hundred text chunks, which are no
// damage (libpng keeps only the first here, and warns that it drops the
// others).
TEST_F(PictureFiles, APngLibpngWarnsOfIsDecodedDamagedOnlyWhereItsImageDataIs) {
    kvtest::PngLayout big;
    big.width = 301;
    big.height = 203;
    big.level = 3;
    big.idatBytes = 5000;
    const std::string bigPng = kvtest::pngPicture(big);
    std::string fewerRows = bigPng;
    fewerRows.replace(8 + 8 + 4, 4, kvtest::bigEndian32(big.height - 194));
    fewerRows = kvtest::withPngCrcsMended(fewerRows);
    std::string junk(100000, '\0');
    std::mt19937 random(3);
    for (char& c : junk) c = static_cast<char>(random());
    const std::string junkAfterStream = kvtest::withPngImageData(bigPng, kvtest::pngImageData(bigPng) + junk, 1 << 20);
    kvtest::PngLayout texts = pngKind(2, 8, true);
    for (int i = 0; i < 100; ++i) texts.beforeData += kvtest::pngChunk("tEXt", "Comment" + std::string(1, '\0') + "a note");
    const struct {
        const char* what;
        std::string png;
        const char* imreadSays;
        bool damaged;
    } cases[] = {
        {"a header of 194 rows fewer than its data", fewerRows, "IDAT: Too much image data", true},
        {"100 KB after the stream's end in its chunk", junkAfterStream, "IDAT: Extra compressed data", true},
        {"a hundred text chunks", kvtest::pngPicture(texts), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bytes(c.png.begin(), c.png.end());
        std::string imreadSaid;
        const cv::Mat expected = imreadOf(bytes, &imreadSaid);
        ASSERT_FALSE(expected.empty());
        EXPECT_NE(imreadSaid.find(c.imreadSays), std::string::npos) << imreadSaid;
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(bytes);
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(samePixels(decoded.image, expected));
        EXPECT_EQ(decoded.damaged, c.damaged);
        EXPECT_FALSE(decoded.corrupt || decoded.cutShort);
    }
}

// A PNG is turned by its EXIF block as OpenCV's EXIF reader reads it (the
// first directory's entries in order, each read as its tag asks, up to the
// first that does not fit in the block): to imread's very pixels, also where
// the block is malformed; a block after the image data where none comes
// before it. The header reader (PictureHeader.h) reads some of
// these otherwise.
TEST_F(PictureFiles, APngIsTurnedByItsExifBlockAsOpenCvReadsIt) {
    const auto be16 = [](std::uint32_t v) { return kvtest::bigEndian32(v).substr(2); };
    const auto le16 = [](std::uint32_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    const auto le32 = [&](std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
    // A big-endian entry: tag, type, count, value or offset.
    const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t count, const std::string& value) {
        return be16(tag) + be16(type) + kvtest::bigEndian32(count) + value;
    };
    const auto orientation = [&](std::uint32_t value) { return entry(0x0112, 3, 1, be16(value) + be16(0)); };
    const auto head = [&](std::uint32_t entries) { return "MM" + be16(42) + kvtest::bigEndian32(8) + be16(entries); };
    const std::string next = kvtest::bigEndian32(0);
    // A picture with EXIF block `before` the image data and `after` it (none
    // where empty) is turned as imread turns it.
    const auto turnedAsImreadTurns = [this](const std::string& before, const std::string& after) {
        kvtest::PngLayout layout = pngKind(2, 8, false);
        if (!before.empty()) layout.beforeData = kvtest::pngChunk("eXIf", before);
        std::string png = kvtest::pngPicture(layout);
        if (!after.empty()) png.insert(png.size() - 12, kvtest::pngChunk("eXIf", after));  // before IEND
        const Bytes bytes(png.begin(), png.end());
        const cv::Mat expected = imreadOf(bytes);
        ASSERT_FALSE(expected.empty());
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(bytes);
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(samePixels(decoded.image, expected)) << decoded.image.size() << " " << expected.size();
        EXPECT_FALSE(decoded.damaged);
    };
    const struct {
        const char* what;
        std::string block;
    } blocks[] = {
        {"orientation 6", head(1) + orientation(6) + next},
        {"orientation 8, little-endian",
         "II" + le16(42) + le32(8) + le16(1) + le16(0x0112) + le16(3) + le32(1) + le16(8) + le16(0) + le32(0)},
        {"orientation 5 before another of 6", head(2) + orientation(5) + orientation(6) + next},
        {"the orientation entry's padding past the block's end", head(1) + orientation(7).substr(0, 10)},
        {"the orientation entry's value past the block's end", head(1) + orientation(7).substr(0, 9)},
        {"a make of 20 letters inside the block, then orientation 3",
         head(2) + entry(0x010f, 2, 20, kvtest::bigEndian32(38)) + orientation(3) + next + std::string(20, 'm')},
        {"a make pointing past the block, then orientation 3",
         head(2) + entry(0x010f, 2, 20, kvtest::bigEndian32(4000)) + orientation(3) + next},
        {"a resolution pointing past the block, then orientation 2",
         head(2) + entry(0x011a, 5, 1, kvtest::bigEndian32(4000)) + orientation(2) + next},
        {"an unknown tag, then orientation 4", head(2) + entry(0x9000, 7, 4, "0230") + orientation(4) + next},
        {"orientation 9", head(1) + orientation(9) + next},
    };
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.what);
        turnedAsImreadTurns(b.block, "");
    }
    {
        SCOPED_TRACE("none before the image data, orientation 6 after it");
        turnedAsImreadTurns("", head(1) + orientation(6) + next);
    }
    {
        SCOPED_TRACE("orientation 9 before the image data, 6 after it");
        turnedAsImreadTurns(head(1) + orientation(9) + next, head(1) + orientation(6) + next);
    }
}

// A PNG whose header states a side over the limit is not decoded (an empty
// picture, and not a word), though imread decodes it: nothing is allocated
// for its size.
TEST_F(PictureFiles, APngOfASideOverTheLimitIsNotDecoded) {
    const auto side = static_cast<std::uint32_t>(kvelta::platform::kMaxPictureSide) + 1;
    const struct {
        const char* what;
        std::uint32_t width;
        std::uint32_t height;
    } cases[] = {{"too wide", side, 2}, {"too tall", 2, side}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kvtest::PngLayout layout;
        layout.width = c.width;
        layout.height = c.height;
        layout.colourType = 0;
        const std::string png = kvtest::pngPicture(layout);
        const Bytes bytes(png.begin(), png.end());
        ASSERT_FALSE(imreadOf(bytes).empty());
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(bytes);
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(decoded.image.empty()) << decoded.image.size();
    }
}

// A JPEG whose decoding would cost far more than its size is not decoded
// (an empty picture, and not a word): one whose frame header states a side
// over the limit, also where a header reader is led to read another size
// (a standalone restart marker read as a segment hides the frame header
// from it behind one that libjpeg skips), and a progressive one of hundreds
// of scans, each a pass over the whole picture.
TEST_F(PictureFiles, AJpegCostingFarMoreThanItsSizeIsNotDecoded) {
    const Bytes wide = encoded(detailed({4200, 16}), {});
    Bytes misleading{0xff, 0xd8, 0xff, 0xd0, 0x00, 0x06};
    const Bytes small{0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x30, 0x00, 0x40, 0x03,
                      0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    const Bytes app2{0xff, 0xe2, 0x00, static_cast<unsigned char>(small.size() + 2)};
    misleading.insert(misleading.end(), app2.begin(), app2.end());
    misleading.insert(misleading.end(), small.begin(), small.end());
    misleading.insert(misleading.end(), wide.begin() + 2, wide.end());
    const std::string misleadingPath = (dir_.path() / "misleading.jpg").string();
    std::ofstream(misleadingPath, std::ios::binary)
        .write(reinterpret_cast<const char*>(misleading.data()), static_cast<std::streamsize>(misleading.size()));
    ASSERT_EQ(kvelta::platform::pictureSizeFromHeader(misleadingPath), cv::Size(64, 48)) << "the header reader misled";
    // A progressive JPEG with its last scan repeated.
    Bytes scans = encoded(detailed({64, 48}), {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    std::size_t lastScan = 0;
    for (std::size_t i = 0; i + 1 < scans.size(); ++i)
        if (scans[i] == 0xff && scans[i + 1] == 0xda) lastScan = i;
    ASSERT_GT(lastScan, 0u);
    const Bytes scan(scans.begin() + static_cast<std::ptrdiff_t>(lastScan), scans.end() - 2);  // up to the end marker
    for (int i = 0; i < 300; ++i) scans.insert(scans.end() - 2, scan.begin(), scan.end());
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {{"over the limit", wide}, {"over the limit, its header misread", misleading}, {"300 scans", scans}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hosttest::StderrCapture said;
        const DecodedPicture decoded = decodePicture(c.bytes);
        EXPECT_EQ(said.finish(), "");
        EXPECT_TRUE(decoded.image.empty()) << decoded.image.size();
    }
}

// The line a run says: each kind with its count and its first picture,
// below a frame where asked.
TEST(PictureFolderDamage, TheLineNamesTheFirstOfEachKindAndCountsThem) {
    PictureDamage folder("f");
    EXPECT_EQ(folder.text(), "");
    EXPECT_EQ(folder.leftOut(7, "'f/b.png' is not a readable picture (cut short)"),
              "frame 7 of the folder 'f' was left out: 'f/b.png' is not a readable picture (cut short)");
    EXPECT_EQ(folder.decodedFromDamage(4, "f/a.jpg", true),
              "frame 4 of the folder 'f' was decoded from damaged data: 'f/a.jpg' ends before its picture does");
    folder.leftOutForSize(9, "f/c.jpg", {64, 48}, {48, 64});
    EXPECT_EQ(folder.text(),
              "2 pictures of the folder 'f' were left out, the first at frame 7: 'f/b.png' is not a readable picture "
              "(cut short); 1 picture of the folder 'f' was decoded from damaged data, at frame 4: 'f/a.jpg' ends "
              "before its picture does");
    EXPECT_EQ(folder.text(8),
              "1 picture of the folder 'f' was left out, at frame 7: 'f/b.png' is not a readable picture (cut short); "
              "1 picture of the folder 'f' was decoded from damaged data, at frame 4: 'f/a.jpg' ends before its "
              "picture does");
    EXPECT_EQ(folder.text(5),
              "1 picture of the folder 'f' was decoded from damaged data, at frame 4: 'f/a.jpg' ends before its "
              "picture does");
    EXPECT_EQ(folder.text(4), "");
    PictureDamage sizes("f");
    sizes.leftOutForSize(3, "f/c.jpg", {64, 48}, {48, 64});
    EXPECT_EQ(sizes.text(), "1 picture of the folder 'f' was left out, at frame 3: 'f/c.jpg' is 64x48 pixels, not the "
                            "48x64 of the folder's first picture");
    PictureDamage one;
    one.decodedFromDamage(0, "p.jpg", false);
    EXPECT_EQ(one.text(), "the picture was decoded from damaged data: 'p.jpg' holds corrupt data");
}

// A path named as a picture that is no regular file is said to be no
// readable picture, and is never opened (opening a named pipe waits for a
// writer): a folder, a named pipe, a symbolic link whose target is missing, a
// device. A regular file, or a link to one, is read whole.
TEST(PictureFolderFiles, APathThatIsNoFileIsSaidSoWithoutOpeningIt) {
    hosttest::TempDir dir;
    const std::string folder = dir.path().string();
    ASSERT_EQ(::mkdir((folder + "/x.jpg").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((folder + "/p.jpg").c_str(), 0644), 0);
    std::filesystem::create_symlink(folder + "/gone.jpg", folder + "/l.jpg");
    const struct {
        std::string path;
        const char* kind;
    } cases[] = {
        {folder + "/x.jpg", "a folder"},
        {folder + "/p.jpg", "a named pipe"},
        {folder + "/l.jpg", "a symbolic link whose target is missing"},
        {"/dev/null", "a device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string why = "'" + c.path + "' is not a readable picture (" + c.kind + ")";
        EXPECT_EQ(kvelta::platform::notAPictureFile(c.path), why);
        Bytes bytes{1, 2, 3};
        std::string read;
        EXPECT_FALSE(kvelta::platform::readPictureFile(c.path, bytes, read));
        EXPECT_EQ(read, why);
        EXPECT_TRUE(bytes.empty());
        EXPECT_EQ(kvelta::platform::readPictureHeader(c.path).format, "");
    }
    const Bytes picture = encoded(detailed({32, 24}), {});
    std::ofstream(folder + "/a.jpg", std::ios::binary)
        .write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    std::filesystem::create_symlink(folder + "/a.jpg", folder + "/b.jpg");
    for (const char* name : {"/a.jpg", "/b.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(kvelta::platform::notAPictureFile(folder + name), "");
        Bytes bytes;
        std::string why;
        EXPECT_TRUE(kvelta::platform::readPictureFile(folder + name, bytes, why)) << why;
        EXPECT_EQ(bytes, picture);
    }
}

}  // namespace
