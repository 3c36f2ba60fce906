/* KveltaExport: the mark of the libraries' interface.
 *
 * The shared libraries are built with hidden visibility, so only what is
 * marked KVELTA_EXPORT is visible to a program that links them or opens them
 * with dlopen: functions, variables, and classes whose members, virtual table
 * and type information a program needs (a class it derives from or creates).
 * Everything else stays inside the library, where calls bind directly.
 *
 * The libraries are ELF shared objects built by GCC or Clang: one attribute
 * serves both building and using them, and the static variant the project's
 * tests link ignores it. Plain C, so C headers use it too. No state. */
#ifndef KVELTA_EXPORT_H
#define KVELTA_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KVELTA_EXPORT __attribute__((visibility("default")))
#else
#define KVELTA_EXPORT
#endif

#endif
