/*
 * Runs command-line tools from tests in three ways: to completion through the shell with
 * redirections into scratch files (runTool), with standard error on a pseudo-terminal read as it
 * is written (runToolOnTerminal), or forked in the background (StartedTool) so a test can signal,
 * poll or read a pipe while it runs. Each turns the wait status into one exit code, 128 plus the
 * signal when a signal ended the tool; a StartedTool's child is reaped by finish() or by its
 * destructor.
 */
#include "toolrun.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(const std::string& prefix, const std::string& name)
    : dir_(fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" + name)) {
    // A leftover folder of the same name, from an earlier process that had this pid, is cleared so
    // each folder starts empty.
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
    // Each quote ends the quoted run, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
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
    // Joined by && so the tool does not run when the folder cannot be entered.
    std::string command = workingDir.empty() ? "" : "cd " + shellQuoted(workingDir) + " && ";
    command += shellQuoted(binary);
    for (const auto& a : args) command += " " + shellQuoted(a);
    const std::string outFile = stdoutTarget.empty() ? scratch.path(stem + ".stdout") : stdoutTarget;
    // Standard input from /dev/null keeps a tool that reads it from waiting on the test.
    command += " > " + shellQuoted(outFile) + " 2> " + shellQuoted(scratch.path(stem + ".stderr")) + " < /dev/null";
    const int status = std::system(command.c_str());
    ToolRun r;
    // A signal-ended tool maps past 128 as a shell reports it: SIGKILL, 9, gives 137.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.killed = WIFSIGNALED(status);
    // Output sent to stdoutTarget is left for the caller to read; out stays empty.
    if (stdoutTarget.empty()) r.out = readFile(outFile);
    r.err = readFile(scratch.path(stem + ".stderr"));
    return r;
}

StartedTool::StartedTool(const std::string& binary, const std::vector<std::string>& args, const ScratchFolder& scratch,
                         const std::string& stem, StartOptions options)
    : ownGroup_(options.ownGroup), outFile_(scratch.path(stem + ".stdout")), errFile_(scratch.path(stem + ".stderr")) {
    // The argument vector is built before fork so the child only redirects its files and execs.
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int pipeEnds[2] = {-1, -1};
    // A failed pipe returns with pid_ still -1: started() is false and the destructor does
    // nothing.
    if (options.outputPipe && ::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ != 0) {
        if (pid_ > 0 && ownGroup_) ::setpgid(pid_, pid_);  // set on both sides: no signal finds it unset
        // Closing the parent's write end lets readOutLine see end of file once the tool's copy
        // closes.
        if (pipeEnds[1] >= 0) ::close(pipeEnds[1]);
        outPipe_ = pipeEnds[0];
        if (pid_ < 0 && outPipe_ >= 0) {
            ::close(outPipe_);
            outPipe_ = -1;
        }
        return;
    }
    // The child: only calls that are safe after fork, then the tool.
    if (ownGroup_) ::setpgid(0, 0);
    const int in = ::open("/dev/null", O_RDONLY);
    // The pipe ends carry O_CLOEXEC, so exec closes them, but the dup2 copy on standard output
    // does not keep the flag and stays open in the tool.
    const int out = options.outputPipe ? pipeEnds[1] : ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(127);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(binary.c_str(), pointers.data());
    ::_exit(127);
}

StartedTool::~StartedTool() {
    if (outPipe_ >= 0) ::close(outPipe_);
    // Not started, or already reaped: no kill, since a reaped pid may belong to another process by
    // now.
    if (pid_ <= 0 || ended_) return;
    if (ownGroup_) ::kill(-pid_, SIGKILL);  // what the tool started too
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

void StartedTool::signalGroup(int signal) const {
    if (pid_ > 0 && ownGroup_) ::kill(-pid_, signal);
}

// Reads one byte at a time so nothing past the line end is taken from the pipe; no buffer is kept
// between calls.
bool StartedTool::readOutLine(std::string& line) {
    line.clear();
    char c = 0;
    while (outPipe_ >= 0) {
        const ssize_t n = ::read(outPipe_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the call with false; a partial line read so far stays
        // in line.
        if (n <= 0) return false;
        line += c;
        if (c == '\n') return true;
    }
    return false;
}

void StartedTool::closeOutput() {
    if (outPipe_ >= 0) ::close(outPipe_);
    outPipe_ = -1;
}

std::string StartedTool::outSoFar() const { return readFile(outFile_); }

bool StartedTool::catches(int signal) const { return processCatches(pid_, signal); }

std::string lineAfterSummary(const ToolRun& r, std::size_t between) {
    const std::vector<std::string> said = lines(r.err);
    const std::string summary = "kvelta-track: ";
    const bool summed = !said.empty() && said[0].rfind(summary, 0) == 0 &&
                        said[0].find(" frames, tracked ") != std::string::npos;
    // The summary, `between` lines, then the last: with between 1, exactly three lines.
    if (!summed || said.size() != between + 2) return "unexpected lines: " + r.err;
    return said.back();
}

ToolRun runToolOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                          const ScratchFolder& scratch, const std::string& stem) {
    ToolRun r;
    // Everything the child needs is made before it is forked: it only
    // changes its files and runs the tool.
    std::vector<std::string> words{binary};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string outFile = scratch.path(stem + ".stdout");
    int terminal = -1;
    int side = -1;
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 50;
    if (::openpty(&terminal, &side, nullptr, nullptr, &size) != 0) {
        r.err = "no pseudo-terminal";
        return r;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(side, STDERR_FILENO);
        ::close(terminal);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(side);
    if (child < 0) {
        ::close(terminal);
        r.err = "cannot fork";
        return r;
    }
    // Read as it is written (a full terminal would hold the tool), until
    // the tool's end closes the terminal's other side.
    char chunk[4096];
    // The parent's copy of the terminal side was closed above, so the read ends, with 0 or an
    // error, once the tool's copies close.
    while (true) {
        const ssize_t n = ::read(terminal, chunk, sizeof chunk);
        if (n > 0) r.err.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(terminal);
    int status = 0;
    // Retried when a signal interrupts the wait, so the child is always reaped.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.killed = WIFSIGNALED(status);
    r.out = readFile(outFile);
    return r;
}

bool processCatches(pid_t process, int signal) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        // SigCgt is a hex mask with signal n at bit n - 1: SIGINT, 2, is bit 1.
        return (caught >> (signal - 1) & 1u) != 0;
    }
    return false;
}

void StartedTool::sendSignal(int signal) const {
    if (pid_ > 0 && !ended_) ::kill(pid_, signal);
}

bool StartedTool::ended() {
    // WNOHANG returns 0 while the tool runs, so ended_ turns true only once it is reaped, with
    // status_ filled then.
    if (pid_ > 0 && !ended_) ended_ = ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return ended_;
}

ToolRun StartedTool::finish() {
    ToolRun r;
    if (pid_ <= 0) return r;
    // A tool already reaped by ended() is not waited for again; status_ already holds its status.
    if (!ended_) ::waitpid(pid_, &status_, 0);
    ended_ = true;
    const int status = status_;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.killed = WIFSIGNALED(status);
    r.out = readFile(outFile_);
    r.err = readFile(errFile_);
    return r;
}

}  // namespace kvtest
