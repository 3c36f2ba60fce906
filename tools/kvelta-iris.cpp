// kvelta-iris: runs the accurate eye position search on one eye region of a
// picture or a video frame and prints what it found as one JSON object.
//
//   kvelta-iris <image-or-video> [--frame N] --region X Y W H --diameter D
//               [--eye left|right] [--draw OUT.png]
//   kvelta-iris --version | --help
//
// Options take `--opt value` or `--opt=value` (`--region=X Y W H`); `--` ends
// them.
// The region and the printed positions are pixels of the picture (x right,
// y down, pixel centres at integers). The picture is searched as the core
// sees a camera frame of it, as kvelta-detect and kvelta-track hand it over
// by default: mirrored left to right. --eye picks the eye the search treats
// the region as, named as the library names eyes: left is the person's own
// left eye, which a camera facing the person shows on the right of the
// picture (default: by the region's centre, right of the picture's middle is
// the left eye); the JSON says which (`eye`). --draw writes an enlarged
// picture of the region with the fit's edge points and the fitted ellipse;
// the picture is written before the JSON, so a drawing that cannot be
// written leaves no output.
// The search is the library's one-region iris search (QPEXSearchIris), on the
// mirrored picture cut to even sides and handed over as an NV12 buffer.
// The input is read as kvelta-track reads a picture or video file
// (FrameSource.h): a picture's size is checked from its header before it is
// decoded, and no decoder message reaches standard error; --frame chooses a
// frame of a video (numbered as FFmpeg counts its frames) and is refused for
// a picture. Damage found in a video up to that frame is said after the
// result, and the run exits 1 as a damaged video's does. The drawing is written under
// a temporary name and put in place with the JSON; a drawing that is the
// input by another name or a link is refused. A run stopped by SIGINT,
// SIGTERM, SIGHUP or SIGPIPE (the reader of its result went away) puts no
// drawing in place, says so and exits with 128 + the signal (StopSignal.h).
// Errors print one line to standard error and exit with status 1 (bad
// arguments: 2).
#include "CommandLine.h"
#include "FrameSource.h"
#include "OutputTargets.h"
#include "StopSignal.h"
#include "ToolError.h"

#include <kvelta/KveltaVersion.h>
#include <kvelta/QPEXDetect.h>
#include <kvelta/platform/CameraFrame.h>

#include <nlohmann/json.hpp>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Options {
    std::string input;
    int frame = -1;
    KVRect_<int> region;
    bool haveRegion = false;
    int diameter = 0;
    std::optional<bool> leftEye;
    std::string drawPath;
};

using kvtool::fail;
using kvtool::ToolError;

int reportFailure(const std::string& message, int code) { return kvtool::reportFailure("kvelta-iris", message, code); }

// The usage line, as --help prints it and as a wrong argument's line ends.
const char* const kUsage = "usage: kvelta-iris [OPTIONS] --region X Y W H --diameter D [--] IMAGE-OR-VIDEO";

// A whole decimal number, or false.
bool parseInt(const std::string& text, int& out) {
    std::size_t used = 0;
    try {
        out = std::stoi(text, &used);
    } catch (const std::exception&) {
        return false;
    }
    return used > 0 && used == text.size();
}

// The arguments, or what is wrong with them.
struct ParsedArguments {
    Options options;
    bool help = false;
    bool version = false;
    std::string error;     // one line, the usage included; empty when the arguments are usable
    std::string helpText;  // the usage and a line per option
};

ParsedArguments parseArguments(const std::vector<std::string>& args) {
    ParsedArguments p;
    Options& o = p.options;
    std::string frame, diameter, eye;
    std::vector<std::string> region;
    kvtool::CommandLine cl("kvelta-iris", "kvelta-iris: the accurate eye position search on one eye region", kUsage,
                           "IMAGE-OR-VIDEO", "a picture, or a video (its first frame unless --frame)");
    cl.addText("--frame", frame, "N", "search in frame N (0-based) of a video");
    cl.app()
        .add_option("--region", region, "the eye region, pixels of the picture (required)")
        ->expected(4)
        ->allow_extra_args(false)
        ->option_text("X Y W H");  // given twice: refused, as eight values
    cl.addText("--diameter", diameter, "D", "the expected iris diameter in pixels (required)");
    cl.addText("--eye", eye, "left|right",
               "the library's eye the search treats the region as (default: by the region's centre)");
    cl.addText("--draw", o.drawPath, "OUT.png", "write an enlarged picture of the region with the fit");
    const kvtool::CommandLineOutcome parsed = cl.parse(args);
    p.help = parsed.help;
    p.version = parsed.version;
    if (p.help) p.helpText = cl.help();
    if (p.help || p.version) return p;
    auto usage = [&p](const std::string& problem) {
        p.error = problem + " (" + kUsage + ")";
        return p;
    };
    if (!parsed.error.empty()) return usage(parsed.error);
    auto given = [&cl](const char* name) { return cl.app().count(name) > 0; };
    // An option given last without its value takes the input as its value:
    // then it is the value that is said to be missing.
    auto badValue = [&](const char* option, const std::string& problem, const char* needs = "a value") {
        return usage(parsed.badValueLine(option, problem, needs));
    };
    if (given("--frame")) {
        if (!parseInt(frame, o.frame)) return badValue("--frame", "not a whole number for --frame: '" + frame + "'");
        if (o.frame < 0) return usage("--frame must be 0 or more");
    }
    if (given("--region")) {
        if (region.size() != 4) return usage("--region needs 4 values");
        const char* const names[] = {"--region X", "--region Y", "--region W", "--region H"};
        int* const fields[] = {&o.region.x, &o.region.y, &o.region.width, &o.region.height};
        for (std::size_t i = 0; i < 4; ++i) {
            if (parseInt(region[i], *fields[i])) continue;
            const std::string problem = std::string("not a whole number for ") + names[i] + ": '" + region[i] + "'";
            return i == 3 ? badValue("--region", problem, "4 values") : usage(problem);
        }
        o.haveRegion = true;
    }
    if (given("--diameter") && !parseInt(diameter, o.diameter))
        return badValue("--diameter", "not a whole number for --diameter: '" + diameter + "'");
    const bool haveDiameter = given("--diameter");
    if (given("--eye")) {
        if (eye != "left" && eye != "right") return badValue("--eye", "--eye must be left or right");
        o.leftEye = eye == "left";
    }
    if (parsed.inputs.size() > 1) return usage("more than one input file");
    if (parsed.inputs.empty() || parsed.inputs[0].empty()) return usage(parsed.noInputLine("no input file"));
    o.input = parsed.inputs[0];
    if (!o.haveRegion) return usage("no --region");
    if (o.region.width <= 0 || o.region.height <= 0) return usage("the region must have a positive width and height");
    if (!haveDiameter) return usage("--diameter is required");
    if (o.diameter <= 0) return usage("--diameter must be positive");
    return p;
}

// The picture searched, and the damage found in a video up to it.
struct Input {
    cv::Mat picture;     // empty when a stop signal came while the frames before it were read
    std::string damage;  // the damage found in the frames read, up to the one asked for
};

// A picture, or frame `o.frame` of a video (its first frame when no
// --frame), read through the tools' frame source.
Input readInput(const Options& o) {
    std::string error;
    const std::unique_ptr<kvtrack::FrameSource> source = kvtrack::openFileFrameSource(o.input, error);
    if (!source) fail(error);
    if (o.frame >= 0 && source->kind() != "video")
        fail("--frame chooses a frame of a video, and '" + o.input + "' is a picture", 2);
    const long index = std::max(o.frame, 0);
    cv::Mat frame;
    // By the video's own numbers, as FFmpeg counts its frames.
    while (source->frameNumber() < index) {
        if (kvtool::stopRequested()) return {};
        if (!source->next(frame, error)) {
            // A frame past the video's last frame is no frame of it; past
            // where a video cut short stops, it cannot be read.
            // (A damaged one held more frames than it gives: it gives no
            // frame `index`, and the damage line says what was lost.)
            if (!source->cutShort() && error.empty()) fail("'" + o.input + "' has no frame " + std::to_string(index));
            if (!source->cutShort()) {
                const long given = source->frameNumber() + 1;
                fail("'" + o.input + "' gives no frame " + std::to_string(index) + ": it " +
                     kvtrack::videoFramesText(given, source->frameCount(), true) + "; " + error);
            }
            fail("frame " + std::to_string(index) + " cannot be read: " + error);
        }
    }
    // A frame decoded and left out (no pixels, or over the size limit, which
    // cannot be tracked): the reader's line says which.
    if (source->frameNumber() > index)
        fail("frame " + std::to_string(index) + " was left out: " + source->lostText(source->frameNumber()));
    return {frame, source->lostText(index + 1)};
}

// An enlarged copy of the region with the edge points and the fitted ellipse.
cv::Mat drawRegion(const cv::Mat& picture, const KVRect_<int>& region, const QPEXIrisSearch& out) {
    const cv::Rect inside = cv::Rect(region.x, region.y, region.width, region.height) &
                            cv::Rect(0, 0, picture.cols, picture.rows);
    const int zoom = std::max(1, 480 / std::max(1, inside.width));
    cv::Mat view;
    cv::resize(picture(inside), view, cv::Size(), zoom, zoom, cv::INTER_NEAREST);
    // Frame pixel centres land on the centres of the enlarged cells.
    auto toView = [&](double x, double y) {
        return cv::Point2f((static_cast<float>(x) - static_cast<float>(inside.x) + 0.5f) * static_cast<float>(zoom),
                           (static_cast<float>(y) - static_cast<float>(inside.y) + 0.5f) * static_cast<float>(zoom));
    };
    const int shift = 4;  // sub-pixel drawing
    auto fixed = [&](cv::Point2f p) { return cv::Point(cvRound(p.x * (1 << shift)), cvRound(p.y * (1 << shift))); };
    for (const KVPoint_<float>& p : out.edgePoints)
        cv::circle(view, fixed(toView(p.x, p.y)), 3 << shift, cv::Scalar(0, 255, 255), 1, cv::LINE_AA, shift);
    if (out.fitAccepted && out.ellipseAxes.x > 0 && out.ellipseAxes.y > 0) {
        const cv::Point2f c = toView(out.ellipseCentre.x, out.ellipseCentre.y);
        const cv::Size axes(cvRound(static_cast<float>(out.ellipseAxes.x) * zoom * (1 << shift)),
                            cvRound(static_cast<float>(out.ellipseAxes.y) * zoom * (1 << shift)));
        cv::ellipse(view, fixed(c), axes, static_cast<float>(out.ellipseAngle) * 180.0 / CV_PI, 0, 360,
                    cv::Scalar(0, 255, 0), 1, cv::LINE_AA, shift);
    }
    if (out.found) {
        const cv::Point2f c = toView(out.centre.x, out.centre.y);
        cv::drawMarker(view, c, cv::Scalar(0, 0, 255), cv::MARKER_CROSS, 2 * zoom, 1, cv::LINE_AA);
    }
    return view;
}

// --- The core's mirrored view of the picture ------------------------------------

// The library's one-region search runs on a picture as the core's upright
// view; the core's view of a camera frame is mirrored left to right. So the
// picture goes to the search mirrored, and everything the search reports
// comes back mirrored into the picture's pixels (`width` its even width).
class MirroredView {
public:
    explicit MirroredView(int width) : lastColumn_(static_cast<double>(width) - 1.0), width_(width) {}

    double x(double viewX) const { return lastColumn_ - viewX; }
    KVPoint_<double> point(const KVPoint_<double>& p) const { return {x(p.x), p.y}; }
    // The same pixels x .. x + width - 1 on the other side.
    KVRect_<int> rect(const KVRect_<int>& r) const {
        return KVRect_<int>(width_ - r.x - r.width, r.y, r.width, r.height);
    }
    cv::Mat picture(const cv::Mat& picture) const {
        cv::Mat mirrored;
        cv::flip(picture, mirrored, 1);
        return mirrored;
    }
    // The search's record in the picture's pixels: positions mirrored where
    // the search placed them, the ellipse's angle with them.
    QPEXIrisSearch record(QPEXIrisSearch s) const {
        if (s.hasCentre || s.found) s.centre = point(s.centre);
        s.region = rect(s.region);
        if (s.eyePoint.x >= 0.0) s.eyePoint = point(s.eyePoint);
        if (s.ellipseAxes.x > 0.0 && s.ellipseAxes.y > 0.0) {
            s.ellipseCentre = point(s.ellipseCentre);
            s.ellipseAngle = 0.0 - s.ellipseAngle;  // (0 stays 0, not -0)
        }
        for (KVPoint_<float>& p : s.edgePoints) p.x = static_cast<float>(x(p.x));
        return s;
    }

private:
    double lastColumn_;
    int width_;
};

nlohmann::ordered_json describe(const QPEXIrisSearch& out, bool leftEye) {
    nlohmann::ordered_json j;
    j["eye"] = leftEye ? "left" : "right";
    j["found"] = out.found;
    // The centre and diameter also when the search gave up after the template
    // stage: that is where it stood.
    j["x"] = out.hasCentre ? static_cast<float>(out.centre.x) : -1.0f;
    j["y"] = out.hasCentre ? static_cast<float>(out.centre.y) : -1.0f;
    j["diameter"] = out.hasCentre ? static_cast<float>(out.diameter) : 0.0f;
    j["fit"] = static_cast<float>(out.fit);
    j["fit_accepted"] = out.fitAccepted;
    j["position_found"] = out.positionFound;
    j["eye_closed"] = out.eyeClosed;
    j["eye_lost"] = out.eyeLost;
    j["fit_found"] = out.fitFound;
    j["out_of_strip"] = out.outOfStrip;
    j["pinned_to_lid"] = out.pinnedToLid;
    j["accurate_done"] = out.accurateDone;
    // A point as every tool writes one: {"x", "y"}; a rectangle [x, y, width, height].
    j["eye_point"] = {{"x", static_cast<float>(out.eyePoint.x)}, {"y", static_cast<float>(out.eyePoint.y)}};
    j["region"] = {out.region.x, out.region.y, out.region.width, out.region.height};
    j["lids"] = {{"opening", static_cast<float>(out.opening)},
                 {"upper_lid_y", static_cast<float>(out.upperLidY)},
                 {"lower_lid_y", static_cast<float>(out.lowerLidY)},
                 {"lid_strength", out.lidStrength}};
    j["ellipse"] = {{"cx", static_cast<float>(out.ellipseCentre.x)},
                    {"cy", static_cast<float>(out.ellipseCentre.y)},
                    {"a", static_cast<float>(out.ellipseAxes.x)},
                    {"b", static_cast<float>(out.ellipseAxes.y)},
                    {"angle", static_cast<float>(out.ellipseAngle)}};
    j["edge_points"] = out.edgePoints.size();
    return j;
}

// Refuses a drawing target that cannot be written before any search: its
// folder must exist and OpenCV must know the picture format of its name.
void checkDrawTarget(const std::string& path) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        fail("cannot write '" + path + "': no folder '" + folder.string() + "'");
    if (std::filesystem::is_directory(target, ec)) fail("cannot write '" + path + "': it is a folder");
    bool known = false;
    try {
        known = cv::haveImageWriter(path);
    } catch (const cv::Exception&) {
        known = false;
    }
    if (!known) fail("cannot write '" + path + "': no picture format of that name");
}

// The line of a stopped run: it printed nothing and put no drawing in place.
std::string stoppedLine(const Options& o) {
    return "stopped by " + kvtool::stopCause() + " before its result" +
           (o.drawPath.empty() ? "" : "; no drawing was put in place");
}

}  // namespace

int main(int argc, char** argv) try {
    const ParsedArguments parsed = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::cout << parsed.helpText;
        return 0;
    }
    if (parsed.version) {
        std::cout << "kvelta-iris " << kveltaVersion() << "\n";
        return 0;
    }
    if (!parsed.error.empty()) fail(parsed.error, 2);
    const Options& o = parsed.options;
    // Problems are reported in one line of our own, not in OpenCV's log.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    kvtool::catchStopSignals();
    const Input input = readInput(o);
    const cv::Mat& picture = input.picture;
    if (kvtool::stopRequested()) return reportFailure(stoppedLine(o), kvtool::stoppedExitStatus());

    // The picture as the core takes it: even sides, mirrored, one NV12 buffer.
    const cv::Mat even = kvelta::platform::evenSides(picture);
    const MirroredView mirror(even.cols);
    std::vector<uint8_t> nv12;
    if (even.empty() || !kvelta::platform::bgrToNv12(mirror.picture(even), nv12))
        fail("cannot store the picture as a frame");
    const KVRect_<int>& r = o.region;
    if (r.x < 0 || r.y < 0 || static_cast<long long>(r.x) + r.width > even.cols ||
        static_cast<long long>(r.y) + r.height > even.rows)
        fail("the region " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
             std::to_string(r.height) + " is not inside the " + std::to_string(even.cols) + "x" +
             std::to_string(even.rows) + " frame");
    if (o.diameter > std::max(even.cols, even.rows))
        fail("--diameter " + std::to_string(o.diameter) + " is larger than the " + std::to_string(even.cols) + "x" +
             std::to_string(even.rows) + " frame");
    std::unique_ptr<kvtool::OutputFile> drawingFile;
    if (!o.drawPath.empty()) {
        checkDrawTarget(o.drawPath);
        kvtool::refuseOutputsOverInputs({o.input}, {{o.drawPath, "--draw"}});
        drawingFile = std::make_unique<kvtool::OutputFile>(o.drawPath, "the drawing");
    }

    // The library's left eye lies on the left of its mirrored view: on the
    // right of the picture.
    const bool leftEye = o.leftEye.value_or(r.x + r.width / 2.0 > even.cols / 2.0);
    const QPEXIrisSearch out = mirror.record(
        QPEXSearchIris(nv12.data(), even.cols, even.rows, mirror.rect(r), o.diameter, leftEye));
    if (out.status != QPEXOneFrameOk) fail("the iris search refused the picture (status " + std::to_string(out.status) + ")");

    // The drawing first: when it cannot be written, nothing was printed.
    if (drawingFile) kvtool::writePicture(*drawingFile, drawRegion(even, out.region, out));
    if (kvtool::stopRequested()) return reportFailure(stoppedLine(o), kvtool::stoppedExitStatus());
    // The result out, then the drawing in place: a reader of standard output
    // gone by now (SIGPIPE) stops the run as another stop does.
    errno = 0;
    std::cout << describe(out, leftEye).dump() << "\n" << std::flush;
    if (kvtool::stopRequested()) return reportFailure(stoppedLine(o), kvtool::stoppedExitStatus());
    if (!std::cout) fail(std::string("writing the result to standard output failed: ") + std::strerror(errno));
    if (drawingFile) drawingFile->commit();
    // A video damaged before the frame: the result stays, and the run says
    // the damage and fails as a damaged video does.
    if (!input.damage.empty()) fail(input.damage);
    return 0;
} catch (const ToolError& e) {
    return reportFailure(e.what(), e.code);
} catch (const std::exception& e) {
    return reportFailure(e.what(), 1);
}
