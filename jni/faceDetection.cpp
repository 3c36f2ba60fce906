// faceDetection: whole-frame detection and detection in given eye strips.
#include "faceDetection.h"

#include "EyeCorner.h"
#include "EyeCorner60.h"
#include "EyesSearchAids.h"
#include "EyesSearchStep.h"
#include "FaceXml.h"
#include "HeadSticker.h"
#include "IrisSearch.h"
#include "IrisSearchDetect.h"
#include "NoseSeeker.h"
#include "Notification.h"
#include "Serializer.h"
#include "Settings.h"
#include "frontalEyesXml.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

// Set to false the first time faceDetect runs while notifications are active, so
// NotificationFirstGrab gets pixels only once. It stays true while ActivateNotification is off.
bool b_FirstGrab = true;

namespace {

// Used for the π − a term of upperLidAngle and to turn degrees into radians in
// predictInnerCorners.
constexpr double kPi = 3.14159265359;
// Detection works on at most this many pixels along the frame's longer side.
constexpr int kMaxDetectionSide = 640;
// Cascade parameters of both searches: Canny pruning, biggest object only,
// rough search.
constexpr double kCascadeScaleFactor = 1.2;
// A hit needs 5 neighbouring detections in the face search but only 2 in the eye-pair search,
// which runs only after the face search found nothing.
constexpr int kFaceNeighbours = 5;
constexpr int kEyePairNeighbours = 2;
constexpr int kCascadeFlags = kvhaar::DO_CANNY_PRUNING | kvhaar::FIND_BIGGEST_OBJECT | kvhaar::DO_ROUGH_SEARCH;

// Euclidean length, used for corner-to-corner and prediction-to-corner distances.
float length(KVPoint_<float> p) { return std::sqrt(p.x * p.x + p.y * p.y); }

// An eye is used unless the mode tracks only the other eye. This lets the corner check require a
// found corner only for the eyes in use.
bool usesLeftEye(IrisTrackingMode mode) { return mode != TrackingRightOnly; }
bool usesRightEye(IrisTrackingMode mode) { return mode != TrackingLeftOnly; }

// The detection image's pixels for the alert logic, which reads them as an
// image of Settings::frameDimensions / scale; null (lighting counted as
// normal) when the image has another size or layout.
const unsigned char* alertPixels(const cv::Mat& image, int scale) {
    // Returns null for an empty image, a scale below 1, anything other than one 8-bit channel, or
    // non-continuous memory.
    if (image.empty() || scale < 1 || image.type() != CV_8UC1 || !image.isContinuous()) return nullptr;
    const KVSize_<int> fs = Settings::frameDimensions;
    // The size must match the integer division exactly. For example, with frame dimensions
    // 1280×720 and scale 2, only a 640×360 image is accepted.
    if (image.cols != fs.width / scale || image.rows != fs.height / scale) return nullptr;
    return image.data;
}

}  // namespace

// ===========================================================================
// Steps of faceDetect
// ===========================================================================

DetectionSize detectionSize(int realFrameWidth, int realFrameHeight) {
    // Width or height zero or negative yields a default-built DetectionSize. The caller only
    // serialises a frame when scale is positive.
    DetectionSize d;
    if (realFrameWidth <= 0 || realFrameHeight <= 0) return d;
    d.width = realFrameWidth;
    d.height = realFrameHeight;
    // Halves at most once. 1280×720 becomes 640×360 with scale 2. 1920×1080 becomes 960×540, still
    // with scale 2. 800×600 or smaller stays at scale 1.
    if (std::max(d.width, d.height) > kMaxDetectionSide) {
        d.width /= 2;
        d.height /= 2;
    }
    // Halving can reach zero, for example a 1×1000 frame, which is refused like an invalid size.
    if (d.width <= 0 || d.height <= 0) return DetectionSize{};
    // Integer division: a 1281-wide frame halves to 640 and gets scale 2.
    d.scale = realFrameWidth / d.width;
    return d;
}

// Works in place on single-channel 8-bit images only and leaves others untouched. It dims to 40%,
// boosts detail as 1.4·g − blur (σ 3) with 8-bit saturation, multiplies by 9 and remaps through
// the CustomFadingArrayDetect table. Example: a flat area of value 100 becomes 40, then 1.4·40 −
// 40 = 16, then 144, then curve[144].
void enhanceForDetection(cv::Mat& grey) {
    if (grey.empty() || grey.type() != CV_8UC1) return;
    cv::Mat g = grey * 0.4;
    cv::Mat b;
    cv::GaussianBlur(g, b, cv::Size(0, 0), 3.0, 3.0, cv::BORDER_REFLECT_101);
    cv::addWeighted(g, 1.4, b, -1.0, 0.0, b);
    g = b * 9.0;
    cv::Mat curve(1, 256, CV_8UC1);
    // Each table entry is clamped to 0..255 before it goes into the lookup row.
    for (int v = 0; v < 256; ++v) curve.at<unsigned char>(v) = cv::saturate_cast<unsigned char>(static_cast<int>(CustomFadingArrayDetect[v]));
    cv::LUT(g, curve, grey);
}

// The border is a quarter of the longer side and is written even for an empty image, which returns
// an empty Mat. A 640×360 image gets border 160 and becomes 960×680. Windows can therefore reach
// past the frame edge; regionsInFrame subtracts the border again.
cv::Mat addBlackBorder(const cv::Mat& image, int& border) {
    border = std::max(image.rows, image.cols) / 4;
    cv::Mat bordered;
    if (image.empty()) return bordered;
    cv::copyMakeBorder(image, bordered, border, border, border, border, cv::BORDER_CONSTANT, cv::Scalar(0));
    return bordered;
}

// About 26.7% of the shorter bordered side. For 960×680 the minimum face is 181×181.
int minimumFaceSize(cv::Size bordered) {
    return static_cast<int>(std::min(bordered.height, bordered.width) * 0.26666666666666666);
}

// Derived from the face minimum k. k = 181 gives a minimum eye pair of 134×62.
cv::Size minimumEyePairSize(int k) {
    return cv::Size(static_cast<int>(k * 0.7428571428571429), static_cast<int>(k * 0.34285714285714286));
}

// Largest area wins and the first one wins a tie. An empty list gives −1. Areas are computed in
// long long so large width × height cannot overflow int.
int chooseWinningRectangle(const std::vector<cv::Rect>& rectangles) {
    int best = -1;
    long long bestArea = -1;
    for (std::size_t i = 0; i < rectangles.size(); ++i) {
        const long long area = static_cast<long long>(rectangles[i].width) * rectangles[i].height;
        if (area > bestArea) {
            bestArea = area;
            best = static_cast<int>(i);
        }
    }
    return best;
}

// An eye-pair hit is widened to a square face 1.3× its width, shifted left by width/7 and up by
// height/2. Pair (100,200,140,60) gives face (80,170,182,182) and eye region (111,220,116,33). A
// face hit keeps the rectangle; face (0,0,200,200) gives eye region (40,65,121,35).
FaceRegions regionsFromRectangle(cv::Rect r, DetectionKind kind) {
    FaceRegions out;
    if (kind == DetectionEyePair) {
        const int side = static_cast<int>(r.width * 1.3);
        out.face = KVRect_<int>(r.x - r.width / 7, r.y - r.height / 2, side, side);
        out.eyeRegion = KVRect_<int>(r.x + r.width / 12, static_cast<int>(r.y + r.height * 5.5 / 16.0),
                                     static_cast<int>(r.width / 1.2), static_cast<int>(r.height * 5 / 9.0));
    } else {
        out.face = KVRect_<int>(r.x, r.y, r.width, r.height);
        out.eyeRegion = KVRect_<int>(r.x + r.width / 5, static_cast<int>(r.y + r.height * 6.5 / 20.0),
                                     static_cast<int>(r.width / 1.65), static_cast<int>(r.height / 5.7));
    }
    return out;
}

// Both rectangles lose the border offset and are scaled back to frame pixels. Border 160 with
// scale 2 maps eye region (271,380,116,33) to (222,440,232,66). Only the face is intersected with
// the frame rectangle; the eye region may lie partly outside.
FaceRegions regionsInFrame(const FaceRegions& bordered, int border, int scale, int vw, int vh) {
    FaceRegions out;
    const KVRect_<int>& e = bordered.eyeRegion;
    out.eyeRegion = KVRect_<int>((e.x - border) * scale, (e.y - border) * scale, e.width * scale, e.height * scale);
    const KVRect_<int>& f = bordered.face;
    out.face = KVRect_<int>(f.x - border, f.y - border, f.width, f.height) * static_cast<float>(scale);
    out.face.intersect(KVRect_<int>(0, 0, vw - 1, vh - 1));
    return out;
}

// The left strip starts 1/24 into the eye region and is clamped at 0. Both strips share y, width
// and height.
EyeStripPair deriveEyeStrips(KVRect_<int> eyeRegion, int vw) {
    const KVRect_<int>& E = eyeRegion;
    EyeStripPair s;
    s.left.x = std::max(0, E.x + E.width / 24);
    s.left.y = E.y;
    s.left.height = E.height;
    // A clamped start, meaning the region touches or crosses the left edge, switches to frame
    // fractions: width 0.4·vw, with the right strip at 0.6·vw.
    if (s.left.x == 0) {
        s.left.width = static_cast<int>(vw * 0.8 / 2.0);
        s.right.x = static_cast<int>(vw * 0.6);
    } else {
        // Region x 240, width 240 gives a left strip at 250 that is 80 wide, and a right strip at
        // 250 + 140 = 390.
        s.left.width = E.width * 8 / 24;
        s.right.x = s.left.x + E.width * 14 / 24;
    }
    s.right.y = s.left.y;
    s.right.width = s.left.width;
    s.right.height = s.left.height;
    return s;
}

// Region width / 8.5, or / 7.7 when the region spans more than 86% of the frame width. A width of
// 240 gives about 28.2.
float expectedIrisDiameter(KVRect_<int> eyeRegion, int vw) {
    const float w = static_cast<float>(eyeRegion.width);
    if (vw > 0 && w / static_cast<float>(vw) > 0.86f) return w / 7.7f;
    return w / 8.5f;
}

// ===========================================================================
// Steps of faceDetectWithStrip
// ===========================================================================

bool stripsFitFrame(KVRect_<int> left, KVRect_<int> right, int vw, int vh, float d) {
    // Right and bottom edges must stay strictly inside the frame. The sums are done in long long
    // so huge widths cannot wrap.
    auto inside = [vw, vh](const KVRect_<int>& r) {
        return r.x >= 0 && r.y >= 0 && static_cast<long long>(r.x) + r.width < vw &&
               static_cast<long long>(r.y) + r.height < vh;
    };
    // A diameter wider than the frame (or inf / NaN) is a corrupt strip record:
    // refused before it is ever converted to int or used to size a patch.
    return inside(left) && inside(right) && d > 10.0f && d <= static_cast<float>(vw);
}

// The allowed side is 2 × (eye distance ÷ iris diameter, in cm) × d × (1 + variance), with
// variance clamped to 0..1 and NaN taken as 0. With the default 5.2 ratio, d 20 and variance 0.5,
// each strip may be at most 312 px in width and height.
bool stripsAnEyeCanFill(KVRect_<int> left, KVRect_<int> right, float diameter, float variance) {
    // A diameter of zero or less falls back to a quarter of the left strip width, using integer
    // division. A NaN diameter passes through and is refused on the next line.
    const double d = diameter <= 0.0f ? static_cast<double>(left.width / 4) : static_cast<double>(diameter);
    if (std::isnan(d)) return false;
    double eyesApart = static_cast<double>(Settings::distanceBetweenEyesCm) / Settings::irisDiameterCm;
    if (!std::isfinite(eyesApart) || eyesApart <= 0.0) eyesApart = 6.5 / 1.25;  // the default body measures
    const double v = std::isfinite(variance) ? std::clamp(static_cast<double>(variance), 0.0, 1.0) : 0.0;
    const double longest = 2.0 * eyesApart * d * (1.0 + v);
    auto fits = [longest](const KVRect_<int>& r) { return r.width <= longest && r.height <= longest; };
    return fits(left) && fits(right);
}

// Pinhole focal length in pixels from the horizontal field of view in radians. Width 1280 with FOV
// 1.0 rad gives about 1171.5.
float focalLengthPixels(int frameWidth, float fovX) {
    return static_cast<float>(frameWidth) / (2.0f * std::tan(fovX / 2.0f));
}

// a is the angle the lid gap subtends at the camera. The result is π − a − asin((eyeball radius +
// distance)·sin a / 1.25). The argument is clamped to [−1, 1] so asin stays defined. A non-finite
// a or argument keeps the previous angle.
float upperLidAngle(float lidGap, float f, float distanceCm, float previous) {
    const double a = std::atan(static_cast<double>(std::fabs(lidGap) / f));
    const double arg = (static_cast<double>(Settings::eyeBallRadiusCm) + distanceCm) * std::sin(a) / 1.25;
    if (!std::isfinite(a) || !std::isfinite(arg)) return previous;
    const double angle = (kPi - a) - std::asin(std::clamp(arg, -1.0, 1.0));
    return static_cast<float>(angle);
}

// The origin is truncated to int. Both strips use the same width and height.
KVRect_<int> RebuiltStrips::left() const {
    return KVRect_<int>(static_cast<int>(leftOrigin.x), static_cast<int>(leftOrigin.y), width, height);
}

KVRect_<int> RebuiltStrips::right() const {
    return KVRect_<int>(static_cast<int>(rightOrigin.x), static_cast<int>(rightOrigin.y), width, height);
}

// c1 and c2 are the top-left corners of s×s boxes centred on the irises. The side W is capped by
// 4s and by the room towards the frame edge, and H by 2s. Example: s 20, left iris (300,200) gives
// W 80, H 40 and left origin (260,170). Right iris (500,200) in a 1280×720 frame gives right
// origin (440,170). Each strip is then 100×60.
RebuiltStrips stripsAroundIrises(KVPoint_<float> leftIris, KVPoint_<float> rightIris, int s,
                                 IrisTrackingMode mode, int vw, int vh) {
    const int half = s / 2;
    const KVPoint_<float> c1(leftIris.x - half, leftIris.y - half);
    const KVPoint_<float> c2(rightIris.x - half, rightIris.y - half);
    RebuiltStrips out;
    int W = 0;
    int H = 0;
    // Truncation of (single-precision difference) + 0.5 in double.
    auto roundedOrigin = [](float centre, int shift) {
        return static_cast<int>(static_cast<double>(centre - static_cast<float>(shift)) + 0.5);
    };
    // Left-using modes size the strips from the left iris's distance to the top-left. Right-only
    // mode sizes them from the right iris's distance to the right and bottom edges. The left
    // origin is then left at its default.
    if (mode != TrackingRightOnly) {
        W = std::min(static_cast<int>(c1.x + 2.0f * s), 4 * s);
        H = std::min(static_cast<int>(c1.y + 1.5 * s), 2 * s);
        out.leftOrigin = KVPoint_<float>(static_cast<float>(std::max(0, roundedOrigin(c1.x, (W - s) / 2))),
                                         static_cast<float>(std::max(0, roundedOrigin(c1.y, (H - s) / 2) - half)));
    } else {
        W = std::min(static_cast<int>(static_cast<float>(vw) - c2.x + 2.0f * s), 4 * s);
        H = std::min(static_cast<int>(vh - c2.y + 1.5 * s), 2 * s);
    }
    // The right origin is moved a further s left, and is limited to vw − W − 2s and vh − H − 2s.
    out.rightOrigin = KVPoint_<float>(static_cast<float>(std::min(roundedOrigin(c2.x, (W - s) / 2) - s, vw - W - 2 * s)),
                                      static_cast<float>(std::min(roundedOrigin(c2.y, (H - s) / 2) - half, vh - H - 2 * s)));
    out.width = W + s;
    out.height = H + s;
    return out;
}

KVPoint_<float> eyeballShifts(float f, float eyeDistance, float dL, float dR, KVPoint_<float> leftIris,
                              KVPoint_<float> rightIris, int vw, bool landscape) {
    // b = atan(2f / eyeDistance) and r = mean diameter / sin b. k converts pixels to centimetres
    // via the iris size, so e is the eyeball radius's cos b component in pixels. The left eye
    // shifts by −e (returned in x) and the right by +e (returned in y).
    const float b = std::atan(2.0f * f / eyeDistance);
    const float r = (dL + dR) / (2.0f * std::sin(b));
    const float k = Settings::irisDiameterCm / r;
    float e = Settings::eyeBallRadiusCm * std::cos(b) / k;
    if (!std::isfinite(e)) e = 0.0f;
    KVPoint_<float> shift(-e, e);
    // In landscape, the shift is dropped for a left iris in the left third or a right iris in the
    // right third of the frame.
    if (landscape) {
        if (leftIris.x < static_cast<float>(vw / 3)) shift.x = 0.0f;
        if (rightIris.x > static_cast<float>(vw * 2 / 3)) shift.y = 0.0f;
    }
    return shift;
}

// Corners are predicted 1.22·s inward from the shifted iris positions. v lowers them more the
// higher the iris sits: dL 22, iris y 180, frame height 720 gives 22·540/1584 ≈ 7.5. The tilt term
// g is added on the left and subtracted on the right; at 10° with eye distance 100 it is about
// −8.7.
CornerPrediction predictInnerCorners(KVPoint_<float> e1, KVPoint_<float> e2, int s, float dL, float leftIrisY,
                                     int frameHeight, float eyeDistance, float eyeLineAngle) {
    const float fh = static_cast<float>(frameHeight);
    float v = dL * (fh - leftIrisY) / (fh * 2.2f);
    if (!std::isfinite(v)) v = 0.0f;
    // The sign comes from the angle truncated to int, so angles between −1 and 0 degrees count as
    // positive.
    const float sigma = static_cast<int>(eyeLineAngle) < 0 ? -1.0f : 1.0f;
    const float g = static_cast<float>(-sigma * eyeDistance * std::sin(eyeLineAngle * kPi / 180.0) / 2.0);
    CornerPrediction p;
    p.left = KVPoint_<float>(e1.x + 1.22f * s, e1.y + v + g);
    p.right = KVPoint_<float>(e2.x - 1.22f * s, e2.y + v - g);
    return p;
}

// One-eye modes always accept. Otherwise the pair is refused when eye distance exceeds 2.2× the
// corner gap: distance 120 with corners 50 apart gives 2.4 and is refused. Coinciding corners
// divide by zero and are refused.
bool cornerPairAccepted(float eyeDistance, KVPoint_<float> leftCorner, KVPoint_<float> rightCorner, bool oneEye) {
    if (oneEye) return true;
    return !(eyeDistance / length(rightCorner - leftCorner) > 2.2f);
}

// The found corner stays if it lies within d/5 of the prediction (4.4 px for d 22) or if the pair
// was accepted.
KVPoint_<float> keptCorner(KVPoint_<float> found, KVPoint_<float> predicted, float d, bool pairAccepted) {
    return (length(predicted - found) < d / 5.0f || pairAccepted) ? found : predicted;
}

// An opening above 30% of the diameter becomes the eye's reference along with its lid strength.
// Otherwise the reference is 70% of the diameter: d 22 with opening 5 gives 15. The eye with the
// stronger lid, or the left on a tie, then lends its opening to the other, whose aux references
// are zeroed.
void setOpeningReferences(EyesData& eyes, float dL, float dR) {
    auto reference = [](EyeOpening& o, float d) {
        if (o.opening > 0.3f * d) {
            o.detectOpening = static_cast<int>(o.opening);
            o.detectLidStrength = o.lidStrength;
        } else {
            o.detectOpening = static_cast<int>(d * 7.0 / 10.0);
        }
    };
    reference(eyes.left.opening, dL);
    reference(eyes.right.opening, dR);
    const bool leftLends = eyes.left.opening.lidStrength >= eyes.right.opening.lidStrength;
    const EyeOpening& lender = leftLends ? eyes.left.opening : eyes.right.opening;
    EyeOpening& other = leftLends ? eyes.right.opening : eyes.left.opening;
    other.opening = lender.opening;
    other.detectOpening = static_cast<int>(lender.opening);
    other.detectLidStrength = other.lidStrength;
    other.detectOpeningAux = 0;
    other.detectLidStrengthAux = 0;
    eyes.opening = lender;
}

// ===========================================================================
// FaceDetection
// ===========================================================================

FaceDetection::FaceDetection(Serializer* frameStore, Blinker* filters) : serializer(frameStore), blinker(filters) {
    // Both cascades load from embedded data. The eye-pair fallback starts enabled.
    faceCascade.load(h_FaceXml, h_FaceXmlCount);
    eyePairCascade.load(h_frontalEyesXml, h_frontalEyesXmlCount);
    eyePairFallback = true;
    initEyeCorner();
}

void FaceDetection::setVirtualFrameSize(int width, int height) {
    virtualFrameWidth = width;
    virtualFrameHeight = height;
}

// Enhances grey in place before searching, so callers needing raw pixels must copy first. A face
// hit wins. Only when there is none, and the fallback is on, is the eye-pair cascade tried with
// its looser neighbour count.
FaceCandidate findFaceCandidate(CascadeInharitence& faceCascade, CascadeInharitence& eyePairCascade,
                                bool eyePairFallback, cv::Mat& grey, int scale, int vw, int vh) {
    FaceCandidate c;
    // An empty image or non-positive scale returns the default-built candidate.
    if (grey.empty() || scale <= 0) return c;
    enhanceForDetection(grey);
    int border = 0;
    const cv::Mat bordered = addBlackBorder(grey, border);
    const int k = minimumFaceSize(bordered.size());
    std::vector<cv::Rect> rectangles;
    faceCascade.detectMultiScale(bordered, rectangles, kCascadeScaleFactor, kFaceNeighbours, kCascadeFlags,
                                 cv::Size(k, k), cv::Size());
    DetectionKind kind = DetectionFace;
    if (rectangles.empty() && eyePairFallback) {
        eyePairCascade.detectMultiScale(bordered, rectangles, kCascadeScaleFactor, kEyePairNeighbours, kCascadeFlags,
                                        minimumEyePairSize(k), cv::Size());
        kind = rectangles.empty() ? DetectionNothing : DetectionEyePair;
    }
    const int winner = chooseWinningRectangle(rectangles);
    if (winner < 0) return c;
    c.kind = kind;
    // The winning rectangle goes from bordered detection pixels to frame coordinates before strips
    // and the diameter are derived from it.
    c.regions =
        regionsInFrame(regionsFromRectangle(rectangles[static_cast<std::size_t>(winner)], kind), border, scale, vw, vh);
    c.strips = deriveEyeStrips(c.regions.eyeRegion, vw);
    c.expectedDiameter = expectedIrisDiameter(c.regions.eyeRegion, vw);
    return c;
}

StripsData FaceDetection::faceDetect() {
    // The −1 sentinels and found = false stand until faceDetectWithStrip succeeds.
    StripsData result{};
    result.leftStrip.x = -1;
    result.face.x = -1;
    result.eyeRegion.x = -1;
    result.found = false;

    const DetectionSize size = detectionSize(Settings::realFrameWidth, Settings::realFrameHeight);
    cv::Mat grey;
    if (serializer != nullptr && size.scale > 0) grey = serializer->Serialize(true, cv::Size(size.width, size.height));
    // Cloned before findFaceCandidate enhances grey, so the alert logic reads unenhanced pixels.
    const cv::Mat untouched = grey.clone();
    const int vw = serializer != nullptr ? serializer->getVirtualFrameWidth() : 0;
    const int vh = serializer != nullptr ? serializer->getVirtualFrameHeight() : 0;
    const FaceCandidate candidate =
        findFaceCandidate(faceCascade, eyePairCascade, eyePairFallback, grey, size.scale, vw, vh);

    const unsigned char* pixels = alertPixels(untouched, size.scale);
    if (ActivateNotification) {
        NotificationCountDetect();
        if (b_FirstGrab) {
            NotificationFirstGrab(pixels);
            b_FirstGrab = false;
        }
    }
    if (candidate.kind == DetectionNothing) {
        if (ActivateNotification) NotificationDetect(pixels, size.scale, DetectionNothing, eyes, KVRect_<int>());
        return result;
    }

    // The virtual frame size is stored only when something was found.
    virtualFrameWidth = vw;
    virtualFrameHeight = vh;
    result.face = candidate.regions.face;
    result.eyeRegion = candidate.regions.eyeRegion;
    result.leftStrip = candidate.strips.left;
    result.rightStrip = candidate.strips.right;
    result.eyes.referenceIrisDiameter = candidate.expectedDiameter;

    // Refines the rough regions. Only this call sets result.found to true.
    faceDetectWithStrip(result, kFaceDetectionDiameterVariance, true);
    // On success, result.eyes holds the refined eyes. After a failed refinement it holds only the
    // expected diameter set above, and eyes is replaced by that.
    eyes = result.eyes;
    if (ActivateNotification) NotificationDetect(pixels, size.scale, candidate.kind, eyes, result.face);
    return result;
}

namespace {

// Searches both irises in the given strips, the strip of an eye the mode
// leaves out moved off (x = -1); false unless the search found a pair with a
// positive reference diameter and two positive iris diameters.
bool searchBothIrises(Serializer* store, KVRect_<int> L, KVRect_<int> R, IrisTrackingMode mode, float d,
                      float variance, Blinker* blinker, EyesData& E) {
    // An eye the mode leaves out gets its strip moved off with x = −1.
    if (mode == TrackingLeftOnly) R.x = -1;
    if (mode == TrackingRightOnly) L.x = -1;
    bool found = false;
    // The reference diameter is truncated to int for the search.
    E = DetailedIrisesSearch(store, L, R, static_cast<int>(d), EyeDistanceDiameterR, found, variance, blinker);
    return found && E.referenceIrisDiameter > 0.0f && E.left.irisDiameter > 0.0f && E.right.irisDiameter > 0.0f;
}

// The upper-lid angle of each eye, from its lid gap seen at the distance
// the reference diameter d gives with the focal length f.
void measureUpperLidAngles(EyesData& E, float f, float d) {
    // Pinhole distance: f 1171, iris 1.2 cm and d 25 give about 56 cm.
    const float distanceCm = f * Settings::irisDiameterCm / d;
    for (IrisData* eye : {&E.left, &E.right})
        eye->opening.upperLidAngle = upperLidAngle(eye->irisCentre.y - eye->opening.upperLidY, f, distanceCm,
                                                   eye->opening.upperLidAngle);
}

// Finds the nose bridge between the rebuilt strips and records the pair's
// nose rate (also as the detection's nose rate for the two-eye step).
Nose findNoseBetweenStrips(Serializer* store, KVRect_<int> newLeft, KVRect_<int> newRight, int s, EyesData& E) {
    auto asFloat = [](const KVRect_<int>& r) {
        return KVRect_<float>(static_cast<float>(r.x), static_cast<float>(r.y), static_cast<float>(r.width),
                              static_cast<float>(r.height));
    };
    const Nose nose = findNose(ProcessStateDetection, store, asFloat(newLeft), asFloat(newRight),
                               static_cast<float>(s), E.left.irisCentre, E.right.irisCentre);
    E.noseRate = noseRateBetweenEyes(nose, E.left.irisCentre, E.right.irisCentre);
    // Also written to detectNoseRate so the two-eye step can read it.
    detectNoseRate = E.noseRate;
    return nose;
}

// The eye points and iris centres of both eyes relative to their new strips.
void placeEyesInStrips(EyesData& E, KVRect_<int> newLeft, KVRect_<int> newRight) {
    // The iris centre is made relative to its new strip. The eye point starts equal to it there.
    E.left.eyePointInStrip = E.left.irisCentre - newLeft;
    E.left.irisCentreInStrip = E.left.eyePointInStrip;
    E.right.eyePointInStrip = E.right.irisCentre - newRight;
    E.right.irisCentreInStrip = E.right.eyePointInStrip;
}

// Each eye's opening taken as its current opening, and its lower lid
// relative to its strip.
void recordOpeningsInStrips(EyesData& E, KVRect_<int> newLeft, KVRect_<int> newRight) {
    E.left.opening.currentOpening = E.left.opening.opening;
    // The lower lid is measured from the new strip's top.
    E.left.opening.lowerLidYInStrip = E.left.opening.lowerLidY - static_cast<float>(newLeft.y);
    E.right.opening.currentOpening = E.right.opening.opening;
    E.right.opening.lowerLidYInStrip = E.right.opening.lowerLidY - static_cast<float>(newRight.y);
}

// Keeps the found inner corners (strip-relative cL, cR) when the pair is
// accepted, otherwise the corners predicted from the shifted iris positions
// e1, e2.
void keepInnerCorners(EyesData& E, const RebuiltStrips& rebuilt, KVPoint_<float> cL, KVPoint_<float> cR,
                      KVPoint_<float> e1, KVPoint_<float> e2, int s, float dL, float dR, int frameHeight,
                      bool oneEye) {
    const CornerPrediction predicted =
        predictInnerCorners(e1, e2, s, dL, E.left.irisCentre.y, frameHeight, E.eyeDistance, E.eyeLineAngle);
    // Acceptance is judged on frame positions, which are the strip-relative corners plus the
    // rebuilt origins.
    const bool accepted = cornerPairAccepted(E.eyeDistance, cL + rebuilt.leftOrigin, cR + rebuilt.rightOrigin, oneEye);
    E.innerCornerLeft = keptCorner(cL, predicted.left, dL, accepted);
    E.innerCornerRight = keptCorner(cR, predicted.right, dR, accepted);
}

// The values tracking starts from: strip factors and eye offsets from the
// kept corners, the detected diameter, the opening references and the
// darkest-window references of the eyes the mode uses.
void seedTrackingValues(Serializer* store, EyesData& E, IrisTrackingMode mode, KVPoint_<float> e1,
                        KVPoint_<float> e2, float d, float dL, float dR, int leftStripWidth) {
    // x, width and height factors are fixed. The y factor is the corner's height below the iris in
    // diameters plus 0.8: 4 px below with d 20 gives 1.0.
    E.stripFactorsLeft = KVRect_<float>(2.6f, (E.innerCornerLeft.y - E.left.irisCentreInStrip.y) / d + 0.8f, 2.6f, 1.8f);
    E.stripFactorsRight =
        KVRect_<float>(2.6f, (E.innerCornerRight.y - E.right.irisCentreInStrip.y) / d + 0.8f, 2.6f, 1.8f);
    // Offsets are measured in each eye's own diameters.
    E.eyeOffsetLeft = (E.innerCornerLeft - e1) / dL;
    E.eyeOffsetRight = (E.innerCornerRight - e2) / dR;
    DetectedDiameter = (dL + dR) / 2.0f;
    // The shift comes after the offsets and strip factors above, which use the unshifted corner.
    E.innerCornerLeft.x -= static_cast<float>(leftStripWidth);
    E.pairFitted = true;
    setOpeningReferences(E, dL, dR);
    // Darkest-window references are updated only for the eyes in use, with the lender's opening
    // truncated.
    if (mode != TrackingRightOnly) UpdateMeanDarkest(store, E.left, dL, static_cast<int>(E.opening.opening), true);
    if (mode != TrackingLeftOnly) UpdateMeanDarkest(store, E.right, dR, static_cast<int>(E.opening.opening), true);
}

// Runs the first two-eye step on the new strips, then puts the detection's
// own centres back with their offsets and strip-relative positions.
void runFirstEyeStep(Serializer* store, EyesData& E, KVRect_<int> newLeft, KVRect_<int> newRight,
                     IrisTrackingMode mode) {
    // The step below may move the centres. The detection's centres are restored and the offsets
    // recomputed from the step's eye points.
    const KVPoint_<float> leftCentre = E.left.irisCentre;
    const KVPoint_<float> rightCentre = E.right.irisCentre;
    E = BuildSearchValidateEyes(store, newLeft, newRight, E, true, true, mode);
    E.left.irisCentre = leftCentre;
    E.right.irisCentre = rightCentre;
    E.left.irisOffset = E.left.irisCentre - E.left.eyePoint;
    E.right.irisOffset = E.right.irisCentre - E.right.eyePoint;
    E.left.irisCentreInStrip = E.left.irisCentre - newLeft;
    E.right.irisCentreInStrip = E.right.irisCentre - newRight;
}

}  // namespace

void FaceDetection::faceDetectWithStrip(StripsData& strips, float variance, bool /*flag*/) {
    const int vw = serializer != nullptr ? serializer->getVirtualFrameWidth() : 0;
    const int vh = serializer != nullptr ? serializer->getVirtualFrameHeight() : 0;
    virtualFrameWidth = vw;
    virtualFrameHeight = vh;
    const KVSize_<int> F = Settings::frameDimensions;
    const IrisTrackingMode mode = trackingMode;
    EyesData& E = eyes;

    auto fail = [&strips]() {
        strips.leftStrip.x = -1;
        strips.found = false;
    };

    // The eye-region origin is clamped to be non-negative.
    strips.eyeRegion.x = std::max(strips.eyeRegion.x, 0);
    strips.eyeRegion.y = std::max(strips.eyeRegion.y, 0);

    const KVRect_<int> L = strips.leftStrip;
    const KVRect_<int> R = strips.rightStrip;
    float d = strips.eyes.referenceIrisDiameter;
    // A missing diameter falls back to a quarter of the left strip width, using integer division.
    if (d <= 0.0f) d = static_cast<float>(L.width / 4);
    if (serializer == nullptr || !stripsFitFrame(L, R, vw, vh, d)) {
        E.left.irisCentre.x = -1.0f;
        fail();
        return;
    }
    const bool oneEye = mode == TrackingLeftOnly || mode == TrackingRightOnly;

    // Both irises, their strip templates and upper lids.
    if (!searchBothIrises(serializer, L, R, mode, d, variance, blinker, E)) {
        E.left.irisCentre.x = -1.0f;
        fail();
        return;
    }
    const float dL = E.left.irisDiameter;
    const float dR = E.right.irisDiameter;
    // s is the incoming diameter rounded (23.6 gives 24), or the found reference diameter when
    // getNeedUpdate() is false. d takes the found value either way.
    int s = static_cast<int>(d + 0.5f);
    if (!getNeedUpdate()) s = static_cast<int>(E.referenceIrisDiameter + 0.5f);
    d = E.referenceIrisDiameter;
    SetIrisStripValuesTemplate(serializer, E.left.irisCentre, E.left, static_cast<int>(d));
    SetIrisStripValuesTemplate(serializer, E.right.irisCentre, E.right, static_cast<int>(d));
    // The focal length uses the frame-dimension width, not the virtual width.
    const float f = focalLengthPixels(F.width, Settings::fieldOfView.x);
    measureUpperLidAngles(E, f, d);

    // Strips around the irises, nose bridge, eyeball shifts, corners.
    const RebuiltStrips rebuilt = stripsAroundIrises(E.left.irisCentre, E.right.irisCentre, s, mode, vw, vh);
    const KVRect_<int> newLeft = rebuilt.left();
    const KVRect_<int> newRight = rebuilt.right();
    const Nose nose = findNoseBetweenStrips(serializer, newLeft, newRight, s, E);

    const bool landscape = Settings::currentOrientation == OrientationLandscape ||
                           Settings::currentOrientation == OrientationLandscapeFlipped;
    const KVPoint_<float> shift =
        eyeballShifts(f, E.eyeDistance, dL, dR, E.left.irisCentre, E.right.irisCentre, vw, landscape);

    // Head-sticker marks, searched only while head-sticker tracking is active.
    const KVPoint_<float> leftOrigin(static_cast<float>(newLeft.x), static_cast<float>(newLeft.y));
    const KVPoint_<float> rightOrigin(static_cast<float>(newRight.x), static_cast<float>(newRight.y));
    // With head-sticker tracking inactive, circles stays default-built.
    const CirclesData circles =
        head_sticker_active ? findCircles(serializer, E, leftOrigin, rightOrigin) : CirclesData{};
    const KVPoint_<float> stripSize(static_cast<float>(rebuilt.width), static_cast<float>(rebuilt.height));
    // findCorner runs on the full-size frame (Size(0,0)). The two getters below read the corners
    // it leaves behind, so they must follow it.
    findCorner(mode, serializer->Serialize(true, cv::Size(0, 0)), FSize{vw, vh}, rebuilt.leftOrigin,
               rebuilt.rightOrigin, stripSize, stripSize, E.left.irisCentre, E.right.irisCentre, s);
    const KVPoint_<float> cL = GeteyeCornerDistance2stripL();
    const KVPoint_<float> cR = GeteyeCornerDistance2stripR();
    // Every eye in use needs a corner with positive x, or detection fails.
    if ((usesLeftEye(mode) && cL.x <= 0.0f) || (usesRightEye(mode) && cR.x <= 0.0f)) {
        E.referencePointLeft.x = -1.0f;
        fail();
        return;
    }

    // Strip-relative positions, the inner corners kept, the values tracking starts from.
    placeEyesInStrips(E, newLeft, newRight);
    // e1 and e2 are the iris positions moved by their eyeball shifts.
    const KVPoint_<float> e1 = E.left.irisCentreInStrip + KVPoint_<float>(shift.x, 0.0f);
    const KVPoint_<float> e2 = E.right.irisCentreInStrip + KVPoint_<float>(shift.y, 0.0f);
    keepInnerCorners(E, rebuilt, cL, cR, e1, e2, s, dL, dR, F.height, oneEye);
    seedTrackingValues(serializer, E, mode, e1, e2, d, dL, dR, newLeft.width);
    recordOpeningsInStrips(E, newLeft, newRight);
    // The snapshot is taken before the first two-eye step changes E.
    ReliableEyesData = E;
    setFailerCount();

    runFirstEyeStep(serializer, E, newLeft, newRight, mode);

    // The strips, nose and circles are written only on success.
    strips.leftStrip = newLeft;
    strips.rightStrip = newRight;
    strips.eyes = E;
    strips.nose = nose;
    strips.circles = circles;
    strips.found = true;
}
