// The analytics client's one-time send when the address lookup's completion
// (on the loop's thread) and the host's call (on its own thread) race. Built
// and run under the thread sanitizer too.
#include "KveltaAnalytics.h"

#include "CompletionLog.h"
#include "LoopbackHttpsServer.h"
#include "platform/EventLoop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(AnalyticsThreads, OneReportWhenLookupAndHostRace) {
    setenv("no_proxy", "127.0.0.1", 1);
    setenv("NO_PROXY", "127.0.0.1", 1);
    std::string dir = (fs::temp_directory_path() / "kvelta-analytics-race-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    testhttps::TestAuthority authority("race authority");
    authority.writeCertificate(dir + "/ca.pem");
    testhttps::LoopbackHttpsServer lookup(authority.issue({"IP:127.0.0.1"}));
    testhttps::LoopbackHttpsServer report(authority.issue({"IP:127.0.0.1"}));
    lookup.setReply("/cgi-bin/check_ip.cgi", 200, "Current IP Address: 192.0.2.4");
    report.setReply("/appVivarara/stat_collector.aspx", 200, "ssn=1");

    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        auto loop = std::make_shared<kvelta::platform::EventLoop>();
        loop->startThread();
        testhttps::CompletionLog<AnalyticsRequest, AnalyticsStatus> log;
        AnalyticsSettings settings;
        settings.endpoint = report.baseUrl();
        settings.addressEndpoint = lookup.baseUrl();
        settings.caFile = dir + "/ca.pem";
        settings.settingsFolder = dir;
        KveltaAnalytics client(settings, loop);
        client.setCompletionObserver([&log](AnalyticsRequest r, AnalyticsStatus s) { log.add(r, s); });

        // The host keeps asking (and changing the record) from two threads
        // while the lookup's completion sends on the loop's thread.
        std::atomic<bool> go{false};
        std::atomic<bool> done{false};
        auto host = [&](int gyro) {
            while (!go) std::this_thread::yield();
            while (!done) {
                client.setHas_gyro(gyro);
                client.setCameraFrameSize({640, 480});
                client.sendInitData();
                (void)client.ip_address();
                (void)client.didSendInitialData();
            }
        };
        std::thread first(host, 0);
        std::thread second(host, 1);
        client.setIPAddress();
        go = true;
        EXPECT_EQ(log.waitFor(AnalyticsRequest::Report, AnalyticsStatus::NotStarted), AnalyticsStatus::Done);
        done = true;
        first.join();
        second.join();
        // A second report, had one been queued, would reach the server now.
        EXPECT_FALSE(report.waitForRequests(static_cast<std::size_t>(round) + 2, std::chrono::milliseconds(250)));
        loop->stopThread();
        EXPECT_EQ(client.ssn_id(), std::optional<std::string>("1"));
    }
    EXPECT_EQ(lookup.requests().size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(report.requests().size(), static_cast<std::size_t>(kRounds)) << "one report per client";
    fs::remove_all(dir);
}

// Clients started at the same time on a new installation (an empty settings
// folder) all take the one id that is stored.
TEST(AnalyticsThreads, FirstRunsOnSeveralThreadsShareTheStoredId) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::string dir = (fs::temp_directory_path() / "kvelta-id-race-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path folder = fs::path(dir) / std::to_string(round) / "export";
        std::vector<std::string> ids(kThreads);
        std::atomic<int> waiting{kThreads};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                --waiting;
                while (waiting.load() > 0) std::this_thread::yield();
                ids[static_cast<std::size_t>(i)] = analytics::installationId(folder.string());
            });
        }
        for (auto& thread : threads) thread.join();
        std::ifstream in(folder / "settings.json");
        const nlohmann::json stored = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(stored.is_object());
        for (const std::string& id : ids) EXPECT_EQ(id, stored.value("installationId", ""));
    }
    fs::remove_all(dir);
}

}  // namespace
