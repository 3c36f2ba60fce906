/*
 * Turns kvelta-track's argument list into TrackOptions. A TrackCommandLine binds each option to a
 * text or flag field of TrackOptionTexts, and the shared CommandLine parser fills those fields.
 * parseTrackArguments then checks each given value and copies it into the options, or stops at the
 * first problem with one error line in ParsedArguments. Numbers pass through parseInteger and
 * parseNumber, which accept the whole text as one value or nothing.
 */
#include "TrackOptions.h"

#include "CommandLine.h"

#include <kvelta/platform/MovieWriter.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kvtrack {

namespace {

// A whole decimal number in [minimum, maximum], or false.
bool parseInteger(const std::string& text, long minimum, long maximum, long& out) {
    // strtol on "" reads nothing and leaves `end` at the start, which equals the text's end, so
    // without this check an empty value would pass as 0.
    if (text.empty()) return false;
    // strtol sets errno to ERANGE on overflow but never clears it, so a stale value must not be
    // mistaken for this call's.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // A value with trailing text, such as "3x", leaves `end` on the 'x' and is refused.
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
    // strtod accepts "inf" and "nan" without setting errno, so isfinite refuses them here.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

}  // namespace

const char* trackUsage() { return "usage: kvelta-track [OPTIONS] [--] INPUT"; }

const char* const kVideoNames = ".mp4, .m4v, .mov, .avi or .mkv";

// The names the library's movie writer writes and checks when it finishes.
bool isVideoName(const std::string& path) { return kvelta::platform::OpenCvMovieWriter::takesName(path); }

namespace {

// The options as text, before they are checked.
struct TrackOptionTexts {
    std::string json, video, orientation, zoom, frames, selfCheck;
    bool nonStrict = false, controls = false, alerts = false, noRestart = false, eyeMovement = false,
         noDriftGuard = false, keepPartial = false;
};

// kvelta-track's command line, reading into `t`.
class TrackCommandLine : public kvtool::CommandLine {
public:
    explicit TrackCommandLine(TrackOptionTexts& t);
};

// Registers each option on the base parser, bound to a field of `t`; parse() fills those fields,
// so `t` must outlive the parser.
TrackCommandLine::TrackCommandLine(TrackOptionTexts& t)
    : kvtool::CommandLine("kvelta-track", "kvelta-track: eye tracking on a video, pictures or a camera",
                          trackUsage(), "INPUT",
                          "video file, picture, folder of pictures, /dev/videoN or camera index N") {
    kvtool::CommandLine& cl = *this;
    cl.addText("--json", t.json, "OUT.jsonl|-", "write one JSON line per frame to OUT.jsonl (-: standard output)");
    cl.addText("--video", t.video, "OUT.mp4", "write an annotated copy of the input");
    cl.addText("--orientation", t.orientation, "O",
               "device orientation 1..4 (default: 4 for a landscape frame, 1 for a portrait one)");
    cl.addText("--zoom", t.zoom, "Z", "hand the core the centre 1/Z of each frame, Z from 1 to 16 (default 1)");
    cl.addFlag("--non-strict", t.nonStrict, "the core's non-strict mode (relaxes the accurate iris search)");
    cl.addText("--frames", t.frames, "N", "stop after N frames");
    cl.addFlag("--alerts", t.alerts, "switch the alert logic on and print its codes");
    cl.addFlag("--no-restart", t.noRestart, "do not detect again after a loss or a failed detection");
    cl.addFlag("--eye-movement", t.eyeMovement, "iris movement and eye-movement type outputs");
    cl.addFlag("--controls", t.controls, "the engine's joystick, cursor, directions, gestures and position");
    cl.addFlag("--no-drift-guard", t.noDriftGuard, "switch the core's drift guard off");
    cl.addText("--self-check", t.selfCheck, "N",
               "compare every N-th frame with a fresh detection by kvelta-detect (a video file)");
    cl.addFlag("--keep-partial", t.keepPartial,
               "a run stopped by a signal keeps the output of the frames done");
}

}  // namespace

// The help text only needs the registrations, so it is built from a throwaway set of texts.
std::string trackHelp() {
    TrackOptionTexts texts;
    return TrackCommandLine(texts).help();
}

ParsedArguments parseTrackArguments(const std::vector<std::string>& args) {
    ParsedArguments p;
    TrackOptions& o = p.options;
    // Each call returns a copy of `p` with the error set; the options filled so far come along but
    // are not to be used.
    auto failWith = [&p](const std::string& message) {
        p.error = message;
        return p;
    };
    TrackOptionTexts t;
    TrackCommandLine cl(t);
    const kvtool::CommandLineOutcome parsed = cl.parse(args);
    p.help = parsed.help;
    p.version = parsed.version;
    // Help and version win over any error in the same command line.
    if (p.help || p.version) return p;
    if (!parsed.error.empty()) return failWith(parsed.error);
    if (parsed.inputs.size() > 1)
        return failWith("more than one input ('" + parsed.inputs[0] + "' and '" + parsed.inputs[1] + "')");
    // Tells whether the option appeared at all, so "--json=" (given but empty) is told apart from
    // no --json.
    auto given = [&cl](const char* name) { return cl.app().count(name) > 0; };
    // The values are checked before the input is looked for: an option given
    // last without its value takes the input as its value, and then it is
    // the value that is said to be missing.
    auto badValue = [&](const char* option, const std::string& problem) {
        return failWith(parsed.badValueLine(option, problem));
    };

    if (given("--json")) {
        if (t.json.empty()) return failWith("--json needs a file name or -");
        o.jsonPath = t.json;
    }
    if (given("--video")) {
        // "-" is refused because the video cannot go to standard output.
        if (t.video.empty() || t.video == "-") return failWith("--video needs a file name");
        o.videoPath = t.video;
    }
    if (given("--orientation")) {
        long n = 0;
        if (!parseInteger(t.orientation, 1, 4, n))
            return badValue("--orientation", "--orientation must be 1, 2, 3 or 4, not '" + t.orientation + "'");
        o.orientation = static_cast<int>(n);
    }
    if (given("--zoom")) {
        double z = 0;
        if (!parseNumber(t.zoom, z)) return badValue("--zoom", "--zoom must be a number, not '" + t.zoom + "'");
        // A value that parses but is out of range gets its own line, for example "--zoom 0.5"
        // reports "must be at least 1 (got 0.5)".
        if (z < 1.0) return failWith("--zoom must be at least 1 (got " + t.zoom + ")");
        if (z > 16.0) return failWith("--zoom must be at most 16 (got " + t.zoom + ")");
        o.zoom = z;
    }
    if (given("--frames")) {
        long n = 0;
        // "0", "-3" and "2.5" are all refused, while "280" gives maxFrames 280.
        if (!parseInteger(t.frames, 1, 1000000000L, n))
            return badValue("--frames", "--frames must be a whole number >= 1, not '" + t.frames + "'");
        o.maxFrames = n;
    }
    if (given("--self-check")) {
        long n = 0;
        if (!parseInteger(t.selfCheck, 1, 1000000L, n))
            return badValue("--self-check", "--self-check must be a whole number of frames >= 1, not '" + t.selfCheck + "'");
        o.selfCheckEvery = n;
    }
    if (parsed.inputs.empty() || parsed.inputs[0].empty()) return failWith(parsed.noInputLine("no input given"));
    o.input = parsed.inputs[0];
    o.nonStrict = t.nonStrict;
    o.controls = t.controls;
    o.alerts = t.alerts;
    // The flags say "no-", so they are inverted into positive options that default to on.
    o.restart = !t.noRestart;
    o.eyeMovement = t.eyeMovement;
    o.driftGuard = !t.noDriftGuard;
    o.keepPartial = t.keepPartial;
    // Two empty paths never match here, because jsonPath must be non-empty; a "-" for --json
    // cannot match either, since --video refuses "-".
    if (!o.jsonPath.empty() && o.jsonPath == o.videoPath) return failWith("--json and --video name the same file");
    // The video writer picks the container by the name's ending.
    if (!o.videoPath.empty() && !isVideoName(o.videoPath))
        return failWith("--video '" + o.videoPath + "' does not end in " + std::string(kVideoNames) +
                        ", the formats the video can be written in");
    return p;
}

}  // namespace kvtrack
