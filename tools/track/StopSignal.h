// StopSignal: how the command-line tools (kvelta-track, kvelta-detect,
// kvelta-iris) take SIGINT and SIGTERM.
//
// WHAT THIS MODULE REPRESENTS
//   A run stopped by a signal is not a finished run. Once catchStopSignals()
//   is called, SIGINT and SIGTERM only mark the run as stopped; the tool
//   looks at the mark between frames, ends its work, leaves every output
//   target as it was (its unfinished files are removed), prints one line
//   saying where it stopped and exits with stoppedExitStatus(), the status
//   a shell gives a program the signal ended (130 for SIGINT, 143 for
//   SIGTERM), so that a script tells a stopped run from a finished one. The
//   handler is reset by its first signal: a second one ends the process at
//   once. A tool that runs another process for its run names it with
//   forwardStopTo(), so that the stop reaches it too.
//
// THREAD SAFETY
//   The mark is set in the signal handler and may be read from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace kvtool {

// Installs the handler for SIGINT and SIGTERM.
void catchStopSignals();

// The process a stop signal is passed on to (0: none). Clear it before the
// process is waited for, so that no signal reaches a process id reused.
void forwardStopTo(pid_t process);

// True once SIGINT or SIGTERM arrived.
bool stopRequested();

// The signal that stopped the run ("SIGINT", "SIGTERM"; "" when none did).
std::string stopSignalName();

// 128 + the signal that stopped the run (0 when none did).
int stoppedExitStatus();

// "stopped by SIGTERM after 280 of the 4800 frames" (`total` < 0: unknown,
// "after 280 frames").
std::string stoppedLine(long framesDone, long total);

}  // namespace kvtool
