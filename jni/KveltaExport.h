/* KveltaExport: the mark of the libraries' interface.
 *
 * The shared libraries are built with hidden visibility, so only what is
 * marked KVELTA_EXPORT is visible to a program that links them or opens them
 * with dlopen: functions, variables, and classes whose members, virtual table
 * and type information a program needs (a class it derives from or creates).
 * Everything else stays inside the library, where calls bind directly.
 * KVELTA_LOCAL keeps a class nested in an exported one (its private
 * implementation, defined in a source file) inside the library: a nested
 * class takes the visibility of the class around it otherwise.
 *
 * The libraries are ELF shared objects built by GCC or Clang: one attribute
 * serves both building and using them, and the static variant the project's
 * tests link ignores it. Plain C, so C headers use it too. No state. */
#ifndef KVELTA_EXPORT_H
#define KVELTA_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KVELTA_EXPORT __attribute__((visibility("default")))
#define KVELTA_LOCAL __attribute__((visibility("hidden")))
#else
#define KVELTA_EXPORT
#define KVELTA_LOCAL
#endif

#endif
