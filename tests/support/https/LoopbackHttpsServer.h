// A small HTTPS server on 127.0.0.1 for the tests of the network clients, and
// the certificates it presents.
//
// WHAT THIS REPRESENTS
//   TestAuthority: a certificate authority made in memory (EC P-256) that
//   issues server certificates for given subject-alternative names; its
//   certificate can be written to a PEM file for a client to trust.
//   LoopbackHttpsServer: listens on 127.0.0.1 at a port the system picks,
//   answers each request with the reply set for its path (404 otherwise) and
//   records what it received. In `Hang` mode it accepts connections and never
//   answers; in `PlainTcp` mode it only counts connections (no TLS).
//
// THREAD SAFETY
//   One accepting thread, started by the constructor and joined by the
//   destructor, handles connections one at a time. Every public member may be
//   called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhttps {

struct Pem {
    std::string certificate;
    std::string privateKey;
};

class TestAuthority {
public:
    explicit TestAuthority(const std::string& name);
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // A server certificate for the names, each "IP:127.0.0.1" or "DNS:name".
    Pem issue(const std::vector<std::string>& subjectAltNames) const;
    const std::string& certificatePem() const { return pem_; }
    // Writes the authority's certificate to `path`.
    void writeCertificate(const std::string& path) const;

    struct Keys;

private:
    std::unique_ptr<Keys> keys_;
    std::string pem_;
};

struct ReceivedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class LoopbackHttpsServer {
public:
    enum class Mode { Reply, Hang, PlainTcp };

    LoopbackHttpsServer(const Pem& identity, Mode mode = Mode::Reply);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>" (or http:// in PlainTcp mode).
    std::string baseUrl() const;

    void setReply(const std::string& path, int status, const std::string& body);
    std::vector<ReceivedRequest> requests() const;
    int connections() const;
    // Waits until `count` requests have been received or `timeout` passed.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

    struct Tls;

private:
    void acceptLoop();
    void serve(int fd);

    Mode mode_;
    std::unique_ptr<Tls> tls_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable received_;
    std::map<std::string, std::pair<int, std::string>> replies_;
    std::vector<ReceivedRequest> requests_;
    std::vector<int> heldFds_;
    int connections_ = 0;
    std::thread thread_;
};

}  // namespace testhttps
