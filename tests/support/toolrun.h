// Running a command-line tool from a test: the exit code and what the tool
// wrote to standard output and standard error, through a per-test scratch
// folder that is removed afterwards.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kvtest {

struct ToolRun {
    int exitCode = -1;    // 128 + signal when the tool was killed
    bool killed = false;  // a signal ended the tool (it did not exit)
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

// The last line kvelta-track wrote to standard error after a run that
// tracked frames and then found its input bad (a damaged or cut video,
// pictures left out), when its lines are as such a run writes them: its
// summary ("kvelta-track: N frames, tracked ...") first, then `between`
// lines more (the self-check's: its agreement, and the frames that disagree
// when some do), then that last line. Otherwise "unexpected lines: " and
// all it wrote, for the caller's comparison to show.
std::string lineAfterSummary(const ToolRun& r, std::size_t between = 0);

// Runs `binary` with `args` (each passed as it is), standard input from
// /dev/null, standard error into scratch's "<stem>.stderr" and standard
// output into `stdoutTarget` or, when it is empty, into "<stem>.stdout",
// read back into ToolRun::out. A non-empty `workingDir` is changed into
// first (so that a relative name reaches the tool as it is written).
ToolRun runTool(const std::string& binary, const std::vector<std::string>& args, const ScratchFolder& scratch,
                const std::string& stem, const std::string& workingDir = "", const std::string& stdoutTarget = "");

// Runs `binary` with `args` as runTool does, but with its standard error on
// a terminal (a pseudo-terminal the test reads, of 200 columns): what it
// wrote there, its carriage returns and control sequences included, goes
// into ToolRun::err.
ToolRun runToolOnTerminal(const std::string& binary, const std::vector<std::string>& args,
                          const ScratchFolder& scratch, const std::string& stem);

// True once `process` has a handler of its own for `signal` (its
// /proc/PID/status lists it as caught).
bool processCatches(pid_t process, int signal);

// How a StartedTool is started, beyond the default.
struct StartOptions {
    // Standard output into a pipe the test reads (readOutLine) or leaves
    // unread (the tool blocks once the pipe is full), instead of a file.
    bool outputPipe = false;
    // In a process group of its own, as a shell starts a job, so that
    // signalGroup() reaches the tool and what it started, as Ctrl-C does.
    bool ownGroup = false;
};

// A tool started in the background, as runTool runs one (standard input
// from /dev/null, standard output and error into scratch's "<stem>.stdout"
// and "<stem>.stderr"), for a test that acts while it runs. A tool still
// running when the object goes is killed (SIGKILL, its group with it when it
// has one of its own) and waited for.
class StartedTool {
public:
    StartedTool(const std::string& binary, const std::vector<std::string>& args, const ScratchFolder& scratch,
                const std::string& stem, StartOptions options = {});
    ~StartedTool();
    StartedTool(const StartedTool&) = delete;
    StartedTool& operator=(const StartedTool&) = delete;

    bool started() const { return pid_ > 0; }
    // What the tool has written to standard output so far.
    std::string outSoFar() const;
    // True once the tool has a handler of its own for `signal` (its
    // /proc/PID/status lists it as caught).
    bool catches(int signal) const;
    void sendSignal(int signal) const;
    // Sends `signal` to the tool's process group (StartOptions::ownGroup).
    void signalGroup(int signal) const;
    pid_t pid() const { return pid_; }
    // StartOptions::outputPipe: reads standard output up to and with the
    // next line end (false at its end); closeOutput() closes the test's end,
    // as a reader that has what it wanted does.
    bool readOutLine(std::string& line);
    void closeOutput();
    // True once the tool has ended (it is not waited for).
    bool ended();
    // Waits for the tool's end.
    ToolRun finish();

private:
    pid_t pid_ = -1;
    bool ownGroup_ = false;
    int outPipe_ = -1;  // the read end, StartOptions::outputPipe
    bool ended_ = false;
    int status_ = 0;  // as waitpid gives it, once ended_
    std::string outFile_;
    std::string errFile_;
};

}  // namespace kvtest
