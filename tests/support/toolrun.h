// Running a command-line tool from a test: the exit code and what the tool
// wrote to standard output and standard error, through a per-test scratch
// folder that is removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

struct ToolRun {
    int exitCode = -1;  // 128 + signal when the tool was killed
    std::string out;
    std::string err;
};

// A fresh, empty folder under the temporary directory named
// "<prefix>-<pid>-<name>", removed with everything in it on destruction.
class ScratchFolder {
public:
    ScratchFolder(const std::string& prefix, const std::string& name);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// The whole file ("" when it cannot be read).
std::string readFile(const std::filesystem::path& p);
// `s` as one single-quoted word for /bin/sh.
std::string shellQuoted(const std::string& s);
// `text` split at its line ends.
std::vector<std::string> lines(const std::string& text);

// Runs `binary` with `args` (each passed as it is), standard input from
// /dev/null, standard error into scratch's "<stem>.stderr" and standard
// output into `stdoutTarget` or, when it is empty, into "<stem>.stdout",
// read back into ToolRun::out. A non-empty `workingDir` is changed into
// first (so that a relative name reaches the tool as it is written).
ToolRun runTool(const std::string& binary, const std::vector<std::string>& args, const ScratchFolder& scratch,
                const std::string& stem, const std::string& workingDir = "", const std::string& stdoutTarget = "");

}  // namespace kvtest
