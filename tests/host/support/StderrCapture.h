// What the process writes to standard error while a StderrCapture lives, for
// tests of code that reports through its interface and must stay silent.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace hosttest {

class StderrCapture {
public:
    StderrCapture() {
        ::fflush(stderr);
        file_ = ::tmpfile();
        saved_ = ::dup(2);
        if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), 2);
    }
    ~StderrCapture() {
        restore();
        if (file_ != nullptr) ::fclose(file_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Ends the capture (standard error goes where it went before) and returns
    // what was written meanwhile.
    std::string finish() {
        restore();
        std::string text;
        if (file_ == nullptr) return text;
        ::rewind(file_);
        char buffer[4096];
        std::size_t n = 0;
        while ((n = ::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
        return text;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        ::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }

    FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace hosttest
