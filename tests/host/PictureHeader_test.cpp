// The size a picture's header gives, read without decoding: the sizes of
// pictures OpenCV's own encoders wrote, a huge size given in a few bytes, and
// nothing for other files or a header cut short.
#include "platform/PictureHeader.h"
#include "support/TempFiles.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <climits>
#include <fstream>
#include <optional>
#include <string>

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
