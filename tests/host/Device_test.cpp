// The device table: hardware identifiers to model names (ranges inclusive,
// unknown identifiers unchanged), model names to device codes and geometry.
#include "Device.h"

#include <gtest/gtest.h>

#include <string>

// The library's names without the namespace.
using namespace kvelta;

namespace {

struct ModelCase {
    const char* identifier;
    const char* model;
};

TEST(DeviceInfo, IdentifiersMapToModelNamesWithInclusiveRangesAndPassThrough) {
    const ModelCase cases[] = {
        {"iPhone1,1", "iPhone 1G"},
        {"iPhone1,2", "iPhone 3G"},
        {"iPhone2,1", "iPhone 3G"},
        {"iPhone3,1", "iPhone 4"},
        {"iPhone4,1", "iPhone 4S"},
        {"iPhone5,1", "iPhone 5"},   // first of a range
        {"iPhone5,5", "iPhone 5"},   // last of a range, included
        {"iPhone5,6", "iPhone5,6"},  // just past it: unknown, unchanged
        {"iPhone6,3", "iPhone 5"},
        {"iPhone7,1", "iPhone 6+"},
        {"iPhone7,2", "iPhone 6"},
        {"iPhone7,4", "iPhone 5"},
        {"iPhone8,1", "iPhone 5"},
        {"iPhone9,3", "iPhone 7"},
        {"iPhone9,4", "iPhone 7+"},
        {"i386", "iPhone Simulator x32"},
        {"x86_64", "iPhone Simulator x64"},
        {"iPod4,1", "iPod Touch 4G"},
        {"iPad1,4", "iPad 1G"},
        {"iPad2,7", "iPad 2G"},
        {"iPad2,8", "iPad2,8"},
        {"iPad4,9", "iPad 3G"},
        {"iPad5,1", "iPad5,1"},  // between rows: unknown
        {"iPad5,4", "iPad 3G"},
        {"aarch64", "aarch64"},  // a Linux machine
        {"", ""},
        {"iPhone5,01", "iPhone5,01"},  // not the same text as iPhone5,1
    };
    for (const ModelCase& c : cases) EXPECT_EQ(DeviceInfo::platformString(c.identifier), c.model) << c.identifier;
}

TEST(DeviceInfo, ThisMachinesIdentifierIsUnamesMachine) {
    EXPECT_FALSE(DeviceInfo::platform().empty());
    EXPECT_EQ(DeviceInfo::platformString(), DeviceInfo::platformString(DeviceInfo::platform()));
}

TEST(DeviceInfo, ModelNamesMapToDeviceCodesWithSixForOthers) {
    const std::pair<const char*, int> cases[] = {
        {"iPad 1G", 3},  {"iPad 2G", 3},  {"iPad 3G", 5},   {"iPod Touch 4G", 1}, {"iPod Touch 3G", 1},
        {"iPhone 5", 2}, {"iPhone 5s", 2}, {"iPhone 5c", 2}, {"iPhone 6", 6},      {"iPhone 6+", 7},
        {"iPhone 7", 8}, {"iPhone 7+", 9}, {"iPhone 4S", 6}, {"x86_64", 6},        {"iPhone Simulator x64", 6},
    };
    for (const auto& c : cases) EXPECT_EQ(deviceCodeForModel(c.first), c.second) << c.first;
    EXPECT_TRUE(isKnownModel("iPhone 6"));
    EXPECT_FALSE(isKnownModel("iPhone 4S"));
    EXPECT_FALSE(isKnownModel("iPhone Simulator x64"));
    // The identifier "iPhone8,1" reaches code 2 through its model name.
    EXPECT_EQ(deviceCodeForModel(DeviceInfo::platformString("iPhone8,1")), 2);
}

// Every row of the geometry table, written out here by hand from the device
// data the table was built from (not copied from the code): screen (points), field of view (degrees, single precision),
// camera position (cm, single precision) and point density (cm per point,
// double). Codes outside 1..9 read the "other" row: nothing the core can work
// with but the point density.
TEST(DeviceInfo, GeometryRows) {
    struct Row {
        int code;
        KVSize_<int> screen;
        KVPoint_<float> fieldOfView;
        KVPoint_<float> camera;
        double pointDensity;
    };
    const Row other{0, {0, 0}, {0.0f, 0.0f}, {0.0f, 0.0f}, 0.01574212};
    const Row rows[] = {
        {1, {320, 480}, {42.8f, 54.29f}, {-1.0f, -5.15f}, 0.015625},
        {2, {320, 568}, {41.95f, 74.57f}, {0.0f, -5.5f}, 0.01566901},
        {3, {768, 1024}, {42.07f, 59.96f}, {0.0f, -11.0f}, 0.01923},
        {4, {768, 1024}, {41.95f, 74.57f}, {0.0f, -5.5f}, 0.01566901},
        {5, {768, 1024}, {37.019f, 61.56f}, {0.0f, -11.0f}, 0.019188},
        {6, {375, 667}, {36.174f, 59.85f}, {0.0f, -5.5f}, 0.01574212},
        {7, {414, 736}, {41.95f, 74.57f}, {0.0f, -5.5f}, 0.01273839716},
        {8, {375, 667}, {36.174f, 59.85f}, {0.0f, -5.5f}, 0.01574212},
        {9, {414, 736}, {41.95f, 74.57f}, {0.0f, -5.5f}, 0.01273839716},
        other,
        {10, other.screen, other.fieldOfView, other.camera, other.pointDensity},
        {-1, other.screen, other.fieldOfView, other.camera, other.pointDensity},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "code " << r.code);
        const DeviceGeometry g = deviceGeometry(r.code);
        EXPECT_EQ(g.screenPoints, r.screen);
        EXPECT_EQ(g.fieldOfViewDegrees, r.fieldOfView);
        EXPECT_EQ(g.cameraLocationCm, r.camera);
        EXPECT_EQ(g.pointDensityCmPerPoint, r.pointDensity);
    }
}

}  // namespace
