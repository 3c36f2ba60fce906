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
    // Waits until `request` has completed; its status, or `fallback` once
    // `stall` has passed without any completion recorded (a client that
    // still completes requests, however slowly, is waited for).
    Status waitFor(Request request, Status fallback, std::chrono::milliseconds stall = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        Status found = fallback;
        std::size_t seen = entries_.size();
        const auto completed = [&] {
            for (const auto& [r, s] : entries_) {
                if (r == request) {
                    found = s;
                    return true;
                }
            }
            return false;
        };
        while (!changed_.wait_for(lock, stall, completed)) {
            if (entries_.size() == seen) break;
            seen = entries_.size();
        }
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

