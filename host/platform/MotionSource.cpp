#include "MotionSource.h"

#include "HostClock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    if (seconds <= 0) return !stopping_;
    return !wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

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

bool number(const std::string& text, double& value) {
    std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return false;
    const std::string t = text.substr(start);
    char* end = nullptr;
    value = std::strtod(t.c_str(), &end);
    if (end == t.c_str()) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
    return *end == '\0' && std::isfinite(value);
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

CsvMotionSource::CsvMotionSource(std::string path, bool realTime) : path_(std::move(path)), realTime_(realTime) {}

CsvMotionSource::~CsvMotionSource() { stop(); }

bool CsvMotionSource::available() const {
    std::error_code ec;
    return fs::is_regular_file(path_, ec);
}

bool CsvMotionSource::load(std::string& error) {
    std::ifstream in(path_);
    if (!in) {
        error = "cannot read the motion file '" + path_ + "'";
        return false;
    }
    std::vector<MotionSample> samples;
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (blank(line) || line.find_first_not_of(" \t") == line.find('#')) continue;
        const std::vector<std::string> f = fields(line);
        MotionSample s;
        double t = 0;
        if (!number(f[0], t)) {
            if (lineNumber == 1) continue;  // a header
            error = path_ + ":" + std::to_string(lineNumber) + ": the time is not a number";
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
            for (int i = 0; i < 6; ++i)
                if (!number(f[static_cast<std::size_t>(i) + 1], v[i])) {
                    error = path_ + ":" + std::to_string(lineNumber) + ": field " + std::to_string(i + 2) +
                            " is not a number";
                    return false;
                }
            s.rotationRate = {v[0], v[1], v[2]};
            s.userAcceleration = {v[3], v[4], v[5]};
        }
        samples.push_back(s);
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

bool readNumber(const fs::path& file, double& value) {
    std::ifstream in(file);
    std::string text;
    if (!in || !std::getline(in, text)) return false;
    return number(text, value);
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

IioGyroSource::IioGyroSource(std::string root, double rateHz)
    : root_(std::move(root)), periodS_(rateHz > 0 && std::isfinite(rateHz) ? 1.0 / rateHz : 1.0 / 60.0) {}

IioGyroSource::~IioGyroSource() { stop(); }

std::string IioGyroSource::deviceFolder() const {
    std::error_code ec;
    std::vector<fs::path> devices;
    for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (fs::exists(p / "in_anglvel_x_raw", ec) && fs::exists(p / "in_anglvel_y_raw", ec) &&
            fs::exists(p / "in_anglvel_z_raw", ec))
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
    return waitFor(periodS_);
}

// --- Choice by setting ----------------------------------------------------------------

std::unique_ptr<MotionSource> makeMotionSource(const std::string& setting, std::string& error) {
    if (setting.empty()) return std::make_unique<NoMotionSource>();
    if (setting == "iio") return std::make_unique<IioGyroSource>();
    if (setting.rfind("iio:", 0) == 0) return std::make_unique<IioGyroSource>(setting.substr(4));
    auto csv = std::make_unique<CsvMotionSource>(setting);
    if (!csv->load(error)) return nullptr;
    return csv;
}

}  // namespace kvelta::platform
