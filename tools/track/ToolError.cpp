/*
 * Makes fail() throw a ToolError, and makes reportFailure() flush standard output before writing
 * the message's first line through reportLine().
 */
#include "ToolError.h"

#include "StopSignal.h"

#include <iostream>

namespace kvtool {

void fail(const std::string& message, int code) { throw ToolError(message, code); }

int reportFailure(const char* tool, const std::string& message, int code) {
    std::cout.flush();
    reportLine(std::string(tool) + ": " + message.substr(0, message.find('\n')));
    return code;
}

}  // namespace kvtool
