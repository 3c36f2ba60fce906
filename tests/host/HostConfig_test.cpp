// The geometry HostConfig gives a camera nobody described: the field of view
// follows the frames' shape whichever way they lie, the camera sits above
// the screen for each way the device is held, and sizes or angles that give
// no field of view say so with (0, 0) instead of a number the core would
// take.
#include "platform/HostConfig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using kvelta::platform::HostConfig;

TEST(HostConfigGeometry, TheFieldOfViewFollowsTheFramesShapeAndRefusesWhatGivesNone) {
    // 70 degrees across 16:9 frames is the webcam's default (42.996 across
    // the shorter side, which the default gives as 42.98).
    const KVPoint_<float> wide = HostConfig::fieldOfViewForFrames(70.0, 1280, 720);
    EXPECT_NEAR(wide.x, HostConfig::webcamFieldOfViewDegrees().x, 0.02f);
    EXPECT_EQ(wide.y, 70.0f);
    // Square frames see as much across both sides; a portrait size is the
    // landscape one turned.
    EXPECT_EQ(HostConfig::fieldOfViewForFrames(70.0, 300, 300), KVPoint_<float>(70.0f, 70.0f));
    EXPECT_EQ(HostConfig::fieldOfViewForFrames(70.0, 216, 288), HostConfig::fieldOfViewForFrames(70.0, 288, 216));
    EXPECT_NEAR(HostConfig::fieldOfViewForFrames(70.0, 288, 216).x, 55.41f, 0.01f);

    const struct {
        double degrees;
        int width, height;
    } none[] = {
        {70.0, 0, 720},   {70.0, 1280, 0},   {70.0, -1280, 720}, {0.0, 1280, 720},
        {-70.0, 1280, 720}, {180.0, 1280, 720}, {std::numeric_limits<double>::quiet_NaN(), 1280, 720},
        {std::numeric_limits<double>::infinity(), 1280, 720},
    };
    for (const auto& c : none) {
        EXPECT_EQ(HostConfig::fieldOfViewForFrames(c.degrees, c.width, c.height), KVPoint_<float>(0.0f, 0.0f))
            << c.degrees << " degrees, " << c.width << " x " << c.height;
    }
}

TEST(HostConfigGeometry, TheCameraSitsAboveTheScreenForEveryWayTheDeviceIsHeld) {
    // The platform's numbering: 1 portrait, 2 upside down, 3 landscape left,
    // 4 landscape right (the webcam's default placement); the location is in
    // the core's device coordinates, x across the portrait device.
    EXPECT_EQ(HostConfig::cameraLocationFor(4, 9.5), HostConfig::webcamLocationCm());
    EXPECT_EQ(HostConfig::cameraLocationFor(1, 9.5), KVPoint_<float>(0.0f, 9.5f));
    EXPECT_EQ(HostConfig::cameraLocationFor(2, 9.5), KVPoint_<float>(0.0f, -9.5f));
    EXPECT_EQ(HostConfig::cameraLocationFor(3, 9.5), KVPoint_<float>(-9.5f, 0.0f));
    // Any other number is taken as the default orientation.
    EXPECT_EQ(HostConfig::cameraLocationFor(0, 9.5), HostConfig::cameraLocationFor(4, 9.5));
    EXPECT_EQ(HostConfig::cameraLocationFor(7, 9.5), HostConfig::cameraLocationFor(4, 9.5));
}

}  // namespace
