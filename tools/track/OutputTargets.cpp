#include "OutputTargets.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace kvtool {

namespace fs = std::filesystem;

namespace {

bool namesFile(const std::string& path) { return !path.empty() && path != "-"; }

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

void refuseOutputsOverInputs(const std::vector<std::string>& inputs, const std::vector<NamedOutput>& outputs) {
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedOutput& o = outputs[i];
        if (!namesFile(o.path)) continue;
        for (const std::string& input : inputs)
            if (sameFile(o.path, input))
                throw std::runtime_error(o.option + " '" + o.path + "' is the input '" + input +
                                         "': refusing to overwrite it");
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (namesFile(outputs[j].path) && sameFile(o.path, outputs[j].path))
                throw std::runtime_error(o.option + " and " + outputs[j].option + " name the same file '" + o.path +
                                         "'");
    }
}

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
    // The extension stays last: the video and picture writers pick the
    // format by it.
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

}  // namespace kvtool
