/* KveltaVersion: the library's version, for C and C++ hosts.
 *
 * One version, major.minor.patch, set once in project() of the top-level
 * CMakeLists.txt, and spelt "<major>.<minor>.<patch>" ("0.1.0"):
 *   KveltaVersionString          "0.1.0" (a C string)
 *   kveltaVersion()              the same text
 *   the tools' --version         "<tool> 0.1.0"
 * and after a "v" by the engine and the analytics record:
 *   KVeltaEngine::getVersion()   "v0.1.0" (KVeltaEngine.h)
 * and as one number, for a host that compares versions:
 *   KveltaVersionNumber          major * 10000 + minor * 100 + patch, whole
 *                                (100 for 0.1.0, 10203 for 1.2.3): a newer
 *                                version has a larger number.
 * Constants of the library a program runs with (not of the header it was
 * compiled with). No state; any thread.
 *
 * A C header: usable from C and C++, the names unmangled. */
#ifndef KVELTA_VERSION_H
#define KVELTA_VERSION_H

#include "KveltaExport.h"

#ifdef __cplusplus
extern "C" {
#endif

KVELTA_EXPORT extern const double KveltaVersionNumber;
KVELTA_EXPORT extern const unsigned char KveltaVersionString[];
KVELTA_EXPORT const char* kveltaVersion(void);

#ifdef __cplusplus
}
#endif

#endif
