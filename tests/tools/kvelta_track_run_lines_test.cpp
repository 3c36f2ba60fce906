// What kvelta-track says about a run on standard error: a run on a damaged,
// cut or over-limit video keeps its summary and its self-check's agreement
// before the line on what was wrong (exit 1); the self-check of a run that
// --frames ends samples every frame the run reached, whether the video's
// frame count is known or not; and the progress bar on a terminal shows the
// video's time done where the count is not known.
#include "encodedclip.h"
#include "labelledclip.h"
#include "sizechangeclip.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using kvtest::lines;
using kvtest::ToolRun;

class TrackRunLines : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_.path(name); }
    ToolRun track(const std::vector<std::string>& args) const {
        return kvtest::runTool(KVELTA_TRACK_BINARY, args, scratch_, "track" + std::to_string(runs_++),
                               scratch_.dir().string());
    }
    // A clip of labelled pictures (no face: detection finds no irises, and
    // the self-check judges none).
    void writeClip(const std::string& name, int pictures, bool faststart = false) const {
        kvtest::EncodedClip clip;
        clip.codec = "libx264";
        clip.pictures = pictures;
        clip.size = {320, 240};
        clip.fps = 30;
        clip.gop = 30;
        clip.faststart = faststart;
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(path(name), clip, why)) << why;
    }

    kvtest::ScratchFolder scratch_{"kvtool-lines", ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    mutable int runs_ = 0;
};

// The count of sampled frames a self-check line names; -1 when there is none.
long sampled(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(R"(self-check every [0-9]+ frames: ([0-9]+) sampled)"))) return -1;
    return std::stol(m[1].str());
}

// A damaged video, one cut short, one whose frames go over the size limit
// part way, and a run that --frames ends past the damage: each run says its
// summary, its self-check's agreement on the frames it tracked, then what
// was wrong, and exits 1.
TEST_F(TrackRunLines, ABadVideoKeepsTheSummaryAndTheSelfCheckBeforeItsLine) {
    writeClip("clean.mkv", 120);
    ASSERT_TRUE(kvtest::damageMiddle(path("clean.mkv"), path("damaged.mkv"), 20000, 7));
    writeClip("whole.mp4", 96, true);
    {
        const std::string bytes = kvtest::readFile(path("whole.mp4"));
        std::ofstream(path("cut.mp4"), std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);
    }
    std::vector<cv::Mat> pictures;
    for (int n = 0; n < 24; ++n) pictures.push_back(kvtest::labelledFrame(n, {176, 144}));
    std::string why;
    ASSERT_TRUE(kvtest::writeWebmInParts(path("over.webm"), pictures, {{0, {176, 144}}, {6, {4112, 120}}, {8, {176, 144}}},
                                         24, why))
        << why;
    const struct {
        const char* what;
        std::vector<std::string> args;
        const char* says;  // the end of the last line
    } cases[] = {
        {"damaged", {"damaged.mkv"}, ": the video is damaged"},
        {"cut short", {"cut.mp4"}, ": the video is cut short"},
        {"over the limit", {"over.webm"}, ": they cannot be tracked and were left out"},
        {"--frames past the damage", {"damaged.mkv", "--frames", "110"}, ": the video is damaged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        for (const char* a : {"--self-check", "5", "--json", "out.jsonl"}) args.emplace_back(a);
        const ToolRun r = track(args);
        EXPECT_FALSE(r.killed) << r.err;
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const std::string last = kvtest::lineAfterSummary(r, 1);
        ASSERT_GE(last.size(), std::string(c.says).size()) << r.err;
        EXPECT_EQ(last.substr(last.size() - std::string(c.says).size()), c.says) << r.err;
        // The summary counts the frames tracked; the self-check sampled
        // every fifth of them.
        const std::vector<std::string> tracked = lines(kvtest::readFile(path("out.jsonl")));
        ASSERT_GT(tracked.size(), 10u);
        EXPECT_EQ(lines(r.err)[0].rfind("kvelta-track: " + std::to_string(tracked.size()) + " frames, tracked ", 0), 0u)
            << r.err;
        long every5 = 0;
        for (const std::string& line : tracked)
            if (std::stol(line.substr(line.find("\"frame\":") + 8)) % 5 == 0) ++every5;
        EXPECT_EQ(sampled(r.err), every5) << r.err;
    }
}

// --self-check with --frames N: kvelta-detect is told the frames before N
// where the video's count is known (an MP4's index), and is stopped once it
// has come that far where it is not (Matroska); either way every sampled
// frame before N is compared, also where N is past the video's end, and the
// run exits 0.
TEST_F(TrackRunLines, ASelfCheckOfARunThatFramesEndsSamplesEveryFrameItReached) {
    writeClip("clip.mp4", 60, true);
    writeClip("clip.mkv", 60);
    const struct {
        const char* input;
        const char* frames;
        long sampledFrames;
    } cases[] = {
        {"clip.mp4", "30", 5},   // 0, 7, ... 28
        {"clip.mkv", "30", 5},
        {"clip.mp4", "100", 9},  // 0, 7, ... 56
        {"clip.mkv", "100", 9},
        {"clip.mkv", "57", 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " --frames " + c.frames);
        const ToolRun r = track({c.input, "--frames", c.frames, "--self-check", "7", "--json", "out.jsonl"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(lines(r.err).size(), 2u) << r.err;
        EXPECT_EQ(sampled(r.err), c.sampledFrames) << r.err;
    }
}

// The progress bar, on a terminal: frames done of the total where the
// video's count is known (an MP4's index), otherwise the frames and the
// video's time done (Matroska lists no count).
TEST_F(TrackRunLines, TheProgressBarShowsTheTimeDoneWhereTheCountIsUnknown) {
    writeClip("clip.mp4", 60, true);
    writeClip("clip.mkv", 60);
    const ToolRun known = kvtest::runToolOnTerminal(KVELTA_TRACK_BINARY, {path("clip.mp4"), "--json", path("a.jsonl")},
                                                    scratch_, "known");
    EXPECT_EQ(known.exitCode, 0) << known.err;
    EXPECT_TRUE(std::regex_search(known.err, std::regex(R"(\r\[[#.]+\] [0-9]+/60 frames  [0-9.]+ fps  tracked )")))
        << known.err;
    const ToolRun unknown = kvtest::runToolOnTerminal(KVELTA_TRACK_BINARY,
                                                      {path("clip.mkv"), "--json", path("b.jsonl")}, scratch_, "unknown");
    EXPECT_EQ(unknown.exitCode, 0) << unknown.err;
    EXPECT_TRUE(std::regex_search(unknown.err, std::regex(R"(\r[0-9]+ frames?, [0-9]+\.[0-9] s  [0-9.]+ fps  tracked )")))
        << unknown.err;
    EXPECT_EQ(unknown.err.find("/"), std::string::npos) << "no total named: " << unknown.err;
}

}  // namespace
