/* KveltaLog: where the libraries' messages go.
 *
 * WHAT THIS MODULE REPRESENTS
 *   The libraries never write to the standard streams themselves. What they
 *   have to say beyond the values and error texts of their interfaces (a
 *   request a file camera ignores, diagnostics behind a debugging switch)
 *   goes to one process-wide handler the host may set. None is set at the
 *   start: the messages are dropped. A host that wants them on its console
 *   sets a handler that prints them; the tools do. What the libraries under
 *   OpenCV (FFmpeg, the picture decoders) say about a file does not come
 *   here: it follows the process's own settings, which are the host's.
 *
 * STATE
 *   The handler and its context pointer, process-wide.
 *
 * THREAD SAFETY
 *   Any thread. Messages come from any of the libraries' threads, one at a
 *   time: the handler is called with the log's own lock held, so calls never
 *   overlap, and once KVSetLogHandler returns the previous handler is neither
 *   running nor called again (its context may be freed). The handler may call
 *   KVSetLogHandler and KVLog; it must not call the libraries' other
 *   functions (a message may come from inside them, with their locks held),
 *   nor wait for another thread that logs. An exception a C++ handler throws
 *   is dropped at the call.
 *
 * A C header: usable from C and C++, the names unmangled. */
#ifndef KVELTA_LOG_H
#define KVELTA_LOG_H

#include "KveltaExport.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KVLogLevel {
    KVLogDebug = 0,    /* diagnostics behind a debugging switch */
    KVLogInfo = 1,     /* a request the input cannot take (it goes on without it) */
    KVLogWarning = 2,  /* something was lost or refused; the interface reports it too */
    KVLogError = 3
} KVLogLevel;

/* One message: a line of text without its end-of-line, valid during the
 * call only. `context` is the pointer given with the handler. */
typedef void (*KVLogHandler)(KVLogLevel level, const char* message, void* context);

/* Sets the handler (null: messages are dropped, the default). */
KVELTA_EXPORT void KVSetLogHandler(KVLogHandler handler, void* context);

/* Hands a message to the handler, if one is set (a null message is dropped). */
KVELTA_EXPORT void KVLog(KVLogLevel level, const char* message);

/* The same with the message formatted as by printf (nothing is formatted
 * while no handler is set); a message longer than 1,023 bytes is cut. */
#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 2, 3)))
#endif
KVELTA_EXPORT void KVLogf(KVLogLevel level, const char* format, ...);

#ifdef __cplusplus
}
#endif

#endif
