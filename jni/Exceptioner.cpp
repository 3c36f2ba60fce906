// Exceptioner: report formatting and the failing exit.
#include "Exceptioner.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

// The one stream every report of the process is composed in; report empties it before writing, so
// a returned text holds only the latest report.
std::ostringstream KVAssert::m_msg;

namespace {

// Integer division by ten gives the tens digit: 12 gives 1 and "Logic - ", 21 gives 2 and "Runtime
// - ", while 35 or a negative code gives "".
const char* categoryOf(ErrorType type) {
    switch (type / 10) {
    case 1: return "Logic - ";
    case 2: return "Runtime - ";
    default: return "";
    }
}

// Only the five listed codes have a text; any other code, such as 15, returns "", so errorText
// prints its category alone.
const char* textOf(ErrorType type) {
    switch (type) {
    case ErrorLogicUninitialized: return "All/Some of the class members are uninitialized!";
    case ErrorLogicArgumentOutOfBound: return "Function argument is out of bound!";
    case ErrorLogicNoSolution:
        return "There is no solution to this function!\n"
               "Consider wrong arguments or missing proper initialization of member variables!";
    case ErrorRuntimeDivisionByZero: return "Division a number by zero!";
    case ErrorRuntimeArgumentsOutOfScope: return "Function arguments out of scope!";
    default: return "";
    }
}

}  // namespace

std::string KVAssert::errorText(ErrorType type) {
    // Codes 0 to 9 are checked before the category lookup, so ErrorUnspecified (0) gets this fixed
    // sentence instead of an empty category and text.
    if (type >= 0 && type <= 9) return "Error-Type hasn't specified.";
    return std::string(categoryOf(type)) + textOf(type);
}

std::string KVAssert::report(const char* condition, const char* file, int line, ErrorType type) {
    m_msg.str("");
    // str("") empties the buffer and clear() resets the stream's error flags, so a stream left
    // failed by an earlier write accepts this report.
    m_msg.clear();
    m_msg << "KVELTA ASSERTION FAILED!\n\n"
          << "Error Type: " << errorText(type) << "\nThe condition - \"" << (condition ? condition : "")
          << "\" failed in the file - " << (file ? file : "") << "\", at line number - " << line;
    return m_msg.str();
}

void KVAssert::print(const char* condition, const char* file, int line, ErrorType type) {
    std::cerr << report(condition, file, line, type) << std::endl;
}

void KVAssert::Assert(const char* condition, const char* file, int line, ErrorType type) {
    print(condition, file, line, type);
    // The prompt is flushed before getchar blocks, so it is visible while the process waits.
    std::cout << "\n\nPress any key to terminate..." << std::flush;
    std::getchar();
    std::exit(EXIT_FAILURE);
}

void KVAssert::throwException(const char* message, ErrorType type) {
    throw KVException(message ? message : "", type);
}

void KVAssertExtern::Assert(const char* condition, const char* file, int line, ErrorType type) {
    KVAssert::Assert(condition, file, line, type);
}

void KVAssertExtern::print(const char* condition, const char* file, int line, ErrorType type) {
    KVAssert::print(condition, file, line, type);
}
