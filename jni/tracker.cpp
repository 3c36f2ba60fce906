// tracker: the eye-strip tracker (strip scan on summed-area cells and the
// per-frame tracking step).
#include "tracker.h"

#include "3DModeler.h"
#include "EyeCorner.h"
#include "EyeCorner60.h"
#include "EyesSearchAids.h"
#include "HeadSticker.h"
#include "EyesSearchStep.h"
#include "NoseSeeker.h"
#include "Serializer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Coordinates beyond this many pixels are corrupt (no frame is that large).
constexpr float kFarBeyondAnyFrame = 1 << 20;
// Upper bound for iris diameters: initStrips and searchMargin clamp the diameter into [0, 2^20]
// before using it as an int.
constexpr int kLargestIrisDiameter = 1 << 20;
// Border handed to stripsScan: fine-pass positions stay at least this many pixels from the
// window's left and top edges, and at least this far inside the last coarse-reachable position.
constexpr int kFineBorder = 2;
// Weights of the two score terms: the reference cells count twice.
constexpr float kReferenceWeight = 2.0f;
// stripScore gives each cell at most 2 * cap + cap, so dividing a joint score by (tracked sides *
// 3 * kCellCount) yields a mean capped difference per cell; the divisor stays 3 even when no
// history term is present.
constexpr float kScoreUnits = 3.0f;  // reference weight + history weight

// Rejects NaN and infinities as well as magnitudes of 2^20 or more, so later float-to-int casts
// stay in range.
bool isSaneCoordinate(float v) { return std::isfinite(v) && std::fabs(v) < kFarBeyondAnyFrame; }
bool isSanePoint(const KVPoint_<float>& p) { return isSaneCoordinate(p.x) && isSaneCoordinate(p.y); }

// The luma sum of the block [x0, x1] x [y0, y1] (inclusive) of a summed-area
// table indexed [x][y]; terms with an index below 0 count as 0.
inline float blockSum(const yCbCr_<int>* const* t, int x0, int y0, int x1, int y1) {
    // Inclusion-exclusion on the table: for the block [2,3] x [1,1] the sum is t[3][1] - t[1][1] -
    // t[3][0] + t[1][0]; 64-bit accumulation keeps large sums from overflowing; x1 and y1 must
    // index inside the table.
    long long s = t[x1][y1].Y;
    if (x0 > 0) s -= t[x0 - 1][y1].Y;
    if (y0 > 0) s -= t[x1][y0 - 1].Y;
    if (x0 > 0 && y0 > 0) s += t[x0 - 1][y0 - 1].Y;
    return static_cast<float>(s);
}

// Truncates toward zero, so -1.5 becomes -1, not -2.
KVPoint_<float> truncated(const KVPoint_<float>& p) { return KVPoint_<float>(std::trunc(p.x), std::trunc(p.y)); }

}  // namespace

// Scores of one scan position.
struct Tracker::ScanScores {
    // Capped-difference scores from stripScore for each side; joint adds only the tracked sides,
    // and lower is better everywhere.
    float left = 0;
    float right = 0;
    float joint = 0;
};

Tracker::Tracker() = default;

// initStrips returns before building any reference when no frame store was given, so such a
// tracker never starts a track.
Tracker::Tracker(Serializer* frameStore) : serializer(frameStore) {}

Tracker::~Tracker() = default;

// searchMargin and lossTimeFactor read both stamps; a stamp of 0 or below in either makes them use
// the neutral factor 1.
void Tracker::setTimeStamp(long t) {
    previousTimeStamp = timeStamp;
    timeStamp = t;
}

// scanFrame replaces these with the frame store's sizes on each scan, before testing whether the
// windows left the frame.
void Tracker::setVirtualFrameSize(int width, int height) {
    virtualFrameWidth = width;
    virtualFrameHeight = height;
}

// ===========================================================================
// Start of a track
// ===========================================================================

void Tracker::initStrips(StripsData s) {
    // The track is considered running only once every check below passes; each early return leaves
    // tracking false, so getNextLocation gives up until the next successful start.
    tracking = false;
    haveNewCells = false;
    bestMeanScore = -1.0f;
    eyes = detectionEyes;
    setReliableEyesData(eyes);
    leftStripDelta = KVPoint_<float>();
    rightStripDelta = KVPoint_<float>();
    stripWidth = s.leftStrip.width;
    stripHeight = s.leftStrip.height;
    // The reference diameter is clamped into [0, 2^20]; NaN or infinity becomes 0, which makes
    // searchMargin fall back to its minimum margin of 5.
    const float d = s.eyes.referenceIrisDiameter;
    detectionIrisDiameter =
        std::isfinite(d) ? static_cast<int>(std::clamp(d, 0.0f, static_cast<float>(kLargestIrisDiameter))) : 0;
    leftStripPos = KVPoint_<float>(static_cast<float>(s.leftStrip.x), static_cast<float>(s.leftStrip.y));
    rightStripPos = KVPoint_<float>(static_cast<float>(s.rightStrip.x), static_cast<float>(s.rightStrip.y));
    leftIris = eyes.left.irisCentre;
    rightIris = eyes.right.irisCentre;
    irisSize = eyes.referenceIrisDiameter;
    // Integer division: pixels left over after the grid are not covered by any cell, and a strip
    // narrower or shorter than the grid yields a zero cell size and no track.
    cellWidth = stripWidth / kCellColumns;
    cellHeight = stripHeight / kCellRows;
    // Cleared before the early returns so a failed start keeps no history from the previous track.
    cellHistory.reset();
    if (serializer == nullptr) return;
    // The frame store is notified even if the checks below then refuse the track.
    serializer->Detected();

    // Strips too small for the cell grid, or far beyond any frame, start no track.
    const KVRect_<int> left(s.leftStrip.x, s.leftStrip.y, stripWidth, stripHeight);
    const KVRect_<int> right(s.rightStrip.x, s.rightStrip.y, stripWidth, stripHeight);
    if (cellWidth < 1 || cellHeight < 1 || !stripIsPlausible(left) || !stripIsPlausible(right)) return;
    // Tables cover the strips alone, so the reference cells are read at offset (0, 0).
    const SumTable leftTable = serializer->CreateSumMatrixesFromFrame(left, 1, false, nullptr);
    const SumTable rightTable = serializer->CreateSumMatrixesFromFrame(right, 1, false, nullptr);
    if (leftTable.empty() || rightTable.empty()) return;

    // Cells lying wholly outside a table are skipped by getCellsValuesLeftRight, so they keep this
    // 0.
    leftReferenceCells.fill(0.0f);
    rightReferenceCells.fill(0.0f);
    getCellsValuesLeftRight(leftTable.columns(), rightTable.columns(), stripWidth, stripHeight,
                            leftReferenceCells.data(), rightReferenceCells.data(), KVPoint_<float>(),
                            KVPoint_<float>());
    // The history starts with one entry, a copy of the reference cells; each scan appends its new
    // cells.
    cellHistory = std::make_unique<ArraysManager>(kHistoryDepth, kCellCount);
    cellHistory->addLeftRightArrays(ArraysManager::copyOf(leftReferenceCells.data(), kCellCount),
                                    ArraysManager::copyOf(rightReferenceCells.data(), kCellCount));
    tracking = true;
}

// ===========================================================================
// One tracked frame
// ===========================================================================

TLUpdate Tracker::giveUpUpdate() {
    // An eye x of -1 marks "no eye"; strip fields stay default and getNextLocation does not apply
    // them.
    TLUpdate u;
    u.leftEye.x = -1.0f;
    u.rightEye.x = -1.0f;
    u.lost = true;
    return u;
}

TLUpdate Tracker::getNextLocation() {
    // Preset to true so that, when no scan runs, the strips are not moved.
    lastScanGaveUp = true;
    TLUpdate u = tracking ? scanFrame() : giveUpUpdate();
    // A give-up update carries no strip positions: the strips stay where they
    // were and keep their references.
    if (!lastScanGaveUp) {
        // The deltas are the last movement; the next searchWindow shifts the window by them,
        // predicting the same movement again.
        leftStripDelta = u.leftStrip - leftStripPos;
        rightStripDelta = u.rightStrip - rightStripPos;
        leftStripPos = u.leftStrip;
        rightStripPos = u.rightStrip;
        // Must follow the delta update: takeNewReferences decides per strip from these fresh
        // deltas.
        takeNewReferences();
    }
    // Cleared so that a later give-up frame cannot install cells from an older scan.
    haveNewCells = false;
    // The inner corners set by placeCorners; on a give-up frame these are the ones from the last
    // successful scan.
    u.leftReferencePoint = leftInnerCorner;
    u.rightReferencePoint = rightInnerCorner;
    // A pending loss request is consumed once here and marks this one update lost, whatever the
    // scan found.
    if (lossRequested) {
        lossRequested = false;
        u.lost = true;
    }
    u.leftStripSize = KVSize_<int>(stripWidth, stripHeight);
    u.rightStripSize = KVSize_<int>(stripWidth, stripHeight);
    return u;
}

void Tracker::takeNewReferences() {
    if (!haveNewCells) return;
    // A strip that did not move keeps its reference: a slowly drifting
    // appearance is compared against the last position at which it moved.
    if (!(leftStripDelta == KVPoint_<float>())) leftReferenceCells = leftNewCells;
    if (!(rightStripDelta == KVPoint_<float>())) rightReferenceCells = rightNewCells;
}

// Example: d = 20 and stamps 45 apart give k = 1.5; (2*20)/5 = 8, 8 * 1.5 = 12, max(12, 3) + 2 =
// 14. Intervals of 30 or less give k = 1, of 60 or more k = 2, so the margin is never below 5.
int Tracker::searchMargin(int d, long t, long previous) {
    float k = 1.0f;
    if (t > 0 && previous > 0) k = std::clamp(static_cast<float>(t - previous) / 30.0f, 1.0f, 2.0f);
    const int scaled = static_cast<int>(static_cast<float>((2 * std::clamp(d, 0, kLargestIrisDiameter)) / 5) * k);
    return std::max(scaled, 3) + 2;
}

// Example: stamps 90 apart give 2, 45 apart or less give 1, so the loss limit widens by at most
// double for slow frames.
float Tracker::lossTimeFactor(long t, long previous) {
    if (t > 0 && previous > 0) return std::clamp(static_cast<float>(t - previous) / 45.0f, 1.0f, 2.0f);
    return 1.0f;
}

// A window counts as out when it crosses an edge and less than two thirds of the strip size stays
// inside. With sw = 30 (a = 20): x0 = -5, x1 = 15 is out; x0 = -5, x1 = 25 is not.
bool Tracker::windowIsOut(int x0, int y0, int x1, int y1, int sw, int sh, int fw, int fh) {
    const int a = (2 * sw) / 3;
    const int b = (2 * sh) / 3;
    return (x0 < 0 && x1 < a) || (y0 < 0 && y1 < b) || (x1 > fw && fw - x0 < a) || (y1 > fh && fh - y0 < b);
}

// Example: stripPos (100.7, 50), delta (3, -2), m = 14, strip 30x20: x0 = 100-14+3 = 89, x1 =
// 100+30+14+3 = 147, y0 = 34, y1 = 82.
Tracker::Window Tracker::searchWindow(KVPoint_<float> stripPos, KVPoint_<float> delta, int m) const {
    const float lx = std::trunc(stripPos.x);
    const float ly = std::trunc(stripPos.y);
    const float mf = static_cast<float>(m);
    Window w;
    w.x0 = static_cast<int>(lx - mf + delta.x);
    w.x1 = static_cast<int>(lx + static_cast<float>(stripWidth) + mf + delta.x);
    w.y0 = static_cast<int>(ly - mf + delta.y);
    w.y1 = static_cast<int>(ly + static_cast<float>(stripHeight) + mf + delta.y);
    return w;
}

// Only the tracked sides decide; in a single-eye mode the other window may leave the frame freely.
bool Tracker::windowsLeftTheFrame(const Window& l, const Window& r) const {
    const bool leftOut =
        windowIsOut(l.x0, l.y0, l.x1, l.y1, stripWidth, stripHeight, virtualFrameWidth, virtualFrameHeight);
    const bool rightOut =
        windowIsOut(r.x0, r.y0, r.x1, r.y1, stripWidth, stripHeight, virtualFrameWidth, virtualFrameHeight);
    switch (trackingMode) {
    case TrackingLeftOnly: return leftOut;
    case TrackingRightOnly: return rightOut;
    default: return leftOut || rightOut;
    }
}

// Averages the window on a cell grid anchored at the window origin and requires the darkest and
// brightest block means to differ by at least kIrisContrastFloor; with no block wholly inside the
// frame it reports no contrast.
bool Tracker::windowHoldsContrast(const yCbCr_<int>* const* table, int x0, int y0, int width, int height) const {
    if (table == nullptr || cellWidth < 1 || cellHeight < 1) return false;
    const float area = static_cast<float>(cellWidth * cellHeight);
    float darkest = 0.0f;
    float brightest = 0.0f;
    bool any = false;
    // Partial blocks at the window's right and bottom ends are not visited.
    for (int y = 0; y + cellHeight <= height; y += cellHeight) {
        for (int x = 0; x + cellWidth <= width; x += cellWidth) {
            // The table reads outside the frame as bright: only blocks wholly
            // inside the frame count.
            const long long fx = static_cast<long long>(x0) + x;
            const long long fy = static_cast<long long>(y0) + y;
            if (fx < 0 || fy < 0 || fx + cellWidth > virtualFrameWidth || fy + cellHeight > virtualFrameHeight)
                continue;
            const float v = blockSum(table, x, y, x + cellWidth - 1, y + cellHeight - 1) / area;
            darkest = any ? std::min(darkest, v) : v;
            brightest = any ? std::max(brightest, v) : v;
            any = true;
        }
    }
    return any && brightest - darkest >= static_cast<float>(kIrisContrastFloor);
}

TLUpdate Tracker::scanFrame() {
    lastScanGaveUp = true;
    if (serializer == nullptr || !tracking) return giveUpUpdate();
    // Positions and movements far beyond any frame are corrupt: give up
    // before converting them.
    if (!isSanePoint(leftStripPos) || !isSanePoint(rightStripPos) || !isSanePoint(leftStripDelta) ||
        !isSanePoint(rightStripDelta))
        return giveUpUpdate();

    // The margin grows with the diameter measured at detection, not with the current irisSize.
    const int m = searchMargin(detectionIrisDiameter, timeStamp, previousTimeStamp);
    const Window lw = searchWindow(leftStripPos, leftStripDelta, m);
    const Window rw = searchWindow(rightStripPos, rightStripDelta, m);
    virtualFrameWidth = serializer->getVirtualFrameWidth();
    virtualFrameHeight = serializer->getVirtualFrameHeight();
    if (windowsLeftTheFrame(lw, rw)) return giveUpUpdate();

    // The right table is requested with the left window's size, so both tables have equal
    // dimensions for the shared scan offsets.
    const int sw = lw.x1 - lw.x0;
    const int sh = lw.y1 - lw.y0;
    yCbCr_<int>** leftTable = nullptr;
    yCbCr_<int>** rightTable = nullptr;
    serializer->CreateSumMatrixesFromFrameLeftRight(KVRect_<int>(lw.x0, lw.y0, sw, sh),
                                                    KVRect_<int>(rw.x0, rw.y0, sw, sh), leftTable, rightTable);
    // Either missing table ends the frame as a give-up, and the strips keep their positions.
    if (leftTable == nullptr || rightTable == nullptr) return giveUpUpdate();
    // A window without contrast gives the scan nothing to follow: every
    // position would match alike, and the scan would move the strips to the
    // window's corner on nothing.
    if ((stripTracked(true) && !windowHoldsContrast(leftTable, lw.x0, lw.y0, sw, sh)) ||
        (stripTracked(false) && !windowHoldsContrast(rightTable, rw.x0, rw.y0, sw, sh)))
        return giveUpUpdate();

    // From here the scan counts as made, even if lossTest later flags the update lost, so
    // getNextLocation will move the strips.
    lastScanGaveUp = false;
    // Scan positions come back relative to the window origin and are shifted to frame coordinates
    // here.
    TLUpdate u = stripsScan(leftTable, rightTable, sw, sh, kFineBorder);
    const KVPoint_<float> leftCornerOfWindow(static_cast<float>(lw.x0), static_cast<float>(lw.y0));
    const KVPoint_<float> rightCornerOfWindow(static_cast<float>(rw.x0), static_cast<float>(rw.y0));
    u.leftStrip += leftCornerOfWindow;
    u.leftStripBest += leftCornerOfWindow;
    u.rightStrip += rightCornerOfWindow;
    u.rightStripBest += rightCornerOfWindow;
    KVPoint_<float> newL = u.leftStrip;
    KVPoint_<float> newR = u.rightStrip;

    // The eye search runs on the scan's positions, before the 60-point correction below.
    searchEyes(newL, newR);
    fillFromEyeRecord(u);

    // The 60-point step corrects the scan's movement.
    const KVPoint_<float> dL = newL - leftStripPos;
    const KVPoint_<float> dR = newR - rightStripPos;
    const KVPoint_<float> size(static_cast<float>(stripWidth), static_cast<float>(stripHeight));
    // track60Points gets the movement since the previous strips. Points 0 and 1 correct the
    // strips, points 4 and 5 correct the corner bases, and points 2 and 3 give the estimates.
    const StripMovement s =
        track60Points(serializer, dL.x, dL.y, dR.x, dR.y, newL, newR, size, size, irisSize, trackingMode);
    u.leftStripEstimate = newL + s.points[2];
    u.rightStripEstimate = newR + s.points[3];
    KVPoint_<float> cL = newL;
    KVPoint_<float> cR = newR;
    bool corrected = false;
    // Corrections apply only when at least one strip correction is non-zero; otherwise the corner
    // bases stay at the scan positions.
    if (!(s.points[0] == KVPoint_<float>()) || !(s.points[1] == KVPoint_<float>())) {
        newL += s.points[0];
        newR += s.points[1];
        cL += s.points[4];
        cR += s.points[5];
        corrected = true;
    }
    // Head-sticker marks follow the strips; they do not move them.
    if (head_sticker_active) u.circles = fixStripPosByCircles(serializer, newL, newR).circles;

    // Corners are placed from the corrected strips, and the corner module's lists are copied
    // afterwards.
    placeCorners(newL, newR, cL, cR);
    copyCornerModuleLists();

    // The nose is searched between the corrected strips, using the irises from searchEyes.
    u.nose = findNose(ProcessStateTracking, serializer,
                      KVRect_<float>(newL.x, newL.y, static_cast<float>(stripWidth), static_cast<float>(stripHeight)),
                      KVRect_<float>(newR.x, newR.y, static_cast<float>(stripWidth), static_cast<float>(stripHeight)),
                      irisSize, leftIris, rightIris);
    nosePos = u.nose.position;
    // The nose rate is refreshed only when both irises report a positive status.
    if (u.leftIrisStatus > 0 && u.rightIrisStatus > 0) updateNoseRate();

    // The reference that getNextLocation takes over must describe the
    // corrected strips.
    if (corrected && s.moved) {
        getCellsValuesLeftRight(leftTable, rightTable, sw, sh, leftNewCells.data(), rightNewCells.data(),
                                truncated(newL - leftCornerOfWindow), truncated(newR - rightCornerOfWindow));
    }
    u.leftStrip = newL;
    u.rightStrip = newR;
    return u;
}

// Strip rects truncate toward zero. The previous eye record is passed in and replaced by the
// result, and iris centres and size follow it.
void Tracker::searchEyes(const KVPoint_<float>& newL, const KVPoint_<float>& newR) {
    const KVRect_<int> left(static_cast<int>(newL.x), static_cast<int>(newL.y), stripWidth, stripHeight);
    const KVRect_<int> right(static_cast<int>(newR.x), static_cast<int>(newR.y), stripWidth, stripHeight);
    eyes = BuildSearchValidateEyes(serializer, left, right, eyes, true, false, trackingMode);
    leftTemplateOnly = eyes.left.templateCentre;
    rightTemplateOnly = eyes.right.templateCentre;
    leftIris = eyes.left.irisCentre;
    rightIris = eyes.right.irisCentre;
    irisSize = eyes.referenceIrisDiameter;
}

void Tracker::fillFromEyeRecord(TLUpdate& u) const {
    const IrisData& l = eyes.left;
    const IrisData& r = eyes.right;
    u.leftEye = leftIris;
    u.rightEye = rightIris;
    // Lid points sit on the iris centre's column, at the lid heights of the current opening.
    u.leftUpperLid = KVPoint_<float>(l.irisCentre.x, l.opening.upperLidY);
    u.rightUpperLid = KVPoint_<float>(r.irisCentre.x, r.opening.upperLidY);
    u.leftLowerLid = KVPoint_<float>(l.irisCentre.x, l.opening.lowerLidY);
    u.rightLowerLid = KVPoint_<float>(r.irisCentre.x, r.opening.lowerLidY);
    u.blink.blinkState = eyes.blinkState;
    // Copied bytewise, sizeof blinkMeasure bytes, from the saved blink values.
    std::memcpy(&u.blink.blinkMeasure, &eyes.blinkSaved, sizeof u.blink.blinkMeasure);
    u.blink.blinkFrames = eyes.blinkFrames;
    u.blink.blinkCounter = eyes.blinkCounter;
    u.leftAperture = l.opening.currentOpening;
    u.rightAperture = r.opening.currentOpening;
    u.leftPinnedToLid = l.pinnedToLid;
    u.rightPinnedToLid = r.pinnedToLid;
    u.templatesUnchanged = eyes.templatesUnchanged;
    u.leftIrisStatus = irisStatusOf(l);
    u.rightIrisStatus = irisStatusOf(r);
    u.leftValidationCode = l.validationCode;
    u.rightValidationCode = r.validationCode;
    // Scores are clamped into ±2^20 before the int cast; NaN or infinity becomes 0.
    auto brightness = [](float v) {
        return std::isfinite(v) ? static_cast<int>(std::clamp(v, -kFarBeyondAnyFrame, kFarBeyondAnyFrame)) : 0;
    };
    u.leftIrisBrightness = brightness(l.accurateScore);
    u.rightIrisBrightness = brightness(r.accurateScore);
    u.eyeDistance = eyes.eyeDistance;
    u.irisSize = irisSize;
    u.leftIrisSize = l.measuredDiameter;
    u.rightIrisSize = r.measuredDiameter;
    u.pairJump = eyes.pairJump;
}

// The inner corners use the corrected bases cL and cR with the corner module's distances. The left
// eye's other corner is offset from the point one strip width right of the strip origin.
void Tracker::placeCorners(const KVPoint_<float>& newL, const KVPoint_<float>& newR, const KVPoint_<float>& cL,
                           const KVPoint_<float>& cR) {
    leftInnerCorner = cL + GeteyeCornerDistance2stripL();
    rightInnerCorner = cR + GeteyeCornerDistance2stripR();
    leftCorner = newL + eyes.innerCornerLeft + KVPoint_<float>(static_cast<float>(stripWidth), 0.0f);
    rightCorner = newR + eyes.innerCornerRight;
    leftOuterCorner = newL + GetouterEyeCornerDistance2stripL();
    rightOuterCorner = newR + GetouterEyeCornerDistance2stripR();
}

// Copies of the corner and 60-point module's lists, taken after the step that filled them this
// frame.
void Tracker::copyCornerModuleLists() {
    leftCornerTemplate = GetLeftTemplate();
    rightCornerTemplate = GetRightTemplate();
    points60X = Get60PointsX();
    points60Y = Get60PointsY();
    points60XAfter = Get60PointsXafter();
    points60YAfter = Get60PointsYafter();
    rects60 = GetRects60();
}

void Tracker::updateNoseRate() {
    // A nose search that found nothing reports x = -1: no new rate.
    if (!(nosePos.x >= 0.0f)) return;
    // Example: a nose 30 px from the left iris and 25 px from the right gives a rate of 30 / 25 =
    // 1.2.
    const double toLeft = std::hypot(static_cast<double>(nosePos.x) - leftIris.x,
                                     static_cast<double>(nosePos.y) - leftIris.y);
    const double toRight = std::hypot(static_cast<double>(nosePos.x) - rightIris.x,
                                      static_cast<double>(nosePos.y) - rightIris.y);
    // A nose on the right iris gives no rate: the previous one stays.
    if (toRight > 0 && std::isfinite(toLeft) && std::isfinite(toRight))
        eyes.noseRate = static_cast<float>(toLeft / toRight);
}

// ===========================================================================
// Strip scan
// ===========================================================================

void Tracker::getCellsValuesLeftRight(const yCbCr_<int>* const* leftTable, const yCbCr_<int>* const* rightTable,
                                      int tableWidth, int tableHeight, float* leftOut, float* rightOut,
                                      KVPoint_<float> leftOffset, KVPoint_<float> rightOffset) const {
    // Each cell is clipped to the table and averaged over its clipped area. A cell of 10x10 with 4
    // columns outside averages the sum over 6x10 pixels. A non-finite or huge offset leaves the
    // output untouched.
    auto fill = [&](const yCbCr_<int>* const* table, float* out, const KVPoint_<float>& offset) {
        if (table == nullptr || out == nullptr || !isSanePoint(offset)) return;
        for (int r = 0; r < kCellRows; ++r) {
            const int y = static_cast<int>(offset.y + static_cast<float>(r * cellHeight));
            const int y0 = std::max(y, 0);
            const int y1 = std::min(y + cellHeight, tableHeight);
            for (int c = 0; c < kCellColumns; ++c) {
                const int x = static_cast<int>(offset.x + static_cast<float>(c * cellWidth));
                const int x0 = std::max(x, 0);
                const int x1 = std::min(x + cellWidth, tableWidth);
                // A cell with no part inside the table keeps its value.
                if (x1 <= x0 || y1 <= y0) continue;
                out[r * kCellColumns + c] =
                    blockSum(table, x0, y0, x1 - 1, y1 - 1) / static_cast<float>((x1 - x0) * (y1 - y0));
            }
        }
    };
    fill(leftTable, leftOut, leftOffset);
    fill(rightTable, rightOut, rightOffset);
}

// Unlike getCellsValuesLeftRight, only cells wholly inside the table are written; partial cells
// keep their values, and a zero cell size writes nothing.
void Tracker::getCellsValues(const yCbCr_<int>* const* table, int tableWidth, int tableHeight, float* out,
                             KVPoint_<float> offset) const {
    if (table == nullptr || out == nullptr || !isSanePoint(offset) || cellWidth < 1 || cellHeight < 1) return;
    const float area = static_cast<float>(cellWidth * cellHeight);
    for (int r = 0; r < kCellRows; ++r) {
        const int y = static_cast<int>(offset.y + static_cast<float>(r * cellHeight));
        for (int c = 0; c < kCellColumns; ++c) {
            const int x = static_cast<int>(offset.x + static_cast<float>(c * cellWidth));
            if (x < 0 || y < 0 || x + cellWidth > tableWidth || y + cellHeight > tableHeight) continue;
            out[r * kCellColumns + c] = blockSum(table, x, y, x + cellWidth - 1, y + cellHeight - 1) / area;
        }
    }
}

// Expects the whole strip at (x, y) to lie inside the table. Each cell's difference is capped:
// with cap 10, differences of 15 and 4 add 10 and 4. The reference term counts twice, and a null
// history adds nothing.
float Tracker::stripScore(const yCbCr_<int>* const* table, const Cells& reference, const float* history, int x,
                          int y, float* cellsOut) const {
    const float area = static_cast<float>(cellWidth * cellHeight);
    const float cap = cellDifferenceCap;
    float referenceTerm = 0;
    float historyTerm = 0;
    for (int r = 0; r < kCellRows; ++r) {
        const int y0 = y + r * cellHeight;
        const int y1 = y0 + cellHeight - 1;
        for (int c = 0; c < kCellColumns; ++c) {
            const int x0 = x + c * cellWidth;
            const int k = r * kCellColumns + c;
            const float v = blockSum(table, x0, y0, x0 + cellWidth - 1, y1) / area;
            if (cellsOut != nullptr) cellsOut[k] = v;
            referenceTerm += std::min(std::fabs(v - reference[static_cast<std::size_t>(k)]), cap);
            if (history != nullptr) historyTerm += std::min(std::fabs(v - history[k]), cap);
        }
    }
    return kReferenceWeight * referenceTerm + historyTerm;
}

// Both sides are tracked in every mode other than the two single-eye ones.
bool Tracker::stripTracked(bool left) const {
    return left ? trackingMode != TrackingRightOnly : trackingMode != TrackingLeftOnly;
}

// Example: window means 120 and 100 give a threshold of 4.4; stamps 60 apart give a factor of
// 1.333, so a limit of about 5.87. A best mean moving from 2.0 to 8.0 (d = 6) marks the update
// lost. Single-eye modes double the member itself, which stripsScan resets on each scan.
void Tracker::lossTest(TLUpdate& result, float meanScore) {
    // No verdict without a measurement on both sides.
    if (bestMeanScore == -1.0f || meanScore == -1.0f) return;
    const float d = std::fabs(meanScore - bestMeanScore);
    if (trackingMode == TrackingLeftOnly || trackingMode == TrackingRightOnly) lossThreshold *= 2.0f;
    if (d > lossThreshold * lossTimeFactor(timeStamp, previousTimeStamp)) result.lost = true;
}

TLUpdate Tracker::stripsScan(const yCbCr_<int>* const* leftTable, const yCbCr_<int>* const* rightTable,
                             int searchWidth, int searchHeight, int border) {
    TLUpdate result;
    if (leftTable == nullptr || rightTable == nullptr || searchWidth <= 0 || searchHeight <= 0 || cellWidth < 1 ||
        cellHeight < 1)
        return result;

    // Window brightness sets the loss threshold.
    const float area = static_cast<float>(searchWidth) * static_cast<float>(searchHeight);
    // The bottom-right entry of a summed-area table is the total, so these are the windows' mean
    // luma.
    const float meanL = static_cast<float>(leftTable[searchWidth - 1][searchHeight - 1].Y) / area;
    const float meanR = static_cast<float>(rightTable[searchWidth - 1][searchHeight - 1].Y) / area;
    lossThreshold = (meanL + meanR) / 50.0f;

    // Both sides read the history array at index kHistoryDepth - 1; without a history the scores
    // have no history term.
    const float* historyL = cellHistory ? cellHistory->getLeftStripArray(kHistoryDepth - 1) : nullptr;
    const float* historyR = cellHistory ? cellHistory->getRightStripArray(kHistoryDepth - 1) : nullptr;
    leftNewCells.fill(0.0f);
    rightNewCells.fill(0.0f);
    // Set even when the fine pass stays empty, since the fallback below then fills the cells.
    haveNewCells = true;
    const bool useLeft = stripTracked(true);
    const bool useRight = stripTracked(false);
    const int count = (useLeft ? 1 : 0) + (useRight ? 1 : 0);

    // Both tables are scored at the same offset, so the two strips are searched with one shared
    // displacement.
    auto scores = [&](int x, int y, float* cellsL, float* cellsR) {
        ScanScores s;
        s.left = stripScore(leftTable, leftReferenceCells, historyL, x, y, cellsL);
        s.right = stripScore(rightTable, rightReferenceCells, historyR, x, y, cellsR);
        s.joint = (useLeft ? s.left : 0.0f) + (useRight ? s.right : 0.0f);
        return s;
    };

    // Coarse pass on a lattice of a quarter cell width.
    const int step = std::max(1, cellWidth / 4);
    bool kept = false;
    float keptScore = 0;
    int bx = 0, by = 0;
    // The strict bound leaves out the last position; a window of strip + 2m gives offsets 0 to 2m
    // - 1. On ties the first position found wins.
    for (int y = 0; y < searchHeight - stripHeight; y += step) {
        for (int x = 0; x < searchWidth - stripWidth; x += step) {
            const float joint = scores(x, y, nullptr, nullptr).joint;
            if (!kept || joint < keptScore) {
                kept = true;
                keptScore = joint;
                bx = x;
                by = y;
            }
        }
    }
    const KVPoint_<float> coarse(static_cast<float>(bx), static_cast<float>(by));
    result.leftStrip = coarse;
    result.rightStrip = coarse;
    result.leftStripBest = coarse;
    result.rightStripBest = coarse;

    // Fine pass over the lattice gap around the coarse winner.
    const int xs = std::max(border, bx - (step - 1));
    const int xe = std::min(bx + (step - 1), searchWidth - stripWidth - border);
    const int ys = std::max(border, by - (step - 1));
    const int ye = std::min(by + (step - 1), searchHeight - stripHeight - border);
    bool haveJoint = false, haveLeft = false, haveRight = false;
    float best = 0, bestLeft = 0, bestRight = 0;
    float meanScore = -1.0f;
    Cells cellsL{}, cellsR{};
    for (int y = ys; y <= ye; ++y) {
        for (int x = xs; x <= xe; ++x) {
            const ScanScores s = scores(x, y, cellsL.data(), cellsR.data());
            const KVPoint_<float> p(static_cast<float>(x), static_cast<float>(y));
            // Per-side bests are tracked separately, so leftStripBest may differ from leftStrip,
            // which follows the joint best.
            if (!haveLeft || s.left < bestLeft) {
                haveLeft = true;
                bestLeft = s.left;
                result.leftStripBest = p;
            }
            if (!haveRight || s.right < bestRight) {
                haveRight = true;
                bestRight = s.right;
                result.rightStripBest = p;
            }
            if (!haveJoint || s.joint < best) {
                haveJoint = true;
                best = s.joint;
                // Example: two tracked sides give a divisor of 2 * 3 * kCellCount, the mean capped
                // difference per cell and unit.
                meanScore = s.joint / (static_cast<float>(count) * kScoreUnits * kCellCount);
                result.leftStrip = p;
                result.rightStrip = p;
                // The cells saved are those of the joint winner, which the references may later
                // take over.
                leftNewCells = cellsL;
                rightNewCells = cellsR;
            }
        }
    }
    // An empty fine window: the strips stay at the coarse candidate, whose
    // cells (averaged over their part inside the window) become the new cells.
    if (!haveJoint)
        getCellsValuesLeftRight(leftTable, rightTable, searchWidth, searchHeight, leftNewCells.data(),
                                rightNewCells.data(), coarse, coarse);

    // Compared against the previous scan's mean before it is overwritten. An empty fine pass
    // stores -1, which suspends the verdict for the next scan too.
    lossTest(result, meanScore);
    bestMeanScore = meanScore;
    // Appended on every scan, including scans that flag a loss.
    if (cellHistory)
        cellHistory->addLeftRightArrays(ArraysManager::copyOf(leftNewCells.data(), kCellCount),
                                        ArraysManager::copyOf(rightNewCells.data(), kCellCount));
    return result;
}

// ===========================================================================
// Accessors
// ===========================================================================

TLUpdate Tracker::getStrips() const {
    TLUpdate u;
    // Strip origins are returned in the eye fields.
    u.leftEye = leftStripPos;
    u.rightEye = rightStripPos;
    return u;
}

TLUpdate Tracker::getEyes() const {
    TLUpdate u;
    u.leftEye = leftIris;
    u.rightEye = rightIris;
    return u;
}

SpecialEyesData Tracker::getSpecialEyesData() const {
    // The eye records keep their edge points at the fit's working scale,
    // relative to its start; the model reads frame pixels.
    return specialEyesDataFromEyes(eyes);
}
