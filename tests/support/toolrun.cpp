#include "toolrun.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& prefix, const std::string& name)
    : dir_(fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

ToolRun runTool(const std::string& binary, const std::vector<std::string>& args, const ScratchFolder& scratch,
                const std::string& stem, const std::string& workingDir, const std::string& stdoutTarget) {
    std::string command = workingDir.empty() ? "" : "cd " + shellQuoted(workingDir) + " && ";
    command += shellQuoted(binary);
    for (const auto& a : args) command += " " + shellQuoted(a);
    const std::string outFile = stdoutTarget.empty() ? scratch.path(stem + ".stdout") : stdoutTarget;
    command += " > " + shellQuoted(outFile) + " 2> " + shellQuoted(scratch.path(stem + ".stderr")) + " < /dev/null";
    const int status = std::system(command.c_str());
    ToolRun r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (stdoutTarget.empty()) r.out = readFile(outFile);
    r.err = readFile(scratch.path(stem + ".stderr"));
    return r;
}

}  // namespace kvtest
