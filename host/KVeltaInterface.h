/* KVeltaInterface: plain exported functions for hosts that cannot hold a
 * delegate object (game engines, other languages through dlopen).
 *
 * WHAT THIS MODULE REPRESENTS
 *   One engine in polling mode, made by _KVeltaInit and kept until
 *   _KVeltaShutdown (or the process ends); the host reads every value through
 *   getters, typically once per game frame. Before _KVeltaInit every function
 *   does nothing and every getter returns 0. Two functions upload the latest
 *   camera frame into OpenGL ES textures of the calling thread's current
 *   context.
 *
 * FAILURES
 *   The functions that do something return true when it was done and false
 *   when it failed or was refused (no session yet, an argument out of range,
 *   a camera that cannot be opened, no GL context current for a texture
 *   upload, the process exiting); _KVeltaLastError
 *   then says why. A host that ignores the results keeps working as before
 *   (they were void).
 *   _KVeltaInit returns false when part of the set-up failed (e.g. the camera
 *   cannot be opened); the session is made all the same and answers its
 *   getters (its state stays 0 without frames). _KVeltaStart after which no
 *   frame can come returns false, the last error says why and the core is
 *   left as it was: the camera is not running (it could not be opened, or
 *   _KVeltaTerminate stopped it; with the set-up's failure), or the video
 *   file or picture folder given as the camera has ended (it plays once).
 *
 * END OF THE PROCESS
 *   A host may exit without _KVeltaShutdown: the session is shut down (its
 *   threads stopped and joined) when the process exits, and so is every
 *   engine a C++ host never destroyed (KVeltaEngine.h). From that moment
 *   every function that does something refuses (false, "the process is
 *   exiting") and no session is made again; a _KVeltaInit or _KVeltaShutdown
 *   under way on another thread is waited for (the first _KVeltaInit too);
 *   the getters answer until the session has ended, then give 0.
 *   - exit() on the main thread (or the end of main), whichever thread made
 *     the session: the session ends first thing, before any exit handler or
 *     static destructor, when the library was loaded on the main thread
 *     (linked, or opened there) or a session was made there.
 *   - exit() on another thread (an engine's callback included): the session
 *     ends in an exit handler the library registers once for the process,
 *     before the first set-up (_KVeltaSetCamera, _KVeltaInit or an engine's
 *     construction) makes anything. Exit handlers and static objects made
 *     after that (by the host, or by a library such as OpenCV during a
 *     set-up or on the session's frames) are destroyed before it; the
 *     library's own state, and what of OpenCV's the frame work reaches (the
 *     registries of its image decoders and video back-ends, its parallel
 *     back end), are made before it or never destroyed, so they outlive it,
 *     also while a _KVeltaInit runs on another thread. A host whose log handler (or
 *     anything its threads run) needs its own objects up to the end exits
 *     from the main thread, or calls _KVeltaShutdown first.
 *   - exit() from a log handler on one of the session's threads: that thread
 *     is not joined (it never returns); the others are, and the process ends
 *     with the code given. Not while a _KVeltaInit runs on another thread:
 *     the exit waits for that set-up, which may wait for what the handler's
 *     thread holds.
 *   Every session's and engine's frame work (camera, pushed frames) stops
 *   before any of them is ended further. A callback of the host running on
 *   another thread (a delegate, a frame observer, a task on an engine's
 *   loop) is waited for five seconds at most: an engine whose callback has
 *   not returned by then (one that waits for the exiting thread) is left as
 *   it is, its frame work stopped where it could be, and the exit goes on.
 *   exit() is not async-signal-safe, and neither is this: a signal handler
 *   that calls exit() may hang (the library's locks may be held by the
 *   thread the signal interrupted). A host that ends on a signal calls
 *   _exit() in the handler, or leaves the exit to its own loop.
 *   dlclose ends a session only when the library is really unloaded: it
 *   stays loaded while a thread that called it (the main thread included)
 *   lives. Call _KVeltaShutdown before dlclose.
 *
 * A CHILD OF fork()
 *   The child has no session: the parent's (its engine, threads and locks)
 *   is left as it is there, never ended, joined or locked; the getters give
 *   0 until the child's own _KVeltaInit, whose session starts from a clean
 *   core. Engines a C++ host inherited are retired there (KVeltaEngine.h).
 *
 * THREAD SAFETY
 *   Callable from any thread; the engine guards its own state and one mutex
 *   guards the interface's (the engine pointer, the camera setting and the
 *   flight filter); _KVeltaInit and _KVeltaShutdown run one at a time, and
 *   end the session they replace or end on their own thread, once the calls
 *   other threads make on it have returned (a getter of a polling thread
 *   never ends it, nor waits for its end). The texture functions need the
 *   caller's GL context (without one they refuse). The last error is kept per thread: each thread
 *   reads the reason of its own call that failed, whatever other threads do
 *   meanwhile. Every wait follows the library's one rule (the C++ header
 *   kvelta/platform/CallbackScope.h): called from a thread outside every
 *   callback of the library, _KVeltaTerminate (the camera stopped) and
 *   _KVeltaShutdown return only once the frame callbacks they stop have
 *   returned, and a _KVeltaInit that replaces a session returns once the
 *   previous session's camera is stopped and joined; called from inside a
 *   callback (a C++ host's delegate, frame observer or loop task), none of
 *   them waits for another callback: the session ends once the last call
 *   using it returns. From there a _KVeltaShutdown during another thread's
 *   _KVeltaInit leaves no session once that set-up ends, and a _KVeltaInit
 *   during another thread's _KVeltaInit or _KVeltaShutdown fails, saying so.
 *   The functions from _KVeltaStart to _kveltaEnableAbsolutePosition, called
 *   from a thread outside every callback while another thread or a callback
 *   ends or replaces the session (_KVeltaShutdown, _KVeltaInit, or an engine
 *   made in C++, which retires the session's), answer false (no session, or
 *   the retired engine's refusal) only once that session's camera is stopped
 *   and its frame callbacks have returned; the getters, _ResetKVStateFlag and
 *   the texture uploads only read, and wait for nothing, but for one that
 *   reads a session just as a callback shuts it down: that call may be the
 *   last using it, and so ends it, waiting for its frame callbacks.
 *   No lock is held while a camera is joined.
 *
 * A C header: usable from C and C++, the names unmangled. */
#ifndef KVELTA_INTERFACE_H
#define KVELTA_INTERFACE_H

#include "KveltaExport.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Why the most recent of these functions that returned false on the calling
 * thread failed; "" when the most recent one succeeded. Never null; valid
 * until the thread's next call of an exported function, which replaces or
 * clears the text and may free it. Call the function first and keep its
 * result, then read this and copy the text before the next call: not both in
 * one expression, as printf("%d %s", _KVeltaStart(true), _KVeltaLastError()),
 * whose arguments may be worked out in either order. */
KVELTA_EXPORT const char* _KVeltaLastError(void);

/* The camera _KVeltaInit opens: "/dev/videoN", "N", a video file or a folder
 * of pictures (null or empty: the first camera). Call before _KVeltaInit. */
KVELTA_EXPORT bool _KVeltaSetCamera(const char* camera);

/* Makes the session (replacing an earlier one); false when part of the
 * set-up failed (see FAILURES). */
KVELTA_EXPORT bool _KVeltaInit(bool unused);
/* Ends the engine (its camera, threads and values) on the calling thread:
 * when it returns the camera is closed and the session's threads have ended.
 * A call under way on another thread finishes first (it is waited for); one
 * made from now on answers as before _KVeltaInit. The functions do nothing
 * again until the next _KVeltaInit. */
KVELTA_EXPORT void _KVeltaShutdown(void);
KVELTA_EXPORT bool _KVeltaStart(bool autoStart);
KVELTA_EXPORT bool _KVeltaPause(void);
KVELTA_EXPORT bool _KVeltaStop(void);
KVELTA_EXPORT bool _KVeltaTerminate(void);
KVELTA_EXPORT bool _KVeltaReset(void);
KVELTA_EXPORT bool _KVeltaEnableDirections(bool on);
KVELTA_EXPORT bool _KVeltaEnableJoystick(bool on);
KVELTA_EXPORT bool _KVeltaEnableCursor(bool on);
/* The arguments are ignored: directions with sensitivity 90, no centre zone
 * and 500 levels. */
KVELTA_EXPORT bool _KVeltaSetDirections(int unused1, bool unused2, float unused3, float unused4);
/* Refused unless the sensitivity is positive and every argument finite. */
KVELTA_EXPORT bool _KVeltaSetCursor(float sensitivity, float horizontalInitialPercent, float verticalInitialPercent);
/* The arguments are ignored: switches the absolute position on. */
KVELTA_EXPORT bool _kveltaEnableAbsolutePosition(bool unused1, float unused2, float unused3);

KVELTA_EXPORT int _GetKVDirectionsUpdateX(void);
/* The vertical direction turned upward and scaled: -y x 1.8 below zero,
 * x 1.4 above. */
KVELTA_EXPORT int _GetKVDirectionsUpdateY(void);
/* The vertical flight value: filtered directions y / 500, damped by the
 * horizontal direction, low-pass filtered (gain 0.05). */
KVELTA_EXPORT float _GetFlightY(void);
KVELTA_EXPORT int _GetKVJoystickUpdateX(void);
KVELTA_EXPORT int _GetKVJoystickUpdateY(void);
KVELTA_EXPORT int _GetKVCursorUpdateX(void);
KVELTA_EXPORT int _GetKVCursorUpdateY(void);
KVELTA_EXPORT bool _GetKVStateFlag(void);
KVELTA_EXPORT void _ResetKVStateFlag(void);
/* 0 stopped or lost, 1 detection frame, 2 tracking, 3 holding. */
KVELTA_EXPORT int _GetKVStateUpdate(void);
/* True once a video file or picture folder given as the camera has ended and
 * the getters hold the values of its last frame; false for a live camera. */
KVELTA_EXPORT bool _GetKVStreamEnded(void);
KVELTA_EXPORT float _kveltaGetAbsolutePositionUpdateX(void);
/* The absolute position's y, negated. */
KVELTA_EXPORT float _kveltaGetAbsolutePositionUpdateY(void);
/* Always 8. */
KVELTA_EXPORT float _kveltaGetAbsolutePositionZvalue(void);
KVELTA_EXPORT int _KveltaFrameWidth(void);
KVELTA_EXPORT int _KveltaFrameHeight(void);
/* Uploads the latest frame as a grey RGB image into `texture` (GL_TEXTURE_2D).
 * The first call enables the frame copy (its upload has no content).
 * False, with nothing uploaded, before a frame came ("no frame to upload
 * yet") or when no GL context is current on the calling thread (the last
 * error says so); the same for _KVeltaBindTextureYCbCr. */
KVELTA_EXPORT bool _KVeltaBindTexture(unsigned int texture);
/* Uploads the luma (GL_LUMINANCE, width x height) and the interleaved chroma
 * (GL_LUMINANCE_ALPHA, width/2 x height/2) of the latest frame. */
KVELTA_EXPORT bool _KVeltaBindTextureYCbCr(unsigned int lumaTexture, unsigned int chromaTexture);
KVELTA_EXPORT void _KveltaGameStarted(void);
KVELTA_EXPORT void _KveltaGameEnded(void);

#ifdef __cplusplus
}
#endif

#endif
