// A run that ends before a video's damage: kvelta-track --frames N on a
// video whose frame N is the first one decoded from damaged data tracks
// frames 0 to N-1, which are whole, and says nothing of the damage after
// them (though the tool has decoded frames ahead, the damaged one among
// them) and exits as a whole run does; a run one frame longer takes the
// damaged frame in, and says so after its summary, naming the file, in one
// line with the exit status of a damaged video.
#include "encodedclip.h"
#include "toolrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvtest::lines;
using kvtest::ToolRun;

TEST(DamageAfterTheRun, ARunThatEndsBeforeTheDamageSaysNothingOfIt) {
    const kvtest::ScratchFolder scratch{"kvtool-damage-after",
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name()};
    // H.264, its frame 30 decoded from damaged data and flagged so by the
    // decoder: the damage shows at that frame and at no other before it.
    constexpr int kDamaged = 30;
    kvtest::EncodedClip clip;
    clip.codec = "libx264";
    clip.pictures = 60;
    clip.gop = 60;
    clip.size = {320, 240};
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(scratch.path("clean.mkv"), clip, why)) << why;
    ASSERT_TRUE(kvtest::damagePacket(scratch.path("clean.mkv"), scratch.path("damaged.mkv"), kDamaged,
                                     kvtest::PacketDamage::NoiseInSecondHalf, why))
        << why;
    const auto track = [&](int frames) {
        return kvtest::runTool(KVELTA_TRACK_BINARY, {"damaged.mkv", "--frames", std::to_string(frames), "--json", "-"},
                               scratch, "track" + std::to_string(frames), scratch.dir().string());
    };

    const ToolRun before = track(kDamaged);
    EXPECT_FALSE(before.killed) << before.err;
    EXPECT_EQ(before.exitCode, 0) << before.err;
    // Its summary only: no line names the video.
    EXPECT_EQ(before.err.find("'damaged.mkv'"), std::string::npos) << "damage after the run's last frame was said";
    EXPECT_EQ(lines(before.out).size(), static_cast<std::size_t>(kDamaged));

    const ToolRun through = track(kDamaged + 1);
    EXPECT_FALSE(through.killed) << through.err;
    EXPECT_EQ(through.exitCode, 1) << through.err;
    const std::string said = kvtest::lineAfterSummary(through);
    EXPECT_EQ(said.rfind("kvelta-track: ", 0), 0u) << through.err;
    EXPECT_NE(said.find("'damaged.mkv'"), std::string::npos) << through.err;
    EXPECT_EQ(lines(through.out).size(), static_cast<std::size_t>(kDamaged + 1));
}

}  // namespace
