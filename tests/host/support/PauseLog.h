// Pausing a camera again and again while its frames flow, from inside the
// frame callback and from other threads, and what the callback saw meanwhile.
//
// PauseLog records each frame's time stamp, the thread it came on and the
// number of pauses made before it, how many calls ran at once at most, and
// calls that began after the last stop returned. Pauser makes the pauses
// through two calls the test gives (the camera's stop and its start): on
// every tenth frame, by the plan of the case, from the callback itself, from
// a thread of its own (0 or 1 ms after the callback stopped the camera, or
// while the callback still runs), or where the test calls pauseHere() (a
// delegate on the loop thread). The checks: every frame of a file once, in
// order (a camera: in order, none twice), never two calls at once, the
// frames between two pauses on one thread, none after the last stop. And a
// camera where the machine has none (CameraStandIn), whose frames go the
// camera's road through the source.
#pragma once

#include "TempFiles.h"
#include "Waiting.h"
#include "platform/CameraStandIn.h"
#include "platform/FrameSource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hosttest {

// A number of the calling thread's own, never given to another thread (a
// thread's id is given again to a thread made once it was joined).
inline unsigned long threadSerial() {
    static std::atomic<unsigned long> next{0};
    thread_local const unsigned long serial = ++next;
    return serial;
}

class PauseLog {
public:
    struct Arrival {
        int64_t stamp = 0;
        unsigned long thread = 0;  // threadSerial() of the thread it came on
        long pausesBefore = 0;
    };

    // Held for the whole of one callback.
    class Call {
    public:
        Call(PauseLog& log, const kvelta::platform::FrameView& frame) : log_(log) { position_ = log_.enter(frame); }
        ~Call() { log_.inside_.fetch_sub(1); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
        // The frame's place among the frames that came (1 for the first).
        long position() const { return position_; }

    private:
        PauseLog& log_;
        long position_ = 0;
    };

    // A pause was made: the stop returned, the start that follows is still
    // to come.
    void paused() { pauses_.fetch_add(1); }
    // The last stop returned: no call may begin from now on.
    void closed() { closed_.store(true); }

    long count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<long>(arrivals_.size());
    }
    long pauses() const { return pauses_.load(); }

    // Every frame of a file of `frames` frames at `fps` once, in its order.
    testing::AssertionResult everyFrameOnceInOrder(long frames, double fps) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t n = 0; n < arrivals_.size() && n < static_cast<std::size_t>(frames); ++n) {
            const int64_t due = std::llround(static_cast<double>(n) * 1000.0 / fps);
            if (arrivals_[n].stamp != due)
                return testing::AssertionFailure() << "frame " << n << " of the arrivals is the one at "
                                                   << arrivals_[n].stamp << " ms, not at " << due << " ms";
        }
        if (static_cast<long>(arrivals_.size()) != frames)
            return testing::AssertionFailure() << arrivals_.size() << " frames came of " << frames;
        return testing::AssertionSuccess();
    }

    // The frames that came are a file's first ones at `fps`, each once, in
    // order (a stream stopped before its end).
    testing::AssertionResult firstFramesOnceInOrder(double fps) const {
        return everyFrameOnceInOrder(count(), fps);
    }

    // A camera's frames (some may drop): in order, none twice.
    testing::AssertionResult inOrderNoneTwice() const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t n = 1; n < arrivals_.size(); ++n)
            if (arrivals_[n].stamp <= arrivals_[n - 1].stamp)
                return testing::AssertionFailure() << "the frame at " << arrivals_[n].stamp << " ms came after the one at "
                                                   << arrivals_[n - 1].stamp << " ms (arrival " << n << ")";
        return testing::AssertionSuccess();
    }

    // For stops made from inside a callback on another thread (a delegate
    // on the loop), which wait for nothing: the frame the capture thread had
    // taken when the stop came may still reach the observer after the stop
    // returned, so the pause count cannot tell the runs apart. What holds:
    // never two calls at once, no call begun after the last stop returned,
    // each thread's frames in one block (a run never delivers again once a
    // later one has), and no more blocks than pauses and the first start.
    testing::AssertionResult oneRunAtATime() const {
        if (mostInside_.load() > 1)
            return testing::AssertionFailure() << mostInside_.load() << " calls ran at once";
        if (afterClose_.load() > 0)
            return testing::AssertionFailure() << afterClose_.load() << " calls began after the last stop returned";
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<unsigned long> blocks;
        for (std::size_t n = 0; n < arrivals_.size(); ++n) {
            if (n > 0 && arrivals_[n].thread == arrivals_[n - 1].thread) continue;
            if (std::find(blocks.begin(), blocks.end(), arrivals_[n].thread) != blocks.end())
                return testing::AssertionFailure() << "arrival " << n << " came on a thread whose run had ended";
            blocks.push_back(arrivals_[n].thread);
        }
        if (static_cast<long>(blocks.size()) > pauses_.load() + 1)
            return testing::AssertionFailure() << blocks.size() << " runs delivered for " << pauses_.load()
                                               << " pauses";
        return testing::AssertionSuccess();
    }

    // Never two calls at once; the frames between two pauses on one
    // thread; no call begun after the last stop returned.
    testing::AssertionResult oneThreadAtATime() const {
        if (mostInside_.load() > 1)
            return testing::AssertionFailure() << mostInside_.load() << " calls ran at once";
        if (afterClose_.load() > 0)
            return testing::AssertionFailure() << afterClose_.load() << " calls began after the last stop returned";
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t n = 1; n < arrivals_.size(); ++n)
            if (arrivals_[n].pausesBefore == arrivals_[n - 1].pausesBefore &&
                arrivals_[n].thread != arrivals_[n - 1].thread)
                return testing::AssertionFailure() << "arrivals " << n - 1 << " and " << n
                                                   << " came on two threads with no pause between them";
        return testing::AssertionSuccess();
    }

private:
    long enter(const kvelta::platform::FrameView& frame) {
        const int now = inside_.fetch_add(1) + 1;
        int most = mostInside_.load();
        while (now > most && !mostInside_.compare_exchange_weak(most, now)) {
        }
        if (closed_.load()) afterClose_.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back({frame.timeMs, threadSerial(), pauses_.load()});
        return static_cast<long>(arrivals_.size());
    }

    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    std::atomic<int> inside_{0};
    std::atomic<int> mostInside_{0};
    std::atomic<long> pauses_{0};
    std::atomic<bool> closed_{false};
    std::atomic<long> afterClose_{0};
};

// Where the pauses come from.
enum class PausePlan {
    // The callback stops the camera and starts it again.
    StopAndStartInTheCallback,
    // The callback stops the camera; a thread of the test starts it 0 or
    // 1 ms later (by turns), while the callback may still run.
    CallbackStopsAThreadStarts,
    // The callback stops the camera and so does a thread of the test at the
    // same moment; that thread starts it again.
    BothStopAThreadStarts,
    // A thread of the test stops and starts the camera while the callback
    // runs.
    AThreadPausesDuringTheCallback,
    // Where the test calls pauseHere() (a delegate on the loop thread).
    Elsewhere,
};

// The plans that pause at the frame callback, each a test runs in turn.
constexpr PausePlan kPausesAtTheCallback[] = {
    PausePlan::StopAndStartInTheCallback, PausePlan::CallbackStopsAThreadStarts, PausePlan::BothStopAThreadStarts,
    PausePlan::AThreadPausesDuringTheCallback};

inline const char* name(PausePlan plan) {
    switch (plan) {
    case PausePlan::StopAndStartInTheCallback: return "stop and start inside the callback";
    case PausePlan::CallbackStopsAThreadStarts: return "the callback stops, another thread starts 0-1 ms later";
    case PausePlan::BothStopAThreadStarts: return "the callback and another thread stop at once, that thread starts";
    case PausePlan::AThreadPausesDuringTheCallback: return "another thread stops and starts while the callback runs";
    case PausePlan::Elsewhere: return "paused from a delegate on the loop thread";
    }
    return "";
}

class Pauser {
public:
    static constexpr long kEvery = 10;  // a pause on every tenth frame

    Pauser(PauseLog& log, PausePlan plan, std::function<void()> stop, std::function<void()> start)
        : log_(log), plan_(plan), stop_(std::move(stop)), start_(std::move(start)), thread_([this] { run(); }) {}
    ~Pauser() { end(); }
    Pauser(const Pauser&) = delete;
    Pauser& operator=(const Pauser&) = delete;

    // In the frame callback, with the frame's place among the frames that
    // came: pauses on every tenth frame as the plan says. While
    // `pausing` is false nothing is paused (the test's last stop).
    void onFrame(long position) {
        if (position % kEvery != 0 || !pausing_.load()) return;
        switch (plan_) {
        case PausePlan::StopAndStartInTheCallback:
            pauseHere();
            break;
        case PausePlan::CallbackStopsAThreadStarts:
            stop_();
            log_.paused();
            ask(Ask::Start);
            break;
        case PausePlan::BothStopAThreadStarts:
            ask(Ask::StopAndStart);
            stop_();
            break;
        case PausePlan::AThreadPausesDuringTheCallback:
            ask(Ask::StopAndStart);
            break;
        case PausePlan::Elsewhere: return;
        }
        // The call goes on a while after the pause: a new run that did not
        // wait for it would deliver beside it.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }

    // Stops, then starts (nothing once end() was called).
    void pauseHere() {
        if (!pausing_.load()) return;
        stop_();
        log_.paused();
        start_();
    }

    // No pause from now on; the thread of the test has made its last
    // start (joined).
    void end() {
        pausing_.store(false);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    enum class Ask { Start, StopAndStart };

    // Asks the thread of the test for a pause. Returns once it took the
    // request, so that the pause falls while the callback still runs; but at
    // once when that thread is still acting on an earlier request, whose
    // stop may be waiting for this very callback to return. Requests queue:
    // none is lost, and frames may flow before one is acted on.
    void ask(Ask what) {
        std::unique_lock<std::mutex> lock(mutex_);
        asked_.push_back(what);
        const long ticket = ++requested_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return taken_ >= ticket || acting_ || gone_; });
    }

    void run() {
        long turn = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            changed_.wait(lock, [&] { return quit_ || !asked_.empty(); });
            if (asked_.empty()) {
                gone_ = true;  // a request made from now on is not waited for
                changed_.notify_all();
                return;
            }
            const Ask what = asked_.front();
            asked_.pop_front();
            ++taken_;
            acting_ = true;
            changed_.notify_all();
            lock.unlock();
            if (what == Ask::StopAndStart) {
                stop_();
                log_.paused();
            } else if (++turn % 2 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            start_();
            lock.lock();
            acting_ = false;
        }
    }

    PauseLog& log_;
    const PausePlan plan_;
    const std::function<void()> stop_;
    const std::function<void()> start_;
    std::atomic<bool> pausing_{true};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Ask> asked_;  // requests not yet taken, in order
    long requested_ = 0;     // requests made
    long taken_ = 0;         // requests taken
    bool acting_ = false;    // acting on the request taken last
    bool quit_ = false;
    bool gone_ = false;
    std::thread thread_;  // last: starts once the rest is set up
};

// A camera standing in for a webcam (to be opened): 160 x 120 pictures, each
// at least 2 ms after the one before, so that each is stamped a millisecond
// of its own when the source reads it.
inline std::unique_ptr<kvelta::platform::VideoCaptureSource> standInCamera() {
    return kvelta::platform::CameraStandIn::make("stand-in camera", [n = 0](cv::Mat& bgr) mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        bgr = numberedFrame(n++, {160, 120});
        return true;
    });
}

// Ends the pauses (the thread of the test joined) and stops the camera for
// the last time with `stop`, then tells `log` so. A deadlock there ends the
// program with a failure: the threads caught in it cannot be joined.
inline void lastStop(Pauser& pauser, PauseLog& log, const std::function<void()>& stop, const char* what) {
    std::atomic<bool> done{false};
    std::thread last([&] {
        pauser.end();
        stop();
        log.closed();
        done.store(true);
    });
    endTheProgramUnless([&] { return done.load(); }, what);
    last.join();
}

}  // namespace hosttest
