// Rendezvous: a meeting point for a fixed number of threads, used again and
// again: meet() returns once every thread has arrived at the same round, so
// tests can put what each thread did side by side in time (each thread's
// call made before any of them reads what it left).
#pragma once

#include <condition_variable>
#include <mutex>

namespace hosttest {

class Rendezvous {
public:
    explicit Rendezvous(int threads) : threads_(threads) {}

    // Waits until every thread has called meet() for this round.
    void meet() {
        std::unique_lock<std::mutex> lock(mutex_);
        const long round = round_;
        if (++arrived_ == threads_) {
            arrived_ = 0;
            ++round_;
            met_.notify_all();
            return;
        }
        met_.wait(lock, [&] { return round_ != round; });
    }

private:
    const int threads_;
    std::mutex mutex_;
    std::condition_variable met_;
    int arrived_ = 0;
    long round_ = 0;
};

}  // namespace hosttest
