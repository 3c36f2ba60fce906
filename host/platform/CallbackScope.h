// CallbackScope: whether the calling thread runs inside one of the
// library's callbacks. Every wait of the host layer is decided by it.
//
// THE RULE
//   A call made on a thread that runs inside any of the library's callbacks
//   never waits for another callback. The callbacks are the frame observer
//   and the recorder (Reciever::setFrameObserver and setFrameRecorder, which
//   a MovieRecording attached to a controller takes), the delegate's calls
//   (also those of a manual display link's tick, on the host's thread
//   calling KVeltaEngine::tickDisplayLink) and every task an engine's event
//   loop runs (results, display-link ticks, the end of a file camera, a task
//   the host posted there), the result observer, a recording's blocks, and a
//   frame source's frame callback and end handler. Such a call does at once
//   what stops things (no frame, result, tick or call starts after it where
//   it promises so) and leaves the rest (joining a thread, freeing what a
//   callback still uses) to the callback that leaves last: what a callback
//   may still be using is kept alive by a shared owner until it returns.
//
//   A call made on a thread outside every callback (a host thread, or a
//   library thread between two callbacks) waits for every callback its call
//   stops, always, whatever those callbacks do meanwhile: stopSensors(),
//   close(), destroying or replacing an engine, setDelegate(),
//   setResultObserver(), setFrameObserver() and setFrameRecorder() return
//   only once the callbacks they stop or replace have returned, and a call
//   that an engine refuses because it was replaced or is ending (also while
//   its successor is still being made) once every callback of that engine
//   has.
//
//   So no two calls ever wait for each other: only threads outside every
//   callback wait, and only for callbacks, which wait for nothing. (A
//   callback that waits for a host thread by the host's own means, such as
//   the host's own lock or condition, can still hang that host thread: the
//   library cannot see that wait.)
//
//   The end of the process is the one bounded wait: exit() ends every engine
//   and waits a few seconds at most for a callback on another thread
//   (KVeltaInterface.h, END OF THE PROCESS).
//
// FOR A HOST-WRITTEN FRAME SOURCE
//   FrameSource::stop() follows the rule: from a thread where
//   insideCallback() is true it must not wait for the source's callback (end
//   the run, and join its thread later or let it end by itself). The
//   controller marks its frame callback and end handler as callbacks, so a
//   source need not mark them itself.
//
// THREAD SAFETY
//   Per thread: each thread reads and counts its own scopes.
#pragma once

#include "../KveltaExport.h"

namespace kvelta::platform {

// True while the calling thread runs inside one of the library's callbacks
// (a CallbackScope is alive on it).
KVELTA_EXPORT bool insideCallback();

// Marks the calling thread as inside a callback for its lifetime; scopes
// nest. The library puts one around every call it makes into host code.
class KVELTA_EXPORT CallbackScope {
public:
    CallbackScope();
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

}  // namespace kvelta::platform
