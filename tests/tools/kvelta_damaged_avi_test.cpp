// AVI files with one 4 KiB sector zeroed, as kvelta-track meets them: FFmpeg's
// AVI demuxer steps over the chunks it cannot read without a word and counts
// on, so the frames after them came early and a motion-JPEG file's loss went
// unsaid (exit 0). The tool says the frames lost, exits 1, and the frames
// after the damage keep their times (the last one at the healthy file's last
// time).
#include "encodedclip.h"
#include "toolrun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

constexpr int kPictures = 120;
constexpr int kFps = 24;

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The header of the video chunk in the middle of the file's first movi list.
std::size_t middleChunk(const std::string& b) {
    const auto get32 = [&](std::size_t at) {
        return uint32_t{static_cast<unsigned char>(b[at])} | uint32_t{static_cast<unsigned char>(b[at + 1])} << 8 |
               uint32_t{static_cast<unsigned char>(b[at + 2])} << 16 | uint32_t{static_cast<unsigned char>(b[at + 3])} << 24;
    };
    const std::size_t movi = b.find("movi");
    std::vector<std::size_t> chunks;
    for (std::size_t at = movi + 4; at + 8 <= b.size() && b.compare(at, 2, "00") == 0; at += 8 + get32(at + 4) + (get32(at + 4) & 1))
        chunks.push_back(at);
    return chunks.empty() ? 0 : chunks[chunks.size() / 2];
}

TEST(DamagedAvi, TheToolSaysTheFramesLostAndKeepsTheTimesAfterThem) {
    struct Case {
        std::string file;
        std::string codec;
        bool copiedFromMp4;
    };
    for (const Case& c : {Case{"mjpeg.avi", "mjpeg", false}, Case{"h264.avi", "libx264", true}}) {
        SCOPED_TRACE(c.file);
        const kvtest::ScratchFolder scratch("kvtool-damaged-avi", c.file);
        kvtest::EncodedClip clip;
        clip.codec = c.codec;
        clip.pixelFormat = c.codec == "mjpeg" ? "yuvj420p" : "yuv420p";
        clip.bFrames = c.codec == "mjpeg" ? 0 : 2;
        clip.pictures = kPictures;
        clip.fps = kFps;
        std::string why;
        const std::string healthy = scratch.path("healthy-" + c.file);
        if (c.copiedFromMp4) {
            ASSERT_TRUE(kvtest::writeEncodedClip(scratch.path("source.mp4"), clip, why)) << why;
            ASSERT_TRUE(kvtest::runFfmpeg({"-i", scratch.path("source.mp4"), "-c", "copy", healthy}, why)) << why;
        } else {
            ASSERT_TRUE(kvtest::writeEncodedClip(healthy, clip, why)) << why;
        }
        std::string bytes = fileBytes(healthy);
        const std::size_t chunk = middleChunk(bytes);
        ASSERT_GT(chunk, 0u);
        bytes.replace(chunk / 4096 * 4096, 4096, std::string(4096, '\0'));
        std::ofstream(scratch.path(c.file), std::ios::binary) << bytes;
        const long lost = kvtest::ffprobeFrameCount(healthy) - kvtest::ffprobeFrameCount(scratch.path(c.file));
        ASSERT_GT(lost, 0) << "the damage cost no frame: the case shows nothing";

        const kvtest::ToolRun run =
            kvtest::runTool(KVELTA_TRACK_BINARY, {c.file, "--json", "out.jsonl"}, scratch, "track", scratch.dir().string());
        EXPECT_EQ(run.exitCode, 1) << run.err;
        const std::string line = kvtest::lineAfterSummary(run);
        const std::string said = "kvelta-track: about " + std::to_string(lost) + (lost == 1 ? " frame" : " frames") +
                                 " of '" + c.file + "'";
        EXPECT_EQ(line.rfind(said, 0), 0u) << line;
        EXPECT_NE(line.find("lost to damage"), std::string::npos) << line;
        double last = -1;
        for (const std::string& l : kvtest::lines(kvtest::readFile(scratch.path("out.jsonl"))))
            if (!l.empty()) last = json::parse(l)["time_ms"].get<double>();
        EXPECT_NEAR(last, (kPictures - 1) * 1000.0 / kFps, 0.01) << "the last frame at its own time";
    }
}

}  // namespace
