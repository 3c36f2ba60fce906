// TrackReference: what kvelta-track reports for the first frames of a clip,
// for the tests that compare a host-layer run with it frame for frame (they
// link kvelta-track's session). The session runs in a child process, so that
// both runs find the core as a new process has it, whatever a session leaves
// behind in process-wide state; each frame's values come back through a pipe
// as the record the test keeps of them.
#pragma once

#include "FrameSource.h"
#include "TrackSession.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace hosttest {

// The records `read` makes of kvelta-track's values (its session with the
// default options and `mapping`) for the first `frames` frames of `clip`, in
// order; fewer, with a failed expectation, when the run in the child fails.
template <typename Read>
auto trackReference(const std::string& clip, const kvtrack::FrameMapping& mapping, long frames, Read read)
    -> std::vector<std::invoke_result_t<Read&, const kvtrack::FrameValues&>> {
    using Record = std::invoke_result_t<Read&, const kvtrack::FrameValues&>;
    static_assert(std::is_trivially_copyable_v<Record>, "a record goes through the pipe as its bytes");
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe for the kvelta-track run";
        return {};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        ADD_FAILURE() << "no child process for the kvelta-track run";
        return {};
    }
    if (child == 0) {
        ::close(fds[0]);
        std::string error;
        std::unique_ptr<kvtrack::FrameSource> source = kvtrack::openFrameSource(clip, error);
        if (!source) ::_exit(2);
        kvtrack::TrackSession session(mapping, kvtrack::TrackOptions{});
        cv::Mat frame;
        for (long i = 0; i < frames && source->next(frame, error); ++i) {
            const Record r = read(session.process(frame, i, source->timeStampMs()));
            if (::write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ::_exit(3);
        }
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<Record> records;
    Record r{};
    while (true) {
        std::size_t got = 0;
        char* p = reinterpret_cast<char*>(&r);
        while (got < sizeof r) {
            const ssize_t n = ::read(fds[0], p + got, sizeof r - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < sizeof r) break;
        records.push_back(r);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the kvelta-track run failed";
    return records;
}

}  // namespace hosttest
