#include "MotionSource.h"

#include "HostClock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

namespace kvelta::platform {

namespace fs = std::filesystem;

// --- ThreadedMotionSource ------------------------------------------------------

ThreadedMotionSource::~ThreadedMotionSource() {
    // A derived source must have stopped in its own destructor; this is the
    // last guard for the thread itself.
    stop();
}

bool ThreadedMotionSource::start(Handler handler) {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (active_.load()) return true;
    if (!handler) return false;
    if (thread_.joinable()) thread_.join();  // a run that ended by itself
    if (!prepare()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
    }
    active_.store(true);
    thread_ = std::thread([this, handler = std::move(handler)] {
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) break;
            }
            if (!step(handler)) break;
        }
        active_.store(false);
    });
    return true;
}

void ThreadedMotionSource::stop() {
    std::lock_guard<std::mutex> control(controlMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    active_.store(false);
}

bool ThreadedMotionSource::waitFor(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!(seconds > 0)) return !stopping_;
    // Bounded, so the clock's tick count cannot overflow.
    constexpr double kLongestWaitS = 1e6;
    seconds = std::min(seconds, kLongestWaitS);
    return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

// --- Reading files ----------------------------------------------------------------

namespace {

// The text of a regular file, at most `maxBytes` of it. Anything else in its
// place is refused without waiting: a FIFO would block the open (and the
// thread that stop() joins), a device such as /dev/zero would never end. The
// open itself does not block, and the type is asked of the opened file, so a
// file swapped in between cannot slip through.
bool readRegularFile(const fs::path& file, std::size_t maxBytes, std::string& text, std::string& why) {
    text.clear();
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
        ::close(fd);
        return false;
    }
    char buffer[4096];
    while (text.size() < maxBytes) {
        const std::size_t want = std::min(sizeof buffer, maxBytes - text.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

bool isRegularFile(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec);
}

}  // namespace

// --- CsvMotionSource -------------------------------------------------------------

namespace {

// Splits a CSV line into its fields (no quoting: the file holds numbers).
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) out.push_back(field);
    if (!line.empty() && line.back() == ',') out.emplace_back();
    return out;
}

enum class Parsed { Number, NotNumber, NotFinite };

// A field as a number: NotNumber when it is not one, NotFinite for a number
// that is not finite ("inf", "nan", or beyond a double's range).
Parsed parse(const std::string& text, double& value) {
    std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return Parsed::NotNumber;
    const std::string t = text.substr(start);
    char* end = nullptr;
    value = std::strtod(t.c_str(), &end);
    if (end == t.c_str()) return Parsed::NotNumber;
    while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
    if (*end != '\0') return Parsed::NotNumber;
    return std::isfinite(value) ? Parsed::Number : Parsed::NotFinite;
}

bool number(const std::string& text, double& value) { return parse(text, value) == Parsed::Number; }

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

CsvMotionSource::CsvMotionSource(std::string path, bool realTime) : path_(std::move(path)), realTime_(realTime) {}

CsvMotionSource::~CsvMotionSource() { stop(); }

bool CsvMotionSource::available() const { return isRegularFile(path_); }

bool CsvMotionSource::load(std::string& error) {
    std::string text, why;
    if (!readRegularFile(path_, std::numeric_limits<std::size_t>::max(), text, why)) {
        error = "cannot read the motion file '" + path_ + "': " + why;
        return false;
    }
    std::istringstream in(text);
    std::vector<MotionSample> samples;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (blank(line) || line.find_first_not_of(" \t") == line.find('#')) continue;
        const std::vector<std::string> f = fields(line);
        MotionSample s;
        double t = 0;
        const Parsed time = parse(f[0], t);
        if (time == Parsed::NotNumber && lineNumber == 1) continue;  // a header
        if (time != Parsed::Number) {
            error = path_ + ":" + std::to_string(lineNumber) + ": the time is not " +
                    (time == Parsed::NotFinite ? "a finite number" : "a number");
            return false;
        }
        s.timeStamp = t;
        bool rest = false;
        for (std::size_t i = 1; i < f.size(); ++i) rest = rest || !blank(f[i]);
        if (!rest) {
            s.empty = true;  // a time alone: an update without motion data
        } else {
            double v[6] = {};
            if (f.size() != 7) {
                error = path_ + ":" + std::to_string(lineNumber) + ": expected time,rx,ry,rz,ax,ay,az";
                return false;
            }
            for (int i = 0; i < 6; ++i) {
                const Parsed field = parse(f[static_cast<std::size_t>(i) + 1], v[i]);
                if (field != Parsed::Number) {
                    error = path_ + ":" + std::to_string(lineNumber) + ": field " + std::to_string(i + 2) +
                            " is not " + (field == Parsed::NotFinite ? "a finite number" : "a number");
                    return false;
                }
            }
            s.rotationRate = {v[0], v[1], v[2]};
            s.userAcceleration = {v[3], v[4], v[5]};
        }
        samples.push_back(s);
    }
    if (samples.empty()) {
        error = "the motion file '" + path_ + "' holds no samples";
        return false;
    }
    samples_ = std::move(samples);
    loaded_ = true;
    return true;
}

bool CsvMotionSource::prepare() {
    if (!loaded_) {
        std::string error;
        if (!load(error)) return false;
    }
    next_ = 0;
    return !samples_.empty();
}

bool CsvMotionSource::step(const Handler& deliver) {
    if (next_ >= samples_.size()) return false;
    const MotionSample& s = samples_[next_];
    if (realTime_ && next_ > 0) {
        const double gap = s.timeStamp - samples_[next_ - 1].timeStamp;
        // Gaps are bounded: a stamp that jumps (or goes back) waits one
        // update period, not minutes.
        if (!waitFor(gap > 0 && gap < 1.0 ? gap : 1.0 / 60.0)) return false;
    }
    deliver(s);
    ++next_;
    return true;
}

// --- IioGyroSource ----------------------------------------------------------------

namespace {

// A channel file holds one number on one line.
constexpr std::size_t kChannelFileBytes = 128;

bool readNumber(const fs::path& file, double& value) {
    std::string text, why;
    if (!readRegularFile(file, kChannelFileBytes, text, why)) return false;
    return number(text.substr(0, text.find('\n')), value);
}

// A scale or offset: the axis's own file, else the channel type's shared one.
double channelValue(const fs::path& device, const std::string& axisFile, const std::string& sharedFile,
                    double fallback) {
    double v = 0;
    if (readNumber(device / axisFile, v)) return v;
    if (readNumber(device / sharedFile, v)) return v;
    return fallback;
}

}  // namespace

namespace {

// The period of a reading rate; a rate that gives no finite positive period
// reads 60 times a second.
double periodOf(double rateHz) {
    const double period = 1.0 / rateHz;
    return rateHz > 0 && std::isfinite(rateHz) && std::isfinite(period) && period > 0 ? period : 1.0 / 60.0;
}

}  // namespace

IioGyroSource::IioGyroSource(std::string root, double rateHz) : root_(std::move(root)), periodS_(periodOf(rateHz)) {}

IioGyroSource::~IioGyroSource() { stop(); }

std::string IioGyroSource::deviceFolder() const {
    std::error_code ec;
    std::vector<fs::path> devices;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (isRegularFile(p / "in_anglvel_x_raw") && isRegularFile(p / "in_anglvel_y_raw") &&
            isRegularFile(p / "in_anglvel_z_raw"))
            devices.push_back(p);
    }
    if (devices.empty()) return {};
    std::sort(devices.begin(), devices.end());
    return devices.front().string();
}

bool IioGyroSource::available() const { return !deviceFolder().empty(); }

bool IioGyroSource::read(MotionSample& sample) const {
    const std::string folder = device_.empty() ? deviceFolder() : device_;
    if (folder.empty()) return false;
    const fs::path device(folder);
    double* out[3] = {&sample.rotationRate.x, &sample.rotationRate.y, &sample.rotationRate.z};
    const char axes[3] = {'x', 'y', 'z'};
    for (int i = 0; i < 3; ++i) {
        const std::string a(1, axes[i]);
        double raw = 0;
        if (!readNumber(device / ("in_anglvel_" + a + "_raw"), raw)) return false;
        const double scale = channelValue(device, "in_anglvel_" + a + "_scale", "in_anglvel_scale", 1.0);
        const double offset = channelValue(device, "in_anglvel_" + a + "_offset", "in_anglvel_offset", 0.0);
        *out[i] = (raw + offset) * scale;  // rad/s
        if (!std::isfinite(*out[i])) return false;  // no infinite rate reaches the stabilizer
    }
    sample.userAcceleration = {};
    sample.timeStamp = static_cast<double>(monotonicMs()) / 1000.0;
    sample.empty = false;
    return true;
}

bool IioGyroSource::prepare() {
    device_ = deviceFolder();
    return !device_.empty();
}

bool IioGyroSource::step(const Handler& deliver) {
    MotionSample s;
    if (read(s)) deliver(s);
    else dropped_.fetch_add(1);
    return waitFor(periodS_);
}

// --- Choice by setting ----------------------------------------------------------------

std::unique_ptr<MotionSource> makeMotionSource(const std::string& setting, std::string& error) {
    if (setting.empty()) return std::make_unique<NoMotionSource>();
    if (setting == "iio" || setting.rfind("iio:", 0) == 0) {
        auto gyro = setting == "iio" ? std::make_unique<IioGyroSource>()
                                     : std::make_unique<IioGyroSource>(setting.substr(4));
        if (!gyro->available()) {
            error = "no IIO gyroscope (in_anglvel_x_raw, _y_raw, _z_raw) under '" +
                    (setting == "iio" ? std::string("/sys/bus/iio/devices") : setting.substr(4)) + "'";
            return nullptr;
        }
        return gyro;
    }
    auto csv = std::make_unique<CsvMotionSource>(setting);
    if (!csv->load(error)) return nullptr;
    return csv;
}

}  // namespace kvelta::platform
