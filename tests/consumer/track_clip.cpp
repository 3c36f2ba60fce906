// A host program built against the installed library that tracks a face clip
// (kvelta_consumer_clip CLIP) through the installed interface only, as an
// application would: it reads the clip with OpenCV itself, hands the driver
// each frame as an NV12 buffer and reads the irises in the pixels of its own
// frames from the eye record, with the marks of a lost eye; the debug reads
// and the one-frame detection are there too. Exit status 0 when every check
// holds.
#include <kvelta/QPEX.h>
#include <kvelta/QPEXDebug.h>
#include <kvelta/QPEXDetect.h>
#include <kvelta/platform/CameraFrame.h>

#include <opencv2/videoio.hpp>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer (clip): %s failed\n", what);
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
    std::printf("consumer (clip): %d tracked frames, %d lost eyes among them\n", withEyes, lostEyes);
    QPEXDestroy();

    // Detection on one frame of its own, without a pipeline.
    const QPEXDetection d = QPEXDetectFrame(nv12.data(), width, height, OrientationLandscapeFlipped,
                                            KVPoint_<float>(42.07f, 59.96f));
    check(d.status == QPEXOneFrameOk, "one-frame detection");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kvelta_consumer_clip CLIP\n");
        return 2;
    }
    trackClip(argv[1]);
    if (failures == 0) std::printf("consumer (clip): all checks passed\n");
    return failures == 0 ? 0 : 1;
}
