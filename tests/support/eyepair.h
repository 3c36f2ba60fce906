// Eye pairs as detection hands them to the two-eye search step, on real
// frames, and the strips the tracker would follow them with: shared by the
// step's tests and its benchmark.
#pragma once

#include "global.h"
#include "testdata.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

class Serializer;

namespace kvtest {

// The left and right eye strips, frame pixels.
struct Strips {
    KVRect_<int> left;
    KVRect_<int> right;
};

// Settings as QPEXInit leaves them for a landscape camera of `size`.
void useCamera(cv::Size size);

KVPoint_<float> toPoint(cv::Point2d p);

// Strips around two irises of size s as detection builds them: 5 s wide and
// 3 s high, each reaching one iris size further towards the other eye.
Strips stripsAround(KVPoint_<float> left, KVPoint_<float> right, int s);

// Makes the strip-relative positions of `eyes` relative to `strips`.
void anchorToStrips(EyesData& eyes, const Strips& strips);

// A found, open eye of diameter d at `centre` (levels 30 / 130, mean darkness 60).
IrisData eyeAt(KVPoint_<float> centre, float d, bool left);
// A fitted pair of such eyes.
EyesData pairAt(KVPoint_<float> left, KVPoint_<float> right, float d);

// The eye pair detection would hand over for irises at `left` and `right` of
// diameter d in the frame `store` holds (`grey` is its upright grey view):
// levels, contrasts, darkest means and strip-template values measured there,
// inner corners 1.22 iris sizes towards the nose, level with the irises.
// `strips` receives the strips around them.
EyesData pairFromIrises(Serializer* store, const cv::Mat& grey, KVPoint_<float> left, KVPoint_<float> right, float d,
                        Strips& strips);

// Moves a strip by the image motion between two grey frames, as the tracker
// follows its strips: the strip's content is matched within 8 pixels.
KVRect_<int> followStrip(const cv::Mat& before, const cv::Mat& now, KVRect_<int> strip);

// The usable reference rows of one source.
std::vector<IrisReference> referencesOf(const std::string& source);

}  // namespace kvtest
