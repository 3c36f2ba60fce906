// ThreadEnd: waits until a thread has ended, for tests that check nothing
// more runs on a thread (an event loop's) once its owner is gone. A mark left
// on that thread (from a task or a callback it runs) goes with the thread's
// own objects when the thread exits, and wakes the waiting test: once
// waitForEnd() returns true, nothing can run on that thread any more.
#pragma once

#include "progress.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace hosttest {

class ThreadEnd {
public:
    ThreadEnd() : state_(std::make_shared<State>()) {}

    // On the thread to watch: its end wakes waitForEnd().
    void markThisThread() {
        thread_local std::vector<std::unique_ptr<Mark>> marks;
        marks.push_back(std::make_unique<Mark>(state_));
    }

    // True once the marked thread has ended; false after `limit` (a failure).
    bool waitForEnd(std::chrono::seconds limit = kvtest::kStallLimit) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, limit, [this] { return state_->ended; });
    }
    // Whether the marked thread has ended, now (for a call that must have
    // joined it before it returned).
    bool ended() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->ended;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
    };
    struct Mark {
        explicit Mark(std::shared_ptr<State> s) : state(std::move(s)) {}
        ~Mark() {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->ended = true;
            state->changed.notify_all();
        }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        std::shared_ptr<State> state;
    };
    std::shared_ptr<State> state_;
};

}  // namespace hosttest
