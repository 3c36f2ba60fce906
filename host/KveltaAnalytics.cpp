// KveltaAnalytics: requests over libcurl on a worker thread, completions
// through the poster. See the header for what it keeps and on which thread.
#include "KveltaAnalytics.h"

#include "AnalyticsEcho.h"
#include "Device.h"
#include "KveltaVersion.h"
#include "QPEX.h"
#include "Reciever.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

using kvelta::AnalyticsFacts;
using kvelta::AnalyticsRequest;
using kvelta::AnalyticsSettings;
using kvelta::AnalyticsStatus;
using kvelta::AnalyticsUsage;
namespace analytics = kvelta::analytics;

namespace fs = std::filesystem;

namespace {

constexpr const char* kLookupPath = "/cgi-bin/check_ip.cgi";
// Appended to settings.endpoint to form reportUrl, the target of the single form-encoded POST.
constexpr const char* kReportPath = "/appVivarara/stat_collector.aspx";
// The key in settings.json whose string value installationId reuses across runs, provided
// looksLikeId accepts it; any other keys in the file are kept when it is rewritten.
constexpr const char* kIdKey = "installationId";
// parseSessionId accepts ids of 1 to 64 printable ASCII characters; anything longer is dropped as
// if the reply had no id.
constexpr std::size_t kMaxSessionIdLength = 64;
// What is read of settings.json: a file larger or nested deeper is unusable.
constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;
// DepthBound counts one level for each object or array opened, so the 65th nested level ends the
// parse.
constexpr std::size_t kMaxSettingsDepth = 64;
// How long a client waits for another one to finish with the settings folder.
constexpr std::chrono::seconds kSettingsLockWait{5};

// One request for the worker.
struct Job {
    // The request type decides the transfer. AddressLookup is a plain GET of lookupUrl; Report
    // adds headers and POSTs body to reportUrl.
    AnalyticsRequest request{AnalyticsRequest::AddressLookup};
    std::string url;
    std::string body;  // POST body; empty for the lookup's GET
};

// perform builds the Reply on the worker, and runWorker parses it there. Only status, failure,
// address and session are moved into the completion task.
struct Reply {
    // Defaults to Failed, so the early return in perform when curl_easy_init gives null reports
    // Failed with an empty failure text.
    AnalyticsStatus status{AnalyticsStatus::Failed};
    std::string body;     // read on the worker, not posted on
    std::string failure;  // why it failed: "HTTP status <n>" or the transport's words
    // What the worker read from a 2xx body.
    std::string address;                // the echoed address ("" when none)
    std::optional<std::string> session;  // the session id of the report's reply
};

// Both constructors call this. call_once runs curl_global_init once per process, however many
// clients are built and from however many threads.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The URL of `path` under `base` when `base` is an https:// URL with a host;
// otherwise an empty string and `why` says what is wrong.
std::string endpointUrl(const std::string& base, const char* path, std::string& why) {
    std::string scheme;
    std::string host;
    CURLU* url = curl_url();
    if (url == nullptr) {
        why = "out of memory";
        return {};
    }
    // Parsing uses libcurl's URL API. The scheme and host are read only when the whole base
    // parsed.
    const bool parsed = curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK;
    char* part = nullptr;
    if (parsed && curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
        scheme = part;
        curl_free(part);
    }
    part = nullptr;
    if (parsed && curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
        curl_free(part);
    }
    curl_url_cleanup(url);
    if (!parsed || host.empty()) {
        why = "not a URL";
        return {};
    }
    if (scheme != "https") {
        why = "not an https:// address";
        return {};
    }
    // The request's path is appended to the base: after a query or a
    // fragment it would land in them instead of the path.
    if (base.find_first_of("?#") != std::string::npos) {
        why = "an address with a query or fragment (the request path is appended to it)";
        return {};
    }
    std::string joined = base;
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    return joined + path;
}

// Maps a libcurl result to an AnalyticsStatus. overCap tells a write error caused by writeReply's
// size cap apart from any other write failure.
AnalyticsStatus statusOf(CURLcode code, bool overCap) {
    switch (code) {
    case CURLE_OK: return AnalyticsStatus::Done;
    case CURLE_OPERATION_TIMEDOUT: return AnalyticsStatus::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return AnalyticsStatus::TlsFailed;
    case CURLE_ABORTED_BY_CALLBACK: return AnalyticsStatus::Cancelled;
    case CURLE_UNSUPPORTED_PROTOCOL: return AnalyticsStatus::Refused;
    case CURLE_FILESIZE_EXCEEDED: return AnalyticsStatus::TooLarge;  // announced length over the cap
    case CURLE_WRITE_ERROR: return overCap ? AnalyticsStatus::TooLarge : AnalyticsStatus::Failed;
    default: return AnalyticsStatus::Failed;
    }
}

// Context for writeReply. body points at the Reply's body, cap is settings.maxReplyBytes, and
// overCap records that the cap stopped the transfer.
struct Sink {
    std::string* body{};
    std::size_t cap{};
    bool overCap{};
};

// Appends each chunk libcurl delivers while the total stays within the cap; the total may equal
// the cap. With a cap of 100 and 90 bytes held, an 11-byte chunk is refused whole and none of it
// is kept.
size_t writeReply(char* data, size_t size, size_t count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (sink.body->size() + n > sink.cap) {
        sink.overCap = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    sink.body->append(data, n);
    return n;
}

// libcurl calls this progress callback during the transfer. A nonzero return aborts it with
// CURLE_ABORTED_BY_CALLBACK, so the destructor's stopping flag ends a request in flight instead of
// waiting for its time-out.
int abortWhenStopping(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// One transfer, start to end, on the calling (worker) thread.
Reply perform(const Job& job, const AnalyticsSettings& settings, const std::atomic<bool>& stopping) {
    Reply reply;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return reply;
    // The sink writes straight into reply.body, so the body that parsing reads is the one capped
    // here.
    Sink sink{&reply.body, settings.maxReplyBytes, false};
    curl_slist* headers = nullptr;

    curl_easy_setopt(curl, CURLOPT_URL, job.url.c_str());
    // Only https is allowed, also for redirects. Redirects are not followed at all, so a 3xx reply
    // ends as a non-2xx Failed.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The peer's certificate and the host name are both checked. caFile replaces libcurl's default
    // CA bundle only when it is set.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caFile.c_str());
    // Tells libcurl not to use signals, which matters because it runs on a worker thread inside a
    // host with threads of its own.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Both time-outs are in milliseconds. The constructor refuses values of 0 or less, because 0
    // would let the transfer wait without end.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.totalTimeout.count()));
    // A reply whose announced length is over the cap is refused before its body is read
    // (CURLE_FILESIZE_EXCEEDED). writeReply covers replies that announce no length.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxReplyBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // The progress callback is never called unless NOPROGRESS is 0, and abortWhenStopping needs
    // it.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abortWhenStopping);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&stopping));
    // Only the report carries headers. For the lookup, headers stays null and curl_slist_free_all
    // does nothing with it.
    if (job.request == AnalyticsRequest::Report) {
        const std::string version = std::string("kvelta_version: ") + KveltaAnalytics::versionText();
        headers = curl_slist_append(headers, version.c_str());
        headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
        // An empty "Expect:" header removes the Expect: 100-continue that libcurl may add to a
        // POST, so the body is sent without waiting for the server.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // The size is set explicitly. POSTFIELDS points at job.body without copying it, and the
        // caller's job outlives curl_easy_perform.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body.size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, job.body.c_str());
    }

    const CURLcode code = curl_easy_perform(curl);
    reply.status = statusOf(code, sink.overCap);
    // A transport success still needs a 2xx status. A 404, for example, becomes Failed with "HTTP
    // status 404".
    if (reply.status == AnalyticsStatus::Done) {
        long http = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
        if (http < 200 || http > 299) {
            reply.status = AnalyticsStatus::Failed;
            reply.failure = "HTTP status " + std::to_string(http);
        }
    } else {
        // The transport's own words only: no address, body or id.
        reply.failure = curl_easy_strerror(code);
    }
    // Only a Done reply keeps its body, so the parsers in runWorker never see the body of a failed
    // request.
    if (reply.status != AnalyticsStatus::Done) reply.body.clear();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// Takes os and os_build from uname, which leaves both empty if uname fails. package_name and
// rec_stamp are both set to program_invocation_short_name, and the screen size comes from a
// default-built HostConfig.
AnalyticsFacts machineFacts() {
    AnalyticsFacts facts;
    utsname names{};
    if (uname(&names) == 0) {
        facts.os = names.sysname;
        facts.os_build = names.release;
    }
    facts.model_name = kvelta::DeviceInfo::platformString();
    facts.package_name = program_invocation_short_name;
    facts.rec_stamp = program_invocation_short_name;
    const KVSize_<int> screen = kvelta::platform::HostConfig{}.screenPoints;
    facts.screen_width_pixels = std::to_string(screen.width);
    facts.screen_height_pixels = std::to_string(screen.height);
    return facts;
}

// Draws 16 bytes from random_device, four from each call, lowest byte first. It then formats them
// as lowercase hex in groups of 8-4-4-4-12, 36 characters in all, which looksLikeId accepts.
std::string randomId() {
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const unsigned int word = device();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
    }
    // Sets the 13th hex digit to "4" and the top two bits of byte 8 to 10, so the 17th hex digit
    // is one of 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
    static const char* hex = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, so they land at string positions 8, 13, 18 and
        // 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += hex[bytes[i] >> 4];
        id += hex[bytes[i] & 0x0F];
    }
    return id;
}

// Checks the shape only: 36 characters, dashes at 8, 13, 18 and 23, and hex digits elsewhere.
// Upper-case hex and any version digit pass.
bool looksLikeId(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// Writes `text` to `path` through a temporary file in the same folder, owner
// read/write only, renamed over `path` in one step once it is complete.
bool writeFileAtomically(const fs::path& path, const std::string& text) {
    // The temporary name is the target's name plus ".XXXXXX", in the same folder, so the rename
    // stays on one file system and replaces the target in one step.
    std::string temp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
    // mkstemp needs a writable, NUL-terminated buffer and rewrites its XXXXXX with the name it
    // created; that name is later used for the rename and for removal.
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    // The mode is set to 0600 on the open descriptor, whatever mode mkstemp and the umask gave the
    // file.
    bool ok = fchmod(fd, 0600) == 0;
    std::size_t written = 0;
    // Writes partial chunks until the whole text is written. EINTR retries; a write returning 0 or
    // an error stops the loop with ok false.
    while (ok && written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    // fsync and close run even after a failed write, because ok sits on the right side of &&. The
    // data reaches the disk before the rename makes it visible.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    // Readers of path see either the old file or the complete new one, never a partial write.
    if (ok) ok = std::rename(name.data(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the old settings.json is left untouched.
    if (!ok) std::remove(name.data());
    return ok;
}

// An exclusive lock on a folder (flock on the folder itself, so no lock file
// is left behind) while the object lives: clients in several threads or
// processes read and store the installation id one at a time. Waits at most
// kSettingsLockWait for another holder; without the lock (a folder that
// cannot be opened, a holder that does not let go) the caller goes on
// unlocked, as the file is still replaced in one step.
class FolderLock {
public:
    // Opens the folder read-only as a directory so the lock can be taken on it. O_CLOEXEC keeps
    // child processes started by exec from inheriting the descriptor, and with it the lock.
    explicit FolderLock(const fs::path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // A folder that cannot be opened leaves fd_ at -1: no lock, and the destructor has nothing
        // to close.
        if (fd_ < 0) return;
        const auto end = std::chrono::steady_clock::now() + kSettingsLockWait;
        // Tries without blocking and retries every 2 ms until kSettingsLockWait has passed. EINTR
        // counts as busy, like a held lock.
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK || errno == EINTR;
            // Any other error, or the deadline passing, closes the descriptor and goes on without
            // the lock.
            if (!busy || std::chrono::steady_clock::now() > end) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ~FolderLock() {
        // This object holds the only descriptor, so closing it releases the flock.
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

// Follows the nesting while the parser reads and ends the parse once it is
// deeper than kMaxSettingsDepth, so a deep file costs neither time nor memory.
class DepthBound final : public nlohmann::json_sax<nlohmann::json> {
public:
    bool tooDeep() const { return tooDeep_; }

    // Scalar and key events are accepted unchanged; only the nesting is tracked.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_array() override { return leave(); }
    // A syntax error makes sax_parse return false while tooDeep_ stays false, which parseSettings
    // reports as "not JSON".
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // 64 nested levels pass. The 65th sets tooDeep_, and returning false ends the parse at once.
    bool enter() {
        tooDeep_ = ++depth_ > kMaxSettingsDepth;
        return !tooDeep_;
    }
    bool leave() {
        --depth_;
        return true;
    }
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

// Absent means ENOENT. Unusable means why has been set. installationId treats both like a missing
// file, but keeps the reason for its problem text.
enum class SettingsFile { Absent, Read, Unusable };

// The text of `file` when it is a regular file of at most kMaxSettingsBytes.
// Opening never waits (a FIFO in its place) and never reads more than the
// bound; `why` says what made the file unusable.
SettingsFile readSettingsText(const fs::path& file, std::string& text, std::string& why) {
    // O_NONBLOCK keeps a FIFO in the file's place from blocking the open. O_NOCTTY keeps a
    // terminal device from becoming the process's controlling terminal.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return SettingsFile::Absent;
        why = "settings.json cannot be read (" + std::error_code(errno, std::generic_category()).message() + ")";
        return SettingsFile::Unusable;
    }
    struct stat info {};
    SettingsFile outcome = SettingsFile::Read;
    // fstat on the open descriptor checks the same file that is then read, not whatever the name
    // points to later.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        why = "settings.json is not a regular file";
        outcome = SettingsFile::Unusable;
    } else if (static_cast<std::uintmax_t>(info.st_size) > kMaxSettingsBytes) {
        why = "settings.json is larger than 1 MiB";
        outcome = SettingsFile::Unusable;
    }
    // Reads 16 KiB at a time. When the checks above already set Unusable the loop is skipped, but
    // the descriptor is still closed.
    char buffer[16384];
    while (outcome == SettingsFile::Read) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "settings.json cannot be read (" + std::error_code(errno, std::generic_category()).message() + ")";
            outcome = SettingsFile::Unusable;
        } else if (n == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes) {
            why = "settings.json is larger than 1 MiB";  // it grew while being read
            outcome = SettingsFile::Unusable;
        } else {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return outcome;
}

// The JSON object of a settings text, or null with `why` set.
nlohmann::json parseSettings(const std::string& text, std::string& why) {
    // Parses twice. The SAX pass with DepthBound bounds the nesting without building anything; the
    // DOM parse then runs only on text that passed.
    DepthBound bound;
    if (!nlohmann::json::sax_parse(text, &bound)) {
        why = bound.tooDeep() ? "settings.json is nested deeper than 64 levels" : "settings.json is not JSON";
        return nullptr;
    }
    // allow_exceptions is false, so a failure gives a discarded value instead of throwing. The
    // object check also rejects valid JSON such as "[1]" or "5".
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) {
        why = "settings.json is not a JSON object";
        return nullptr;
    }
    return value;
}

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A text the echo page's reading looks at only through these operations,
// each of which counts the characters it passes, copies or compares into
// `steps`: the reading's work, measured in the reading's own terms.
class CountedText {
public:
    // Holds references, so the text and the counter must outlive the object. readEchoPage's
    // temporaries live until the end of their full expression, and the counter is the reading's
    // field.
    CountedText(const std::string& text, std::size_t& steps) : text_(text), steps_(steps) {}

    std::size_t size() const { return text_.size(); }
    // The first `c` at or after `from` (npos when none), having passed the
    // characters up to it (or to the end).
    std::size_t find(char c, std::size_t from) const {
        const std::size_t at = text_.find(c, from);
        // Adds the characters passed, up to and including a match. In "ab<c", find('<', 0) adds 3;
        // find('x', 1) finds nothing and adds 4 - 1 = 3.
        steps_ += (at == std::string::npos ? text_.size() : at + 1) - std::min(from, text_.size());
        return at;
    }
    // Whether the `length` characters at `start` are `word`.
    bool equals(std::size_t start, std::size_t length, const std::string& word) const {
        // Charges min(length, word size) + 1 even when the lengths differ and the comparison fails
        // at once.
        steps_ += std::min(length, word.size()) + 1;
        return text_.compare(start, length, word) == 0;
    }
    // Up to `length` characters at `start` appended to `out`.
    void appendTo(std::string& out, std::size_t start, std::size_t length) const {
        // Both start and length are clamped to the text, so a start past the end appends nothing
        // and charges nothing.
        const std::size_t n = std::min(length, text_.size() - std::min(start, text_.size()));
        steps_ += n;
        out.append(text_, start, n);
    }

private:
    const std::string& text_;
    std::size_t& steps_;
};

// `page` with every tag (a "<" up to the next ">") replaced by one space; a
// "<" with no ">" after it stays as text. One pass over the page.
std::string withoutTags(const CountedText& page) {
    std::string text;
    text.reserve(page.size());
    std::size_t at = 0;
    while (at < page.size()) {
        const std::size_t open = page.find('<', at);
        const std::size_t close = open == std::string::npos ? std::string::npos : page.find('>', open);
        // When there is no further "<", or a "<" has no ">" after it, the rest is copied as it is;
        // "a<b" stays "a<b".
        if (close == std::string::npos) {
            page.appendTo(text, at, std::string::npos);
            break;
        }
        page.appendTo(text, at, open - at);
        text += ' ';
        at = close + 1;
    }
    return text;
}

// The word after the first word "Address:" of `text` split at spaces, when
// there is one. One pass over the text.
std::optional<std::string> wordAfterAddress(const CountedText& text) {
    static const std::string kWord = "Address:";
    std::size_t start = 0;
    // The condition is <= so that the empty word after a trailing space is also compared.
    while (start <= text.size()) {
        const std::size_t space = text.find(' ', start);
        const std::size_t end = space == std::string::npos ? text.size() : space;
        if (text.equals(start, end - start, kWord)) {
            if (space == std::string::npos) return std::nullopt;  // the last word
            const std::size_t next = text.find(' ', space + 1);
            std::string word;
            text.appendTo(word, space + 1, next == std::string::npos ? std::string::npos : next - space - 1);
            return word;
        }
        if (space == std::string::npos) break;
        start = space + 1;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

struct KVELTA_LOCAL KveltaAnalytics::State {
    // Fixed at construction.
    AnalyticsSettings settings;
    // Runs each completion task. When empty, runWorker runs the task on the worker thread itself.
    Poster poster;
    // Empty when no addressEndpoint was given or analytics is off. startLookupLocked then
    // completes the lookup inline.
    std::string lookupUrl;
    std::string reportUrl;
    // enabled, error and settingsError are written only in the constructor, so the getters read
    // them without locking.
    bool enabled{};
    std::string error;
    std::string settingsError;

    // Guarded by `mutex`.
    mutable std::mutex mutex;
    AnalyticsFacts facts;
    AnalyticsUsage usage;
    // Filled by installationId only when enabled; otherwise it stays empty.
    std::string UDID;  // the random installation id
    int has_gyro{};
    KVSize_<int> frameSize;  // camera_frame_width_pixels, camera_frame_height_pixels
    std::string ip_address{"0"};
    std::optional<std::string> ssn_id;
    std::string post;  // body of the report while it is under way
    // Set to 1 only while ip_address is not "0", and ip_address never returns to "0", so at most
    // one report is queued per object.
    int didSendInitialData{};
    // At most one lookup per object: startLookupLocked returns early once this is set.
    bool lookupStarted{};
    // The destructor sets this under mutex. Public calls and completions that come after it do
    // nothing.
    bool closed{};
    AnalyticsStatus lookupStatus{AnalyticsStatus::NotStarted};
    AnalyticsStatus reportStatus{AnalyticsStatus::NotStarted};
    std::string lookupFailure;
    std::string reportFailure;
    // complete copies it under mutex and calls it unlocked.
    std::function<void(AnalyticsRequest, AnalyticsStatus)> observer;

    // The worker's queue.
    std::mutex queueMutex;
    std::condition_variable queueReady;
    std::deque<Job> jobs;
    // Atomic because the worker loop and libcurl's progress callback read it without queueMutex.
    std::atomic<bool> stopping{false};

    std::string bodyLocked(std::chrono::system_clock::time_point now) const;
    void enqueue(Job job);
    void startLookupLocked();
    void sendLocked();
    void lookupFinishedLocked(const Reply& reply);
    void reportFinishedLocked(const Reply& reply);
    void complete(AnalyticsRequest request, Reply reply);
    void runWorker(const std::shared_ptr<State>& self);
};

// Builds the form body in a fixed field order: keys as they are, values percent-encoded and joined
// with "&". package_name carries facts.rec_stamp and app_name carries facts.package_name. The
// caller holds mutex.
std::string KveltaAnalytics::State::bodyLocked(std::chrono::system_clock::time_point now) const {
    using analytics::encodeFormValue;
    const std::pair<const char*, std::string> fields[] = {
        {"id", UDID},
        {"ReqType", "app_stat_start"},
        {"os", facts.os},
        {"os_build", facts.os_build},
        {"model_name", facts.model_name},
        {"package_name", facts.rec_stamp},
        {"screen_width_pixels", facts.screen_width_pixels},
        {"screen_height_pixels", facts.screen_height_pixels},
        {"kvelta_version", versionText()},
        {"has_gyro", std::to_string(has_gyro)},
        {"app_name", facts.package_name},
        {"company_name", ""},
        {"ip_address", ip_address},
        {"camera_frame_width_pixels", std::to_string(frameSize.width)},
        {"camera_frame_height_pixels", std::to_string(frameSize.height)},
        {"ssn_start_dateTime", analytics::dateDescription(now)},
    };
    std::string body;
    for (const auto& [key, value] : fields) {
        // An empty value still gives its key, as "company_name=", so every field is always
        // present.
        if (!body.empty()) body += '&';
        body += key;
        body += '=';
        body += encodeFormValue(value);
    }
    return body;
}

// Notifies after releasing queueMutex, so the woken worker does not block on it straight away.
void KveltaAnalytics::State::enqueue(Job job) {
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        jobs.push_back(std::move(job));
    }
    queueReady.notify_one();
}

// The caller holds mutex. Only enabled clients reach this, so an empty lookupUrl here means no
// address-echo service was set.
void KveltaAnalytics::State::startLookupLocked() {
    if (lookupStarted) return;
    lookupStarted = true;
    if (lookupUrl.empty()) {
        // No address-echo service: as a lookup that found nothing.
        Reply none;
        none.status = AnalyticsStatus::NotStarted;
        lookupFinishedLocked(none);
        return;
    }
    lookupStatus = AnalyticsStatus::Pending;
    enqueue(Job{AnalyticsRequest::AddressLookup, lookupUrl, {}});
}

// The caller holds mutex. Until an address is known nothing is sent; when the lookup finishes,
// lookupFinishedLocked calls this again.
void KveltaAnalytics::State::sendLocked() {
    if (ip_address == "0") {
        didSendInitialData = 0;
        return;
    }
    if (didSendInitialData != 0) return;
    // The body is built when it is sent, so the has_gyro and frame size set before this point are
    // included, along with the current time. post holds it until the report finishes.
    post = bodyLocked(std::chrono::system_clock::now());
    didSendInitialData = 1;
    reportStatus = AnalyticsStatus::Pending;
    enqueue(Job{AnalyticsRequest::Report, reportUrl, post});
}

void KveltaAnalytics::State::lookupFinishedLocked(const Reply& reply) {
    if (lookupUrl.empty()) {
        lookupStatus = AnalyticsStatus::NotStarted;
    } else {
        lookupStatus = reply.status;
        lookupFailure = reply.failure;
    }
    // Only a nonempty address, already checked by isAddressLiteral in readEchoPage, replaces
    // ip_address; a failed lookup leaves it as it was.
    if (reply.status == AnalyticsStatus::Done && !reply.address.empty()) ip_address = reply.address;
    if (didSendInitialData == 0) {
        if (ip_address == "0") ip_address = "0.0.0.0";
        sendLocked();
    }
}

void KveltaAnalytics::State::reportFinishedLocked(const Reply& reply) {
    reportStatus = reply.status;
    reportFailure = reply.failure;
    if (reply.status == AnalyticsStatus::Done && reply.session) ssn_id = reply.session;
    // post is cleared whatever the outcome. didSendInitialData stays 1, so a failed report is not
    // sent again.
    post.clear();
}

// Runs through the poster once a transfer has ended.
void KveltaAnalytics::State::complete(AnalyticsRequest request, Reply reply) {
    // The observer is copied under mutex and called after the lock is released, so it may call
    // back into the client's getters without deadlock.
    std::function<void(AnalyticsRequest, AnalyticsStatus)> notify;
    AnalyticsStatus status{};
    {
        std::unique_lock<std::mutex> lock(mutex);
        // After the destructor has set closed, completions still queued on the poster are dropped.
        // The task's shared_ptr keeps this State alive until then.
        if (closed) return;
        if (request == AnalyticsRequest::AddressLookup) {
            lookupFinishedLocked(reply);
            status = lookupStatus;
        } else {
            reportFinishedLocked(reply);
            status = reportStatus;
        }
        notify = observer;
    }
    if (notify) notify(request, status);
}

// self is the same State held as a shared_ptr. Each posted task copies it, so the State outlives
// the client for completions that are still queued.
void KveltaAnalytics::State::runWorker(const std::shared_ptr<State>& self) {
    while (true) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            // stopping is checked before the queue, so jobs still waiting are abandoned once the
            // destructor sets it.
            queueReady.wait(lock, [&] { return stopping.load() || !jobs.empty(); });
            if (stopping.load()) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        Reply reply = perform(job, settings, stopping);
        // A transfer cut short by stopping, or one that ended during the stop, is discarded and no
        // completion is posted.
        if (stopping.load()) return;
        // The body is read here, off the thread the completion runs on.
        if (reply.status == AnalyticsStatus::Done) {
            if (job.request == AnalyticsRequest::AddressLookup) {
                reply.address = analytics::parseEchoedAddress(reply.body);
            } else {
                reply.session = analytics::parseSessionId(reply.body);
            }
        }
        // The body is cleared before posting; only the parsed address or session id crosses to the
        // poster's thread.
        reply.body.clear();
        auto task = [self, request = job.request, reply = std::move(reply)]() mutable {
            self->complete(request, std::move(reply));
        };
        if (poster) {
            poster(std::move(task));
        } else {
            task();
        }
    }
}

// ---------------------------------------------------------------------------
// KveltaAnalytics
// ---------------------------------------------------------------------------

KveltaAnalytics::KveltaAnalytics(AnalyticsSettings settings, Poster poster) : state_(std::make_shared<State>()) {
    initCurlOnce();
    State& s = *state_;
    s.settings = std::move(settings);
    s.poster = std::move(poster);
    QPEXsetNote(false);

    std::string why;
    if (s.settings.endpoint.empty()) {
        s.error = "analytics off: no analytics server set";
    } else if ((s.reportUrl = endpointUrl(s.settings.endpoint, kReportPath, why)).empty()) {
        s.error = "analytics off: the analytics server is " + why;
    } else if (!s.settings.addressEndpoint.empty() &&
               (s.lookupUrl = endpointUrl(s.settings.addressEndpoint, kLookupPath, why)).empty()) {
        s.error = "analytics off: the address-echo service is " + why;
    } else if (s.settings.connectTimeout.count() <= 0 || s.settings.totalTimeout.count() <= 0) {
        // 0 tells the transport to wait without end.
        s.error = "analytics off: the connect and total time-outs must be positive";
    } else {
        s.enabled = true;
    }
    // When analytics is off, both URLs are cleared. No worker starts and installationId is not
    // called, so no settings file is touched.
    if (!s.enabled) {
        s.reportUrl.clear();
        s.lookupUrl.clear();
    }
    // The machine facts are gathered even when analytics is off, so facts() answers either way.
    s.facts = machineFacts();
    // installationId may create the settings folder and write settings.json; what went wrong is
    // kept in settingsError.
    if (s.enabled) s.UDID = analytics::installationId(s.settings.settingsFolder, &s.settingsError);
    if (s.enabled) {
        std::shared_ptr<State> shared = state_;
        // The lambda holds its own shared_ptr copy, so the State lives as long as the worker needs
        // it.
        worker_ = std::thread([shared] { shared->runWorker(shared); });
    }
}

// Builds a poster that posts each completion onto the loop; with a null loop, completions run on
// the worker thread.
KveltaAnalytics::KveltaAnalytics(AnalyticsSettings settings, std::shared_ptr<kvelta::platform::EventLoop> loop)
    : KveltaAnalytics(std::move(settings), [loop](std::function<void()> task) {
          if (loop) {
              loop->post(std::move(task));
          } else {
              task();
          }
      }) {}

// Sets closed first, under mutex, so a completion already running finishes and later ones return.
// Then it sets stopping, drops the queued jobs, wakes the worker and joins it. A transfer in
// flight is aborted through abortWhenStopping.
KveltaAnalytics::~KveltaAnalytics() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closed = true;
    }
    {
        std::lock_guard<std::mutex> lock(state_->queueMutex);
        state_->stopping = true;
        state_->jobs.clear();
    }
    state_->queueReady.notify_all();
    if (worker_.joinable()) worker_.join();
    // Completions still queued on the loop hold the state; the state must not
    // hold the loop in turn.
    state_->poster = nullptr;
}

// Fixed at construction and read without a lock.
bool KveltaAnalytics::enabled() const { return state_->enabled; }
const std::string& KveltaAnalytics::error() const { return state_->error; }
const std::string& KveltaAnalytics::settingsError() const { return state_->settingsError; }

// Starts the single address lookup, unless analytics is off or the client is closed; further calls
// do nothing.
void KveltaAnalytics::setIPAddress() {
    if (!state_->enabled) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->startLookupLocked();
}

// Sends at once when an address is known. Otherwise it starts the lookup, whose completion sends
// the report.
void KveltaAnalytics::sendInitData() {
    if (!state_->enabled) return;
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->sendLocked();
    if (state_->ip_address == "0") state_->startLookupLocked();
}

void KveltaAnalytics::enteredBackground() { terminate(); }
void KveltaAnalytics::terminate() {}

// The value reaches only reports built after this call; the report is built once, when it is sent.
void KveltaAnalytics::setHas_gyro(int has_gyro) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->has_gyro = has_gyro;
}

void KveltaAnalytics::setCameraFrameSize(KVSize_<int> size) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->frameSize = size;
}

void KveltaAnalytics::setFacts(const AnalyticsFacts& facts) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->facts = facts;
}

AnalyticsFacts KveltaAnalytics::facts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->facts;
}

AnalyticsUsage KveltaAnalytics::usage() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->usage;
}

void KveltaAnalytics::setUsage(const AnalyticsUsage& usage) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->usage = usage;
}

// "v" followed by kveltaVersion(). It is used both in the report's header and in its
// kvelta_version field.
std::string KveltaAnalytics::versionText() { return std::string("v") + kveltaVersion(); }

std::string KveltaAnalytics::ip_address() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ip_address;
}

std::optional<std::string> KveltaAnalytics::ssn_id() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->ssn_id;
}

bool KveltaAnalytics::didSendInitialData() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->didSendInitialData != 0;
}

// The status of the lookup or of the report. Each starts as NotStarted and becomes Pending when
// queued.
AnalyticsStatus KveltaAnalytics::status(AnalyticsRequest request) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return request == AnalyticsRequest::AddressLookup ? state_->lookupStatus : state_->reportStatus;
}

std::string KveltaAnalytics::failureText(AnalyticsRequest request) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return request == AnalyticsRequest::AddressLookup ? state_->lookupFailure : state_->reportFailure;
}

void KveltaAnalytics::setCompletionObserver(std::function<void(AnalyticsRequest, AnalyticsStatus)> observer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->observer = std::move(observer);
}

// Builds the body with the current values and time, the same way sendLocked does, without sending
// anything.
std::string KveltaAnalytics::formBody() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->bodyLocked(std::chrono::system_clock::now());
}

// Any value outside the listed cases gives "unknown".
const char* kvelta::analyticsStatusText(AnalyticsStatus status) {
    switch (status) {
    case AnalyticsStatus::NotStarted: return "not started";
    case AnalyticsStatus::Pending: return "pending";
    case AnalyticsStatus::Done: return "done";
    case AnalyticsStatus::Refused: return "refused";
    case AnalyticsStatus::TlsFailed: return "certificate or host not verified";
    case AnalyticsStatus::TimedOut: return "timed out";
    case AnalyticsStatus::TooLarge: return "reply too large";
    case AnalyticsStatus::Failed: return "failed";
    case AnalyticsStatus::Cancelled: return "cancelled";
    }
    return "unknown";
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

namespace kvelta::analytics {

// Empty text and text over 45 characters are refused before parsing. The buffer is sized for an
// IPv6 address, which also holds an IPv4 one.
bool isAddressLiteral(const std::string& text) {
    if (text.empty() || text.size() > 45) return false;
    unsigned char buffer[sizeof(in6_addr)]{};
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::string parseEchoedAddress(const std::string& page) { return readEchoPage(page).address; }

EchoReading readEchoPage(const std::string& page) {
    EchoReading reading;
    const std::string text = withoutTags(CountedText(page, reading.charactersRead));
    const std::optional<std::string> word = wordAfterAddress(CountedText(text, reading.charactersRead));
    if (!word) return reading;
    std::string candidate = trimmed(*word);
    if (isAddressLiteral(candidate)) reading.address = std::move(candidate);
    return reading;
}

// Takes the text between the first "=" and the next one, trimmed. "ssn=abc=x" gives "abc", "ok= 42
// \n" gives "42", and a reply with no "=" gives nullopt.
std::optional<std::string> parseSessionId(const std::string& reply) {
    const std::size_t equals = reply.find('=');
    if (equals == std::string::npos) return std::nullopt;
    const std::size_t next = reply.find('=', equals + 1);
    const std::string id = trimmed(reply.substr(equals + 1, next == std::string::npos ? std::string::npos
                                                                                      : next - equals - 1));
    if (id.empty() || id.size() > kMaxSessionIdLength) return std::nullopt;
    for (const char c : id) {
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    }
    return id;
}

// Keeps letters, digits and "-._~" as they are and writes every other byte as %XX in upper-case
// hex. A space becomes "%20", and each non-ASCII character becomes "?", so a two-byte "é" gives
// "%3F".
std::string encodeFormValue(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x80) {
            // One "?" per character: skip the continuation bytes of its
            // UTF-8 sequence.
            while (i + 1 < value.size() && (static_cast<unsigned char>(value[i + 1]) & 0xC0) == 0x80) ++i;
            c = '?';
        }
        const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// Writes the time in UTC as "YYYY-MM-DD HH:MM:SS +0000", 25 characters, which fits the 32-byte
// buffer.
std::string dateDescription(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32]{};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

// An empty folder gives a fresh random id on every call, never stored. The create_directories
// error is ignored; a folder that still does not exist shows up as a read or write failure.
std::string installationId(const std::string& folder, std::string* problem) {
    if (problem != nullptr) problem->clear();
    if (folder.empty()) return randomId();
    std::error_code ec;
    fs::create_directories(folder, ec);
    const FolderLock lock(folder);
    const fs::path file = fs::path(folder) / "settings.json";

    std::string unusable;  // why the file was taken as absent
    nlohmann::json settings = nlohmann::json::object();
    std::string text;
    // An unreadable, oversized, non-JSON or non-object file is replaced by an empty object, and
    // unusable says why.
    if (readSettingsText(file, text, unusable) == SettingsFile::Read) {
        nlohmann::json read = parseSettings(text, unusable);
        if (read.is_object()) settings = std::move(read);
    }
    const auto it = settings.find(kIdKey);
    // A stored id is returned only if it is a string of the right shape. Otherwise a new id is
    // added next to the file's other keys and written back.
    if (it != settings.end() && it->is_string() && looksLikeId(it->get<std::string>())) {
        return it->get<std::string>();
    }

    const std::string id = randomId();
    settings[kIdKey] = id;
    const bool stored = writeFileAtomically(
        file, settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    // Reports a file that was replaced by a new one, or an id that could not be stored and so
    // lasts for this run only.
    if (problem != nullptr) {
        if (stored && !unusable.empty()) {
            *problem = unusable + ": replaced by a new one";
        } else if (!stored) {
            *problem = (unusable.empty() ? std::string("settings.json cannot be written") : unusable) +
                       ": the installation id serves this run only";
        }
    }
    return id;
}

}  // namespace kvelta::analytics

// Sets the gyro flag and frame size before sendInitData, so whichever call finally builds the
// report includes them.
void sendAnalyticsData(Reciever& controller, KveltaAnalytics& analytics) {
    analytics.setHas_gyro(controller.gyroAvailable());
    analytics.setCameraFrameSize(controller.lastFrameSize());
    analytics.sendInitData();
}

// states[0] and states[1] index their name tables and are skipped outside 0 to 2. Indices 2, 5 and
// 6 are written only when equal to 1. Indices 3 and 4 are always written as numbers.
void kvelta::stateInsert(std::map<std::string, std::string>& dictionary, const std::array<int, 7>& states) {
    static const char* light[] = {"Normal", "Dark", "Light"};
    static const char* contrast[] = {"Low", "Medium", "High"};
    if (states[0] >= 0 && states[0] <= 2) dictionary["LightState"] = light[states[0]];
    if (states[1] >= 0 && states[1] <= 2) dictionary["ContrastLevel"] = contrast[states[1]];
    if (states[2] == 1) dictionary["BackLight"] = "true";
    dictionary["EyeCenterGrid"] = std::to_string(states[3]);
    dictionary["EyeDistance"] = std::to_string(states[4]);
    if (states[5] == 1) dictionary["FrameUnStable"] = "true";
    if (states[6] == 1) dictionary["GyroUnStable"] = "true";
}
