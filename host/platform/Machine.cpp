/*
 * Returns uname's machine field, or an empty string when uname fails.
 */
#include "Machine.h"

#include <sys/utsname.h>

namespace kvelta::platform {

std::string machineIdentifier() {
    struct utsname name {};
    if (::uname(&name) != 0) return {};
    return std::string(name.machine);
}

}  // namespace kvelta::platform
