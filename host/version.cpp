// Library version, also exported for hosts. The build passes the version of
// the top-level CMakeLists.txt (project()) as KVELTA_VERSION_NUMBER and
// KVELTA_VERSION_STRING.
#ifndef KVELTA_VERSION_NUMBER
#error "KVELTA_VERSION_NUMBER is set by the build (CMakeLists.txt, project VERSION)"
#endif

extern "C" {
extern const double KveltaVersionNumber;
extern const unsigned char KveltaVersionString[];
const double KveltaVersionNumber = KVELTA_VERSION_NUMBER;
const unsigned char KveltaVersionString[] = KVELTA_VERSION_STRING;
}
