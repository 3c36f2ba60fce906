// The assertion reporter's text, its failing exit and the exception it throws.
#include "Exceptioner.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The report for type 11 is one string: a fixed header, a blank line, the category text for the
// type, the quoted condition, the file and the line number. The fourth argument selects only the
// category text.
TEST(Exceptioner, ReportsCategoryTextConditionFileAndLine) {
    EXPECT_EQ(KVAssert::report("x > 0", "demo", 7, 11),
              "KVELTA ASSERTION FAILED!\n\nError Type: Logic - Function argument is out of bound!"
              "\nThe condition - \"x > 0\" failed in the file - demo\", at line number - 7");
    struct Case {
        int type;
        const char* text;
    };
    // Codes with no text of their own fall into three groups: 5 and 0 give the "not specified"
    // text, 15 gives only the "Logic - " prefix, and 35 gives an empty string.
    const Case cases[] = {
        {5, "Error-Type hasn't specified."},
        {0, "Error-Type hasn't specified."},
        {10, "Logic - All/Some of the class members are uninitialized!"},
        {12, "Logic - There is no solution to this function!\nConsider wrong arguments or missing proper "
             "initialization of member variables!"},
        {20, "Runtime - Division a number by zero!"},
        {21, "Runtime - Function arguments out of scope!"},
        {15, "Logic - "},
        {35, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(KVAssert::errorText(c.type), c.text) << c.type;
    // Every report starts afresh.
    KVAssert::report("a", "b", 1, 20);
    // After a type-20 report, this report has none of that earlier text, so report builds each
    // string from nothing.
    EXPECT_EQ(KVAssert::report("c", "d", 2, 35),
              "KVELTA ASSERTION FAILED!\n\nError Type: \nThe condition - \"c\" failed in the file - d\", at line number - 2");
}

TEST(Exceptioner, PrintWritesTheReportToStandardError) {
    // Capturing must start before print runs and is ended by GetCapturedStderr.
    testing::internal::CaptureStderr();
    KVAssertExtern::print("p != nullptr", "file.cpp", 42, 10);
    const std::string err = testing::internal::GetCapturedStderr();
    // print writes exactly the text that report returns, followed by one newline.
    EXPECT_EQ(err, KVAssert::report("p != nullptr", "file.cpp", 42, 10) + "\n");
}

TEST(ExceptionerDeathTest, AssertEndsTheProcessWithAFailure) {
    // Assert runs in a child process. The test expects exit code 1 and stderr text that matches
    // the header.
    EXPECT_EXIT(KVAssert::Assert("ready", "core", 3, 10), testing::ExitedWithCode(1), "KVELTA ASSERTION FAILED");
}

TEST(Exceptioner, ThrowExceptionKeepsItsMessageAndType) {
    try {
        KVAssert::throwException("bad size", 21);
        // This line is reached only if throwException returns normally.
        FAIL() << "nothing thrown";
    } catch (const KVException& e) {
        EXPECT_STREQ(e.what(), "bad size");
        EXPECT_EQ(e.type(), 21);
    }
    // A null message with type 0 still throws, and what is thrown can be caught as std::exception.
    EXPECT_THROW(KVAssert::throwException(nullptr, 0), std::exception);
}

}  // namespace
