// Machine: the hardware identifier of the machine the host runs on.
//
// The machine field of uname (for example "x86_64" or "aarch64"), read once
// per call. Any thread.
#pragma once

#include "../KveltaExport.h"

#include <string>

namespace kvelta::platform {

// The machine identifier; "" when the system does not tell.
KVELTA_EXPORT std::string machineIdentifier();

}  // namespace kvelta::platform
