// OneFrame: detection and the accurate iris search on one frame.
#include "OneFrame.h"

#include "Blinker.h"
#include "EyeCorner60.h"
#include "FramePixels.h"
#include "IrisSearch.h"
#include "IrisSearchAccurate.h"
#include "NoseSeeker.h"
#include "Notification.h"
#include "Serializer.h"
#include "Settings.h"
#include "faceDetection.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <exception>
#include <memory>

namespace {

// Settings and the alert switch as they were, put back when the call ends.
class FrameOfItsOwn {
public:
    FrameOfItsOwn() : alerts_(ActivateNotification) { ActivateNotification = false; }
    ~FrameOfItsOwn() {
        settings_.restore();
        ActivateNotification = alerts_;
    }
    FrameOfItsOwn(const FrameOfItsOwn&) = delete;
    FrameOfItsOwn& operator=(const FrameOfItsOwn&) = delete;

private:
    Settings::Saved settings_;
    bool alerts_;
};

// The body measures a host set, their defaults where unset (as QPEXInit does).
void bodyMeasuresOrDefaults() {
    if (Settings::irisDiameterCm == 0.0f) Settings::irisDiameterCm = 1.25f;
    if (Settings::eyeBallRadiusCm == 0.0f) Settings::eyeBallRadiusCm = 1.27f;
    if (Settings::distanceBetweenEyesCm == 0.0f) Settings::distanceBetweenEyesCm = 6.5f;
}

// Settings for one W x H camera frame with this field of view, set up as the
// pipeline's set-up does; the device and the display stay as they are.
void settingsForFrame(int width, int height, KVPoint_<float> fovRadians) {
    KVDimensions dims = Settings::initDimensions;
    dims.frame = KVSize_<int>(width, height);
    Settings::setInitialSettings(dims, Settings::initCamera, fovRadians);
    Settings::setOrientation(OrientationPortraitFlipped);
    bodyMeasuresOrDefaults();
}

// --- Detection ------------------------------------------------------------------

// The detection stage of the one-frame calls, set up for `store` and
// `blinker`: its cascades are loaded once (loading them costs about as much as
// twenty detections) and kept for later calls; everything else starts as a
// new detection stage starts (its last eye pair forgotten, the corner
// module's templates reset).
FaceDetection& detectionStage(Serializer& store, Blinker& blinker) {
    static std::unique_ptr<FaceDetection> stage;
    if (!stage) {
        stage = std::make_unique<FaceDetection>(&store, &blinker);
    } else {
        initEyeCorner();
    }
    stage->serializer = &store;
    stage->blinker = &blinker;
    stage->eyes = EyesData();
    stage->setVirtualFrameSize(0, 0);
    stage->setDetectingStatus(TrackingBothPaired);
    return *stage;
}

// Lends the stage its frame store and filters for one call only.
class BorrowedStage {
public:
    explicit BorrowedStage(FaceDetection& stage) : stage_(stage) {}
    ~BorrowedStage() {
        stage_.serializer = nullptr;
        stage_.blinker = nullptr;
    }
    BorrowedStage(const BorrowedStage&) = delete;
    BorrowedStage& operator=(const BorrowedStage&) = delete;

private:
    FaceDetection& stage_;
};

QPEXEye detectedEye(const IrisData& eye, const KVRect_<int>& strip, KVPoint_<float> corner, int W, int H, int o) {
    ViewEye v;
    v.centre = eye.irisCentre;
    v.strip = strip;
    v.corner = corner;
    v.status = irisStatusOf(eye);
    return frameEyeOf(v, eye.irisDiameter, W, H, o);
}

QPEXDetection detectionRecord(const StripsData& s, int W, int H, int o) {
    QPEXDetection d;
    d.frameWidth = W;
    d.frameHeight = H;
    d.orientation = o;
    d.found = s.found;
    d.hasFace = s.face.x >= 0 && s.face.width > 0 && s.face.height > 0;
    if (d.hasFace) {
        d.face = viewToFrameRect(s.face, W, H, o);
        d.eyeRegion = viewToFrameRect(s.eyeRegion, W, H, o);
    }
    if (!s.found) return d;
    const EyesData& e = s.eyes;
    d.left = detectedEye(e.left, s.leftStrip, e.referencePointLeft, W, H, o);
    d.right = detectedEye(e.right, s.rightStrip, e.referencePointRight, W, H, o);
    d.eyeDistance = e.eyeDistance;
    d.referenceIrisDiameter = e.referenceIrisDiameter;
    d.hasNose = s.nose.position.x >= 0.0f;
    if (d.hasNose) d.nose = viewToFramePoint({s.nose.position.x, s.nose.position.y}, W, H, o);
    return d;
}

// --- The iris search ------------------------------------------------------------

// The camera frame whose upright view is `picture` (BGR): a landscape picture
// in orientation 4 (mirrored left to right), a portrait one in orientation 1
// (transposed).
cv::Mat cameraFrameShowing(const cv::Mat& picture, Orientation& orientation) {
    cv::Mat camera;
    if (picture.cols >= picture.rows) {
        orientation = OrientationLandscapeFlipped;
        cv::flip(picture, camera, 1);
    } else {
        orientation = OrientationPortrait;
        cv::transpose(picture, camera);
    }
    return camera;
}

QPEXIrisSearch irisRecord(const IrisData& iris, int result, float fit, const KVRect_<int>& region,
                          const std::vector<cv::Point_<float>>& edgePoints) {
    QPEXIrisSearch r;
    r.found = result == 1;
    // Also when the search gave up after the template stage: that is where it stood.
    r.hasCentre = iris.eyePoint.x >= 0.0f;
    if (r.hasCentre || r.found) {
        r.centre = {iris.irisCentre.x, iris.irisCentre.y};
        r.diameter = iris.irisDiameter;
    }
    r.fit = fit;
    r.region = region;
    r.eyePoint = {iris.eyePoint.x, iris.eyePoint.y};
    r.fitAccepted = iris.fitAccepted;
    r.positionFound = iris.positionFound;
    r.eyeClosed = iris.eyeClosed;
    r.eyeLost = iris.eyeLost;
    r.fitFound = iris.fitFound;
    r.outOfStrip = iris.outOfStrip;
    r.pinnedToLid = iris.pinnedToLid;
    r.accurateDone = iris.accurateDone;
    r.opening = iris.opening.opening;
    r.upperLidY = iris.opening.upperLidY;
    r.lowerLidY = iris.opening.lowerLidY;
    r.lidStrength = iris.opening.lidStrength;
    r.ellipseCentre = {iris.ellipse.centre.x, iris.ellipse.centre.y};
    r.ellipseAxes = {iris.ellipse.axes.x, iris.ellipse.axes.y};
    r.ellipseAngle = iris.ellipse.angle;
    r.edgePoints.reserve(edgePoints.size());
    for (const cv::Point_<float>& p : edgePoints) r.edgePoints.emplace_back(p.x, p.y);
    return r;
}

}  // namespace

QPEXDetection detectOnOneFrame(const unsigned char* nv12, int width, int height, Orientation orientation,
                               KVPoint_<float> fieldOfViewRadians) {
    const FrameOfItsOwn own;
    try {
        settingsForFrame(width, height, fieldOfViewRadians);
        Serializer store;
        Blinker blinker;
        FaceDetection& detection = detectionStage(store, blinker);
        const BorrowedStage borrowed(detection);
        InitIrisSearch();
        initNoseSeeker(OrientationPortrait, FSize{Settings::realFrameWidth, Settings::realFrameHeight});
        store.InsertNV12Frame(nv12, orientation);
        detection.setDetectingStatus(TrackingBothPaired);
        const StripsData found = detection.faceDetect();
        // The store must not keep the caller's buffer.
        store.InsertFrame(static_cast<const unsigned char*>(nullptr), orientation);
        return detectionRecord(found, width, height, orientation);
    } catch (const std::exception&) {
        QPEXDetection failed;
        failed.status = QPEXOneFrameStageError;
        return failed;
    }
}

QPEXIrisSearch searchIrisOnOnePicture(const unsigned char* nv12, int width, int height, KVRect_<int> region,
                                      int diameter, bool leftEye) {
    const FrameOfItsOwn own;
    try {
        // The picture decoded as the frame store decodes a host's frame, then
        // laid out as the camera frame that shows it upright.
        const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, const_cast<unsigned char*>(nv12));
        cv::Mat picture;
        cv::cvtColor(yuv, picture, cv::COLOR_YUV2BGR_NV12, 3);
        Orientation orientation = OrientationNone;
        const cv::Mat camera = cameraFrameShowing(picture, orientation);
        InitIrisSearch();
        Settings::setFrameSize(camera.cols, camera.rows);
        Serializer store;
        if (!store.InsertFrame(camera, orientation)) {
            QPEXIrisSearch failed;
            failed.status = QPEXOneFrameStageError;
            return failed;
        }
        Blinker blinker;
        // A fresh eye record, as detection starts each eye.
        IrisData iris{};
        iris.isLeftEye = leftEye;
        iris.opening.opening = static_cast<float>(diameter) * 0.5f;
        iris.irisDiameter = static_cast<float>(diameter);
        float fit = -1.0f;
        std::vector<cv::Point_<float>> edgePoints;
        const int result = getAccurateEyePos(&store, region, diameter, iris, fit, kFaceDetectionDiameterVariance,
                                             AccurateIris, &blinker, &edgePoints);
        store.InsertFrame(static_cast<const unsigned char*>(nullptr), orientation);
        return irisRecord(iris, result, fit, region, edgePoints);
    } catch (const std::exception&) {
        QPEXIrisSearch failed;
        failed.status = QPEXOneFrameStageError;
        return failed;
    }
}
