/*
 * Sets up the core's gyro stabilizer and feeds it the motion source's samples. A null source is
 * replaced by a NoMotionSource. INinit sets up the stabilizer and then starts the source, whose
 * callback sends each sample through handleSample and counts it as handled or skipped. After
 * retire, INinit and startSensors return early.
 */
#include "Initializer.h"

#include "QPEX.h"

using kvelta::platform::MotionSample;
using kvelta::platform::MotionSource;
using kvelta::platform::NoMotionSource;

namespace kvelta {

Initializer::Initializer(std::unique_ptr<MotionSource> source)
    : source_(source ? std::move(source) : std::make_unique<NoMotionSource>()) {}

Initializer::~Initializer() { source_->stop(); }

int Initializer::INinit() {
    orientation_ = 0;
    // A retired Initializer returns 0 without calling the core or starting the source.
    if (retired_.load()) return orientation_;
    QPEXInitStabilizer(KVVector3DDouble{0.0, 0.0, 0.0}, AxisY, 1);
    startSensors();
    return orientation_;
}

void Initializer::startSensors() {
    if (retired_.load() || source_->active()) return;
    source_->start([this](const MotionSample& sample) {
        // Runs on the source's thread, so both counters are atomic.
        if (handleSample(sample)) handled_.fetch_add(1);
        else skipped_.fetch_add(1);
    });
}

void Initializer::stopSensors() { source_->stop(); }

void Initializer::retire() {
    // The flag is set before stopping, so a later startSensors returns early.
    retired_.store(true);
    source_->stop();
}

bool Initializer::active() const { return source_->active(); }

int Initializer::gyroAvailable() const { return source_->available() ? 1 : 0; }

bool Initializer::handleSample(const MotionSample& sample) {
    if (sample.empty) return false;
    QPEXSetStabilizerData(sample.rotationRate, sample.userAcceleration, sample.timeStamp);
    return true;
}

}  // namespace kvelta
