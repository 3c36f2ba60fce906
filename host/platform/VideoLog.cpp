// VideoLog: FFmpeg's messages during the library's own video calls, into the
// library's log.
#include "VideoLog.h"

#include "KveltaLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace kvelta::platform {

namespace {

// Scopes alive on this thread.
thread_local int scopeDepth = 0;
// Whether the next piece FFmpeg gives on this thread starts a line (FFmpeg
// may give one line in several pieces).
thread_local int startsLine = 1;

void routeMessage(void* context, int level, const char* format, va_list args) {
    if (scopeDepth == 0) {
        av_log_default_callback(context, level, format, args);
        return;
    }
    if (level > av_log_get_level()) return;
    char line[1024];
    av_log_format_line2(context, level, format, args, line, sizeof line, &startsLine);
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ')) line[--n] = '\0';
    if (n == 0) return;
    KVLogf(level <= AV_LOG_ERROR ? KVLogWarning : KVLogInfo, "video library: %s", line);
}

// The callback lives in this library: once FFmpeg holds it, the library
// must not be unloaded (a host's dlclose would leave FFmpeg calling into
// nothing).
void keepLibraryLoaded() {
    static const char anchor = 0;
    Dl_info info{};
    if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return;
    // A second reference that is never dropped; NOLOAD: it is loaded already.
    (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

void installOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        keepLibraryLoaded();
        av_log_set_callback(routeMessage);
    });
}

}  // namespace

VideoLogScope::VideoLogScope() {
    installOnce();
    ++scopeDepth;
}

VideoLogScope::~VideoLogScope() { --scopeDepth; }

}  // namespace kvelta::platform
