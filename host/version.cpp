// The library's version, also exported for hosts. The build passes the
// version of the top-level CMakeLists.txt (project()) as KVELTA_VERSION
// ("major.minor.patch") and KVELTA_VERSION_NUMBER (major * 10000 +
// minor * 100 + patch).
#include "KveltaVersion.h"

#if !defined(KVELTA_VERSION) || !defined(KVELTA_VERSION_NUMBER)
#error "KVELTA_VERSION and KVELTA_VERSION_NUMBER are set by the build (CMakeLists.txt, project VERSION)"
#endif

extern "C" {
const double KveltaVersionNumber = KVELTA_VERSION_NUMBER;
const unsigned char KveltaVersionString[] = KVELTA_VERSION;

const char* kveltaVersion(void) { return KVELTA_VERSION; }
}
