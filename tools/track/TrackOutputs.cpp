#include "TrackOutputs.h"

#include "Annotate.h"
#include "FrameSource.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace kvtrack {

namespace fs = std::filesystem;

namespace {

bool names(const std::string& path) { return !path.empty() && path != "-"; }

// The same file: by device and inode when both exist, else by the path they
// resolve to.
bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const fs::path ca = fs::weakly_canonical(a, ea);
    const fs::path cb = fs::weakly_canonical(b, eb);
    return !ea && !eb && ca == cb;
}

std::string lastError() { return std::strerror(errno); }

}  // namespace

void checkOutputTargets(const std::vector<std::string>& inputs, const std::string& jsonPath,
                        const std::string& videoPath) {
    const struct {
        const std::string& path;
        const char* option;
    } outputs[] = {{jsonPath, "--json"}, {videoPath, "--video"}};
    for (const auto& o : outputs) {
        if (!names(o.path)) continue;
        for (const std::string& input : inputs)
            if (sameFile(o.path, input))
                throw std::runtime_error(std::string(o.option) + " '" + o.path + "' is the input '" + input +
                                         "': refusing to overwrite it");
    }
    if (names(jsonPath) && names(videoPath) && sameFile(jsonPath, videoPath))
        throw std::runtime_error("--json and --video name the same file '" + jsonPath + "'");
}

// --- OutputFile -------------------------------------------------------------

OutputFile::OutputFile(const std::string& target, const std::string& what) : target_(target), what_(what) {
    const std::string cannot = "cannot write " + what_ + " '" + target_ + "'";
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        writePath_ = target_;  // a device, a pipe: written as it is
        return;
    }
    // The rename replaces the file a link points to, not the link.
    std::error_code ec;
    const fs::path resolved = exists ? fs::canonical(target_, ec) : fs::path(target_);
    if (ec) throw std::runtime_error(cannot + ": " + ec.message());
    target_ = resolved.string();
    const fs::path folder = resolved.has_parent_path() ? resolved.parent_path() : fs::path(".");
    // The extension stays last: the video writer picks the container by it.
    const std::string extension = resolved.extension().string();
    std::string name = (folder / ("." + resolved.filename().string() + ".partial-XXXXXX" + extension)).string();
    const int fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
    if (fd < 0) throw std::runtime_error(cannot + ": " + lastError());
    // The permissions a newly created file would get, or the replaced file's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
    ::close(fd);
    writePath_ = name;
    temporary_ = true;
}

OutputFile::~OutputFile() {
    if (temporary_ && !committed_) std::remove(writePath_.c_str());
}

void OutputFile::commit() {
    if (!temporary_ || committed_) return;
    if (std::rename(writePath_.c_str(), target_.c_str()) != 0)
        throw std::runtime_error("cannot put " + what_ + " '" + target_ + "' in place: " + lastError());
    committed_ = true;
}

// --- JsonOutput -------------------------------------------------------------

JsonOutput::JsonOutput(const std::string& path) : path_(path) {
    if (path.empty()) return;
    if (path == "-") {
        out_ = &std::cout;
        return;
    }
    file_ = std::make_unique<OutputFile>(path, "the JSON file");
    stream_.open(file_->writePath(), std::ios::out | std::ios::trunc);
    if (!stream_) throw std::runtime_error("cannot write the JSON file '" + path + "': " + lastError());
    out_ = &stream_;
}

void JsonOutput::check() {
    if (out_->good()) return;
    const std::string target = path_ == "-" ? "standard output" : "'" + path_ + "'";
    throw std::runtime_error("writing the JSON lines to " + target + " failed: " + lastError());
}

void JsonOutput::write(const FrameValues& v, bool alerts, bool flushEachLine) {
    if (out_ == nullptr) return;
    errno = 0;
    *out_ << frameJson(v, alerts).dump() << '\n';
    if (flushEachLine || !flushed_) {
        out_->flush();
        flushed_ = true;
    }
    check();
}

void JsonOutput::close() {
    if (out_ == nullptr) return;
    errno = 0;
    out_->flush();
    check();
    if (stream_.is_open()) {
        stream_.close();
        if (stream_.fail()) throw std::runtime_error("writing the JSON file '" + path_ + "' failed: " + lastError());
    }
    if (file_) file_->commit();
    out_ = nullptr;
}

// --- VideoOutput ------------------------------------------------------------

VideoOutput::VideoOutput(const std::string& path, double fps, cv::Size size) {
    if (path.empty()) return;
    file_ = std::make_unique<OutputFile>(path, "the video");
    {
        QuietStderr quiet;
        writer_.open(file_->writePath(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size);
    }
    if (!writer_.isOpened()) throw std::runtime_error("cannot write the video '" + path + "'");
    on_ = true;
}

void VideoOutput::write(cv::Mat& frame, const FrameValues& v) {
    if (!on_) return;
    annotateFrame(frame, v);
    QuietStderr quiet;
    writer_.write(frame);
}

void VideoOutput::close() {
    if (!on_) return;
    {
        QuietStderr quiet;
        writer_.release();
    }
    file_->commit();
    on_ = false;
}

}  // namespace kvtrack
