// A video whose frame size changes part way: one VP8 stream in a WebM file,
// its frames before a given one at one size and the rest at another, the new
// size starting at a key frame (VP8 and VP9 streams may change size there,
// as a recording joined from two cameras, or a stream that adapts its
// resolution, does). Encoded through FFmpeg's own libraries at test time.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kvtest {

// Writes `frames` (8-bit BGR) into the WebM file `path` at `fps` frames a
// second: those before `changeAt` at their own size (the first frame's),
// the others scaled to `later`. False with the reason in `why` when FFmpeg
// cannot write it.
bool writeSizeChangingWebm(const std::string& path, const std::vector<cv::Mat>& frames, int changeAt,
                           cv::Size later, int fps, std::string& why);

// Writes `frames` into the WebM file `path` at `fps` frames a second in
// parts: part i runs from frame parts[i].first (the first part from frame
// 0) to the next part's first frame, its frames scaled to parts[i].second
// (a size that changes and changes back, each part starting at a key
// frame). False with the reason in `why`.
bool writeWebmInParts(const std::string& path, const std::vector<cv::Mat>& frames,
                      const std::vector<std::pair<int, cv::Size>>& parts, int fps, std::string& why);

}  // namespace kvtest
