// 3Dfunctions: vector arithmetic on the double-precision Vertex3D and the
// dot and cross products of KVPoint3D_<float>.
//
// Pure functions of their arguments, no state; any thread. The functions that
// take a pointer change the vector in place. Angles are radians.
#pragma once

#include "global.h"

// The Vertex3D (x, y, z).
Vertex3D Vertex3DMake(double x, double y, double z);
// Negates x, y and z in place.
void Vector3DFlip(Vertex3D* v);
Vertex3D Vector3DAdd(Vertex3D a, Vertex3D b);
Vertex3D Vector3DMultiplyWithConst(Vertex3D v, double c);
double Vector3DDotProduct(Vertex3D a, Vertex3D b);
// The squares summed in double, the root taken in single precision.
double Vector3DMagnitude(Vertex3D v);
// In place: each component divided by the magnitude; a zero vector becomes
// (1, 0, 0).
void Vector3DNormalize(Vertex3D* v);
// acos of dot(a, b) / (|a| |b|), in single precision. Rounding can carry the
// quotient of two parallel vectors just past +-1; it is held to -1..1 so that
// they give 0 or pi. A zero vector gives a non-number (there is no angle).
double Vector3DAngleBetweenVectors(Vertex3D a, Vertex3D b);
// In place: rotates v by `angle` about `axis` (normalised first; a zero axis
// normalises to (1, 0, 0)), right-handed.
void Vector3DRotateAroundVector(Vertex3D* v, double angle, Vertex3D axis);
// (atan(x / z), atan(y / z)): the angles at which the camera sees the vector.
KVPoint_<double> calculateAngleOfVector(Vertex3D v);

// a.x b.x + a.y b.y + a.z b.z in single precision.
float calcDotProduct(KVPoint3D_<float> a, KVPoint3D_<float> b);
// (a.y b.z - a.z b.y, a.z b.x - a.x b.z, a.x b.y - a.y b.x).
KVPoint3D_<float> calcCrossProduct(KVPoint3D_<float> a, KVPoint3D_<float> b);
