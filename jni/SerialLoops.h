// SerialLoops: the library's OpenCV work on the thread that asked for it.
//
// WHY
//   The library works on small pictures (a frame of a few hundred pixels a
//   side, an eye region of a few dozen) many times a second. Each of OpenCV's
//   parallel loops (a colour conversion, a resize, a blur, an edge search)
//   hands its stripes to OpenCV's thread pool; the pool's threads then wait
//   for the next loop by spinning, and with a loop every millisecond they
//   never sleep: the process burns several cores for no gain in time (the
//   stripes of such small pictures cost less than handing them out).
//
// WHAT IT DOES
//   runWithSerialLoops(work) runs `work` as the one step of a one-step
//   OpenCV parallel loop. OpenCV runs a parallel loop that starts while
//   another one runs on the thread that starts it, so every loop inside
//   `work` runs there, with the same results. The call holds OpenCV's one
//   "parallel loop running" mark for its own work only, and only when no
//   other loop holds it; it lets go when `work` returns or throws. No thread
//   of the library's own is involved. Nothing the host set is changed: the
//   number of OpenCV threads (cv::setNumThreads) and the parallel back end
//   stay as they are, and the host's own loops outside the library's calls
//   use the pool as before.
//
// WHAT A HOST MAY NOTICE
//   OpenCV keeps one such nesting mark for the whole process: a parallel
//   loop that another thread starts while `work` runs runs on that thread,
//   too (same results, one core). When another thread's loop holds the mark
//   as `work` starts, the loops of `work` run serially while it holds it and
//   may use the pool after it. The same holds between the library's own
//   threads: where two calls overlap (a file camera's reader and the frame
//   thread), the call that took the mark lets go of it when it ends, and the
//   other's later loops may reach the pool. That costs some CPU, never a
//   different result. A child of fork() inherits the mark as it was: forked
//   while any thread's loop held it, the child runs every OpenCV loop on the
//   thread that starts it.
//
// THREAD SAFETY
//   Any thread; `work` runs on the calling thread before the call returns.
//   An exception from `work` reaches the caller. A call inside another on
//   the same thread is part of it.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace kvelta {

namespace serial_loops_detail {

template <typename Work>
class OneStep final : public cv::ParallelLoopBody {
public:
    explicit OneStep(Work& work) : work_(work) {}
    void operator()(const cv::Range&) const override { work_(); }

private:
    Work& work_;
};

template <typename Work>
void runAsOneStep(Work& work) {
    const OneStep<Work> body(work);
    cv::parallel_for_(cv::Range(0, 1), body);
}

}  // namespace serial_loops_detail

// Runs `work()` with OpenCV's parallel loops on the calling thread and returns
// what it returns.
template <typename Work>
auto runWithSerialLoops(Work&& work) -> decltype(work()) {
    using Result = decltype(work());
    if constexpr (std::is_void_v<Result>) {
        auto step = [&work] { work(); };
        serial_loops_detail::runAsOneStep(step);
    } else {
        std::optional<Result> result;
        auto step = [&work, &result] { result.emplace(work()); };
        serial_loops_detail::runAsOneStep(step);
        return std::move(*result);
    }
}

}  // namespace kvelta
