#include "OutputTargets.h"

#include "StopSignal.h"
#include "ToolError.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>

namespace kvtool {

namespace fs = std::filesystem;

namespace {

bool namesFile(const std::string& path) { return !path.empty() && path != "-"; }

// Where writing to a path ends up: the file it leads to when there is one
// (by device and inode, whatever the name, hard link or symbolic link), else
// the folder the file would be made in (the same way) and the name in it; a
// path into no folder is known by its normal absolute spelling only.
struct Place {
    enum Kind { File, InFolder, Spelling } kind = Spelling;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;  // InFolder: the name in the folder; Spelling: the path

    bool operator==(const Place& o) const {
        return kind == o.kind && device == o.device && inode == o.inode && name == o.name;
    }
};

Place placeOf(const std::string& path) {
    Place place;
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) p = path;
    // A link to nothing yet leads to the file that writing through it makes.
    for (int links = 0; links < 40; ++links) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            place.kind = Place::File;
            place.device = st.st_dev;
            place.inode = st.st_ino;
            return place;
        }
        const fs::path to = fs::read_symlink(p, ec);
        if (ec) break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    const std::string name = p.filename().string();
    struct stat folder {};
    if (name.empty() || name == "." || name == ".." || ::stat(p.parent_path().c_str(), &folder) != 0 ||
        !S_ISDIR(folder.st_mode)) {
        place.name = p.lexically_normal().string();
        return place;
    }
    place.kind = Place::InFolder;
    place.device = folder.st_dev;
    place.inode = folder.st_ino;
    place.name = name;
    return place;
}

// The longest name `folder` takes (255 bytes where it cannot be asked).
std::size_t longestName(const fs::path& folder) {
    errno = 0;
    const long longest = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : 255;
}

// `text` cut to at most `bytes` bytes, not inside a UTF-8 character.
std::string cutAtCharacter(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

// The temporary name of a file `target` in `folder`,
// `.TARGET.partial-XXXXXX.EXT`, within the longest name the folder takes.
std::string temporaryName(const std::string& target, const fs::path& folder) {
    static const std::string kMark = ".partial-XXXXXX";
    const std::size_t longest = std::max(longestName(folder), 2 + kMark.size());
    // The extension stays last: the video and picture writers pick the
    // format by it. One too long to leave a byte of the name beside it is
    // dropped.
    std::string extension = fs::path(target).extension().string();
    if (1 + 1 + kMark.size() + extension.size() > longest) extension.clear();
    // A name near the longest the folder takes is cut (the random part keeps
    // the temporary name unique).
    const std::size_t room = longest - 1 - kMark.size() - extension.size();
    return "." + cutAtCharacter(target, room) + kMark + extension;
}

}  // namespace

void refuseOutputsOverInputs(const std::vector<std::string>& inputs, const std::vector<NamedOutput>& outputs) {
    std::vector<Place> inputPlaces;
    for (const std::string& input : inputs) inputPlaces.push_back(placeOf(input));
    for (const NamedOutput& o : outputs) {
        if (!namesFile(o.path)) continue;
        const Place place = placeOf(o.path);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (place == inputPlaces[i])
                fail(o.option + " '" + o.path + "' is the input '" + inputs[i] + "': refusing to overwrite it");
    }
    refuseOutputsInOneFile(outputs);
}

void refuseOutputsInOneFile(const std::vector<NamedOutput>& outputs) {
    std::vector<Place> places;
    for (const NamedOutput& o : outputs) places.push_back(namesFile(o.path) ? placeOf(o.path) : Place{});
    for (std::size_t i = 0; i < outputs.size(); ++i)
        for (std::size_t j = i + 1; j < outputs.size(); ++j)
            if (namesFile(outputs[i].path) && namesFile(outputs[j].path) && places[i] == places[j])
                fail(outputs[i].option + " '" + outputs[i].path + "' and " + outputs[j].option + " '" +
                         outputs[j].path + "' name the same file: one output would replace the other",
                     kUsageExitStatus);
}

OutputFile::OutputFile(const std::string& target, const std::string& what)
    : name_(target), target_(target), what_(what) {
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
    // A name longer than the folder takes could be written under its
    // temporary name, cut to fit, but never put in place: refused now, not
    // after the whole run.
    if (resolved.filename().string().size() > longestName(folder))
        throw std::runtime_error(cannot + ": " + std::strerror(ENAMETOOLONG));
    std::string name = (folder / temporaryName(resolved.filename().string(), folder)).string();
    const std::size_t suffix = name.size() - (name.rfind("XXXXXX") + 6);
    int fd = -1;
    int error = 0;
    {
        // Made and listed with no stop between: a second stop removes it.
        UnfinishedFiles unfinished;
        fd = ::mkstemps(name.data(), static_cast<int>(suffix));
        error = errno;
        if (fd >= 0) listed_ = unfinished.add(name);
    }
    if (fd < 0) throw std::runtime_error(cannot + ": " + std::strerror(error));
    // The permissions a newly created file would get, or the replaced file's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, exists ? (st.st_mode & 07777) : (0666 & ~mask));
    ::close(fd);
    writePath_ = name;
    temporary_ = true;
}

OutputFile::~OutputFile() {
    if (!temporary_ || committed_) return;
    UnfinishedFiles unfinished;
    std::remove(writePath_.c_str());
    unfinished.forget(listed_);
}

void OutputFile::write(const std::vector<unsigned char>& bytes) {
    const std::string cannot = "cannot write " + what_ + " '" + name_ + "'";
    // A named pipe is opened once it has a reader, unless a stop comes first.
    const ReaderWait reader(writePath_);
    if (reader.stopped()) return;
    // A device or a pipe as the target is written as it is, not truncated.
    const int fd = ::open(writePath_.c_str(), O_WRONLY | O_CLOEXEC | (temporary_ ? O_TRUNC : 0));
    if (fd < 0) throw std::runtime_error(cannot + ": " + std::strerror(errno));
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size() && error == 0) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = n < 0 ? errno : EIO;
        }
    }
    // A file system may report a failed write only when the file is closed.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) throw std::runtime_error(cannot + ": " + std::strerror(error));
}

std::string OutputFile::writeFailure() const {
    if (!temporary()) return {};
    const int fd = ::open(writePath_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    const std::vector<char> block(64 * 1024, 0);
    int error = 0;
    for (std::size_t written = 0; written < 16 * block.size() && error == 0;) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;  // no reason given
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    return error != 0 ? std::strerror(error) : std::string();
}

void writePicture(OutputFile& file, const cv::Mat& picture) {
    const std::string extension = fs::path(file.target()).extension().string();
    std::vector<unsigned char> bytes;
    bool encoded = false;
    try {
        encoded = !extension.empty() && cv::imencode(extension, picture, bytes);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded)
        throw std::runtime_error("cannot write " + file.what() + " '" + file.name() +
                                 "': no picture format of that name");
    file.write(bytes);
}

void OutputFile::commit() {
    if (!temporary_ || committed_) return;
    int error = 0;
    {
        UnfinishedFiles unfinished;
        if (std::rename(writePath_.c_str(), target_.c_str()) == 0) {
            unfinished.forget(listed_);
            committed_ = true;
        }
        error = errno;
    }
    if (!committed_)
        throw std::runtime_error("cannot put " + what_ + " '" + target_ + "' in place: " + std::strerror(error));
}

}  // namespace kvtool
