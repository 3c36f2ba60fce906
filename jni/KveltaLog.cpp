// KveltaLog: the process-wide message handler.
#include "KveltaLog.h"

#include "AfterFork.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

struct LogSink {
    // Recursive: a handler may set another handler or log from its call.
    std::recursive_mutex mutex;
    KVLogHandler handler = nullptr;
    void* context = nullptr;
};

LogSink& sink() {
    // Never destroyed: a thread may still log while the process ends.
    static LogSink* s = new LogSink();
    return *s;
}

}  // namespace

void kvelta::afterfork::logSink() { remakeLock(sink().mutex); }

extern "C" {

void KVSetLogHandler(KVLogHandler handler, void* context) {
    LogSink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.handler = handler;
    s.context = context;
}

void KVLog(KVLogLevel level, const char* message) {
    if (message == nullptr) return;
    LogSink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.handler == nullptr) return;
    try {
        s.handler(level, message, s.context);
    } catch (...) {
        // A message is never worth the host: the exception ends here.
    }
}

void KVLogf(KVLogLevel level, const char* format, ...) {
    if (format == nullptr) return;
    LogSink& s = sink();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.handler == nullptr) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) return;
    KVLog(level, text);
}

}  // extern "C"
