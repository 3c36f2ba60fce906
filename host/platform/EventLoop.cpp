#include "EventLoop.h"

#include <utility>

namespace kvelta::platform {

EventLoop::~EventLoop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // Destroyed from one of its own tasks: the thread cannot join itself;
        // it ends when that task returns and finds the loop stopping.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
}

void EventLoop::post(Task task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

std::size_t EventLoop::runPending() {
    std::deque<Task> batch;
    std::thread::id previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(tasks_);
        previous = runner_;
        runner_ = std::this_thread::get_id();
    }
    std::size_t ran = 0;
    for (Task& task : batch) {
        task();
        ++ran;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        runner_ = previous;
    }
    return ran;
}

void EventLoop::clear() {
    std::deque<Task> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(tasks_);
    }
    // Destroyed outside the lock: a task's captures may post or clear.
}

bool EventLoop::onLoopThread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mutex_);
    return runner_ == self || (thread_.joinable() && thread_.get_id() == self);
}

std::size_t EventLoop::pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void EventLoop::startThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread(&EventLoop::threadMain, this);
}

void EventLoop::stopThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        thread.swap(thread_);
    }
    wake_.notify_all();
    if (thread.joinable()) thread.join();
}

bool EventLoop::threadRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable();
}

void EventLoop::threadMain() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_) return;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        runner_ = std::this_thread::get_id();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        runner_ = std::thread::id();
    }
}

}  // namespace kvelta::platform
