#include "MotionSource.h"

namespace kvelta::platform {

ThreadedMotionSource::~ThreadedMotionSource() { stop(); }
bool ThreadedMotionSource::start(Handler) { return false; }
void ThreadedMotionSource::stop() {}
bool ThreadedMotionSource::waitFor(double) { return false; }

CsvMotionSource::CsvMotionSource(std::string path, bool realTime) : path_(std::move(path)), realTime_(realTime) {}
bool CsvMotionSource::available() const { return true; }
bool CsvMotionSource::load(std::string&) { return false; }
bool CsvMotionSource::prepare() { return false; }
bool CsvMotionSource::step(const Handler&) { return false; }

IioGyroSource::IioGyroSource(std::string root, double rateHz) : root_(std::move(root)), periodS_(1.0 / rateHz) {}
bool IioGyroSource::available() const { return false; }
std::string IioGyroSource::deviceFolder() const { return {}; }
bool IioGyroSource::read(MotionSample&) const { return false; }
bool IioGyroSource::prepare() { return false; }
bool IioGyroSource::step(const Handler&) { return false; }

std::unique_ptr<MotionSource> makeMotionSource(const std::string&, std::string&) {
    return std::make_unique<NoMotionSource>();
}

}  // namespace kvelta::platform
