// StopSignal: how the command-line tools (kvelta-track, kvelta-detect,
// kvelta-iris) take a stop: SIGINT, SIGTERM, SIGHUP and SIGPIPE.
//
// WHAT THIS MODULE REPRESENTS
//   A run stopped by a signal is not a finished run. Once catchStopSignals()
//   is called, SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal closed) and
//   SIGPIPE (the reader of an output, as standard output into `head`, went
//   away) only mark the run as stopped; the tool looks at the mark between
//   frames, ends its work, leaves every output target as it was (its
//   unfinished files are removed), prints one line saying where it stopped
//   and exits with stoppedExitStatus(), the status a shell gives a program
//   the signal ended (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 141 SIGPIPE), so
//   that a script tells a stopped run from a finished one.
//
//   A second SIGINT, SIGTERM or SIGHUP ends the process at once, from the
//   handler: it removes every unfinished file the run listed (UnfinishedFiles),
//   writes the tool's one line unless the tool has written it (reportLine())
//   and exits with the status of the first stop. A SIGPIPE after the stop is
//   only a consequence of it (the tool writing into the closed output) and
//   changes nothing.
//
//   A tool that runs another process for its run names it with
//   forwardStopTo(), so that each stop reaches it too (a SIGPIPE as SIGTERM:
//   the other process's output is not the one that closed).
//
// THREAD SAFETY
//   The mark is set in the signal handler, which may run on any thread, and
//   may be read from any thread. The list of unfinished files, the line and
//   the named pipe a ReaderWait waits on are shared with the handler under a
//   lock taken with the stop signals held off the calling thread; they are
//   used from the main thread.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace kvtool {

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGPIPE.
void catchStopSignals();

// The process a stop signal is passed on to (0: none). Clear it before the
// process is waited for, so that no signal reaches a process id reused.
void forwardStopTo(pid_t process);

// True once a stop signal arrived.
bool stopRequested();

// The signal that stopped the run ("SIGINT", "SIGTERM", "SIGHUP",
// "SIGPIPE"; "" when none did).
std::string stopSignalName();

// The stop as a line says it: "SIGTERM", "SIGPIPE (its output was closed)"
// ("" when none came).
std::string stopCause();

// 128 + the signal that stopped the run (0 when none did).
int stoppedExitStatus();

// "stopped by SIGTERM after 280 of the 4800 frames" (`total` < 0: unknown,
// "after 280 frames"); a SIGPIPE is said as a closed output.
std::string stoppedLine(long framesDone, long total);

// Writes the tool's one line (with a line end) to standard error and notes
// that it is written, so that a second stop signal ending the process adds
// none.
void reportLine(const std::string& line);

// Opening a named pipe for writing waits for a reader, and the wait goes on
// through a stop signal (the handler restarts what it interrupts). A
// ReaderWait made before an output opens its target waits for that reader
// in a way a stop ends: while it waits, the handler of the first stop opens
// the pipe's reading end itself, which ends the wait; nothing is written
// then, and stopped() is true. Once a reader came the object holds the pipe
// open for writing while it lives, so that the output's own opening finds
// the reader there and returns at once. A target that is no named pipe is
// not opened. Main thread only.
class ReaderWait {
public:
    explicit ReaderWait(const std::string& path);
    ~ReaderWait();
    ReaderWait(const ReaderWait&) = delete;
    ReaderWait& operator=(const ReaderWait&) = delete;

    // True when a stop came before a reader: the output is not to be opened.
    bool stopped() const { return stopped_; }

private:
    int held_ = -1;
    bool stopped_ = false;
};

// The list of the run's unfinished files (the temporary files of its
// outputs), which a second stop signal removes before it ends the process.
// An object holds the list's lock and keeps the stop signals off this thread
// while it lives: make or remove a file and note it in the list under one
// object, so that no signal falls between the two. Main thread only; hold it
// briefly.
class UnfinishedFiles {
public:
    UnfinishedFiles();
    ~UnfinishedFiles();
    UnfinishedFiles(const UnfinishedFiles&) = delete;
    UnfinishedFiles& operator=(const UnfinishedFiles&) = delete;

    // Lists `path`; returns its place in the list, for forget().
    int add(const std::string& path);
    // Takes the file at `place` off the list (it was removed or put in place).
    void forget(int place);

private:
    sigset_t held_;
};

}  // namespace kvtool
