// Initializer: sets the core's gyro stabilizer up and feeds it the device's
// motion.
//
// WHAT THIS OBJECT REPRESENTS
//   The owner of one MotionSource. INinit sets the stabilizer up (no gyro
//   fix, mirror axis Y, rotate 1) and starts the updates; every non-empty
//   sample then goes to QPEXSetStabilizerData. Empty samples are skipped: a
//   sample without data has no time stamp, and the stabilizer would
//   integrate the next rate over the whole time since boot.
//
// THREAD SAFETY
//   INinit, startSensors, stopSensors and INterminate from the owner's
//   thread; samples are handled on the source's thread (the core locks
//   itself). Destroying the Initializer stops and joins the source.
#pragma once

#include "KveltaExport.h"
#include "platform/MotionSource.h"

#include <atomic>
#include <memory>

namespace kvelta {

class KVELTA_EXPORT Initializer {
public:
    // Null: no sensor.
    explicit Initializer(std::unique_ptr<kvelta::platform::MotionSource> source = nullptr);
    ~Initializer();
    Initializer(const Initializer&) = delete;
    Initializer& operator=(const Initializer&) = delete;

    // Sets the stabilizer up and starts the updates; returns the orientation
    // field (0).
    int INinit();
    // Starts the updates unless they run (a start while active does nothing).
    void startSensors();
    void stopSensors();
    void INterminate() { stopSensors(); }
    // Stops the updates for good: later starts do nothing (the controller
    // that owns this Initializer has handed the core to another).
    void retire();

    bool active() const;
    // 1 when a sensor is there, else 0.
    int gyroAvailable() const;
    int orientation() const { return orientation_; }
    // Samples handed to the stabilizer, and empty samples skipped.
    long samplesHandled() const { return handled_.load(); }
    long samplesSkipped() const { return skipped_.load(); }

    // What every update does: a non-empty sample goes to the stabilizer.
    // Returns false for a skipped (empty) sample.
    static bool handleSample(const kvelta::platform::MotionSample& sample);

private:
    std::unique_ptr<kvelta::platform::MotionSource> source_;
    int orientation_{};
    std::atomic<bool> retired_{false};
    std::atomic<long> handled_{0};
    std::atomic<long> skipped_{0};
};

}  // namespace kvelta
