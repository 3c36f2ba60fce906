#include "ToolError.h"

#include <iostream>

namespace kvtool {

void fail(const std::string& message, int code) { throw ToolError(message, code); }

int reportFailure(const char* tool, const std::string& message, int code) {
    std::cout.flush();
    std::cerr << tool << ": " << message.substr(0, message.find('\n')) << std::endl;
    return code;
}

}  // namespace kvtool
