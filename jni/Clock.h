// Clock: the core's tick clock `now_ms`, with a clock tests can inject.
//
// A small utility of its own so that the searches can time their stages
// without depending on the interpreter library (InterpreterLibrary.h
// includes this header, so its callers keep seeing now_ms).
//
// THREAD SAFETY
//   now_ms may be called from any thread; setNowMsClock swaps the clock
//   atomically.
#pragma once

// Processor-clock ticks (CLOCKS_PER_SEC per second) as a double, read from a
// monotonic clock. Only differences are meaningful: the searches use them for
// their time budgets.
double now_ms();
// Replaces the clock that now_ms reads (tests); nullptr restores the
// monotonic clock.
using NowMsClock = double (*)();
void setNowMsClock(NowMsClock clock);
