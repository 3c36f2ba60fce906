// Shared value types, eye records, the per-eye status rule and the movement
// detector.
#include "global.h"
#include "eachzero.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr float kPi = 3.14159265358979f;

// ---------------------------------------------------------------------------
// Rectangle and point arithmetic: float offsets and factors truncate toward
// zero, field by field.
// ---------------------------------------------------------------------------

struct RectCase {
    const char* why;
    KVRect_<int> got;
    KVRect_<int> want;
};

// Each row pairs a computed rectangle with the expected one, and every float result is truncated
// toward zero field by field, never rounded or floored.
TEST(GeometryTest, RectangleArithmeticTruncatesEachField) {
    const KVRect_<int> r(10, 10, 4, 4);
    // The two rectangles do not overlap: the left edge becomes max(10, 40) = 40 and the width
    // becomes min(30, 45) - 40 = -10. The negative size is kept as it is.
    KVRect_<int> disjoint(10, 10, 20, 20);
    disjoint.intersect(KVRect_<int>(40, 40, 5, 5));
    KVRect_<int> overlap(0, 0, 10, 10);
    // Left is max(0, 5) = 5 and top is 3. Right is min(10, 15) = 10 and bottom is min(10, 7) = 7,
    // which gives (5, 3, 5, 4).
    overlap.intersect(KVRect_<int>(5, 3, 10, 4));
    KVRect_<int> moved(10, 10, 4, 4);
    // Subtracting (0.5, -0.5) gives 9.5 and 10.5, which truncate to (9, 10).
    moved -= KVPoint_<float>(0.5f, -0.5f);

    // Every `got` is computed when the array is built, so all arithmetic runs before any check. In
    // the scaling row, 3 * 1.5 = 4.5 becomes 4 and 5 * 1.5 = 7.5 becomes 7. In the expand row, the
    // origin moves back by 1.5 to 8.5 (giving 8) and each size grows by twice 1.5, so 4 + 3 = 7.
    const RectCase cases[] = {
        {"disjoint intersection is not clamped", disjoint, {40, 40, -10, -10}},
        {"overlapping intersection", overlap, {5, 3, 5, 4}},
        {"scaling truncates size on its own", KVRect_<int>(3, 3, 5, 5) * 1.5f, {4, 4, 7, 7}},
        {"division truncates", KVRect_<int>(7, 9, 5, 3) / 2.0f, {3, 4, 2, 1}},
        {"offset 9.5 truncates to 9", r + KVPoint_<float>(-0.5f, 2.7f), {9, 12, 4, 4}},
        {"negative results truncate toward zero, not down",
         KVRect_<int>(0, 0, 4, 4) + KVPoint_<float>(-0.5f, -1.5f), {0, -1, 4, 4}},
        {"minus a point", r - KVPoint_<float>(2.5f, 0.5f), {7, 9, 4, 4}},
        {"in-place minus a point", moved, {9, 10, 4, 4}},
        {"expand grows on every side", r.expand(KVPoint_<float>(1.5f, 1.5f)), {8, 8, 7, 7}},
    };
    // The streamed text names the row and prints the four fields that were produced, so a failing
    // row shows which truncation rule broke.
    for (const RectCase& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.why << ": got (" << c.got.x << ", " << c.got.y << ", "
                                 << c.got.width << ", " << c.got.height << ")";
    }
    // intersect answers the rectangle itself, so calls chain.
    KVRect_<int> a(0, 0, 10, 10);
    // Comparing addresses shows that intersect returns a reference to the rectangle itself, not a
    // copy.
    EXPECT_EQ(&a.intersect(KVRect_<int>(2, 2, 3, 3)), &a);
}

// Converting from and back to cv::Rect keeps x, y, width and height in the same order, and
// getPoint returns the origin.
TEST(GeometryTest, RectangleConvertsToAndFromOpenCv) {
    KVRect_<int> r;
    r = cv::Rect(1, 2, 3, 4);
    EXPECT_EQ(r, KVRect_<int>(1, 2, 3, 4));
    const cv::Rect back = r;
    EXPECT_EQ(back, cv::Rect(1, 2, 3, 4));
    EXPECT_EQ(r.getPoint(), KVPoint_<int>(1, 2));
}

TEST(GeometryTest, PointOperations) {
    const KVPoint_<float> p(1.5f, -2.0f);
    const KVPoint_<float> q(2.0f, 4.0f);
    EXPECT_EQ(p + q, KVPoint_<float>(3.5f, 2.0f));
    EXPECT_EQ(p - q, KVPoint_<float>(-0.5f, -6.0f));
    EXPECT_EQ(p * q, KVPoint_<float>(3.0f, -8.0f)) << "component-wise product";
    EXPECT_EQ(p * 2.0f, KVPoint_<float>(3.0f, -4.0f));
    EXPECT_EQ(p / 2.0f, KVPoint_<float>(0.75f, -1.0f));
    EXPECT_EQ(p + 1.0f, KVPoint_<float>(2.5f, -1.0f));
    EXPECT_EQ(p - 1.0f, KVPoint_<float>(0.5f, -3.0f));
    // This is a 3-4-5 triangle, so the magnitude is the Euclidean length.
    EXPECT_FLOAT_EQ(KVPoint_<float>(3.0f, 4.0f).magnitude(), 5.0f);

    // A rectangle moves a point by its origin only; a size is subtracted.
    const KVRect_<int> r(10, 20, 99, 99);
    // Only the rectangle's origin (10, 20) is added or subtracted, so its 99 by 99 size has no
    // effect: 1.5 + 10 = 11.5 and -2 + 20 = 18.
    EXPECT_EQ(p + r, KVPoint_<float>(11.5f, 18.0f));
    EXPECT_EQ(p - r, KVPoint_<float>(-8.5f, -22.0f));
    KVPoint_<float> m = p;
    m += r;
    m -= KVSize_<int>(3, 4);
    // Working through it: 1.5 + 10 - 3 = 8.5 and -2 + 20 - 4 = 14.
    EXPECT_EQ(m, KVPoint_<float>(8.5f, 14.0f));

    KVPoint_<int> ip(1, 2);
    ip += r;
    // An int point takes the rectangle's int origin without any truncation: (1 + 10, 2 + 20).
    EXPECT_EQ(ip, KVPoint_<int>(11, 22));
}

// Truncation toward zero turns -1.7 into -1 rather than -2, and -0.5 into 0.
TEST(GeometryTest, FloatToIntConversionTruncatesTowardZero) {
    const struct {
        KVPoint_<float> in;
        KVPoint_<int> want;
    } cases[] = {
        {{1.7f, 2.2f}, {1, 2}},
        {{-1.7f, -0.5f}, {-1, 0}},
        {{-0.99f, 3.999f}, {0, 3}},
    };
    for (const auto& c : cases) {
        // The conversion is implicit, through copy-initialisation from the float point.
        const KVPoint_<int> got = c.in;
        EXPECT_EQ(got, c.want) << "(" << c.in.x << ", " << c.in.y << ")";
    }
    // 7 / 2 = 3.5 becomes 3, and 5 / 2 = 2.5 becomes 2.
    EXPECT_EQ(KVSize_<int>(7, 5) / 2.0f, KVSize_<int>(3, 2));
    // A double point scales in double precision.
    const KVPoint_<double> d = KVPoint_<double>(1.0 / 3.0, 0.1) * 3.0f;
    EXPECT_DOUBLE_EQ(d.x, 1.0);
    // The expected value is formed in double, so a product taken in float precision would miss the
    // exact comparison.
    EXPECT_DOUBLE_EQ(d.y, 0.1 * 3.0);
}

// ---------------------------------------------------------------------------
// 3-D points and quaternions
// ---------------------------------------------------------------------------

TEST(GeometryTest, QuaternionHamiltonProductAndInverse) {
    using Q = KVQuaternion_<float>;
    // With four arguments the order is w, x, y, z. The i * i row shows this, since its result
    // carries -1 in w.
    const Q i(0, 1, 0, 0), j(0, 0, 1, 0), k(0, 0, 0, 1);
    const struct {
        const char* why;
        Q got, want;
    } cases[] = {
        {"i j = k", i * j, k},
        {"j i = -k", j * i, Q(0, 0, 0, -1)},
        {"j k = i", j * k, i},
        {"i i = -1", i * i, Q(-1, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(c.got.w, c.want.w) << c.why;
        EXPECT_FLOAT_EQ(c.got.x, c.want.x) << c.why;
        EXPECT_FLOAT_EQ(c.got.y, c.want.y) << c.why;
        EXPECT_FLOAT_EQ(c.got.z, c.want.z) << c.why;
    }

    const Q def;
    EXPECT_EQ(def.w, 0.0f) << "the default is all zero, not the identity";
    EXPECT_EACH_ZERO(def.x, def.y, def.z);

    // q times its inverse is the identity, also for a quaternion of length != 1.
    const Q q(2, 1, -1, 3);
    const Q one = q * q.inverse();
    EXPECT_NEAR(one.w, 1.0f, 1e-6f);
    EXPECT_NEAR(one.x, 0.0f, 1e-6f);
    EXPECT_NEAR(one.y, 0.0f, 1e-6f);
    EXPECT_NEAR(one.z, 0.0f, 1e-6f);
}

TEST(GeometryTest, RotationByQuaternion) {
    using P = KVPoint3D_<float>;
    const struct {
        const char* why;
        float angle;
        P axis, in, want;
    } cases[] = {
        {"quarter turn about z", kPi / 2, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {"half turn about x", kPi, {1, 0, 0}, {0, 1, 0}, {0, -1, 0}},
        {"point on the axis stays", 1.0f, {0, 1, 0}, {0, 2, 0}, {0, 2, 0}},
        // The axis is not normalised: (cos 45, 0, 0, 2 sin 45) turns by 2 atan 2.
        {"unnormalised axis", kPi / 2, {0, 0, 2}, {1, 0, 0}, {-0.6f, 0.8f, 0}},
    };
    for (const auto& c : cases) {
        const P before = c.in;
        // The two-argument constructor takes an angle and an axis. In the unnormalised row the
        // turn is 2 atan 2, whose cosine is (1 - 4) / 5 = -0.6 and sine is 4 / 5 = 0.8. The
        // point's length stays 1 rather than being scaled by the quaternion's squared length of
        // 2.5.
        const P got = c.in.rotate(KVQuaternion_<float>(c.angle, c.axis));
        EXPECT_NEAR(got.x, c.want.x, 1e-5f) << c.why;
        EXPECT_NEAR(got.y, c.want.y, 1e-5f) << c.why;
        EXPECT_NEAR(got.z, c.want.z, 1e-5f) << c.why;
        // rotate returns a new point and leaves the point it was called on unchanged.
        EXPECT_EQ(c.in, before) << c.why;
    }
}

TEST(GeometryTest, Point3DOperations) {
    using P = KVPoint3D_<float>;
    const P a(1, 2, 2), b(3, -1, 0.5f);
    EXPECT_EQ(a + b, P(4, 1, 2.5f));
    EXPECT_EQ(a - b, P(-2, 3, 1.5f));
    EXPECT_EQ(a * 2.0f, P(2, 4, 4));
    EXPECT_EQ(a / 2.0f, P(0.5f, 1, 1));
    // The scalar product is 1 * 3 + 2 * -1 + 2 * 0.5 = 2, and the magnitude of a is sqrt(1 + 4 +
    // 4) = 3, so its unit x is 1/3.
    EXPECT_FLOAT_EQ(a.scalar_prod(b), 2.0f);
    EXPECT_FLOAT_EQ(a.magnitude(), 3.0f);
    const P u = a.unit();
    EXPECT_FLOAT_EQ(u.magnitude(), 1.0f);
    EXPECT_FLOAT_EQ(u.x, 1.0f / 3.0f);
}

TEST(GeometryTest, SummedAreaCellsAddLumaOnly) {
    yCbCr_<int> a, b;
    a.Y = 100; a.Cb = 7; a.Cr = 8;
    b.Y = 30; b.Cb = 1; b.Cr = 2;
    EXPECT_EQ((a + b).Y, 130);
    EXPECT_EQ((a - b).Y, 70);
    // The chroma fields of a sum or difference come out as zero, not 7 + 1 or 8 - 2. Only Y
    // carries arithmetic.
    EXPECT_EQ((a + b).Cb, 0);
    EXPECT_EQ((a - b).Cr, 0);
    // Three one-byte fields with no padding. Any other layout stops the build.
    static_assert(sizeof(yCbCr_<unsigned char>) == 3, "a pixel cell is three bytes");
}

// ---------------------------------------------------------------------------
// Records start at zero, also the fields their producers leave unwritten.
// ---------------------------------------------------------------------------

// Default-constructs a T in storage full of garbage, so that a field without
// an initialiser shows up as non-zero instead of passing by luck.
template <typename T> struct OnDirtyStorage {
    // This is raw storage aligned for T. The object lives inside it, so nothing is allocated.
    alignas(T) unsigned char bytes[sizeof(T)];
    T* value;
    OnDirtyStorage() {
        // Volatile stores: the compiler may not drop them as dead before construction.
        volatile unsigned char* dirty = bytes;
        for (size_t i = 0; i < sizeof(T); ++i) dirty[i] = 0x01;  // reads as true, 1 or a tiny non-zero float
        // Without parentheses this is default-initialisation, so members that have no initialiser
        // keep the 0x01 bytes. Writing T() could zero-fill them and let a missing initialiser
        // pass.
        value = new (bytes) T;
    }
    // The object was placed in raw bytes, so its destructor must be called explicitly, and there
    // is no delete.
    ~OnDirtyStorage() { value->~T(); }
    // Copies are forbidden because value points into this object's own bytes, and a copy would
    // point into the source's storage.
    OnDirtyStorage(const OnDirtyStorage&) = delete;
    OnDirtyStorage& operator=(const OnDirtyStorage&) = delete;
};

TEST(RecordsTest, DefaultEyeRecordsAreZero) {
    OnDirtyStorage<IrisData> iris;
    const IrisData& e = *iris.value;
    EXPECT_EQ(e.eyePoint, KVPoint_<float>(0, 0)) << "not found is set by the stage, not the default";
    EXPECT_EQ(e.ellipse.angle, 0.0f);
    EXPECT_TRUE(e.edgePoints.empty());
    EXPECT_FALSE(e.isLeftEye || e.fitAccepted || e.positionFound || e.eyeClosed || e.eyeLost ||
                 e.fitFound || e.outOfStrip || e.pinnedToLid || e.accurateDone);
    EXPECT_EQ(e.validationCode, 0);
    EXPECT_EQ(e.extremeMoveDirection, 0);
    EXPECT_EQ(e.glareMean, 0);
    EXPECT_EACH_ZERO(e.meanDarkness, e.accurateScore, e.templateScore, e.edgeContrast);
    EXPECT_EACH_ZERO(e.irisDiameter, e.measuredDiameter);
    EXPECT_EACH_ZERO(e.darkLevel, e.brightLevel);
    EXPECT_EQ(e.glareBox, KVRect_<int>());
    // Loops like this check every element of a fixed array, not just the first.
    for (float v : e.stripTemplateValues) EXPECT_EQ(v, 0.0f);
    EXPECT_EACH_ZERO(e.opening.opening, e.opening.currentOpening, e.opening.irisOffsetBelowLid);
    EXPECT_EACH_ZERO(e.opening.lidStrength, e.opening.jumpHoldCount, e.opening.detectLidStrength);
    EXPECT_FALSE(e.opening.lidsFound || e.opening.jumpHold);
    for (int v : e.opening.history) EXPECT_EQ(v, 0);

    OnDirtyStorage<StripsData> strips;
    const StripsData& s = *strips.value;
    EXPECT_FALSE(s.found);
    EXPECT_EQ(s.spareValue, 0.0f);
    EXPECT_EQ(s.leftStrip, KVRect_<int>());
    EXPECT_EACH_ZERO(s.eyes.referenceIrisDiameter, s.eyes.eyeDistance, s.eyes.eyeLineAngle);
    EXPECT_EACH_ZERO(s.eyes.blinkState, s.eyes.blinkSaved, s.eyes.blinkFrames, s.eyes.blinkCounter);
    EXPECT_EACH_ZERO(s.eyes.chosenSide, s.eyes.badEyeState);
    EXPECT_FALSE(s.eyes.pairJump || s.eyes.pairFitted || s.eyes.blinkActive ||
                 s.eyes.blinkPending || s.eyes.templatesUnchanged || s.eyes.longFailure);
    EXPECT_EQ(s.circles.value, 0.0f);
    for (const KVEllipse& c : s.circles.circles) EXPECT_EQ(c.angle, 0.0f);

    // StripMovement is checked the same way, its flag and every point in its array.
    OnDirtyStorage<StripMovement> movement;
    EXPECT_FALSE(movement.value->moved);
    for (const KVPoint_<float>& p : movement.value->points) EXPECT_EQ(p, KVPoint_<float>());
}

// The update records are built on dirty storage too, so each scalar, flag and array element listed
// here must be written by its constructor.
TEST(RecordsTest, DefaultUpdatesAreZero) {
    OnDirtyStorage<TLUpdate> tlStorage;
    const TLUpdate& tl = *tlStorage.value;
    EXPECT_EACH_ZERO(tl.spareWord[0], tl.spareWord[1]);
    EXPECT_EACH_ZERO(tl.blink.blinkState, tl.blink.blinkFrames, tl.blink.blinkCounter);
    EXPECT_EQ(tl.blink.blinkMeasure, 0.0f);
    EXPECT_EACH_ZERO(tl.leftIrisStatus, tl.rightIrisStatus, tl.leftValidationCode, tl.rightValidationCode,
                     tl.leftIrisBrightness, tl.rightIrisBrightness);
    EXPECT_EACH_ZERO(tl.leftAperture, tl.rightAperture, tl.eyeDistance, tl.irisSize, tl.leftIrisSize,
                     tl.rightIrisSize);
    EXPECT_FALSE(tl.leftPinnedToLid || tl.rightPinnedToLid || tl.templatesUnchanged ||
                 tl.pairJump || tl.lost);
    EXPECT_EQ(tl.frameTime, 0.0);
    EXPECT_EQ(tl.dimensions.frame, KVSize_<int>());

    OnDirtyStorage<ILUpdate> ilStorage;
    const ILUpdate& il = *ilStorage.value;
    for (float v : il.filterValues) EXPECT_EQ(v, 0.0f);
    for (int v : il.filterCounts) EXPECT_EQ(v, 0);
    for (int v : il.interpreterCodes) EXPECT_EQ(v, 0);
    EXPECT_EACH_ZERO(il.fastBlink, il.saccadeWindowComplete, il.saccadeGoodFrames, il.leftIrisStatus,
                     il.rightIrisStatus);
    EXPECT_EACH_ZERO(il.smoothedValue, il.interest, il.eyeDistanceCm, il.saccadicSum, il.fixationCount,
                     il.saccadicMark, il.currentMark);
    EXPECT_EQ(il.saccadeTime, 0.0);
    EXPECT_EACH_ZERO(il.headAngles.x, il.headAngles.y, il.headAngles.z);
}

// ---------------------------------------------------------------------------
// Copies copy everything; moves hand over the edge points.
// ---------------------------------------------------------------------------

IrisData sampleEye(bool left, float base) {
    // One member of each kind is set: flags, a nested struct, single array slots, and a vector of
    // two edge points. The base value keeps the left eye (10) and right eye (50) apart.
    IrisData e;
    e.isLeftEye = left;
    e.irisCentre = KVPoint_<float>(base, base + 1);
    e.ellipse.angle = 0.25f;
    e.edgePoints = {{KVPoint_<float>(base, 0), 0.5f}, {KVPoint_<float>(0, base), 1.0f}};
    e.fitAccepted = true;
    e.validationCode = -1;
    e.opening.history[8] = 42;
    e.stripTemplateValues[4] = base * 2;
    e.glareBox = KVRect_<int>(1, 2, 3, 4);
    return e;
}

EyesData samplePair() {
    EyesData p;
    p.left = sampleEye(true, 10);
    p.right = sampleEye(false, 50);
    p.referenceIrisDiameter = 21.5f;
    p.eyeLineAngle = -3.0f;
    p.blinkState = 2;
    p.badEyeState = 3;
    p.innerCornerLeft = KVPoint_<float>(-1, 0);
    return p;
}

// Pass false for withEdges when the record's edge points have been handed over by a move, so only
// the other fields are compared.
void expectSameEye(const IrisData& got, const IrisData& want, bool withEdges) {
    EXPECT_EQ(got.isLeftEye, want.isLeftEye);
    EXPECT_EQ(got.irisCentre, want.irisCentre);
    EXPECT_EQ(got.ellipse.angle, want.ellipse.angle);
    EXPECT_EQ(got.fitAccepted, want.fitAccepted);
    EXPECT_EQ(got.validationCode, want.validationCode);
    EXPECT_EQ(got.opening.history[8], want.opening.history[8]);
    EXPECT_EQ(got.stripTemplateValues[4], want.stripTemplateValues[4]);
    EXPECT_EQ(got.glareBox, want.glareBox);
    if (withEdges) {
        // A failed ASSERT here returns from this helper only. That still keeps the loop from
        // indexing past the shorter vector.
        ASSERT_EQ(got.edgePoints.size(), want.edgePoints.size());
        for (size_t i = 0; i < got.edgePoints.size(); ++i) {
            EXPECT_EQ(got.edgePoints[i].first, want.edgePoints[i].first);
            EXPECT_EQ(got.edgePoints[i].second, want.edgePoints[i].second);
        }
    }
}

void expectSamePair(const EyesData& got, const EyesData& want, bool withEdges) {
    expectSameEye(got.left, want.left, withEdges);
    expectSameEye(got.right, want.right, withEdges);
    EXPECT_EQ(got.referenceIrisDiameter, want.referenceIrisDiameter);
    EXPECT_EQ(got.eyeLineAngle, want.eyeLineAngle);
    EXPECT_EQ(got.blinkState, want.blinkState);
    EXPECT_EQ(got.badEyeState, want.badEyeState);
    EXPECT_EQ(got.innerCornerLeft, want.innerCornerLeft);
}

TEST(RecordsTest, MovingEyeRecordsHandsOverEdgePoints) {
    const EyesData reference = samplePair();

    EyesData source = samplePair();
    const EyesData constructed(std::move(source));
    expectSamePair(constructed, reference, true);
    // Both eyes of a moved-from pair must end up with empty edge points. These are the only fields
    // the move is required to take.
    EXPECT_TRUE(source.left.edgePoints.empty());
    EXPECT_TRUE(source.right.edgePoints.empty());
    expectSamePair(source, reference, false);  // everything else stays

    EyesData source2 = samplePair();
    EyesData assigned;
    assigned.left.edgePoints = {{KVPoint_<float>(9, 9), 9.0f}};  // replaced, not appended to
    // Move assignment must replace the target's single edge point with the source's two, as
    // expectSamePair checks.
    assigned = std::move(source2);
    expectSamePair(assigned, reference, true);
    EXPECT_TRUE(source2.left.edgePoints.empty());
    EXPECT_TRUE(source2.right.edgePoints.empty());

    IrisData eye = sampleEye(true, 7);
    IrisData& alias = eye;
    // The record is moved into itself through a reference. It must still equal a fresh
    // sampleEye(true, 7), edge points included.
    eye = std::move(alias);  // self-move keeps the record intact
    expectSameEye(eye, sampleEye(true, 7), true);
}

TEST(RecordsTest, CopyingStripsDataCopiesEdgePoints) {
    StripsData original;
    original.eyes = samplePair();
    original.leftStrip = KVRect_<int>(-1, 0, 0, 0);
    original.found = true;
    original.circles.value = 3.5f;

    // Copy construction must carry over the eyes, the strip rectangle with its negative x, the
    // flag and the circle value.
    const StripsData copy(original);
    expectSamePair(copy.eyes, original.eyes, true);
    EXPECT_EQ(copy.leftStrip, original.leftStrip);
    EXPECT_TRUE(copy.found);
    EXPECT_EQ(copy.circles.value, 3.5f);
    EXPECT_EQ(original.eyes.left.edgePoints.size(), 2u) << "a copy leaves the source alone";

    StripsData assigned;
    assigned = original;
    expectSamePair(assigned.eyes, original.eyes, true);

    SpecialEyesData special;
    special.leftEdgePoints = original.eyes.left.edgePoints;
    // SpecialEyesData must copy its edge-point vector too, keeping both entries.
    const SpecialEyesData specialCopy = special;
    EXPECT_EQ(specialCopy.leftEdgePoints.size(), 2u);
}

// ---------------------------------------------------------------------------
// Per-eye status
// ---------------------------------------------------------------------------

TEST(RecordsTest, IrisStatusFollowsFlagOrder) {
    // The expected order is: closed gives 0 and overrides everything, lost gives -1, and otherwise
    // fit plus position gives 3, fit alone 2, and anything else 1.
    const struct {
        const char* why;
        bool closed, lost, fit, found;
        int want;
    } cases[] = {
        {"closed wins over lost", true, true, true, true, 0},
        {"closed", true, false, false, false, 0},
        {"lost", false, true, true, true, -1},
        {"found, no fit", false, false, false, false, 1},
        {"position alone does not raise", false, false, false, true, 1},
        {"fit accepted", false, false, true, false, 2},
        {"fit accepted and position found", false, false, true, true, 3},
    };
    for (const auto& c : cases) {
        IrisData e;
        e.eyeClosed = c.closed;
        e.eyeLost = c.lost;
        e.fitAccepted = c.fit;
        e.positionFound = c.found;
        EXPECT_EQ(irisStatusOf(e), c.want) << c.why;
    }
}

// ---------------------------------------------------------------------------
// Movement detector
// ---------------------------------------------------------------------------

struct MovementStep {
    // value is the sample fed to the detector, and ends is the expected return value, true only
    // for the still value that closes a movement.
    KVPoint_<float> value;
    bool ends;
};

TEST(MovementDetectorTest, ReportsEachMovementAtItsFirstStillValue) {
    const struct {
        const char* why;
        std::vector<MovementStep> steps;
        KVPoint_<float> movement;  // after the last step
        // In these rows, each value that is part of a movement adds 1/25 to the duration, the
        // closing still value included. Three values give 3/25.
        float duration;
    } cases[] = {
        {"a movement and its closing still value",
         {{{2, 0}, false}, {{0, 3}, false}, {{0.5f, 0.5f}, true}}, {2.5f, 3.5f}, 3 / 25.0f},
        {"still values while nothing moves", {{{0.5f, 0}, false}, {{0, -0.9f}, false}}, {0, 0}, 0},
        {"exactly the threshold counts", {{{1, 0}, false}, {{0, 0}, true}}, {1, 0}, 2 / 25.0f},
        {"negative values count by size",
         {{{0, -1.5f}, false}, {{-2, 0}, false}, {{0, 0}, true}}, {-2, -1.5f}, 3 / 25.0f},
        {"a second movement starts afresh",
         {{{3, 0}, false}, {{0, 0}, true}, {{0, 0}, false}, {{0, 4}, false}, {{0.1f, 0}, true}},
         {0.1f, 4}, 2 / 25.0f},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh detector with first argument 1.0, which is the size the "exactly
        // the threshold" row reaches. It is reset before the first value.
        KVMovementDetector d(1.0f, 5.0f);
        d.reset();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            // Still values fed before any movement are dropped. In the last row the (0, 0) after
            // the first movement ends nothing, and the sum is (0, 4) + (0.1, 0) = (0.1, 4).
            EXPECT_EQ(d.setMovementValues(c.steps[i].value), c.steps[i].ends)
                << c.why << ", value " << i;
        }
        EXPECT_FLOAT_EQ(d.movement.x, c.movement.x) << c.why;
        EXPECT_FLOAT_EQ(d.movement.y, c.movement.y) << c.why;
        EXPECT_FLOAT_EQ(d.duration, c.duration) << c.why;
        // After a movement closes, or when none ever started, the stored samples must be empty.
        EXPECT_TRUE(d.samples.empty()) << c.why;
    }
}

TEST(MovementDetectorTest, ResetForgetsMovementInProgress) {
    KVMovementDetector d(1.0f, 5.0f);
    d.reset();
    d.setMovementValues(KVPoint_<float>(4, 4));
    // Resetting in the middle of a movement must drop the (4, 4) sample, so the following still
    // value closes nothing and movement and duration stay zero.
    d.reset();
    EXPECT_TRUE(d.samples.empty());
    EXPECT_FALSE(d.setMovementValues(KVPoint_<float>(0, 0)))
        << "after a reset a still value ends nothing";
    EXPECT_EQ(d.movement, KVPoint_<float>());
    EXPECT_EQ(d.duration, 0.0f);
}

}  // namespace
