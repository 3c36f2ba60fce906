// AfterFork: what a child of fork() needs of the core's modules before it
// uses the core (QPEXAfterFork, declared here, runs them). The child has
// only the thread that forked: a lock another thread of the parent held at
// the fork is held there for ever, by no one. Not installed.
#pragma once

#include "KveltaExport.h"

#include <new>

// In a child of fork(), before any other call of the core there (the host
// layer's fork handler calls it): the core's locks are made anew (a thread
// of the parent, a frame in progress, may have held one, and it is not in
// the child) and the pipeline objects the parent used are kept as they are,
// never used nor destroyed; frames return QPEXInputNoPipeline until the next
// QPEXInit, which starts from a clean core. Only while no other thread of
// the child uses the core. Defined in QPEX.cpp; the library's own step, not
// part of its interface.
KVELTA_EXPORT void QPEXAfterFork();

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
