// KveltaAnalytics: the usage analytics client.
//
// WHAT THIS OBJECT REPRESENTS
//   Reports one start-of-session record about the machine and the host
//   application to an analytics server: it first asks an address-echo service
//   for the machine's public address, then posts one form-encoded request and
//   keeps the session id of the reply. Nothing in the framework creates it and
//   nothing leaves the machine until the host calls `setIPAddress` or
//   `sendInitData`. The client is off (`enabled()` false, every call a no-op)
//   unless the host gives it an analytics server; both servers are settings
//   without a built-in default and only https:// addresses without a query or
//   fragment are taken, with certificate and host-name verification on,
//   connect and total time-outs (both must be positive) and a cap on each
//   reply. The client writes nothing to standard error: a setting it refuses
//   is said by `error()`, a request that failed by `status()` and
//   `failureText()`, a settings file it could not use by `settingsError()`.
//
// WHAT IT KEEPS
//   The record's fields (below), the echoed address ("0" until known,
//   "0.0.0.0" when the lookup found none), the session id of the reply, the
//   one-time send flag and the outcome of the two requests. The record's `id`
//   is a random id made once per installation and kept in `settings.json` of
//   the settings folder (the export folder); no hardware or vendor identifier
//   is read. The id, the address, the body and the session id are never
//   logged.
//
// THREAD SAFETY
//   Requests run one at a time on the client's own worker thread, which also
//   reads the replies (the echoed address, the session id); each completion
//   (storing what was read, the follow-up send, the observer) is posted
//   through the poster given at construction, normally to the engine's event
//   loop. Every public member may be called from any thread: one mutex guards
//   the fields, so the one-time send happens once even when the lookup's
//   completion and the host's call race. The destructor cancels a transfer in
//   flight and joins the worker; completions posted before it returns find the
//   client closed and do nothing.
#pragma once

#include "KveltaTypes.h"
#include "KveltaExport.h"
#include "platform/EventLoop.h"
#include "platform/HostConfig.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace kvelta {

// Where the client reports to, and its limits. Everything is value-initialised:
// with the defaults the client is off.
struct AnalyticsSettings {
    // Base address of the analytics server ("https://host[:port][/prefix]",
    // no query or fragment); the request goes to
    // <base>/appVivarara/stat_collector.aspx. Empty: off.
    std::string endpoint;
    // Base address of the address-echo service (same form); the lookup asks
    // <base>/cgi-bin/check_ip.cgi. Empty: no lookup, the address is "0.0.0.0".
    std::string addressEndpoint;
    // PEM file of the certificate authorities to trust instead of the
    // system's; empty: the system's store.
    std::string caFile;
    // Folder of settings.json, where the installation id is kept: the export
    // folder; created when missing. Empty: a fresh id for this client only.
    std::string settingsFolder = kvelta::platform::HostConfig::defaultExportFolder();
    // Both must be positive (the client is off otherwise): a request never
    // waits without end.
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds totalTimeout{20000};
    std::size_t maxReplyBytes = 16 * 1024;
};

// The record's descriptive fields. The client fills them at construction
// (system name and release from uname, the model name of DeviceInfo, the
// program's name for both application names, the screen of the default
// HostConfig); the host may change them with `setFacts` before sending.
struct AnalyticsFacts {
    std::string os;                 // system name (uname)
    std::string os_build;            // system release (uname)
    std::string model_name;          // machine model text
    std::string package_name;        // the application's display name ("app_name")
    std::string rec_stamp;           // the application's identifier ("package_name")
    std::string screen_width_pixels;  // screen width in points, as text
    std::string screen_height_pixels; // screen height in points, as text
};

// Counters with accessors only; not sent.
struct AnalyticsUsage {
    int joystick_usage{};
    int cursor_usage{};
    int gesture_usage{};
    int direction_usage{};
    int speed_usage{};
    int yesno_usage{};
    int gaze_usage{};
    int iris_usage{};
    int absolutposition_usage{};
};

// Outcome of one of the two requests.
enum class AnalyticsStatus {
    NotStarted,
    Pending,      // queued or under way
    Done,         // a 2xx reply arrived (its body was read)
    Refused,      // the address was not https:// or not a URL: nothing sent
    TlsFailed,    // the server's certificate or name did not verify
    TimedOut,     // connect or total time-out
    TooLarge,     // the reply passed the cap
    Failed,       // a reply that is not 2xx (failureText gives its status), or another transport failure
    Cancelled,    // the client was destroyed while it was queued or under way
};
KVELTA_EXPORT const char* analyticsStatusText(AnalyticsStatus status);

enum class AnalyticsRequest { AddressLookup, Report };

}  // namespace kvelta

class KVELTA_EXPORT KveltaAnalytics {
public:
    // Runs `task` on the thread that should see completions (an event loop).
    using Poster = std::function<void(std::function<void()>)>;

    // Checks the settings, fills the facts, reads or makes the installation
    // id and switches the core's alerts off. Sends nothing. An empty `poster`
    // runs completions on the worker thread.
    KveltaAnalytics(kvelta::AnalyticsSettings settings, Poster poster);
    // Completions run on `loop` (kept alive by the client until it is destroyed).
    KveltaAnalytics(kvelta::AnalyticsSettings settings, std::shared_ptr<kvelta::platform::EventLoop> loop);
    ~KveltaAnalytics();
    KveltaAnalytics(const KveltaAnalytics&) = delete;
    KveltaAnalytics& operator=(const KveltaAnalytics&) = delete;

    // Whether the settings name a usable analytics server; `error()` says why
    // not (no address, not https://, not a URL, a query or fragment, a
    // time-out that is not positive).
    bool enabled() const;
    const std::string& error() const;
    // Empty when the installation id was read from settings.json or stored
    // there; otherwise what was wrong with the file (not a regular file,
    // larger than 1 MiB, nested too deep, not a JSON object) and whether it
    // was replaced or the id serves this client only. Fixed at construction.
    const std::string& settingsError() const;

    // Starts the address lookup (at most once). Without an address-echo
    // service the address becomes "0.0.0.0" and the record is sent when the
    // host has asked for it.
    void setIPAddress();
    // Sends the record once. Before the address is known it sends nothing,
    // starts the lookup if nobody has, and the lookup's completion sends it.
    void sendInitData();
    // The host is leaving the foreground: `terminate`.
    void enteredBackground();
    // Does nothing.
    void terminate();

    void setHas_gyro(int has_gyro);
    void setCameraFrameSize(KVSize_<int> size);
    void setFacts(const kvelta::AnalyticsFacts& facts);
    kvelta::AnalyticsFacts facts() const;
    kvelta::AnalyticsUsage usage() const;
    void setUsage(const kvelta::AnalyticsUsage& usage);

    // "v" and the library's version (kveltaVersion(), e.g. "v0.1.0"): the
    // version text of the record and of its header.
    static std::string versionText();
    std::string ip_address() const;
    std::optional<std::string> ssn_id() const;
    bool didSendInitialData() const;
    kvelta::AnalyticsStatus status(kvelta::AnalyticsRequest request) const;
    // Why the request failed, once its status is final: "HTTP status <n>" for
    // a reply that is not 2xx, else the transport's own words ("Timeout was
    // reached"); empty while it has not failed.
    std::string failureText(kvelta::AnalyticsRequest request) const;

    // Called through the poster after each request has finished (its status
    // is final by then). Set before the first request.
    void setCompletionObserver(std::function<void(kvelta::AnalyticsRequest, kvelta::AnalyticsStatus)> observer);

    // The form body the record would be sent with now, for a host that shows
    // its user what is sent (the library never logs it).
    std::string formBody() const;

    struct State;  // shared with the completions in flight

private:
    std::shared_ptr<State> state_;
    std::thread worker_;
};

class Reciever;
// The controller's facts into the record, then sendInitData: the gyro's
// availability of the controller's motion sensors and its last frame size.
// On the host's thread.
KVELTA_EXPORT void sendAnalyticsData(Reciever& controller, KveltaAnalytics& analytics);

// --- Reply and body helpers ----------------------------------------------------
// The client's own reading of replies and writing of bodies, pure functions
// of their arguments (but installationId, which keeps the id in a file), for
// a host that talks to the same service or checks what the client sends.

namespace kvelta::analytics {
// The address in an address-echo page: every tag (a "<" up to the next ">";
// a "<" with no ">" after it is text) is replaced by a space, the text is
// split at spaces, and the word after the first word "Address:" is taken when
// it is an IPv4 or IPv6 literal once surrounding white space is trimmed.
// Empty when there is none. Linear in the page's length.
KVELTA_EXPORT std::string parseEchoedAddress(const std::string& page);
// The session id of a reply "name=id" (the part after the first "=", up to a
// second one), when it is 1 to 64 printable ASCII characters once surrounding
// white space is trimmed.
KVELTA_EXPORT std::optional<std::string> parseSessionId(const std::string& reply);
// Whether `text` is an IPv4 or IPv6 address literal.
KVELTA_EXPORT bool isAddressLiteral(const std::string& text);
// Percent-encodes a form value: every byte but A-Z a-z 0-9 - . _ ~ becomes
// %XX; each non-ASCII character (a whole UTF-8 sequence) is first replaced by
// "?", as the body is sent in ASCII.
KVELTA_EXPORT std::string encodeFormValue(const std::string& value);
// "yyyy-MM-dd HH:mm:ss +0000" of `when`, in UTC.
KVELTA_EXPORT std::string dateDescription(std::chrono::system_clock::time_point when);
// The random installation id kept in <folder>/settings.json, made and stored
// when missing or malformed (other keys of a usable file are kept). The
// folder is locked while the id is read and stored (at most 5 s of waiting),
// so clients starting together in several threads or processes share one id.
// A file that cannot be used (not a regular file, over 1 MiB, nested deeper
// than 64 levels, not a JSON object) is taken as absent; the file is replaced
// in one step (a temporary file renamed over it), compact. With an empty
// folder, or when the file cannot be written, a fresh id that is not kept.
// `problem`, when given, receives what went wrong ("" when nothing did).
KVELTA_EXPORT std::string installationId(const std::string& folder, std::string* problem = nullptr);
}  // namespace kvelta::analytics

// Sets text values in `dictionary` from seven ints: LightState, ContrastLevel,
// BackLight, EyeCenterGrid, EyeDistance, FrameUnStable, GyroUnStable.
namespace kvelta {
KVELTA_EXPORT void stateInsert(std::map<std::string, std::string>& dictionary, const std::array<int, 7>& states);
}  // namespace kvelta
