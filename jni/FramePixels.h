// FramePixels: positions of the upright view in pixels of the frame the host
// handed in, and the eye record of a frame built from them.
//
// WHAT THIS MODULE REPRESENTS
//   The stages work in the oriented ("view") frame; a host thinks in the
//   pixels of its own buffer. View pixel (vx, vy) of orientation o is frame
//   pixel (x, y) of a W x H frame (QPEXConventions.h):
//       o = 1: (vy, vx)                o = 3: (W-1-vy, H-1-vx)
//       o = 2: (vx, H-1-vy)            o = 4: (W-1-vx, vy)
//   Points are mapped in double precision, where every step is exact for the
//   float positions of the stages; rectangles map their covered pixels.
//
// STATE
//   None: functions of their arguments.
//
// THREAD SAFETY
//   Any thread.
#pragma once

#include "QPEXEyes.h"
#include "global.h"

// A view point in frame pixels; returned as it is for an orientation outside 1..4.
KVPoint_<double> viewToFramePoint(KVPoint_<double> v, int frameWidth, int frameHeight, int orientation);
// A view rectangle (pixels x .. x + width - 1, y .. y + height - 1) as the
// frame rectangle of the same pixels: its first and last pixel are the
// mapped first and last pixel of `r` (for an empty `r` too). As it is for an
// orientation outside 1..4.
KVRect_<int> viewToFrameRect(const KVRect_<int>& r, int frameWidth, int frameHeight, int orientation);

// One eye of the view as the eye record gives it.
struct ViewEye {
    KVPoint_<float> centre;  // x < 0 or not finite: no position
    KVRect_<int> strip;
    KVPoint_<float> corner;
    int status = QPEXIrisLost;
};

// The record's eye: the view eye in frame pixels, with `diameter`.
QPEXEye frameEyeOf(const ViewEye& eye, float diameter, int frameWidth, int frameHeight, int orientation);
