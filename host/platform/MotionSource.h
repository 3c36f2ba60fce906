// MotionSource: the device's motion (gyroscope rotation rates), sampled about
// 60 times a second (the host's motion manager).
//
// WHAT THIS MODULE REPRESENTS
//   A source that calls a handler with one MotionSample per update on a
//   thread of its own. Three kinds:
//     NoMotionSource   no sensor (the default): start() reports false and
//                      no sample ever comes.
//     CsvMotionSource  a replay of a CSV file: one sample a line,
//                      "time_s,rx,ry,rz,ax,ay,az" (rates in rad/s, user
//                      acceleration in g); a line with only its time is an
//                      empty sample; lines starting with '#' and a first
//                      line whose time is not a number (a header) are
//                      skipped; a time or rate that is not a finite number
//                      refuses the file, as does a file without samples.
//                      Played at the pace of its time stamps, or as fast as
//                      the handler takes them.
//     IioGyroSource    the Linux industrial-I/O gyroscope: the first device
//                      under a root folder (default /sys/bus/iio/devices)
//                      that has in_anglvel_{x,y,z}_raw, read 60 times a
//                      second as (raw + offset) x scale rad/s. A channel
//                      file is read only when it is a regular file, opened
//                      without blocking and read to a bounded length (a FIFO
//                      or device in its place gives no reading, never a
//                      wait); a reading that is not finite is dropped.
//
//   Files are read only when they are regular files: nothing here waits on
//   a FIFO or reads a device without end.
//
// THREAD SAFETY
//   start, stop and active from the owner's thread; the handler runs on the
//   source's thread; stop() joins it and no handler runs after it returns.
#pragma once

#include "../KveltaExport.h"
#include "../KveltaTypes.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvelta::platform {

struct MotionSample {
    KVVector3DDouble rotationRate;      // rad/s
    KVVector3DDouble userAcceleration;  // g, gravity removed (zero where the sensor does not tell)
    double timeStamp{};                 // seconds
    bool empty{};                       // the update carried no motion data
};

class KVELTA_EXPORT MotionSource {
public:
    using Handler = std::function<void(const MotionSample&)>;
    virtual ~MotionSource() = default;
    // Starts the updates; false when there is no sensor or it cannot be read
    // (nothing will be delivered). A start while active does nothing (true).
    virtual bool start(Handler handler) = 0;
    virtual void stop() = 0;
    virtual bool active() const = 0;
    // True when a sensor is there (whether or not started).
    virtual bool available() const { return true; }
};

class KVELTA_EXPORT NoMotionSource : public MotionSource {
public:
    bool start(Handler) override { return false; }
    void stop() override {}
    bool active() const override { return false; }
    bool available() const override { return false; }
};

// Shared thread plumbing of the two real sources: a worker thread that runs
// `step` until stopped or until it returns false.
class KVELTA_EXPORT ThreadedMotionSource : public MotionSource {
public:
    ~ThreadedMotionSource() override;
    bool start(Handler handler) override;
    void stop() override;
    bool active() const override { return active_.load(); }

protected:
    // Prepares a run; false when the source cannot run.
    virtual bool prepare() = 0;
    // Delivers the next sample(s) through `deliver`; false at the end. May
    // wait with waitFor (which returns false when asked to stop).
    virtual bool step(const Handler& deliver) = 0;
    bool waitFor(double seconds);

private:
    std::mutex controlMutex_;  // start and stop, from any thread
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<bool> active_{false};
};

class KVELTA_EXPORT CsvMotionSource : public ThreadedMotionSource {
public:
    // `realTime`: pace the samples by their time stamps (false: as fast as
    // the handler takes them, for tests and offline runs).
    explicit CsvMotionSource(std::string path, bool realTime = true);
    ~CsvMotionSource() override;
    bool available() const override;
    // Parses the file now; false with the reason (file, line) in `error`.
    bool load(std::string& error);
    const std::vector<MotionSample>& samples() const { return samples_; }

protected:
    bool prepare() override;
    bool step(const Handler& deliver) override;

private:
    std::string path_;
    bool realTime_;
    bool loaded_ = false;
    std::vector<MotionSample> samples_;
    std::size_t next_ = 0;
};

class KVELTA_EXPORT IioGyroSource : public ThreadedMotionSource {
public:
    explicit IioGyroSource(std::string root = "/sys/bus/iio/devices", double rateHz = 60.0);
    ~IioGyroSource() override;
    bool available() const override;
    // The device folder found under the root ("" when none).
    std::string deviceFolder() const;
    // One reading now (rad/s); false when the files cannot be read.
    bool read(MotionSample& sample) const;
    // Readings of the running source that gave no sample (a channel that
    // could not be read, a value that is not finite); for diagnostics and
    // tests.
    long droppedReadings() const { return dropped_.load(); }

protected:
    bool prepare() override;
    bool step(const Handler& deliver) override;

private:
    std::string root_;
    double periodS_;
    std::string device_;
    std::atomic<long> dropped_{0};
};

// The source a HostConfig::motion setting names: "" none, "iio" or
// "iio:<root>" the IIO gyroscope, anything else a CSV file. Null with a
// reason in `error` when the setting cannot be honoured: no gyroscope under
// the root; a CSV file that is missing, not a regular file, without samples
// or with a line it cannot take (file and line named).
KVELTA_EXPORT std::unique_ptr<MotionSource> makeMotionSource(const std::string& setting, std::string& error);

}  // namespace kvelta::platform
