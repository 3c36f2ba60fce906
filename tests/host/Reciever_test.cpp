// The capture controller's frame hand-off: every frame reaches the core as
// the source's pixels or is refused with its error; the orientation and
// grey conversions; the frame-rate switch on a flicker verdict; delivery of
// results and the controller's replacement and destruction; a file or
// folder as the engine's camera (it waits for the start, and one that gives
// no frame has ended); a controller the host keeps past its engine.
#include "Reciever.h"

#include "Device.h"
#include "KVeltaEngine.h"
#include "KVeltaInterface.h"
#include "QPEX.h"
#include "Settings.h"
#include "support/HostFixtures.h"
#include "support/TempFiles.h"
#include "support/OpenCvOnCallingThread.h"
#include "support/Waiting.h"
#include "ThreadSanitizerSuppressions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using kvelta::FrameError;

namespace {

using hosttest::FakeCamera;
using hosttest::LaidOutFrame;
using kvelta::platform::FrameView;
using kvelta::platform::PixelFormat;

TEST(RecieverOrientation, DeviceOrientationsMapToTheCoresNumbering) {
    // device orientation -> core: portrait 1, upside down 3, landscape left 2,
    // landscape right 4; unknown, face up, face down 1.
    const int expected[] = {1, 1, 3, 2, 4, 1, 1, 1};
    for (int device = 0; device < 8; ++device)
        EXPECT_EQ(Reciever::coreOrientation(device), expected[device]) << device;
    EXPECT_EQ(Reciever::deviceOrientationFor(0, false), 4);  // automatic, landscape frame
    EXPECT_EQ(Reciever::deviceOrientationFor(0, true), 1);   // automatic, portrait input
    EXPECT_EQ(Reciever::deviceOrientationFor(3, false), 3);  // set
    EXPECT_EQ(Reciever::coreOrientation(Reciever::deviceOrientationFor(5, false)), 1);  // face up
}

TEST(RecieverHandOff, ABgraPixelBecomesItsGreyWithNeutralChroma) {
    EXPECT_EQ(Reciever::greyOf(10, 20, 31), 20);
    EXPECT_EQ(Reciever::greyOf(255, 255, 255), 255);
    FakeCamera camera(true);
    camera.reciever->getFrame();  // enable the copy
    // 2 x 2 pixels of (10, 20, 31, alpha 99), pushed as BGRA.
    const uint8_t px[16] = {10, 20, 31, 99, 10, 20, 31, 99, 10, 20, 31, 99, 10, 20, 31, 99};
    ASSERT_EQ(camera.reciever->processFrame(px, 2, 2), FrameError::None);
    const std::vector<unsigned char> f = camera.reciever->getFrame();
    EXPECT_EQ(f, (std::vector<unsigned char>{20, 20, 20, 20, 128, 128}));
}

// One frame of the hand-off table.
struct Step {
    const char* what;
    PixelFormat format;
    int width;
    int height;
    int lumaPad;    // bytes added to each row's stride
    int chromaPad;
    FrameError expected;
};

// The frame a step describes, in buffers of exactly its strides, and what the
// core must see of it.
struct Built {
    LaidOutFrame frame;
    std::vector<uint8_t> expected;
};

Built build(const Step& s, int seed) {
    Built b;
    if (s.width < 2 || s.height < 2 || s.width % 2 || s.height % 2) {
        // A frame the controller must refuse before reading: real bytes of a
        // full row stride anyway, so an accepted one would not read outside.
        const int w = std::max(s.width, 1);
        const int h = std::max(s.height, 1);
        const int bpp = s.format == PixelFormat::BGRA ? 4 : 1;
        b.frame.plane0.assign(static_cast<std::size_t>(w) * bpp * h, 7);
        b.frame.plane1.assign(static_cast<std::size_t>(w) * (h + 1) / 2 + 2, 7);
        b.frame.view.format = s.format;
        b.frame.view.width = s.width;
        b.frame.view.height = s.height;
        b.frame.view.plane[0] = b.frame.plane0.data();
        b.frame.view.plane[1] = s.format == PixelFormat::NV12 ? b.frame.plane1.data() : nullptr;
        b.frame.view.stride[0] = w * bpp;
        b.frame.view.stride[1] = s.format == PixelFormat::NV12 ? w : 0;
        return b;
    }
    const cv::Mat picture = hosttest::testPicture(s.width, s.height, seed);
    if (s.format == PixelFormat::NV12) {
        const std::vector<uint8_t> packed = hosttest::packedNv12(picture);
        b.frame = hosttest::layOutNv12(packed, s.width, s.height, s.width + s.lumaPad, s.width + s.chromaPad);
        b.expected = packed;
    } else {
        b.frame = hosttest::layOutBgra(picture, s.width * 4 + s.lumaPad);
        b.expected = hosttest::greyNv12(picture);
    }
    return b;
}

const Step kSteps[] = {
    {"640x480 BGRA", PixelFormat::BGRA, 640, 480, 0, 0, FrameError::None},
    {"1280x720 BGRA after a smaller one", PixelFormat::BGRA, 1280, 720, 0, 0, FrameError::None},
    {"4:2:0 after BGRA", PixelFormat::NV12, 1280, 720, 0, 0, FrameError::None},
    {"1920x1080 4:2:0, larger than the first buffer", PixelFormat::NV12, 1920, 1080, 0, 0, FrameError::None},
    {"640x480 4:2:0 with padded strides", PixelFormat::NV12, 640, 480, 64, 32, FrameError::None},
    {"1920x1088 BGRA with a padded stride after 4:2:0", PixelFormat::BGRA, 1920, 1088, 256, 0, FrameError::None},
    {"2x2, the smallest frame", PixelFormat::NV12, 2, 2, 0, 0, FrameError::None},
    {"4096x16, the widest frame", PixelFormat::NV12, 4096, 16, 0, 0, FrameError::None},
    {"1x1", PixelFormat::NV12, 1, 1, 0, 0, FrameError::BadSize},
    {"odd width", PixelFormat::NV12, 641, 480, 0, 0, FrameError::BadSize},
    {"odd height BGRA", PixelFormat::BGRA, 640, 481, 0, 0, FrameError::BadSize},
    {"4098 wide", PixelFormat::NV12, 4098, 2, 0, 0, FrameError::TooLarge},
    {"zero height", PixelFormat::BGRA, 640, 0, 0, 0, FrameError::BadSize},
    {"portrait buffer", PixelFormat::NV12, 480, 640, 0, 0, FrameError::SizeRefused},
    {"back to 640x480 4:2:0", PixelFormat::NV12, 640, 480, 0, 0, FrameError::None},
};

// Runs the table through the fake camera (camera path) or pushed frames.
void runTable(bool pushed) {
    FakeCamera camera;
    Reciever& r = *camera.reciever;
    r.getFrame();  // enable the host copy, which holds what went to the core
    int seed = 0;
    long accepted = 0;
    for (const Step& s : kSteps) {
        SCOPED_TRACE(std::string(pushed ? "pushed: " : "camera: ") + s.what);
        const Built b = build(s, ++seed);
        if (pushed) {
            EXPECT_EQ(r.processFrame(b.frame.view), s.expected) << frameErrorText(r.processFrame(b.frame.view));
        } else {
            r.setRGBformat(s.format == PixelFormat::BGRA);
            EXPECT_EQ(camera.source->format(), s.format);
            ASSERT_TRUE(camera.source->deliver(b.frame.view));
        }
        if (s.expected == FrameError::None) ++accepted;
        EXPECT_EQ(r.frameCount(), accepted);
        camera.loop->runPending();
        ASSERT_EQ(camera.delegate.count(), static_cast<std::size_t>(accepted));
        if (s.expected != FrameError::None) continue;
        EXPECT_EQ(r.frameWidth(), s.width);
        EXPECT_EQ(r.frameHeight(), s.height);
        const QPEXUpdate u = camera.delegate.updates().back();
        EXPECT_EQ(u.inputStatus, QPEXInputOk) << "the core took the frame at its size";
        EXPECT_EQ(u.orientation, 4);
        EXPECT_EQ(Settings::realFrameWidth, s.width);
        EXPECT_EQ(Settings::realFrameHeight, s.height);
        const std::vector<unsigned char> seen = r.getFrame();
        ASSERT_EQ(seen.size(), b.expected.size());
        EXPECT_TRUE(seen == b.expected) << "the core's frame differs from the source's pixels";
    }
}

TEST(RecieverHandOff, CameraFramesOfEverySizeStrideAndFormatReachTheCoreAsTheirPixels) { runTable(false); }

TEST(RecieverHandOff, PushedFramesAreCheckedBeforeAnythingIsRead) {
    runTable(true);

    FakeCamera camera;
    Reciever& r = *camera.reciever;
    // Null data, a missing chroma plane, sizes whose byte count overflows, a
    // stride shorter than a row.
    EXPECT_EQ(r.processFrame(nullptr, 640, 480), FrameError::NullFrame);
    std::vector<uint8_t> luma(640 * 480, 0);
    FrameView noChroma = kvelta::platform::nv12View(luma.data(), 640, 480);
    noChroma.plane[1] = nullptr;
    EXPECT_EQ(r.processFrame(noChroma), FrameError::NullFrame);
    EXPECT_EQ(r.processFrame(luma.data(), 65536, 65536), FrameError::Overflow);
    EXPECT_EQ(r.processFrame(luma.data(), INT_MAX, 2), FrameError::Overflow);
    // Sides whose pixel count times four leaves 64 bits, with strides that
    // say nothing: the pixel count alone must tell, without overflowing.
    for (const auto& sides : {std::pair<int, int>{INT_MAX, INT_MAX}, {1 << 30, 1 << 30}, {INT_MAX, 1 << 30}}) {
        for (const PixelFormat format : {PixelFormat::NV12, PixelFormat::BGRA}) {
            FrameView huge = format == PixelFormat::NV12 ? kvelta::platform::nv12View(luma.data(), 2, 2)
                                                         : kvelta::platform::bgraView(luma.data(), 2, 2);
            huge.width = sides.first;
            huge.height = sides.second;
            huge.stride[0] = huge.stride[1] = 0;
            EXPECT_EQ(r.processFrame(huge), FrameError::Overflow) << sides.first << " x " << sides.second;
        }
    }
    EXPECT_EQ(r.processFrame(luma.data(), -640, 480), FrameError::BadSize);
    FrameView shortStride = kvelta::platform::nv12View(luma.data(), 320, 240);
    shortStride.stride[0] = 300;
    EXPECT_EQ(r.processFrame(shortStride), FrameError::BadSize);
    EXPECT_EQ(r.frameCount(), 0);
    camera.loop->runPending();
    EXPECT_EQ(camera.delegate.count(), 0u);
    EXPECT_STRNE(frameErrorText(FrameError::Overflow), frameErrorText(FrameError::TooLarge));
}

TEST(RecieverHandOff, PushedFramesStayTheHosts) {
    FakeCamera camera;
    // A packed 4:2:0 frame and a BGRA frame in the host's own buffers: the
    // controller reads them during the call and keeps nothing (the address
    // sanitizer reports a free of them or a read after their release).
    for (int round = 0; round < 2; ++round) {
        auto nv12 = std::make_unique<std::vector<uint8_t>>(
            hosttest::packedNv12(hosttest::testPicture(320, 240, round)));
        EXPECT_EQ(camera.reciever->processFrame(nv12->data(), 320, 240), FrameError::None);
        nv12.reset();
        camera.reciever->setRGBformat(true);
        auto bgra = std::make_unique<std::vector<uint8_t>>(320 * 240 * 4, 60);
        EXPECT_EQ(camera.reciever->processFrame(bgra->data(), 320, 240), FrameError::None);
        bgra.reset();
        camera.reciever->setRGBformat(false);
    }
    EXPECT_EQ(camera.reciever->frameCount(), 4);
}

TEST(RecieverHandOff, GetFrameIsEmptyUntilEnabledThenFollowsTheFrames) {
    FakeCamera camera;
    Reciever& r = *camera.reciever;
    EXPECT_TRUE(r.getFrame().empty()) << "no frame yet: a buffer of size 0 x 0";
    const std::vector<uint8_t> first = hosttest::packedNv12(hosttest::testPicture(64, 48, 1));
    ASSERT_EQ(r.processFrame(first.data(), 64, 48), FrameError::None);
    // Enabled by the call above: the copy starts with the next frame.
    const std::vector<unsigned char> none = r.getFrame();
    EXPECT_EQ(none.size(), 64u * 48 * 3 / 2);
    const std::vector<uint8_t> second = hosttest::packedNv12(hosttest::testPicture(64, 48, 2));
    ASSERT_EQ(r.processFrame(second.data(), 64, 48), FrameError::None);
    EXPECT_TRUE(r.getFrame() == second);
    const std::vector<uint8_t> smaller = hosttest::packedNv12(hosttest::testPicture(32, 24, 3));
    ASSERT_EQ(r.processFrame(smaller.data(), 32, 24), FrameError::None);
    EXPECT_TRUE(r.getFrame() == smaller);
}

// Thirty frames whose brightness swings at a flicker frequency (the core's
// flicker check gives its verdict on the thirtieth).
std::vector<uint8_t> flickerLuma() {
    std::vector<uint8_t> luma{128};
    double m = 128;
    for (int n = 1; n < 30; ++n) {
        const double d = 10.0 + 8.0 * std::cos(2.0 * 3.14159265358979 * 10 * n / 29.0);
        m += (n % 2 == 1) ? d : -d;
        luma.push_back(static_cast<uint8_t>(std::lround(m)));
    }
    return luma;
}

TEST(RecieverHandOff, AFlickerVerdictTogglesTheFrameRate25To30To25) {
    FakeCamera camera;
    Reciever& r = *camera.reciever;
    EXPECT_EQ(r.frameRate(), 25);
    EXPECT_EQ(camera.source->frameRateRequests(), std::vector<int>{25});
    const std::vector<uint8_t> luma = flickerLuma();
    std::vector<uint8_t> frame(1280 * 720 * 3 / 2, 128);
    for (int expected : {30, 25}) {
        QPEXstartFlickeringCheck();
        bool verdict = false;
        for (uint8_t y : luma) {
            std::fill(frame.begin(), frame.begin() + 1280 * 720, y);
            const FrameView v = kvelta::platform::nv12View(frame.data(), 1280, 720);
            ASSERT_TRUE(camera.source->deliver(v));
            camera.loop->runPending();
            verdict = camera.delegate.updates().back().result.flicker;
        }
        EXPECT_TRUE(verdict);
        EXPECT_EQ(r.frameRate(), expected);
        EXPECT_EQ(camera.source->frameRateRequests().back(), expected);
        EXPECT_EQ(Settings::cameraFps, expected);
    }
}

TEST(RecieverHandOff, ConfigurationReachesTheCamera) {
    FakeCamera camera;
    Reciever& r = *camera.reciever;
    using Size = std::pair<int, int>;
    EXPECT_EQ(camera.source->resolutionRequests(), (std::vector<Size>{{1280, 720}}));
    r.setHighResFrame(false);
    EXPECT_EQ(camera.source->resolutionRequests().back(), (Size{640, 480}));
    EXPECT_FALSE(r.highResFrame());
    EXPECT_TRUE(r.setFrontCamera(false)) << "the one camera stays open";
    EXPECT_TRUE(r.cameraRunning());
    r.stopSensors();
    EXPECT_FALSE(r.cameraRunning());
    EXPECT_FALSE(camera.source->deliver(kvelta::platform::nv12View(nullptr, 0, 0)));
    r.startSensors();
    EXPECT_TRUE(r.cameraRunning());
    r.terminate();
    EXPECT_FALSE(r.cameraRunning());
}

TEST(RecieverSetUp, PushedModeOpensNoCameraAndAnUnknownMachineGetsTheWebcamGeometry) {
    RecieverOptions options;
    options.externalFrames = true;
    options.loop = std::make_shared<kvelta::platform::EventLoop>();
    options.config.camera = "/nonexistent/camera";  // never opened in pushed mode
    Reciever r(std::move(options));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.cameraRunning());
    EXPECT_FALSE(r.setFrontCamera(true));
    r.changeFps(30);  // no camera: only the setting changes
    EXPECT_EQ(Settings::cameraFps, 30);
    if (!isKnownModel(r.deviceType())) {
        const kvelta::platform::HostConfig defaults;
        EXPECT_NEAR(QPEXgetDevicePointDensity(), defaults.pointDensityCmPerPoint, 1e-6);
    }
}

TEST(RecieverSetUp, AMissingCameraIsReportedAndDeliversNothing) {
    RecieverOptions options;
    options.loop = std::make_shared<kvelta::platform::EventLoop>();
    options.config.camera = "/nonexistent/clip.mp4";
    Reciever r(std::move(options));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("/nonexistent/clip.mp4"), std::string::npos) << r.error();
    EXPECT_FALSE(r.cameraRunning());
    // Pushed frames still work.
    const std::vector<uint8_t> f(64 * 48 * 3 / 2, 100);
    EXPECT_EQ(r.processFrame(f.data(), 64, 48), FrameError::None);
}

// A value of HostConfig::orientation outside its range is refused where the
// controller takes it: reported, and the frame's shape decides instead (a
// landscape webcam frame is handed over as 4, as with 0).
TEST(RecieverSetUp, AnOrientationOutsideItsRangeIsRefusedAndTheFrameShapeDecides) {
    const struct {
        int setting;
        bool accepted;
        int coreOrientation;  // of a landscape frame
    } cases[] = {
        {0, true, 4}, {1, true, 1}, {2, true, 3}, {3, true, 2}, {4, true, 4},
        {5, false, 4}, {6, false, 4}, {7, false, 4}, {-1, false, 4}, {INT_MIN, false, 4}, {INT_MAX, false, 4},
    };
    const std::vector<uint8_t> frame(64 * 48 * 3 / 2, 90);
    for (const auto& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.setting));
        RecieverOptions options;
        options.externalFrames = true;
        options.loop = std::make_shared<kvelta::platform::EventLoop>();
        options.config.orientation = c.setting;
        Reciever r(std::move(options));
        EXPECT_EQ(r.ok(), c.accepted) << r.error();
        if (!c.accepted) {
            EXPECT_NE(r.error().find("orientation " + std::to_string(c.setting)), std::string::npos) << r.error();
        }
        ASSERT_EQ(r.processFrame(frame.data(), 64, 48), FrameError::None);
        EXPECT_EQ(r.orientation(), c.coreOrientation);
    }
}

// A camera frame the core cannot take reaches no one, so the controller
// itself reports it (a pushed frame's caller gets the error returned).
TEST(RecieverHandOff, CameraFramesTheCoreCannotTakeAreReportedByError) {
    FakeCamera camera;
    Reciever& r = *camera.reciever;
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<uint8_t> pushed(4098 * 2 * 3 / 2, 60);
    EXPECT_EQ(r.processFrame(pushed.data(), 4098, 2), FrameError::TooLarge);
    EXPECT_TRUE(r.ok()) << "a refused pushed frame is its caller's to report: " << r.error();

    hosttest::LogCapture log;
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 80);
    ASSERT_TRUE(camera.source->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    EXPECT_TRUE(r.ok()) << r.error();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(camera.source->deliver(kvelta::platform::nv12View(pushed.data(), 4098, 2)));
    const std::vector<uint8_t> odd(63 * 48 * 2, 80);
    ASSERT_TRUE(camera.source->deliver(kvelta::platform::nv12View(odd.data(), 63, 48)));
    EXPECT_EQ(r.frameCount(), 1);
    EXPECT_FALSE(r.ok());
    const std::string error = r.error();
    EXPECT_NE(error.find("4 camera frames were refused"), std::string::npos) << error;
    EXPECT_NE(error.find(frameErrorText(FrameError::TooLarge)), std::string::npos) << error;
    EXPECT_NE(error.find("4098 x 2"), std::string::npos) << error;
    EXPECT_EQ(log.count(KVLogWarning, "4098 x 2"), 1u) << "logged once, not once a frame";
}

// A file or folder camera ends: the delegate hears it after the last frame's
// result, and streamEnded() tells it from then on; nothing is heard from a
// stopped or replaced controller.
TEST(RecieverDelivery, TheEndOfAStreamFollowsItsLastResult) {
    FakeCamera camera;
    Reciever& r = *camera.reciever;
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 80);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(camera.source->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    ASSERT_TRUE(camera.source->end());
    EXPECT_FALSE(r.streamEnded()) << "the last result is not delivered yet";
    EXPECT_TRUE(camera.delegate.ends().empty());
    camera.loop->runPending();
    EXPECT_TRUE(r.streamEnded());
    EXPECT_EQ(camera.delegate.ends(), std::vector<std::size_t>{3});

    // Started again: the state clears until the next end.
    r.stopSensors();
    r.startSensors();
    EXPECT_FALSE(r.streamEnded());
    ASSERT_TRUE(camera.source->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    ASSERT_TRUE(camera.source->end());
    camera.loop->runPending();
    EXPECT_EQ(camera.delegate.ends(), (std::vector<std::size_t>{3, 4}));

    // Pushed frames have no end of their own.
    RecieverOptions options;
    options.externalFrames = true;
    options.loop = camera.loop;
    Reciever pushedOnly(std::move(options));
    EXPECT_FALSE(pushedOnly.streamEnded());

    // An end queued when the controller goes is not delivered.
    FakeCamera replaced;
    ASSERT_TRUE(replaced.source->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    ASSERT_TRUE(replaced.source->end());
    replaced.reciever.reset();
    replaced.loop->runPending();
    EXPECT_TRUE(replaced.delegate.ends().empty());
}

TEST(RecieverDelivery, ResultsArriveInFrameOrderAndNotAfterTheDelegateGoesOrTheControllerEnds) {
    FakeCamera camera;
    Reciever& r = *camera.reciever;
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 80);
    for (int i = 0; i < 5; ++i) {
        frame[0] = static_cast<uint8_t>(i);
        ASSERT_EQ(r.processFrame(frame.data(), 64, 48), FrameError::None);
    }
    EXPECT_EQ(camera.delegate.count(), 0u) << "results are delivered on the loop";
    EXPECT_EQ(camera.loop->runPending(), 5u);
    EXPECT_EQ(camera.delegate.count(), 5u);

    ASSERT_EQ(r.processFrame(frame.data(), 64, 48), FrameError::None);
    r.setDelegate(nullptr);
    camera.loop->runPending();
    EXPECT_EQ(camera.delegate.count(), 5u);

    r.setDelegate(&camera.delegate);
    ASSERT_EQ(r.processFrame(frame.data(), 64, 48), FrameError::None);
    camera.reciever.reset();  // a result still queued
    EXPECT_EQ(camera.loop->pending(), 1u);
    camera.loop->runPending();
    EXPECT_EQ(camera.delegate.count(), 5u) << "no delegate call after the controller is gone";
}

TEST(RecieverDelivery, ANewControllerStopsThePreviousOneBeforeTakingTheCoreOver) {
    FakeCamera first;
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 80);
    ASSERT_EQ(first.reciever->processFrame(frame.data(), 64, 48), FrameError::None);
    EXPECT_TRUE(first.reciever->cameraRunning());

    FakeCamera second;
    EXPECT_FALSE(first.reciever->cameraRunning()) << "the previous camera is stopped";
    EXPECT_EQ(first.reciever->processFrame(frame.data(), 64, 48), FrameError::Stopped);
    EXPECT_FALSE(first.source->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    first.reciever->startSensors();
    EXPECT_FALSE(first.reciever->cameraRunning()) << "a replaced controller does not start again";
    first.loop->runPending();
    EXPECT_EQ(first.delegate.count(), 0u) << "the replaced controller's queued result is dropped";

    EXPECT_TRUE(second.source->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    second.loop->runPending();
    EXPECT_EQ(second.delegate.count(), 1u);
    first.reciever.reset();  // the replaced one goes later: the new one keeps running
    EXPECT_TRUE(second.source->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    EXPECT_EQ(second.reciever->frameCount(), 2);
}

TEST(RecieverDelivery, TheFrameObserverSeesEachAcceptedFrameBeforeTheCore) {
    FakeCamera camera;
    std::vector<int> widths;
    camera.reciever->setFrameObserver([&](const FrameView& v) { widths.push_back(v.width); });
    std::vector<uint8_t> frame(64 * 48 * 3 / 2, 80);
    ASSERT_EQ(camera.reciever->processFrame(frame.data(), 64, 48), FrameError::None);
    ASSERT_EQ(camera.reciever->processFrame(frame.data(), 63, 48), FrameError::BadSize);
    ASSERT_TRUE(camera.source->deliver(kvelta::platform::nv12View(frame.data(), 32, 24)));
    EXPECT_EQ(widths, (std::vector<int>{64, 32}));
}

// --- A file or folder as the engine's camera ------------------------------------------------

// Counts the ends of stream an engine's delegate hears, and lets a test wait
// for one.
class EndListener : public kveltaDelegate {
public:
    void KVStreamEnded() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++ends_;
        }
        changed_.notify_all();
    }
    // True once an end was heard; false once `framesTaken` (the work on the
    // way to the end) has stood still for the stall limit without one.
    template <typename Progress>
    bool waitForEnd(Progress framesTaken) {
        return hosttest::waitForProgress(framesTaken, [this] { return ends() > 0; });
    }
    bool waitForEnd() {
        return waitForEnd([] { return 0L; });
    }
    int ends() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ends_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int ends_ = 0;
};

// The frames a controller's observer saw (the hook a recording attaches to).
struct SeenFrames {
    std::mutex mutex;
    std::vector<int64_t> stamps;
    long beforeStart = 0;
    std::atomic<bool> started{false};

    void attachTo(Reciever& controller) {
        controller.setFrameObserver([this](const FrameView& v) {
            std::lock_guard<std::mutex> lock(mutex);
            stamps.push_back(v.timeMs);
            if (!started.load()) ++beforeStart;
        });
    }
};

// A file or folder plays from the engine's start, not from its construction:
// however long the host takes to set up (switches, a delegate, a recording
// attached to the controller), no frame goes before the start, the first
// frame meets the started core and is the file's first (a paced file never
// drops it, however late the engine takes it), and every frame comes
// (processed in full) or is accounted for as dropped by a late consumer
// (paced). It plays once: a start after its end is refused with the reason
// and leaves the core as it was, and the camera stays as the host left it.
TEST(RecieverFileCamera, AFileOrFolderWaitsForTheEnginesStart) {
    hosttest::TempDir dir;
    const std::string clip = hosttest::writeVideo(dir, 30, {160, 120}, 100.0);
    ASSERT_FALSE(clip.empty()) << "OpenCV's own motion-JPEG writer wrote no video";
    const std::string folder = hosttest::writePictures(dir, 12, {160, 120});
    const struct {
        const char* what;
        std::string input;
        bool inFull;
        int frames;
        double fps;  // the time stamps' rate (a folder's pace: 30)
    } cases[] = {
        {"a video processed in full", clip, true, 30, 100.0},
        {"a paced video", clip, false, 30, 100.0},
        {"a folder processed in full", folder, true, 12, 30.0},
        {"a paced folder", folder, false, 12, 30.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SeenFrames seen;      // both outlive the engine, which calls them
        EndListener listener;
        auto source = std::make_unique<kvelta::platform::VideoCaptureSource>(c.input, c.inFull);
        const kvelta::platform::VideoCaptureSource* camera = source.get();
        KVeltaEngineOptions options;
        options.source = std::move(source);
        auto engine = std::make_unique<KVeltaEngine>(std::move(options));
        ASSERT_TRUE(engine->ok()) << engine->error();
        const std::shared_ptr<Reciever> controller = engine->controller();
        EXPECT_FALSE(controller->cameraRunning()) << "playing before start()";
        EXPECT_EQ(controller->frameCount(), 0);

        seen.attachTo(*controller);
        engine->setDelegate(&listener);
        engine->enableBlink(true);
        seen.started.store(true);
        ASSERT_TRUE(engine->start(true));
        ASSERT_TRUE(listener.waitForEnd([&] { return controller->frameCount(); }));
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            EXPECT_EQ(seen.beforeStart, 0);
            ASSERT_FALSE(seen.stamps.empty());
            EXPECT_EQ(seen.stamps.front(), 0) << "the first frame is the file's first";
            EXPECT_EQ(static_cast<long>(seen.stamps.size()) + camera->framesDropped(), c.frames);
            if (c.inFull) {
                ASSERT_EQ(seen.stamps.size(), static_cast<std::size_t>(c.frames));
                for (int n = 0; n < c.frames; ++n) EXPECT_EQ(seen.stamps[n], std::llround(n * 1000.0 / c.fps)) << n;
            }
            EXPECT_EQ(controller->frameCount(), static_cast<long>(seen.stamps.size()));
        }
        EXPECT_TRUE(engine->streamEnded());

        ASSERT_TRUE(engine->stop());
        ASSERT_EQ(QPEXgetProcessState(), QPEXStateStopped);
        EXPECT_FALSE(engine->start(true)) << "no frame can come after the end";
        EXPECT_NE(engine->lastError().find("ended"), std::string::npos) << engine->lastError();
        EXPECT_EQ(QPEXgetProcessState(), QPEXStateStopped) << "a refused start moved the core";
        const KVRect_<float> eye(40, 40, 20, 12);
        EXPECT_EQ(engine->startWithPositions(eye, KVRect_<float>(90, 40, 20, 12), 1.0f),
                  kvelta::PositionsError::NoFrames)
            << "no frame can come after the end";
        EXPECT_NE(engine->lastError().find("ended"), std::string::npos) << engine->lastError();
        EXPECT_EQ(QPEXgetProcessState(), QPEXStateStopped) << "a refused start with positions moved the core";
        EXPECT_FALSE(engine->startSensors()) << "no frame can come after the end";
        EXPECT_NE(engine->lastError().find("no frame can come after this start: the video file or picture folder "
                                           "has ended"),
                  std::string::npos)
            << engine->lastError();
        EXPECT_TRUE(engine->streamEnded());
        controller->stopSensors();
        EXPECT_FALSE(engine->start(true));
        EXPECT_FALSE(controller->cameraRunning()) << "a camera the host stopped stays stopped";
        EXPECT_FALSE(engine->startSensors()) << "no frame can come after the end";
        EXPECT_FALSE(controller->cameraRunning()) << "a file that has ended started again";
        EXPECT_TRUE(engine->streamEnded());
        engine.reset();
    }
}

// A video file or folder that cannot give a single frame has ended from the
// start: its error is set, then the end is there on every road (the engine's
// getter at once, the delegate once the host starts, the C getter). Each
// road of a start (start(), startWithPositions(), startSensors()) is refused
// with the reason (no frame can come) and leaves the core as it was. A live
// camera that is absent never ends (it is no stream of frames that runs
// out); a start refuses it the same way.
TEST(RecieverFileCamera, AFileOrFolderThatGivesNoFrameHasEndedOnEveryRoad) {
    hosttest::TempDir dir;
    std::filesystem::create_directories(dir.path() / "empty");
    dir.write("unreadable/a.png", "not a picture");
    dir.write("unreadable/b.jpg", "nor this");
    const std::string zeroBytes = dir.write("zero.mp4", "").string();
    const std::string truncated = dir.write("cut.mp4", hosttest::truncatedMp4()).string();
    const struct {
        const char* what;
        std::string input;
        bool ends;
    } cases[] = {
        {"an empty folder", (dir.path() / "empty").string(), true},
        {"a folder of unreadable pictures", (dir.path() / "unreadable").string(), true},
        {"a zero-byte video", zeroBytes, true},
        {"a truncated video", truncated, true},
        {"a missing file", (dir.path() / "missing.mp4").string(), true},
        {"an absent camera", "/dev/video99", false},
    };
    // Each road of a start: true when the start was taken.
    const struct {
        const char* what;
        bool (*start)(KVeltaEngine&);
    } starts[] = {
        {"start()", [](KVeltaEngine& e) { return e.start(true); }},
        {"startWithPositions()",
         [](KVeltaEngine& e) {
             return e.startWithPositions(KVRect_<float>(40, 40, 20, 12), KVRect_<float>(90, 40, 20, 12), 1.0f) !=
                    kvelta::PositionsError::NoFrames;
         }},
        {"startSensors()", [](KVeltaEngine& e) { return e.startSensors(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& road : starts) {
            SCOPED_TRACE(road.what);
            EndListener listener;  // outlives the engine that calls it
            KVeltaEngineOptions options;
            options.config.camera = c.input;
            KVeltaEngine engine(std::move(options));
            EXPECT_FALSE(engine.ok());
            EXPECT_NE(engine.error().find(c.input.substr(c.input.rfind('/') + 1)), std::string::npos)
                << engine.error();
            EXPECT_EQ(engine.streamEnded(), c.ends);
            engine.setDelegate(&listener);
            ASSERT_EQ(QPEXgetProcessState(), QPEXStateStopped);
            EXPECT_FALSE(road.start(engine)) << "no frame can come";
            EXPECT_NE(engine.lastError().find("no frame can come after this start: no camera could be opened"),
                      std::string::npos)
                << engine.lastError();
            EXPECT_EQ(QPEXgetProcessState(), QPEXStateStopped) << "a refused start moved the core";
            if (c.ends) {
                ASSERT_TRUE(listener.waitForEnd()) << "the delegate never heard the end";
                EXPECT_EQ(listener.ends(), 1);
                EXPECT_TRUE(engine.streamEnded());
            }
        }
        ASSERT_TRUE(_KVeltaSetCamera(c.input.c_str()));
        EXPECT_FALSE(_KVeltaInit(false));
        EXPECT_EQ(_GetKVStreamEnded(), c.ends);
        _KVeltaShutdown();
    }
}

// A host that keeps the controller (to record, or for analytics) after it
// destroyed the engine: the camera stops with the engine, and the controller
// answers with an error instead of taking frames into the core (which by then
// belongs to no one, or to a newer engine).
TEST(RecieverFileCamera, AControllerKeptPastItsEngineStopsWithIt) {
    auto fake = std::make_unique<kvelta::platform::FakeFrameSource>();
    kvelta::platform::FakeFrameSource* camera = fake.get();  // owned by the controller, which the test keeps
    KVeltaEngineOptions options;
    options.source = std::move(fake);
    auto engine = std::make_unique<KVeltaEngine>(std::move(options));
    const std::shared_ptr<Reciever> kept = engine->controller();
    ASSERT_TRUE(kept->ok()) << kept->error();
    const std::vector<uint8_t> frame(64 * 48 * 3 / 2, 80);
    ASSERT_TRUE(camera->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    ASSERT_TRUE(kept->cameraRunning());
    ASSERT_EQ(kept->frameCount(), 1);

    engine.reset();
    EXPECT_FALSE(kept->cameraRunning()) << "the camera runs on after its engine";
    EXPECT_TRUE(kept->closed());
    EXPECT_FALSE(camera->deliver(kvelta::platform::nv12View(frame.data(), 64, 48)));
    EXPECT_EQ(kept->processFrame(frame.data(), 64, 48), FrameError::Stopped);
    kept->startSensors();
    EXPECT_FALSE(kept->cameraRunning()) << "started again";
    const int fps = Settings::cameraFps;
    kept->changeFps(fps == 30 ? 25 : 30);
    EXPECT_EQ(Settings::cameraFps, fps) << "a stopped controller changed the core's record";
    EXPECT_FALSE(kept->setFrontCamera(true));
    EXPECT_EQ(kept->frameCount(), 1);
    EXPECT_FALSE(kept->ok());
    EXPECT_NE(kept->error().find("the capture controller is stopped"), std::string::npos) << kept->error();
}

}  // namespace
