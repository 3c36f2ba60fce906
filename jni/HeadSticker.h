// HeadSticker: the three circle marks of a head sticker worn on the forehead
// (a left and a right mark above the eyes, an upper mark above their
// midpoint), found when the eyes are detected and re-measured in every
// tracked frame, and the pose fit of one circle mark of known size.
//
// WHAT THIS MODULE REPRESENTS
//   - findCircles: the detection-time search of the three marks in
//     rectangles placed from the eyes; each mark is measured like an iris (a
//     dark disc whose edge points are fitted with an ellipse) by the accurate
//     routines of the iris localisation, with the circle-mark type.
//   - fixStripPosByCircles: the per-frame re-measurement of the marks in
//     patches predicted from the eye-strip positions, with the strip
//     corrections the marks' displacements suggest.
//   - calcCirclePOSE: a Gauss-Newton fit of the 3-D plane and centre of a
//     circle of known radius to the edge points of its image.
//   The marks travel as CirclesData (upper, left, right); a mark that was not
//   measured in a frame is given with zero semi-axes, which head pose treats
//   as a failed frame.
//
// STATE
//   The marks' measurement records, their offsets from their anchor strips
//   and the working mark diameter persist from one detection to the next
//   (file-level globals below). The pipeline's head-sticker switch decides
//   whether detection, tracking and head pose call into this module.
//
// THREAD SAFETY
//   Frame thread only, during a processing call.
//
// FAILURES
//   As values: a null frame store or an eye record without a size gives empty
//   marks (every field zero); the fits refuse too few points and stop on
//   non-finite values.
#pragma once

#include "global.h"

#include <opencv2/core.hpp>

#include <vector>

class Serializer;

// Head-sticker tracking is active: face detection, the tracker and the
// driver call into this module only while it is set. False at start; the
// driver sets it for each frame from the host's QPEXsetHeadStickerActive.
extern bool head_sticker_active;

// --- Process-wide mark state ---------------------------------------------------

extern IrisData dataUpperCircle, dataLeftCircle, dataRightCircle;
extern KVPoint_<float> upperCircleDistance2stripMean;  // upper mark - right strip position
extern KVPoint_<float> leftCircleDistance2stripL;      // left mark - left strip position
extern KVPoint_<float> rightCircleDistance2stripR;     // right mark - right strip position
extern std::vector<cv::Point2f> UpperCircleEdgePoints, LeftCircleEdgePoints, RightCircleEdgePoints;
extern CirclesData paintCirclesData;  // display copy of the marks
// Display copies of each mark's ellipse: centre x, y, semi-axes, angle (degrees).
extern float EllipseParamUpper[5], EllipseParamLeft[5], EllipseParamRight[5];
// The working mark diameter in pixels, set by findCircles.
float getCircleDiameter();

// --- Finding and following the marks -------------------------------------------

// Detection-time search of the three marks around the detected eyes; stores
// the records and the anchors to the strip positions (top-left corners).
CirclesData findCircles(Serializer* frame, EyesData eyes, KVPoint_<float> leftStrip, KVPoint_<float> rightStrip);
// Per-frame re-measurement at the positions predicted from the new strip
// positions: the returned movement holds the strip corrections (points 0 and
// 1, rounded), the left and right displacements (points 4 and 5), the upper
// displacement (sparePoint) and the marks (circles).
StripMovement fixStripPosByCircles(Serializer* frame, KVPoint_<float> leftStrip, KVPoint_<float> rightStrip);

// The three search rectangles of findCircles (upper, left, right) for a
// reference iris diameter D (truncated) and the two iris centres.
void circleSearchRects(float referenceIrisDiameter, KVPoint_<float> leftIris, KVPoint_<float> rightIris,
                       KVRect_<int>& upper, KVRect_<int>& left, KVRect_<int>& right);
// The side of the square patch a mark is re-measured in: an even number near
// 1.4 mark diameters.
int circlePatchSide(float circleDiameter);
// A displacement rounded to whole pixels, halves away from zero.
KVPoint_<float> roundedCorrection(KVPoint_<float> displacement);

// --- Circle-mark pose fit ------------------------------------------------------------

// A circle in space: centre, plane {X : planeVector . X = -1} and radius (cm).
struct CircleRotationData {
    KVPoint3D_<float> centre;
    KVPoint3D_<float> planeVector;
    float radius{};
};

// Gauss-Newton fit of the circle's plane vector and centre to its edge
// points (pixel offsets from the frame centre), S the reciprocal focal
// length in pixels. Takes at most maxSteps - 1 steps; `iterations` is the
// count of evaluations that did not meet the stop rule, plus one. False
// (result = initial, iterations 0) for fewer than 5 points, which leave the
// least-squares system under-determined; false also when it stopped on a
// non-finite value (result = the last finite vector).
bool calcCirclePOSE(std::vector<KVPoint_<float>> points, CircleRotationData initial, float S, int maxSteps,
                    CircleRotationData& result, int& iterations);
// Residuals ((m + 1) x 1) and Jacobian ((m + 1) x 6) at x = (n, c).
void fillMatrices(const std::vector<KVPoint_<float>>& points, const cv::Mat& x, float radius, float S, cv::Mat& F,
                  cv::Mat& J);
// Row i of the above (1 x 1 and 1 x 6).
void fillMatricesOnePoint(const std::vector<KVPoint_<float>>& points, const cv::Mat& x, float radius, float S, int i,
                          cv::Mat& F, cv::Mat& J);
