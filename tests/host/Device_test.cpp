// The device table: hardware identifiers to model names (ranges inclusive,
// the first row that names an identifier wins, unknown identifiers
// unchanged), model names to device codes and codes to camera geometry.
//
// The table's figures are written once, in host/DeviceTable.def, which the
// code builds its lookups from; this test reads the same rows and checks
// every lookup against them: every identifier of every range and the ones
// just outside it, every model name and code, every geometry row, and what
// the rows do not name.
#include "Device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The library's names without the namespace.
using namespace kvelta;

namespace {

struct RangeRow {
    std::string family;
    int first;
    int last;
    std::string model;
};
const std::vector<RangeRow> kRanges = {
#define KVELTA_DEVICE_RANGE(family, first, last, model) {family, first, last, model},
#include "DeviceTable.def"
};

struct NamedRow {
    std::string identifier;
    std::string model;
};
const std::vector<NamedRow> kNamed = {
#define KVELTA_DEVICE_NAMED(identifier, model) {identifier, model},
#include "DeviceTable.def"
};

struct CodeRow {
    std::string model;
    int code;
};
const std::vector<CodeRow> kCodes = {
#define KVELTA_DEVICE_CODE(model, code) {model, code},
#include "DeviceTable.def"
};

const int kOtherCode =
#define KVELTA_DEVICE_OTHER_CODE(code) code
#include "DeviceTable.def"
    ;

struct GeometryRow {
    int code;
    DeviceGeometry geometry;
};
const std::vector<GeometryRow> kGeometry = {
#define KVELTA_DEVICE_GEOMETRY(code, screenWidth, screenHeight, fovX, fovY, cameraX, cameraY, pointDensity) \
    {code, {{screenWidth, screenHeight}, {fovX, fovY}, {cameraX, cameraY}, pointDensity}},
#include "DeviceTable.def"
};

const DeviceGeometry kOtherGeometry =
#define KVELTA_DEVICE_OTHER_GEOMETRY(screenWidth, screenHeight, fovX, fovY, cameraX, cameraY, pointDensity) \
    {{screenWidth, screenHeight}, {fovX, fovY}, {cameraX, cameraY}, pointDensity}
#include "DeviceTable.def"
    ;

// The model the rows give an identifier: the first range that holds it, then
// the named identifiers; none (an empty name) when no row names it.
std::string modelOfRows(const std::string& identifier) {
    for (const RangeRow& r : kRanges)
        for (int n = r.first; n <= r.last; ++n)
            if (identifier == r.family + std::to_string(n)) return r.model;
    for (const NamedRow& r : kNamed)
        if (identifier == r.identifier) return r.model;
    return {};
}

TEST(DeviceInfo, EveryIdentifierOfTheRowsNamesItsModel) {
    ASSERT_FALSE(kRanges.empty());
    for (const RangeRow& r : kRanges) {
        for (int n = r.first; n <= r.last; ++n) {
            const std::string identifier = r.family + std::to_string(n);
            EXPECT_EQ(DeviceInfo::platformString(identifier), modelOfRows(identifier)) << identifier;
        }
        // Just outside the range: another row's model, or unchanged.
        for (const int n : {r.first - 1, r.last + 1}) {
            const std::string identifier = r.family + std::to_string(n);
            const std::string rows = modelOfRows(identifier);
            EXPECT_EQ(DeviceInfo::platformString(identifier), rows.empty() ? identifier : rows) << identifier;
        }
    }
    ASSERT_FALSE(kNamed.empty());
    for (const NamedRow& r : kNamed) EXPECT_EQ(DeviceInfo::platformString(r.identifier), r.model) << r.identifier;
}

TEST(DeviceInfo, IdentifiersNoRowNamesPassThroughUnchanged) {
    for (const char* identifier : {"aarch64", "", "iPad5,1", "iPhone5,01", "iPhone5,", "iphone5,1", " iPhone5,1"}) {
        ASSERT_TRUE(modelOfRows(identifier).empty()) << identifier;
        EXPECT_EQ(DeviceInfo::platformString(identifier), identifier) << identifier;
    }
}

TEST(DeviceInfo, ThisMachinesIdentifierIsUnamesMachine) {
    EXPECT_FALSE(DeviceInfo::platform().empty());
    EXPECT_EQ(DeviceInfo::platformString(), DeviceInfo::platformString(DeviceInfo::platform()));
}

TEST(DeviceInfo, ModelNamesMapToTheirDeviceCodesAndOthersToTheOtherCode) {
    ASSERT_FALSE(kCodes.empty());
    for (const CodeRow& r : kCodes) {
        EXPECT_EQ(deviceCodeForModel(r.model), r.code) << r.model;
        EXPECT_TRUE(isKnownModel(r.model)) << r.model;
    }
    // Model names the identifiers give that have no code row, and others.
    for (const char* model : {"iPhone 4S", "iPhone Simulator x64", "iPad5,1", "iphone 6", ""}) {
        EXPECT_EQ(deviceCodeForModel(model), kOtherCode) << model;
        EXPECT_FALSE(isKnownModel(model)) << model;
    }
}

bool sameGeometry(const DeviceGeometry& a, const DeviceGeometry& b) {
    return a.screenPoints == b.screenPoints && a.fieldOfViewDegrees == b.fieldOfViewDegrees &&
           a.cameraLocationCm == b.cameraLocationCm && a.pointDensityCmPerPoint == b.pointDensityCmPerPoint;
}

TEST(DeviceInfo, DeviceCodesMapToTheirGeometryAndOthersToTheOtherRow) {
    ASSERT_FALSE(kGeometry.empty());
    for (const GeometryRow& r : kGeometry) EXPECT_TRUE(sameGeometry(deviceGeometry(r.code), r.geometry)) << r.code;
    for (const int code : {0, -1, 10, 1000}) EXPECT_TRUE(sameGeometry(deviceGeometry(code), kOtherGeometry)) << code;
    // Every code a model name maps to has geometry the core can work with.
    for (const CodeRow& r : kCodes) {
        const DeviceGeometry g = deviceGeometry(r.code);
        EXPECT_GT(g.screenPoints.width, 0) << r.model;
        EXPECT_GT(g.fieldOfViewDegrees.x, 0.0f) << r.model;
        EXPECT_GT(g.pointDensityCmPerPoint, 0.0) << r.model;
    }
}

// The table's documented cases, from identifier to geometry: a late phone
// shares an earlier model's row, an identifier between rows and a simulator
// fall to the other code.
TEST(DeviceInfo, IdentifiersReachTheirGeometryThroughModelAndCode) {
    struct Case {
        const char* identifier;
        const char* model;
        int code;
    };
    const Case cases[] = {
        {"iPhone8,1", "iPhone 5", 2},
        {"iPad5,1", "iPad5,1", 6},
        {"x86_64", "iPhone Simulator x64", 6},
        {"iPhone4,1", "iPhone 4S", 6},
    };
    for (const Case& c : cases) {
        const std::string model = DeviceInfo::platformString(c.identifier);
        EXPECT_EQ(model, c.model) << c.identifier;
        EXPECT_EQ(deviceCodeForModel(model), c.code) << c.identifier;
    }
}

}  // namespace
