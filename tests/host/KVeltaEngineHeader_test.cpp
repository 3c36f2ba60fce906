// The engine's header on its own: it declares the capture controller, the
// platform services and the core's records without defining them, so an
// application's translation unit that includes it stays light. This file
// includes nothing else of the library.
#include "KVeltaEngine.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>

namespace {

template <typename T, typename = void>
struct IsComplete : std::false_type {};
template <typename T>
struct IsComplete<T, std::void_t<decltype(sizeof(T))>> : std::true_type {};

static_assert(!IsComplete<QPEXUpdate>::value, "KVeltaEngine.h pulls in the core's driver header");
static_assert(!IsComplete<Reciever>::value, "KVeltaEngine.h pulls in the capture controller");
static_assert(!IsComplete<kvelta::platform::EventLoop>::value, "KVeltaEngine.h pulls in the event loop");
static_assert(!IsComplete<kvelta::platform::FrameSource>::value, "KVeltaEngine.h pulls in the frame sources");
static_assert(!IsComplete<kvelta::platform::MotionSource>::value, "KVeltaEngine.h pulls in the motion sources");

// What an application writes with the header alone: options made, moved and
// dropped, the error texts, the delegate's records.
TEST(KVeltaEngineHeader, UsableWithTheDeclaredTypesLeftIncomplete) {
    KVeltaEngineOptions options;
    options.config.camera = "clip.mp4";
    options.externalFrames = true;
    KVeltaEngineOptions moved(std::move(options));
    EXPECT_EQ(moved.config.camera, "clip.mp4");
    EXPECT_TRUE(moved.externalFrames);
    EXPECT_EQ(moved.source, nullptr);
    EXPECT_STREQ(positionsErrorText(PositionsError::Stopped), "the engine was replaced by a newer one");
    EXPECT_STREQ(frameErrorText(FrameError::None), "frame handed to the core");
    const KVFrameData frame;
    EXPECT_EQ(frame.leftStatus, 0);
}

}  // namespace
