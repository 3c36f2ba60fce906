/*
 * Collects per-frame counts and core processing times in TrackStats and formats them as a one-line
 * summary; it also builds the terminal progress line. add is called once per frame and summaryLine
 * reads the totals. guardEndings_ starts at 0, so the summary reports "0 ended by the drift guard"
 * unless setGuardEndings(-1) marks the guard as off.
 */
#include "TrackSummary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvtrack {

// A detection frame counts as a success or a failure depending on its status. Every holding frame
// adds a loss, as does a lost status, but a frame with both counts once.
void TrackStats::add(const FrameValues& v) {
    ++frames_;
    if (v.tracked()) ++tracked_;
    if (v.state == StateDetection) {
        detectionMs_.push_back(v.ms);
        if (v.status == StatusDetected) ++detections_;
        else ++failedDetections_;
    } else if (v.state == StateTracked) {
        trackedMs_.push_back(v.ms);
    }
    if (v.status == StatusLost || v.state == StateHolding) ++losses_;
}

// The vector is taken by value, so nth_element reorders a copy. For {3, 1, 4, 2}, mid is 2 and
// index 2 holds 3; the largest of the lower half is 2, giving 2.5. An empty vector gives -1, which
// msText prints as "-".
double TrackStats::median(std::vector<double> values) {
    if (values.empty()) return -1.0;
    const std::size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(mid), values.end());
    const double upper = values[mid];
    if (values.size() % 2 == 1) return upper;
    const double lower = *std::max_element(values.begin(), values.begin() + static_cast<long>(mid));
    return (lower + upper) / 2.0;
}

namespace {

// "1 frame", "2 frames": a count and its noun, the plural as `plural`.
std::string counted(long n, const char* one, const char* plural) {
    return std::to_string(n) + " " + (n == 1 ? one : plural);
}

std::string msText(double ms) {
    if (ms < 0) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", ms);
    return buf;
}

}  // namespace

std::string TrackStats::summaryLine() const {
    char share[32];
    std::snprintf(share, sizeof share, "%.1f %%", 100.0 * trackedShare());
    const std::string counts = counted(frames_, "frame", "frames") + ", tracked " + share + ", " +
                               counted(detections_, "detection", "detections") + " (" +
                               std::to_string(failedDetections_) + " failed), " + counted(losses_, "loss", "losses");
    std::string guard = " (drift guard off)";
    // -1 marks the guard as off.
    if (guardEndings_ >= 0) {
        char g[64];
        std::snprintf(g, sizeof g, " (%ld ended by the drift guard)", guardEndings_);
        guard = g;
    }
    return counts + guard + ", median core time " + msText(medianTrackedMs()) + " tracked, " +
           msText(medianDetectionMs()) + " detection";
}

std::string progressLine(long done, long total, double framesPerSecond, double trackedShare, int barWidth,
                         double doneMs) {
    // The leading carriage return makes each line overwrite the previous one on the terminal.
    std::string line = "\r";
    char buf[128];
    if (total > 0) {
        // Clamped to 1 so that a done count above the total cannot overfill the bar. With 50 of
        // 200 frames and width 30, 7.5 is truncated to 7 hashes and 23 dots follow.
        const double part = std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
        const int filled = static_cast<int>(part * barWidth);
        line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(barWidth - filled), '.') + "] ";
        line += std::to_string(done) + "/" + counted(total, "frame", "frames");
    } else {
        line += counted(done, "frame", "frames");
        // The time appears only when doneMs is non-negative and finite.
        if (doneMs >= 0 && std::isfinite(doneMs)) {
            std::snprintf(buf, sizeof buf, ", %.1f s", doneMs / 1000.0);
            line += buf;
        }
    }
    std::snprintf(buf, sizeof buf, "  %.1f fps  tracked %.1f %%", framesPerSecond, 100.0 * trackedShare);
    line += buf;
    return line + "\033[K";  // clears what a longer previous line left
}

}  // namespace kvtrack
