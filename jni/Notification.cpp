// Notification: the alert logic (detection, tracking and loss codes).
#include "Notification.h"

#include "Settings.h"

#include <algorithm>
#include <cmath>

bool ActivateNotification = false;

namespace {

// A motion window spans two seconds only when samples arrive at 60 per second; the tests below
// count samples, not time.
constexpr int kGyroWindow = 120;   // motion samples: two seconds at 60 per second
constexpr int kFrameWindow = 60;   // frames
// Limits on the summed absolute rates of one axis over its window: 18 for the pipeline's test, 10
// for the Ark variant.
constexpr float kGyroLimit = 18.0f;
constexpr float kGyroLimitArk = 10.0f;

// A window of the last N absolute values, oldest first, with its running sum.
template <int N> struct AbsWindow {
    float values[N]{};
    float sum = 0.0f;

    // Adds |v|: the sum gains it (in double, stored as float) and loses the
    // oldest value, which leaves the window.
    void push(double v) {
        const double a = std::fabs(v);
        // The sum is updated by adding and subtracting, never recomputed, so float rounding from
        // every push stays in it until clear().
        sum = static_cast<float>(static_cast<double>(sum) + a);
        sum -= values[0];
        // Shifts all N - 1 remaining values down on every push, so values[0] is always the oldest.
        std::copy(values + 1, values + N, values);
        values[N - 1] = static_cast<float>(a);
    }
    void clear() {
        std::fill(values, values + N, 0.0f);
        sum = 0.0f;
    }
};

struct NotificationStateData {
    int detectType = 0;
    int trackType = 0;
    int lostType = 0;
    KVSize_<int> frameSize;
    int histDiffTH = 0;
    AbsWindow<kGyroWindow> gyroX;
    AbsWindow<kGyroWindow> gyroY;
    AbsWindow<kFrameWindow> frameX;
    AbsWindow<kFrameWindow> frameY;
    float maxDistanceCm = 0.0f;
    float minDistanceCm = 0.0f;
    float lastUsableEyeDistance = 0.0f;  // eye distance of the last pair with usable eyes
};

// One function-local instance shared by every function here, built on first use; there are no
// locks around it.
NotificationStateData& data() {
    static NotificationStateData d;
    return d;
}

// The detection image's size: FrameSize / step, each side truncated.
KVSize_<int> imageSize(int step) { return data().frameSize / static_cast<float>(step); }

// One gyro test with the given threshold.
void gyroTest(double rateX, double rateY, float limit) {
    NotificationStateData& d = data();
    d.gyroX.push(rateX);
    d.gyroY.push(rateY);
    // The sum can pass the limit before the window is full: ten samples of 2.0 sum to 20 > 18 and
    // give code 1.
    if (d.gyroX.sum > limit || d.gyroY.sum > limit) {
        // Clearing both windows means the next sample starts from empty sums, so the code returns
        // to 0 unless that one sample alone exceeds the limit.
        d.gyroX.clear();
        d.gyroY.clear();
        d.trackType = 1;
    } else {
        d.trackType = 0;
    }
}

// The code for an attempt that found nothing: 6, or 7 / 8 / 9 by the lighting.
int noFaceCode(const NoteState& light) {
    // Darkness is tested first, then brightness, so back light is reported only when the level is
    // normal.
    if (light.lightLevel == 1) return 7;
    if (light.lightLevel == 2) return 8;
    if (light.backlight) return 9;
    return 6;
}

}  // namespace

// ---------------------------------------------------------------------------

void NotificationInit() {
    NotificationStateData& d = data();
    d.frameSize = Settings::frameDimensions;
    const int w = d.frameSize.width;
    const int h = d.frameSize.height;
    // For 640 x 480: 480 / 240 = 2, then 2 * 600 * 640 / 320 = 2400. Heights under 240 give 0, so
    // any excess over bin 125 counts as back light.
    d.histDiffTH = ((h / 240) * 600 * w) / 320;
    d.maxDistanceCm = 55.0f;
    d.minDistanceCm = 30.0f;
}

void NotificationDetect(const unsigned char* pixels, int step, int kind, EyesData eyes, KVRect_<int> face) {
    NotificationStateData& d = data();
    // Re-read on every attempt, so imageSize() follows the current settings rather than those at
    // init.
    d.frameSize = Settings::frameDimensions;
    const NoteState light = NotificationState(pixels, step, face);
    d.detectType = 1;
    if (kind < 0) {
        d.detectType = noFaceCode(light);
        return;
    }
    d.detectType = NotificationDetectEyes(eyes, light);
}

int NotificationDetectEyes(const EyesData& e, const NoteState& light) {
    // Only the left iris centre is checked for a missing iris. The 22 px floor also keeps the
    // division below away from zero.
    if (e.left.irisCentre.x < 0 || e.referenceIrisDiameter < 22.0f) {
        if (e.left.eyeLost && !e.right.eyeLost) return 11;
        if (e.right.eyeLost && !e.left.eyeLost) return 12;
        return 10;
    }
    // Stored before the corner, back-light and opening rules, so pairs that end with code 14, 5, 4
    // or 10 still set the limit of NotificationFrameStability.
    data().lastUsableEyeDistance = e.eyeDistance;
    if (e.referencePointLeft.x < 0) return 14;
    if (light.backlight) return 5;
    // Opening 10 px with an iris of 25 px gives q = 0.4, which is code 4.
    const float q = e.opening.opening / e.referenceIrisDiameter;
    if (static_cast<double>(q) < 0.3) return 10;
    if (static_cast<double>(q) < 0.5) return 4;
    return 1;
}

NoteSampleStats MeanAndMinMax(const unsigned char* pixels, int step, KVRect_<int> rect) {
    NoteSampleStats stats;
    if (pixels == nullptr || step < 1) return stats;
    const KVSize_<int> S = imageSize(step);
    if (S.width <= 0 || S.height <= 0) return stats;
    const long total = static_cast<long>(S.width) * S.height;

    // The face is mapped into the detection image, whose pixels are `step` frame pixels wide.
    KVRect_<int> r = rect / static_cast<float>(step);
    KVPoint_<int> c(r.x + r.width / 2, r.y + r.height / 2);
    if (r.width == 0) {  // no face: the cross covers the whole image
        r = KVRect_<int>(0, 0, S.width, S.height);
        c = KVPoint_<int>(S.width / 2, S.height / 2);
    }
    // The cross is three horizontal lines at the centre row and a quarter height above and below,
    // and three vertical lines at the centre column and a quarter width either side.
    const int dy = r.height / 4;
    const int dx = r.width / 4;

    stats.min = pixels[0];
    stats.max = pixels[0];
    float sum = 0.0f;
    auto take = [&](long index) {
        if (index < 0 || index >= total) return;  // never outside the image
        const int v = pixels[index];
        sum += static_cast<float>(v);
        stats.min = std::min(stats.min, v);
        stats.max = std::max(stats.max, v);
        ++stats.count;
    };
    for (const int row : {c.y - dy, c.y, c.y + dy}) {
        if (row < 0 || row >= S.height) continue;
        const long start = static_cast<long>(static_cast<float>(S.width) * static_cast<float>(row) +
                                              static_cast<float>(r.x));
        for (int i = 0; i < r.width; ++i) take(start + i);
    }
    for (const int col : {c.x - dx, c.x, c.x + dx}) {
        if (col < 0 || col >= S.width) continue;
        // Vertical lines are clipped to the image rows; horizontal lines are limited only by the
        // bounds check in take().
        for (int row = std::max(r.y, 0); row < std::min(r.y + r.height, S.height); ++row)
            take(static_cast<long>(row) * S.width + col);
    }
    // With no sample the mean stays 0, and NotificationState then keeps the normal level.
    if (stats.count > 0) stats.mean = sum / static_cast<float>(stats.count);
    return stats;
}

NoteState NotificationState(const unsigned char* pixels, int step, KVRect_<int> rect) {
    NoteState s;
    if (pixels == nullptr || step < 1) return s;
    const NoteSampleStats stats = MeanAndMinMax(pixels, step, rect);
    if (stats.count > 0) {
        if (stats.mean < 60.0f)
            s.lightLevel = 1;
        else if (stats.mean > 200.0f)
            s.lightLevel = 2;
    }
    const KVSize_<int> S = imageSize(step);
    // Back light is judged over the whole detection image, whatever the face rectangle.
    s.backlight = calcBackLightValues(pixels, S.width, S.height);
    return s;
}

bool calcBackLightValues(const unsigned char* pixels, int width, int height) {
    if (pixels == nullptr || width <= 0 || height <= 0) return false;
    int histogram[256]{};
    const long total = static_cast<long>(width) * height;
    for (long i = 0; i < total; ++i) ++histogram[pixels[i]];
    // Only the single bin 125 stands for the mid-tones; the two extremes use their tallest bin.
    const int mid = histogram[125];
    const int low = *std::max_element(histogram, histogram + 20);
    const int high = *std::max_element(histogram + 236, histogram + 256);
    const int threshold = data().histDiffTH;
    // Both extremes must stand out. With threshold 2400, peaks of 5000 and 4000 over a mid count
    // of 1000 give 4000 and 3000, both above 2400, so the result is true.
    return low - mid > threshold && high - mid > threshold;
}

void NotificationFirstGrab(const unsigned char* /*pixels*/) {}
void NotificationCountDetect() {}
void NotificationTrackLost() { data().lostType = 0; }
void NotificationGyroStability(double rateX, double rateY) { gyroTest(rateX, rateY, kGyroLimit); }
void NotificationGyroStabilityArk(double rateX, double rateY) { gyroTest(rateX, rateY, kGyroLimitArk); }
void NotificationEnd() {}
void NotificationReset() {}

void NotificationSetMaxDistance(float cm) { data().maxDistanceCm = cm; }
void NotificationSetMinDistance(float cm) { data().minDistanceCm = cm; }

void NotificationFrameStability(int dx, int dy) {
    NotificationStateData& d = data();
    d.frameX.push(dx);
    d.frameY.push(dy);
    // For an eye distance of 68 px the limit is 60 * 68 / 17 = 240 px. Before any usable pair the
    // distance is 0, so any movement gives code 2.
    const float limit = 60.0f * d.lastUsableEyeDistance / 17.0f;
    if (d.frameX.sum > limit || d.frameY.sum > limit) {
        d.frameX.clear();
        d.frameY.clear();
        d.trackType = 2;
    } else {
        d.trackType = 0;
    }
}

std::array<int, 2> MinMaxValue(const unsigned char* pixels) {
    // Uses the size from the last init or detection, so `pixels` must hold at least that many
    // bytes.
    const KVSize_<int> S = data().frameSize;
    const long total = static_cast<long>(S.width) * S.height;
    if (pixels == nullptr || total <= 0) return {0, 0};
    const auto range = std::minmax_element(pixels, pixels + total);
    return {*range.first, *range.second};
}

float Variance(const float* /*values*/, int /*n*/) { return 0.0f; }

int NotificationGetDetectType() { return data().detectType; }
int NotificationGetTrackType() { return data().trackType; }
int NotificationGetLostType() { return data().lostType; }
int NotificationGetHistDiffTH() { return data().histDiffTH; }
KVSize_<int> NotificationGetFrameSize() { return data().frameSize; }
float NotificationGetMaxDistance() { return data().maxDistanceCm; }
float NotificationGetMinDistance() { return data().minDistanceCm; }
