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
// <input>.frame_NNNNNN.png for frame NNNNNN of a video); the drawings are put
// in place when the frames have been read, and a drawing that is the input
// by another name or a link is refused before anything is written.
// The input is read as kvelta-track reads a picture or video file
// (FrameSource.h): a picture's size is checked from its header before it is
// decoded, and no decoder message reaches standard error. A video's frames
// are numbered as FFmpeg decodes them, also after damage, and --every and
// --frames choose by those numbers. A frame that was asked for (--frames)
// and cannot be read is an error, as is damage found in the frames read up
// to the last one asked for (--every: the whole video); the lines of the
// frames read stay. --every and --frames choose
// frames of a video and are refused for a picture. A run stopped by SIGINT,
// SIGTERM, SIGHUP or SIGPIPE (the reader of its lines went away) puts no
// drawing in place, says where it stopped and exits with 128 + the signal
// (StopSignal.h).
// Errors print one line to standard error and exit non-zero (bad arguments: 2).
#include <kvelta/KveltaVersion.h>
#include <kvelta/QPEXDetect.h>
#include <kvelta/platform/CameraFrame.h>

#include "CommandLine.h"
#include "FrameGeometry.h"
#include "FrameSource.h"
#include "OutputTargets.h"
#include "StopSignal.h"
#include "ToolError.h"
#include "TrackRecord.h"

#include <nlohmann/json.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

struct Options {
    std::string input;
    int every = 1;
    bool everyGiven = false;
    std::set<int> frames;  // empty: every `every`-th frame
    int orientation = 0;   // 0: the default for the picture's shape
    double zoom = 1.0;     // >= 1: detect in the centre 1/zoom of each frame
    std::string drawDir;
};

using kvtool::fail;
using kvtool::ToolError;

int reportFailure(const std::string& message, int code) { return kvtool::reportFailure("kvelta-detect", message, code); }

// The usage line, as --help prints it and as a wrong argument's line ends.
const char* const kUsage = "usage: kvelta-detect [OPTIONS] [--] IMAGE-OR-VIDEO";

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
    kvtool::CommandLine cl("kvelta-detect", "kvelta-detect: whole-frame face, eye-strip and iris detection", kUsage,
                           "IMAGE-OR-VIDEO", "a picture, or a video whose frames are read in order");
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
    auto given = [&cl](const char* name) { return cl.app().count(name) > 0; };
    // The values are checked before the input is looked for: an option given
    // last without its value takes the input as its value, and then it is
    // the value that is said to be missing.
    auto badValue = [&](const char* option, const std::string& problem) {
        return failWith(parsed.badValueLine(option, problem));
    };
    o.everyGiven = given("--every");
    if (o.everyGiven && !parseWhole(every, 1, o.every)) return badValue("--every", "bad --every '" + every + "'");
    if (given("--frames")) {
        std::stringstream list(frames);
        std::string item;
        while (std::getline(list, item, ',')) {
            int index = 0;
            if (!parseWhole(item, 0, index)) return badValue("--frames", "bad frame index '" + item + "'");
            o.frames.insert(index);
        }
        if (o.frames.empty()) return badValue("--frames", "--frames needs at least one index");
    }
    if (given("--orientation")) {
        if (!parseWhole(orientation, 1, o.orientation)) return badValue("--orientation", "bad --orientation '" + orientation + "'");
        if (o.orientation > 4) return badValue("--orientation", "--orientation must be 1 to 4");
    }
    if (given("--zoom")) {
        char* end = nullptr;
        const double z = std::strtod(zoom.c_str(), &end);
        if (zoom.empty() || end != zoom.c_str() + zoom.size() || !std::isfinite(z) || z < 1.0 || z > 16.0)
            return badValue("--zoom", "--zoom must be a number from 1 to 16, not '" + zoom + "'");
        o.zoom = z;
    }
    if (parsed.inputs.empty() || parsed.inputs[0].empty()) {
        if (parsed.lastTakenBy.empty()) return failWith(kUsage);
        return failWith(parsed.noInputLine("no input given") + "; " + kUsage);
    }
    o.input = parsed.inputs[0];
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

// Shapes and numbers shared with kvelta-track: a rectangle is [x, y, width,
// height], a point {"x", "y"}, an iris {"x", "y", "diameter", "found"}, a
// number rounded to hundredths.
using kvtrack::jsonNumber;
json rectJson(const cv::Rect& r) { return json::array({r.x, r.y, r.width, r.height}); }
json pointJson(const cv::Point2f& p) { return {{"x", jsonNumber(p.x)}, {"y", jsonNumber(p.y)}}; }
json irisJson(const cv::Point2f& centre, float diameter, bool found) {
    return {{"x", jsonNumber(centre.x)}, {"y", jsonNumber(centre.y)}, {"diameter", jsonNumber(diameter)},
            {"found", found}};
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
        j["eye_distance_px"] = jsonNumber(map.length(d.eyeDistance));
        j["reference_iris_diameter"] = jsonNumber(map.length(d.referenceIrisDiameter));
    }
    j["ms"] = jsonNumber(ms);
    return r;
}

// Where the drawing of frame `frameIndex` (-1: a picture) of the input goes:
// named after the input and the frame, so that drawings of other inputs and
// other frames in the same folder stay.
std::string drawingName(const Options& opt, int frameIndex) {
    std::string name = std::filesystem::path(opt.input).filename().string();
    if (frameIndex >= 0) {
        char frame[32];
        std::snprintf(frame, sizeof frame, ".frame_%06d", frameIndex);
        name += frame;
    }
    return name + ".png";
}

// The drawings of a run (--draw DIR). Each is written under a temporary name
// beside its target; all are put in place when the frames have been read
// (also when reading stops at a frame that cannot be read: the frames read
// keep their lines and drawings). A run that fails otherwise or is stopped
// leaves the folder as it was.
class Drawings {
public:
    explicit Drawings(const Options& opt) : opt_(opt) {}

    // Refuses, before anything is written, a drawing target that is one of
    // `inputs` by another name or a link: only a file already in the folder
    // under a drawing's name can be.
    void refuseTheInput(const std::vector<std::string>& inputs) const {
        if (opt_.drawDir.empty()) return;
        const std::string stem = std::filesystem::path(opt_.input).filename().string();
        std::error_code ec;
        for (std::filesystem::directory_iterator it(opt_.drawDir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name == drawingName(opt_, -1) ||
                (name.rfind(stem + ".frame_", 0) == 0 && it->path().extension() == ".png"))
                kvtool::refuseOutputsOverInputs(inputs, {{it->path().string(), "--draw"}});
        }
    }

    void add(const cv::Mat& drawing, int frameIndex) {
        const std::string path = (std::filesystem::path(opt_.drawDir) / drawingName(opt_, frameIndex)).string();
        auto file = std::make_unique<kvtool::OutputFile>(path, "the drawing");
        kvtool::writePicture(*file, drawing);
        pending_.push_back(std::move(file));
    }

    void commit() {
        for (const std::unique_ptr<kvtool::OutputFile>& file : pending_) file->commit();
        pending_.clear();
    }

private:
    const Options& opt_;
    std::vector<std::unique_ptr<kvtool::OutputFile>> pending_;
};

cv::Mat drawReport(const cv::Mat& picture, const FrameReport& r) {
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
    return out;
}

// Detects in one picture and prints its line.
void processPicture(const cv::Mat& picture, int frameIndex, const Options& opt, Drawings& drawings) {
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
    errno = 0;
    std::cout << r.line.dump() << std::endl;
    // A reader gone away is a stop (SIGPIPE); any other failed write fails.
    if (!std::cout && !kvtool::stopRequested())
        fail(std::string("writing the lines to standard output failed: ") + std::strerror(errno));
    if (!opt.drawDir.empty()) drawings.add(drawReport(picture, r), frameIndex);
}

// The first frame of `asked` not in `done`, or -1 when every frame asked for
// was done.
int firstNotDone(const std::set<int>& asked, const std::set<int>& done) {
    for (const int frame : asked)
        if (done.count(frame) == 0) return frame;
    return -1;
}

}  // namespace

int main(int argc, char** argv) try {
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
    kvtool::catchStopSignals();
    std::string error;
    const std::unique_ptr<kvtrack::FrameSource> source = kvtrack::openFileFrameSource(opt.input, error);
    if (!source) fail(error);
    const bool video = source->kind() == "video";
    if (!video && (opt.everyGiven || !opt.frames.empty()))
        fail(std::string(opt.everyGiven ? "--every" : "--frames") + " chooses frames of a video, and '" + opt.input +
                 "' is a picture",
             2);
    std::error_code ec;
    if (!opt.drawDir.empty() && !std::filesystem::is_directory(opt.drawDir, ec))
        fail("no directory '" + opt.drawDir + "' to draw into");
    Drawings drawings(opt);
    drawings.refuseTheInput(source->files());

    // Frames go by the video's own numbers, as FFmpeg counts its frames.
    const long last = opt.frames.empty() ? -1 : *opt.frames.rbegin();
    cv::Mat frame;
    long read = 0;  // frames the input gave
    std::set<int> done;
    while (!kvtool::stopRequested() && (last < 0 || source->frameNumber() < last)) {
        if (!source->next(frame, error)) break;
        ++read;
        const long number = source->frameNumber();
        const bool wanted = opt.frames.empty() ? number % opt.every == 0 : opt.frames.count(static_cast<int>(number)) > 0;
        if (!wanted) continue;
        processPicture(frame, video ? static_cast<int>(number) : -1, opt, drawings);
        done.insert(static_cast<int>(number));
    }
    if (kvtool::stopRequested())
        return reportFailure(kvtool::stoppedLine(read, source->frameCount()) +
                                 (opt.drawDir.empty() ? "" : "; no drawing was put in place"),
                             kvtool::stoppedExitStatus());
    // What was read is kept, also when a frame asked for cannot be read.
    drawings.commit();
    if (opt.frames.empty()) {
        if (!error.empty()) fail(error);
        return 0;
    }
    const int missing = firstNotDone(opt.frames, done);
    if (missing < 0) {
        // Every frame asked for was read: the damage found up to the last of
        // them is said all the same.
        const std::string damage = source->lostText(last + 1);
        if (!damage.empty()) fail(damage);
        return 0;
    }
    const long reached = source->frameNumber();  // the last frame read
    // A frame below the last read was decoded and left out (no pixels, or
    // over the size limit, which cannot be tracked): the reader's line says
    // which.
    if (missing < reached) fail("frame " + std::to_string(missing) + " was left out: " + source->lostText(reached));
    // A frame past the video's last frame is no frame of it; past where a
    // video cut short stops, it cannot be read.
    if (source->cutShort()) fail("frame " + std::to_string(missing) + " cannot be read: " + error);
    // What the video gives: a damaged one held more than that (its index,
    // where it has one, says how many; the damage line, what was lost).
    const long frames = reached + 1;
    fail("frame " + std::to_string(missing) + " was asked for, but '" + opt.input + "' " +
         kvtrack::videoFramesText(frames, source->frameCount(), !error.empty()) + (error.empty() ? "" : "; " + error));
    return 0;
} catch (const ToolError& e) {
    return reportFailure(e.what(), e.code);
} catch (const std::exception& e) {
    return reportFailure(e.what(), 1);
}
