// Library version, also exported for hosts. The build passes the version of
// the top-level CMakeLists.txt (project()) as KVELTA_VERSION,
// KVELTA_VERSION_NUMBER and KVELTA_VERSION_STRING.
#include "KveltaVersion.h"

#ifndef KVELTA_VERSION_NUMBER
#error "KVELTA_VERSION_NUMBER is set by the build (CMakeLists.txt, project VERSION)"
#endif

extern "C" {
const double KveltaVersionNumber = KVELTA_VERSION_NUMBER;
const unsigned char KveltaVersionString[] = KVELTA_VERSION_STRING;
}

const char* kveltaVersion() { return KVELTA_VERSION; }
