// A watchdog for tests whose failure is a hang: threads deadlocked inside
// the library. It ends the program once a test has stopped moving for the
// stall limit, with what hung on standard error, since the deadlocked
// threads cannot be joined and hold what every later test needs. And the
// flags and waits such a test moves with.
#pragma once

#include "progress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace hosttest {

// What a test has done so far, counted: each step (a scenario set up, a
// call begun, a call returned, an engine gone) is a move. A deadlock inside
// the library moves nothing.
struct Progress {
    std::atomic<long> moves{0};
    void moved() { moves.fetch_add(1); }
};

// Ends the program once a test has not moved for the stall limit: it prints
// what was running (the scenario's name and seed, and what it says of its
// calls) and ends the program with a failure at once. The threads caught in
// a deadlock cannot be joined, they hold locks every later test needs, and
// a hang would keep ctest waiting for its own time-out; so the failure
// is the program's end, with its reason on standard error. Work that still
// moves is waited for however slow it is (a sanitizer build, a busy
// machine): the limit runs from the last move, not from the start.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds stallLimit = kvtest::kStallLimit)
        : progress_(std::make_shared<Progress>()), stallLimit_(stallLimit), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    const std::shared_ptr<Progress>& progress() const { return progress_; }
    void moved() { progress_->moved(); }
    // Names what runs from now on (a move), and what to add should it hang:
    // `detail` runs on the watchdog's thread, so it reads atomics only.
    void doing(std::string what, std::function<std::string()> detail = {}) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            what_ = std::move(what);
            detail_ = std::move(detail);
        }
        moved();
    }

private:
    void watch() {
        using namespace std::chrono_literals;
        std::unique_lock<std::mutex> lock(mutex_);
        long seen = progress_->moves.load();
        auto movedAt = std::chrono::steady_clock::now();
        while (!changed_.wait_for(lock, 50ms, [this] { return stop_; })) {
            const long now = progress_->moves.load();
            if (now != seen) {
                seen = now;
                movedAt = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - movedAt < stallLimit_) continue;
            const std::string detail = detail_ ? detail_() : std::string();
            std::fprintf(stderr, "FAILED: %s: nothing moved for %lld s (a deadlock)%s%s; the program ends here\n",
                         what_.c_str(),
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(stallLimit_).count()),
                         detail.empty() ? "" : "; ", detail.c_str());
            std::fflush(nullptr);
            std::_Exit(EXIT_FAILURE);
        }
    }

    const std::shared_ptr<Progress> progress_;
    const std::chrono::milliseconds stallLimit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::string what_ = "a test";
    std::function<std::string()> detail_;
    std::thread thread_;
};

// Waits until `done` holds, for as long as it takes: the watchdog ends the
// program if the test stops moving meanwhile.
template <typename Done>
void untilDone(const Done& done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A flag of a test's order, each setting a move for the watchdog.
class Mark {
public:
    explicit Mark(Watchdog& watchdog) : watchdog_(watchdog) {}
    void set() {
        value_.store(true);
        watchdog_.moved();
    }
    // Sets it; false when it was set already (a hook that acts once).
    bool claim() {
        if (value_.exchange(true)) return false;
        watchdog_.moved();
        return true;
    }
    bool operator()() const { return value_.load(); }

private:
    Watchdog& watchdog_;
    std::atomic<bool> value_{false};
};

}  // namespace hosttest
