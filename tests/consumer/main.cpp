// Uses the installed library as a host program would: its headers by their
// <kvelta/...> names and only what the libraries export: the version, the
// core's driver on drawn frames and its interpretation mask, the value types
// of the records, and the host layer's device table, event loop, motion
// start-up and accelerometer filter. Exit status 0 when every check holds.
#include <kvelta/AccelerometerFilter.h>
#include <kvelta/Device.h>
#include <kvelta/Initializer.h>
#include <kvelta/KveltaTypes.h>
#include <kvelta/KveltaVersion.h>
#include <kvelta/QPEX.h>
#include <kvelta/platform/EventLoop.h>

// The library's headers sit below kvelta/ only: none of their generic names
// lands at the root of this program's include path.
#if __has_include(<QPEX.h>) || __has_include(<global.h>) || __has_include(<Settings.h>)
#error "kvelta's headers are reachable without the kvelta/ prefix"
#endif

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    const char* version = reinterpret_cast<const char*>(KveltaVersionString);
    check(std::strcmp(version, kveltaVersion()) == 0 && KveltaVersionNumber > 0.0, "version");
    // The frame rate a host chose, kept by the core.
    QPEXsetCameraFps(24);
    check(QPEXgetCameraFps() == 24, "camera frame rate");

    // The driver, set up for 640x480 frames: a uniform grey frame is a
    // detection that finds no eyes; a frame of another size is refused.
    const int width = 640, height = 480;
    KVDimensions dimensions;
    dimensions.device = KVSize_<int>(768, 1024);
    dimensions.frame = KVSize_<int>(width, height);
    dimensions.display = KVSize_<int>(768, 1024);
    check(QPEXsetFrameSize(width, height) &&
              QPEXInit(dimensions, KVPoint_<float>(42.07f, 59.96f), KVPoint_<float>(0.0f, -11.0f), 0.01923f),
          "set-up");
    const std::vector<unsigned char> grey(width * height * 3 / 2, 128);
    QPEXStart();
    QPEXUpdate update = QPEXProcess(grey.data(), width, height, kvelta::OrientationLandscape, 0);
    check(update.inputStatus == QPEXInputOk && update.processState == QPEXStateDetect &&
              update.statusChange == QPEXStatusDetectionFailed,
          "detection on a blank frame");
    update = QPEXProcess(grey.data(), height, width / 2, kvelta::OrientationLandscape, 0);
    check(update.inputStatus == QPEXInputSizeMismatch, "frame of the wrong size");
    check((QPEXgetTypeOfInterpretation() & kvelta::InterpretEyeStrips) != 0, "interpretation mask after set-up");
    // The optional head-sticker tracking: a switch the host sets, and the
    // last frame's (here empty) marks and pose.
    QPEXsetHeadStickerActive(true);
    QPEXStart();
    QPEXProcess(grey.data(), width, height, kvelta::OrientationLandscape, 0);
    check(QPEXgetHeadStickerActive() && !QPEXgetHeadSticker().poseValid, "head-sticker switch");
    QPEXsetHeadStickerActive(false);
    QPEXDestroy();

    // Value types with their code in the library: the per-eye status and the
    // movement detector (two moving values, then a still one ends the movement).
    kvelta::IrisData eye;
    eye.eyeLost = true;
    check(irisStatusOf(eye) == -1, "eye status");
    KVMovementDetector detector(1.0f, 2.0f);
    const bool ended = !detector.setMovementValues(KVPoint_<float>(2.0f, 0.0f)) &&
                       !detector.setMovementValues(KVPoint_<float>(0.0f, -3.0f)) &&
                       detector.setMovementValues(KVPoint_<float>(0.5f, 0.0f));
    check(ended && detector.movement.x == 2.5f && detector.movement.y == -3.0f, "movement detector");

    // The host layer: the device table and the event loop.
    check(kvelta::DeviceInfo::platformString("iPhone7,2") == "iPhone 6", "device table");
    kvelta::platform::EventLoop loop;
    int ran = 0;
    loop.post([&ran] { ++ran; });
    check(loop.runPending() == 1 && ran == 1, "event loop");
    kvelta::Initializer motion;  // no sensor
    check(motion.gyroAvailable() == 0 && !motion.active(), "motion start-up without a sensor");
    KVLowpassFilter lowpass(60.0, 5.0);
    lowpass.addAcceleration(KVAcceleration{1.0, 0.0, 0.0});
    check(lowpass.x() > 0.0f && lowpass.x() < 1.0f && kvelta::Norm(3.0, 4.0, 12.0) == 13.0, "accelerometer filter");

    if (failures == 0) std::printf("consumer: %s, all checks passed\n", version);
    return failures == 0 ? 0 : 1;
}
