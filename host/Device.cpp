/*
 * Looks up device facts in tables expanded from the rows of DeviceTable.def by their macros: a
 * machine identifier to a model name, a model name to a device code, and a device code to camera
 * geometry. Each lookup scans its table in order and returns the first match. When nothing
 * matches, it falls back to the identifier itself, the other code or the other geometry.
 */
#include "Device.h"

#include "platform/Machine.h"

#include <string>

using kvelta::DeviceGeometry;

namespace {

// The rows of DeviceTable.def.

// Identifiers "<family><first>" .. "<family><last>" (both included) name one model.
struct ModelRow {
    const char* family;
    int first;
    int last;
    const char* model;
};

// In the order they are compared; the first equal identifier wins.
const ModelRow kModelRows[] = {
#define KVELTA_DEVICE_RANGE(family, first, last, model) {family, first, last, model},
#include "DeviceTable.def"
};

// Identifiers named as they stand.
struct NamedRow {
    const char* identifier;
    const char* model;
};
const NamedRow kNamedRows[] = {
#define KVELTA_DEVICE_NAMED(identifier, model) {identifier, model},
#include "DeviceTable.def"
};

// Builds each name family + n and compares it with the identifier. Family X with 3..5 matches X3,
// X4 and X5 but not X03, and a row whose first number is above its last matches nothing.
bool inRange(const std::string& identifier, const ModelRow& row) {
    for (int n = row.first; n <= row.last; ++n)
        if (identifier == row.family + std::to_string(n)) return true;
    return false;
}

struct CodeRow {
    const char* model;
    int code;
};
const CodeRow kCodeRows[] = {
#define KVELTA_DEVICE_CODE(model, code) {model, code},
#include "DeviceTable.def"
};

constexpr int kOtherDeviceCode =
#define KVELTA_DEVICE_OTHER_CODE(code) code
#include "DeviceTable.def"
    ;

struct GeometryRow {
    int code;
    DeviceGeometry geometry;
};
const GeometryRow kGeometryRows[] = {
#define KVELTA_DEVICE_GEOMETRY(code, screenWidth, screenHeight, fovX, fovY, cameraX, cameraY, pointDensity) \
    {code, {{screenWidth, screenHeight}, {fovX, fovY}, {cameraX, cameraY}, pointDensity}},
#include "DeviceTable.def"
};

const DeviceGeometry kOtherGeometry =
#define KVELTA_DEVICE_OTHER_GEOMETRY(screenWidth, screenHeight, fovX, fovY, cameraX, cameraY, pointDensity) \
    {{screenWidth, screenHeight}, {fovX, fovY}, {cameraX, cameraY}, pointDensity}
#include "DeviceTable.def"
    ;

}  // namespace

namespace kvelta {

std::string DeviceInfo::platform() { return kvelta::platform::machineIdentifier(); }

std::string DeviceInfo::platformString() { return platformString(platform()); }

std::string DeviceInfo::platformString(const std::string& identifier) {
    // Range rows are tried before named rows, so an identifier that a range also covers gets the
    // range row's model.
    for (const ModelRow& row : kModelRows)
        if (inRange(identifier, row)) return row.model;
    for (const NamedRow& row : kNamedRows)
        if (identifier == row.identifier) return row.model;
    return identifier;
}

int deviceCodeForModel(const std::string& modelName) {
    for (const CodeRow& row : kCodeRows)
        if (modelName == row.model) return row.code;
    return kOtherDeviceCode;
}

// Runs the same scan as deviceCodeForModel. It separates a listed model whose row carries the same
// number as the other code from a name the table lacks.
bool isKnownModel(const std::string& modelName) {
    for (const CodeRow& row : kCodeRows)
        if (modelName == row.model) return true;
    return false;
}

DeviceGeometry deviceGeometry(int deviceCode) {
    // The first row with an equal code wins.
    for (const GeometryRow& row : kGeometryRows)
        if (row.code == deviceCode) return row.geometry;
    return kOtherGeometry;
}

}  // namespace kvelta
