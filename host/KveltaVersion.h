// The library's version: one number, set in the top-level CMakeLists.txt
// (project VERSION), from which the exported symbols, the engine's
// getVersion and the tools' --version are all derived. No state; any thread.
#pragma once

#include "KveltaExport.h"

extern "C" {
// major.minor as a number, e.g. 0.1 for version 0.1.0.
KVELTA_EXPORT extern const double KveltaVersionNumber;
// "kvelta <major.minor.patch>".
KVELTA_EXPORT extern const unsigned char KveltaVersionString[];
}

// "<major.minor.patch>", e.g. "0.1.0".
KVELTA_EXPORT const char* kveltaVersion();
