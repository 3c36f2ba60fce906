// A video's frames numbered from the times the decoder gives with them: a
// frame after a loss keeps its number, frames without a time follow the
// last, a video whose times leave its rate's grid is counted, a frame held
// across damage is passed over, and what is said at the end.
#include "platform/VideoFrameNumbers.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {

using kvelta::platform::VideoFrameNumbers;

constexpr double kNoTime = std::numeric_limits<double>::quiet_NaN();

// The time of frame n of a 25 frames a second video.
double at(double n) { return n * 40.0; }

struct Case {
    const char* what;
    std::vector<double> positions;  // the times the decoder gave, in order
    std::vector<long> numbers;      // the frames' numbers; -1: passed over
    std::vector<double> times;      // the frames' times (of the frames placed)
    long lost;                      // frames lost
    long firstLost;
};

TEST(VideoFrameNumbers, FramesAreNumberedByTheirTimes) {
    const Case cases[] = {
        {"an undamaged video", {at(0), at(1), at(2), at(3)}, {0, 1, 2, 3}, {0, 40, 80, 120}, 0, -1},
        {"frames lost in the middle keep the numbers after them",
         {at(0), at(1), at(5), at(6)}, {0, 1, 5, 6}, {0, 40, 200, 240}, 3, 2},
        {"frames lost before the first", {at(2), at(3)}, {2, 3}, {80, 120}, 2, 0},
        {"times off their place by less than a millisecond (whole milliseconds kept) stay on it",
         {at(0), 40.4, 79.6, at(3)}, {0, 1, 2, 3}, {0, 40, 80, 120}, 0, -1},
        {"frames the decoder gives no time (at the end of the file) follow the last",
         {at(0), at(1), 0.0, kNoTime, -5.0}, {0, 1, 2, 3, 4}, {0, 40, 80, 120, 160}, 0, -1},
        {"after frames lost before the first, a frame without a time still follows the last",
         {at(2), at(3), 0.0}, {2, 3, 4}, {80, 120, 160}, 2, 0},
        {"after a loss, a frame out of order that was not lost shows the grid does not hold: counted on",
         {at(0), at(3), at(4), at(3), at(6)}, {0, 3, 4, 5, 6}, {0, 120, 160, 200, 240}, 2, 1},
        {"a frame held across the damage is passed over",
         {at(0), at(1), at(6), at(3), at(7)}, {0, 1, 6, -1, 7}, {0, 40, 240, 280}, 4, 2},
        {"without a loss a frame out of order only shows the grid does not hold: counted on",
         {at(0), at(1), at(2), at(1), at(4)}, {0, 1, 2, 3, 4}, {0, 40, 80, 120, 160}, 0, -1},
        {"a time off the grid (a variable rate): counted at its own times from there",
         {at(0), at(1), 95.0, 150.0, 150.0, at(9)}, {0, 1, 2, 3, 4, 5}, {0, 40, 95, 150, 190, 360}, 0, -1},
        {"a time past the frames the container lists is not the video's", {at(0), at(1), at(500)},
         {0, 1, 2}, {0, 40, 500 * 40.0}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoFrameNumbers numbers(25.0, 100);
        std::vector<long> got;
        std::vector<double> times;
        for (const double p : c.positions) {
            const VideoFrameNumbers::Place place = numbers.place(p);
            got.push_back(place.taken ? place.number : -1);
            if (place.taken) times.push_back(place.timeMs);
        }
        EXPECT_EQ(got, c.numbers);
        ASSERT_EQ(times.size(), c.times.size());
        for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 1e-9) << i;
        EXPECT_EQ(numbers.lostFrames(), c.lost);
        EXPECT_EQ(numbers.firstLost(), c.firstLost);
    }
}

// A frame's time on the grid is the one a count gave before (number x 1000 /
// rate, to the last bit), so that an undamaged video's times do not change.
TEST(VideoFrameNumbers, TimesOnTheGridAreTheFramesPlaces) {
    for (const double fps : {24.0, 25.0, 29.97, 30.0, 59.94, 60.0}) {
        VideoFrameNumbers numbers(fps, -1);
        for (long n = 0; n < 5000; ++n) {
            const double exact = static_cast<double>(n) * 1000.0 / fps;
            const VideoFrameNumbers::Place place = numbers.place(std::round(exact));  // whole milliseconds
            ASSERT_EQ(place.number, n) << fps;
            ASSERT_EQ(place.timeMs, exact) << fps;
        }
        EXPECT_EQ(numbers.lostFrames(), 0) << fps;
    }
}

TEST(VideoFrameNumbers, TheEndSaysWhatWasLostAndWhereDecodingStopped) {
    struct End {
        const char* what;
        std::vector<double> frames;  // frames placed, by number (the time a frame of that number has)
        long listed;
        std::string said;
        bool containerTimesFrames = true;
    };
    const End ends[] = {
        {"all there", {0, 1, 2, 3}, 4, ""},
        {"listing unknown", {0, 1, 2}, -1, ""},
        {"cut short", {0, 1, 2}, 5, "decoding stopped at frame 3 of the 5 in 'v.mkv': the video is cut short or damaged"},
        {"damaged", {0, 3, 4}, 5, "2 frames of 'v.mkv' were lost to damage, the first frame 1: the video is damaged"},
        {"one frame lost", {0, 2, 3, 4}, 5, "1 frame of 'v.mkv' was lost to damage, the first frame 1: the video is damaged"},
        {"damaged and cut short", {0, 3}, 6,
         "2 frames of 'v.mkv' were lost to damage, the first frame 1, and decoding stopped at frame 4 of the 6: the "
         "video is damaged or cut short"},
        {"numbers skipped, yet every frame listed came: the video's own timing", {0, 2, 3, 4}, 4, ""},
        {"a container that does not time its frames: how many are missing, not which", {0, 1, 2}, 5,
         "2 of the 5 frames of 'v.mkv' are missing, and its frames carry no times that tell which: the video is cut "
         "short or damaged",
         false},
        {"frames without times", {kNoTime, kNoTime}, 5,
         "3 of the 5 frames of 'v.mkv' are missing, and its frames carry no times that tell which: the video is cut "
         "short or damaged"},
        {"a variable rate (counted)", {0, 1, 2.5, 3.5}, 6,
         "2 of the 6 frames of 'v.mkv' are missing, and its frames carry no times that tell which: the video is cut "
         "short or damaged"},
    };
    for (const End& e : ends) {
        SCOPED_TRACE(e.what);
        VideoFrameNumbers numbers(25.0, e.listed, e.containerTimesFrames);
        for (const double n : e.frames) numbers.place(at(n));
        EXPECT_EQ(numbers.endText("v.mkv"), e.said);
    }
    VideoFrameNumbers numbers(25.0, 100);
    for (const double n : {0, 1, 4, 5, 9}) numbers.place(at(n));
    EXPECT_EQ(numbers.lostText("v.mkv", 2), "");
    EXPECT_EQ(numbers.lostText("v.mkv", 3), "1 frame of 'v.mkv' was lost to damage, the first frame 2: the video is damaged");
    EXPECT_EQ(numbers.lostText("v.mkv", 10), "5 frames of 'v.mkv' were lost to damage, the first frame 2: the video is damaged");
    EXPECT_TRUE(numbers.lost(3));
    EXPECT_FALSE(numbers.lost(4));
    EXPECT_TRUE(numbers.lost(8));
}

// An AVI file (RIFF "AVI ") is the container that does not time its frames.
TEST(VideoFrameNumbers, AnAviFileIsTheContainerThatDoesNotTimeItsFrames) {
    const struct {
        std::string head;
        bool timed;
    } files[] = {
        {std::string("RIFF\x10\0\0\0AVI LIST", 16), false},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), true},
        {std::string("\x1a\x45\xdf\xa3\x93\x42\x82\x88matroska", 16), true},
        {"RIFF", true},
    };
    for (const auto& f : files) {
        char name[] = "/tmp/kvelta-numbers-XXXXXX";
        const int fd = ::mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        std::ofstream(name, std::ios::binary) << f.head;
        EXPECT_EQ(kvelta::platform::videoFileTimesItsFrames(name), f.timed) << f.head;
        std::remove(name);
    }
    EXPECT_TRUE(kvelta::platform::videoFileTimesItsFrames("/nonexistent/clip.avi"));
}

}  // namespace
