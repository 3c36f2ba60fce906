// Scratch files for the host tests: a folder removed at the end, a small
// video and a folder of pictures written with OpenCV, and the bytes of a
// video cut short.
#pragma once

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace hosttest {

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/kvelta-host-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::filesystem::path path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& text) const {
        const std::filesystem::path p = path_ / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p;
    }

private:
    std::filesystem::path path_;
};

// Frame n of the scratch clips: a grey level that names the frame (n * 8)
// and a white bar that moves with it.
inline cv::Mat numberedFrame(int n, cv::Size size) {
    cv::Mat f(size, CV_8UC3, cv::Scalar::all((n * 8) % 256));
    cv::rectangle(f, cv::Rect((n * 4) % size.width, 0, 4, size.height), cv::Scalar::all(255), cv::FILLED);
    return f;
}

// A motion-JPEG video of `frames` numbered frames, written by OpenCV's own
// MJPEG writer (built into every OpenCV's video module, whatever other
// back-ends it has); empty path when it could not be written, which the
// callers treat as a failure.
inline std::string writeVideo(const TempDir& dir, int frames, cv::Size size, double fps,
                              const std::string& name = "clip.avi") {
    const std::string path = (dir.path() / name).string();
    cv::VideoWriter writer(path, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    if (!writer.isOpened()) return {};
    for (int n = 0; n < frames; ++n) writer.write(numberedFrame(n, size));
    return path;
}

// A folder of PNG pictures named so that their name order is their number
// order.
inline std::string writePictures(const TempDir& dir, int frames, cv::Size size) {
    const std::filesystem::path folder = dir.path() / "pictures";
    std::filesystem::create_directories(folder);
    for (int n = 0; n < frames; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d.png", n);
        cv::imwrite((folder / name).string(), numberedFrame(n, size));
    }
    std::ofstream(folder / "notes.txt") << "not a picture\n";
    return folder.string();
}

// The first bytes of an MP4 whose movie header never came (a download or a
// recording cut short): FFmpeg finds no "moov" atom, and the file opens as
// no video.
inline std::string truncatedMp4() {
    std::string b("\0\0\0\x20" "ftypisom" "\0\0\x02\0" "isomiso2avc1mp41", 32);
    b += std::string("\0\0\0\x08" "free", 8);
    b += std::string("\0\x10\0\0" "mdat", 8);  // a million bytes announced
    return b + std::string(4000, '\x5a');
}

}  // namespace hosttest
