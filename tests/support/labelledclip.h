// A lossless clip whose frames carry their own numbers in their pixels, and a
// copy of it damaged in its middle: what frame a tool or a frame source hands
// out is read back from the frame itself, whatever number it was given.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>

namespace kvtest {

// Frame `n` (0 to 4095) of a labelled clip, 8-bit BGR: two rows of blocks
// across the lower middle of the frame spell n in binary, the second row
// inverted, over a grey background with a seeded noise band (so that each
// frame takes some kilobytes in the file). At least 160 x 120.
cv::Mat labelledFrame(int n, cv::Size size);
// The number a labelled frame spells (BGR, or its luma plane), -1 where its
// two rows disagree (a frame decoded from damaged data).
int frameLabel(const cv::Mat& frame);

// Writes `frames` labelled frames at `fps` to `path` losslessly (FFV1 in a
// Matroska file, through FFmpeg: every frame carries its time). False when
// the writer cannot be opened.
bool writeLabelledClip(const std::string& path, int frames, cv::Size size, double fps);

// Copies `from` to `to` with `bytes` bytes of seeded noise written over the
// middle of the file. False when either file cannot be used.
bool damageMiddle(const std::string& from, const std::string& to, std::size_t bytes, unsigned seed);

}  // namespace kvtest
