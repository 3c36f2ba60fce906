#include "OutputTargets.h"

#include "StopSignal.h"
#include "ToolError.h"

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
    int fd = -1;
    int error = 0;
    {
        // Made and listed with no stop between: a second stop removes it.
        UnfinishedFiles unfinished;
        fd = ::mkstemps(name.data(), static_cast<int>(extension.size()));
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
