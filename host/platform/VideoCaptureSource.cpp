#include "FrameSource.h"

namespace kvelta::platform {

struct VideoCaptureSource::Impl {};

VideoCaptureSource::VideoCaptureSource(std::string input, bool processEveryFrame)
    : input_(std::move(input)), processEveryFrame_(processEveryFrame), impl_(std::make_unique<Impl>()) {}
VideoCaptureSource::~VideoCaptureSource() { stop(); }
bool VideoCaptureSource::open(std::string& error) {
    error = "not built yet";
    return false;
}
void VideoCaptureSource::start(FrameCallback) {}
void VideoCaptureSource::stop() {}
bool VideoCaptureSource::setFrameRate(int) { return false; }
bool VideoCaptureSource::setResolution(int, int) { return false; }
void VideoCaptureSource::readerMain() {}
void VideoCaptureSource::deliveryMain(FrameCallback) {}

}  // namespace kvelta::platform
