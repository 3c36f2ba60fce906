#include "TrackOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kvtrack {

namespace {

// A whole decimal number in [minimum, maximum], or false.
bool parseInteger(const std::string& text, long minimum, long maximum, long& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size()) return false;
    if (v < minimum || v > maximum) return false;
    out = v;
    return true;
}

// A finite decimal number, or false.
bool parseNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace

const char* trackUsage() {
    return "usage: kvelta-track INPUT [--json OUT.jsonl | --json -] [--video OUT.mp4] [--orientation O] "
           "[--zoom Z] [--non-strict] [--frames N] [--alerts] [--no-restart] [--eye-movement] [--controls] "
           "[--no-drift-guard] [--self-check N] | --version";
}

ParsedArguments parseTrackArguments(const std::vector<std::string>& args) {
    ParsedArguments p;
    TrackOptions& o = p.options;
    auto failWith = [&p](const std::string& message) {
        p.error = message;
        return p;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "-h" || a == "--help") {
            p.help = true;
            return p;
        }
        if (a == "--version") {
            p.version = true;
            return p;
        }
        if (a == "--non-strict") { o.nonStrict = true; continue; }
        if (a == "--controls") { o.controls = true; continue; }
        if (a == "--alerts") { o.alerts = true; continue; }
        if (a == "--no-restart") { o.restart = false; continue; }
        if (a == "--eye-movement") { o.eyeMovement = true; continue; }
        if (a == "--no-drift-guard") { o.driftGuard = false; continue; }
        if (a == "--json" || a == "--video" || a == "--orientation" || a == "--zoom" || a == "--frames" ||
            a == "--self-check") {
            if (!hasValue) return failWith(a + " needs a value");
            const std::string& v = args[++i];
            if (a == "--json") {
                if (v.empty()) return failWith("--json needs a file name or -");
                o.jsonPath = v;
            } else if (a == "--video") {
                if (v.empty() || v == "-") return failWith("--video needs a file name");
                o.videoPath = v;
            } else if (a == "--orientation") {
                long n = 0;
                if (!parseInteger(v, 1, 4, n)) return failWith("--orientation must be 1, 2, 3 or 4, not '" + v + "'");
                o.orientation = static_cast<int>(n);
            } else if (a == "--zoom") {
                double z = 0;
                if (!parseNumber(v, z)) return failWith("--zoom must be a number, not '" + v + "'");
                if (z < 1.0) return failWith("--zoom must be at least 1 (got " + v + ")");
                if (z > 16.0) return failWith("--zoom must be at most 16 (got " + v + ")");
                o.zoom = z;
            } else if (a == "--self-check") {
                long n = 0;
                if (!parseInteger(v, 1, 1000000L, n))
                    return failWith("--self-check must be a whole number of frames >= 1, not '" + v + "'");
                o.selfCheckEvery = n;
            } else {
                long n = 0;
                if (!parseInteger(v, 1, 1000000000L, n)) return failWith("--frames must be a whole number >= 1, not '" + v + "'");
                o.maxFrames = n;
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-') return failWith("unknown option " + a);
        if (!o.input.empty()) return failWith("more than one input ('" + o.input + "' and '" + a + "')");
        if (a.empty()) return failWith("the input is an empty name");
        o.input = a;
    }
    if (o.input.empty()) return failWith("no input given");
    if (!o.jsonPath.empty() && o.jsonPath == o.videoPath) return failWith("--json and --video name the same file");
    return p;
}

}  // namespace kvtrack
