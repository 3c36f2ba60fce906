// The size a picture's header gives, read without decoding: the sizes of
// pictures OpenCV's own encoders wrote (turned by an EXIF orientation as the
// decoder turns them), a huge size given in a few bytes, and nothing for
// other files or a header cut short.
#include "platform/PictureHeader.h"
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
    const std::string chunk = "eXIf" + tiff;
    std::uint32_t crc = 0xffffffffu;
    for (const char ch : chunk) {
        crc ^= static_cast<std::uint8_t>(ch);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    const std::size_t afterHeader = 8 + 25;  // the signature, then the header chunk
    return bytes.substr(0, afterHeader) + bigEndian(static_cast<std::uint32_t>(tiff.size()), 4) + chunk +
           bigEndian(crc ^ 0xffffffffu, 4) + bytes.substr(afterHeader);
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

}  // namespace
