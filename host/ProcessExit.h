// ProcessExit: the host layer's part in the end of the process.
//
// WHAT THIS MODULE REPRESENTS
//   A host may exit (exit(), the end of main) while sessions still run: the
//   C session of the exported functions and any engine it never destroyed.
//   Their threads are stopped and joined before what they use is torn down,
//   and nothing is made again once that has begun. One hook does it, at most
//   once to any effect: the C session's part, then the engines' part. It
//   runs from the first of:
//   - the main thread's guard: exit() there (or the end of main) runs the
//     destructors of that thread's thread-local objects before any exit
//     handler or static destructor, so the sessions end while everything
//     they use still exists. Armed when the library is loaded on the main
//     thread (linked, or opened there), and by any set-up made there;
//   - the library's exit handler (also run when the library is unloaded),
//     for an exit from another thread (an engine's callback included). It is
//     registered once for the process, before the first set-up makes
//     anything, so it waits for that set-up too. Exit handlers and static
//     objects made after it (by the host, or by a library such as OpenCV
//     during a set-up or on the sessions' frames) are destroyed before it
//     runs; the library's own state is made before it or never destroyed,
//     and so are the registries of OpenCV's image decoders and video
//     back-ends, which the camera threads read: they outlive it.
//
// THREAD SAFETY
//   Any thread. Not installed.
#pragma once

namespace kvelta::processexit {

// Arms the end of the process before a set-up (an engine's construction,
// _KVeltaSetCamera, _KVeltaInit) makes anything: registers the library's
// exit handler (once for the process) and, on the main thread, arms that
// thread's guard.
void arm();

// The C session's part of the hook (KVeltaInterface.cpp): every exported
// function refuses from now on, a set-up or shutdown under way on another
// thread is waited for, then the session ends.
void endSession();

// The engines' part (KVeltaEngine.cpp): a construction under way on another
// thread is waited for, every live engine is ended as its destructor would
// end it, and every engine made from now on is retired from the start.
void endEveryEngine();

}  // namespace kvelta::processexit
