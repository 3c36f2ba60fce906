// Exceptioner: the assertion reporter.
//
// WHAT THIS MODULE REPRESENTS
//   KVAssert formats a failed condition with its error category and source
//   location on the standard error stream; Assert also ends the process with
//   a failure status. KVAssertExtern forwards to it. Nothing in the libraries
//   calls any of it, and it is not built into them (a library neither writes
//   to standard error nor ends its host): programs built with the core's
//   sources link the static library kvelta_exceptioner.
//
// STATE
//   KVAssert::m_msg, the stream a report is composed in (emptied at the start
//   of every report).
//
// THREAD SAFETY
//   Not thread-safe: reports share m_msg. Report from one thread at a time.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

// The tens digit is the category, the units digit selects the text.
using ErrorType = int;

enum ErrorTypeCode : int {
    ErrorUnspecified = 0,
    ErrorLogicUninitialized = 10,
    ErrorLogicArgumentOutOfBound = 11,
    ErrorLogicNoSolution = 12,
    ErrorRuntimeDivisionByZero = 20,
    ErrorRuntimeArgumentsOutOfScope = 21,
};

// The exception throwException raises: a runtime error that keeps its message
// and error type.
class KVException : public std::runtime_error {
public:
    KVException(const std::string& message, ErrorType type) : std::runtime_error(message), type_(type) {}
    ErrorType type() const { return type_; }

private:
    ErrorType type_;
};

class KVAssert {
public:
    // The category and text of `type` as printed after "Error Type: "
    // (empty for a category without texts, e.g. 35; a category's code without
    // a text of its own prints the category alone, e.g. 15 -> "Logic - ").
    static std::string errorText(ErrorType type);
    // The whole report for a failed condition, without the final new line.
    static std::string report(const char* condition, const char* file, int line, ErrorType type);
    // Writes the report and a new line to the standard error stream.
    static void print(const char* condition, const char* file, int line, ErrorType type);
    // print, then asks for a key on standard output, waits for one character
    // on standard input (end of input counts) and ends the process with
    // status 1: an assertion failure is a failure.
    [[noreturn]] static void Assert(const char* condition, const char* file, int line, ErrorType type);
    // Throws KVException carrying `message` and `type`.
    [[noreturn]] static void throwException(const char* message, ErrorType type);

    static std::ostringstream m_msg;
};

class KVAssertExtern {
public:
    [[noreturn]] static void Assert(const char* condition, const char* file, int line, ErrorType type);
    static void print(const char* condition, const char* file, int line, ErrorType type);
};
