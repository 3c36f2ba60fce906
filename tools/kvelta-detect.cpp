// kvelta-detect: whole-frame face, eye-strip and iris detection on a picture or
// on frames of a video, one JSON object per frame on standard output.
//
//   kvelta-detect <image-or-video> [--every N | --frames A,B,C] [--orientation O] [--zoom Z] [--draw DIR]
//   kvelta-detect --version | --help
//
// Options take `--opt value` or `--opt=value`; `--` ends them.
// Each frame reaches the core as a host hands it: a landscape camera frame
// (a portrait picture is turned into one a quarter turn counter-clockwise,
// platform/CameraFrame.h) as one NV12 buffer in the device orientation O,
// through the library's one-frame detection (QPEXDetectFrame), which reports
// in the pixels of that frame. The default orientation keeps an upright face
// upright: 4 for a landscape picture, 1 for a portrait one; either way the
// view is the picture mirrored, as a front camera shows it. Positions and
// sizes are printed in pixels of the input picture; left is the library's
// left eye (the person's own left eye: in the default orientation the one
// with the larger x), whatever the picture's shape. Each iris carries
// `found`, the library's flag: false when the iris search did not find that
// eye on the frame.
// --zoom Z (>= 1) detects in the centre 1/Z of each frame scaled back to the
// frame size, as kvelta-track --zoom hands frames to the core; positions and
// sizes are still printed in pixels of the input picture.
// --draw writes an annotated copy of every processed frame into DIR, named
// after the input and the frame (<input>.png for a picture,
// <input>.frame_NNNNNN.png for frame NNNNNN of a video).
// Errors print one line to standard error and exit non-zero.
#include <kvelta/KveltaVersion.h>
#include <kvelta/QPEXDetect.h>
#include <kvelta/platform/CameraFrame.h>

#include "CommandLine.h"
#include "FrameGeometry.h"

#include <nlohmann/json.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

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

const char* const kUsage =
    "usage: kvelta-detect <image-or-video> [--every N | --frames A,B,C] [--orientation O] [--zoom Z] "
    "[--draw DIR]";

// A whole number >= minimum, or false.
bool parseWhole(const std::string& text, int minimum, int& out) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used != text.size() || v < minimum) return false;
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The arguments, or what is wrong with them.
struct ParsedArguments {
    Options options;
    bool help = false;
    bool version = false;
    std::string error;     // one line; empty when the arguments are usable
    std::string helpText;  // the usage and a line per option
};

ParsedArguments parseArguments(const std::vector<std::string>& args) {
    ParsedArguments p;
    Options& o = p.options;
    std::string every, frames, orientation, zoom;
    kvtool::CommandLine cl("kvelta-detect", "kvelta-detect: whole-frame face, eye-strip and iris detection",
                           "usage: kvelta-detect [OPTIONS] [--] IMAGE-OR-VIDEO", "IMAGE-OR-VIDEO",
                           "a picture, or a video whose frames are read in order");
    cl.addText("--every", every, "N", "detect on every N-th frame of a video (default 1)");
    cl.addText("--frames", frames, "A,B,C", "detect on these frames of a video only (0-based)");
    cl.addText("--orientation", orientation, "O",
               "device orientation 1..4 (default: 4 for a landscape picture, 1 for a portrait one)");
    cl.addText("--zoom", zoom, "Z", "detect in the centre 1/Z of each frame, Z from 1 to 16 (default 1)");
    cl.addText("--draw", o.drawDir, "DIR", "write an annotated copy of every processed frame into DIR");
    const kvtool::CommandLineOutcome parsed = cl.parse(args);
    p.help = parsed.help;
    p.version = parsed.version;
    if (p.help) p.helpText = cl.help();
    if (p.help || p.version) return p;
    auto failWith = [&p](const std::string& message) {
        p.error = message;
        return p;
    };
    if (!parsed.error.empty()) return failWith(parsed.error + "; " + kUsage);
    if (parsed.inputs.size() > 1) return failWith(std::string("more than one input; ") + kUsage);
    if (parsed.inputs.empty() || parsed.inputs[0].empty()) return failWith(kUsage);
    o.input = parsed.inputs[0];
    auto given = [&cl](const char* name) { return cl.app().count(name) > 0; };
    if (given("--every") && !parseWhole(every, 1, o.every)) return failWith("bad --every '" + every + "'");
    if (given("--frames")) {
        std::stringstream list(frames);
        std::string item;
        while (std::getline(list, item, ',')) {
            int index = 0;
            if (!parseWhole(item, 0, index)) return failWith("bad frame index '" + item + "'");
            o.frames.insert(index);
        }
        if (o.frames.empty()) return failWith("--frames needs at least one index");
    }
    if (given("--orientation")) {
        if (!parseWhole(orientation, 1, o.orientation)) return failWith("bad --orientation '" + orientation + "'");
        if (o.orientation > 4) return failWith("--orientation must be 1 to 4");
    }
    if (given("--zoom")) {
        char* end = nullptr;
        const double z = std::strtod(zoom.c_str(), &end);
        if (zoom.empty() || end != zoom.c_str() + zoom.size() || !std::isfinite(z) || z < 1.0 || z > 16.0)
            return failWith("--zoom must be a number from 1 to 16, not '" + zoom + "'");
        o.zoom = z;
    }
    if (given("--every") && given("--frames")) return failWith("--every and --frames exclude each other");
    return p;
}

// --- The frame as the host hands it ------------------------------------------

// The landscape camera frame of a picture (turned when portrait), cut to
// even sides, as one NV12 buffer. False for a picture too small to give one.
bool cameraFrameOf(const cv::Mat& picture, std::vector<uint8_t>& nv12, cv::Size& size) {
    const cv::Mat camera = kvelta::platform::cameraLayoutOf(picture);
    size = camera.size();
    return kvelta::platform::bgrToNv12(camera, nv12);
}

// --- Camera frame -> picture coordinates ----------------------------------------

class PictureMapping {
public:
    // `picture`: the size of the picture the camera frame was laid out from
    // (the zoomed picture keeps the input's size).
    PictureMapping(cv::Size picture, kvtrack::ZoomMap zoom = {}) : picture_(picture), zoom_(zoom) {}

    // A point of the camera frame in pixels of the input picture (before the zoom).
    cv::Point2f point(const KVPoint_<double>& framePoint) const {
        const cv::Point2d p = kvelta::platform::cameraToPicture(cv::Point2d(framePoint.x, framePoint.y), picture_);
        const cv::Point2d q = zoom_.toOriginal(p);
        return cv::Point2f(static_cast<float>(q.x), static_cast<float>(q.y));
    }
    // A length of the camera frame in input pixels.
    float length(double v) const { return static_cast<float>(zoom_.lengthToOriginal(static_cast<float>(v))); }
    // A camera-frame rectangle in picture pixels.
    cv::Rect rect(const KVRect_<int>& r) const {
        const cv::Point2f a = point({static_cast<double>(r.x), static_cast<double>(r.y)});
        const cv::Point2f b = point({static_cast<double>(r.x + r.width - 1), static_cast<double>(r.y + r.height - 1)});
        const int x0 = static_cast<int>(std::min(a.x, b.x));
        const int y0 = static_cast<int>(std::min(a.y, b.y));
        return cv::Rect(x0, y0, static_cast<int>(std::max(a.x, b.x)) - x0 + 1,
                        static_cast<int>(std::max(a.y, b.y)) - y0 + 1);
    }

private:
    cv::Size picture_;
    kvtrack::ZoomMap zoom_;
};

// The camera's field of view the detection assumes, in degrees, as QPEXInit
// takes it (portrait: across, then along the longer side).
const KVPoint_<float> kFieldOfViewDegrees(42.07f, 59.96f);

// --- Output -------------------------------------------------------------------------

// Shapes shared with kvelta-track: a rectangle is [x, y, width, height], a
// point {"x", "y"}, an iris {"x", "y", "diameter", "found"}.
json rectJson(const cv::Rect& r) { return json::array({r.x, r.y, r.width, r.height}); }
json pointJson(const cv::Point2f& p) { return {{"x", p.x}, {"y", p.y}}; }
json irisJson(const cv::Point2f& centre, float diameter, bool found) {
    return {{"x", centre.x}, {"y", centre.y}, {"diameter", diameter}, {"found", found}};
}

struct FrameReport {
    json line;
    cv::Rect face, eyeRegion, leftStrip, rightStrip;
    cv::Point2f leftIris, rightIris, leftCorner, rightCorner, nose;
    float leftDiameter = 0, rightDiameter = 0;
    bool hasFace = false, found = false, hasNose = false;
};

// The frame's line: positions and sizes in input pixels, the library's left
// eye as left.
FrameReport report(int frameIndex, const QPEXDetection& d, const PictureMapping& map, double ms) {
    FrameReport r;
    r.found = d.found;
    r.hasFace = d.hasFace;
    json& j = r.line;
    j["frame"] = frameIndex;
    j["found"] = d.found;
    j["face"] = nullptr;
    j["eye_region"] = nullptr;
    if (r.hasFace) {
        r.face = map.rect(d.face);
        r.eyeRegion = map.rect(d.eyeRegion);
        j["face"] = rectJson(r.face);
        j["eye_region"] = rectJson(r.eyeRegion);
    }
    for (const char* key : {"left_iris", "right_iris", "left_strip", "right_strip", "corners", "nose"}) j[key] = nullptr;
    j["eye_distance_px"] = nullptr;
    j["reference_iris_diameter"] = nullptr;
    if (d.found) {
        r.leftStrip = map.rect(d.left.strip);
        r.rightStrip = map.rect(d.right.strip);
        r.leftIris = map.point(d.left.centre);
        r.rightIris = map.point(d.right.centre);
        r.leftCorner = map.point(d.left.corner);
        r.rightCorner = map.point(d.right.corner);
        r.leftDiameter = map.length(d.left.diameter);
        r.rightDiameter = map.length(d.right.diameter);
        j["left_iris"] = irisJson(r.leftIris, r.leftDiameter, d.left.found);
        j["right_iris"] = irisJson(r.rightIris, r.rightDiameter, d.right.found);
        j["left_strip"] = rectJson(r.leftStrip);
        j["right_strip"] = rectJson(r.rightStrip);
        j["corners"] = {{"left", pointJson(r.leftCorner)}, {"right", pointJson(r.rightCorner)}};
        r.hasNose = d.hasNose;
        if (r.hasNose) {
            r.nose = map.point(d.nose);
            j["nose"] = pointJson(r.nose);
        }
        j["eye_distance_px"] = map.length(d.eyeDistance);
        j["reference_iris_diameter"] = map.length(d.referenceIrisDiameter);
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

// Where the drawing of frame `frameIndex` (-1: a picture) of the input goes:
// named after the input and the frame, so that drawings of other inputs and
// other frames in the same folder stay.
std::string drawingPath(const Options& opt, int frameIndex) {
    std::string name = std::filesystem::path(opt.input).filename().string();
    if (frameIndex >= 0) {
        char frame[32];
        std::snprintf(frame, sizeof frame, ".frame_%06d", frameIndex);
        name += frame;
    }
    return (std::filesystem::path(opt.drawDir) / (name + ".png")).string();
}

// Detects in one picture and prints its line.
void processPicture(const cv::Mat& picture, int frameIndex, const Options& opt) {
    const bool portrait = kvelta::platform::isPortrait(picture.size());
    const kvtrack::ZoomMap zoom(picture.size(), opt.zoom);
    std::vector<uint8_t> nv12;
    cv::Size camera;
    if (!cameraFrameOf(zoom.apply(picture), nv12, camera)) fail("frame " + std::to_string(frameIndex) + " is too small");
    const int orientation = opt.orientation != 0 ? opt.orientation : (portrait ? 1 : 4);
    const auto t0 = std::chrono::steady_clock::now();
    const QPEXDetection found = QPEXDetectFrame(nv12.data(), camera.width, camera.height,
                                                static_cast<kvelta::Orientation>(orientation), kFieldOfViewDegrees);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (found.status == QPEXOneFrameBadFrame)
        fail("frame " + std::to_string(frameIndex) + " of " + std::to_string(camera.width) + "x" +
             std::to_string(camera.height) + " pixels is more than the core takes");
    if (found.status != QPEXOneFrameOk)
        fail("detection on frame " + std::to_string(frameIndex) + " failed (status " + std::to_string(found.status) +
             ")");
    const FrameReport r = report(frameIndex, found, PictureMapping(picture.size(), zoom), ms);
    std::cout << r.line.dump() << std::endl;
    if (!opt.drawDir.empty()) draw(picture, r, drawingPath(opt, frameIndex));
}

}  // namespace

int main(int argc, char** argv) {
    const ParsedArguments parsed = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::cout << parsed.helpText;
        return 0;
    }
    if (parsed.version) {
        std::cout << "kvelta-detect " << kveltaVersion() << "\n";
        return 0;
    }
    if (!parsed.error.empty()) fail(parsed.error, 2);
    const Options& opt = parsed.options;
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);  // errors are reported here, on one line
    std::error_code ec;
    const std::filesystem::file_status input = std::filesystem::status(opt.input, ec);
    if (std::filesystem::is_directory(input))
        fail("'" + opt.input + "' is a folder: kvelta-detect takes one picture or video file");
    if (!std::filesystem::exists(input)) fail("no file '" + opt.input + "'");
    if (!std::filesystem::is_regular_file(input)) fail("'" + opt.input + "' is not a regular file");
    if (!opt.drawDir.empty() && !std::filesystem::is_directory(opt.drawDir, ec))
        fail("no directory '" + opt.drawDir + "' to draw into");

    const cv::Mat still = cv::imread(opt.input, cv::IMREAD_COLOR);
    if (!still.empty()) {
        processPicture(still, -1, opt);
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
        processPicture(frame, index, opt);
        ++processed;
    }
    if (processed == 0) fail("no frame of '" + opt.input + "' was processed");
    return 0;
}
