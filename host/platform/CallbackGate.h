// CallbackGate: lets an object call out (to a delegate, an observer, a tick
// handler) with none of its locks held, and still know when no such call
// runs any more.
//
// WHAT THIS OBJECT REPRESENTS
//   The calls running now, by thread. A caller takes a pass for each call
//   (a call nested in another on the same thread takes one more) and gives
//   it back when the call returns. The owner waits until no other thread
//   holds a pass: the calls of its own thread are the ones it is called from,
//   and waiting for them would never end (the end of the process waits
//   for them only until a deadline). A thread inside one of the library's
//   callbacks never waits (CallbackScope.h). Closing the gate refuses every
//   pass from then on.
//
// THREAD SAFETY
//   Every member from any thread. The gate's mutex is held to count only,
//   never while a call runs, so a call may do anything its owner allows
//   (close the owner, destroy it) while other threads go on.
//   Requires: the gate outlives the passes it gave (the caller keeps the
//   object that holds it).
#pragma once

#include "CallbackScope.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace kvelta::platform {

class CallbackGate {
public:
    // One call's hold on the gate, given back when it goes; empty (false)
    // when the gate was closed.
    class Pass {
    public:
        Pass() = default;
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() {
            if (gate_ != nullptr) gate_->leave();
        }
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        friend class CallbackGate;
        explicit Pass(CallbackGate* gate) : gate_(gate) {}
        CallbackGate* gate_ = nullptr;
    };

    CallbackGate() = default;
    CallbackGate(const CallbackGate&) = delete;
    CallbackGate& operator=(const CallbackGate&) = delete;

    // A pass for a call on the calling thread; empty once closed.
    Pass enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return Pass();
        inside_.push_back(std::this_thread::get_id());
        return Pass(this);
    }

    // No pass is given from now on (the calls running go on).
    void close() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }

    // Returns once no thread but the calling one holds a pass. From a thread
    // inside one of the library's callbacks it returns at once: such a call
    // never waits for another callback (CallbackScope.h); what it leaves is
    // finished by the callbacks as they leave, through what they share.
    void waitForOthers() {
        if (insideCallback()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        left_.wait(lock, [&] { return noOtherInsideLocked(); });
    }

    // The same, giving up at `deadline`: true once no other thread holds a
    // pass, false when one still does then.
    bool waitForOthersUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        return left_.wait_until(lock, deadline, [&] { return noOtherInsideLocked(); });
    }

    // In a child of fork(), where only the calling thread runs: the passes of
    // the parent's other threads are forgotten (those threads are not there
    // to give them back) and the gate's locks are made anew.
    void forgetOtherThreads() {
        const std::thread::id self = std::this_thread::get_id();
        ::new (static_cast<void*>(&mutex_)) std::mutex();
        ::new (static_cast<void*>(&left_)) std::condition_variable();
        inside_.erase(std::remove_if(inside_.begin(), inside_.end(), [self](std::thread::id t) { return t != self; }),
                      inside_.end());
    }

    // True while the calling thread holds a pass (it runs inside a call).
    bool insideOnThisThread() const {
        const std::thread::id self = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(inside_.begin(), inside_.end(), self) != inside_.end();
    }

private:
    bool noOtherInsideLocked() const {
        const std::thread::id self = std::this_thread::get_id();
        return std::all_of(inside_.begin(), inside_.end(), [self](std::thread::id t) { return t == self; });
    }

    void leave() {
        const std::thread::id self = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = std::find(inside_.rbegin(), inside_.rend(), self);
        if (it != inside_.rend()) inside_.erase(std::next(it).base());
        // Under the lock: a waiter that wakes may free the gate's owner.
        left_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable left_;
    std::vector<std::thread::id> inside_;
    bool closed_ = false;
};

}  // namespace kvelta::platform
