// The usage analytics client against HTTPS servers on 127.0.0.1 that the
// tests start, with certificates made by the tests.
#include "KveltaAnalytics.h"
#include "AnalyticsEcho.h"
#include "Reciever.h"

#include "KveltaVersion.h"

#include "CompletionLog.h"
#include "LoopbackHttpsServer.h"
#include "platform/EventLoop.h"
#include "support/StderrCapture.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

using kvelta::AnalyticsFacts;
using kvelta::AnalyticsRequest;
using kvelta::AnalyticsSettings;
using kvelta::AnalyticsStatus;
using kvelta::FrameError;
using kvelta::stateInsert;
namespace analytics = kvelta::analytics;

namespace fs = std::filesystem;
using testhttps::LoopbackHttpsServer;
using testhttps::TestAuthority;

namespace {

constexpr const char* kLookupPath = "/cgi-bin/check_ip.cgi";
constexpr const char* kReportPath = "/appVivarara/stat_collector.aspx";

// Makes a fresh, uniquely named folder under the system temp directory: mkdtemp replaces the
// trailing XXXXXX of the pattern in place and creates the folder. A failure throws, so a test
// never runs against a folder that does not exist.
fs::path makeTempDir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("kvelta-" + tag + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    return pattern;
}

// Reads the whole file into one string through a stream-buffer iterator. The callers parse the
// text as JSON or compare it byte for byte, so no line ending is changed on the way.
std::string readText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using Log = testhttps::CompletionLog<AnalyticsRequest, AnalyticsStatus>;

// Every test gets its own temp folder holding the trusted authority's certificate as ca.pem, and
// an event loop running on its own thread. Clients made through makeClient report each completion
// into log_, which the tests wait on.
class AnalyticsClient : public ::testing::Test {
protected:
    // Runs once, before the suite's first test. The third argument of setenv overwrites any value
    // the environment already has, in both spellings of the variable.
    static void SetUpTestSuite() {
        // Loopback servers only: no proxy of the environment in between.
        setenv("no_proxy", "127.0.0.1", 1);
        setenv("NO_PROXY", "127.0.0.1", 1);
    }
    // The certificate file has to exist before any client is built from settingsFor, which points
    // caFile at it. The loop's thread starts last, so completions have a thread to run on.
    void SetUp() override {
        dir_ = makeTempDir("analytics");
        caFile_ = (dir_ / "ca.pem").string();
        authority_.writeCertificate(caFile_);
        loop_->startThread();
    }
    // The loop's thread is stopped before the folder is removed, so nothing queued on the loop
    // runs after the settings folder and ca.pem are gone.
    void TearDown() override {
        loop_->stopThread();
        fs::remove_all(dir_);
    }

    // A null lookup leaves addressEndpoint at its default, which the tests treat as no address
    // service: the record then goes out at once with ip_address=0.0.0.0. The settings folder is
    // dir_/export, which does not exist yet; the first test later reads settings.json from it.
    AnalyticsSettings settingsFor(const LoopbackHttpsServer& report, const LoopbackHttpsServer* lookup) const {
        AnalyticsSettings settings;
        settings.endpoint = report.baseUrl();
        if (lookup != nullptr) settings.addressEndpoint = lookup->baseUrl();
        settings.caFile = caFile_;
        settings.settingsFolder = (dir_ / "export").string();
        settings.connectTimeout = std::chrono::milliseconds(3000);
        settings.totalTimeout = std::chrono::milliseconds(10000);
        return settings;
    }

    // The client is returned in a unique_ptr so a test can destroy it while a request is in
    // flight. The observer writes into the fixture's log_, which lives longer than any client a
    // test body makes.
    std::unique_ptr<KveltaAnalytics> makeClient(const AnalyticsSettings& settings) {
        auto client = std::make_unique<KveltaAnalytics>(settings, loop_);
        client->setCompletionObserver([this](AnalyticsRequest r, AnalyticsStatus s) { log_.add(r, s); });
        return client;
    }

    // These facts test the encoding of the record. In the body the facts' package_name shows up as
    // app_name ("Gaze%20Demo%20%26%20Co") and rec_stamp as package_name
    // ("org.example.gaze%3Ddemo"), as expectedStart below spells out.
    static AnalyticsFacts knownFacts() {
        AnalyticsFacts facts;
        facts.os = "Linux";
        facts.os_build = "6.1.0-28-amd64";
        facts.model_name = "x86_64";
        facts.package_name = "Gaze Demo & Co";
        facts.rec_stamp = "org.example.gaze=demo";
        facts.screen_width_pixels = "1440";
        facts.screen_height_pixels = "900";
        return facts;
    }

    TestAuthority authority_{"kvelta test authority"};
    fs::path dir_;
    std::string caFile_;
    // Built together with the fixture and shared with each client. SetUp starts its thread and
    // TearDown stops it.
    std::shared_ptr<kvelta::platform::EventLoop> loop_ = std::make_shared<kvelta::platform::EventLoop>();
    Log log_;
};

// The address sits after "Address:" inside body tags, and the page ends in CRLF. The reading has
// to skip the tags and the line end to get 198.51.100.23.
const char* kEchoPage =
    "<html><head><title>Current IP Check</title></head>"
    "<body>Current IP Address: 198.51.100.23</body></html>\r\n";

// The whole exchange: the lookup, then one POST whose body has the record's
// fields in order with every value percent-encoded, the version header, and
// the session id of the reply.
TEST_F(AnalyticsClient, LookupThenOneReportWithTheEncodedRecord) {
    LoopbackHttpsServer lookup(authority_.issue({"IP:127.0.0.1"}));
    LoopbackHttpsServer report(authority_.issue({"IP:127.0.0.1"}));
    lookup.setReply(kLookupPath, 200, kEchoPage);
    // The client keeps the value after the reply's first '=' as the session id, so this reply
    // gives 8f3a-17 (compare the SessionId cases, where a=b=c gives b).
    report.setReply(kReportPath, 200, "ssn_id=8f3a-17");

    auto client = makeClient(settingsFor(report, &lookup));
    ASSERT_TRUE(client->enabled()) << client->error();
    client->setFacts(knownFacts());
    client->setHas_gyro(1);
    client->setCameraFrameSize({640, 480});
    // Building the client and setting its facts opens no TCP connection to either server; only the
    // calls below make network traffic.
    EXPECT_EQ(lookup.connections() + report.connections(), 0) << "nothing leaves before the host's call";

    // The lookup's completion sends the report, so waiting for the Report completion covers both
    // exchanges. The lookup's own status is checked right after.
    client->setIPAddress();
    ASSERT_EQ(log_.waitFor(AnalyticsRequest::Report, AnalyticsStatus::NotStarted), AnalyticsStatus::Done);
    EXPECT_EQ(client->status(AnalyticsRequest::AddressLookup), AnalyticsStatus::Done);

    const auto lookups = lookup.requests();
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].method, "GET");
    EXPECT_EQ(lookups[0].path, kLookupPath);

    const auto reports = report.requests();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].method, "POST");
    EXPECT_EQ(reports[0].path, kReportPath);
    // The header carries the library's version with a leading "v", and the body's kvelta_version
    // field carries the same text.
    const std::string version = std::string("v") + kveltaVersion();  // the library's one version
    EXPECT_EQ(reports[0].headers.at("kvelta_version"), version);
    EXPECT_EQ(reports[0].headers.at("content-type"), "application/x-www-form-urlencoded");

    // The installation id is read from the file the client wrote, because it is random and the
    // body's first field has to match it.
    const std::string id = nlohmann::json::parse(readText(dir_ / "export" / "settings.json")).at("installationId");
    // The fields come in a fixed order. Every value is percent-encoded, company_name is empty, and
    // ssn_start_dateTime comes last; its value is the send time, so it is checked on its own by
    // the regex below.
    const std::string expectedStart = "id=" + id +
                                      "&ReqType=app_stat_start&os=Linux&os_build=6.1.0-28-amd64&model_name=x86_64"
                                      "&package_name=org.example.gaze%3Ddemo&screen_width_pixels=1440"
                                      "&screen_height_pixels=900&kvelta_version=" + version + "&has_gyro=1"
                                      "&app_name=Gaze%20Demo%20%26%20Co&company_name=&ip_address=198.51.100.23"
                                      "&camera_frame_width_pixels=640&camera_frame_height_pixels=480"
                                      "&ssn_start_dateTime=";
    const std::string& body = reports[0].body;
    ASSERT_EQ(body.substr(0, expectedStart.size()), expectedStart);
    // This matches an encoded "YYYY-MM-DD HH:MM:SS +0000": each space becomes %20, each colon %3A
    // and the plus %2B. That is dateDescription's format after encodeFormValue.
    EXPECT_TRUE(std::regex_match(body.substr(expectedStart.size()),
                                 std::regex(R"(\d{4}-\d\d-\d\d%20\d\d%3A\d\d%3A\d\d%20%2B0000)")))
        << body.substr(expectedStart.size());

    EXPECT_EQ(client->ip_address(), "198.51.100.23");
    EXPECT_EQ(client->ssn_id(), std::optional<std::string>("8f3a-17"));
    EXPECT_TRUE(client->didSendInitialData());

    // A second request from the host sends nothing more.
    client->sendInitData();
    client->setIPAddress();
    // An empty task goes onto the loop behind anything the two calls above queued. The 300 ms wait
    // then shows that no second report arrives.
    loop_->post([] {});
    EXPECT_FALSE(report.waitForRequests(2, std::chrono::milliseconds(300)));
    EXPECT_EQ(lookup.requests().size(), 1u);
}

// The host asks before the address is known: nothing is sent then; the
// lookup's completion sends the record with the values set meanwhile.
TEST_F(AnalyticsClient, SendBeforeTheAddressIsKnownWaitsForTheLookup) {
    LoopbackHttpsServer lookup(authority_.issue({"IP:127.0.0.1"}));
    LoopbackHttpsServer report(authority_.issue({"IP:127.0.0.1"}));
    lookup.setReply(kLookupPath, 200, kEchoPage);
    report.setReply(kReportPath, 200, "s=1");

    // This loop's thread is never started, so completions only queue until the test calls
    // runPending. That fixes when the lookup's completion runs compared with the setters below.
    auto manual = std::make_shared<kvelta::platform::EventLoop>();  // run by the test
    KveltaAnalytics client(settingsFor(report, &lookup), manual);
    // With an address service set, this call alone starts the lookup: the lookup server sees a
    // request although setIPAddress is never called. The report waits for the lookup's answer.
    client.sendInitData();
    EXPECT_FALSE(client.didSendInitialData());
    ASSERT_TRUE(lookup.waitForRequests(1, hosttest::kStallLimit));
    // The transfer finishes off the loop; only its completion is queued. Once pending() is above 0
    // the lookup's answer is in, and still no report has left.
    ASSERT_TRUE(hosttest::waitUntil([&] { return manual->pending() > 0; })) << "the lookup's completion was never queued";
    EXPECT_EQ(report.connections(), 0);

    client.setHas_gyro(1);
    client.setCameraFrameSize({1280, 720});
    // runPending runs the one queued completion. The body carries has_gyro=1 and 1280x720, which
    // were set after sendInitData, so the record is built when it is sent.
    EXPECT_EQ(manual->runPending(), 1u);  // the lookup's completion sends
    EXPECT_TRUE(client.didSendInitialData());
    ASSERT_TRUE(report.waitForRequests(1, hosttest::kStallLimit));
    const std::string body = report.requests().at(0).body;
    EXPECT_NE(body.find("&has_gyro=1&"), std::string::npos) << body;
    EXPECT_NE(body.find("&camera_frame_width_pixels=1280&camera_frame_height_pixels=720&"), std::string::npos);
    EXPECT_NE(body.find("&ip_address=198.51.100.23&"), std::string::npos);
}

// What the echo page and the report's reply leave in the client.
TEST_F(AnalyticsClient, RepliesDecideAddressAndSessionId) {
    struct Case {
        const char* echoPage;
        const char* reportReply;
        const char* address;                // address in the client and the body
        std::optional<std::string> session;
        const char* why;
    };
    // An echo value that is not a plain IPv4 or IPv6 address leaves the client's address at
    // 0.0.0.0. A refused session id leaves ssn_id unset, while the report itself still completes
    // as Done.
    const Case cases[] = {
        {kEchoPage, "name=42", "198.51.100.23", "42", "address and id as sent"},
        {"Current IP Address: 2001:db8::17", "name=42", "2001:db8::17", "42", "IPv6, no tags"},
        {kEchoPage, "no equals sign", "198.51.100.23", std::nullopt, "reply without = leaves the id unset"},
        {"<p>Current IP Address:</p>", "a=b", "0.0.0.0", "b", "last word Address: leaves no address"},
        {"Current IP Address: 1.2.3.4&id=forged", "a=b", "0.0.0.0", "b", "not an address: refused"},
        {"Current IP Address: <b>localhost</b>", "a=b", "0.0.0.0", "b", "a name is not an address"},
        {kEchoPage, "a=\x01\x02", "198.51.100.23", std::nullopt, "unprintable id refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LoopbackHttpsServer lookup(authority_.issue({"IP:127.0.0.1"}));
        LoopbackHttpsServer report(authority_.issue({"IP:127.0.0.1"}));
        lookup.setReply(kLookupPath, 200, c.echoPage);
        report.setReply(kReportPath, 200, c.reportReply);
        Log log;
        // Each case has its own servers, client and log but shares the fixture's loop, so one
        // case's completions cannot satisfy another case's wait.
        KveltaAnalytics client(settingsFor(report, &lookup), loop_);
        client.setCompletionObserver([&log](AnalyticsRequest r, AnalyticsStatus s) { log.add(r, s); });
        client.setIPAddress();
        ASSERT_EQ(log.waitFor(AnalyticsRequest::Report, AnalyticsStatus::NotStarted), AnalyticsStatus::Done);
        EXPECT_EQ(client.ip_address(), c.address);
        EXPECT_EQ(client.ssn_id(), c.session);
        const std::string body = report.requests().at(0).body;
        // The address is compared in its encoded form, because an IPv6 address's colons go into
        // the body as %3A (2001:db8::17 becomes 2001%3Adb8%3A%3A17).
        EXPECT_NE(body.find(std::string("&ip_address=") + analytics::encodeFormValue(c.address) + "&"),
                  std::string::npos)
            << body;
        // The refused echo value must not reach the body in any form, so its extra "&id=" text
        // cannot add a field to the form.
        EXPECT_EQ(body.find("forged"), std::string::npos);
    }
}

// Addresses that are not https:// switch the client off: nothing is sent,
// not even a connection to the plain server.
TEST_F(AnalyticsClient, OnlyHttpsEndpointsAreTaken) {
    LoopbackHttpsServer plain(testhttps::Pem{}, LoopbackHttpsServer::Mode::PlainTcp);
    LoopbackHttpsServer good(authority_.issue({"IP:127.0.0.1"}));
    struct Case {
        std::string endpoint;
        std::string addressEndpoint;
        const char* why;
    };
    const Case cases[] = {
        {"", "", "no server: off"},
        {plain.baseUrl(), "", "http:// analytics server"},
        {good.baseUrl(), plain.baseUrl(), "http:// address-echo service"},
        {"ftp://127.0.0.1:1/", "", "another scheme"},
        {"127.0.0.1", "", "no scheme"},
        {"https://", "", "no host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Both endpoints are overwritten by the case. Because the lookup argument is null, an
        // empty addressEndpoint in a case means no address service.
        AnalyticsSettings settings = settingsFor(good, nullptr);
        settings.endpoint = c.endpoint;
        settings.addressEndpoint = c.addressEndpoint;
        KveltaAnalytics client(settings, loop_);
        EXPECT_FALSE(client.enabled());
        EXPECT_FALSE(client.error().empty());
        // Both sending calls are made on the disabled client to show that it ignores them. The
        // connection counts below confirm that nothing was dialled.
        client.setIPAddress();
        client.sendInitData();
        EXPECT_FALSE(client.didSendInitialData());
    }
    // This gives a stray connection from any of the clients time to arrive before the servers'
    // counts are read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(plain.connections(), 0);
    EXPECT_EQ(good.connections(), 0);
}

// A server whose certificate the client cannot verify gets no request.
TEST_F(AnalyticsClient, UnverifiedServersAreRefused) {
    // The stranger's certificate is never written to caFile_, so the client cannot build a chain
    // to it.
    TestAuthority stranger("another authority");
    struct Case {
        testhttps::Pem identity;
        const char* why;
    };
    const Case cases[] = {
        {stranger.issue({"IP:127.0.0.1"}), "issued by an authority the client does not trust"},
        {authority_.issue({"DNS:stats.example.invalid"}), "trusted issuer, another host's name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LoopbackHttpsServer report(c.identity);
        report.setReply(kReportPath, 200, "a=b");
        Log log;
        KveltaAnalytics client(settingsFor(report, nullptr), loop_);
        client.setCompletionObserver([&log](AnalyticsRequest r, AnalyticsStatus s) { log.add(r, s); });
        client.sendInitData();  // no address service: sent with 0.0.0.0 at once
        // The TLS handshake fails before any HTTP request, so the server records none and no reply
        // body is there to give a session id.
        EXPECT_EQ(log.waitFor(AnalyticsRequest::Report, AnalyticsStatus::NotStarted), AnalyticsStatus::TlsFailed);
        EXPECT_TRUE(report.requests().empty());
        EXPECT_FALSE(client.ssn_id().has_value());
    }
}

// A lookup that never answers ends at the time-out; the record still goes
// out with the address 0.0.0.0. A reply over the cap is dropped.
TEST_F(AnalyticsClient, HangingLookupTimesOutAndLargeRepliesAreCut) {
    // This server accepts the connection and never answers, so only the 400 ms total time-out
    // below ends the lookup.
    LoopbackHttpsServer hanging(authority_.issue({"IP:127.0.0.1"}), LoopbackHttpsServer::Mode::Hang);
    LoopbackHttpsServer report(authority_.issue({"IP:127.0.0.1"}));
    // The reply is "ssn=" plus 65,536 sevens, far over the 1,024-byte cap set below. The report
    // ends TooLarge and its body is never used as a session id.
    report.setReply(kReportPath, 200, "ssn=" + std::string(64 * 1024, '7'));
    AnalyticsSettings settings = settingsFor(report, &hanging);
    settings.totalTimeout = std::chrono::milliseconds(400);
    settings.maxReplyBytes = 1024;
    auto client = makeClient(settings);
    client->setIPAddress();
    EXPECT_EQ(log_.waitFor(AnalyticsRequest::AddressLookup, AnalyticsStatus::NotStarted), AnalyticsStatus::TimedOut);
    EXPECT_EQ(log_.waitFor(AnalyticsRequest::Report, AnalyticsStatus::NotStarted), AnalyticsStatus::TooLarge);
    // One connection means the timed-out lookup is not retried. The report that follows still goes
    // out, with the fallback address.
    EXPECT_EQ(hanging.connections(), 1);
    ASSERT_EQ(report.requests().size(), 1u);
    EXPECT_NE(report.requests()[0].body.find("&ip_address=0.0.0.0&"), std::string::npos);
    EXPECT_FALSE(client->ssn_id().has_value());
}

// Destroying the client while a request hangs cancels it; nothing runs on
// the loop for it afterwards.
TEST_F(AnalyticsClient, DestroyingCancelsARequestInFlight) {
    LoopbackHttpsServer hanging(authority_.issue({"IP:127.0.0.1"}), LoopbackHttpsServer::Mode::Hang);
    LoopbackHttpsServer report(authority_.issue({"IP:127.0.0.1"}));
    auto client = makeClient(settingsFor(report, &hanging));  // 10 s total time-out
    client->setIPAddress();
    // Once the hanging server has a connection, the lookup is in flight when the client is
    // destroyed.
    ASSERT_TRUE(hosttest::waitUntil([&] { return hanging.connections() > 0; }));
    ASSERT_EQ(hanging.connections(), 1);
    client.reset();
    // Stopping the loop's thread drains it. An empty log afterwards shows that no completion of
    // the cancelled lookup ran, and so no report was started either.
    loop_->stopThread();
    EXPECT_TRUE(log_.entries().empty());
    EXPECT_EQ(report.connections(), 0);
}

// The controller's facts: the gyro of its motion sensors (none by default)
// and the size of its last frame.
TEST_F(AnalyticsClient, ControllerFactsGoIntoTheRecord) {
    LoopbackHttpsServer report(authority_.issue({"IP:127.0.0.1"}));
    report.setReply(kReportPath, 200, "a=b");
    // The controller gets frames from the test through processFrame and its own loop, which is
    // never started.
    RecieverOptions controllerOptions;
    controllerOptions.externalFrames = true;
    controllerOptions.loop = std::make_shared<kvelta::platform::EventLoop>();
    Reciever controller(std::move(controllerOptions));
    // 640 × 480 × 3 / 2 = 460,800 bytes, each set to 100. The frame size the controller keeps from
    // it shows up in the record.
    const std::vector<unsigned char> frame(640 * 480 * 3 / 2, 100);
    ASSERT_EQ(controller.processFrame(frame.data(), 640, 480), FrameError::None);

    auto client = makeClient(settingsFor(report, nullptr));
    // The value 7 is overwritten: sendAnalyticsData copies the controller's gyro fact, which is 0
    // by default, so the body carries has_gyro=0.
    client->setHas_gyro(7);
    sendAnalyticsData(controller, *client);
    ASSERT_EQ(log_.waitFor(AnalyticsRequest::Report, AnalyticsStatus::NotStarted), AnalyticsStatus::Done);
    const std::string body = report.requests().at(0).body;
    EXPECT_NE(body.find("&has_gyro=0&"), std::string::npos) << body;
    EXPECT_NE(body.find("&camera_frame_width_pixels=640&camera_frame_height_pixels=480&"), std::string::npos);
    EXPECT_NE(body.find("&ip_address=0.0.0.0&"), std::string::npos) << "no address service";
}

// Base addresses the request path cannot be appended to (a query or a
// fragment would swallow it) are refused when set: the client is off, says
// why, and nothing is sent.
TEST_F(AnalyticsClient, EndpointsWithAQueryOrFragmentAreRefused) {
    LoopbackHttpsServer good(authority_.issue({"IP:127.0.0.1"}));
    good.setReply(kLookupPath, 200, kEchoPage);
    good.setReply(kReportPath, 200, "a=b");
    struct Case {
        std::string endpoint;
        std::string addressEndpoint;
        const char* why;
    };
    // Even a bare "?" or "#" is refused, because the request path appended after it would become
    // part of the query or the fragment.
    const Case cases[] = {
        {good.baseUrl() + "/ok?x=1", "", "query in the analytics server"},
        {good.baseUrl() + "/ok#frag", "", "fragment in the analytics server"},
        {good.baseUrl() + "/ok?", "", "empty query"},
        {good.baseUrl() + "#", "", "empty fragment"},
        {good.baseUrl(), good.baseUrl() + "/echo?x=1", "query in the address-echo service"},
        {good.baseUrl(), good.baseUrl() + "/echo#top", "fragment in the address-echo service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AnalyticsSettings settings = settingsFor(good, nullptr);
        settings.endpoint = c.endpoint;
        settings.addressEndpoint = c.addressEndpoint;
        KveltaAnalytics client(settings, loop_);
        EXPECT_FALSE(client.enabled());
        EXPECT_NE(client.error().find("query or fragment"), std::string::npos) << client.error();
        client.setIPAddress();
        client.sendInitData();
        EXPECT_FALSE(client.didSendInitialData());
    }
    // One server stands for both endpoints in every case, so this single wait covers every
    // client's traffic.
    EXPECT_FALSE(good.waitForRequests(1, std::chrono::milliseconds(300)));
    EXPECT_EQ(good.connections(), 0);
}

// A time-out of 0 would mean "wait forever" to the transport: time-outs must
// be positive, else the client is off and says why.
TEST_F(AnalyticsClient, TimeOutsMustBePositive) {
    LoopbackHttpsServer report(authority_.issue({"IP:127.0.0.1"}));
    struct Case {
        long connectMs;
        long totalMs;
        const char* why;
    };
    // 0 and negative values are refused alike, for each of the two time-outs.
    const Case cases[] = {
        {0, 10000, "no connect time-out"},
        {3000, 0, "no total time-out"},
        {-1, 10000, "negative connect time-out"},
        {3000, -5, "negative total time-out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        AnalyticsSettings settings = settingsFor(report, nullptr);
        settings.connectTimeout = std::chrono::milliseconds(c.connectMs);
        settings.totalTimeout = std::chrono::milliseconds(c.totalMs);
        KveltaAnalytics client(settings, loop_);
        EXPECT_FALSE(client.enabled());
        EXPECT_NE(client.error().find("time-out"), std::string::npos) << client.error();
    }
}

// A request that fails says why through the client (the HTTP status of a
// reply that is not 2xx); the library writes nothing to standard error.
TEST_F(AnalyticsClient, FailuresAreReportedThroughTheClientOnly) {
    LoopbackHttpsServer lookup(authority_.issue({"IP:127.0.0.1"}));
    LoopbackHttpsServer report(authority_.issue({"IP:127.0.0.1"}));
    lookup.setReply(kLookupPath, 404, "no such page");
    report.setReply(kReportPath, 503, "busy");
    // The capture covers the client's whole life, from construction through its reset below, so
    // output from any of its threads would be caught.
    hosttest::StderrCapture stderrText;
    auto client = makeClient(settingsFor(report, &lookup));
    client->setIPAddress();
    ASSERT_EQ(log_.waitFor(AnalyticsRequest::Report, AnalyticsStatus::NotStarted), AnalyticsStatus::Failed);
    EXPECT_EQ(client->status(AnalyticsRequest::AddressLookup), AnalyticsStatus::Failed);
    EXPECT_EQ(client->failureText(AnalyticsRequest::AddressLookup), "HTTP status 404");
    EXPECT_EQ(client->failureText(AnalyticsRequest::Report), "HTTP status 503");
    EXPECT_EQ(client->ip_address(), "0.0.0.0");
    EXPECT_FALSE(client->ssn_id().has_value()) << "a failed reply's body is not read";
    client.reset();
    EXPECT_EQ(stderrText.finish(), "");
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

TEST(AnalyticsHelpers, EchoedAddress) {
    struct Case {
        const char* page;
        const char* address;
    };
    const Case cases[] = {
        {kEchoPage, "198.51.100.23"},
        {"<html><body><p>Current IP Address: 10.0.0.1</p></body></html>", "10.0.0.1"},
        {"Current IP Address: ::1", "::1"},
        {"Current IP Address: 203.0.113.9\r\n", "203.0.113.9"},
        {"Current IP Address:", ""},
        {"Current IP Address: 999.1.1.1", ""},
        {"Current IP Address: 1.2.3.4%0Aevil", ""},
        {"Address:\n1.2.3.4", ""},  // split at spaces only: "Address:\n1.2.3.4" is one word
        {"no address here", ""},
        {"<unclosed Address: 1.2.3.4", "1.2.3.4"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(analytics::parseEchoedAddress(c.page), c.address) << c.page;
}

// Pages within the reply cap made to slow down a tag-by-tag scan are read
// like any other (bench/analytics_bench measures how long they take).
TEST(AnalyticsHelpers, EchoedAddressInAdversarialPagesWithinTheCap) {
    // The pages are built up to the default reply cap, the largest reply a client would accept.
    const std::size_t cap = AnalyticsSettings{}.maxReplyBytes;
    const std::string tail = " Current IP Address: 192.0.2.7";
    // Repeats the unit while the page, one more unit, the tail and the reserved room stay within
    // the cap. room keeps bytes free for a suffix, such as the closing ">" of the one-tag case.
    const auto fill = [&](const std::string& unit, std::size_t room = 0) {
        std::string page;
        while (page.size() + unit.size() + tail.size() + room <= cap) page += unit;
        return page;
    };
    std::string distinct;
    // Each tag's number makes it different from the others. The 16 spare bytes leave room for one
    // more tag of a few digits without going past the cap.
    for (int i = 0; distinct.size() + tail.size() + 16 <= cap; ++i) distinct += "<t" + std::to_string(i) + "> ";
    struct Case {
        std::string page;
        const char* address;
        const char* why;
    };
    const Case cases[] = {
        {fill("<>") + tail, "192.0.2.7", "empty tags"},
        {fill("<a> ") + tail, "192.0.2.7", "one tag, many copies"},
        {distinct + tail, "192.0.2.7", "many different tags"},
        {fill(" ") + tail, "192.0.2.7", "many empty words"},
        {fill("<") + tail, "192.0.2.7", "opening brackets, none closed"},
        {fill("<a", 1) + ">" + tail, "192.0.2.7", "one tag over the whole page"},
        {fill("<b>Address: 10.0.0.1</b> ") + tail, "10.0.0.1", "the first address is taken"},
        {fill("Address: ") + "192.0.2.7", "", "the word after the first Address: is no address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        ASSERT_LE(c.page.size(), cap);
        EXPECT_EQ(analytics::parseEchoedAddress(c.page), c.address);
    }
}

// The reading's work, counted by the reading itself in characters passed,
// copied or compared, grows with the page and not with its square: each kind
// of page made to slow a tag-by-tag or word-by-word scan down is read at
// 1 KiB and at 16 KiB, and the larger costs at most a quarter more per byte
// than the smaller (a scan that starts again from the page's start for each
// tag or word costs sixteen times as much per byte). No clock is read.
TEST(AnalyticsHelpers, EchoPageReadingGrowsWithThePageNotItsSquare) {
    const std::string tail = " Current IP Address: 192.0.2.7";
    // Here the tail is part of the page. For example, fill("<>", 1024) adds units while size + 2 +
    // 30 ≤ 1024, stopping at 994 bytes, and the 30-byte tail brings the page to exactly 1024.
    const auto fill = [&](const std::string& unit, std::size_t bytes) {
        std::string page;
        while (page.size() + unit.size() + tail.size() <= bytes) page += unit;
        return page + tail;
    };
    const auto distinct = [&](std::size_t bytes) {
        std::string page;
        for (int i = 0; page.size() + tail.size() + 16 <= bytes; ++i) page += "<t" + std::to_string(i) + "> ";
        return page + tail;
    };
    // The ">" comes after the tail, so the address lies inside the one tag and nothing is found.
    // The expected address is "".
    const auto oneTag = [&](std::size_t bytes) { return fill("<a", bytes - 1) + ">"; };
    struct Kind {
        const char* what;
        std::function<std::string(std::size_t)> page;
        const char* address;
    };
    const Kind kinds[] = {
        {"empty tags", [&](std::size_t b) { return fill("<>", b); }, "192.0.2.7"},
        {"one tag, many copies", [&](std::size_t b) { return fill("<a> ", b); }, "192.0.2.7"},
        {"many different tags", distinct, "192.0.2.7"},
        {"many empty words", [&](std::size_t b) { return fill(" ", b); }, "192.0.2.7"},
        {"many short words", [&](std::size_t b) { return fill("a ", b); }, "192.0.2.7"},
        {"opening brackets, none closed", [&](std::size_t b) { return fill("<", b); }, "192.0.2.7"},
        {"one tag over the whole page", oneTag, ""},
        {"words Address: without an address", [&](std::size_t b) { return fill("x Address: ", b); }, ""},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.what);
        const std::string small = k.page(1024);
        const std::string large = k.page(16384);
        // readEchoPage gives the address together with charactersRead, the reading's own count of
        // characters passed, copied or compared, which the ratio below uses.
        const analytics::EchoReading smallReading = analytics::readEchoPage(small);
        const analytics::EchoReading largeReading = analytics::readEchoPage(large);
        EXPECT_EQ(smallReading.address, k.address);
        EXPECT_EQ(largeReading.address, k.address);
        EXPECT_EQ(largeReading.address, analytics::parseEchoedAddress(large));
        // Every character is looked at: the count is the reading's.
        EXPECT_GE(largeReading.charactersRead, large.size());
        const double smallPerByte = static_cast<double>(smallReading.charactersRead) / static_cast<double>(small.size());
        const double largePerByte = static_cast<double>(largeReading.charactersRead) / static_cast<double>(large.size());
        // The large page is 16 times the small one. For example, a reading of 2,048 characters for
        // 1,024 bytes (2 per byte) allows at most 40,960 for 16,384 bytes (2.5 per byte).
        EXPECT_LE(largePerByte, 1.25 * smallPerByte)
            << smallReading.charactersRead << " for " << small.size() << " bytes, " << largeReading.charactersRead
            << " for " << large.size();
    }
}

TEST(AnalyticsHelpers, SessionId) {
    struct Case {
        std::string reply;
        std::optional<std::string> id;
    };
    // The cases show the rules: a trailing CRLF is dropped, and a missing or empty value gives no
    // id. 64 characters are the most kept (65 are refused), and a DEL byte or any non-ASCII byte
    // refuses the whole id.
    const Case cases[] = {
        {"ssn=42", "42"},
        {"ssn=42\r\n", "42"},
        {"a=b=c", "b"},
        {"42", std::nullopt},
        {"ssn=", std::nullopt},
        {"ssn=" + std::string(64, 'x'), std::string(64, 'x')},
        {"ssn=" + std::string(65, 'x'), std::nullopt},
        {"ssn=4\x7f" "2", std::nullopt},
        {"ssn=caf\xc3\xa9", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(analytics::parseSessionId(c.reply), c.id) << c.reply;
}

TEST(AnalyticsHelpers, FormValuesArePercentEncodedInAscii) {
    // Letters, digits and -._~ pass through unchanged. Every other ASCII byte becomes % with two
    // uppercase hex digits, so a space gives %20.
    EXPECT_EQ(analytics::encodeFormValue("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(analytics::encodeFormValue("a b&c=d+e/f%"), "a%20b%26c%3Dd%2Be%2Ff%25");
    // Each non-ASCII UTF-8 character becomes one "?" however many bytes it has: the two-byte é and
    // the three-byte € each give a single %3F.
    EXPECT_EQ(analytics::encodeFormValue("Caf\xc3\xa9 \xe2\x82\xac!"), "Caf%3F%20%3F%21");  // one ? per character
    EXPECT_EQ(analytics::encodeFormValue(""), "");
    // Time 0 is written in UTC with a fixed +0000 offset, the format whose encoded form the first
    // test matches.
    EXPECT_EQ(analytics::dateDescription(std::chrono::system_clock::from_time_t(0)), "1970-01-01 00:00:00 +0000");
}

TEST(AnalyticsHelpers, InstallationIdIsRandomKeptAndPrivate) {
    const fs::path dir = makeTempDir("install-id");
    const fs::path folder = dir / "new" / "export";
    const std::string id = analytics::installationId(folder.string());
    // Version-4 form: the third group starts with 4 and the fourth group with 8, 9, a or b, as the
    // regex fixes.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << "a version-4 random id";
    EXPECT_EQ(analytics::installationId(folder.string()), id) << "kept";
    struct stat info{};
    ASSERT_EQ(stat((folder / "settings.json").c_str(), &info), 0);
    // Only the owner may read and write the stored id. The folder "new/export" did not exist
    // before the first call.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Other settings survive; a malformed id is replaced; another folder is
    // another installation.
    std::ofstream(folder / "settings.json") << R"({"other": 5, "installationId": "not-an-id"})";
    const std::string replaced = analytics::installationId(folder.string());
    EXPECT_NE(replaced, "not-an-id");
    const nlohmann::json kept = nlohmann::json::parse(readText(folder / "settings.json"));
    EXPECT_EQ(kept.at("other"), 5);
    EXPECT_EQ(kept.at("installationId"), replaced);
    // A file that cannot be parsed is treated as absent, so a new id is made and written over it.
    std::ofstream(folder / "settings.json") << "{broken";
    EXPECT_NE(analytics::installationId(folder.string()), replaced);
    EXPECT_NE(analytics::installationId((dir / "other").string()), analytics::installationId(folder.string()));
    // An empty folder name keeps nothing: each call gives a different id.
    EXPECT_NE(analytics::installationId(""), analytics::installationId(""));
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The settings file
// ---------------------------------------------------------------------------

bool looksLikeInstallationId(const std::string& id) {
    // The same version-4 pattern that InstallationIdIsRandomKeptAndPrivate checks.
    return std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
}

// A settings file that cannot be used is taken as absent: the client starts,
// a fresh id is made, and it replaces the file with a compact one where the
// file can be replaced. Nothing throws, blocks, or grows with the file.
TEST(AnalyticsSettingsFile, UnusableFilesAreTakenAsAbsent) {
    const std::size_t depth = 100000;
    struct Case {
        const char* why;
        std::function<void(const fs::path&)> make;
        bool replaceable;
    };
    // A folder in the file's place cannot be replaced and stays as it is. A FIFO would block a
    // plain open for reading until some writer opens it; the test requires that it be replaced by
    // a regular file instead.
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }, false},
        {"nested 100,000 deep",
         [depth](const fs::path& p) {
             // 100,000 '[' then 100,000 ']' inside one value: deep nesting in a file of about 200
             // KB.
             std::ofstream(p) << R"({"other": )" << std::string(depth, '[') << std::string(depth, ']') << "}";
         },
         true},
        {"larger than 1 MiB",
         [](const fs::path& p) { std::ofstream(p) << R"({"other": ")" << std::string(2 << 20, 'x') << R"("})"; },
         true},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path dir = makeTempDir("settings");
        const fs::path file = dir / "settings.json";
        c.make(file);

        AnalyticsSettings settings;
        // Port 9 on loopback has no test server. The client only has to count as enabled, and it
        // makes no request without a call.
        settings.endpoint = "https://127.0.0.1:9";  // enabled; nothing is sent without a call
        settings.settingsFolder = dir.string();
        std::unique_ptr<KveltaAnalytics> client;
        // The constructor taking a Poster is used here, with a default-constructed Poster, in
        // place of an event loop.
        ASSERT_NO_THROW(client = std::make_unique<KveltaAnalytics>(settings, KveltaAnalytics::Poster{}));
        EXPECT_TRUE(client->enabled()) << client->error();
        client.reset();

        std::string id;
        ASSERT_NO_THROW(id = analytics::installationId(dir.string()));
        EXPECT_TRUE(looksLikeInstallationId(id)) << id;
        if (c.replaceable) {
            ASSERT_TRUE(fs::is_regular_file(file));
            const std::string text = readText(file);
            EXPECT_LT(text.size(), 100u) << "compact, holding nothing of the unusable file";
            // The new file holds nothing but the installation id, so nothing of the old file's
            // content is carried over.
            EXPECT_TRUE(nlohmann::json::parse(text, nullptr, false) == nlohmann::json({{"installationId", id}}));
            EXPECT_EQ(analytics::installationId(dir.string()), id) << "kept from now on";
        } else {
            EXPECT_TRUE(fs::is_directory(file)) << "left as it is";
        }
        fs::remove_all(dir);
    }
}

// Programs started at the same time on a new installation all take the one
// id that is stored.
TEST(AnalyticsSettingsFile, FirstRunsInSeveralProcessesShareTheStoredId) {
    constexpr int kProcesses = 8;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path dir = makeTempDir("id-processes");
        const fs::path folder = dir / "new" / "export";
        // The gate holds every child until the parent closes its write end. The results pipe
        // collects each child's id.
        int gate[2];
        int results[2];
        ASSERT_EQ(::pipe(gate), 0);
        ASSERT_EQ(::pipe(results), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // Each child first closes its inherited write end of the gate. Without this, read
            // would never see end-of-file and every child would wait for ever.
            if (child == 0) {
                ::close(gate[1]);
                ::close(results[0]);
                char c = 0;
                // read returns 0 only once every write end of the gate is closed, so all children
                // pass this point together when the parent closes its end.
                while (::read(gate[0], &c, 1) > 0) {
                }  // all start when the parent closes the gate
                const std::string id = analytics::installationId(folder.string());
                // An id is 36 bytes, far below the size a pipe writes in one piece, so each
                // child's id reaches the parent unsplit even when the children write at the same
                // time.
                const bool written = ::write(results[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
                ::_exit(written ? 0 : 1);
            }
            children.push_back(child);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        ::close(results[1]);
        // The loop reads until end-of-file, which comes once every child has exited. The parent
        // closed its own write end above so that this can happen.
        std::string all;
        char buffer[512];
        ssize_t n = 0;
        while ((n = ::read(results[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        ::close(results[0]);
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // 8 ids of 36 characters, in whatever order the children wrote them, each of which must
        // equal the stored id.
        ASSERT_EQ(all.size(), static_cast<std::size_t>(kProcesses) * 36);
        const std::string stored = nlohmann::json::parse(readText(folder / "settings.json")).at("installationId");
        for (int i = 0; i < kProcesses; ++i) EXPECT_EQ(all.substr(static_cast<std::size_t>(i) * 36, 36), stored);
        fs::remove_all(dir);
    }
}

TEST(AnalyticsHelpers, StateInsert) {
    struct Case {
        // Seven state values: light, contrast, backlight, eye-centre grid, eye distance, frame and
        // gyro instability, in this order.
        std::array<int, 7> states;
        std::map<std::string, std::string> expected;
    };
    // The cases give the rules. Light: 0 is Normal, 1 Dark, 2 Light, 3 none. Contrast: 0 is Low, 1
    // Medium, 2 High, -1 none. The three true-or-false keys appear only for a value of 1, while
    // the grid and distance always appear as numbers.
    const Case cases[] = {
        {{0, 0, 0, 3, 40, 0, 0}, {{"LightState", "Normal"}, {"ContrastLevel", "Low"}, {"EyeCenterGrid", "3"},
                                  {"EyeDistance", "40"}}},
        {{1, 2, 1, -1, 0, 1, 1}, {{"LightState", "Dark"}, {"ContrastLevel", "High"}, {"BackLight", "true"},
                                  {"EyeCenterGrid", "-1"}, {"EyeDistance", "0"}, {"FrameUnStable", "true"},
                                  {"GyroUnStable", "true"}}},
        {{2, 1, 2, 0, 0, 2, 0}, {{"LightState", "Light"}, {"ContrastLevel", "Medium"}, {"EyeCenterGrid", "0"},
                                 {"EyeDistance", "0"}}},
        {{3, -1, 0, 0, 0, 0, 0}, {{"EyeCenterGrid", "0"}, {"EyeDistance", "0"}}},
    };
    for (const Case& c : cases) {
        // The dictionary starts empty, so the comparison checks exactly the keys stateInsert adds.
        std::map<std::string, std::string> dictionary;
        stateInsert(dictionary, c.states);
        EXPECT_EQ(dictionary, c.expected);
    }
}

}  // namespace
