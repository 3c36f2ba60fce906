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
// y down, pixel centres at integers). --eye picks the side the search treats
// the eye as (default: by the region's centre, left of the picture's middle
// is the left eye). --draw writes an enlarged picture of the region with the
// fit's edge points and the fitted ellipse.
// Errors print one line to standard error and exit with status 1 (bad
// arguments: 2).
#include "CommandLine.h"
#include "IrisRegionSearch.h"
#include "KveltaVersion.h"

#include <nlohmann/json.hpp>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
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

[[noreturn]] void fail(const std::string& message, int status = 1) {
    std::cerr << "kvelta-iris: " << message << "\n";
    std::exit(status);
}

const char* const kUsage =
    "usage: kvelta-iris <image-or-video> [--frame N] --region X Y W H --diameter D [--eye left|right] "
    "[--draw OUT.png]";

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
    kvtool::CommandLine cl("kvelta-iris", "kvelta-iris: the accurate eye position search on one eye region",
                           "usage: kvelta-iris [OPTIONS] --region X Y W H --diameter D [--] IMAGE-OR-VIDEO", "IMAGE-OR-VIDEO",
                           "a picture, or a video (its first frame unless --frame)");
    cl.addText("--frame", frame, "N", "search in frame N (0-based) of a video");
    cl.app()
        .add_option("--region", region, "the eye region, pixels of the picture (required)")
        ->expected(4)
        ->allow_extra_args(false)
        ->option_text("X Y W H");  // given twice: refused, as eight values
    cl.addText("--diameter", diameter, "D", "the expected iris diameter in pixels (required)");
    cl.addText("--eye", eye, "left|right", "the side the search treats the eye as (default: by the region's centre)");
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
    if (given("--frame")) {
        if (!parseInt(frame, o.frame)) return usage("not a whole number for --frame: '" + frame + "'");
        if (o.frame < 0) return usage("--frame must be 0 or more");
    }
    if (given("--region")) {
        if (region.size() != 4) return usage("--region needs 4 values");
        const char* const names[] = {"--region X", "--region Y", "--region W", "--region H"};
        int* const fields[] = {&o.region.x, &o.region.y, &o.region.width, &o.region.height};
        for (std::size_t i = 0; i < 4; ++i)
            if (!parseInt(region[i], *fields[i]))
                return usage(std::string("not a whole number for ") + names[i] + ": '" + region[i] + "'");
        o.haveRegion = true;
    }
    if (given("--diameter") && !parseInt(diameter, o.diameter))
        return usage("not a whole number for --diameter: '" + diameter + "'");
    if (given("--eye")) {
        if (eye != "left" && eye != "right") return usage("--eye must be left or right");
        o.leftEye = eye == "left";
    }
    if (parsed.inputs.size() > 1) return usage("more than one input file");
    if (parsed.inputs.empty() || parsed.inputs[0].empty()) return usage("no input file");
    o.input = parsed.inputs[0];
    if (!o.haveRegion) return usage("no --region");
    if (o.region.width <= 0 || o.region.height <= 0) return usage("the region must have a positive width and height");
    if (o.diameter <= 0) return usage("--diameter must be positive");
    return p;
}

// A still, or frame `index` of a video (sequential reads; 0 when no index).
cv::Mat readInput(const Options& o) {
    if (o.frame < 0) {
        cv::Mat still = cv::imread(o.input, cv::IMREAD_COLOR);
        if (!still.empty()) return still;
    }
    cv::VideoCapture video(o.input);
    if (!video.isOpened()) fail("cannot read '" + o.input + "' as a picture or a video");
    const int index = std::max(o.frame, 0);
    cv::Mat frame;
    for (int i = 0; i <= index; ++i) {
        if (!video.read(frame)) fail("'" + o.input + "' has no frame " + std::to_string(index));
    }
    return frame.clone();
}

// An enlarged copy of the region with the edge points and the fitted ellipse.
cv::Mat drawRegion(const cv::Mat& picture, const KVRect_<int>& region, const kviris::IrisSearchOutcome& out) {
    const cv::Rect inside = cv::Rect(region.x, region.y, region.width, region.height) &
                            cv::Rect(0, 0, picture.cols, picture.rows);
    const int zoom = std::max(1, 480 / std::max(1, inside.width));
    cv::Mat view;
    cv::resize(picture(inside), view, cv::Size(), zoom, zoom, cv::INTER_NEAREST);
    // Frame pixel centres land on the centres of the enlarged cells.
    auto toView = [&](float x, float y) {
        return cv::Point2f((x - static_cast<float>(inside.x) + 0.5f) * static_cast<float>(zoom),
                           (y - static_cast<float>(inside.y) + 0.5f) * static_cast<float>(zoom));
    };
    const int shift = 4;  // sub-pixel drawing
    auto fixed = [&](cv::Point2f p) { return cv::Point(cvRound(p.x * (1 << shift)), cvRound(p.y * (1 << shift))); };
    for (const cv::Point_<float>& p : out.edgePoints)
        cv::circle(view, fixed(toView(p.x, p.y)), 3 << shift, cv::Scalar(0, 255, 255), 1, cv::LINE_AA, shift);
    const KVEllipse& e = out.iris.ellipse;
    if (out.iris.fitAccepted && e.axes.x > 0 && e.axes.y > 0) {
        const cv::Point2f c = toView(e.centre.x, e.centre.y);
        const cv::Size axes(cvRound(e.axes.x * zoom * (1 << shift)), cvRound(e.axes.y * zoom * (1 << shift)));
        cv::ellipse(view, fixed(c), axes, e.angle * 180.0 / CV_PI, 0, 360, cv::Scalar(0, 255, 0), 1, cv::LINE_AA,
                    shift);
    }
    if (out.found) {
        const cv::Point2f c = toView(out.centre.x, out.centre.y);
        cv::drawMarker(view, c, cv::Scalar(0, 0, 255), cv::MARKER_CROSS, 2 * zoom, 1, cv::LINE_AA);
    }
    return view;
}

nlohmann::json describe(const kviris::IrisSearchOutcome& out) {
    const IrisData& iris = out.iris;
    nlohmann::json j;
    j["found"] = out.found;
    // The record's centre and diameter also when the search gave up after
    // the template stage: that is where it stood.
    const bool placed = iris.eyePoint.x >= 0;
    j["x"] = placed ? iris.irisCentre.x : -1.0f;
    j["y"] = placed ? iris.irisCentre.y : -1.0f;
    j["diameter"] = placed ? iris.irisDiameter : 0.0f;
    j["fit"] = out.fit;
    j["fitAccepted"] = iris.fitAccepted;
    j["positionFound"] = iris.positionFound;
    j["eyeClosed"] = iris.eyeClosed;
    j["eyeLost"] = iris.eyeLost;
    j["fitFound"] = iris.fitFound;
    j["outOfStrip"] = iris.outOfStrip;
    j["pinnedToLid"] = iris.pinnedToLid;
    j["accurateDone"] = iris.accurateDone;
    j["eyePoint"] = {iris.eyePoint.x, iris.eyePoint.y};
    j["region"] = {out.region.x, out.region.y, out.region.width, out.region.height};
    j["lids"] = {{"opening", iris.opening.opening},
                 {"upperLidY", iris.opening.upperLidY},
                 {"lowerLidY", iris.opening.lowerLidY},
                 {"lidStrength", iris.opening.lidStrength}};
    j["ellipse"] = {{"cx", iris.ellipse.centre.x},
                    {"cy", iris.ellipse.centre.y},
                    {"a", iris.ellipse.axes.x},
                    {"b", iris.ellipse.axes.y},
                    {"angle", iris.ellipse.angle}};
    j["edgePoints"] = out.edgePoints.size();
    return j;
}

}  // namespace

int main(int argc, char** argv) {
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
    const cv::Mat picture = readInput(o);
    if (picture.empty()) fail("'" + o.input + "' holds no picture");

    kviris::prepareIrisSearch();
    Serializer store;
    kviris::UprightFrame frame;
    if (!frame.store(store, picture)) fail("cannot store the picture as a frame");
    const KVRect_<int>& r = o.region;
    if (r.x < 0 || r.y < 0 || static_cast<long long>(r.x) + r.width > frame.width() ||
        static_cast<long long>(r.y) + r.height > frame.height())
        fail("the region " + std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
             std::to_string(r.height) + " is not inside the " + std::to_string(frame.width()) + "x" +
             std::to_string(frame.height()) + " frame");
    if (o.diameter > std::max(frame.width(), frame.height()))
        fail("--diameter " + std::to_string(o.diameter) + " is larger than the " + std::to_string(frame.width()) +
             "x" + std::to_string(frame.height()) + " frame");

    const bool leftEye = o.leftEye.value_or(r.x + r.width / 2.0 < frame.width() / 2.0);
    Blinker blinker;
    const kviris::IrisSearchOutcome out = kviris::searchIrisInRegion(store, &blinker, r, o.diameter, leftEye);

    std::cout << describe(out).dump() << "\n";
    if (!o.drawPath.empty()) {
        const cv::Mat view = drawRegion(picture, out.region, out);
        bool written = false;
        try {
            written = cv::imwrite(o.drawPath, view);
        } catch (const cv::Exception&) {
            written = false;
        }
        if (!written) fail("cannot write '" + o.drawPath + "'");
    }
    return 0;
}
