// QPEXDetect: the core's stages on one frame, apart from a tracking pipeline.
//
// WHAT THIS MODULE REPRESENTS
//   Two functions that run one stage of the core on one frame a host hands
//   in and report what it found, without a pipeline (QPEXInit) or a track:
//   - QPEXDetectFrame: whole-frame detection as a detection frame of the
//     pipeline runs it (face, eye region, eye strips, both irises, inner
//     corners, nose), on an NV12 frame in a device orientation; positions in
//     the frame's own pixels (QPEXConventions.h).
//   - QPEXSearchIris: the accurate iris search detection runs in each eye
//     strip, on one region of a picture with an expected iris diameter. The
//     picture is searched as it stands (x to the right, y down: it is the
//     upright view itself), and every position is in its pixels.
//   Each call is complete in itself: it builds what the stage needs (a frame
//   store, eyelid filters, the search tables; the cascades are loaded by the
//   first detection and kept) and the same frame gives the same result on
//   every call.
//
// WHAT THEY CHANGE
//   The stages keep process-wide state that a running pipeline reads, so the
//   functions run only while no pipeline is built (before the first QPEXInit,
//   or after QPEXDestroy); while one is, they refuse (QPEXOneFramePipelineBuilt)
//   and change nothing. A call leaves Settings (frame size, orientation,
//   field of view, the body measures a host set) as it found them and gives
//   no alert (the alert switch is off during the call). What it leaves behind
//   is the stage state a detection or an iris search leaves, which the next
//   QPEXInit starts afresh, as for a new session.
//
// THREAD SAFETY
//   Both take the core mutex, as every QPEX function does (any thread; not
//   from inside a frame).
#pragma once

#include "KveltaExport.h"
#include "KveltaTypes.h"
#include "QPEXEyes.h"

#include <vector>

// What a one-frame call did.
enum QPEXOneFrameStatus : int {
    QPEXOneFrameOk = 0,              // the stage ran (whether or not it found anything)
    QPEXOneFramePipelineBuilt = 1,   // refused: a pipeline is built (QPEXInit .. QPEXDestroy)
    QPEXOneFrameBadFrame = 2,        // refused: null pixels, or a size the call takes no frame of
    QPEXOneFrameBadArgument = 3,     // refused: orientation, field of view, region or diameter
    QPEXOneFrameStageError = 4,      // the stage failed (an OpenCV error): nothing found
};

// Whole-frame detection on one frame. Positions in frame pixels.
struct QPEXDetection {
    int status{QPEXOneFrameOk};  // a QPEXOneFrameStatus; the fields below are zero unless Ok
    int frameWidth{};            // the frame (as handed in) and its orientation
    int frameHeight{};
    int orientation{};
    bool found{};                // both eyes found: what a track would start from
    bool hasFace{};              // the cascades found a face (or an eye pair)
    KVRect_<int> face;           // the face rectangle (hasFace)
    KVRect_<int> eyeRegion;      // the band of the eyes in it (hasFace)
    // The two eyes (found): strip, iris centre and diameter, inner-corner
    // anchor, iris status. "Left" is the library's left (QPEXConventions.h).
    QPEXEye left;
    QPEXEye right;
    bool hasNose{};              // the nose bridge was found (found)
    KVPoint_<double> nose;
    float eyeDistance{};         // between the iris centres, pixels (found)
    float referenceIrisDiameter{};  // the pair's iris diameter tracking starts from, pixels (found)
};

// Whole-frame detection on `frame`: an NV12 buffer of width x height (width
// the longer side, both even, at most 4096; width * height * 3 / 2 bytes), in
// device orientation 1..4. `fieldOfViewDegrees` is the camera's field of view
// as QPEXInit takes it (both in (0, 180)); the body measures are those the
// host set (QPEXsetIrisRadiusCm...), their defaults where unset.
KVELTA_EXPORT QPEXDetection QPEXDetectFrame(const unsigned char* frame, int width, int height,
                                            kvelta::Orientation orientation, KVPoint_<float> fieldOfViewDegrees);

// The accurate iris search on one region of a picture. Positions in picture
// pixels.
struct QPEXIrisSearch {
    int status{QPEXOneFrameOk};  // a QPEXOneFrameStatus; the fields below are zero unless Ok
    bool found{};                // the search found the iris (its fit accepted or its position found)
    // Where the search stood: also when it gave up after placing a first
    // position (then found is false). hasCentre false: it placed none.
    bool hasCentre{};
    KVPoint_<double> centre{-1.0, -1.0};  // the iris centre (hasCentre or found)
    double diameter{};                    // the iris diameter, pixels (hasCentre or found)
    double fit{-1.0};            // band residual of the edge-point fit, lower is better (-1: failed or not run)
    KVRect_<int> region;         // the region as the search widened it
    KVPoint_<double> eyePoint;   // the first eye position (x = -1: none)
    // The eye record's flags after the search.
    bool fitAccepted{};
    bool positionFound{};
    bool eyeClosed{};
    bool eyeLost{};
    bool fitFound{};
    bool outOfStrip{};
    bool pinnedToLid{};
    bool accurateDone{};
    // The eye opening: pixels between the lids, the lids' rows, the lid
    // contrast (> 0 valid, -1 failed).
    double opening{};
    double upperLidY{};
    double lowerLidY{};
    int lidStrength{};
    // The fitted ellipse (semi-axes in pixels, angle in radians) and the
    // edge points the fit kept.
    KVPoint_<double> ellipseCentre;
    KVPoint_<double> ellipseAxes;
    double ellipseAngle{};
    std::vector<KVPoint_<float>> edgePoints;
};

// The accurate iris search in `region` (pixels of the picture; inside it) of
// `picture`, an NV12 buffer of width x height (both even, at most 4096, either
// may be the longer), for an iris of `diameter` pixels (1 to the longer
// side). `leftEye` is the side the search treats the eye as: the left eye of
// the picture as it stands, the picture being the upright view (a camera's
// picture of a person, mirrored first as the core's view shows it, names the
// person's own left eye left, as kvelta-iris does). The search is strict unless QPEXSetNonStrictMode
// switched the non-strict mode on.
KVELTA_EXPORT QPEXIrisSearch QPEXSearchIris(const unsigned char* picture, int width, int height, KVRect_<int> region,
                                            int diameter, bool leftEye);
