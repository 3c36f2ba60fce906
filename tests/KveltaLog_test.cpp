// The libraries' message handler: nothing without one (not on the standard
// streams either), each message to the
// handler with its context, formatted messages cut to their buffer, a
// throwing handler contained, and no call of a handler once it is replaced,
// even while other threads log.
#include "KveltaLog.h"
#include "progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Messages = std::vector<std::pair<KVLogLevel, std::string>>;

void keep(KVLogLevel level, const char* message, void* context) {
    static_cast<Messages*>(context)->emplace_back(level, message);
}

// Without a handler a message goes nowhere: not to standard error or
// standard output (captured at their descriptors, so a write(2, ...) counts
// as much as a std::cerr).
TEST(KveltaLog, WithoutAHandlerNothingIsWrittenToTheStandardStreams) {
    KVSetLogHandler(nullptr, nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    KVLog(KVLogError, "before any handler");
    KVLogf(KVLogWarning, "formatted %s %d", "before any handler", 7);
    KVLog(KVLogError, nullptr);
    KVLogf(KVLogError, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

TEST(KveltaLog, MessagesReachTheHandlerWithItsContextAndNothingWithoutOne) {
    Messages heard;
    KVSetLogHandler(keep, &heard);
    KVLog(KVLogInfo, "plain");
    KVLogf(KVLogDebug, "%s %d %.1f", "formatted", 7, 2.5);
    KVLog(KVLogError, nullptr);
    KVLogf(KVLogError, nullptr);
    KVLogf(KVLogWarning, "%s", std::string(3000, 'x').c_str());
    KVSetLogHandler(nullptr, nullptr);
    KVLog(KVLogError, "after the handler went");
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0], std::make_pair(KVLogInfo, std::string("plain")));
    EXPECT_EQ(heard[1], std::make_pair(KVLogDebug, std::string("formatted 7 2.5")));
    EXPECT_EQ(heard[2].first, KVLogWarning);
    EXPECT_EQ(heard[2].second, std::string(1023, 'x')) << "cut to the buffer, terminated";
}

TEST(KveltaLog, AThrowingHandlerIsContainedAndAHandlerMaySetAnother) {
    KVSetLogHandler([](KVLogLevel, const char*, void*) { throw std::runtime_error("handler failed"); }, nullptr);
    EXPECT_NO_THROW(KVLog(KVLogError, "one"));
    EXPECT_NO_THROW(KVLogf(KVLogError, "two %d", 2));

    static Messages heard;
    heard.clear();
    KVSetLogHandler(
        [](KVLogLevel, const char* message, void*) {
            heard.emplace_back(KVLogInfo, message);
            KVSetLogHandler(keep, &heard);  // from inside its own call
            KVLog(KVLogDebug, "from the handler");
        },
        nullptr);
    KVLog(KVLogInfo, "first");
    KVLog(KVLogWarning, "second");
    KVSetLogHandler(nullptr, nullptr);
    const Messages expected = {{KVLogInfo, "first"}, {KVLogDebug, "from the handler"}, {KVLogWarning, "second"}};
    EXPECT_EQ(heard, expected);
}

// Once KVSetLogHandler returns, the old handler is not running and is not
// called again, while two threads keep logging.
TEST(KveltaLog, AReplacedHandlerIsNeverCalledAfterTheReplacementReturns) {
    struct Sink {
        std::atomic<bool> retired{false};
        std::atomic<long> calls{0};
        std::atomic<long> late{0};
    };
    const KVLogHandler count = [](KVLogLevel, const char*, void* context) {
        auto* sink = static_cast<Sink*>(context);
        sink->calls.fetch_add(1);
        if (sink->retired.load()) sink->late.fetch_add(1);
    };
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 2; ++t)
        loggers.emplace_back([&stop] {
            while (!stop.load()) KVLogf(KVLogInfo, "tick %d", 1);
        });
    const kvtest::JoinGuard loggersGuard(loggers, [&stop] { stop.store(true); });
    for (int round = 0; round < 200; ++round) {
        Sink sink;
        KVSetLogHandler(count, &sink);
        const bool heard =
            kvtest::waitForProgress([&] { return sink.calls.load(); }, [&] { return sink.calls.load() >= 5; });
        if (!heard) KVSetLogHandler(nullptr, nullptr);  // before `sink` goes
        ASSERT_TRUE(heard) << "round " << round << ": the loggers stopped";
        KVSetLogHandler(nullptr, nullptr);
        sink.retired.store(true);
        for (int i = 0; i < 50; ++i) std::this_thread::yield();
        ASSERT_EQ(sink.late.load(), 0) << "round " << round;
    }
    stop.store(true);
    for (std::thread& t : loggers) t.join();
}

}  // namespace
