#include "StopSignal.h"

#include <signal.h>

#include <cerrno>
#include <csignal>

namespace kvtool {

namespace {

volatile std::sig_atomic_t stopSignal = 0;
volatile std::sig_atomic_t forwardedTo = 0;  // a process id

void markStopped(int signal) {
    const int savedErrno = errno;  // the interrupted code may be about to read it
    if (stopSignal == 0) stopSignal = signal;
    const pid_t process = forwardedTo;
    if (process > 0) ::kill(process, signal);
    errno = savedErrno;
}

}  // namespace

void catchStopSignals() {
    struct sigaction action {};
    action.sa_handler = markStopped;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes go on (a stop ends the run between
    // frames); the second signal takes the default action.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void forwardStopTo(pid_t process) { forwardedTo = process; }

bool stopRequested() { return stopSignal != 0; }

std::string stopSignalName() {
    switch (stopSignal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "";
    }
}

int stoppedExitStatus() { return stopSignal == 0 ? 0 : 128 + stopSignal; }

std::string stoppedLine(long framesDone, long total) {
    std::string line = "stopped by " + stopSignalName() + " after " + std::to_string(framesDone);
    if (total >= 0) line += " of the " + std::to_string(total);
    return line + ((total >= 0 ? total : framesDone) == 1 ? " frame" : " frames");
}

}  // namespace kvtool
