/*
 * Reads ticks from the steady clock scaled by CLOCKS_PER_SEC, unless a test clock has been
 * installed through an atomic function pointer.
 */
#include "Clock.h"

#include <atomic>
#include <chrono>
#include <ctime>

namespace {

double monotonicTicks() {
    const auto elapsed = std::chrono::steady_clock::now().time_since_epoch();
    // Seconds times CLOCKS_PER_SEC: 2.5 s with CLOCKS_PER_SEC 1000000 gives 2500000.
    return std::chrono::duration<double>(elapsed).count() * static_cast<double>(CLOCKS_PER_SEC);
}

std::atomic<NowMsClock> nowMsClock{nullptr};

}  // namespace

double now_ms() {
    // Acquire pairs with the release store in setNowMsClock.
    const NowMsClock clock = nowMsClock.load(std::memory_order_acquire);
    return clock != nullptr ? clock() : monotonicTicks();
}

void setNowMsClock(NowMsClock clock) { nowMsClock.store(clock, std::memory_order_release); }
