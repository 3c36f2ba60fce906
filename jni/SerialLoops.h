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
//   OpenCV runs a parallel loop that starts while another one runs on the
//   thread that starts it; it keeps one such "parallel loop running" mark for
//   the whole process. While any runWithSerialLoops(work) runs, on any
//   thread, a thread of the library (the keeper) sits inside a one-step
//   OpenCV loop and so holds that mark: every loop inside `work` runs on the
//   thread that calls it, with the same results, however the calls of the
//   library's threads (a file camera's reader, the frame thread, the
//   recorder's writer) overlap and end. The keeper lets go two to four
//   milliseconds after the last call has ended, so that the calls of one
//   frame, which follow each other closely, share one holding (a call never
//   waits for the keeper while it holds). Its thread ends after a second
//   without a call, and when the library is unloaded or the process ends.
//   Nothing the host set is changed: the number of OpenCV threads
//   (cv::setNumThreads) and the parallel back end stay as they are, and the
//   host's own loops outside the library's calls use the pool as before,
//   once the keeper has let go.
//
// WHAT A HOST MAY NOTICE
//   The mark is one for the process: a parallel loop that a thread of the
//   host starts while the library's work runs, or within those milliseconds
//   after it, runs on that thread too (same results, one core). A loop of
//   the host that holds the mark when the keeper starts to hold it keeps
//   it: the library's loops run serially while it runs, and may use the
//   pool after it until the keeper next finds none of the library's work
//   running (it looks every two milliseconds). Without a thread to be had
//   for the keeper, each call holds the mark for its own work, as long as
//   no other loop holds it.
//
// THREAD SAFETY
//   Any thread; `work` runs on the calling thread before the call returns.
//   An exception from `work` reaches the caller. A call inside another on
//   the same thread is part of it. A child of fork() starts with a keeper of
//   its own (the parent's thread does not follow it there).
#pragma once

#include "KveltaExport.h"

#include <opencv2/core.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace kvelta {

namespace serial_loops_detail {

// Runs step(context) on the calling thread while OpenCV's nesting mark is
// held for it (see above). One for the process, in the core library: the
// host library's calls and the core's share the keeper.
KVELTA_EXPORT void runSerially(void (*step)(void*), void* context);

template <typename Step>
void callStep(void* step) {
    (*static_cast<Step*>(step))();
}

template <typename Step>
void runAsOneStep(Step& step) {
    runSerially(&callStep<Step>, &step);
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
