// SerialLoops: one thread of the library holds OpenCV's nesting mark while
// any of the library's OpenCV work runs, on whichever thread.
#include "SerialLoops.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kvelta::serial_loops_detail {

namespace {

// The keeper: a thread that sits inside a one-step OpenCV parallel loop, and
// so holds OpenCV's one "parallel loop running" mark, from the moment the
// first of the library's scopes begins until a few milliseconds after the
// last one has ended. A mark held by the scope's own thread would end with
// that thread's work, while another thread's work that began meanwhile
// still runs.
struct Keeper {
    std::mutex mutex;
    std::condition_variable changed;
    int active = 0;          // the library's scopes begun and not ended, every thread's
    bool touched = false;    // a scope began or ended since the keeper last looked
    bool holding = false;    // the keeper sits inside its loop: the mark is set
    bool running = false;    // a keeper thread runs (it ends after a while without work)
    bool closing = false;    // the library is unloaded or the process ends: no keeper any more
    std::thread thread;      // the current or the last keeper thread
};

// The process's keeper. Never destroyed: a thread may still end a scope
// while the process ends.
Keeper* currentKeeper = nullptr;

// A child of fork() has only the thread that forked: the keeper thread, and
// any scope another thread had begun, stayed with the parent, and the mutex
// may have been held by one of them. The child starts with a keeper of its
// own (the parent's record is left as it is, never used again), so that its
// first scope makes a keeper thread instead of waiting for one that is not
// there.
void keeperAfterFork() { currentKeeper = new Keeper(); }

Keeper& keeper() {
    static const bool made = [] {
        currentKeeper = new Keeper();
        ::pthread_atfork(nullptr, nullptr, keeperAfterFork);
        return true;
    }();
    (void)made;
    return *currentKeeper;
}

// How often a sitting keeper looks at the scopes. It stays while any runs,
// and leaves its loop once a look finds none running and none begun or
// ended since the look before (so the mark stays held for one to two such
// periods after the library's last work: a frame's scopes, which follow each
// other closely, share one holding instead of each waiting for the keeper).
// A look that finds no scope running but one touched since leaves the loop
// and enters it again at once: should a loop of the host have held the mark
// when the keeper entered (it then sits without holding it), the mark is
// the keeper's again soon after that loop ends.
constexpr std::chrono::milliseconds kLook{2};
// How long a keeper waits for work before its thread ends.
constexpr std::chrono::seconds kIdleEnd{1};

class Sit final : public cv::ParallelLoopBody {
public:
    Sit(Keeper& k, bool& lingered) : k_(k), lingered_(lingered) {}
    void operator()(const cv::Range&) const override {
        std::unique_lock<std::mutex> lock(k_.mutex);
        k_.holding = true;
        k_.changed.notify_all();
        while (!k_.changed.wait_for(lock, kLook, [this] { return k_.closing; })) {
            if (k_.active > 0) {
                k_.touched = false;
                continue;
            }
            lingered_ = !k_.touched;
            k_.touched = false;
            break;
        }
        k_.holding = false;
    }

private:
    Keeper& k_;
    bool& lingered_;  // left because nothing happened for a whole look
};

void keeperMain(Keeper& k) {
    std::unique_lock<std::mutex> lock(k.mutex);
    bool lingered = true;
    while (true) {
        // Right after a look that saw work, in again at once; else wait.
        if (lingered && !k.changed.wait_for(lock, kIdleEnd, [&k] { return k.active > 0 || k.closing; })) break;
        if (k.closing) break;
        lingered = false;
        lock.unlock();
        try {
            cv::parallel_for_(cv::Range(0, 1), Sit(k, lingered));
        } catch (...) {
            // Nothing in the body throws; should OpenCV, the scopes go on
            // without a keeper.
            lock.lock();
            k.holding = false;
            k.closing = true;
            break;
        }
        lock.lock();
    }
    k.running = false;
    k.changed.notify_all();
}

// Ends the keeper thread when the library is unloaded or the process ends,
// so that no thread runs the library's code after it is gone.
struct KeeperEnd {
    ~KeeperEnd() {
        Keeper& k = keeper();
        std::thread ending;
        {
            std::lock_guard<std::mutex> lock(k.mutex);
            k.closing = true;
            ending = std::move(k.thread);
        }
        k.changed.notify_all();
        if (ending.joinable()) ending.join();
    }
};
const KeeperEnd keeperEnd;

// Scopes open on this thread (a scope inside another is covered by it).
thread_local int depth = 0;

// Begins a scope; true once the keeper holds the mark, false when there is
// no keeper (the caller then holds the mark itself for its work).
bool begin(Keeper& k) {
    std::unique_lock<std::mutex> lock(k.mutex);
    if (k.closing) return false;
    ++k.active;
    k.touched = true;
    if (k.holding) return true;
    if (!k.running) {
        std::thread ended = std::move(k.thread);  // a keeper that ended for want of work
        if (ended.joinable()) {
            lock.unlock();
            ended.join();
            lock.lock();
        }
        if (!k.running && !k.closing) {
            try {
                k.thread = std::thread(keeperMain, std::ref(k));
                k.running = true;
            } catch (const std::system_error&) {
                // No thread to be had: this scope goes without a keeper.
            }
        }
    }
    k.changed.notify_all();
    k.changed.wait(lock, [&k] { return k.holding || !k.running; });
    if (k.holding) return true;
    --k.active;
    return false;
}

void end(Keeper& k) {
    std::lock_guard<std::mutex> lock(k.mutex);
    --k.active;
    k.touched = true;
}

class OneStep final : public cv::ParallelLoopBody {
public:
    OneStep(void (*step)(void*), void* context) : step_(step), context_(context) {}
    void operator()(const cv::Range&) const override { step_(context_); }

private:
    void (*step_)(void*);
    void* context_;
};

}  // namespace

void runSerially(void (*step)(void*), void* context) {
    if (depth > 0) {  // inside a scope of this thread
        step(context);
        return;
    }
    Keeper& k = keeper();
    struct Depth {
        Depth() { ++depth; }
        ~Depth() { --depth; }
    } inScope;
    if (!begin(k)) {
        // No keeper: the mark is this thread's for its work, as long as no
        // other loop holds it.
        cv::parallel_for_(cv::Range(0, 1), OneStep(step, context));
        return;
    }
    struct Ending {
        Keeper& k;
        ~Ending() { end(k); }
    } ending{k};
    step(context);
}

}  // namespace kvelta::serial_loops_detail
