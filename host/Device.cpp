#include "Device.h"

#include "platform/Machine.h"

#include <string>

namespace {

// Identifiers "<family><first>" .. "<family><last>" (both included) name one model.
struct ModelRow {
    const char* family;
    int first;
    int last;
    const char* model;
};

// In the order they are compared; the first equal identifier wins.
const ModelRow kModelRows[] = {
    {"iPhone1,", 1, 1, "iPhone 1G"},
    {"iPhone1,", 2, 2, "iPhone 3G"},
    {"iPhone2,", 1, 1, "iPhone 3G"},
    {"iPhone3,", 1, 1, "iPhone 4"},
    {"iPhone4,", 1, 1, "iPhone 4S"},
    {"iPhone5,", 1, 5, "iPhone 5"},
    {"iPhone6,", 1, 3, "iPhone 5"},
    {"iPhone7,", 1, 1, "iPhone 6+"},
    {"iPhone7,", 2, 2, "iPhone 6"},
    {"iPhone7,", 3, 4, "iPhone 5"},
    {"iPhone8,", 1, 4, "iPhone 5"},
    {"iPhone9,", 1, 1, "iPhone 7"},
    {"iPhone9,", 3, 3, "iPhone 7"},
    {"iPhone9,", 2, 2, "iPhone 7+"},
    {"iPhone9,", 4, 4, "iPhone 7+"},
    {"iPod1,", 1, 1, "iPod Touch 1G"},
    {"iPod2,", 1, 1, "iPod Touch 2G"},
    {"iPod3,", 1, 1, "iPod Touch 3G"},
    {"iPod4,", 1, 1, "iPod Touch 4G"},
    {"iPad1,", 1, 4, "iPad 1G"},
    {"iPad2,", 1, 7, "iPad 2G"},
    {"iPad3,", 1, 8, "iPad 3G"},
    {"iPad4,", 1, 9, "iPad 3G"},
    {"iPad5,", 3, 4, "iPad 3G"},
};

// Identifiers named as they stand.
struct NamedRow {
    const char* identifier;
    const char* model;
};
const NamedRow kNamedRows[] = {
    {"i386", "iPhone Simulator x32"},
    {"x86_64", "iPhone Simulator x64"},
};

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
    {"iPad 1G", 3},       {"iPad 2G", 3},   {"iPad 3G", 5},    {"iPod Touch 4G", 1}, {"iPod Touch 3G", 1},
    {"iPhone 5", 2},      {"iPhone 5s", 2}, {"iPhone 5c", 2},  {"iPhone 6", 6},      {"iPhone 6+", 7},
    {"iPhone 7", 8},      {"iPhone 7+", 9},
};

constexpr int kOtherDeviceCode = 6;

}  // namespace

namespace kvelta {

std::string DeviceInfo::platform() { return kvelta::platform::machineIdentifier(); }

std::string DeviceInfo::platformString() { return platformString(platform()); }

std::string DeviceInfo::platformString(const std::string& identifier) {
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

bool isKnownModel(const std::string& modelName) {
    for (const CodeRow& row : kCodeRows)
        if (modelName == row.model) return true;
    return false;
}

DeviceGeometry deviceGeometry(int deviceCode) {
    switch (deviceCode) {
    case 1: return {{320, 480}, {42.8f, 54.29f}, {-1.0f, -5.15f}, 0.015625};
    case 2: return {{320, 568}, {41.95f, 74.57f}, {0.0f, -5.5f}, 0.01566901};
    case 3: return {{768, 1024}, {42.07f, 59.96f}, {0.0f, -11.0f}, 0.01923};
    case 4: return {{768, 1024}, {41.95f, 74.57f}, {0.0f, -5.5f}, 0.01566901};
    case 5: return {{768, 1024}, {37.019f, 61.56f}, {0.0f, -11.0f}, 0.019188};
    case 6: return {{375, 667}, {36.174f, 59.85f}, {0.0f, -5.5f}, 0.01574212};
    case 7: return {{414, 736}, {41.95f, 74.57f}, {0.0f, -5.5f}, 0.01273839716};
    case 8: return {{375, 667}, {36.174f, 59.85f}, {0.0f, -5.5f}, 0.01574212};
    case 9: return {{414, 736}, {41.95f, 74.57f}, {0.0f, -5.5f}, 0.01273839716};
    default: return {{0, 0}, {0.0f, 0.0f}, {0.0f, 0.0f}, 0.01574212};
    }
}

}  // namespace kvelta
