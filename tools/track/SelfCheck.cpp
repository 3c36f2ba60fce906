/*
 * Runs kvelta-detect as a second process on the same input and compares its iris detections with
 * the tracked irises of the same sampled frames. The constructor starts the child with its
 * standard output on a pipe and its standard error in a temporary file. add() keeps the tracked
 * irises of each sampled frame, and finish() then reads the child's JSON lines, reaps it and
 * compares. finish() is called once, after the last add(); if it is never reached, the destructor
 * ends and reaps the child.
 */
#include "SelfCheck.h"

#include "StopSignal.h"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

// The child gets this process's environment as it is.
extern char** environ;

namespace kvtrack {

namespace {

double distance(cv::Point2d a, cv::Point2d b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A missing or non-numeric coordinate makes the whole iris absent, so the frame counts as not
// found.
std::optional<cv::Point2d> irisOf(const nlohmann::json& j) {
    if (!j.is_object() || !j.contains("x") || !j.contains("y") || !j["x"].is_number() || !j["y"].is_number())
        return std::nullopt;
    return cv::Point2d(j["x"].get<double>(), j["y"].get<double>());
}

// The folder this program was started from.
std::filesystem::path programFolder() {
    std::error_code ec;
    // Reads the /proc link to the running executable, which exists on Linux only.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("the self-check cannot find its own program folder");
    return self.parent_path();
}

// Uses the stream's default six significant digits: 1.25 gives "1.25", 1.2345678 gives "1.23457".
std::string numberText(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

}  // namespace

// A tracked frame absent from `detected` is skipped before it is counted as sampled. Example:
// detected irises 100 px apart, tracked left off by 4 px and right by 12 px, so the error is
// max(4, 12) / 100 = 0.12, which is above 0.10 and is recorded as (frame, 0.12).
SelfCheckFigures compareWithDetection(const std::map<long, TrackedPair>& tracked,
                                      const std::map<long, std::optional<DetectedPair>>& detected, double limit) {
    SelfCheckFigures f;
    for (const auto& [frame, t] : tracked) {
        const auto d = detected.find(frame);
        if (d == detected.end()) continue;
        ++f.sampled;
        if (!t.tracked) ++f.notTracked;
        if (!d->second) continue;
        ++f.detected;
        if (!t.tracked || !t.left || !t.right) continue;
        ++f.detectedTracked;
        const double interocular = distance(d->second->left, d->second->right);
        // Written as !(x > 0) so that a zero distance, which would divide by zero, and a NaN are
        // both skipped.
        if (!(interocular > 0)) continue;
        const double error =
            std::max(distance(*t.left, d->second->left), distance(*t.right, d->second->right)) / interocular;
        if (error <= limit) ++f.agreeing;
        else f.disagreements.emplace_back(frame, error);
    }
    return f;
}

bool parseDetectionLine(const std::string& line, long& frame, std::optional<DetectedPair>& pair) {
    // Parses without exceptions, so bad JSON gives a discarded value rather than a throw.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("frame") || !j["frame"].is_number_integer()) return false;
    frame = j["frame"].get<long>();
    // Cleared first so a line with "found" false does not keep the caller's earlier pair.
    pair.reset();
    const auto l = j.contains("left_iris") ? irisOf(j["left_iris"]) : std::nullopt;
    const auto r = j.contains("right_iris") ? irisOf(j["right_iris"]) : std::nullopt;
    // Both irises must parse and "found" must be true; anything else still returns true, with the
    // pair absent.
    if (j.value("found", false) && l && r) pair = DetectedPair{*l, *r};
    return true;
}

std::string selfCheckSummary(const SelfCheckFigures& f, long every) {
    // snprintf cuts any text longer than the buffer rather than overflowing it.
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "self-check every %ld frames: %ld sampled, detection found both irises on %ld, tracked on %ld of "
                  "them; agreement %.3f (%ld within %.2f of the interocular distance); not tracked on %ld of the "
                  "sampled frames (%.1f %%)",
                  every, f.sampled, f.detected, f.detectedTracked, f.agreement(), f.agreeing, kSelfCheckLimit,
                  f.notTracked, 100.0 * f.notTrackedShare());
    std::string text = buf;
    if (!f.disagreements.empty()) {
        // The first few, and how many more: a long video may disagree on
        // thousands of frames.
        const std::size_t shown = std::min(f.disagreements.size(), kSelfCheckDisagreementsShown);
        std::snprintf(buf, sizeof buf, "\nself-check disagreements on %zu %s (frame: larger error):",
                      f.disagreements.size(), f.disagreements.size() == 1 ? "frame" : "frames");
        text += buf;
        for (std::size_t i = 0; i < shown; ++i) {
            std::snprintf(buf, sizeof buf, " %ld: %.2f", f.disagreements[i].first, f.disagreements[i].second);
            text += buf;
        }
        if (shown < f.disagreements.size()) text += " and " + std::to_string(f.disagreements.size() - shown) + " more";
    }
    return text;
}

SelfCheck::SelfCheck(const TrackOptions& options, int orientation, long maxFrames, long stopAt)
    : every_(options.selfCheckEvery), stopAt_(maxFrames > 0 ? -1 : stopAt) {
    const std::string detector = (programFolder() / "kvelta-detect").string();
    if (::access(detector.c_str(), X_OK) != 0)
        throw std::runtime_error("the self-check needs kvelta-detect beside kvelta-track ('" + detector + "')");
    std::vector<std::string> args{detector, "--orientation", std::to_string(orientation)};
    if (options.zoom != 1.0) {
        args.emplace_back("--zoom");
        args.emplace_back(numberText(options.zoom));
    }
    if (maxFrames > 0) {
        std::string list;
        // Example: maxFrames 25 with every 10 gives "0,10,20".
        for (long i = 0; i < maxFrames; i += every_) list += (list.empty() ? "" : ",") + std::to_string(i);
        args.emplace_back("--frames");
        args.push_back(list);
    } else {
        args.emplace_back("--every");
        args.push_back(std::to_string(every_));
    }
    // The input last, after the end of the options: a file named like an
    // option is still the input.
    args.emplace_back("--");
    args.push_back(options.input);
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("the self-check cannot open a pipe");
    // Its standard error goes into a file of its own, read when it failed:
    // the run says one line of its own, also when a stop reached both.
    errors_.reset(std::tmpfile());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes standard output and both original descriptors are
    // closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    if (errors_ != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, ::fileno(errors_.get()), STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, ::fileno(errors_.get()));
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The arguments go to the program as they are: no shell reads them.
    const int rc = posix_spawn(&pid_, detector.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid_ = -1;
        throw std::runtime_error("the self-check cannot start kvelta-detect");
    }
    out_ = ::fdopen(fds[0], "r");
    if (out_ == nullptr) {
        ::close(fds[0]);
        throw std::runtime_error("the self-check cannot read kvelta-detect");
    }
    // A run stopped while kvelta-detect works stops it too.
    kvtool::forwardStopTo(pid_);
}

SelfCheck::~SelfCheck() {
    // Closing the read end first means a child still writing fails instead of blocking on a full
    // pipe.
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
        // Clears the forwarding so that a later stop is not sent to a process that is about to be
        // reaped.
        kvtool::forwardStopTo(0);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string SelfCheck::detectorSaid() const {
    if (errors_ == nullptr) return "";
    std::rewind(errors_.get());
    char text[1024] = {};
    // Only the first 1023 bytes of the first line are read.
    if (std::fgets(text, sizeof text, errors_.get()) == nullptr) return "";
    std::string line = text;
    line = line.substr(0, line.find('\n'));
    const std::string own = "kvelta-detect: ";
    if (line.rfind(own, 0) == 0) line = line.substr(own.size());
    return line.empty() ? "" : ": " + line;
}

long SelfCheck::firstUndetected(const std::map<long, std::optional<DetectedPair>>& detected) const {
    // tracked_ is ordered by frame, so the first gap found is the lowest frame missing.
    for (const auto& t : tracked_) {
        if (stopAt_ > 0 && t.first >= stopAt_) break;
        if (detected.count(t.first) == 0) return t.first;
    }
    return -1;
}

void SelfCheck::add(const FrameValues& v) {
    // Only frames that are multiples of every_ are kept; a repeated frame replaces the earlier
    // entry.
    if (every_ <= 0 || v.frame % every_ != 0) return;
    TrackedPair t;
    t.tracked = v.tracked();
    if (t.tracked && v.left && v.left->iris) t.left = v.left->iris->centre;
    if (t.tracked && v.right && v.right->iris) t.right = v.right->iris->centre;
    tracked_[v.frame] = t;
}

SelfCheckFigures SelfCheck::finish(bool inputBad) {
    std::map<long, std::optional<DetectedPair>> detected;
    std::string line;
    char chunk[4096];
    bool farEnough = false;  // kvelta-detect has come to frame stopAt_
    while (!farEnough && std::fgets(chunk, sizeof chunk, out_) != nullptr) {
        // fgets may split a line longer than the chunk, so parts accumulate until the newline
        // arrives.
        line += chunk;
        if (line.empty() || line.back() != '\n') continue;
        long frame = 0;
        std::optional<DetectedPair> pair;
        if (parseDetectionLine(line, frame, pair)) {
            // The first line at or past stopAt_ ends the reading, and that line itself is not
            // kept.
            if (stopAt_ > 0 && frame >= stopAt_) farEnough = true;
            else detected[frame] = pair;
        }
        line.clear();
    }
    std::fclose(out_);
    out_ = nullptr;
    kvtool::forwardStopTo(0);
    // Stopped where the frames after it are not needed.
    if (farEnough) ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child killed here has no exit status worth checking.
    if (farEnough) return compareWithDetection(tracked_, detected);
    const long missing = firstUndetected(detected);
    const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Example: the run found the input cut short and the child exited 1, yet it gave lines for
    // every tracked sampled frame; this is accepted rather than thrown.
    const bool saidInputBad = inputBad && WIFEXITED(status) && WEXITSTATUS(status) == 1 && missing < 0;
    if (!passed && !saidInputBad)
        throw std::runtime_error("kvelta-detect, run for the self-check, failed" + detectorSaid());
    // Exiting 0 before the end of what it was to detect, it is no check of
    // the frames after.
    if (missing >= 0)
        throw std::runtime_error("kvelta-detect, run for the self-check, gave no detection of frame " +
                                 std::to_string(missing) + ", which the run tracked" + detectorSaid());
    return compareWithDetection(tracked_, detected);
}

}  // namespace kvtrack
