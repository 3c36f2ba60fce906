#include "Reciever.h"

struct Reciever::Delivery {};

const char* frameErrorText(FrameError) { return ""; }

Reciever::Reciever(RecieverOptions options)
    : config_(std::move(options.config)), externalFrames_(options.externalFrames), loop_(std::move(options.loop)) {
    if (!loop_) loop_ = std::make_shared<kvelta::platform::EventLoop>();
    initializer_ = std::make_unique<Initializer>(std::move(options.motion));
}
Reciever::~Reciever() = default;
void Reciever::setDelegate(TrackingDelegate*) {}
TrackingDelegate* Reciever::delegate() const { return nullptr; }
FrameError Reciever::processFrame(const unsigned char*, int, int) { return FrameError::Stopped; }
FrameError Reciever::processFrame(const kvelta::platform::FrameView&) { return FrameError::Stopped; }
std::vector<unsigned char> Reciever::getFrame() { return {}; }
void Reciever::startSensors() {}
void Reciever::stopSensors() {}
bool Reciever::cameraRunning() const { return false; }
void Reciever::setHighResFrame(bool) {}
void Reciever::setRGBformat(bool) {}
bool Reciever::setFrontCamera(bool) { return false; }
void Reciever::changeFps(int) {}
void Reciever::setFrameObserver(std::function<void(const kvelta::platform::FrameView&)>) {}
int Reciever::coreOrientation(int) { return 1; }
int Reciever::deviceOrientationFor(int, bool) { return 4; }
FrameError Reciever::validateFrame(const kvelta::platform::FrameView&) { return FrameError::None; }
