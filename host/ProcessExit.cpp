// ProcessExit: the hook, its exit handler and the main thread's guard.
#include "ProcessExit.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio/registry.hpp>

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

// OpenCV makes the registries of its image decoders and video back-ends the
// first time it is asked, and destroys them among the static objects at
// exit. The camera threads read them until the hook has ended the sessions:
// made here, before the exit handler is registered, they are destroyed after
// it. (A byte that no decoder takes: nothing is decoded.)
void makeDecoderRegistries() {
    const unsigned char noPicture[1] = {0};
    (void)cv::imdecode(cv::Mat(1, 1, CV_8UC1, const_cast<unsigned char*>(noPicture)), cv::IMREAD_COLOR);
    (void)cv::videoio_registry::getBackends();
}

}  // namespace

void arm() {
    armMainThreadGuard();
    std::call_once(registered, [] {
        makeDecoderRegistries();
        (void)std::atexit(endAtExit);
    });
}

}  // namespace kvelta::processexit
