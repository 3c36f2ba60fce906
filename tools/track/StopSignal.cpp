#include "StopSignal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <iostream>
#include <string>
#include <vector>

namespace kvtool {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

std::atomic<int> stopSignal{0};
std::atomic<pid_t> forwardedTo{0};
std::atomic<bool> endingNow{false};
int lineDescriptor = -1;  // standard error as it was when the handler was installed

// What the handler shares with the main thread. It is made before main and
// never destroyed, so that a signal during the process's exit finds it whole.
struct Shared {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    std::vector<std::string> files;  // "": a free place
    std::vector<int> freePlaces;
    bool lineWritten = false;
    std::string waitedPipe;  // the named pipe a ReaderWait waits on ("": none)
    int pipeReader = -1;     // its reading end, opened by the handler of the first stop
};
Shared* const shared = new Shared;

void lockShared() {
    while (shared->busy.test_and_set(std::memory_order_acquire)) {
    }
}
void unlockShared() { shared->busy.clear(std::memory_order_release); }

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kStopSignals) sigaddset(&set, s);
    return set;
}

const char* signalName(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "";
    }
}

// The signal as the stop line says it.
const char* causeOf(int signal) {
    return signal == SIGPIPE ? "SIGPIPE (its output was closed)" : signalName(signal);
}

// Appends `text` to `line` (at most `capacity` bytes); only what a signal
// handler may do.
void append(char* line, std::size_t& used, std::size_t capacity, const char* text) {
    while (*text != '\0' && used < capacity) line[used++] = *text++;
}

// A second stop: removes the unfinished files, writes the line the tool has
// not written and ends the process. Runs in the signal handler.
void endNow() {
    if (endingNow.exchange(true)) return;  // another thread's handler is ending the process
    // The main thread holds the lock only briefly, with the stop signals held
    // off it: this handler runs on another thread then, and waits.
    lockShared();
    for (const std::string& file : shared->files)
        if (!file.empty()) ::unlink(file.c_str());
    const int first = stopSignal.load();
    if (!shared->lineWritten && lineDescriptor >= 0) {
        char line[512];
        std::size_t used = 0;
        append(line, used, sizeof line - 1, program_invocation_short_name);
        append(line, used, sizeof line - 1, ": stopped by ");
        append(line, used, sizeof line - 1, causeOf(first));
        append(line, used, sizeof line - 1, "; a second signal ended it at once, its unfinished files removed");
        line[used++] = '\n';
        const ssize_t ignored = ::write(lineDescriptor, line, used);
        (void)ignored;
    }
    ::_exit(128 + first);
}

// The first stop: a wait for a named pipe's reader ends, the handler being
// the reader (the pipe is not read). Runs in the signal handler.
void endReaderWait() {
    lockShared();
    if (!shared->waitedPipe.empty() && shared->pipeReader < 0)
        shared->pipeReader = ::open(shared->waitedPipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    unlockShared();
}

void onStopSignal(int signal) {
    const int savedErrno = errno;  // the interrupted code may be about to read it
    int none = 0;
    const bool first = stopSignal.compare_exchange_strong(none, signal);
    // A SIGPIPE after the stop comes from writing into the closed output.
    const bool counts = first || signal != SIGPIPE;
    const pid_t process = forwardedTo.load();
    if (counts && process > 0) ::kill(process, signal == SIGPIPE ? SIGTERM : signal);
    if (first) endReaderWait();
    if (!first && counts) endNow();
    errno = savedErrno;
}

// The lock of what the handler shares, with the stop signals held off this
// thread (so that the handler never waits for the thread it interrupted).
class SharedLock {
public:
    SharedLock() {
        const sigset_t set = stopSignalSet();
        ::pthread_sigmask(SIG_BLOCK, &set, &held_);
        lockShared();
    }
    ~SharedLock() {
        unlockShared();
        ::pthread_sigmask(SIG_SETMASK, &held_, nullptr);
    }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    sigset_t held_;
};

}  // namespace

void catchStopSignals() {
    if (lineDescriptor < 0) lineDescriptor = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    // One handler at a time on a thread; interrupted reads and writes go on
    // (a stop ends the run between frames).
    action.sa_mask = stopSignalSet();
    action.sa_flags = SA_RESTART;
    for (const int s : kStopSignals) sigaction(s, &action, nullptr);
}

void forwardStopTo(pid_t process) { forwardedTo = process; }

bool stopRequested() { return stopSignal.load() != 0; }

std::string stopSignalName() { return signalName(stopSignal.load()); }

std::string stopCause() { return causeOf(stopSignal.load()); }

int stoppedExitStatus() {
    const int s = stopSignal.load();
    return s == 0 ? 0 : 128 + s;
}

std::string stoppedLine(long framesDone, long total) {
    std::string line = "stopped by " + stopCause() + " after " + std::to_string(framesDone);
    if (total >= 0) line += " of the " + std::to_string(total);
    return line + ((total >= 0 ? total : framesDone) == 1 ? " frame" : " frames");
}

void reportLine(const std::string& line) {
    SharedLock lock;
    std::cerr << line << std::endl;
    shared->lineWritten = true;
}

ReaderWait::ReaderWait(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    {
        // A stop before this is seen here; one after it finds the wait to end.
        SharedLock lock;
        if (stopRequested()) {
            stopped_ = true;
            return;
        }
        shared->waitedPipe = path;
    }
    do {
        held_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    } while (held_ < 0 && errno == EINTR && !stopRequested());
    int reader = -1;
    {
        SharedLock lock;
        shared->waitedPipe.clear();
        reader = shared->pipeReader;
        shared->pipeReader = -1;
    }
    if (reader >= 0) ::close(reader);
    // A pipe that cannot be opened is left to the output, which says why.
    if (stopRequested()) {
        stopped_ = true;
        if (held_ >= 0) ::close(held_);
        held_ = -1;
    }
}

ReaderWait::~ReaderWait() {
    if (held_ >= 0) ::close(held_);
}

UnfinishedFiles::UnfinishedFiles() {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, &held_);
    lockShared();
}

UnfinishedFiles::~UnfinishedFiles() {
    unlockShared();
    ::pthread_sigmask(SIG_SETMASK, &held_, nullptr);
}

int UnfinishedFiles::add(const std::string& path) {
    if (!shared->freePlaces.empty()) {
        const int place = shared->freePlaces.back();
        shared->freePlaces.pop_back();
        shared->files[static_cast<std::size_t>(place)] = path;
        return place;
    }
    shared->files.push_back(path);
    return static_cast<int>(shared->files.size()) - 1;
}

void UnfinishedFiles::forget(int place) {
    if (place < 0 || static_cast<std::size_t>(place) >= shared->files.size()) return;
    shared->files[static_cast<std::size_t>(place)].clear();
    shared->freePlaces.push_back(place);
}

}  // namespace kvtool
