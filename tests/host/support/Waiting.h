// Waiting in the host-layer tests for something another thread does: a
// condition polled until it holds, work that moves until it is done
// (progress.h), and an event loop that has caught up. The bounds are the
// failure case only: a passing test waits for the event itself, and work
// that still moves is waited for however slow it is.
#pragma once

#include "platform/EventLoop.h"
#include "progress.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

namespace hosttest {

using kvtest::JoinGuard;
using kvtest::kStallLimit;
using kvtest::waitForProgress;

// Polls `done` until it holds; false once `limit` has passed without it. For
// one event; work that can be counted on its way is waited for with
// waitForProgress.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds limit = kStallLimit) {
    return kvtest::waitForEvent(std::move(done), limit);
}

// For a test whose failure is a hang (threads deadlocked inside the
// library): waits for `done`; once `limit` has passed it says what hung and
// ends the program with a failure at once, since the deadlocked threads hold
// what every later test needs (and would keep ctest waiting).
template <typename Done>
void endTheProgramUnless(Done done, const char* what, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (waitUntil(done, limit)) return;
    std::fprintf(stderr, "FAILED: %s: still waiting after %lld ms (a deadlock); the program ends here\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// The same for work that can be seen moving: waits for `done` for as long
// as `progress` changes, and once it has stood still for `stallLimit`
// without `done` (threads deadlocked inside the library move nothing) says
// what hung and ends the program with a failure.
template <typename Progress, typename Done>
void endTheProgramUnlessItMoves(Progress progress, Done done, const char* what,
                                std::chrono::milliseconds stallLimit = kStallLimit) {
    if (waitForProgress(std::move(progress), done, stallLimit)) return;
    std::fprintf(stderr, "FAILED: %s: nothing moved for %lld ms (a deadlock); the program ends here\n", what,
                 static_cast<long long>(stallLimit.count()));
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

// Returns once `loop` has run every task posted to it before the call (it
// runs them in order): a result posted before has been delivered or
// dropped. False after kStallLimit (the task, which owns its mark, may still
// run).
inline bool loopCaughtUp(kvelta::platform::EventLoop& loop) {
    const auto reached = std::make_shared<std::atomic<bool>>(false);
    loop.post([reached] { reached->store(true); });
    return waitUntil([&reached] { return reached->load(); });
}

}  // namespace hosttest
