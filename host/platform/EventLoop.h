// EventLoop: the queue the host layer posts its results and ticks to (the
// host's "main queue").
//
// WHAT THIS OBJECT REPRESENTS
//   A first-in, first-out queue of tasks, run either on a thread of its own
//   (startThread) or by the host from its own loop (runPending). Tasks run one
//   at a time, in the order they were posted.
//
// STATE
//   The queued tasks, the failures of tasks that threw and, when started, the
//   loop thread. They live in a record shared with the loop thread, so the
//   thread never touches the EventLoop object itself: the loop may be stopped
//   or destroyed from one of its own tasks. Destroying the loop stops its
//   thread (joined, or from one of its own tasks left to end by itself when
//   that task returns); tasks still queued then are dropped unrun.
//
// FAILURES
//   A task that throws does not end the loop nor the program: the exception
//   is caught, counted (failedTasks) and its text kept (firstFailure), and
//   the tasks after it run as usual.
//
// THREAD SAFETY
//   Every operation may be called from any thread. Tasks run on the loop
//   thread (startThread) or on the thread calling runPending; a task may post
//   further tasks (they run in a later round), and may stop or destroy the
//   loop. Each task runs as a callback of the library (CallbackScope.h): the
//   calls it makes wait for no other callback.
#pragma once

#include "../KveltaExport.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kvelta::platform {

class KVELTA_EXPORT EventLoop {
public:
    using Task = std::function<void()>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Queues `task` (an empty task is ignored).
    void post(Task task);
    // Runs the tasks queued when it is called, on the calling thread; returns
    // how many ran (a task that threw counts as run). Tasks they post wait
    // for the next call.
    std::size_t runPending();
    // Drops every queued task unrun.
    void clear();
    // True on the loop thread, and on a thread inside runPending.
    bool onLoopThread() const;
    // Tasks queued and not yet run.
    std::size_t pending() const;

    // Tasks that threw, and the text of the first one's exception.
    std::size_t failedTasks() const;
    std::string firstFailure() const;

    // Runs the loop on a thread of its own until stopThread (idempotent).
    void startThread();
    // Stops the loop thread; queued tasks stay queued. From a thread outside
    // every callback of the library it waits for the task in progress and
    // joins the thread; from a task on the loop thread, or from inside any
    // other callback (CallbackScope.h), it waits for no task: the thread ends
    // when the task in progress returns and runs nothing more.
    void stopThread();
    // stopThread, waiting for a task in progress on another thread until
    // `deadline` only: false when it still runs then (the thread is let go;
    // it ends by itself when that task returns and runs nothing more).
    bool stopThreadBy(std::chrono::steady_clock::time_point deadline);
    bool threadRunning() const;

    // The loop's state, shared with its thread; the library's own (hidden,
    // as is every instantiation of a standard template over it).
    struct KVELTA_LOCAL Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kvelta::platform
