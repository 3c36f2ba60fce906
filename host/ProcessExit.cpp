// ProcessExit: the hook, its exit handler and the main thread's guard.
#include "ProcessExit.h"

#include "platform/LibraryThread.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace kvelta::processexit {
namespace {

// The C session first: its engine is one of the engines, and its set-up
// holds what its part waits for.
void endAtExit() {
    endSession();
    endEveryEngine();
}

struct MainThreadExitGuard {
    MainThreadExitGuard() = default;
    MainThreadExitGuard(const MainThreadExitGuard&) = delete;
    MainThreadExitGuard& operator=(const MainThreadExitGuard&) = delete;
    ~MainThreadExitGuard() { endAtExit(); }
};

bool onMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// The guard of the main thread only: it ends with the process (or when the
// main thread leaves by pthread_exit, which then counts as the process's
// exit); a guard of any other thread would end the sessions when that
// thread ends.
void armMainThreadGuard() {
    if (!onMainThread()) return;
    thread_local MainThreadExitGuard guard;
    (void)guard;
}

struct ArmedAtLoad {
    ArmedAtLoad() { armMainThreadGuard(); }
};
const ArmedAtLoad armedAtLoad;

// Trivially destructible: nothing an exit tears down.
std::once_flag registered;

}  // namespace

void arm() {
    armMainThreadGuard();
    std::call_once(registered, [] {
        kvelta::platform::setLibraryThreadExitHook(endAtExit);
        (void)std::atexit(endAtExit);
    });
}

}  // namespace kvelta::processexit
