// OneFrame: the stages of QPEXDetect.h on one frame, with objects of their own.
//
// WHAT THIS MODULE REPRESENTS
//   The bodies of QPEXDetectFrame and QPEXSearchIris: each builds a frame
//   store and eyelid filters of its own (detection also a detection stage,
//   whose cascades it loads once), sets Settings up for its frame and puts
//   them back afterwards (whatever happens), keeps the alert logic out, runs
//   the stage and turns its records into the one-frame records.
//
// STATE
//   The detection stage with its loaded cascades, kept from the first
//   detection to the end of the process; it holds no frame or result between
//   calls. The stages write the process-wide state a detection or an iris
//   search writes (see QPEXDetect.h); that is why the driver calls these only
//   while no pipeline is built.
//
// THREAD SAFETY
//   Under the core mutex (the driver's wrappers take it).
#pragma once

#include "QPEXDetect.h"
#include "global.h"

// requires: no pipeline built; frame non-null, width >= height, both even and
// positive; orientation 1..4; the field of view in radians, both in (0, pi).
QPEXDetection detectOnOneFrame(const unsigned char* nv12, int width, int height, Orientation orientation,
                               KVPoint_<float> fieldOfViewRadians);

// requires: no pipeline built; picture non-null, both sides even and
// positive; region inside the picture with positive sides; diameter from 1
// to the longer side.
QPEXIrisSearch searchIrisOnOnePicture(const unsigned char* nv12, int width, int height, KVRect_<int> region,
                                      int diameter, bool leftEye);
