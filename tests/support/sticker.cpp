/*
 * Geometry of the head sticker for tests: the three mark positions, a Rodrigues rotation, and a
 * renderer that paints the marks as a pinhole camera sees them. drawStickerMarks projects each
 * mark with the pose and imageOffset to bound the pixels worth testing. For every pixel in that
 * box it casts 16 rays and meets each with the sticker's plane. It maps the hit back to head
 * coordinates with toHead and counts the hits within 0.75 cm of a drawn mark.
 */
#include "sticker.h"

#include <algorithm>
#include <cmath>

namespace kvtest {

using P3 = KVPoint3D_<float>;

// Left and right marks 3 cm apart on the x axis, and the upper one at y = -3·√3/2 (negative y is
// up in the image), so every side is 3 cm.
const P3 kStickerMarks[3] = {P3(-1.5f, 0, 0), P3(1.5f, 0, 0), P3(0, -2.598076f, 0)};

P3 rotate(const P3& v, double angle, P3 axis) {
    axis = axis.unit();
    const double c = std::cos(angle), s = std::sin(angle);
    // Rodrigues' formula: v cos + (axis × v) sin + axis (axis · v)(1 - cos), where d is the dot
    // product and cross the cross product.
    const double d = axis.x * v.x + axis.y * v.y + axis.z * v.z;
    const P3 cross(axis.y * v.z - axis.z * v.y, axis.z * v.x - axis.x * v.z, axis.x * v.y - axis.y * v.x);
    return P3(static_cast<float>(v.x * c + cross.x * s + axis.x * d * (1 - c)),
              static_cast<float>(v.y * c + cross.y * s + axis.y * d * (1 - c)),
              static_cast<float>(v.z * c + cross.z * s + axis.z * d * (1 - c)));
}

void drawStickerMarks(cv::Mat& img, const StickerPose& pose, float s, KVPoint_<float> centre, const bool drawn[3]) {
    // The sticker plane's normal in camera coordinates. pose.t lies on the plane, so its points X
    // satisfy normal · X = normal · t.
    const P3 normal = rotate(P3(0, 0, 1), pose.angle, pose.axis);
    // Only the neighbourhood of the marks needs the exact test.
    int x0 = img.cols, x1 = 0, y0 = img.rows, y1 = 0;
    for (const P3& m : kStickerMarks) {
        const KVPoint_<float> p = imageOffset(pose.apply(m), s) + centre;
        // A mark's 0.75 cm radius in pixels at its depth, plus an 8-pixel margin. At z = 50 with s
        // = 0.001 that is 0.75 / 0.1 = 7 pixels, so reach is 15.
        const int reach = static_cast<int>(0.75f / (2 * s * pose.apply(m).z)) + 8;
        x0 = std::min(x0, static_cast<int>(p.x) - reach);
        x1 = std::max(x1, static_cast<int>(p.x) + reach);
        y0 = std::min(y0, static_cast<int>(p.y) - reach);
        y1 = std::max(y1, static_cast<int>(p.y) + reach);
    }
    constexpr int kSub = 4;
    constexpr int kMarkLevel = 50;
    const int channels = img.channels();
    for (int y = std::max(0, y0); y < std::min(img.rows, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(img.cols, x1); ++x) {
            int dark = 0;
            for (int sy = 0; sy < kSub; ++sy)
                for (int sx = 0; sx < kSub; ++sx) {
                    // Sub-sample centres inside the pixel, taking pixel x to span x - 0.5 to x +
                    // 0.5, measured from the image centre.
                    const float px = static_cast<float>(x) - 0.5f + (static_cast<float>(sx) + 0.5f) / kSub - centre.x;
                    const float py = static_cast<float>(y) - 0.5f + (static_cast<float>(sy) + 0.5f) / kSub - centre.y;
                    // The camera ray through the sub-sample at depth 1, the inverse of
                    // imageOffset.
                    const P3 ray(2 * s * px, 2 * s * py, 1);
                    // Scales the ray so that it meets the plane normal · X = normal · t.
                    const float t = normal.scalar_prod(pose.t) / normal.scalar_prod(ray);
                    const P3 head = pose.toHead(ray * t);
                    for (int i = 0; i < 3; ++i)
                        if (drawn[i] && (head - kStickerMarks[i]).magnitude() <= 0.75f) ++dark;
                }
            unsigned char* px = img.ptr<unsigned char>(y) + static_cast<std::ptrdiff_t>(x) * channels;
            for (int c = 0; c < channels; ++c)
                px[c] = static_cast<unsigned char>(px[c] - ((px[c] - kMarkLevel) * dark) / (kSub * kSub));
        }
}

}  // namespace kvtest
