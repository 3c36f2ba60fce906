// Records the completions a network client reports, so a test can wait for
// them without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace testhttps {

template <typename Request, typename Status> class CompletionLog {
public:
    void add(Request request, Status status) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entries_.emplace_back(request, status);
        }
        changed_.notify_all();
    }
    // Waits until `request` has completed; its status, or `fallback` on time-out.
    Status waitFor(Request request, Status fallback, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        Status found = fallback;
        changed_.wait_for(lock, timeout, [&] {
            for (const auto& [r, s] : entries_) {
                if (r == request) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<std::pair<Request, Status>> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<Request, Status>> entries_;
};

}  // namespace testhttps

#include <functional>
#include <thread>

namespace testhttps {

// A queue of tasks run either by the test (`runPending`) or by its own thread
// (`startThread`): the stand-in for an event loop.
class TaskQueue {
public:
    ~TaskQueue() { stopThread(); }
    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        ready_.notify_all();
    }
    std::size_t runPending() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task();
        return tasks.size();
    }
    std::size_t pending() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tasks_.size();
    }
    void startThread() {
        thread_ = std::thread([this] {
            while (true) {
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    ready_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
                    if (stop_ && tasks_.empty()) return;
                }
                runPending();
            }
        });
    }
    void stopThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    std::function<void(std::function<void()>)> poster() {
        return [this](std::function<void()> task) { post(std::move(task)); };
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace testhttps
