// VideoFrameNumbers: the frames of a video file numbered as the video numbers
// them, and the frames it lost.
//
// WHAT THIS MODULE REPRESENTS
//   A video decoder hands out the frames it could decode, in order: a frame
//   lost to damage in the file is simply missing, so a count of the frames
//   decoded numbers every later frame too low. Here each decoded frame is
//   placed by the time the decoder gives with it (cv::CAP_PROP_POS_MSEC read
//   right after the frame). While those times lie on the grid of the
//   stream's frame rate (a video of constant rate), a frame's number is its
//   place on that grid and its time that place's (number x 1000 / rate ms),
//   and the numbers between two frames that follow each other were lost.
//   A frame without a time (the decoder gives none to the frames it still
//   holds at the end of the file) is numbered one after the last. From a
//   frame whose time leaves the grid on (a video of variable rate) the
//   frames are counted: one after the last, each at its own time. After a
//   loss, a frame whose place lies before one already placed (a frame the
//   decoder held across the damage) is passed over; without a loss such a
//   frame only shows that the grid does not hold, and counting starts.
//   A container whose frames carry no time of their own (AVI: the decoder
//   times its frames in the order it reads them, also after a loss), a
//   stream without times and a video of variable rate show a loss only at
//   the end, as frames missing from the number the container lists, without
//   which ones.
//
// STATE
//   The last frame placed and the runs of numbers lost so far.
//
// THREAD SAFETY
//   One object per video, used by one thread at a time.
#pragma once

#include "../KveltaExport.h"

#include <string>
#include <utility>
#include <vector>

namespace kvelta::platform {

class KVELTA_EXPORT VideoFrameNumbers {
public:
    // `fps`: the stream's frame rate (30 where it is not a finite rate above
    // 0); `listedFrames`: the frames its container lists (-1: unknown);
    // `containerTimesFrames`: false for a container whose times are the
    // order its frames are read in (videoFileTimesItsFrames).
    VideoFrameNumbers(double fps, long listedFrames, bool containerTimesFrames = true);

    // Where a decoded frame belongs.
    struct Place {
        bool taken = false;  // false: a frame out of its place, passed over
        long number = 0;     // the frame's number in the video, 0-based
        double timeMs = 0;   // its time in the video, milliseconds
    };
    // Places the next frame the decoder gave, from the time it gave with it
    // in milliseconds (CAP_PROP_POS_MSEC right after the read): not finite,
    // below 0, or 0 for a frame after the first, is no time.
    Place place(double positionMs);

    // One after the number of the last frame placed (0 before the first).
    long next() const { return next_; }
    // The frames lost between the frames placed (before the first one
    // included), and the first of them (-1 when none).
    long lostFrames() const { return lostBelow(next_); }
    long firstLost() const { return lost_.empty() ? -1 : lost_.front().first; }
    // The frames lost numbered below `number`.
    long lostBelow(long number) const;
    // True when frame `number` was lost (it lies in a run of lost numbers).
    bool lost(long number) const;

    // One line for a video the decoder gives no more frames of: the frames
    // lost between those it gave (how many, the first one), and where
    // decoding stopped when that is before the frames its container lists;
    // where the frames' times cannot tell which frames are missing, how
    // many of the listed frames are. `name` names the video. Empty when
    // nothing is missing, and when the decoder gave as many frames as the
    // container lists (the numbers it skipped are then the video's own
    // timing, not a loss).
    std::string endText(const std::string& name) const;
    // One line on the frames lost numbered below `number`, for a reading
    // that ends there; empty when none was lost.
    std::string lostText(const std::string& name, long number) const;

private:
    double timeOf(long number) const;

    double fps_;
    long listed_;
    bool containerTimes_;
    long next_ = 0;
    long placed_ = 0;
    long placedByTime_ = 0;  // frames placed on the grid by their times
    double lastTimeMs_ = 0;
    bool counting_ = false;
    std::vector<std::pair<long, long>> lost_;  // runs of lost numbers: first, count
};

// False for a file whose frames carry no time of their own (an AVI file:
// RIFF "AVI "), true for any other (also one that cannot be read).
KVELTA_EXPORT bool videoFileTimesItsFrames(const std::string& path);

}  // namespace kvelta::platform
