// FramePixels: view positions in frame pixels.
#include "FramePixels.h"

#include <cmath>

// Each case applies the header's table to a point in double, so subtracting from the last column
// or row stays exact. For W = 640, H = 480 and orientation 3, view (10, 20) maps to frame (619,
// 469).
KVPoint_<double> viewToFramePoint(KVPoint_<double> v, int frameWidth, int frameHeight, int orientation) {
    const double lastColumn = static_cast<double>(frameWidth) - 1.0;
    const double lastRow = static_cast<double>(frameHeight) - 1.0;
    switch (orientation) {
    case OrientationPortrait: return {v.y, v.x};
    case OrientationLandscape: return {v.x, lastRow - v.y};
    case OrientationPortraitFlipped: return {lastColumn - v.y, lastRow - v.x};
    case OrientationLandscapeFlipped: return {lastColumn - v.x, v.y};
    default: return v;
    }
}

// Sizes are widened to long long before x + width or y + height is formed. For orientation 2 with
// H = 480, rows 20..59 of r (y 20, height 40) become y = 480 - 60 = 420, covering rows 420..459.
KVRect_<int> viewToFrameRect(const KVRect_<int>& r, int frameWidth, int frameHeight, int orientation) {
    // The first pixel and the last one (x + width - 1, y + height - 1) map onto
    // the first and the last pixel of the frame rectangle, for any size.
    const long long x = r.x, y = r.y, w = r.width, h = r.height;
    const long long W = frameWidth, H = frameHeight;
    const auto rect = [](long long fx, long long fy, long long fw, long long fh) {
        return KVRect_<int>(static_cast<int>(fx), static_cast<int>(fy), static_cast<int>(fw), static_cast<int>(fh));
    };
    switch (orientation) {
    case OrientationPortrait: return rect(y, x, h, w);
    case OrientationLandscape: return rect(x, H - (y + h), w, h);
    case OrientationPortraitFlipped: return rect(W - (y + h), H - (x + w), h, w);
    case OrientationLandscapeFlipped: return rect(W - (x + w), y, w, h);
    default: return r;
    }
}

// An eye counts as found only at a status of QPEXIrisFound or above. The strip and corner are
// mapped whether or not the centre is usable.
QPEXEye frameEyeOf(const ViewEye& eye, float diameter, int frameWidth, int frameHeight, int orientation) {
    QPEXEye e;
    e.status = eye.status;
    e.found = eye.status >= QPEXIrisFound;
    e.hasCentre = eye.centre.x >= 0.0f && std::isfinite(eye.centre.x) && std::isfinite(eye.centre.y);
    if (e.hasCentre)
        e.centre = viewToFramePoint({eye.centre.x, eye.centre.y}, frameWidth, frameHeight, orientation);
    e.diameter = diameter;
    e.strip = viewToFrameRect(eye.strip, frameWidth, frameHeight, orientation);
    e.corner = viewToFramePoint({eye.corner.x, eye.corner.y}, frameWidth, frameHeight, orientation);
    return e;
}
