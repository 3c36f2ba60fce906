// SharedMath: the angle, distance and statistics functions that the
// interpretation stage, the head pose, the 3-D eye model, the update filter
// and the finalizer share.
//
// STATE
//   The point density (cm per screen point) that the cm <-> point
//   conversions read, 0 until the interpretation stage's set-up gives it.
//
// THREAD SAFETY
//   Pure apart from the point density and Settings. The point density may be
//   set from another thread than the one that reads it, so it is kept in an
//   atomic.
#pragma once

#include "global.h"

#include <vector>

// --- Angles and distances --------------------------------------------------

// The angles (radians) at which the camera sees virtual-frame pixel p, from
// Settings::frameDimensions (half sides in integer division) and
// Settings::fieldOfView, in single precision.
KVPoint_<double> calculateAngleOfPointInFrame(KVPoint_<float> p);
// The offset in cm from the camera of the screen point at fraction q of the
// screen (Settings::deviceDimensions, Settings::cameraLocationOnDevice).
KVPoint_<double> calculateVectorFromPercentageOnScreen(KVPoint_<double> q);
// Law of cosines: the side opposite `angle` between sides side1 and side2.
float calculateEdgeInFrontOfAngle(float angle, float side1, float side2);
// Law of sines: the angle opposite `side`, asin(side sin(angle) / edge); a
// non-number when no such triangle exists.
float calculateAngleInFrontOfEdge(float side, float edge, float angle);
// Per axis: the angle opposite the given side in the triangle with the given
// angle and the vector's projection onto the x-z (y-z) plane.
KVPoint_<double> calculateAnglesInFrontOfEdge(KVPoint_<double> sides, KVPoint_<double> angles, Vertex3D v);
// For a >= 0: pi - a when a < pi/2, else a; for a < 0: -pi - a when a > -pi/2,
// else a.
double getObtuseAngle(double a);
// (slope, intercept) of the line through a and b; a vertical line gives
// infinities.
KVPoint_<float> lineFromTwoPoints(KVPoint_<float> a, KVPoint_<float> b);
// 1 for v > 0, -1 for v < 0, otherwise 0 (also -0 and a non-number).
int sign(float v);
// Centimetres to screen points with the interpretation stage's point density.
float cmOnDeviceToPointsOnDevice(float cm);
// Screen points to centimetres, each component in double.
KVPoint_<double> pointOnDeviceToCmOnDevice(KVPoint_<double> p);
// sqrt(x^2 + y^2) in double, returned as float.
float vectorMagnitude(KVPoint_<float> p);

// The point density the conversions above read, cm per screen point (0 until
// set): the interpretation stage sets it at its set-up.
void ILsetPointDensity(float cmPerPoint);
float ILgetPointDensity();

// --- Statistics over arrays (single precision) ------------------------------
// An empty input (n < 1, or a null array) has no mean: the averages and
// deviations are then non-numbers, the movement is 0.

float findAverageInArray(const float* a, int n);
// Population deviation about the given mean.
float findStandardDeviationInArray(const float* a, int n, float mean);
// The signed span of the values that are not more than 1.5 deviations above
// the mean: max - min, negative when the maximum comes before the minimum.
float findMovementInArray(const float* a, int n);
KVPoint_<float> findAverageInVector(const std::vector<KVPoint_<float>>& v);
KVPoint_<float> findStandardDeviationInVector(const std::vector<KVPoint_<float>>& v, KVPoint_<float> mean);
