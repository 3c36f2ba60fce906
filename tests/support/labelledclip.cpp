/*
 * Draws frames that carry their index as blocks of pixels, reads that index back, writes such
 * frames to a lossless video and overwrites a file's middle with seeded noise. labelledFrame and
 * frameLabel both place blocks through bitBlock, so a frame is read back correctly only at the
 * size it was drawn at.
 */
#include "labelledclip.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fstream>
#include <iterator>
#include <random>

namespace kvtest {

namespace {

constexpr int kBits = 12;
constexpr int kBlock = 10;  // pixels a side of one bit's block

// Where bit `b` of row `row` (0: the number, 1: its inverse) lies.
cv::Rect bitBlock(cv::Size size, int row, int b) {
    // Centres the 120-pixel-wide row of bits: at 160 x 120, left is 20, row 0 starts at 68 and row
    // 1 at 82, ending at 92.
    const int left = (size.width - kBits * kBlock) / 2;
    const int top = size.height / 2 + 8 + row * (kBlock + 4);
    return {left + b * kBlock, top, kBlock, kBlock};
}

}  // namespace

cv::Mat labelledFrame(int n, cv::Size size) {
    cv::Mat f(size, CV_8UC3, cv::Scalar::all(128));
    cv::Mat band = f(cv::Rect(0, 0, size.width, size.height / 4));
    // Seeding from n gives each frame a different noise band that is the same on every run.
    cv::RNG random(static_cast<uint64_t>(n) + 1);
    random.fill(band, cv::RNG::UNIFORM, 0, 256);
    for (int b = 0; b < kBits; ++b) {
        const bool one = ((n >> b) & 1) != 0;
        f(bitBlock(size, 0, b)).setTo(cv::Scalar::all(one ? 255 : 0));
        f(bitBlock(size, 1, b)).setTo(cv::Scalar::all(one ? 0 : 255));
    }
    return f;
}

int frameLabel(const cv::Mat& frame) {
    cv::Mat grey;
    if (frame.channels() == 3) cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else grey = frame;
    int n = 0;
    for (int b = 0; b < kBits; ++b) {
        const double value = cv::mean(grey(bitBlock(grey.size(), 0, b)))[0];
        const double inverse = cv::mean(grey(bitBlock(grey.size(), 1, b)))[0];
        // A bit counts only as a clearly bright block over a clearly dark inverse, or the reverse;
        // anything in between, as decoded damage gives, rejects the whole frame.
        const bool one = value > 200 && inverse < 55;
        const bool zero = value < 55 && inverse > 200;
        if (!one && !zero) return -1;
        if (one) n |= 1 << b;
    }
    return n;
}

bool writeLabelledClip(const std::string& path, int frames, cv::Size size, double fps) {
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('F', 'F', 'V', '1'), fps, size);
    if (!writer.isOpened()) return false;
    for (int n = 0; n < frames; ++n) writer.write(labelledFrame(n, size));
    return true;
}

bool damageMiddle(const std::string& from, const std::string& to, std::size_t bytes, unsigned seed) {
    std::ifstream in(from, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return false;
    if (data.size() < 2 * bytes) return false;
    std::mt19937 random(seed);
    // Centres the noise: 1000 bytes with 10 damaged start at 495, and the size check above leaves
    // at least as many bytes untouched as damaged.
    const std::size_t at = (data.size() - bytes) / 2;
    for (std::size_t i = 0; i < bytes; ++i) data[at + i] = static_cast<char>(random() & 0xff);
    std::ofstream out(to, std::ios::binary);
    out << data;
    return out.good();
}

}  // namespace kvtest
