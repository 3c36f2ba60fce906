// ToolError: how the command-line tools end a run on an error.
//
// WHAT THIS MODULE REPRESENTS
//   A tool's work throws ToolError (through fail()) where it cannot go on;
//   its main catches it, and any other exception, and prints one line with
//   reportFailure(): the tool's name and the message's first line (an OpenCV
//   message ends in a line break of its own), after what standard output
//   holds. The outputs not yet put in place are removed on the way out, by
//   their owners' destructors (OutputTargets.h).
#pragma once

#include <stdexcept>
#include <string>

namespace kvtool {

// The exit status of a run refused for its arguments.
constexpr int kUsageExitStatus = 2;

struct ToolError : std::runtime_error {
    ToolError(const std::string& message, int exitCode) : std::runtime_error(message), code(exitCode) {}
    int code;  // the tool's exit status
};

// Ends the run with `message` and exit status `code`.
[[noreturn]] void fail(const std::string& message, int code = 1);

// Prints "<tool>: <message's first line>" on standard error; returns `code`.
int reportFailure(const char* tool, const std::string& message, int code);

}  // namespace kvtool
