// LibraryThread: an exit() called on one of the library's own threads (from
// a callback or a log handler it runs) ends the library's sessions first
// thing, as an exit on the main thread does.
//
// WHAT THIS MODULE REPRESENTS
//   exit() destroys the calling thread's thread-local objects before it runs
//   any exit handler or static destructor. A thread of the library (an event
//   loop's, a camera's, a motion source's) marks itself for the length of
//   its work with a LibraryThreadScope; an exit() called on it before the
//   scope ends runs the exit hook there, while everything the sessions use
//   still exists. A thread that ends normally leaves the scope first and
//   runs nothing. The host layer sets the hook (ProcessExit.h); without one
//   nothing runs.
//
// THREAD SAFETY
//   Any thread. Not installed.
#pragma once

namespace kvelta::platform {

// The hook an exit() on a marked thread runs first thing (null: none).
void setLibraryThreadExitHook(void (*hook)());

// Marks the calling thread as the library's until the scope ends.
class LibraryThreadScope {
public:
    LibraryThreadScope();
    ~LibraryThreadScope();
    LibraryThreadScope(const LibraryThreadScope&) = delete;
    LibraryThreadScope& operator=(const LibraryThreadScope&) = delete;
};

}  // namespace kvelta::platform
