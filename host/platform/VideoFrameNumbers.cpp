#include "VideoFrameNumbers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

namespace kvelta::platform {

namespace {

// How far a frame's time may lie from its place on the grid: containers
// that keep whole milliseconds round a frame's time by up to half of one.
double gridTolerance(double periodMs) { return std::min(1.0, periodMs / 4.0); }

std::string framesText(long n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

}  // namespace

VideoFrameNumbers::VideoFrameNumbers(double fps, long listedFrames, bool containerTimesFrames)
    : fps_(std::isfinite(fps) && fps > 0 ? fps : 30.0),
      listed_(listedFrames > 0 ? listedFrames : -1),
      containerTimes_(containerTimesFrames) {}

double VideoFrameNumbers::timeOf(long number) const { return static_cast<double>(number) * 1000.0 / fps_; }

VideoFrameNumbers::Place VideoFrameNumbers::place(double positionMs) {
    const bool timed = std::isfinite(positionMs) && (positionMs > 0 || (positionMs == 0 && placed_ == 0));
    Place p;
    p.taken = true;
    p.number = next_;
    if (timed && !counting_) {
        const double periodMs = 1000.0 / fps_;
        const double onGrid = std::round(positionMs / periodMs);
        // Past the frames the container lists, a time is not the video's.
        const double last = listed_ > 0 ? static_cast<double>(listed_) : 1e12;
        const bool fits = std::fabs(positionMs - onGrid * periodMs) <= gridTolerance(periodMs) && onGrid <= last;
        const long number = fits ? static_cast<long>(onGrid) : -1;
        if (fits && number >= next_) {
            if (number > next_) lost_.emplace_back(next_, number - next_);
            p.number = number;
            ++placedByTime_;
        } else if (fits && lost(number)) {
            p.taken = false;  // held by the decoder across the damage: its place has passed
            return p;
        } else {
            counting_ = true;  // the times do not keep to the grid
        }
    }
    if (counting_) p.timeMs = timed && positionMs > lastTimeMs_ ? positionMs : lastTimeMs_ + 1000.0 / fps_;
    else p.timeMs = timeOf(p.number);
    next_ = p.number + 1;
    lastTimeMs_ = p.timeMs;
    ++placed_;
    return p;
}

long VideoFrameNumbers::lostBelow(long number) const {
    long n = 0;
    for (const auto& [first, count] : lost_)
        if (first < number) n += std::min(count, number - first);
    return n;
}

bool VideoFrameNumbers::lost(long number) const {
    return std::any_of(lost_.begin(), lost_.end(),
                       [&](const auto& run) { return number >= run.first && number < run.first + run.second; });
}

std::string VideoFrameNumbers::lostText(const std::string& name, long number) const {
    const long n = lostBelow(number);
    if (n == 0) return {};
    return framesText(n) + " of '" + name + (n == 1 ? "' was" : "' were") + " lost to damage, the first frame " +
           std::to_string(firstLost()) + ": the video is damaged";
}

std::string VideoFrameNumbers::endText(const std::string& name) const {
    if (listed_ > 0 && placed_ >= listed_) return {};
    // Frames counted, not placed by their times: a loss anywhere looks like
    // frames missing at the end.
    if (listed_ > 0 && (!containerTimes_ || counting_ || placedByTime_ == 0))
        return std::to_string(listed_ - placed_) + " of the " + std::to_string(listed_) + " frames of '" + name +
               "' are missing, and its frames carry no times that tell which: the video is cut short or damaged";
    const bool cut = listed_ > 0 && next_ < listed_;
    const std::string stopped = "decoding stopped at frame " + std::to_string(next_) + " of the " +
                                std::to_string(listed_);
    if (lost_.empty()) return cut ? stopped + " in '" + name + "': the video is cut short or damaged" : std::string();
    const long n = lostFrames();
    std::string text = framesText(n) + " of '" + name + (n == 1 ? "' was" : "' were") +
                       " lost to damage, the first frame " + std::to_string(firstLost());
    return text + (cut ? ", and " + stopped + ": the video is damaged or cut short" : ": the video is damaged");
}

bool videoFileTimesItsFrames(const std::string& path) {
    char head[12] = {};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(head, sizeof head)) return true;
    return !(std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "AVI ", 4) == 0);
}

}  // namespace kvelta::platform
