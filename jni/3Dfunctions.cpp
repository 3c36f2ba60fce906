/*
 * Double-precision Vertex3D vector arithmetic, and single-precision dot and cross products for
 * KVPoint3D_<float>. The functions are free and stateless, and they build on one another.
 * Vector3DNormalize divides by Vector3DMagnitude, and rotation normalises its axis through it. The
 * angle function combines the dot product with both magnitudes. Because the magnitude takes its
 * root in float, all three carry single-precision error.
 */
#include "3Dfunctions.h"

#include <algorithm>
#include <cmath>

Vertex3D Vertex3DMake(double x, double y, double z) {
    Vertex3D v;
    v.x = x;
    v.y = y;
    v.z = z;
    return v;
}

void Vector3DFlip(Vertex3D* v) {
    if (v == nullptr) return;
    v->x = -v->x;
    v->y = -v->y;
    v->z = -v->z;
}

Vertex3D Vector3DAdd(Vertex3D a, Vertex3D b) { return Vertex3DMake(a.x + b.x, a.y + b.y, a.z + b.z); }

Vertex3D Vector3DMultiplyWithConst(Vertex3D v, double c) { return Vertex3DMake(v.x * c, v.y * c, v.z * c); }

double Vector3DDotProduct(Vertex3D a, Vertex3D b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

double Vector3DMagnitude(Vertex3D v) {
    const double squares = v.x * v.x + v.y * v.y + v.z * v.z;
    // The sum is narrowed to float before the root, so the result has only float accuracy even
    // though the inputs are double.
    return static_cast<double>(std::sqrt(static_cast<float>(squares)));
}

void Vector3DNormalize(Vertex3D* v) {
    if (v == nullptr) return;
    const double magnitude = Vector3DMagnitude(*v);
    // Only an exact zero takes the fallback, which keeps the divisions below finite.
    if (magnitude == 0.0) {
        *v = Vertex3DMake(1.0, 0.0, 0.0);
        return;
    }
    v->x /= magnitude;
    v->y /= magnitude;
    v->z /= magnitude;
}

double Vector3DAngleBetweenVectors(Vertex3D a, Vertex3D b) {
    const double quotient = Vector3DDotProduct(a, b) / (Vector3DMagnitude(a) * Vector3DMagnitude(b));
    // A zero vector makes the quotient non-finite, so the clamp is skipped and acos returns a
    // non-number.
    float cosine = static_cast<float>(quotient);
    // The magnitudes are rounded to float: parallel vectors can land just past 1.
    if (std::isfinite(cosine)) cosine = std::clamp(cosine, -1.0f, 1.0f);
    return static_cast<double>(std::acos(cosine));
}

void Vector3DRotateAroundVector(Vertex3D* v, double angle, Vertex3D axis) {
    if (v == nullptr) return;
    Vector3DNormalize(&axis);
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1.0 - c;
    const double ux = axis.x, uy = axis.y, uz = axis.z;
    const double x = v->x, y = v->y, z = v->z;
    // This is Rodrigues' rotation matrix with t = 1 - cos. x, y and z are copied first because v
    // is overwritten row by row. Example: axis (0, 0, 1), angle pi/2, v (1, 0, 0) gives c 0, s 1,
    // t 1, and v becomes (0, 1, 0).
    v->x = (c + ux * ux * t) * x + (ux * uy * t - uz * s) * y + (ux * uz * t + uy * s) * z;
    v->y = (uy * ux * t + uz * s) * x + (c + uy * uy * t) * y + (uy * uz * t - ux * s) * z;
    v->z = (uz * ux * t - uy * s) * x + (uz * uy * t + ux * s) * y + (c + uz * uz * t) * z;
}

KVPoint_<double> calculateAngleOfVector(Vertex3D v) {
    // Each angle uses its own ratio to z, so (1, 0, 1) gives (pi/4, 0).
    return KVPoint_<double>(std::atan(v.x / v.z), std::atan(v.y / v.z));
}

float calcDotProduct(KVPoint3D_<float> a, KVPoint3D_<float> b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

KVPoint3D_<float> calcCrossProduct(KVPoint3D_<float> a, KVPoint3D_<float> b) {
    return KVPoint3D_<float>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}
