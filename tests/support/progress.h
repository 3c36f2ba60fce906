// Waiting in tests for work other threads do, bounded by the work's progress
// rather than by the clock: a sanitizer build or a busy machine makes the
// same work 5 to 15 times slower, so a wait gives up only once the work has
// stood still for a long time. And a guard that stops and joins a test's
// thread on every way out of the test body, a failed ASSERT included, so a
// failure is that test's failure and the program's other tests still run.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace kvtest {

// How long the work a test waits for may stand still before the test gives
// up on it: far beyond any pause of a working program, however slow.
constexpr std::chrono::seconds kStallLimit{30};

// Polls `done()` until it holds, for as long as `progress()` keeps changing:
// true once done() holds; false once progress() has returned the same value
// for `stallLimit` without done() holding. progress() measures the work that
// done() waits for (frames processed, callbacks heard), not other activity
// that may go on forever: where several counts must reach their targets, it
// adds up each count capped at its target.
template <typename Progress, typename Done>
bool waitForProgress(Progress progress, Done done, std::chrono::milliseconds stallLimit = kStallLimit) {
    auto seen = progress();
    auto moved = std::chrono::steady_clock::now();
    while (!done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto now = progress();
        if (now != seen) {
            seen = std::move(now);
            moved = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - moved > stallLimit) {
            return done();
        }
    }
    return true;
}

// For one event with nothing to count on the way to it (a file opened, a
// task reached): polls `done()` until it holds; false once `stallLimit` has
// passed without it.
template <typename Done>
bool waitForEvent(Done done, std::chrono::milliseconds stallLimit = kStallLimit) {
    return waitForProgress([] { return 0; }, std::move(done), stallLimit);
}

// Joins a test's threads when the scope that holds the guard ends, whichever
// way it ends: runs `stop` (which tells them to end) and joins them. Declared
// right after the thread (or the vector its threads are added to), so that
// what the threads use outlives them. A thread the test has joined already is
// left alone.
class JoinGuard {
public:
    explicit JoinGuard(std::thread& thread, std::function<void()> stop = {})
        : one_(&thread), stop_(std::move(stop)) {}
    explicit JoinGuard(std::vector<std::thread>& threads, std::function<void()> stop = {})
        : many_(&threads), stop_(std::move(stop)) {}
    ~JoinGuard() {
        std::vector<std::thread*> running;
        if (one_ != nullptr && one_->joinable()) running.push_back(one_);
        if (many_ != nullptr)
            for (std::thread& t : *many_)
                if (t.joinable()) running.push_back(&t);
        if (running.empty()) return;
        if (stop_) stop_();
        for (std::thread* t : running) t->join();
    }
    JoinGuard(const JoinGuard&) = delete;
    JoinGuard& operator=(const JoinGuard&) = delete;

private:
    std::thread* one_ = nullptr;
    std::vector<std::thread>* many_ = nullptr;
    std::function<void()> stop_;
};

// Runs `end` when it goes. Declared after what a library's thread calls
// back into, it destroys that thread's owner first on every way out of a
// test (a failed assertion included).
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> end) : end_(std::move(end)) {}
    ~AtScopeEnd() { end_(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    std::function<void()> end_;
};

}  // namespace kvtest
