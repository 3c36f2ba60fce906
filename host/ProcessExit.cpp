// ProcessExit: the hook, its exit handler, the main thread's guard and the
// handler of a child of fork().
#include "ProcessExit.h"

#include "KVeltaEngine.h"
#include "QPEX.h"
#include "platform/WaitsAtExit.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio/registry.hpp>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace kvelta::processexit {
namespace {

// The C session first: its set-up holds what the engines' part waits for.
// Its engine is one of the engines, ended with them; it is let go after.
void endAtExit() {
    const kvelta::platform::WaitsAtExit waits;
    const auto deadline = std::chrono::steady_clock::now() + kCallbackWaitAtExit;
    std::shared_ptr<KVeltaEngine> session = endSession(deadline);
    endEveryEngine(deadline);
    session.reset();
}

struct MainThreadExitGuard {
    MainThreadExitGuard() = default;
    MainThreadExitGuard(const MainThreadExitGuard&) = delete;
    MainThreadExitGuard& operator=(const MainThreadExitGuard&) = delete;
    ~MainThreadExitGuard() { endAtExit(); }
};

bool onMainThread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

// The guard of the main thread only: exit() there (or the end of main) runs
// the destructors of that thread's thread-local objects first thing. A guard
// of any other thread would end the sessions when that thread ends. A main
// thread that leaves by pthread_exit runs none of them (the C library leaves
// the main thread's thread-local objects alone there): the sessions go on
// with the other threads, and the exit handler ends them when the last
// thread's end exits the process.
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
std::once_flag forkRegistered;

// OpenCV makes some of its objects the first time it is asked, and destroys
// them among the static objects at exit: the registries of its image
// decoders and video back-ends (the camera threads read them) and its
// parallel back end (every blur or resize of a frame asks it for the number
// of threads). The frame work uses them until the hook has stopped it: made
// here, before the exit handler is registered, they are destroyed after it.
// Each is only read (a byte that no decoder takes: nothing is decoded; the
// number of threads is asked, not set).
void makeOpenCvObjects() {
    const unsigned char noPicture[1] = {0};
    (void)cv::imdecode(cv::Mat(1, 1, CV_8UC1, const_cast<unsigned char*>(noPicture)), cv::IMREAD_COLOR);
    (void)cv::videoio_registry::getBackends();
    (void)cv::getNumThreads();
}

// What threads that are gone or stuck still hold. Never destroyed.
struct Kept {
    std::mutex mutex;
    std::vector<std::shared_ptr<const void>> objects;
};

Kept& kept() {
    static auto* k = new Kept();
    return *k;
}

// In a child of fork(), before fork() returns there: only this thread runs.
// The locks the parent's threads may have held are made anew (each over the
// old one, which no thread will ever release), the core first.
void inForkedChild() {
    remakeLock(kept().mutex);
    QPEXAfterFork();
    controllersAfterFork();
    enginesAfterFork();
    sessionAfterFork();
}

}  // namespace

void arm() {
    armMainThreadGuard();
    armForkedChild();
    std::call_once(registered, [] {
        makeOpenCvObjects();
        (void)std::atexit(endAtExit);
    });
}

void armForkedChild() {
    std::call_once(forkRegistered, [] { (void)::pthread_atfork(nullptr, nullptr, inForkedChild); });
}

void keepForever(std::shared_ptr<const void> object) {
    if (!object) return;
    Kept& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    k.objects.push_back(std::move(object));
}

}  // namespace kvelta::processexit
