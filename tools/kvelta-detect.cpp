// kvelta-detect: whole-frame face, eye-strip and iris detection on a picture or
// on frames of a video, one JSON object per frame on standard output.
//
//   kvelta-detect <image-or-video> [--every N | --frames A,B,C] [--orientation O] [--zoom Z] [--draw DIR]
//
// Each frame reaches the core as a host hands it: a landscape camera frame
// (a portrait picture is turned into one by transposition) as one NV12
// buffer, converted to BGR the way the per-frame driver converts it, stored in
// the frame store with the device orientation O, then FaceDetection::faceDetect.
// The default orientation keeps an upright face upright: 4 for a landscape
// picture (the view is mirrored, as a front camera shows it), 1 for a portrait
// one. Positions are printed in pixels of the input picture, left = smaller x.
// --zoom Z (>= 1) detects in the centre 1/Z of each frame scaled back to the
// frame size, as kvelta-track --zoom hands frames to the core; positions and
// sizes are still printed in pixels of the input picture.
// --draw writes an annotated copy of every processed frame into DIR.
// Errors print one line to standard error and exit non-zero.
#include "Blinker.h"
#include "IrisSearch.h"
#include "KveltaVersion.h"
#include "NoseSeeker.h"
#include "Notification.h"
#include "Serializer.h"
#include "Settings.h"
#include "faceDetection.h"

#include "FrameGeometry.h"

#include <nlohmann/json.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr double kPi = 3.14159265359;

struct Options {
    std::string input;
    int every = 1;
    std::set<int> frames;  // empty: every `every`-th frame
    int orientation = 0;   // 0: the default for the picture's shape
    double zoom = 1.0;     // >= 1: detect in the centre 1/zoom of each frame
    std::string drawDir;
};

[[noreturn]] void fail(const std::string& message, int code = 1) {
    std::cerr << "kvelta-detect: " << message << "\n";
    std::exit(code);
}

int parsePositive(const std::string& text, const char* what, int minimum) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == text.size() && v >= minimum) return v;
    } catch (const std::exception&) {
    }
    fail(std::string("bad ") + what + " '" + text + "'", 2);
}

Options parseArguments(int argc, char** argv) {
    const std::string usage =
        "usage: kvelta-detect <image-or-video> [--every N | --frames A,B,C] [--orientation O] [--zoom Z] "
        "[--draw DIR]";
    Options o;
    bool everyGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value; " + usage, 2);
            return argv[++i];
        };
        if (a == "--every") {
            o.every = parsePositive(value(), "--every", 1);
            everyGiven = true;
        } else if (a == "--frames") {
            std::stringstream list(value());
            std::string item;
            while (std::getline(list, item, ',')) o.frames.insert(parsePositive(item, "frame index", 0));
            if (o.frames.empty()) fail("--frames needs at least one index", 2);
        } else if (a == "--orientation") {
            o.orientation = parsePositive(value(), "--orientation", 1);
            if (o.orientation > 4) fail("--orientation must be 1 to 4", 2);
        } else if (a == "--zoom") {
            const std::string v = value();
            char* end = nullptr;
            const double z = std::strtod(v.c_str(), &end);
            if (v.empty() || end != v.c_str() + v.size() || !std::isfinite(z) || z < 1.0 || z > 16.0)
                fail("--zoom must be a number from 1 to 16, not '" + v + "'", 2);
            o.zoom = z;
        } else if (a == "--draw") {
            o.drawDir = value();
        } else if (a == "-h" || a == "--help") {
            std::cout << usage << "\n";
            std::exit(0);
        } else if (a == "--version") {
            std::cout << "kvelta-detect " << kveltaVersion() << "\n";
            std::exit(0);
        } else if (!a.empty() && a[0] == '-') {
            fail("unknown option " + a + "; " + usage, 2);
        } else if (o.input.empty()) {
            o.input = a;
        } else {
            fail("more than one input; " + usage, 2);
        }
    }
    if (o.input.empty()) fail(usage, 2);
    if (everyGiven && !o.frames.empty()) fail("--every and --frames exclude each other", 2);
    return o;
}

// --- The frame as the host hands it ------------------------------------------

// One NV12 buffer (luma plane, then interleaved Cb, Cr) of an even-sided BGR frame.
std::vector<unsigned char> bgrToNv12(const cv::Mat& bgr) {
    cv::Mat i420;
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const std::size_t lumaSize = static_cast<std::size_t>(bgr.cols) * bgr.rows;
    const std::size_t planeSize = lumaSize / 4;
    std::vector<unsigned char> nv12(lumaSize + 2 * planeSize);
    const unsigned char* src = i420.ptr<unsigned char>();
    std::copy(src, src + lumaSize, nv12.begin());
    for (std::size_t i = 0; i < planeSize; ++i) {
        nv12[lumaSize + 2 * i] = src[lumaSize + i];
        nv12[lumaSize + 2 * i + 1] = src[lumaSize + planeSize + i];
    }
    return nv12;
}

// The landscape camera frame of a picture (transposed when portrait), cut to
// even sides, turned into NV12 and back into BGR as the per-frame driver does.
cv::Mat cameraFrameOf(const cv::Mat& picture, bool portrait) {
    cv::Mat camera;
    if (portrait) cv::transpose(picture, camera);
    else camera = picture;
    camera = camera(cv::Rect(0, 0, camera.cols & ~1, camera.rows & ~1)).clone();
    if (camera.empty()) return camera;
    std::vector<unsigned char> nv12 = bgrToNv12(camera);
    const cv::Mat wrapped(camera.rows + camera.rows / 2, camera.cols, CV_8UC1, nv12.data());
    cv::Mat bgr;
    cv::cvtColor(wrapped, bgr, cv::COLOR_YUV2BGR_NV12, 3);
    return bgr;
}

// --- Oriented frame -> picture coordinates --------------------------------------

class PictureMapping {
public:
    PictureMapping(cv::Size camera, int orientation, bool portraitCamera, kvtrack::ZoomMap zoom = {})
        : W(camera.width), H(camera.height), o(orientation), portrait(portraitCamera), zoom_(zoom) {}

    // An oriented-frame point in pixels of the input picture (before the zoom).
    cv::Point2f point(float vx, float vy) const {
        const cv::Point2f p = zoomedPoint(vx, vy);
        const cv::Point2d q = zoom_.toOriginal(cv::Point2d(p.x, p.y));
        return cv::Point2f(static_cast<float>(q.x), static_cast<float>(q.y));
    }
    // A length of the oriented frame in input pixels.
    float length(float v) const { return static_cast<float>(zoom_.lengthToOriginal(v)); }

    // An oriented-frame point in pixels of the (zoomed) picture detection saw.
    cv::Point2f zoomedPoint(float vx, float vy) const {
        float row = 0, col = 0;
        switch (Serializer::flipOrientation(static_cast<Orientation>(o))) {
        case OrientationPortrait: row = H - 1 - vx; col = W - 1 - vy; break;
        case OrientationLandscape: row = vy; col = W - 1 - vx; break;
        case OrientationPortraitFlipped: row = vx; col = vy; break;
        default: row = H - 1 - vy; col = vx; break;
        }
        return portrait ? cv::Point2f(row, col) : cv::Point2f(col, row);
    }
    // An oriented-frame rectangle in picture pixels.
    cv::Rect rect(const KVRect_<int>& r) const {
        const cv::Point2f a = point(static_cast<float>(r.x), static_cast<float>(r.y));
        const cv::Point2f b = point(static_cast<float>(r.x + r.width - 1), static_cast<float>(r.y + r.height - 1));
        const int x0 = static_cast<int>(std::min(a.x, b.x));
        const int y0 = static_cast<int>(std::min(a.y, b.y));
        return cv::Rect(x0, y0, static_cast<int>(std::max(a.x, b.x)) - x0 + 1,
                        static_cast<int>(std::max(a.y, b.y)) - y0 + 1);
    }

private:
    int W, H, o;
    bool portrait;
    kvtrack::ZoomMap zoom_;
};

// --- The pipeline objects detection needs ----------------------------------------

// What the pipeline's set-up gives detection: settings of a typical device
// with this camera frame size, the default body measures, the search tables,
// the frame store, the eyelid filters and the face detection.
struct DetectionPipeline {
    explicit DetectionPipeline(cv::Size cameraSize) {
        KVDimensions dims;
        dims.device = KVSize_<int>(768, 1024);
        dims.frame = KVSize_<int>(cameraSize.width, cameraSize.height);
        dims.display = KVSize_<int>(768, 1024);
        const KVPoint_<float> fov(static_cast<float>(42.07 * kPi / 180), static_cast<float>(59.96 * kPi / 180));
        Settings::setInitialSettings(dims, KVPoint_<float>(0.0f, -11.0f), fov);
        Settings::setOrientation(OrientationPortraitFlipped);
        if (Settings::irisDiameterCm == 0) Settings::irisDiameterCm = 1.25f;
        if (Settings::eyeBallRadiusCm == 0) Settings::eyeBallRadiusCm = 1.27f;
        if (Settings::distanceBetweenEyesCm == 0) Settings::distanceBetweenEyesCm = 6.5f;
        Settings::pointDensity = 0.01923f;
        store = std::make_unique<Serializer>();
        blinker = std::make_unique<Blinker>();
        detection = std::make_unique<FaceDetection>(store.get(), blinker.get());
        NotificationInit();
        InitIrisSearch();
        initNoseSeeker(OrientationPortrait, FSize{Settings::realFrameWidth, Settings::realFrameHeight});
    }
    std::unique_ptr<Serializer> store;
    std::unique_ptr<Blinker> blinker;
    std::unique_ptr<FaceDetection> detection;
};

// --- Output -------------------------------------------------------------------------

json rectJson(const cv::Rect& r) { return json::array({r.x, r.y, r.width, r.height}); }
json pointJson(const cv::Point2f& p) { return json::array({p.x, p.y}); }

struct FrameReport {
    json line;
    cv::Rect face, eyeRegion, leftStrip, rightStrip;
    cv::Point2f leftIris, rightIris, leftCorner, rightCorner, nose;
    float leftDiameter = 0, rightDiameter = 0;
    bool hasFace = false, found = false, hasNose = false;
};

FrameReport report(int frameIndex, const StripsData& s, const PictureMapping& map, double ms) {
    FrameReport r;
    r.found = s.found;
    r.hasFace = s.face.x >= 0 && s.face.width > 0 && s.face.height > 0;
    json& j = r.line;
    j["frame"] = frameIndex;
    j["found"] = s.found;
    j["face"] = nullptr;
    j["eye_region"] = nullptr;
    if (r.hasFace) {
        r.face = map.rect(s.face);
        r.eyeRegion = map.rect(s.eyeRegion);
        j["face"] = rectJson(r.face);
        j["eye_region"] = rectJson(r.eyeRegion);
    }
    for (const char* key : {"left_strip", "right_strip", "left_iris", "right_iris", "corners", "nose"}) j[key] = nullptr;
    j["eye_distance"] = nullptr;
    j["reference_iris_diameter"] = nullptr;
    if (s.found) {
        const EyesData& e = s.eyes;
        r.leftStrip = map.rect(s.leftStrip);
        r.rightStrip = map.rect(s.rightStrip);
        r.leftIris = map.point(e.left.irisCentre.x, e.left.irisCentre.y);
        r.rightIris = map.point(e.right.irisCentre.x, e.right.irisCentre.y);
        r.leftCorner = map.point(e.referencePointLeft.x, e.referencePointLeft.y);
        r.rightCorner = map.point(e.referencePointRight.x, e.referencePointRight.y);
        r.leftDiameter = map.length(e.left.irisDiameter);
        r.rightDiameter = map.length(e.right.irisDiameter);
        if (r.leftIris.x > r.rightIris.x) {  // a mirrored view: the picture's left eye is the core's right one
            std::swap(r.leftStrip, r.rightStrip);
            std::swap(r.leftIris, r.rightIris);
            std::swap(r.leftCorner, r.rightCorner);
            std::swap(r.leftDiameter, r.rightDiameter);
        }
        j["left_strip"] = rectJson(r.leftStrip);
        j["right_strip"] = rectJson(r.rightStrip);
        j["left_iris"] = {{"x", r.leftIris.x}, {"y", r.leftIris.y}, {"diameter", r.leftDiameter}};
        j["right_iris"] = {{"x", r.rightIris.x}, {"y", r.rightIris.y}, {"diameter", r.rightDiameter}};
        j["eye_distance"] = e.eyeDistance;
        j["reference_iris_diameter"] = e.referenceIrisDiameter;
        j["corners"] = json::array({pointJson(r.leftCorner), pointJson(r.rightCorner)});
        r.hasNose = s.nose.position.x >= 0;
        if (r.hasNose) {
            r.nose = map.point(s.nose.position.x, s.nose.position.y);
            j["nose"] = pointJson(r.nose);
        }
    }
    j["ms"] = ms;
    return r;
}

void draw(const cv::Mat& picture, const FrameReport& r, const std::string& path) {
    cv::Mat out = picture.clone();
    if (r.hasFace) {
        cv::rectangle(out, r.face, cv::Scalar(255, 128, 0), 1);
        cv::rectangle(out, r.eyeRegion, cv::Scalar(255, 255, 0), 1);
    }
    if (r.found) {
        cv::rectangle(out, r.leftStrip, cv::Scalar(0, 200, 0), 1);
        cv::rectangle(out, r.rightStrip, cv::Scalar(0, 200, 0), 1);
        cv::circle(out, r.leftIris, std::max(1, static_cast<int>(r.leftDiameter / 2)), cv::Scalar(0, 0, 255), 1);
        cv::circle(out, r.rightIris, std::max(1, static_cast<int>(r.rightDiameter / 2)), cv::Scalar(0, 0, 255), 1);
        cv::drawMarker(out, r.leftIris, cv::Scalar(0, 0, 255), cv::MARKER_CROSS, 5);
        cv::drawMarker(out, r.rightIris, cv::Scalar(0, 0, 255), cv::MARKER_CROSS, 5);
        cv::drawMarker(out, r.leftCorner, cv::Scalar(0, 255, 255), cv::MARKER_TILTED_CROSS, 7);
        cv::drawMarker(out, r.rightCorner, cv::Scalar(0, 255, 255), cv::MARKER_TILTED_CROSS, 7);
        if (r.hasNose) cv::drawMarker(out, r.nose, cv::Scalar(255, 0, 255), cv::MARKER_DIAMOND, 7);
    }
    if (!cv::imwrite(path, out)) fail("cannot write " + path);
}

// Detects in one picture and prints its line.
void processPicture(const cv::Mat& picture, int frameIndex, const Options& opt,
                    std::unique_ptr<DetectionPipeline>& pipeline) {
    const bool portrait = picture.rows > picture.cols;
    const kvtrack::ZoomMap zoom(picture.size(), opt.zoom);
    const cv::Mat camera = cameraFrameOf(zoom.apply(picture), portrait);
    if (camera.empty()) fail("frame " + std::to_string(frameIndex) + " is too small");
    if (!pipeline) pipeline = std::make_unique<DetectionPipeline>(camera.size());
    const int orientation = opt.orientation != 0 ? opt.orientation : (portrait ? 1 : 4);
    Settings::setFrameSize(camera.cols, camera.rows);
    if (!pipeline->store->InsertFrame(camera, static_cast<Orientation>(orientation)))
        fail("frame " + std::to_string(frameIndex) + " cannot be stored");
    pipeline->detection->setDetectingStatus(TrackingBothPaired);
    const auto t0 = std::chrono::steady_clock::now();
    const StripsData result = pipeline->detection->faceDetect();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const FrameReport r = report(frameIndex, result, PictureMapping(camera.size(), orientation, portrait, zoom), ms);
    std::cout << r.line.dump() << std::endl;
    if (!opt.drawDir.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, frameIndex < 0 ? "image.png" : "frame_%06d.png", frameIndex);
        draw(picture, r, opt.drawDir + "/" + name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parseArguments(argc, argv);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);  // errors are reported here, on one line
    std::error_code ec;
    if (!std::filesystem::is_regular_file(opt.input, ec)) fail("no file '" + opt.input + "'");
    if (!opt.drawDir.empty() && !std::filesystem::is_directory(opt.drawDir, ec))
        fail("no directory '" + opt.drawDir + "' to draw into");
    std::unique_ptr<DetectionPipeline> pipeline;

    const cv::Mat still = cv::imread(opt.input, cv::IMREAD_COLOR);
    if (!still.empty()) {
        processPicture(still, -1, opt, pipeline);
        return 0;
    }
    cv::VideoCapture video(opt.input, cv::CAP_FFMPEG);
    if (!video.isOpened()) fail("cannot read '" + opt.input + "' as an image or a video");
    const int last = opt.frames.empty() ? -1 : *opt.frames.rbegin();
    cv::Mat frame;
    int processed = 0;
    for (int index = 0; last < 0 || index <= last; ++index) {
        if (!video.read(frame) || frame.empty()) break;
        const bool wanted = opt.frames.empty() ? index % opt.every == 0 : opt.frames.count(index) > 0;
        if (!wanted) continue;
        processPicture(frame, index, opt, pipeline);
        ++processed;
    }
    if (processed == 0) fail("no frame of '" + opt.input + "' was processed");
    return 0;
}
