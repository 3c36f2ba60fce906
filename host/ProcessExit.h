// ProcessExit: the host layer's part in the end of the process, and in a
// child of fork().
//
// WHAT THIS MODULE REPRESENTS
//   A host may exit (exit(), the end of main) while sessions still run: the
//   C session of the exported functions and any engine it never destroyed.
//   Their frame work is stopped (cameras and pushed frames, their threads
//   joined) before what it uses is torn down, and nothing is made again
//   once that has begun. One hook does it, at most once to any effect: the
//   C session's part, then the engines' part. It runs from the first of:
//   - the main thread's guard: exit() there (or the end of main) runs the
//     destructors of that thread's thread-local objects before any exit
//     handler or static destructor, so the sessions end while everything
//     they use still exists. Armed when the library is loaded on the main
//     thread (linked, or opened there), and by any set-up made there. A
//     main thread that leaves by pthread_exit runs no such destructor: the
//     sessions go on with the other threads, and end in the exit handler
//     when the process exits;
//   - the library's exit handler (also run when the library is unloaded),
//     for an exit from another thread (an engine's callback included). It is
//     registered once for the process, before the first set-up makes
//     anything, so it waits for that set-up too. Exit handlers and static
//     objects made after it (by the host, or by a library such as OpenCV
//     during a set-up or on the sessions' frames) are destroyed before it
//     runs; the library's own state is made before it or never destroyed,
//     and so are the objects of OpenCV that the frame work reaches (the
//     registries of its image decoders and video back-ends, its parallel
//     back end): they outlive it.
//   A callback of the host running on another thread (a delegate, a frame
//   observer, a display-link tick) is waited for a few seconds at most: an
//   engine whose callback has not returned by then (one that waits for the
//   exiting thread) is left as it is, its frame work stopped where it could
//   be, since the process is ending. exit() is not async-signal-safe, and
//   neither is the hook: it takes the library's locks, which the thread a
//   signal interrupted may hold.
//
// A CHILD OF fork()
//   The child has only the thread that forked. Everything it inherited from
//   the parent (engines, controllers, the C session, their threads and the
//   locks they held) is abandoned: never joined, never locked, never freed;
//   an inherited engine is retired ("the engine belongs to the process that
//   forked"), and destroying it or its controller in the child does nothing
//   more. The core's locks are made anew and its pipeline is left to the
//   next set-up, so the child's first engine starts from a clean core. A
//   handler registered once for the process (before the first controller)
//   does it, in the child, before fork() returns there.
//
// THREAD SAFETY
//   Any thread. Not installed.
#pragma once

#include "AfterFork.h"  // remakeLock

#include <chrono>
#include <memory>

class KVeltaEngine;

namespace kvelta::processexit {

// Arms the end of the process before a set-up (an engine's construction,
// _KVeltaSetCamera, _KVeltaInit) makes anything: registers the library's
// exit handler (once for the process) and, on the main thread, arms that
// thread's guard.
void arm();

// The C session's part of the hook (KVeltaInterface.cpp): every exported
// function refuses from now on, a set-up or shutdown under way on another
// thread is waited for (until `deadline`), then the session is taken out:
// its engine, which the engines' part ends with the others, and which the
// caller lets go after.
std::shared_ptr<KVeltaEngine> endSession(std::chrono::steady_clock::time_point deadline);

// The engines' part (KVeltaEngine.cpp): a construction under way on another
// thread is waited for, every engine made from now on is retired from the
// start, and every live engine is ended as its destructor would end it: the
// frame work of all of them first, then the rest of each. A callback of the
// host on another thread is waited for until `deadline`.
void endEveryEngine(std::chrono::steady_clock::time_point deadline);

// How long the end of the process waits for the host's callbacks running on
// other threads, all of them together.
constexpr std::chrono::seconds kCallbackWaitAtExit{5};

// Registers the handler for a child of fork(), once for the process (the
// controller's construction and arm() call it).
void armForkedChild();

// The parts of the child's handler: the records of the controllers
// (Reciever.cpp), of the engines (KVeltaEngine.cpp) and of the C session
// (KVeltaInterface.cpp) start empty, with locks made anew; what they held is
// kept forever, never destroyed. Their locks are made anew with
// kvelta::remakeLock (AfterFork.h).
void controllersAfterFork();
void enginesAfterFork();
void sessionAfterFork();

// Keeps `object` until the process ends, never destroying it (what threads
// that are gone or stuck still hold: destroying it would join them or free
// what they use).
void keepForever(std::shared_ptr<const void> object);

}  // namespace kvelta::processexit
