// DarkestMean: the darkest-mean window. See DarkestMean.h.
#include "DarkestMean.h"

#include "Serializer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

namespace {

// A float that converts to int without overflow (and is not a non-number).
bool fitsInt(double v) { return std::isfinite(v) && std::fabs(v) < 1.0e9; }

bool pointFitsInt(KVPoint_<float> p) { return fitsInt(p.x) && fitsInt(p.y); }

}  // namespace

// ===========================================================================
// Darkest-mean window
// ===========================================================================

namespace {

// Where each sample value of a window comes from.
enum class SampleKind { Luma, Table, Mixed };

SampleKind sampleKindOf(const float* table, bool mix) {
    if (table != nullptr) return SampleKind::Table;
    return mix ? SampleKind::Mixed : SampleKind::Luma;
}

int sampleValue(SampleKind kind, int luma, int cr, const float* table) {
    switch (kind) {
        case SampleKind::Table: {
            const float v = table[std::clamp(luma, 0, 255)];
            return fitsInt(v) ? static_cast<int>(v) : 0;
        }
        case SampleKind::Mixed:
            return Serializer::combine_luma_chroma(static_cast<unsigned char>(luma), static_cast<unsigned char>(cr));
        case SampleKind::Luma:
        default:
            return luma;
    }
}

// The window around one centre: w x h samples every `step` pixels from `corner`.
struct DarkWindow {
    int w = 0;
    int h = 0;
    int step = 1;
    KVPoint_<int> corner;
    // Glare box in window pixels (or samples, see glareInSamples); active when
    // its area over step^2 is not 0.
    KVRect_<int> glare;
    bool glareActive = false;
    bool glareInSamples = false;
};

// Window size and corner; false when the window would hold no sample.
bool darkWindowGeometry(float size, int opening, int step, KVPoint_<float> centre, bool exactHalf,
                        DarkWindow& win) {
    if (step < 1 || !(size > 0.0f) || !std::isfinite(size) || !pointFitsInt(centre)) return false;
    const float sizeS = size / static_cast<float>(step);
    const int openingS = opening / step;
    if (!(sizeS > 0.0f) || openingS <= 0) return false;
    win.step = step;
    const float r = static_cast<float>(0.9 * openingS / static_cast<double>(sizeS));
    const double w = 0.8 * sizeS + 0.5;
    const double h = r * sizeS + 0.5;
    // Windows of more than kMaxWindowPixels pixels across are no iris windows.
    constexpr double kMaxWindowPixels = 1.0e7;
    if (!(w * step < kMaxWindowPixels) || !(h * step < kMaxWindowPixels)) return false;
    win.w = static_cast<int>(w);
    win.h = static_cast<int>(h);
    if (win.w <= 0 || win.h <= 0) return false;
    const int W = win.w * step;
    const int H = win.h * step;
    if (exactHalf) {
        win.corner = KVPoint_<int>(static_cast<int>(centre.x - W / 2.0), static_cast<int>(centre.y - H / 2.0));
    } else {
        win.corner = KVPoint_<int>(static_cast<int>(centre.x - W / 2), static_cast<int>(centre.y - H / 2));
    }
    return true;
}

// Moves the glare box (origin relative to the centre) into the window and
// intersects it with the window; it takes part only when it overlaps.
void placeGlare(KVRect_<int> glare, bool exactHalf, bool inSamples, DarkWindow& win) {
    const int W = win.w * win.step;
    const int H = win.h * win.step;
    KVRect_<int> g = glare;
    if (exactHalf) {
        g.x = static_cast<int>(g.x + W / 2.0);
        g.y = static_cast<int>(g.y + H / 2.0);
    } else {
        g.x += W / 2;
        g.y += H / 2;
    }
    g.intersect(KVRect_<int>(0, 0, W, H));
    const int s2 = win.step * win.step;
    win.glareActive = g.width > 0 && g.height > 0 && (g.width * g.height) / s2 != 0;
    if (inSamples) g = KVRect_<int>(g.x / win.step, g.y / win.step, g.width / win.step, g.height / win.step);
    win.glare = g;
    win.glareInSamples = inSamples;
}

bool isGlareSample(const DarkWindow& win, int i, int j) {
    if (!win.glareActive) return false;
    const int x = win.glareInSamples ? i : i * win.step;
    const int y = win.glareInSamples ? j : j * win.step;
    const KVRect_<int>& g = win.glare;
    return x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height;
}

// The window's sums: all samples inside the source, and those in the glare box.
struct WindowSums {
    int64_t sum = 0;
    int64_t count = 0;
    int64_t glareSum = 0;
    int64_t glareCount = 0;
};

// Adds sample (i, j) of the window, of value v, to the sums.
void addWindowSample(const DarkWindow& win, int i, int j, int v, WindowSums& s) {
    s.sum += v;
    ++s.count;
    if (isGlareSample(win, i, j)) {
        s.glareSum += v;
        ++s.glareCount;
    }
}

// The sample indices [first, end) of one window axis whose pixels
// corner + k * step lie in [0, extent).
std::pair<int, int> samplesInside(int corner, int step, int count, int extent) {
    const int64_t c = corner;
    int64_t first = c >= 0 ? 0 : (-c + step - 1) / step;
    int64_t end = extent <= c ? 0 : (static_cast<int64_t>(extent) - 1 - c) / step + 1;
    first = std::min<int64_t>(first, count);
    end = std::max<int64_t>(std::min<int64_t>(end, count), first);
    return {static_cast<int>(first), static_cast<int>(end)};
}

// Sums the samples of the window that lie in a source of `source` size;
// `sample(px, py, value)` gives the value at a source pixel.
template <typename Sampler>
WindowSums sumWindow(const DarkWindow& win, KVSize_<int> source, Sampler sample) {
    WindowSums s;
    const std::pair<int, int> cols = samplesInside(win.corner.x, win.step, win.w, source.width);
    const std::pair<int, int> rows = samplesInside(win.corner.y, win.step, win.h, source.height);
    for (int j = rows.first; j < rows.second; ++j) {
        for (int i = cols.first; i < cols.second; ++i) {
            int v = 0;
            if (sample(win.corner.x + i * win.step, win.corner.y + j * win.step, v)) addWindowSample(win, i, j, v, s);
        }
    }
    return s;
}

// The darkest mean of the sums: the plain mean, or the mean without the glare
// samples when they are brighter on average. glareMean: the glare mean when it
// was left out, else -1. False when there was no sample.
bool darkestMean(const WindowSums& s, bool glareExclusion, float& mean, int& glareMean) {
    if (s.count == 0) return false;
    mean = static_cast<float>(s.sum) / static_cast<float>(s.count);
    glareMean = -1;
    if (!glareExclusion || s.glareCount == 0) return true;
    const int64_t g = s.glareSum / s.glareCount;
    if (static_cast<float>(g) > mean) {
        mean = static_cast<float>(s.sum - s.glareSum) / static_cast<float>(s.count - s.glareCount);
        glareMean = static_cast<int>(g);
    }
    return true;
}

// Sampler over a cell array of known size.
auto cellSampler(yCbCr_<unsigned char>** cells, KVSize_<int> size, SampleKind kind, const float* table) {
    return [=](int x, int y, int& v) {
        if (cells == nullptr || x < 0 || y < 0 || x >= size.width || y >= size.height) return false;
        const yCbCr_<unsigned char>& c = cells[x][y];
        v = sampleValue(kind, c.Y, c.Cr, table);
        return true;
    };
}

// Sampler over an 8-bit matrix (1 channel luma, 3 channels Y, Cb, Cr).
auto matSampler(const cv::Mat& m, SampleKind kind, const float* table) {
    const bool threeChannels = m.channels() >= 3;
    if (kind == SampleKind::Mixed && !threeChannels) kind = SampleKind::Luma;
    return [&m, kind, table](int x, int y, int& v) {
        if (x < 0 || y < 0 || x >= m.cols || y >= m.rows) return false;
        const unsigned char* px = m.ptr<unsigned char>(y) + static_cast<size_t>(x) * m.channels();
        v = sampleValue(kind, px[0], m.channels() >= 3 ? px[2] : 128, table);
        return true;
    };
}

bool usableMat(const cv::Mat& m) { return !m.empty() && m.depth() == CV_8U && m.dims == 2; }

// The window read from the frame store: the samples of the window rectangle
// (luma, or luma and red chroma for the mix), addressed by source pixel.
WindowSums sumStoreWindow(Serializer* store, const DarkWindow& win, bool mix) {
    const KVRect_<int> rect(win.corner.x, win.corner.y, win.w * win.step, win.h * win.step);
    // A window larger than the frame is no iris window: nothing is sampled.
    const int frameSide = std::max(store->getVirtualFrameWidth(), store->getVirtualFrameHeight());
    if (rect.width > frameSide || rect.height > frameSide) return WindowSums();
    if (mix) {
        const cv::Mat ycc = store->SerializeMat(rect, true);
        if (!usableMat(ycc)) return WindowSums();
        DarkWindow local = win;
        local.corner = KVPoint_<int>();
        return sumWindow(local, KVSize_<int>(ycc.cols, ycc.rows), matSampler(ycc, SampleKind::Mixed, nullptr));
    }
    const LumaTable cells = store->Serialize(rect, win.step, nullptr);
    WindowSums s;
    const int columns = cells.columnCount();
    const int rows = cells.cellCount();
    for (int j = 0; j < win.h && j < rows; ++j) {
        for (int i = 0; i < win.w && i < columns; ++i) addWindowSample(win, i, j, cells[i][j].Y, s);
    }
    return s;
}

int recordOpening(const IrisData& iris) {
    return fitsInt(iris.opening.opening) ? static_cast<int>(iris.opening.opening) : 0;
}

}  // namespace

void UpdateMeanDarkest(Serializer* store, KVPoint_<float> centre, float& mean, int size, int opening,
                       KVRect_<int> glare) {
    DarkWindow win;
    if (store == nullptr || !darkWindowGeometry(static_cast<float>(size), opening, 1, centre, false, win)) return;
    placeGlare(glare, false, false, win);
    int glareMean = -1;
    darkestMean(sumStoreWindow(store, win, false), true, mean, glareMean);
}

void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize, IrisData& iris, float size,
                       int opening) {
    const int o = opening > 0 ? opening : recordOpening(iris);
    DarkWindow win;
    if (!darkWindowGeometry(size, o, 1, iris.irisCentre, false, win)) return;
    placeGlare(iris.glareBox, false, false, win);
    float mean = 0.0f;
    int glareMean = -1;
    if (!darkestMean(sumWindow(win, cellsSize, cellSampler(cells, cellsSize, SampleKind::Luma, nullptr)), true, mean,
                     glareMean))
        return;
    iris.meanDarkness = mean;
    iris.glareMean = glareMean;
}

void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize, KVPoint_<float> centre,
                       IrisData& iris, float size, int opening, int step, float* table) {
    const int o = opening > 0 ? opening : recordOpening(iris);
    DarkWindow win;
    if (!darkWindowGeometry(size, o, step, centre, false, win)) return;
    placeGlare(iris.glareBox, false, false, win);
    float mean = 0.0f;
    int glareMean = -1;
    const SampleKind kind = sampleKindOf(table, false);
    if (!darkestMean(sumWindow(win, cellsSize, cellSampler(cells, cellsSize, kind, table)), true, mean, glareMean)) return;
    iris.meanDarkness = mean;
    iris.glareMean = glareMean;
}

void UpdateMeanDarkest(Serializer* store, IrisData& iris, float size, int opening, bool mix) {
    if (store == nullptr || !std::isfinite(size)) return;
    const int step = static_cast<int>(std::max(size / 15.0f, 1.0f));
    DarkWindow win;
    if (!darkWindowGeometry(size, opening, step, iris.irisCentre, true, win)) return;
    placeGlare(iris.glareBox, true, true, win);
    float mean = 0.0f;
    int glareMean = -1;
    if (darkestMean(sumStoreWindow(store, win, mix), true, mean, glareMean)) iris.meanDarkness = mean;
}

void UpdateMeanDarkest(yCbCr_<unsigned char>** cells, KVSize_<int> cellsSize, KVPoint_<float> centre,
                       float& mean, float size, int opening, int step, float* table, KVRect_<int> glare,
                       bool mix) {
    DarkWindow win;
    if (!darkWindowGeometry(size, opening, step, centre, false, win)) return;
    placeGlare(glare, false, false, win);
    int glareMean = -1;
    darkestMean(sumWindow(win, cellsSize, cellSampler(cells, cellsSize, sampleKindOf(table, mix), table)), true, mean,
                glareMean);
}

void UpdateMeanDarkest(cv::Mat m, KVPoint_<float> centre, float& mean, float size, int opening, int step,
                       float* table, KVRect_<int> glare, bool mix) {
    DarkWindow win;
    if (!usableMat(m) || !darkWindowGeometry(size, opening, step, centre, false, win)) return;
    placeGlare(glare, false, false, win);
    int glareMean = -1;
    darkestMean(sumWindow(win, KVSize_<int>(m.cols, m.rows), matSampler(m, sampleKindOf(table, mix), table)), true, mean, glareMean);
}

void UpdateMeanDarkest(cv::Mat m, IrisData& iris, float size, int opening, bool mix) {
    const int o = opening > 0 ? opening : recordOpening(iris);
    DarkWindow win;
    if (!usableMat(m) || !darkWindowGeometry(size, o, 1, iris.irisCentre, false, win)) return;
    float mean = 0.0f;
    int glareMean = -1;
    if (darkestMean(sumWindow(win, KVSize_<int>(m.cols, m.rows), matSampler(m, sampleKindOf(nullptr, mix), nullptr)), false, mean, glareMean))
        iris.meanDarkness = mean;
}
