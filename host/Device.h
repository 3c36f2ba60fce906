// DeviceInfo: names the device the framework runs on.
//
// WHAT THIS MODULE REPRESENTS
//   The hardware identifier of the machine (platform()) and its model name
//   (platformString()) from a fixed table of phone and tablet identifiers;
//   an identifier the table lacks (every Linux machine but x86_64) is
//   returned unchanged. The model name picks the camera geometry of the
//   capture controller (deviceCodeForModel, deviceGeometry).
//
// THREAD SAFETY
//   Class functions without state; any thread.
#pragma once

#include "KveltaExport.h"
#include "KveltaTypes.h"

#include <string>

namespace kvelta {

class KVELTA_EXPORT DeviceInfo {
public:
    // The machine identifier (uname's machine field).
    static std::string platform();
    // The model name of platform().
    static std::string platformString();
    // The model name of `identifier` by the table; unknown identifiers pass
    // through unchanged.
    static std::string platformString(const std::string& identifier);
};

// The camera geometry of one device row.
struct DeviceGeometry {
    KVSize_<int> screenPoints;
    KVPoint_<float> fieldOfViewDegrees;
    KVPoint_<float> cameraLocationCm;
    double pointDensityCmPerPoint{};
};

// The device code of a model name (1..9; 6 for a name outside the table).
KVELTA_EXPORT int deviceCodeForModel(const std::string& modelName);
// True when the model name has a row of its own in the device-code table.
KVELTA_EXPORT bool isKnownModel(const std::string& modelName);
// The geometry row of a device code; codes outside 1..9 get the "other" row
// (a zero screen and field of view, which the core refuses).
KVELTA_EXPORT DeviceGeometry deviceGeometry(int deviceCode);

}  // namespace kvelta
