#include "EventLoop.h"

#include "CallbackScope.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace kvelta::platform {

// What the loop thread uses: it holds this record, never the EventLoop, so
// the loop may go from inside one of its tasks.
struct KVELTA_LOCAL EventLoop::Shared {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;  // a task of the thread has returned
    std::deque<Task> tasks;
    std::thread thread;
    // Bumped by every start and stop: a thread runs while its generation is
    // the current one, so a thread stopped from its own task never runs
    // another task, even when a new thread was started meanwhile.
    unsigned generation = 0;
    std::thread::id runner;  // the thread running tasks now
    std::size_t failed = 0;
    std::string firstFailure;

    // Runs one task, as a callback of the library (CallbackScope.h); an
    // exception is caught and recorded.
    void runGuarded(Task& task) {
        const CallbackScope scope;
        std::string failure;
        try {
            task();
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "a task threw an exception";
        } catch (...) {
            failure = "a task threw an exception that is not a std::exception";
        }
        if (failure.empty()) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (failed++ == 0) firstFailure = std::move(failure);
    }
};

namespace {

void threadMain(std::shared_ptr<EventLoop::Shared> shared, unsigned generation) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (true) {
        shared->wake.wait(lock, [&] { return shared->generation != generation || !shared->tasks.empty(); });
        if (shared->generation != generation) return;
        EventLoop::Task task = std::move(shared->tasks.front());
        shared->tasks.pop_front();
        shared->runner = std::this_thread::get_id();
        lock.unlock();
        shared->runGuarded(task);
        task = nullptr;  // its captures go before the next task, outside the lock
        lock.lock();
        shared->runner = std::thread::id();
        shared->idle.notify_all();
    }
}

}  // namespace

EventLoop::EventLoop() : shared_(std::make_shared<Shared>()) {}

EventLoop::~EventLoop() {
    stopThread();
    clear();
}

void EventLoop::post(Task task) {
    if (!task) return;
    // Held here: once queued, the task may run and destroy this loop.
    const std::shared_ptr<Shared> shared = shared_;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->tasks.push_back(std::move(task));
    }
    shared->wake.notify_one();
}

std::size_t EventLoop::runPending() {
    // Held here: a task may destroy this loop.
    const std::shared_ptr<Shared> shared = shared_;
    std::deque<Task> batch;
    std::thread::id previous;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        batch.swap(shared->tasks);
        previous = shared->runner;
        shared->runner = std::this_thread::get_id();
    }
    std::size_t ran = 0;
    for (Task& task : batch) {
        shared->runGuarded(task);
        task = nullptr;
        ++ran;
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->runner = previous;
    }
    return ran;
}

void EventLoop::clear() {
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        dropped.swap(shared_->tasks);
    }
    // Destroyed outside the lock: a task's captures may post or clear.
}

bool EventLoop::onLoopThread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->runner == self || (shared_->thread.joinable() && shared_->thread.get_id() == self);
}

std::size_t EventLoop::pending() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->tasks.size();
}

std::size_t EventLoop::failedTasks() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->failed;
}

std::string EventLoop::firstFailure() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->firstFailure;
}

void EventLoop::startThread() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->thread.joinable()) return;
    const unsigned generation = ++shared_->generation;
    // Through a closure of this function: the thread's state, whose type
    // names the shared state, stays the library's own (not exported).
    shared_->thread = std::thread([shared = shared_, generation] { threadMain(shared, generation); });
}

namespace {

// The running thread, told to stop (not joinable when none runs).
std::thread takeThreadToStop(EventLoop::Shared& shared) {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (!shared.thread.joinable()) return thread;
        ++shared.generation;
        thread.swap(shared.thread);
    }
    shared.wake.notify_all();
    return thread;
}

}  // namespace

void EventLoop::stopThread() {
    std::thread thread = takeThreadToStop(*shared_);
    if (!thread.joinable()) return;
    // From one of its own tasks the thread cannot join itself: it ends when
    // that task returns (it holds the shared record, not this object). From
    // inside any other callback nothing waits for a task in progress either
    // (CallbackScope.h): a thread between tasks ends at once and is joined,
    // one inside a task is let go, to end when that task returns.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return;
    }
    if (insideCallback()) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            idle = shared_->runner != thread.get_id();
        }
        if (idle) thread.join();
        else thread.detach();
        return;
    }
    thread.join();
}

bool EventLoop::stopThreadBy(std::chrono::steady_clock::time_point deadline) {
    std::thread thread = takeThreadToStop(*shared_);
    if (!thread.joinable()) return true;
    const std::thread::id id = thread.get_id();
    if (id == std::this_thread::get_id()) {
        thread.detach();
        return true;
    }
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(shared_->mutex);
        idle = shared_->idle.wait_until(lock, deadline, [&] { return shared_->runner != id; });
    }
    // Between tasks it sees the stop at once; inside one it is let go (it
    // holds the shared record, not this object).
    if (idle) thread.join();
    else thread.detach();
    return idle;
}

bool EventLoop::threadRunning() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->thread.joinable();
}

}  // namespace kvelta::platform
