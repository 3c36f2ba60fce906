// EyeCorner: the eye corners found at detection and the corner templates cut
// around them.
//
// WHAT THIS MODULE REPRESENTS
//   Once detection has placed both irises inside their eye strips, findCorner
//   locates the inner corner of each tracked eye (where the lids meet on the
//   nose side) as Harris-corner peaks in a band beside the iris, then picks the
//   left/right pair that best fits the eye line, the face's symmetry, darkness
//   and corner strength. With the switch `useOuterCorners` a second pass finds
//   the outer corners (temple side) the same way. Each successful pass cuts a
//   small square grey template around every corner (current, first-frame, a
//   ring of five delayed slots A..E and a pending slot P per eye) and offers
//   summed-absolute-difference matching against those templates.
//   "Left" is the eye with the smaller x: its inner corner lies right of its iris.
//
// STATE
//   One process-wide set of file-level values: the mode of the last search, the
//   candidate lists, the search areas, the corners (relative to the frame and
//   to their strip), the template buffers and their ring order. Everything
//   persists from one findCorner to the next and is overwritten by it. The grey
//   frame is held only while findCorner runs. The switch `useOuterCorners`
//   starts off; nothing in the pipeline turns it on.
//
// THREAD SAFETY
//   Frame thread only (detection inside QPEXProcess); no locks. The getters may
//   be called from the same thread between frames.
//
// UNITS
//   Pixels of the oriented (virtual) frame, x to the right, y down. A corner
//   with x = -1 was not found.
#pragma once

#include "global.h"

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>  // CvRect: OpenCV's plain {x, y, width, height}

#include <vector>

// Which corner of the eye a pass looks for.
enum Corner : int {
    CornerInner = 0,  // nose side
    CornerOuter = 1,  // temple side
};

// Which eye, as the corner functions number them.
enum VLEye : int {
    VLEyeRight = 0,
    VLEyeLeft = 1,
};

// One eye's template set for one corner kind; every buffer holds side*side
// grey bytes, row-major, once a pass has built it (empty before).
struct CornerTemplateSet {
    std::vector<unsigned char> current;     // the current template
    std::vector<unsigned char> firstFrame;  // the template of the detection frame
    std::vector<unsigned char> delayed[5];  // the ring of delayed templates, slots A..E
    std::vector<unsigned char> pending;     // slot P: copied into the ring by updateTemplatesAndTheirOrder
};

// Also find the outer corners (off at start; nothing in the pipeline sets it).
extern bool useOuterCorners;

// ---------------------------------------------------------------------------
// Detection entry and results
// ---------------------------------------------------------------------------

// Finds the inner corners (and, with useOuterCorners, the outer corners) of the
// tracked eyes. `grey` is the whole oriented frame, one channel 8 bit; the
// strip origins/sizes are the two eye strips; the irises are the eye records'
// iris centres (x = -1 when absent); `irisDiameter` is the iris diameter in
// pixels rounded to an int (<= 0: a quarter of the left strip's height is
// used). `frameSize` is not used. Results through the getters below. On an
// empty or non-8-bit `grey`, or an iris size below one pixel, every corner is
// reported missing (x = -1).
void findCorner(IrisTrackingMode mode, cv::Mat grey, FSize frameSize, KVPoint_<float> leftStripOrigin,
                KVPoint_<float> rightStripOrigin, KVPoint_<float> leftStripSize,
                KVPoint_<float> rightStripSize, KVPoint_<float> leftIris, KVPoint_<float> rightIris,
                int irisDiameter);

// Inner corner relative to its strip's origin; (0, 0) or x = -1 when none was found.
KVPoint_<float> GeteyeCornerDistance2stripL();
KVPoint_<float> GeteyeCornerDistance2stripR();
// Inner corner in frame coordinates; x = -1 when none was found.
KVPoint_<float> GeteyeCornerDistance2frameL();
KVPoint_<float> GeteyeCornerDistance2frameR();
// Outer corner relative to its strip's origin; (0, 0) while the outer pass never ran.
KVPoint_<float> GetouterEyeCornerDistance2stripL();
KVPoint_<float> GetouterEyeCornerDistance2stripR();
KVPoint_<float> GetouterEyeCornerDistance2frameL();
KVPoint_<float> GetouterEyeCornerDistance2frameR();

std::vector<PointWithVal> GetPeakArrL();
std::vector<PointWithVal> GetPeakArrR();
std::vector<PointWithVal> GetOuterPeakArrL();
std::vector<PointWithVal> GetOuterPeakArrR();
int GetPeakCountL();
int GetPeakCountR();
int GetOuterPeakCountL();
int GetOuterPeakCountR();
KVPoint_<float> GetFirstSearchPosL();
KVPoint_<float> GetFirstSearchPosR();
KVPoint_<float> GetOuterFirstSearchPosL();
KVPoint_<float> GetOuterFirstSearchPosR();
KVPoint_<float> GetFirstSearchSizeL(int unused);
KVPoint_<float> GetFirstSearchSizeR(int unused);
KVPoint_<float> GetOuterFirstSearchSizeL();
KVPoint_<float> GetOuterFirstSearchSizeR();
CvRect GetFirstSearchByStripLeft();
CvRect GetFirstSearchByStripRight();
CvRect GetOuterFirstSearchByStripLeft();
CvRect GetOuterFirstSearchByStripRight();

bool haveNewCorners();     // set by a successful findCorner
void setFalseNewCorners();
bool getUseOuterCorners();

// Mode of the last findCorner / findCornerArea (also read by the strip-point tracking).
IrisTrackingMode GetEyeCornerTrackingMode();
// Both iris positions are known (see checkHaveIris; the pair choice may clear it).
bool GetHaveIris();

// Stores the mode and computes the four strip-derived areas from two strip
// rectangles (fixed sixteenths of each strip).
void findCornerArea(KVRect_<int> leftStrip, KVRect_<int> rightStrip, IrisTrackingMode mode);

// Stand-alone pair test: when the pair's angle to the iris line is below
// maxAngle degrees and (with irises) its iris distances agree within a quarter,
// the pair replaces *outLeft / *outRight when its summed darkness in `image`
// (row stride `width`) is below *best. With `imageHeight` > 0 a point outside
// the image refuses the pair; without it the caller guarantees both points lie
// inside `image`.
void selectCornersByRatioAndDarkness(PointWithVal a, PointWithVal b, float pairSlope, KVPoint_<float> leftIris,
                                     KVPoint_<float> rightIris, float irisSlope, int maxAngle, int* best,
                                     unsigned char* image, int width, KVPoint_<float>* outLeft,
                                     KVPoint_<float>* outRight, int imageHeight = -1);

// ---------------------------------------------------------------------------
// Steps of a corner pass (callable on their own; they read the module state)
// ---------------------------------------------------------------------------

// haveIris := none of the four coordinates equals -1. Returns the new value.
bool checkHaveIris(KVPoint_<float> leftIris, KVPoint_<float> rightIris);
// Angle of the line a-b in degrees, the points ordered by x (-90..90].
float findAngleBetweenPoints(KVPoint_<float> a, KVPoint_<float> b);
float findDistanceBetweenPoints(KVPoint_<float> a, KVPoint_<float> b);
// Search areas beside the irises for corner kind c, n being the iris size. An
// untracked eye's area is (0, 0, 0, 0).
void findFirstSearchAreas(Corner c, KVPoint_<float> leftIris, KVPoint_<float> rightIris, int n, CvRect& left,
                          CvRect& right);
CvRect findFirstSearchAreaByIris(VLEye eye, Corner c, KVPoint_<float> leftIris, KVPoint_<float> rightIris, int n);
// Outer-corner areas from the inner frame corners.
void findFirstSearchAreaByInnerCorners(CvRect& left, CvRect& right);
// Chooses between corner-derived areas (first two) and iris areas (next two).
void findCombinedFirstSearchAreas(Corner c, CvRect cornerLeft, CvRect cornerRight, CvRect irisLeft,
                                  CvRect irisRight, CvRect& outLeft, CvRect& outRight);
// The overlap of a and b, or b unchanged when they do not overlap.
CvRect combineOverLappingAreas(CvRect a, CvRect b);
// Harris peaks of `area` (inside the frame held by findCorner) appended to
// `peaks`, weak ones (below 2/3 of the mean score) removed; count = list size.
void findPointsListUsingHarris(int n, CvRect area, std::vector<PointWithVal>& peaks, int& count);
// Chooses one corner per side from the candidate lists; a missing side stays (-1, -1).
void findCornerPair(Corner c, CvRect leftArea, CvRect rightArea, int leftCount, int rightCount,
                    std::vector<PointWithVal>& left, std::vector<PointWithVal>& right, KVPoint_<float> leftIris,
                    KVPoint_<float> rightIris, KVPoint_<float>& outLeft, KVPoint_<float>& outRight);
// One pass for corner kind c: areas, candidates, pair, strip-relative corners, templates.
void prepareCornerTemplatesFromScratch(Corner c, KVPoint_<float> leftStripOrigin, KVPoint_<float> rightStripOrigin,
                                       KVPoint_<float> leftStripSize, KVPoint_<float> rightStripSize,
                                       KVPoint_<float> leftIris, KVPoint_<float> rightIris, int n);

// ---------------------------------------------------------------------------
// Corner templates
// ---------------------------------------------------------------------------

// Places the first templates of corner kind c around the found corners and
// fills them from the frame held by findCorner (pixels beyond the frame edge
// repeat the edge). The inner templates are kept inside their strips.
void prepareFirstTemplates(int n, Corner c, CvRect leftStrip, CvRect rightStrip);
// pos shifted so that a template of side templateSize lies inside `strip`
// (aligned with the right / bottom edge when it is larger than the strip).
KVPoint_<float> MoveTemplateIntoStrip(CvRect strip, KVPoint_<float> pos);
// Copies the square at pos out of the frame held by findCorner into a, b and c
// (each at least side*side bytes). Does nothing when no frame is held.
void copyFirstTemplateValuesFromImage(KVPoint_<float> pos, unsigned char* a, unsigned char* b, unsigned char* c);
// Copies the luma of the square at pos out of a column table area[x][y] into a
// and b (side*side bytes each). `areaSize` (columns, cells) bounds the reads
// when it is positive; cells outside it are written as 0.
void copyTemplateValuesFromEyeArea(KVPoint_<float> pos, unsigned char* a, unsigned char* b,
                                   yCbCr_<unsigned char>** area, FSize areaSize);
// Weighted SAD (t1 + t2/2 + t3/6) of the template window at pos + (dx, dy) in
// area[x][y]. When it is below minSAD, minSAD takes it and (dx, dy) is
// returned; otherwise `best`. The caller guarantees that `area` covers the
// window at every offset it tries.
KVPoint_<float> templateSAD(int dx, int dy, KVPoint_<float> best, KVPoint_<float> pos, KVRect_<int> unused,
                            double& minSAD, yCbCr_<unsigned char>** area, unsigned char* t1, unsigned char* t2,
                            unsigned char* t3);
// The same for both eyes at one common offset; totalL/totalR receive the
// per-eye totals of a new minimum.
KVPoint_<float> templateSAD4BothEyes(int dx, int dy, KVPoint_<float> best, KVPoint_<float> posL,
                                     KVPoint_<float> posR, int unusedA, int unusedB, double& minTotal,
                                     double& totalL, double& totalR, yCbCr_<unsigned char>** areaL,
                                     yCbCr_<unsigned char>** areaR, unsigned char* l1, unsigned char* r1,
                                     unsigned char* l2, unsigned char* r2, unsigned char* l3, unsigned char* r3);
// Copies the first n bytes (at most side*side) of each eye's pending template
// into the next ring slot (B..E after a detection, then the oldest). Does
// nothing before the first successful pass.
void updateTemplatesAndTheirOrder(int n);
// Both points := (movementSize + 1, movementSize + 1).
void initializeTemplatesPos(KVPoint_<float>& a, KVPoint_<float>& b);
// Has no effect.
void tryFixByIrises(KVPoint_<float>, KVPoint_<float>, int, int, int, int, unsigned char*, unsigned char*, FSize,
                    FSize, KVPoint_<float>, KVPoint_<float>, KVPoint_<float>, KVPoint_<float>, KVPoint_<float>,
                    KVPoint_<float>);

KVPoint_<float> GetTemplateDistance2stripL();  // template top-left minus strip origin
KVPoint_<float> GetTemplateDistance2stripR();
KVPoint_<float> GetouterTemplateDistance2stripL();
KVPoint_<float> GetouterTemplateDistance2stripR();
KVPoint_<float> GetTemplatePosL();  // template top-left in frame pixels
KVPoint_<float> GetTemplatePosR();
KVPoint_<float> GetouterTemplatePosL();
KVPoint_<float> GetouterTemplatePosR();
KVPoint_<float> GetTemplateSize();  // (side, side)
KVRect_<int> GetLeftTemplate();     // corner-template rectangles: nothing sets them, (0, 0, 0, 0)
KVRect_<int> GetRightTemplate();
int GetTemplatesSaved();            // ring slots filled since the last detection (0 before any)
char GetMatOrderLast();             // ring slot the next rotation overwrites, 'A'..'E'
const CornerTemplateSet& GetCornerTemplates(Corner c, VLEye eye);
// The pending slot of one eye, writable so that a caller can fill it before a
// rotation; null before the first successful pass of that corner kind.
unsigned char* GetPendingTemplate(Corner c, VLEye eye);

// Search radius of the strip-point tracking (2 or 3; initial value 2).
int GetMovementSize();
void SetMovementSize(int m);
