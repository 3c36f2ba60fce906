// EyeCorner60: the 60-point strip tracking, which refines the strip movement
// the tracker's strip scan found with small grey feature points.
//
// Small grey feature points laid over the two eye strips refine the strip
// movement that the tracker's strip scan found. find60Points chooses about 70
// points (a grid of cells over the strip area, the cells over the irises left
// out, in each cell the pixel with the strongest local brightness change, the
// weakest points dropped) and keeps a 3x3 grey template per point.
// track60Points, once per tracked frame, predicts each point with the scan's
// movement, scores every offset within +-m pixels by the 3x3 sum of absolute
// differences, lets the points vote and returns the winning residual offset
// as a correction for both strips. The templates follow the image by a fifth
// of the difference per frame.
//
// Only points whose whole window lies inside the frame take part; nothing is
// read outside the frame. With no point taking part (no points chosen, the
// usual case: nothing in the pipeline calls find60Points) the correction is
// (0, 0) and the flag is clear.
//
// STATE
//   The chosen points, their cells, their 3x3 templates and the window table,
//   forgotten by initEyeCorner; the search radius and the corner search's mode
//   are read from the corner module (GetMovementSize, GetEyeCornerTrackingMode).
//
// THREAD SAFETY
//   Frame thread only; no locks.
#pragma once

#include "global.h"

#include <opencv2/core.hpp>
#include <opencv2/core/types_c.h>  // CvRect: OpenCV's plain {x, y, width, height}

#include <vector>

class Serializer;

// Forgets the strip-point tracking's windows, points and point templates
// (called when face detection is built). The corner search's corners and
// corner templates are not touched.
void initEyeCorner();
// The same: forgets the points, their cells, templates and windows.
void forgetStripPoints();

// Halves toward zero: 2.5 -> 2, -2.5 -> -2, 2.6 -> 3. Non-finite or
// out-of-int-range values give 0.
int round_int(double v);

// a's x, width reaching to b's right edge, the two rows spanned vertically.
CvRect combineRects(CvRect a, CvRect b);
// False when the rectangles are apart; touching rectangles overlap.
bool haveOverlap(CvRect a, CvRect b);
// The working area: an 8 x 6 grid of `step`-pixel units (4 x 6 for one eye,
// by the mode of the last corner search) centred on the strips, clamped to
// the frame.
CvRect createStripAreaRect(KVPoint_<float> leftOrigin, KVPoint_<float> rightOrigin, KVPoint_<float> leftSize,
                           KVPoint_<float> rightSize, int step, FSize frameSize);
// The pixel of `cell` with the largest sum of 3-pixel row and column
// differences, in the coordinates of `bordered` (the cell with a one-pixel
// border, one channel 8 bit). {(0, 0), 0} for a flat cell, or when `bordered`
// is smaller than the bordered cell.
PointWithVal findHighestDif(CvRect cell, const cv::Mat& bordered, char unused);

// Chooses the feature points and their templates on the grey frame (one
// channel 8 bit); n is the size unit in pixels (the area is 8n x 6n, each
// iris masked by 2n x n). An area too small for cells of one pixel, an empty
// or non-8-bit frame, or n < 1 leaves no points.
void find60Points(cv::Mat frame, FSize frameSize, KVPoint_<float> leftStripOrigin,
                  KVPoint_<float> rightStripOrigin, KVPoint_<float> leftStripSize,
                  KVPoint_<float> rightStripSize, KVPoint_<float> leftIris, KVPoint_<float> rightIris, int n);

// The correction of the strip movement (leftDx, leftDy) / (rightDx, rightDy)
// found by the strip scan: points[0], [1] the main correction of the left and
// right strip, [2], [3] the second one, [4], [5] the main one for the corner
// bases; `moved` when at least 30 % of the points voted for the winner. The
// second size and the float are not used. Non-finite or absurd movements
// (beyond a million pixels) change nothing and give no correction.
StripMovement track60Points(Serializer* frame, float leftDx, float leftDy, float rightDx, float rightDy,
                            KVPoint_<float> leftStripPos, KVPoint_<float> rightStripPos,
                            KVPoint_<float> stripSize, KVPoint_<float> unusedSize, float unusedIrisSize,
                            IrisTrackingMode mode);

// Has no effect.
void fixStripPosByPoints(cv::Mat, FSize, CvRect);

// Copies of the point lists: X and Y both give the points; the "after" lists
// stay empty; the cells of the last find60Points.
std::vector<PointWithVal> Get60PointsX();
std::vector<PointWithVal> Get60PointsY();
std::vector<PointWithVal> Get60PointsXafter();
std::vector<PointWithVal> Get60PointsYafter();
std::vector<CvRect> GetRects60();
// An empty matrix: nothing fills it.
cv::Mat getFrameOfPoints1();
// The 3x3 template of point i, row by row (empty for an index out of range).
std::vector<int> Get60PointTemplate(int i);
