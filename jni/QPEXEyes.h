// QPEXEyes: the eyes of one frame in the pixels of the frame the host handed
// in.
//
// WHAT THIS MODULE REPRESENTS
//   The record a host reads the tracking's main output from: both iris
//   centres and diameters, the eye strips and the inner-corner anchors, with a
//   per-eye status and found flag, in frame pixels (the NV12 buffer as handed
//   to QPEXProcess: x the column, y the row, pixel centres at whole numbers),
//   whatever the device orientation. QPEXProcess fills one in every
//   QPEXUpdate (QPEXUpdate::eyes, also read back by QPEXgetUpdate); the
//   engine hands it on in its latest result (KVeltaEngine::currentUpdate) and
//   in its data callback (KVFrameData::eyes); when its camera is a portrait
//   video file or folder of pictures, it hands the record on in the pixels
//   of the file's pictures (frameWidth < frameHeight). "Left" is the
//   library's left eye: see QPEXConventions.h.
//
// STATE
//   None: plain records; every field is value-initialised, so a record of a
//   frame without eyes reads as "no eyes" (hasEyes false, found false).
//
// THREAD SAFETY
//   Values; owned by whoever holds them.
#pragma once

#include "KveltaTypes.h"
#include "QPEXConventions.h"

// One eye in frame pixels.
struct QPEXEye {
    bool found{};                  // the iris search found this eye on this frame (status 1..3)
    int status{QPEXIrisLost};      // a QPEXIrisStatus
    bool hasCentre{};              // `centre` holds a position; false: there is none (it reads
                                   // (kQPEXNoEye, kQPEXNoEye)). While `found` is false (status
                                   // lost or closed) a position is the tracker's estimate, not
                                   // a measurement.
    KVPoint_<double> centre{kQPEXNoEye, kQPEXNoEye};  // iris centre, frame pixels
    double diameter{};             // iris diameter, pixels: the pair's diameter the track
                                   // follows (the same for both eyes of a tracked frame)
    KVRect_<int> strip;            // the eye strip: frame pixels x .. x + width - 1,
                                   // y .. y + height - 1
    KVPoint_<double> corner;       // the inner-corner anchor, frame pixels
};

// Both eyes of one frame.
struct QPEXEyes {
    // The frame carries eye values: a detection frame that found the eyes, a
    // tracked frame, or the first holding frame, which repeats the positions
    // of the last good frame (its statuses are those of the frame that lost
    // the track). False on every other frame: both eyes then hold no values.
    bool hasEyes{};
    int frameWidth{};   // the frame the pixels refer to (the buffer's width and height; a
                        // portrait file camera's picture, see above)
    int frameHeight{};
    int orientation{};  // the device orientation the frame was analysed in (1..4)
    QPEXEye left;       // the library's left eye (QPEXConventions.h)
    QPEXEye right;
};
