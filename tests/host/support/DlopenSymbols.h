/* DlopenSymbols: the library's plain functions looked up in a copy of it
 * opened with dlopen, for the C test programs that load it either way.
 * Each failure ends the program with status 2 and one line naming it. */
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Opens `library` (RTLD_NOW | RTLD_LOCAL). */
static inline void* kvtestOpenLibrary(const char* program, const char* library) {
    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "%s: cannot open %s: %s\n", program, library, dlerror());
        exit(2);
    }
    return lib;
}

/* The symbol `name` of `lib`. */
static inline void* kvtestNeed(const char* program, void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (p == NULL) {
        fprintf(stderr, "%s: %s not found: %s\n", program, name, dlerror());
        exit(2);
    }
    return p;
}

/* Sets the function pointer `field` to the symbol `name` of `lib`. POSIX
 * makes dlsym's result convertible to a function pointer; ISO C has no cast
 * between the two, so the bits are copied. */
#define KVTEST_NEED_FUNCTION(program, lib, field, name) \
    do {                                                \
        void* p_ = kvtestNeed(program, lib, name);      \
        memcpy(&(field), &p_, sizeof(field));           \
    } while (0)
