// kvelta-track's command line.
//
//   kvelta-track INPUT [--json OUT.jsonl | --json -] [--video OUT.mp4]
//                [--orientation O] [--zoom Z] [--non-strict] [--frames N]
//                [--alerts] [--no-restart] [--eye-movement] [--controls] [--no-drift-guard]
//                [--self-check N] [--keep-partial]
//   kvelta-track --version
//
// Options take their value as `--opt value` or `--opt=value`; `--` ends the
// options (an input named like an option follows it). Parsing never exits: it
// returns the options or one line saying what is wrong, so that the tool and
// its tests share it.
#pragma once

#include <string>
#include <vector>

namespace kvtrack {

struct TrackOptions {
    std::string input;        // video file, picture, folder of pictures, /dev/videoN or a camera index
    std::string jsonPath;     // empty: no JSON; "-": standard output
    std::string videoPath;    // empty: no annotated video
    int orientation = 0;      // 1..4; 0: the default for the frame's shape
    double zoom = 1.0;        // >= 1: the centre 1/zoom of each frame is what the core sees
    bool nonStrict = false;   // the core's non-strict mode
    long maxFrames = -1;      // -1: every frame
    bool alerts = false;      // switch the alert logic on and print its codes
    bool restart = true;      // detect again after a loss or a failed detection
    bool eyeMovement = false; // iris movement and eye-movement type (the eye search then allows extreme movements)
    bool driftGuard = true;   // the core's drift guard (QPEXsetDriftGuard)
    long selfCheckEvery = 0;  // > 0: compare every N-th frame with a fresh detection (a video file only)
    bool controls = false;    // the engine's joystick, cursor, directions, gestures and absolute position
    bool keepPartial = false; // a run stopped by a signal puts the output of the frames done in place
};

struct ParsedArguments {
    TrackOptions options;
    std::string error;  // empty when the arguments are usable
    bool help = false;  // -h / --help: print trackHelp() and stop
    bool version = false;  // --version: print the version and stop
};

// The usage line, as --help prints it and as a wrong argument's line ends.
const char* trackUsage();
// The --help text: the usage and a line per option.
std::string trackHelp();

// Parses the arguments after the program name.
ParsedArguments parseTrackArguments(const std::vector<std::string>& args);

// The endings of the names --video writes (the container each stands for),
// as a message lists them: ".mp4, .m4v, .mov, .avi or .mkv".
extern const char* const kVideoNames;
// True when `path` ends in one of them (in either case).
bool isVideoName(const std::string& path);

}  // namespace kvtrack
