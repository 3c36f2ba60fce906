// EventLoop: the queue the host layer posts its results and ticks to (the
// host's "main queue").
//
// WHAT THIS OBJECT REPRESENTS
//   A first-in, first-out queue of tasks, run either on a thread of its own
//   (startThread) or by the host from its own loop (runPending). Tasks run one
//   at a time, in the order they were posted.
//
// STATE
//   The queued tasks and, when started, the loop thread. Destroying the loop
//   stops and joins its thread; tasks still queued then are dropped unrun.
//
// THREAD SAFETY
//   post, clear, runPending and onLoopThread may be called from any thread.
//   Tasks run on the loop thread (startThread) or on the thread calling
//   runPending; a task may post further tasks (they run in a later round).
#pragma once

#include "../KveltaExport.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kvelta::platform {

class KVELTA_EXPORT EventLoop {
public:
    using Task = std::function<void()>;

    EventLoop() = default;
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Queues `task` (an empty task is ignored).
    void post(Task task);
    // Runs the tasks queued when it is called, on the calling thread; returns
    // how many ran. Tasks they post wait for the next call.
    std::size_t runPending();
    // Drops every queued task unrun.
    void clear();
    // True on the loop thread, and on a thread inside runPending.
    bool onLoopThread() const;
    // Tasks queued and not yet run.
    std::size_t pending() const;

    // Runs the loop on a thread of its own until stopThread (idempotent).
    void startThread();
    // Stops and joins the loop thread; queued tasks stay queued. Requires: not
    // called from a task on the loop thread.
    void stopThread();
    bool threadRunning() const;

private:
    void threadMain();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::thread thread_;
    bool stopping_ = false;
    std::thread::id runner_;  // the thread running tasks now (guarded by mutex_)
};

}  // namespace kvelta::platform
