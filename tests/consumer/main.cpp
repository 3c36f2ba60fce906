// Uses the installed library as a host program would: its headers by their
// <kvelta/...> names and only what the libraries export: the version, the
// core's driver on drawn frames, the value types of the records, and the host
// layer's device table and event loop. Given a clip (kvelta_consumer CLIP),
// it also tracks a face and reads the irises in the pixels of its own frames,
// with the marks of a lost eye. Exit status 0 when every check holds.
#include <kvelta/Device.h>
#include <kvelta/KveltaVersion.h>
#include <kvelta/QPEX.h>
#include <kvelta/QPEXDebug.h>
#include <kvelta/QPEXDetect.h>
#include <kvelta/global.h>
#include <kvelta/platform/CameraFrame.h>
#include <kvelta/platform/EventLoop.h>

#include <opencv2/videoio.hpp>

// The library's headers sit below kvelta/ only: none of their generic names
// lands at the root of this program's include path.
#if __has_include(<QPEX.h>) || __has_include(<global.h>) || __has_include(<Settings.h>)
#error "kvelta's headers are reachable without the kvelta/ prefix"
#endif

#include <cstdint>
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

bool insideFrame(const QPEXEye& eye, int width, int height) {
    return eye.hasCentre && eye.centre.x >= 0 && eye.centre.x < width && eye.centre.y >= 0 && eye.centre.y < height;
}

// The clip's frames as a camera hands them (landscape, orientation 4: the
// view mirrored), through the driver: the eye record gives both irises in
// the frame's own pixels, the person's left eye on the right of the frame;
// an eye the tracking lost is the no-eye marker on the display and not
// found in the record.
void trackClip(const char* clip) {
    cv::VideoCapture video(clip);
    cv::Mat picture;
    if (!video.isOpened() || !video.read(picture)) {
        check(false, "reading the clip");
        return;
    }
    const cv::Mat camera = kvelta::platform::cameraLayoutOf(picture);
    const int width = camera.cols, height = camera.rows;
    KVDimensions dimensions;
    dimensions.device = KVSize_<int>(768, 1024);
    dimensions.frame = KVSize_<int>(width, height);
    dimensions.display = KVSize_<int>(768, 1024);
    check(QPEXsetFrameSize(width, height) &&
              QPEXInit(dimensions, KVPoint_<float>(42.07f, 59.96f), KVPoint_<float>(0.0f, -11.0f), 0.01923f),
          "set-up for the clip");
    QPEXInitEyePosition();  // the irises on the display
    QPEXInitIris();
    QPEXStart();
    std::vector<uint8_t> nv12;
    int withEyes = 0, lostEyes = 0;
    for (int frame = 0; frame < 120 && !picture.empty(); ++frame) {
        check(kvelta::platform::bgrToNv12(kvelta::platform::cameraLayoutOf(picture), nv12), "frame buffer");
        const QPEXUpdate u = QPEXProcess(nv12.data(), width, height, OrientationLandscapeFlipped, frame * 40);
        if (u.processState == QPEXStateTracking) {
            const QPEXEyes& e = u.eyes;
            ++withEyes;
            check(e.hasEyes && e.frameWidth == width && insideFrame(e.left, width, height) &&
                      insideFrame(e.right, width, height) && e.left.centre.x > e.right.centre.x,
                  "irises in the frame's pixels");
            const KVPoint_<float> noEye(kQPEXNoEye, kQPEXNoEye);
            const struct {
                int status;
                KVPoint_<float> onDisplay;
                const QPEXEye& eye;
            } eyes[] = {{u.result.leftIrisStatus, u.result.leftIris, e.left},
                        {u.result.rightIrisStatus, u.result.rightIris, e.right}};
            for (const auto& eye : eyes) {
                check((eye.status == QPEXIrisLost) == (eye.onDisplay == noEye), "the no-eye marker on the display");
                check(eye.eye.found == (eye.eye.status >= QPEXIrisFound), "the found flag");
                if (eye.status == QPEXIrisLost) ++lostEyes;
            }
        }
        video.read(picture);
    }
    check(withEyes > 60, "tracked frames");
    // The debug reads give the same eye in view pixels: the frame mirrored
    // left to right in orientation 4.
    const QPEXEyes last = QPEXgetUpdate().eyes;
    const KVPoint_<float> view = kvelta::getFilteredLeftIris();
    check(!last.hasEyes || (last.left.centre.x == (width - 1) - static_cast<double>(view.x) &&
                            last.left.centre.y == static_cast<double>(view.y)),
          "the debug read of the left iris");
    std::printf("consumer: %d tracked frames, %d lost eyes among them\n", withEyes, lostEyes);
    QPEXDestroy();

    // Detection on one frame of its own, without a pipeline.
    const QPEXDetection d = QPEXDetectFrame(nv12.data(), width, height, OrientationLandscapeFlipped,
                                            KVPoint_<float>(42.07f, 59.96f));
    check(d.status == QPEXOneFrameOk, "one-frame detection");
}

}  // namespace

int main(int argc, char** argv) {
    const char* version = reinterpret_cast<const char*>(KveltaVersionString);
    check(std::strncmp(version, "kvelta ", 7) == 0, "version string");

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
    QPEXUpdate update = QPEXProcess(grey.data(), width, height, OrientationLandscape, 0);
    check(update.inputStatus == QPEXInputOk && update.processState == QPEXStateDetect &&
              update.statusChange == QPEXStatusDetectionFailed,
          "detection on a blank frame");
    update = QPEXProcess(grey.data(), height, width / 2, OrientationLandscape, 0);
    check(update.inputStatus == QPEXInputSizeMismatch, "frame of the wrong size");
    QPEXDestroy();

    // Value types with their code in the library: the per-eye status and the
    // movement detector (two moving values, then a still one ends the movement).
    IrisData eye;
    eye.eyeLost = true;
    check(irisStatusOf(eye) == -1, "eye status");
    KVMovementDetector detector(1.0f, 2.0f);
    const bool ended = !detector.setMovementValues(KVPoint_<float>(2.0f, 0.0f)) &&
                       !detector.setMovementValues(KVPoint_<float>(0.0f, -3.0f)) &&
                       detector.setMovementValues(KVPoint_<float>(0.5f, 0.0f));
    check(ended && detector.movement.x == 2.5f && detector.movement.y == -3.0f, "movement detector");

    // The host layer: the device table and the event loop.
    check(DeviceInfo::platformString("iPhone7,2") == "iPhone 6", "device table");
    kvelta::platform::EventLoop loop;
    int ran = 0;
    loop.post([&ran] { ++ran; });
    check(loop.runPending() == 1 && ran == 1, "event loop");

    if (argc > 1) trackClip(argv[1]);

    if (failures == 0) std::printf("consumer: %s, all checks passed\n", version);
    return failures == 0 ? 0 : 1;
}
