// faceDetection: whole-frame detection of the face and the two eye strips, and
// the detection that completes once two eye strips are known.
//
// WHAT THIS OBJECT REPRESENTS
//   FaceDetection is the pipeline's detection stage. faceDetect() enhances a
//   reduced grey copy of the current frame, runs the embedded face cascade
//   and, when it finds nothing, the embedded eye-pair cascade; turns the
//   biggest rectangle into a face rectangle, an eye region and two eye strips
//   by fixed proportions; estimates the iris diameter to expect; and hands it
//   all to faceDetectWithStrip(). That one places both irises in the strips
//   (DetailedIrisesSearch), rebuilds the strips around them, measures the upper
//   lids, finds the nose bridge and the inner eye corners, derives the values
//   tracking starts from (strip factors, eye offsets, opening references,
//   darkest means), runs the two-eye step once and fills the StripsData the
//   tracker starts from. The numbered stages are exposed below as small step
//   functions that can be checked with plain numbers.
//
// STATE
//   The two loaded cascades, the oriented frame size of the last detection,
//   the tracking mode of the current frame and the eye pair of the last
//   detection (`eyes`, read by the per-frame driver after a success). The
//   frame store and the eyelid filters are borrowed, not owned. Process-wide:
//   b_FirstGrab (below); a detection also writes the eye search's detection
//   values (DetectedDiameter, detectNoseRate, ReliableEyesData, the ratio
//   EyeDistanceDiameterR, the failure counters) and the corner and nose state.
//   The iris-search tables must have been built (InitIrisSearch) before the
//   first detection: the tone curve of the enhancement is one of them.
//
// THREAD SAFETY
//   Constructed on the thread that builds the pipeline (it loads both
//   cascades, about a megabyte of text); every other call runs on the frame
//   thread inside a processing call, one at a time. Not re-entrant.
//
// UNITS AND FAILURES
//   Rectangles and points in pixels of the oriented ("virtual") frame unless a
//   step says otherwise. A detection that fails returns found = false and
//   leftStrip.x = -1 (and, when no rectangle was found, face.x = eyeRegion.x
//   = -1). Nothing throws; nothing is read outside the frame.
#pragma once

#include "CascadeInheritence.h"
#include "global.h"

#include <opencv2/core.hpp>

#include <vector>

class Blinker;
class Serializer;

// Cleared by the first detection attempt made while alerts are active (the
// alert logic then sees that attempt's image once); true at load.
extern bool b_FirstGrab;

class FaceDetection {
public:
    // Borrows the frame store and the eyelid filters (either may be null: a
    // detection then finds nothing); loads the face cascade (17 chunks) and the
    // eye-pair cascade (5 chunks) from the embedded texts; resets the eye-corner
    // module's strip templates.
    FaceDetection(Serializer* serializer, Blinker* blinker);
    FaceDetection(const FaceDetection&) = delete;
    FaceDetection& operator=(const FaceDetection&) = delete;
    ~FaceDetection() = default;

    // The tracking mode of the coming frame (0, 1 both eyes; 2 left only;
    // 3 right only). The driver calls it on every frame.
    void setDetectingStatus(IrisTrackingMode mode) { trackingMode = mode; }
    // Stores the two sizes; every detection overwrites them from the frame store.
    void setVirtualFrameSize(int width, int height);

    // Full-frame detection on the frame store's current frame. Returns the
    // detection result; `eyes` becomes its eye pair whenever a rectangle was
    // found. With alerts on, reports the attempt to the alert logic.
    StripsData faceDetect();

    // Completes a detection in the given strips (strips.leftStrip, rightStrip,
    // eyeRegion and eyes.referenceIrisDiameter, the iris diameter to expect,
    // <= 0: a quarter of the left strip's width). `variance` is the allowed
    // relative variation of the diameter. On success writes the strips, eyes,
    // nose, circles and found = true; on failure only leftStrip.x = -1 and
    // found = false (and the eye region's origin clamped to >= 0). `flag`
    // (true from faceDetect) changes nothing.
    void faceDetectWithStrip(StripsData& strips, float variance, bool flag);

    CascadeInharitence faceCascade;     // loaded from h_FaceXml
    CascadeInharitence eyePairCascade;  // loaded from h_frontalEyesXml
    int virtualFrameWidth = 0;          // oriented frame of the last detection
    int virtualFrameHeight = 0;
    Serializer* serializer = nullptr;   // not owned
    Blinker* blinker = nullptr;         // not owned
    bool eyePairFallback = true;        // run the eye-pair cascade when no face is found
    IrisTrackingMode trackingMode = TrackingBothPaired;
    EyesData eyes;                      // the eye pair of the last detection
};

// ===========================================================================
// Steps of faceDetect
// ===========================================================================

// The allowed relative variation of the iris diameter that whole-frame
// detection hands to the iris search.
constexpr float kFaceDetectionDiameterVariance = 0.3f;

// What the cascades found: 1 a face, 2 an eye pair, -1 nothing.
enum DetectionKind : int {
    DetectionNothing = -1,
    DetectionFace = 1,
    DetectionEyePair = 2,
};

// The size detection works at: the real frame size, halved once when its
// larger side exceeds 640, and the integer factor back to the real frame.
// All zero for a size without two positive sides.
struct DetectionSize {
    int width = 0;
    int height = 0;
    int scale = 0;  // realFrameWidth / width: 1 or 2
};
DetectionSize detectionSize(int realFrameWidth, int realFrameHeight);

// Contrast enhancement and tone curve of the grey detection image, in place:
// g * 0.4; unsharp mask 1.4 g - blur(g, sigma 3); * 9; then the face-detection
// tone curve CustomFadingArrayDetect. Every step saturates to 8 bits.
// An image that is not 8-bit single-channel is left as it is.
void enhanceForDetection(cv::Mat& grey);

// The image placed at (border, border) in a black frame of max(rows, cols) / 4
// pixels on every side; `border` receives that width.
cv::Mat addBlackBorder(const cv::Mat& image, int& border);

// Smallest face searched: 4/15 of the shorter side of the bordered image.
int minimumFaceSize(cv::Size bordered);
// Smallest eye pair searched: (k * 26/35, k * 12/35), truncated.
cv::Size minimumEyePairSize(int k);

// Index of the rectangle of largest area (the earlier one among equal areas);
// -1 for an empty list.
int chooseWinningRectangle(const std::vector<cv::Rect>& rectangles);

// The face rectangle and the eye region that the winning rectangle gives, in
// the coordinates of the image it was found in.
struct FaceRegions {
    KVRect_<int> face;
    KVRect_<int> eyeRegion;
};
FaceRegions regionsFromRectangle(cv::Rect r, DetectionKind kind);
// Back to frame coordinates: minus the border, times the scale; the face is
// then cut to (0, 0, vw - 1, vh - 1).
FaceRegions regionsInFrame(const FaceRegions& bordered, int border, int scale, int vw, int vh);

// The two eye strips of an eye region (frame coordinates) in a frame vw wide:
// a third of the region each, the right one 14/24 of it to the right of the
// left one; two fixed strips (0.4 vw wide, at 0 and 0.6 vw) when the left one
// would start at the frame's left edge.
struct EyeStripPair {
    KVRect_<int> left;
    KVRect_<int> right;
};
EyeStripPair deriveEyeStrips(KVRect_<int> eyeRegion, int vw);

// The iris diameter to expect from the eye region's width: width / 8.5, or
// width / 7.7 when the region covers more than 0.86 of the frame width.
float expectedIrisDiameter(KVRect_<int> eyeRegion, int vw);

// The cascade stage of faceDetect as one step: enhances the grey detection
// image `grey` in place (the frame reduced by `scale`, from detectionSize),
// runs the face cascade and, when it finds nothing and `eyePairFallback` is
// set, the eye-pair cascade, and turns the winning rectangle into the face,
// the eye region, the two eye strips and the iris diameter to expect, in
// pixels of an oriented frame vw x vh. Reads the cascades only and writes no
// state beyond its result, so a second caller (the drift guard) may run it
// during a track. kind is DetectionNothing when no rectangle was found (or
// for an empty image).
struct FaceCandidate {
    DetectionKind kind = DetectionNothing;
    FaceRegions regions;
    EyeStripPair strips;
    float expectedDiameter = 0.0f;
};
FaceCandidate findFaceCandidate(CascadeInharitence& faceCascade, CascadeInharitence& eyePairCascade,
                                bool eyePairFallback, cv::Mat& grey, int scale, int vw, int vh);

// ===========================================================================
// Steps of faceDetectWithStrip
// ===========================================================================

// Both strips lie inside the frame (x, y >= 0, right and lower edges before
// vw and vh) and the expected diameter is above 10 pixels.
bool stripsFitFrame(KVRect_<int> left, KVRect_<int> right, int vw, int vh, float d);

// Whether an eye can fill host-given strips: neither strip is wider or taller
// than twice the distance between the eyes, measured in diameters of the
// largest iris the search accepts (diameter * (1 + variance), the variance
// taken in [0, 1]; the eye distance and iris size from the body measures in
// Settings). A larger strip holds a whole face around the eye: its search
// would spend its time, which grows with the strip's area, on the rest of
// the face, and might settle on the other eye. A diameter of 0 or less is
// taken as a quarter of the left strip's width, as the search takes it; one
// that is no number fills nothing. Strips of negative size are left to
// stripsFitFrame.
bool stripsAnEyeCanFill(KVRect_<int> left, KVRect_<int> right, float diameter, float variance);

// Focal length in pixels of a frame `frameWidth` wide seen under the
// horizontal field of view `fovX` (radians).
float focalLengthPixels(int frameWidth, float fovX);
// The angle (radians) at the eyeball centre between camera and upper lid, for
// a lid `lidGap` pixels from the iris centre, focal length f and a face
// `distanceCm` away. The arc sine's argument is limited to [-1, 1]; returns
// `previous` when the inputs give no number.
float upperLidAngle(float lidGap, float f, float distanceCm, float previous);

// The strips rebuilt around the irises (iris size s, centres c of the left and
// right iris, oriented frame vw x vh). `leftOrigin` stays (-1, 0) in mode 3.
struct RebuiltStrips {
    KVPoint_<float> leftOrigin{-1.0f, 0.0f};
    KVPoint_<float> rightOrigin;
    int width = 0;   // W + s
    int height = 0;  // H + s
    KVRect_<int> left() const;
    KVRect_<int> right() const;
};
RebuiltStrips stripsAroundIrises(KVPoint_<float> leftIris, KVPoint_<float> rightIris, int s,
                                 IrisTrackingMode mode, int vw, int vh);

// The horizontal eyeball shifts (left, right) in pixels from focal length f,
// eye distance, the two diameters and the body measures; in landscape an eye
// in the outer third of the frame gets no shift. A shift that gives no number is 0.
KVPoint_<float> eyeballShifts(float f, float eyeDistance, float dL, float dR, KVPoint_<float> leftIris,
                              KVPoint_<float> rightIris, int vw, bool landscape);

// The predicted inner corners (strip coordinates) from the eyeball points e1,
// e2, the iris size s, the left diameter, the left iris's frame row, the frame
// height, the eye distance and the eye-line angle (degrees).
struct CornerPrediction {
    KVPoint_<float> left;
    KVPoint_<float> right;
};
CornerPrediction predictInnerCorners(KVPoint_<float> e1, KVPoint_<float> e2, int s, float dL, float leftIrisY,
                                     int frameHeight, float eyeDistance, float eyeLineAngle);

// The found corners (frame coordinates) are accepted as a pair unless the eye
// distance exceeds 2.2 times their distance; always with one eye tracked.
bool cornerPairAccepted(float eyeDistance, KVPoint_<float> leftCorner, KVPoint_<float> rightCorner, bool oneEye);
// The corner kept: the found one when it lies within d / 5 of the prediction
// or the pair was accepted, else the prediction.
KVPoint_<float> keptCorner(KVPoint_<float> found, KVPoint_<float> predicted, float d, bool pairAccepted);

// The opening references of both eyes (each with its own diameter), then the
// eye with the larger lid strength (left on a tie) lends its opening to the
// other; the pair's opening copy becomes the lender's.
void setOpeningReferences(EyesData& eyes, float dL, float dR);
