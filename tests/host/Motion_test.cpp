// Motion: a CSV replay and a (fake) IIO gyroscope reach the core's
// stabilizer through the Initializer; empty samples are skipped; no sensor
// is the default and changes nothing.
#include "Initializer.h"
#include "Reciever.h"
#include "Stabilizer.h"
#include "platform/MotionSource.h"
#include "support/TempFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

// The library's names without the namespace.
using namespace kvelta;

namespace {

namespace fs = std::filesystem;
using kvelta::platform::CsvMotionSource;
using kvelta::platform::IioGyroSource;
using kvelta::platform::MotionSample;

using hosttest::TempDir;

// Waits until `done` holds or five seconds pass.
template <typename Done>
bool waitUntil(Done done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Three samples 0.1 s apart turning about z at 1 rad/s, an empty update
// between the last two. Integrated: 0.2 rad about z. Were the empty update
// passed on with time stamp 0, the next step would integrate over 10.2 s.
const char* kReplay =
    "time,rx,ry,rz,ax,ay,az\n"
    "# a comment\n"
    "10.0,0,0,0,0,0,0\n"
    "10.1,0,0,1.0,0,0,0.5\n"
    "10.15\n"
    "10.2,0,0,1.0,0,0,0\n";

TEST(Motion, ACsvReplayReachesTheStabilizerWithoutItsEmptySamples) {
    TempDir dir;
    const fs::path csv = dir.write("motion.csv", kReplay);
    STclearAll();
    Initializer init(std::make_unique<CsvMotionSource>(csv.string(), false));
    EXPECT_EQ(init.gyroAvailable(), 1);
    EXPECT_EQ(init.INinit(), 0);
    ASSERT_TRUE(waitUntil([&] { return !init.active(); }));
    EXPECT_EQ(init.samplesHandled(), 3);
    EXPECT_EQ(init.samplesSkipped(), 1);
    const STState s = STgetState();
    EXPECT_EQ(s.countS, 3);
    EXPECT_DOUBLE_EQ(s.timeStamps[0], 10.2);
    EXPECT_DOUBLE_EQ(s.rotationRates[0].z, 1.0);
    EXPECT_NEAR(s.totalAngle[2], 0.2, 1e-6);
}

TEST(Motion, TheControllerStartsTheReplayItsSettingNames) {
    TempDir dir;
    const fs::path csv = dir.write("motion.csv", kReplay);
    STclearAll();
    RecieverOptions options;
    options.externalFrames = true;
    options.loop = std::make_shared<kvelta::platform::EventLoop>();
    options.config.motion = csv.string();
    Reciever r(std::move(options));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.gyroAvailable(), 1);
    ASSERT_TRUE(waitUntil([&] { return r.initializer().samplesHandled() == 3; }));
    EXPECT_NEAR(STgetState().totalAngle[2], 0.2, 1e-6);
}

TEST(Motion, UnusableMotionSettingsAreReported) {
    TempDir dir;
    const fs::path bad = dir.write("bad.csv", "time,rx,ry,rz,ax,ay,az\n1.0,0,0,x,0,0,0\n");
    const fs::path short_ = dir.write("short.csv", "1.0,0,0\n");
    std::string error;
    EXPECT_EQ(kvelta::platform::makeMotionSource((dir.path() / "missing.csv").string(), error), nullptr);
    EXPECT_NE(error.find("missing.csv"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(kvelta::platform::makeMotionSource(bad.string(), error), nullptr);
    EXPECT_NE(error.find(":2:"), std::string::npos) << error;
    error.clear();
    EXPECT_EQ(kvelta::platform::makeMotionSource(short_.string(), error), nullptr);
    EXPECT_NE(error.find(":1:"), std::string::npos) << error;

    RecieverOptions options;
    options.externalFrames = true;
    options.loop = std::make_shared<kvelta::platform::EventLoop>();
    options.config.motion = bad.string();
    Reciever r(std::move(options));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("bad.csv"), std::string::npos) << r.error();
    EXPECT_EQ(r.gyroAvailable(), 0) << "no sensor instead";
}

// A fake /sys/bus/iio/devices: an accelerometer (skipped) and a gyroscope
// with a shared scale and one axis's own offset.
fs::path fakeIioTree(const TempDir& dir) {
    const fs::path root = dir.path() / "iio";
    dir.write("iio/iio:device0/name", "accel\n");
    dir.write("iio/iio:device0/in_accel_x_raw", "5\n");
    dir.write("iio/iio:device1/name", "gyro\n");
    dir.write("iio/iio:device1/in_anglvel_x_raw", "100\n");
    dir.write("iio/iio:device1/in_anglvel_y_raw", "-50\n");
    dir.write("iio/iio:device1/in_anglvel_z_raw", "0\n");
    dir.write("iio/iio:device1/in_anglvel_scale", "0.001064724\n");
    dir.write("iio/iio:device1/in_anglvel_z_offset", "10\n");
    return root;
}

TEST(Motion, AFakeIioGyroscopeIsReadWithItsScale) {
    TempDir dir;
    const fs::path root = fakeIioTree(dir);
    IioGyroSource gyro(root.string(), 200.0);
    ASSERT_TRUE(gyro.available());
    EXPECT_EQ(fs::path(gyro.deviceFolder()).filename(), "iio:device1");
    MotionSample s;
    ASSERT_TRUE(gyro.read(s));
    EXPECT_DOUBLE_EQ(s.rotationRate.x, 100 * 0.001064724);
    EXPECT_DOUBLE_EQ(s.rotationRate.y, -50 * 0.001064724);
    EXPECT_DOUBLE_EQ(s.rotationRate.z, 10 * 0.001064724);
    EXPECT_FALSE(s.empty);

    std::atomic<int> samples{0};
    ASSERT_TRUE(gyro.start([&](const MotionSample& m) {
        EXPECT_DOUBLE_EQ(m.rotationRate.x, 100 * 0.001064724);
        samples.fetch_add(1);
    }));
    EXPECT_TRUE(gyro.active());
    ASSERT_TRUE(waitUntil([&] { return samples.load() >= 3; }));
    gyro.stop();
    const int atStop = samples.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(samples.load(), atStop) << "no sample after stop returns";
    EXPECT_FALSE(gyro.active());

    // Through the setting, into the stabilizer.
    STclearAll();
    std::string error;
    Initializer init(kvelta::platform::makeMotionSource("iio:" + root.string(), error));
    init.INinit();
    ASSERT_TRUE(waitUntil([&] { return init.samplesHandled() >= 2; }));
    init.stopSensors();
    EXPECT_DOUBLE_EQ(STgetState().rotationRates[0].y, -50 * 0.001064724);

    EXPECT_FALSE(IioGyroSource((dir.path() / "none").string()).available());
    EXPECT_FALSE(IioGyroSource((dir.path() / "none").string()).start([](const MotionSample&) {}));
}

TEST(Motion, NoSensorIsTheDefaultAndChangesNothing) {
    STclearAll();
    RecieverOptions options;
    options.externalFrames = true;
    options.loop = std::make_shared<kvelta::platform::EventLoop>();
    ASSERT_TRUE(options.config.motion.empty());
    Reciever r(std::move(options));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.gyroAvailable(), 0);
    EXPECT_FALSE(r.initializer().active());
    r.initializer().startSensors();
    EXPECT_FALSE(r.initializer().active());
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 90);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(r.processFrame(frame.data(), 64, 48), FrameError::None);
    EXPECT_EQ(r.initializer().samplesHandled(), 0);
    EXPECT_EQ(STgetState().countS, 0);
    EXPECT_EQ(STgetState().totalAngle[2], 0.0);
}

TEST(Motion, ASecondStartWhileActiveKeepsTheRunningReplay) {
    TempDir dir;
    std::string text = "time,rx,ry,rz,ax,ay,az\n";
    for (int i = 0; i < 20; ++i) text += std::to_string(i / 60.0) + ",0,0,0.1,0,0,0\n";
    const fs::path csv = dir.write("m.csv", text);
    Initializer init(std::make_unique<CsvMotionSource>(csv.string(), true));
    init.INinit();
    init.startSensors();
    init.startSensors();
    ASSERT_TRUE(waitUntil([&] { return !init.active(); }));
    EXPECT_EQ(init.samplesHandled(), 20);
}

}  // namespace
