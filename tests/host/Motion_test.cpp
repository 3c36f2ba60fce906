// Motion: a CSV replay and a (fake) IIO gyroscope reach the core's
// stabilizer through the Initializer; empty samples are skipped; no sensor
// is the default and changes nothing.
#include "Initializer.h"
#include "Reciever.h"
#include "Stabilizer.h"
#include "platform/MotionSource.h"
#include "support/TempFiles.h"
#include "support/ThreadEnd.h"
#include "support/Waiting.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

using kvelta::FrameError;

// The library's names without the namespace.
using namespace kvelta;

namespace {

namespace fs = std::filesystem;
using kvelta::platform::CsvMotionSource;
using kvelta::platform::IioGyroSource;
using kvelta::platform::MotionSample;

using hosttest::TempDir;
using hosttest::waitForProgress;
using hosttest::waitUntil;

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
    ASSERT_TRUE(waitForProgress([&] { return init.samplesHandled() + init.samplesSkipped(); },
                                [&] { return !init.active(); }));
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
    ASSERT_TRUE(waitForProgress([&] { return r.initializer().samplesHandled(); },
                                [&] { return r.initializer().samplesHandled() == 3; }));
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
    hosttest::ThreadEnd sourceThread;  // the thread that delivers the samples
    ASSERT_TRUE(gyro.start([&](const MotionSample& m) {
        EXPECT_DOUBLE_EQ(m.rotationRate.x, 100 * 0.001064724);
        if (samples.fetch_add(1) == 0) sourceThread.markThisThread();
    }));
    EXPECT_TRUE(gyro.active());
    ASSERT_TRUE(waitForProgress([&] { return samples.load(); }, [&] { return samples.load() >= 3; }));
    gyro.stop();
    // No sample after stop returns: the thread that delivers them is gone.
    EXPECT_TRUE(sourceThread.ended()) << "stop() returned while the source's thread ran";
    EXPECT_FALSE(gyro.active());

    // Through the setting, into the stabilizer.
    STclearAll();
    std::string error;
    Initializer init(kvelta::platform::makeMotionSource("iio:" + root.string(), error));
    init.INinit();
    ASSERT_TRUE(waitForProgress([&] { return init.samplesHandled(); }, [&] { return init.samplesHandled() >= 2; }));
    init.stopSensors();
    EXPECT_DOUBLE_EQ(STgetState().rotationRates[0].y, -50 * 0.001064724);

    EXPECT_FALSE(IioGyroSource((dir.path() / "none").string()).available());
    EXPECT_FALSE(IioGyroSource((dir.path() / "none").string()).start([](const MotionSample&) {}));
}

// Runs `f` on a thread of its own. If it has not returned within the stall
// limit (it waits on the FIFO `fifo`), the FIFO is fed until it returns, so
// that a failing run ends; false then. (A reader that closes the FIFO
// before a write would end the program with SIGPIPE: ignored meanwhile.)
template <typename F>
bool returnsWithoutFeeding(F f, const fs::path& fifo) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        f();
        done.store(true);
    });
    const bool returned = waitUntil([&] { return done.load(); });
    if (!returned) std::signal(SIGPIPE, SIG_IGN);
    while (!done.load()) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            if (::write(fd, "1,0,0,0,0,0,0\n", 14) < 0) {
            }
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runner.join();
    return returned;
}

// A channel file that is a FIFO would block its reader in open(), a link to
// a device such as /dev/zero would be read without end, a folder gives no
// number: none is a gyroscope, and none is waited on, neither when the
// device is looked for nor when it is read.
TEST(Motion, IioChannelsThatAreNotRegularFilesAreNeverWaitedOn) {
    const char* const kinds[] = {"fifo", "zero", "folder"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        TempDir dir;
        const fs::path root = fakeIioTree(dir);
        const fs::path channel = root / "iio:device1" / "in_anglvel_y_raw";
        fs::remove(channel);
        const std::string k = kind;
        if (k == "fifo") {
            ASSERT_EQ(::mkfifo(channel.c_str(), 0600), 0);
        }
        if (k == "zero") fs::create_symlink("/dev/zero", channel);
        if (k == "folder") fs::create_directory(channel);
        IioGyroSource gyro(root.string(), 200.0);
        ASSERT_FALSE(gyro.available());
        MotionSample s;
        EXPECT_TRUE(returnsWithoutFeeding([&] { EXPECT_FALSE(gyro.read(s)); }, channel));
        EXPECT_FALSE(gyro.start([](const MotionSample&) {}));
        std::string error;
        EXPECT_EQ(kvelta::platform::makeMotionSource("iio:" + root.string(), error), nullptr);
        EXPECT_NE(error.find("no IIO gyroscope"), std::string::npos) << error;
    }

    // A channel replaced by a FIFO while the source runs: its reading is
    // dropped, and stop() returns.
    TempDir dir;
    const fs::path root = fakeIioTree(dir);
    IioGyroSource gyro(root.string(), 200.0);
    std::atomic<int> samples{0};
    ASSERT_TRUE(gyro.start([&](const MotionSample&) { samples.fetch_add(1); }));
    ASSERT_TRUE(waitForProgress([&] { return samples.load(); }, [&] { return samples.load() >= 2; }));
    const fs::path channel = root / "iio:device1" / "in_anglvel_x_raw";
    fs::remove(channel);
    ASSERT_EQ(::mkfifo(channel.c_str(), 0600), 0);
    // The source reads one channel set at a time: of two readings dropped
    // after this point, the second began with the FIFO in place.
    const long beforeFifo = gyro.droppedReadings();
    EXPECT_TRUE(waitForProgress([&] { return gyro.droppedReadings(); },
                                [&] { return gyro.droppedReadings() >= beforeFifo + 2; }))
        << "the source's thread never came back from reading the FIFO";
    EXPECT_TRUE(returnsWithoutFeeding([&] { gyro.stop(); }, channel)) << "stop() waited on the FIFO";
    EXPECT_FALSE(gyro.active());
}

TEST(Motion, AnIioReadingOrRateThatIsNotFiniteIsNotPassedOn) {
    TempDir dir;
    const fs::path root = fakeIioTree(dir);
    dir.write("iio/iio:device1/in_anglvel_x_raw", "1e300\n");
    dir.write("iio/iio:device1/in_anglvel_x_scale", "1e300\n");  // a product beyond a double
    IioGyroSource huge(root.string(), 200.0);
    MotionSample s;
    EXPECT_FALSE(huge.read(s));

    // A rate whose period is no finite number reads at the default rate.
    dir.write("iio/iio:device1/in_anglvel_x_raw", "100\n");
    dir.write("iio/iio:device1/in_anglvel_x_scale", "0.001\n");
    for (const double rate : {1e-320, std::numeric_limits<double>::infinity(), std::nan(""), -5.0}) {
        SCOPED_TRACE(rate);
        IioGyroSource gyro(root.string(), rate);
        std::atomic<int> samples{0};
        ASSERT_TRUE(gyro.start([&](const MotionSample& m) {
            EXPECT_TRUE(std::isfinite(m.rotationRate.x));
            samples.fetch_add(1);
        }));
        EXPECT_TRUE(waitForProgress([&] { return samples.load(); }, [&] { return samples.load() >= 2; }));
        gyro.stop();
    }
}

// Motion settings that cannot work are refused with their reason, by the
// setting and by the controller that is given it (which runs without motion).
TEST(Motion, MotionSettingsThatCannotWorkAreRefused) {
    TempDir dir;
    fs::create_directories(dir.path() / "folder.csv");
    dir.write("accel-only/iio:device0/in_accel_x_raw", "5\n");
    const struct {
        std::string setting;
        std::string says;
    } cases[] = {
        {(dir.path() / "folder.csv").string(), "it is a folder"},
        {dir.write("empty.csv", "").string(), "holds no samples"},
        {dir.write("header.csv", "time,rx,ry,rz,ax,ay,az\n").string(), "holds no samples"},
        {dir.write("comments.csv", "# nothing\n\n# yet\n").string(), "holds no samples"},
        {dir.write("inf.csv", "inf,0,0,0,0,0,0\n1.0,0,0,0,0,0,0\n").string(), ":1: the time is not a finite number"},
        {dir.write("nan.csv", "nan,0,0,0,0,0,0\n").string(), ":1: the time is not a finite number"},
        {dir.write("range.csv", "1e999,0,0,0,0,0,0\n").string(), ":1: the time is not a finite number"},
        {dir.write("rate.csv", "time,rx,ry,rz,ax,ay,az\n1.0,0,0,-inf,0,0,0\n").string(),
         ":2: field 4 is not a finite number"},
        {"iio:/nonexistent", "no IIO gyroscope (in_anglvel_x_raw, _y_raw, _z_raw) under '/nonexistent'"},
        {"iio:", "no IIO gyroscope"},
        {"iio:" + (dir.path() / "accel-only").string(), "no IIO gyroscope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        std::string error;
        EXPECT_EQ(kvelta::platform::makeMotionSource(c.setting, error), nullptr);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;

        RecieverOptions options;
        options.externalFrames = true;
        options.loop = std::make_shared<kvelta::platform::EventLoop>();
        options.config.motion = c.setting;
        Reciever r(std::move(options));
        EXPECT_FALSE(r.ok());
        EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
        EXPECT_EQ(r.gyroAvailable(), 0);
    }

    // A FIFO named as the file is refused without waiting for a writer.
    const fs::path fifo = dir.path() / "fifo.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string error;
    EXPECT_TRUE(returnsWithoutFeeding(
        [&] { EXPECT_EQ(kvelta::platform::makeMotionSource(fifo.string(), error), nullptr); }, fifo));
    EXPECT_NE(error.find("it is not a regular file"), std::string::npos) << error;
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
    ASSERT_TRUE(waitForProgress([&] { return init.samplesHandled(); }, [&] { return !init.active(); }));
    EXPECT_EQ(init.samplesHandled(), 20);
}

}  // namespace
