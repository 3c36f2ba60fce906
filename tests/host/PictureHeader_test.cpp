// The size a picture's header gives, read without decoding: the sizes of
// pictures OpenCV's own encoders wrote (turned by an EXIF orientation as the
// decoder turns them), a huge size given in a few bytes, nothing for other
// files or a header cut short, and malformed EXIF blocks, PNG chunks, JPEG
// segments and headers of the other formats, each against the check of the
// reader that refuses it.
#include "platform/PictureHeader.h"
#include "picturebytes.h"
#include "pngbytes.h"
#include "support/TempFiles.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using kvelta::platform::pictureSizeFromHeader;
using kvelta::platform::readPictureHeader;

// A PNG signature and IHDR chunk giving `width` x `height`, and nothing else.
std::string pngHeader(uint32_t width, uint32_t height) {
    std::string b("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
    b += std::string("\x08\x02\0\0\0", 5);  // 8-bit colour, then the chunk's checksum would follow
    return b;
}

// A little-endian TIFF block whose first directory holds one entry: the
// EXIF orientation `orientation`.
std::string exifOrientation(int orientation) {
    std::string t("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
    t += static_cast<char>(orientation);
    t += std::string(7, '\0');  // the value's other byte, its padding, no next directory
    return t;
}

std::string bigEndian(std::uint32_t v, int bytes) {
    std::string b;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xff);
    return b;
}

// The file of `picture` in `extension` (".jpg" or ".png") with an EXIF
// orientation: an APP1 segment after a JPEG's start, an eXIf chunk after a
// PNG's header chunk.
std::string withExif(const cv::Mat& picture, const std::string& extension, int orientation) {
    std::vector<uchar> encoded;
    cv::imencode(extension, picture, encoded);
    const std::string bytes(encoded.begin(), encoded.end());
    const std::string tiff = exifOrientation(orientation);
    if (extension == ".jpg") {
        const std::string segment = std::string("Exif\0\0", 6) + tiff;
        return bytes.substr(0, 2) + "\xff\xe1" + bigEndian(static_cast<std::uint32_t>(segment.size() + 2), 2) + segment +
               bytes.substr(2);
    }
    return kvtest::withChunkAfterHeader(bytes, kvtest::pngChunk("eXIf", tiff));
}

// Odd sides, wider than tall and taller than wide, in every format the
// reader knows.
TEST(PictureHeader, SizesOfPicturesOpenCvWroteComeFromTheirHeaders) {
    hosttest::TempDir dir;
    int checked = 0;
    for (const cv::Size size : {cv::Size(37, 21), cv::Size(64, 480)}) {
        for (const char* extension : {".png", ".jpg", ".bmp", ".webp", ".ppm", ".pgm", ".pbm"}) {
            const std::string name = (dir.path() / ("p" + std::to_string(size.width) + extension)).string();
            cv::Mat picture(size, CV_8UC3, cv::Scalar(30, 120, 200));
            if (std::string(extension) == ".pbm" || std::string(extension) == ".pgm")
                cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
            if (!cv::imwrite(name, picture)) continue;  // an encoder this OpenCV lacks
            const std::optional<cv::Size> read = pictureSizeFromHeader(name);
            ASSERT_TRUE(read.has_value()) << name;
            EXPECT_EQ(*read, size) << name;
            ++checked;
        }
    }
    EXPECT_GE(checked, 10) << "too few encoders to check the reader";
}

// The decoder turns a JPEG or PNG by its EXIF orientation, so a quarter turn
// (orientations 5 to 8) swaps the sides the picture decodes to: the size read
// from the header is the decoded one, for every orientation.
TEST(PictureHeader, SizesAreThoseThePicturesDecodeToWhateverTheirExifOrientation) {
    hosttest::TempDir dir;
    const cv::Mat stored(21, 37, CV_8UC3, cv::Scalar(30, 120, 200));
    for (const std::string extension : {".jpg", ".png"}) {
        for (int orientation = 1; orientation <= 8; ++orientation) {
            const std::string name =
                dir.write("o" + std::to_string(orientation) + extension, withExif(stored, extension, orientation)).string();
            const cv::Size decoded = cv::imread(name).size();
            ASSERT_EQ(decoded, orientation >= 5 ? cv::Size(21, 37) : cv::Size(37, 21)) << name << ": the decoder turns it";
            EXPECT_EQ(pictureSizeFromHeader(name), std::optional<cv::Size>(decoded)) << name;
        }
    }
}

TEST(PictureHeader, HugeSizesAreReadFromAFewBytesAndOtherFilesGiveNothing) {
    hosttest::TempDir dir;
    const std::string huge = dir.write("huge.png", pngHeader(20000, 20000)).string();
    EXPECT_EQ(pictureSizeFromHeader(huge), std::optional<cv::Size>(cv::Size(20000, 20000)));
    const std::string beyondInt = dir.write("beyond.png", pngHeader(0xffffffffu, 3)).string();
    EXPECT_EQ(pictureSizeFromHeader(beyondInt), std::optional<cv::Size>(cv::Size(INT_MAX, 3)));

    cv::imwrite((dir.path() / "whole.png").string(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 100, 50)));
    std::ifstream in(dir.path() / "whole.png", std::ios::binary);
    std::string head(20, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    dir.write("cut.png", head);  // the signature and half the size record
    dir.write("notes.txt", "P7 is not a picture\n");
    dir.write("clip.avi", std::string("RIFF\x10\0\0\0AVI LIST", 16));
    for (const char* name : {"cut.png", "notes.txt", "clip.avi", "missing.png"})
        EXPECT_FALSE(pictureSizeFromHeader((dir.path() / name).string()).has_value()) << name;
}

// --- Malformed headers --------------------------------------------------------------
//
// Each file below breaks one rule a check of the reader enforces; the answer
// is the one the reader gives for what it does not understand (no EXIF
// orientation, or no size). The blocks the reader parses lie in buffers of
// exactly their own length (an eXIf chunk's data, a JPEG segment, the first
// 4096 bytes of a longer file), so a read past one is a read past a heap
// block, which the address sanitizer build catches.

const cv::Size kStored(37, 21);  // the sides the headers below give
const cv::Size kTurned(21, 37);  // the same after a quarter turn

std::string be16(std::uint32_t v) { return bigEndian(v, 2); }
std::string be32(std::uint32_t v) { return bigEndian(v, 4); }

constexpr std::uint32_t kOrientationTag = 0x0112;
constexpr std::uint32_t kMakeTag = 0x010f;  // any tag but the orientation

// A big-endian TIFF directory entry of one 16-bit value: tag, type 3, count
// 1, the value, its two bytes of padding.
std::string tiffEntry(std::uint32_t tag, std::uint32_t value) {
    return be16(tag) + be16(3) + be32(1) + be16(value) + be16(0);
}

// A big-endian TIFF header: byte order "MM", 42, the first directory's offset.
std::string tiffHead(std::uint32_t firstDirectory = 8) { return "MM" + be16(42) + be32(firstDirectory); }

// One directory at 8 holding the orientation `value`, no next directory.
std::string tiffWithOrientation(std::uint32_t value) {
    return tiffHead() + be16(1) + tiffEntry(kOrientationTag, value) + be32(0);
}

std::string pngHeaderChunk() { return kvtest::pngChunk("IHDR", be32(37) + be32(21) + std::string("\x08\x02\0\0\0", 5)); }

// A PNG giving 37 x 21 with `tiff` as its eXIf chunk before the (empty)
// image data.
std::string pngWithExifBlock(const std::string& tiff) {
    return kvtest::pngSignature() + pngHeaderChunk() + kvtest::pngChunk("eXIf", tiff) + kvtest::pngChunk("IDAT", "") +
           kvtest::pngChunk("IEND", "");
}

struct HeaderCase {
    const char* what;
    std::string bytes;
    std::optional<cv::Size> expected;
};

void expectAnswers(const char* extension, const std::vector<HeaderCase>& cases) {
    hosttest::TempDir dir;
    int n = 0;
    for (const HeaderCase& c : cases) {
        const std::string name = dir.write("case" + std::to_string(n++) + extension, c.bytes).string();
        EXPECT_EQ(pictureSizeFromHeader(name), c.expected) << c.what;
    }
}

// The EXIF block of a PNG's eXIf chunk, read as the decoder reads it: only
// an orientation entry that lies whole in the first directory, inside the
// block, turns the picture.
TEST(PictureHeader, AMalformedExifBlockGivesNoOrientation) {
    const std::string make = tiffEntry(kMakeTag, 0);
    const std::string orientation6 = tiffEntry(kOrientationTag, 6);
    // The first directory at the block's last byte: 26 bytes of a whole
    // block, one more, and the offset of that byte.
    const std::string lastByte = tiffHead(26) + be16(1) + orientation6 + be32(0) + std::string(1, '\0');
    const struct {
        const char* what;
        std::string tiff;
        cv::Size expected;
    } blocks[] = {
        {"a whole block with orientation 6 turns the picture", tiffWithOrientation(6), kTurned},
        {"a block shorter than its 8-byte header", "MM" + be16(42), kStored},
        {"an empty block", "", kStored},
        {"a byte order neither II nor MM", "MX" + tiffWithOrientation(6).substr(2), kStored},
        {"a magic number other than 42", "MM" + be16(43) + tiffWithOrientation(6).substr(4), kStored},
        {"the first directory far past the block", tiffHead(0x7ffffff0u) + tiffWithOrientation(6).substr(8),
         kStored},
        {"the first directory at the block's last byte", lastByte, kStored},
        // 20 bytes: the entry's tag and value lie inside, its padding does not.
        {"the orientation entry cut short by the block's end", tiffHead() + be16(1) + orientation6.substr(0, 10),
         kStored},
        {"65535 entries claimed, one in the block", tiffHead() + be16(0xffff) + make, kStored},
        {"an orientation of 9", tiffWithOrientation(9), kStored},
        {"a directory chain that loops back to the first directory, no orientation in it",
         tiffHead() + be16(1) + make + be32(8), kStored},
        {"the orientation only in a second directory, whose chain loops back to the first",
         tiffHead() + be16(1) + make + be32(26) + be16(1) + orientation6 + be32(8), kStored},
    };
    std::vector<HeaderCase> cases;
    for (const auto& b : blocks) cases.push_back({b.what, pngWithExifBlock(b.tiff), b.expected});
    expectAnswers(".png", cases);
}

// The walk over a PNG's chunks to its eXIf chunk: it stops at the image
// data, at the end of the file and after 1000 chunks; the header chunk must
// come first, after the signature.
TEST(PictureHeader, AMalformedPngChunkWalkGivesTheUnturnedSizeOrNone) {
    const std::string sig = kvtest::pngSignature();
    const std::string header = pngHeaderChunk();
    const std::string exif6 = kvtest::pngChunk("eXIf", tiffWithOrientation(6));
    const std::string data = kvtest::pngChunk("IDAT", "");
    const std::string end = kvtest::pngChunk("IEND", "");
    std::string notes;
    for (int i = 0; i < 1000; ++i) notes += kvtest::pngChunk("tEXt", "");
    expectAnswers(".png", {
        {"the eXIf chunk after other chunks, before the image data", sig + header + notes.substr(0, 120) + exif6 + data + end,
         kTurned},
        {"the eXIf chunk after the image data", sig + header + data + exif6 + end, kStored},
        {"the eXIf chunk after the end chunk", sig + header + end + exif6, kStored},
        {"the eXIf chunk after 1000 other chunks", sig + header + notes + exif6 + data + end, kStored},
        {"a chunk whose length runs past the end of the file, then an eXIf chunk",
         sig + header + be32(0x7ffffff0u) + "tEXt" + exif6 + end, kStored},
        {"the file ends inside a chunk's length and type", sig + header + be32(0).substr(0, 3), kStored},
        {"the file ends inside the eXIf chunk", sig + header + exif6.substr(0, 20), kStored},
        {"no PNG signature", "\x89PNX" + sig.substr(4) + header + end, std::nullopt},
        {"the first chunk is not the header chunk",
         sig + kvtest::pngChunk("IHDX", be32(37) + be32(21) + std::string("\x08\x02\0\0\0", 5)) + end, std::nullopt},
    });
}

// A JPEG segment: the marker, the length (counting itself), the payload.
std::string jpegSegment(unsigned char marker, const std::string& payload) {
    return std::string{'\xff', static_cast<char>(marker)} + be16(static_cast<std::uint32_t>(payload.size() + 2)) +
           payload;
}

// The marker walk of a JPEG to its frame header, with the EXIF orientation
// of its first APP1 segment only.
TEST(PictureHeader, AMalformedJpegSegmentWalkGivesTheUnturnedSizeOrNone) {
    const std::string start("\xff\xd8", 2);
    // Start of frame 0: 8-bit samples, height 21, width 37, three components.
    const std::string frame = jpegSegment(0xc0, "\x08" + be16(21) + be16(37) + "\x03" + std::string(9, '\x11'));
    const std::string exif = std::string("Exif\0\0", 6);
    const std::string app1Turning = jpegSegment(0xe1, exif + tiffWithOrientation(6));
    const std::string app1Plain = jpegSegment(0xe1, exif + tiffHead() + be16(1) + tiffEntry(kMakeTag, 0) + be32(0));
    std::string comments;
    for (int i = 0; i < 1000; ++i) comments += jpegSegment(0xfe, "");
    expectAnswers(".jpg", {
        {"an APP1 with orientation 6 before the frame header", start + app1Turning + frame, kTurned},
        {"fill bytes before a marker", start + std::string(3, '\xff') + frame, kStored},
        {"a byte other than FF where a marker belongs", start + '\0' + frame.substr(1), std::nullopt},
        {"an APP1 segment of length 0", start + "\xff\xe1" + be16(0) + frame, std::nullopt},
        {"an APP1 segment of length 1", start + "\xff\xe1" + be16(1) + frame, std::nullopt},
        {"the frame header cut short by the end of the file", start + frame.substr(0, 7), std::nullopt},
        {"image data before any frame header", start + jpegSegment(0xda, std::string("\x01\x01\x00\x00\x3f\x00", 6)) + frame,
         std::nullopt},
        {"an APP1 shorter than its Exif prefix", start + jpegSegment(0xe1, "Ex") + frame, kStored},
        {"an APP1 cut short by the end of the file", start + app1Turning.substr(0, 20), std::nullopt},
        {"a second APP1 with orientation 6 after one without", start + app1Plain + app1Turning + frame, kStored},
        {"1000 segments before the frame header", start + comments + frame, std::nullopt},
    });
}

// The fixed headers of BMP and WebP cut short, and Netpbm headers that do
// not read as two numbers (or as a PAM's WIDTH and HEIGHT).
TEST(PictureHeader, MalformedBmpWebpAndNetpbmHeadersGiveNoSize) {
    const auto le32 = [](std::uint32_t v) {
        std::string b;
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
        return b;
    };
    // The file header, the info header's size and width; the height's place cut off.
    const std::string bmpCut = "BM" + le32(1000) + le32(0) + le32(54) + le32(40) + le32(37);
    // The extended WebP chunk, its flags and width; the height's place cut off.
    const std::string webpCut = "RIFF" + le32(100) + "WEBPVP8X" + le32(10) + le32(0) + std::string("\x24\0\0", 3);
    hosttest::TempDir dir;
    for (const HeaderCase& c : std::vector<HeaderCase>{
             {"a BMP header cut short", bmpCut, std::nullopt},
             {"a WebP header cut short", webpCut, std::nullopt},
             {"one number where two belong", "P5 640\n", std::nullopt},
             {"a negative number", "P5 -640 480\n255\n", std::nullopt},
             {"a number of 20 digits", "P5 12345678901234567890 480\n255\n", std::nullopt},
             {"a comment running past the header's 4096 bytes", "P5 #" + std::string(5000, 'x'), std::nullopt},
             {"a PAM header ending with WIDTH", "P7\nWIDTH\n", std::nullopt},
             {"a PAM header without HEIGHT", "P7\nWIDTH 640\nDEPTH 3\nENDHDR\n", std::nullopt},
         }) {
        const std::string name = dir.write("cut", c.bytes).string();
        EXPECT_EQ(pictureSizeFromHeader(name), c.expected) << c.what;
    }
}

// --- Every format this build decodes ---------------------------------------------------
//
// A size read from the header is the size the decoder allocates, or the
// limit on picture sizes guards nothing: each case below is a file the
// decoder reads (or would read), checked against the decoder where it can be
// decoded.

// A header of 16000 x 12000 in every format, with no picture data: the size
// and the format come from a few bytes, the sides not swapped; DICOM is
// named, with no size.
TEST(PictureHeader, EveryFormatGivesItsSizeFromItsHeader) {
    hosttest::TempDir dir;
    int n = 0;
    for (const kvtest::PictureBytes& p : kvtest::headerOnlyPictures(16000, 12000)) {
        const std::string name = dir.write("huge" + std::to_string(n++) + p.extension, p.bytes).string();
        const kvelta::platform::PictureHeader header = readPictureHeader(name);
        EXPECT_EQ(header.format, p.format) << name;
        EXPECT_EQ(header.size, std::optional<cv::Size>(cv::Size(16000, 12000))) << name << " (" << p.format << ")";
        EXPECT_EQ(pictureSizeFromHeader(name), header.size) << name;
    }
    const kvelta::platform::PictureHeader dicom = readPictureHeader(dir.write("scan.dcm", kvtest::dicomStart()).string());
    EXPECT_EQ(dicom.format, "DICOM");
    EXPECT_FALSE(dicom.size.has_value());
    EXPECT_EQ(readPictureHeader(dir.write("notes.txt", "no picture\n").string()).format, "");
}

// Pictures OpenCV's own encoders wrote in the formats whose headers have
// more than a fixed field or two, wider than tall and taller than wide, odd
// sides: the header's size is the decoded one.
TEST(PictureHeader, SizesOfPicturesOpenCvWroteInEveryFormatAreTheDecodedOnes) {
    hosttest::TempDir dir;
    for (const cv::Size size : {cv::Size(67, 45), cv::Size(45, 67)}) {
        for (const char* extension : {".tif", ".jp2", ".exr", ".hdr", ".ras", ".pfm", ".pam", ".ppm"}) {
            SCOPED_TRACE(std::string(extension) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
            const bool floats = std::string(extension) == ".exr" || std::string(extension) == ".pfm";
            const cv::Mat picture(size, floats ? CV_32FC3 : CV_8UC3, cv::Scalar(0.1, 0.5, 0.8) * (floats ? 1 : 255));
            const std::string name = (dir.path() / ("p" + std::to_string(size.width) + extension)).string();
            ASSERT_TRUE(cv::imwrite(name, picture));
            const cv::Mat decoded = cv::imread(name, cv::IMREAD_COLOR);
            ASSERT_EQ(decoded.size(), size);
            EXPECT_EQ(pictureSizeFromHeader(name), std::optional<cv::Size>(size));
        }
    }
}

// `header` (which states a strip at byte 4096 of 37 x 21 bytes) with the
// strip's bytes: a TIFF the decoder reads.
std::string withTiffStrip(std::string header) {
    header.resize(4096, '\0');
    for (int i = 0; i < 37 * 21; ++i) header += static_cast<char>(i * 7);
    return header;
}

// A TIFF's first directory, classic or BigTIFF, either byte order, turned by
// its orientation tag (a SHORT or a LONG) as the decoder turns it: the size
// read is the decoded size in each case.
TEST(PictureHeader, ATiffsSizeIsItsFirstDirectorysTurnedByItsOrientation) {
    hosttest::TempDir dir;
    int n = 0;
    for (const bool little : {true, false}) {
        for (const bool big : {false, true}) {
            for (const kvtest::TiffTag orientation : {kvtest::TiffTag{274, 3, 1}, kvtest::TiffTag{274, 3, 6},
                                                      kvtest::TiffTag{274, 4, 8}, kvtest::TiffTag{274, 3, 9}}) {
                const std::string name =
                    dir.write("t" + std::to_string(n++) + ".tif",
                              withTiffStrip(kvtest::tiffHeader(37, 21, little, big, {orientation})))
                        .string();
                SCOPED_TRACE(std::string(little ? "II" : "MM") + (big ? " BigTIFF" : " TIFF") + ", orientation " +
                             std::to_string(orientation.value));
                const cv::Mat decoded = cv::imread(name, cv::IMREAD_COLOR);
                ASSERT_FALSE(decoded.empty());
                EXPECT_EQ(decoded.size(), orientation.value >= 5 && orientation.value <= 8 ? kTurned : kStored);
                EXPECT_EQ(pictureSizeFromHeader(name), std::optional<cv::Size>(decoded.size()));
            }
        }
    }
    // The size tags given twice, or as a type that holds no number: no size.
    expectAnswers(".tif", {
        {"the width given twice", kvtest::tiffHeader(37, 21, true, false, {{256, 4, 99999}}), std::nullopt},
        {"the height as a rational", kvtest::tiffHeader(37, 21, true, false, {{257, 5, 0}}), std::nullopt},
        {"no entries", "II" + kvtest::littleEndian(42, 2) + kvtest::littleEndian(8, 4) + kvtest::littleEndian(0, 2),
         std::nullopt},
        {"the first directory past the end", "MM" + be16(42) + be32(0x7ffffff0u), std::nullopt},
    });
}

// A Radiance HDR header as its decoder reads it, spliced onto the pixels of
// a 37 x 21 picture OpenCV wrote: the header in pieces of at most 127 bytes
// (a line of 127 bytes ends the header at its newline), the numbers read as
// C's "%d" reads them (a number past 32 bits wraps, one past 64 saturates).
TEST(PictureHeader, ARadianceHeaderIsReadAsItsDecoderReadsIt) {
    std::vector<uchar> written;
    ASSERT_TRUE(cv::imencode(".hdr", cv::Mat(kStored, CV_8UC3, cv::Scalar(20, 90, 200)), written));
    const std::string encoded(written.begin(), written.end());
    const std::size_t resolution = encoded.find("-Y 21 +X 37\n");
    ASSERT_NE(resolution, std::string::npos);
    const std::string pixels = encoded.substr(resolution + 12);
    const std::string format = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n";
    const std::string line127(127, 'x');
    const struct {
        const char* what;
        std::string header;
    } decodable[] = {
        {"a line after the format", format + "EXPOSURE=1\n\n-Y 21 +X 37\n"},
        {"a line before the format", "#?RADIANCE\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 21 +X 37\n"},
        {"a line of 127 bytes: its newline is an empty piece", format + line127 + "\n-Y 21 +X 37\n"},
        {"white space around the numbers", format + "\n-Y   21\t+X  37\n"},
        {"a height past 32 bits", format + "\n-Y 4294967317 +X 37\n"},
        {"the older signature", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n\n-Y 21 +X 37\n"},
    };
    hosttest::TempDir dir;
    int n = 0;
    for (const auto& c : decodable) {
        const std::string name = dir.write("r" + std::to_string(n++) + ".hdr", c.header + pixels).string();
        ASSERT_EQ(cv::imread(name).size(), kStored) << c.what << ": the decoder reads it";
        EXPECT_EQ(pictureSizeFromHeader(name), std::optional<cv::Size>(kStored)) << c.what;
    }
    expectAnswers(".hdr", {
        // A line reader would take the second resolution line; the decoder
        // takes the first, after the piece the 127-byte line leaves.
        {"a huge size after a 127-byte line", format + line127 + "\n-Y 16000 +X 16000\n\n-Y 21 +X 37\n",
         cv::Size(16000, 16000)},
        {"no empty line", format + "-Y 21 +X 37\n", std::nullopt},
        // The decoder refuses a header without its format line, as it is.
        {"no format line", "#?RADIANCE\nEXPOSURE=1\n\n-Y 21 +X 37\n", std::nullopt},
        {"the format line with a space after it", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe \n\n-Y 21 +X 37\n",
         std::nullopt},
        {"a turned resolution line, which the decoder refuses", format + "\n+X 37 -Y 21\n", std::nullopt},
        {"a negative width", format + "\n-Y 21 +X -37\n", std::nullopt},
    });
    // A number past 64 bits saturates, as "%d" reads it: 2^64 + 21 is the
    // largest long, whose low 32 bits are -1, refused; wrapped, it would be 21.
    const struct {
        const char* what;
        std::string header;
    } past64Bits[] = {
        {"a height of 2^64 + 21", format + "\n-Y 18446744073709551637 +X 37\n"},
        {"a width of 2^64 + 37", format + "\n-Y 21 +X 18446744073709551653\n"},
    };
    for (const auto& c : past64Bits) {
        const std::string name = dir.write("r" + std::to_string(n++) + ".hdr", c.header + pixels).string();
        ASSERT_TRUE(cv::imread(name).empty()) << c.what << ": the decoder refuses it";
        EXPECT_EQ(pictureSizeFromHeader(name), std::nullopt) << c.what;
    }
}

// JPEG 2000: the codestream's image area, past a JP2 file's boxes (one of a
// 64-bit length among them), less the grid's offset; an OpenEXR data window
// that does not start at zero.
TEST(PictureHeader, JpegTwoThousandAndOpenExrSizesAreTheAreasTheDecoderAllocates) {
    const std::string jp2 = kvtest::jp2Header(37, 21);
    const std::size_t header = jp2.find("jp2h") - 4;
    const std::string xml = kvtest::bigEndian(1, 4) + "xml " + kvtest::bigEndian(16 + 3, 8) + "<a/>";
    std::string offset = kvtest::j2kHeader(37 + 100, 21 + 50);
    offset.replace(16, 8, kvtest::bigEndian(100, 4) + kvtest::bigEndian(50, 4));
    expectAnswers(".jp2", {
        {"a box of a 64-bit length before the header", jp2.substr(0, header) + xml.substr(0, 19) + jp2.substr(header),
         kStored},
        {"a codestream whose grid starts at 100, 50", offset, kStored},
        {"a grid offset past its extent", kvtest::j2kHeader(37, 21).replace(16, 4, kvtest::bigEndian(40, 4)),
         std::nullopt},
        {"no codestream box", jp2.substr(0, jp2.find("jp2c") - 4), std::nullopt},
    });
    std::string noWindow = kvtest::exrHeader(37, 21);
    noWindow.replace(noWindow.find("dataWindow"), 10, "dataWindoX");
    expectAnswers(".exr", {
        {"a data window from -5, 10", kvtest::exrHeader(37, 21, -5, 10), kStored},
        {"no data window", noWindow, std::nullopt},
    });
}

// Pictures within the size limit whose decoders would take gigabytes to set
// them up are marked unsafe, with their size still read; their neighbours at
// the bounds are not: tiles of 4112 a side (the largest picture's side,
// rounded up to 16), 4096 tiles of a JPEG 2000 codestream, 4 components.
TEST(PictureHeader, TilesAndComponentsThatWouldTakeGigabytesAreMarkedUnsafe) {
    hosttest::TempDir dir;
    // A JP2 file around `codestream` (in place of the one-component codestream
    // of 45 bytes that ends kvtest::jp2Header).
    const auto jp2Around = [](const std::string& codestream) {
        const std::string whole = kvtest::jp2Header(4096, 4096);
        return whole.substr(0, whole.size() - 45) + codestream;
    };
    int n = 0;
    for (const kvtest::PictureBytes& p : kvtest::costlyPictures()) {
        const kvelta::platform::PictureHeader header =
            readPictureHeader(dir.write("costly" + std::to_string(n++) + p.extension, p.bytes).string());
        EXPECT_EQ(header.size, std::optional<cv::Size>(cv::Size(4096, 4096))) << p.format;
        EXPECT_FALSE(header.unsafe.empty()) << p.format << " " << n;
    }
    const struct {
        const char* what;
        std::string bytes;
    } bounds[] = {
        {"TIFF tiles of 4112 a side", kvtest::tiffHeader(4096, 4096, false, true, {{322, 4, 4112}, {323, 4, 4112}})},
        {"4096 tiles of 64 x 64", kvtest::j2kHeader(4096, 4096, 64, 64, 4)},
        {"a JP2 file of 4096 tiles", jp2Around(kvtest::j2kHeader(4096, 4096, 64, 64, 3))},
    };
    for (const auto& b : bounds) {
        const kvelta::platform::PictureHeader header =
            readPictureHeader(dir.write("bound" + std::to_string(n++), b.bytes).string());
        EXPECT_EQ(header.size, std::optional<cv::Size>(cv::Size(4096, 4096))) << b.what;
        EXPECT_EQ(header.unsafe, "") << b.what;
    }
    const std::string over = jp2Around(kvtest::j2kHeader(4096, 4096, 63, 64, 3));
    EXPECT_NE(readPictureHeader(dir.write("over.jp2", over).string()).unsafe, "") << "a JP2 file of 4160 tiles";
}

}  // namespace
