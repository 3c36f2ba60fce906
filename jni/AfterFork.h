// AfterFork: what a child of fork() needs of the core's modules before it
// uses the core (QPEXAfterFork, QPEX.h, runs them). The child has only the
// thread that forked: a lock another thread of the parent held at the fork
// is held there for ever, by no one. Not installed.
#pragma once

#include <new>

namespace kvelta {

// A lock made anew over `lock`, which a thread that is not there any more
// may hold: nothing ever releases the old one, and it is never destroyed.
// Only while no other thread can use it.
template <typename Lock>
void remakeLock(Lock& lock) {
    ::new (static_cast<void*>(&lock)) Lock();
}

namespace afterfork {
// The log sink's lock (KveltaLog.cpp).
void logSink();
// The interpreter's locks and the debug update's (InterpreterLibrary.cpp).
void interpreter();
}  // namespace afterfork

}  // namespace kvelta
