#include "sticker.h"

#include <cmath>

namespace kvtest {

using P3 = KVPoint3D_<float>;

const P3 kStickerMarks[3] = {P3(-1.5f, 0, 0), P3(1.5f, 0, 0), P3(0, -2.598076f, 0)};

P3 rotate(const P3& v, double angle, P3 axis) {
    axis = axis.unit();
    const double c = std::cos(angle), s = std::sin(angle);
    const double d = axis.x * v.x + axis.y * v.y + axis.z * v.z;
    const P3 cross(axis.y * v.z - axis.z * v.y, axis.z * v.x - axis.x * v.z, axis.x * v.y - axis.y * v.x);
    return P3(static_cast<float>(v.x * c + cross.x * s + axis.x * d * (1 - c)),
              static_cast<float>(v.y * c + cross.y * s + axis.y * d * (1 - c)),
              static_cast<float>(v.z * c + cross.z * s + axis.z * d * (1 - c)));
}

}  // namespace kvtest
