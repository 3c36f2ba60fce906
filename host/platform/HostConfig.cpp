#include "HostConfig.h"

#include <cstdlib>

namespace kvelta::platform {

std::string HostConfig::defaultExportFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/') return std::string(data) + "/kvelta";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.local/share/kvelta";
    return "kvelta";
}

}  // namespace kvelta::platform
