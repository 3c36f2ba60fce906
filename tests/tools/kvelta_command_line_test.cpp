// The three tools' command lines as a user meets them: --help lists every
// option on a line of its own, and the README shows that help as it is;
// --version names the tool; `--` lets an input named like an option through
// (to kvelta-detect too, when kvelta-track's self-check runs it); a wrong
// argument, an option that cannot apply to the input included, gives one
// line and the tool's usage exit code.
#include "toolrun.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using kvtest::lines;
using kvtest::readFile;
using kvtest::ToolRun;

struct Tool {
    const char* name;
    const char* binary;
    std::vector<std::string> options;  // every option, as --help names it
};

const Tool kTrack{"kvelta-track",
                  KVELTA_TRACK_BINARY,
                  {"-h,--help", "--version", "--json", "--video", "--orientation", "--zoom", "--non-strict",
                   "--frames", "--alerts", "--no-restart", "--eye-movement", "--controls", "--no-drift-guard",
                   "--self-check", "--keep-partial"}};
const Tool kDetect{"kvelta-detect",
                   KVELTA_DETECT_BINARY,
                   {"-h,--help", "--version", "--every", "--frames", "--orientation", "--zoom", "--draw"}};
const Tool kIris{"kvelta-iris",
                 KVELTA_IRIS_BINARY,
                 {"-h,--help", "--version", "--frame", "--region", "--diameter", "--eye", "--draw"}};
const Tool* const kTools[] = {&kTrack, &kDetect, &kIris};

class ToolCommandLines : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_.path(name); }

    // Runs `binary` with `args` inside the test's folder (so that a relative
    // name such as "-face.png" reaches the tool as it is written).
    ToolRun run(const std::string& binary, const std::vector<std::string>& args) const {
        return kvtest::runTool(binary, args, scratch_, "", scratch_.dir().string());
    }

    kvtest::ScratchFolder scratch_{"kvtool-cli", ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    const fs::path& dir_ = scratch_.dir();
};

TEST_F(ToolCommandLines, HelpListsEveryOptionOnALineOfItsOwn) {
    for (const Tool* tool : kTools) {
        SCOPED_TRACE(tool->name);
        const ToolRun help = run(tool->binary, {"--help"});
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_EQ(run(tool->binary, {"-h"}).out, help.out);
        const std::vector<std::string> text = lines(help.out);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text[0].rfind(std::string(tool->name) + ": ", 0), 0u) << text[0];
        for (const std::string& option : tool->options) {
            int found = 0;
            for (const std::string& line : text) {
                if (line.rfind("  " + option + " ", 0) != 0) continue;
                ++found;
                // The name and its value, then the description on the same line.
                const std::size_t gap = line.find("  ", 2 + option.size());
                EXPECT_TRUE(gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos)
                    << "no description on the line: " << line;
            }
            EXPECT_EQ(found, 1) << option << " in\n" << help.out;
        }
    }
}

TEST_F(ToolCommandLines, TheReadmeShowsEachToolsHelpAsItIs) {
    const std::string readme = readFile(KVELTA_README);
    ASSERT_FALSE(readme.empty()) << KVELTA_README;
    for (const Tool* tool : kTools) {
        const ToolRun help = run(tool->binary, {"--help"});
        ASSERT_EQ(help.exitCode, 0) << tool->name;
        // The help in a text block, its trailing blank line left out.
        std::string text = help.out;
        while (text.size() > 1 && text[text.size() - 2] == '\n') text.pop_back();
        EXPECT_NE(readme.find("```text\n" + text + "```\n"), std::string::npos)
            << tool->name << ": the README's block differs from --help, which is now:\n" << text;
    }
}

// The usage a wrong argument's line shows is the one --help prints.
TEST_F(ToolCommandLines, AWrongArgumentShowsTheUsageOfTheHelp) {
    const struct {
        const Tool* tool;
        std::vector<std::string> args;
    } cases[] = {
        {&kTrack, {"face.png", "--bogus"}},
        {&kDetect, {"face.png", "--bogus"}},
        {&kDetect, {}},
        {&kIris, {"face.png", "--bogus"}},
        {&kIris, {"face.png", "--diameter=4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool->name);
        std::string usage;
        for (const std::string& line : lines(run(c.tool->binary, {"--help"}).out))
            if (line.rfind("usage: ", 0) == 0) usage = line;
        ASSERT_FALSE(usage.empty()) << "no usage line in --help";
        const ToolRun r = run(c.tool->binary, c.args);
        EXPECT_EQ(r.exitCode, 2);
        const std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        const std::size_t at = err[0].find("usage: ");
        ASSERT_NE(at, std::string::npos) << err[0];
        // The usage ends the line, or the parenthesis that holds it.
        const std::string shown = err[0].substr(at);
        EXPECT_TRUE(shown == usage || shown == usage + ")") << err[0] << "\n--help: " << usage;
    }
}

TEST_F(ToolCommandLines, VersionNamesTheTool) {
    for (const Tool* tool : kTools) {
        const ToolRun r = run(tool->binary, {"--version"});
        EXPECT_EQ(r.exitCode, 0) << tool->name;
        const std::vector<std::string> out = lines(r.out);
        ASSERT_EQ(out.size(), 1u) << tool->name << r.out;
        EXPECT_EQ(out[0].rfind(std::string(tool->name) + " ", 0), 0u) << out[0];
        EXPECT_GT(out[0].size(), std::string(tool->name).size() + 1) << out[0];
    }
}

TEST_F(ToolCommandLines, AnInputNamedLikeAnOptionFollowsTheEndOfOptions) {
    // A plain grey picture: every tool runs on it (finding no face or iris).
    ASSERT_TRUE(cv::imwrite(path("-face.png"), cv::Mat(96, 128, CV_8UC3, cv::Scalar::all(120))));
    const struct {
        const Tool* tool;
        std::vector<std::string> options;
    } cases[] = {
        {&kTrack, {"--json=-"}},
        {&kDetect, {"--orientation=4"}},
        {&kIris, {"--region", "40", "30", "32", "24", "--diameter=10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool->name);
        std::vector<std::string> args = c.options;
        args.push_back("--");
        args.push_back("-face.png");
        const ToolRun r = run(c.tool->binary, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
        EXPECT_EQ(r.out[0], '{') << r.out;
        // Without `--` the name is an unknown option.
        std::vector<std::string> bare = c.options;
        bare.push_back("-face.png");
        const ToolRun refused = run(c.tool->binary, bare);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_NE(refused.err.find("unknown option -face.png"), std::string::npos) << refused.err;
    }
}

TEST_F(ToolCommandLines, TheSelfCheckHandsAnInputNamedLikeAnOptionOn) {
    // kvelta-track --self-check runs kvelta-detect on the same input: a
    // video named "-clip.avi" must reach it as the input, not as an option.
    {
        cv::VideoWriter writer(path("-clip.avi"), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25.0,
                               cv::Size(128, 96));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 4; ++i) writer.write(cv::Mat(96, 128, CV_8UC3, cv::Scalar::all(60 + 20 * i)));
    }
    const ToolRun r = run(KVELTA_TRACK_BINARY, {"--self-check=2", "--json", "-", "--", "-clip.avi"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 4u) << r.out;
    EXPECT_NE(r.err.find("self-check every 2 frames: 2 sampled"), std::string::npos) << r.err;
}

TEST_F(ToolCommandLines, AWrongArgumentGivesOneLineAndTheUsageExitCode) {
    ASSERT_TRUE(cv::imwrite(path("face.png"), cv::Mat(96, 128, CV_8UC3, cv::Scalar::all(120))));
    // A folder of pictures of mixed sizes (the second is left out when it is
    // read): --self-check cannot apply to it whatever it holds.
    fs::create_directories(path("mixed"));
    ASSERT_TRUE(cv::imwrite(path("mixed/a.png"), cv::Mat(96, 128, CV_8UC3, cv::Scalar::all(120))));
    ASSERT_TRUE(cv::imwrite(path("mixed/b.png"), cv::Mat(80, 128, CV_8UC3, cv::Scalar::all(120))));
    const struct {
        const Tool* tool;
        std::vector<std::string> args;
        const char* mentions;
    } cases[] = {
        {&kTrack, {"face.png", "--bogus"}, "unknown option --bogus"},
        {&kTrack, {"face.png", "--zoom"}, "--zoom needs a value"},
        {&kTrack, {"face.png", "--frames=ten"}, "--frames"},
        {&kTrack, {"face.png", "--no-restart=yes"}, "--no-restart takes no value"},
        {&kTrack, {"face.png", "--video", "out.webm"},
         "--video 'out.webm' does not end in .mp4, .m4v, .mov, .avi or .mkv"},
        // An option without its value before another option: the other is
        // not taken as its value (which would leave what follows as a
        // second input).
        {&kTrack, {"face.png", "--orientation", "--json", "-"}, "--orientation needs a value ('--json' is an option)"},
        {&kTrack, {"--orientation", "--frames", "3", "face.png"}, "--orientation needs a value ('--frames' is an option)"},
        {&kDetect, {"face.png", "--zoom", "--every", "2"}, "--zoom needs a value ('--every' is an option)"},
        {&kIris, {"face.png", "--region", "1", "2", "3", "--diameter", "4"},
         "--region needs 4 values ('--diameter' is an option)"},
        {&kDetect, {"face.png", "--every"}, "--every needs a value"},
        {&kDetect, {"face.png", "--every=0"}, "bad --every '0'"},
        {&kDetect, {"face.png", "--orientation=9"}, "--orientation must be 1 to 4"},
        {&kDetect, {"face.png", "--zoom=17"}, "--zoom must be a number from 1 to 16"},
        {&kDetect, {"face.png", "--frames=1,x"}, "bad frame index 'x'"},
        {&kDetect, {"face.png", "--every=2", "--frames=1"}, "exclude each other"},
        {&kDetect, {"face.png", "other.png"}, "more than one input"},
        {&kDetect, {"face.png", "-x"}, "unknown option -x"},
        {&kDetect, {}, "usage: kvelta-detect"},
        {&kIris, {"face.png", "--region", "1", "2", "3"}, "--region needs 4 values"},
        {&kIris, {"face.png", "--region", "1", "2", "3", "x", "--diameter=4"}, "--region H"},
        {&kIris, {"face.png", "--region", "1", "2", "3", "4"}, "--diameter is required"},
        {&kIris, {"face.png", "--region", "1", "2", "3", "4", "--diameter=0"}, "--diameter must be positive"},
        {&kIris, {"face.png", "--diameter=4"}, "no --region"},
        {&kIris, {"face.png", "--region", "1", "2", "3", "4", "--diameter=4", "--eye=up"}, "--eye must be left or right"},
        {&kIris, {"--region", "1", "2", "3", "4", "--diameter=4"}, "no input file"},
        {&kIris, {"face.png", "--bogus"}, "unknown option --bogus"},
        // Options that cannot apply to a picture.
        {&kTrack, {"face.png", "--self-check", "30"}, "--self-check compares frames of a video file"},
        {&kTrack, {"mixed", "--self-check", "30"}, "--self-check compares frames of a video file, and 'mixed' is a folder"},
        {&kDetect, {"face.png", "--every=2"}, "--every chooses frames of a video"},
        {&kDetect, {"face.png", "--frames=0"}, "--frames chooses frames of a video"},
        {&kIris, {"face.png", "--frame=0", "--region", "1", "2", "3", "4", "--diameter=4"},
         "--frame chooses a frame of a video"},
        // Every option that takes a value, given last without it: it takes
        // the input as its value. A value it cannot be is the missing value;
        // a name it can be (an output's) leaves no input, and the line says
        // which option took it.
        {&kTrack, {"--zoom", "face.png"}, "--zoom needs a value ('face.png' is none, and no input is given)"},
        {&kTrack, {"--orientation", "face.png"}, "--orientation needs a value"},
        {&kTrack, {"--frames", "face.png"}, "--frames needs a value"},
        {&kTrack, {"--self-check", "face.png"}, "--self-check needs a value"},
        {&kTrack, {"--json", "face.png"}, "no input given ('face.png' is taken as the value of --json)"},
        {&kTrack, {"--video", "face.png"}, "no input given ('face.png' is taken as the value of --video)"},
        {&kTrack, {"--zoom", "2"}, "no input given ('2' is taken as the value of --zoom)"},
        {&kDetect, {"--zoom", "face.png"}, "--zoom needs a value"},
        {&kDetect, {"--every", "face.png"}, "--every needs a value"},
        {&kDetect, {"--frames", "face.png"}, "--frames needs a value"},
        {&kDetect, {"--orientation", "face.png"}, "--orientation needs a value"},
        {&kDetect, {"--draw", "face.png"}, "no input given ('face.png' is taken as the value of --draw)"},
        {&kIris, {"--region", "1", "2", "3", "4", "--diameter=4", "--frame", "face.png"}, "--frame needs a value"},
        {&kIris, {"--region", "1", "2", "3", "face.png"}, "--region needs 4 values ('face.png' is none"},
        {&kIris, {"--region", "1", "2", "3", "4", "--diameter", "face.png"}, "--diameter needs a value"},
        {&kIris, {"--region", "1", "2", "3", "4", "--diameter=4", "--eye", "face.png"}, "--eye needs a value"},
        {&kIris, {"--region", "1", "2", "3", "4", "--diameter=4", "--draw", "face.png"},
         "no input file ('face.png' is taken as the value of --draw)"},
        {&kIris, {"--region", "1", "2", "3", "4", "--diameter", "4"}, "no input file ('4' is taken as the value of --diameter)"},
    };
    for (const auto& c : cases) {
        std::string joined = std::string(c.tool->name);
        for (const auto& a : c.args) joined += " " + a;
        const ToolRun r = run(c.tool->binary, c.args);
        EXPECT_EQ(r.exitCode, 2) << joined;
        const std::vector<std::string> err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << joined << " printed:\n" << r.err;
        EXPECT_EQ(err[0].rfind(std::string(c.tool->name) + ": ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.mentions), std::string::npos) << joined << ": " << err[0];
        EXPECT_EQ(r.out, "") << joined;
    }
}

}  // namespace
