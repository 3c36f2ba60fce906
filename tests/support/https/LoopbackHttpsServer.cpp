/*
 * Provides a test certificate authority that issues server certificates with OpenSSL, and a
 * loopback server accepting on a background thread. In Reply mode each connection is served in
 * turn on that thread: TLS handshake, one HTTP request parsed and recorded, the reply set for its
 * path sent, then closed; every other mode keeps accepted sockets open unanswered until
 * destruction. The reply table, recorded requests and connection count are shared with the test
 * thread under mutex_, and received_ wakes waitForRequests whenever a request is recorded.
 */
#include "LoopbackHttpsServer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>

namespace testhttps {

namespace {

// Throws std::runtime_error naming the failed step, so a failed setup ends the test.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test https: ") + what);
}

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// BIO_get_mem_data points into the BIO's buffer with no terminator, so exactly n bytes are copied
// before the BIO is freed.
std::string certificateToPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string keyToPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// Parses `value` in OpenSSL's configuration syntax without a config database; putting issuer and
// subject in the context lets values such as "hash" be computed. X509_add_ext stores a copy, so
// the parsed extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

CertPtr makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer) {
    CertPtr cert(X509_new());
    // Version 2 means X.509 v3, which the extensions callers add require.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8]{};
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the random serial positive.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from an hour ago to a day ahead. The certificate is returned unsigned: callers add
    // extensions first and sign last, since the signature covers them.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // A null issuer makes it self-issued, its issuer name its own subject.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    return cert;
}

}  // namespace

// ---------------------------------------------------------------------------
// TestAuthority
// ---------------------------------------------------------------------------

struct TestAuthority::Keys {
    KeyPtr key;
    CertPtr cert;
};

// A P-256 key and a self-signed CA certificate allowed to sign certificates; its PEM is kept for
// writeCertificate.
TestAuthority::TestAuthority(const std::string& name) : keys_(std::make_unique<Keys>()) {
    keys_->key.reset(EVP_EC_gen("P-256"));
    check(keys_->key != nullptr, "key");
    keys_->cert = makeCertificate(name, keys_->key.get(), nullptr);
    X509* cert = keys_->cert.get();
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "sign authority");
    pem_ = certificateToPem(cert);
}

TestAuthority::~TestAuthority() = default;

Pem TestAuthority::issue(const std::vector<std::string>& subjectAltNames) const {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "server key");
    // Each call makes a fresh key; the certificate is signed below with the authority's key.
    CertPtr cert = makeCertificate("kvelta test server", key.get(), keys_->cert.get());
    std::string sans;
    for (const std::string& san : subjectAltNames) sans += (sans.empty() ? "" : ",") + san;
    addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), keys_->cert.get(), NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
    if (!sans.empty()) addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, sans);
    check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "sign server");
    return Pem{certificateToPem(cert.get()), keyToPem(key.get())};
}

void TestAuthority::writeCertificate(const std::string& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << pem_;
    check(static_cast<bool>(out), "write authority");
}

// ---------------------------------------------------------------------------
// LoopbackHttpsServer
// ---------------------------------------------------------------------------

struct LoopbackHttpsServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() { SSL_CTX_free(ctx); }
};

LoopbackHttpsServer::LoopbackHttpsServer(const Pem& identity, Mode mode)
    : mode_(mode), tls_(std::make_unique<Tls>()) {
    // A client that gives up mid-handshake must not end the test program
    // with SIGPIPE when the server writes to the closed socket.
    std::signal(SIGPIPE, SIG_IGN);
    if (mode_ != Mode::PlainTcp) {
        tls_->ctx = SSL_CTX_new(TLS_server_method());
        check(tls_->ctx != nullptr, "context");
        BIO* certBio = BIO_new_mem_buf(identity.certificate.data(), static_cast<int>(identity.certificate.size()));
        X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
        BIO_free(certBio);
        BIO* keyBio = BIO_new_mem_buf(identity.privateKey.data(), static_cast<int>(identity.privateKey.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
        BIO_free(keyBio);
        check(cert != nullptr && key != nullptr, "identity");
        check(SSL_CTX_use_certificate(tls_->ctx, cert) == 1, "use certificate");
        check(SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1, "use key");
        // The context holds its own references, so the parsed certificate and key are released.
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(listenFd_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
    // Port 0 lets the kernel pick a free port, read back through getsockname.
    address.sin_port = 0;
    check(bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    check(listen(listenFd_, 16) == 0, "listen");
    socklen_t length = sizeof address;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once listenFd_, mode_ and the TLS context are set, since acceptLoop reads
    // them.
    thread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    stopping_ = true;
    // Joins before closing, so the accept thread, the only other user of heldFds_ and the
    // listening socket, has stopped; it sees stopping_ within one 20 ms poll.
    if (thread_.joinable()) thread_.join();
    for (const int fd : heldFds_) close(fd);
    close(listenFd_);
}

std::string LoopbackHttpsServer::baseUrl() const {
    return std::string(mode_ == Mode::PlainTcp ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void LoopbackHttpsServer::setReply(const std::string& path, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier reply for the same path; the match is exact, query included.
    replies_[path] = {status, body};
}

std::vector<ReceivedRequest> LoopbackHttpsServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int LoopbackHttpsServer::connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool LoopbackHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // False when fewer than `count` requests in all are recorded by the timeout.
    return received_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void LoopbackHttpsServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 20 ms poll bounds how long a stop waits; connections are served one at a time, so a
        // slow client holds up the next, each blocked read or write bounded by the 5 s timeouts
        // set in serve.
        if (poll(&p, 1, 20) <= 0) continue;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        if (mode_ == Mode::Reply) {
            serve(fd);
            close(fd);
        } else {
            heldFds_.push_back(fd);  // never answered; closed by the destructor
        }
    }
}

namespace {

// Appends what the peer sends next; false when it has stopped or failed.
bool readMore(SSL* ssl, std::string& data) {
    char buffer[4096];
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

void LoopbackHttpsServer::serve(int fd) {
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(tls_->ctx);
    SSL_set_fd(ssl, fd);
    // The OpenSSL error queue is cleared so later calls on this thread do not see this handshake's
    // errors.
    if (SSL_accept(ssl) != 1) {  // e.g. the client did not trust us
        SSL_free(ssl);
        ERR_clear_error();
        return;
    }
    std::string data;
    std::size_t headerEnd = std::string::npos;
    // Reads until the blank line ending the headers; a peer that stops first, or over 1 MiB of
    // headers, ends the connection unrecorded.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(ssl, data) || data.size() > (1 << 20)) {
            SSL_free(ssl);
            return;
        }
    }
    ReceivedRequest request;
    std::size_t lineEnd = data.find("\r\n");
    const std::string first = data.substr(0, lineEnd);
    // "POST /v1/x HTTP/1.1" splits at its first two spaces into method POST and path /v1/x.
    const std::size_t space1 = first.find(' ');
    const std::size_t space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    request.path = first.substr(space1 + 1, space2 - space1 - 1);
    std::size_t at = lineEnd + 2;
    while (at < headerEnd) {
        const std::size_t end = data.find("\r\n", at);
        const std::string line = data.substr(at, end - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // Names are lower-cased and values lose leading spaces; a repeated header keeps its
            // last value, and lines without a colon are skipped.
            request.headers[lower(line.substr(0, colon))] = value;
        }
        at = end + 2;
    }
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        length = std::stoul(it->second);
    }
    // Reads until the declared body has arrived; a peer that stops early leaves a shorter body.
    while (data.size() < headerEnd + 4 + length) {
        if (!readMore(ssl, data)) break;
    }
    request.body = data.substr(headerEnd + 4, length);

    // Paths without a reply from setReply get 404 "not found".
    int status = 404;
    std::string body = "not found";
    {
        // Recorded before the reply leaves, so a client that has its reply
        // finds its request here.
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = replies_.find(request.path); it != replies_.end()) {
            status = it->second.first;
            body = it->second.second;
        }
        requests_.push_back(std::move(request));
    }
    received_.notify_all();
    const std::string response = "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // The reason phrase is always "Status"; the whole response goes in one SSL_write, and
    // SSL_shutdown sends close_notify before the caller closes the socket.
    SSL_write(ssl, response.data(), static_cast<int>(response.size()));
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

}  // namespace testhttps
