// HostVideoLog: FFmpeg's log callback set as a host sets it, for the tests of
// the library's video reads and writes. FFmpeg's messages follow the
// process's settings, which are the host's: a host that wants them off
// standard error sets its own callback, and this one keeps what it hears.
// One at a time (FFmpeg has one callback for the process); FFmpeg's default
// callback is set again when it ends.
#pragma once

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace hosttest {

class HostVideoLog {
public:
    HostVideoLog() {
        {
            std::lock_guard<std::mutex> lock(record().mutex);
            record().lines.clear();
        }
        av_log_set_callback(&HostVideoLog::hear);
    }
    ~HostVideoLog() { av_log_set_callback(av_log_default_callback); }
    HostVideoLog(const HostVideoLog&) = delete;
    HostVideoLog& operator=(const HostVideoLog&) = delete;

    // The messages heard that contain `text`.
    std::size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(record().mutex);
        std::size_t n = 0;
        for (const std::string& line : record().lines) n += line.find(text) != std::string::npos;
        return n;
    }

private:
    struct Record {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    static Record& record() {
        static Record r;
        return r;
    }
    static void hear(void*, int, const char* format, va_list args) {
        char text[1024];
        std::vsnprintf(text, sizeof text, format, args);
        std::lock_guard<std::mutex> lock(record().mutex);
        record().lines.emplace_back(text);
    }
};

}  // namespace hosttest
