// VideoLog: FFmpeg's messages during the library's own video calls, into the
// library's log; the host's own FFmpeg callback kept and handed back.
#include "VideoLog.h"

#include "KveltaLog.h"

extern "C" {
// FFmpeg's setter is defined again below, for the whole process: the
// declarations keep default visibility, so that the definition is exported.
#pragma GCC visibility push(default)
#include <libavutil/log.h>
#pragma GCC visibility pop
}

#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace kvelta::platform {

namespace {

using Callback = void (*)(void*, int, const char*, va_list);
using Setter = void (*)(Callback);

// Scopes alive on this thread.
thread_local int scopeDepth = 0;
// Whether the next piece FFmpeg gives on this thread starts a line (FFmpeg
// may give one line in several pieces).
thread_local int startsLine = 1;

// The callback the host set last (FFmpeg's default until it sets one; null
// when it set none: FFmpeg then says nothing). Read by FFmpeg's threads.
std::atomic<Callback> hostCallback{&av_log_default_callback};

void routeMessage(void* context, int level, const char* format, va_list args) {
    if (scopeDepth == 0) {
        const Callback host = hostCallback.load();
        if (host != nullptr) host(context, level, format, args);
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

// The callback lives in this library: once FFmpeg has held it, the library
// must not be unloaded (a host's dlclose would leave FFmpeg's threads
// calling into nothing).
void keepLibraryLoaded() {
    static const char anchor = 0;
    Dl_info info{};
    if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) return;
    // A second reference that is never dropped; NOLOAD: it is loaded already.
    (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

struct Routing {
    std::mutex mutex;
    // FFmpeg's own setter (the next definition after this library's).
    Setter ffmpegSetter = nullptr;
    // The host's calls of av_log_set_callback reach this library's
    // definition: the library knows the host's callback and may route.
    bool seesHost = false;
    int scopes = 0;          // VideoLogScopes alive, every thread
    bool installed = false;  // FFmpeg holds routeMessage
    bool pinned = false;

    Routing() {
        ffmpegSetter = reinterpret_cast<Setter>(::dlsym(RTLD_NEXT, "av_log_set_callback"));
        void* const first = ::dlsym(RTLD_DEFAULT, "av_log_set_callback");
        seesHost = ffmpegSetter != nullptr && first == reinterpret_cast<void*>(&av_log_set_callback);
    }
};

// Never destroyed: FFmpeg's threads and the host may call in while the
// process ends.
Routing& routing() {
    static Routing* r = new Routing();
    return *r;
}

}  // namespace

VideoLogScope::VideoLogScope() {
    ++scopeDepth;
    Routing& r = routing();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.scopes++ > 0 || !r.seesHost) return;
    if (!r.pinned) {
        keepLibraryLoaded();
        r.pinned = true;
    }
    r.ffmpegSetter(routeMessage);
    r.installed = true;
}

VideoLogScope::~VideoLogScope() {
    --scopeDepth;
    Routing& r = routing();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (--r.scopes > 0 || !r.installed) return;
    r.ffmpegSetter(hostCallback.load());  // the host's callback, handed back
    r.installed = false;
}

}  // namespace kvelta::platform

// FFmpeg's setter, for the whole process: the host's callback is recorded
// (and passed to FFmpeg at once unless the library's routing is in place;
// the routing then passes it every message outside the library's calls and
// hands it back to FFmpeg when the last of them ends).
extern "C" void av_log_set_callback(void (*callback)(void*, int, const char*, va_list)) {
    using namespace kvelta::platform;
    Routing& r = routing();
    std::lock_guard<std::mutex> lock(r.mutex);
    hostCallback.store(callback);
    if (!r.installed && r.ffmpegSetter != nullptr) r.ffmpegSetter(callback);
}
