// Serializer: the frame store that every stage samples.
//
// WHAT THIS OBJECT REPRESENTS
//   One object, created by QPEXInit and handed by pointer to every stage that
//   reads pixels. It holds a pointer to the current BGR camera frame (3 bytes
//   per pixel, W = Settings::realFrameWidth columns, the longer side, by
//   H = Settings::realFrameHeight rows, rows packed), the frame's orientation
//   and the tracker's two strip summed-area tables. Stages work in the
//   oriented ("virtual") frame, whose size is Settings::frameDimensions, while
//   the pixels stay in the camera's layout; they ask for a rectangle of the
//   virtual frame and get luma or YCbCr samples back as a cv::Mat, a column
//   table or a summed-area table.
//
// OWNERSHIP
//   The frame is NOT copied: the pointer given to InsertFrame is valid during
//   that one QPEXProcess call only. Every table a sampler returns is a new
//   ColumnTable owned by the caller (released with it). The two strip tables
//   belong to the store; CreateSumMatrixesFromFrameLeftRight lends their
//   column pointers, valid until the next call, Detected(), an orientation
//   change or the store's destruction.
//
// ORIENTATION
//   The host's orientation o (1..4) is kept with the frame; sampling works in
//   s = flipOrientation(o) (1<->3, 2<->4), the value handed to
//   Settings::setOrientation. A virtual pixel (vx, vy) is the camera pixel:
//     s = 1: row H-1-vx, column W-1-vy   (virtual size H x W)
//     s = 2: row vy,     column W-1-vx   (W x H)
//     s = 3: row vx,     column vy       (H x W)
//     s = 4: row H-1-vy, column vx       (W x H)
//   A sample outside the virtual frame (or with no frame stored) reads as
//   white with neutral chroma, (255, 128, 128); the gradient-energy table
//   reads it as 0 and the region brightness skips it. Nothing is ever read
//   outside the frame buffer.
//
// THREAD SAFETY
//   Frame thread only, no lock. Samplers do not modify the store.
#pragma once

#include "global.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

// A table of `columnCount` arrays ("columns") of `cellCount` cells each,
// indexed table[x][y] (x the column, y the cell). columns() gives the
// T** form that table-reading functions take; the table owns the cells and
// releases them itself. Every cell starts value-initialised (zero). Copies
// are deep; moves keep the column pointers valid.
template <typename T> class ColumnTable {
public:
    ColumnTable() = default;
    // A table of the given size; a non-positive side gives an empty table.
    ColumnTable(int columnCount, int cellCount) {
        if (columnCount <= 0 || cellCount <= 0) return;
        columnCount_ = columnCount;
        cellCount_ = cellCount;
        cells_.assign(static_cast<std::size_t>(columnCount) * static_cast<std::size_t>(cellCount), T{});
        linkColumns();
    }
    ColumnTable(const ColumnTable& o) : cells_(o.cells_), columnCount_(o.columnCount_), cellCount_(o.cellCount_) {
        linkColumns();
    }
    ColumnTable& operator=(const ColumnTable& o) {
        if (this != &o) {
            cells_ = o.cells_;
            columnCount_ = o.columnCount_;
            cellCount_ = o.cellCount_;
            linkColumns();
        }
        return *this;
    }
    ColumnTable(ColumnTable&& o) noexcept
        : cells_(std::move(o.cells_)), columns_(std::move(o.columns_)),
          columnCount_(o.columnCount_), cellCount_(o.cellCount_) {
        o.forget();
    }
    ColumnTable& operator=(ColumnTable&& o) noexcept {
        if (this != &o) {
            cells_ = std::move(o.cells_);
            columns_ = std::move(o.columns_);
            columnCount_ = o.columnCount_;
            cellCount_ = o.cellCount_;
            o.forget();
        }
        return *this;
    }
    ~ColumnTable() = default;

    // The column pointers (nullptr for an empty table).
    T** columns() { return columns_.empty() ? nullptr : columns_.data(); }
    const T* const* columns() const { return columns_.empty() ? nullptr : columns_.data(); }
    T* operator[](int x) { return columns_[static_cast<std::size_t>(x)]; }
    const T* operator[](int x) const { return columns_[static_cast<std::size_t>(x)]; }

    int columnCount() const { return columnCount_; }
    int cellCount() const { return cellCount_; }  // cells per column
    bool empty() const { return columnCount_ == 0; }
    bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < columnCount_ && y < cellCount_; }

    // Releases the cells; the table becomes empty.
    void clear() {
        cells_.clear();
        cells_.shrink_to_fit();
        columns_.clear();
        columns_.shrink_to_fit();
        columnCount_ = cellCount_ = 0;
    }

private:
    void linkColumns() {
        columns_.assign(static_cast<std::size_t>(columnCount_), nullptr);
        for (int x = 0; x < columnCount_; ++x)
            columns_[static_cast<std::size_t>(x)] = cells_.data() + static_cast<std::size_t>(x) * cellCount_;
    }
    void forget() {
        cells_.clear();
        columns_.clear();
        columnCount_ = cellCount_ = 0;
    }

    std::vector<T> cells_;
    std::vector<T*> columns_;
    int columnCount_ = 0;
    int cellCount_ = 0;
};

using LumaTable = ColumnTable<yCbCr_<unsigned char>>;  // sampled pixels; Y carries the luma
using SumTable = ColumnTable<yCbCr_<int>>;             // summed-area cells; readers use Y
using LumaHistogram = std::array<int, 256>;            // counters per luma value

class Serializer {
public:
    // Takes the real frame size from Settings; no frame, no orientation yet.
    Serializer();
    ~Serializer() = default;
    Serializer(const Serializer&) = delete;
    Serializer& operator=(const Serializer&) = delete;

    // --- Frame and orientation --------------------------------------------

    // Stores the frame pointer (not the pixels) and its orientation for this
    // processing call, adopts a changed real frame size from Settings, releases
    // the strip tables when the orientation changed, and applies the exchanged
    // orientation to Settings. An orientation outside 1..4 keeps the last valid
    // one. `frame` must hold realFrameWidth x realFrameHeight BGR pixels (null:
    // every sample then reads as outside the frame).
    void InsertFrame(const unsigned char* frame, Orientation o);
    // The same from an image, checked: false (and no frame stored) unless the
    // image is 8-bit 3-channel, continuous and of the real frame size in
    // Settings (landscape, W x H).
    bool InsertFrame(const cv::Mat& bgr, Orientation o);
    // The frame as the host hands it: an NV12 buffer of realFrameWidth x
    // realFrameHeight (luma plane, then the interleaved chroma plane), valid
    // during this processing call only. The store converts it to BGR into a
    // buffer of its own, band by band of camera rows as the samplers first
    // reach them, with OpenCV's NV12-to-BGR conversion: the pixels are those
    // of converting the whole frame at once, and a tracked frame converts
    // only the rows around its strips. Null: as InsertFrame(nullptr, o).
    void InsertNV12Frame(const unsigned char* nv12, Orientation o);

    // 1->3, 2->4, 3->1, 4->2, anything else -> 0.
    static Orientation flipOrientation(Orientation o);
    // The orientation after i: 1->2, 2->3, 3->4, any other value -> 1.
    static Orientation getOrientation(int i);

    // Releases the strip tables (the tracker starts from a new detection).
    void Detected();

    // Device and display from Settings; frame (realFrameHeight, realFrameWidth),
    // portrait whatever the orientation.
    KVDimensions getDimensions() const;
    int getVirtualFrameWidth() const;   // Settings::frameDimensions.width
    int getVirtualFrameHeight() const;  // Settings::frameDimensions.height
    Orientation getCurrentOrientation() const { return currentOrientation; }
    Orientation getFrameOrientation() const { return frameOrientation; }
    // The stored frame pointer (null until a frame is stored) and its size.
    const unsigned char* getFrame() const {
        ensureAllRows();
        return frame;
    }
    int getFrameWidth() const { return frameWidth; }
    int getFrameHeight() const { return frameHeight; }

    // --- Samplers ----------------------------------------------------------

    // The samplers of the frame below that build a table or image (Serialize
    // with a step, SerializeMat, the summed-area tables of the frame) return
    // an empty result for a rectangle of more samples than
    // kMaxSamplesPerFramePixel times the virtual frame's pixels (and at least
    // kMinSampleLimit): no search needs one, so it is a corrupt argument and
    // is not allocated. The strip tables are released for such a strip.
    static constexpr long long kMaxSamplesPerFramePixel = 4;
    static constexpr long long kMinSampleLimit = 1LL << 22;

    // The whole frame as the virtual frame sees it, for the face detector:
    // OpenCV's BGR-to-grey (grey) or BGR-to-YUV conversion, resized
    // bilinearly to `size` when size.width is not 0 (then the result is the
    // oriented `size`: transposed in the portrait orientations). Empty when no
    // frame or orientation is stored, or `size` has one non-positive side.
    cv::Mat Serialize(bool grey, cv::Size size) const;

    // The luma of virtual rectangle r sampled every `step` pixels:
    // r.width / step columns of r.height / step cells, cell (j, i) from
    // virtual pixel (r.x + j*step, r.y + i*step). With `lut` (256 entries),
    // each luma v becomes the low byte of trunc(lut[v]). Only Y is written.
    // Empty for step < 1 or an empty rectangle.
    LumaTable Serialize(KVRect_<int> r, int step, const float* lut) const;
    // Fills the caller's table with r at step 1, without a lookup table; cells
    // outside either the table or r are left as they are.
    void Serialize(KVRect_<int> r, LumaTable& table) const;
    // A table of r (the whole image when r.width is 0) read from an 8-bit
    // image: cell (x, y) gets in Y the first channel at row r.y + y, column
    // r.x + x (255 outside the image). Empty for an image that is not 8-bit.
    static LumaTable Serialize(const cv::Mat& m, KVRect_<int> r);

    // A new image of r (r.height rows, r.width columns): three channels Y, Cb,
    // Cr of extractValue with `colour`, else one channel Y. Empty for an empty
    // rectangle.
    cv::Mat SerializeMat(KVRect_<int> r, bool colour) const;

    // The pixel at `index` (row * W + column) of a BGR frame of `count`
    // pixels, as full-range YCbCr; (255, 128, 128) for a null frame or an
    // index outside 0..count-1.
    static yCbCr_<int> extractValue(const unsigned char* frame, int index, int count);
    // y + 2 (c - 128), clamped to 0..255. Callers pass the red chroma Cr.
    static unsigned char combine_luma_chroma(unsigned char y, unsigned char c);

    // --- Orientation helpers a host may call (the pipeline does not) --------

    // Moves currentOrientation on (1->3, 2->4, 3->1, 4->1, 0->2) and hands its
    // exchange to Settings::setOrientation.
    void switchFaceOrientation();
    // Moves r's origin to (r.y, N - (r.x + r.width)), N being the virtual
    // frame's width (H in the portrait orientations, W in the landscape ones;
    // r unchanged with no orientation), keeps r's size, moves
    // currentOrientation as above (Settings untouched) and returns m turned by
    // 90 degrees clockwise (transposed, then mirrored left to right).
    cv::Mat switchFaceOrientation(const cv::Mat& m, KVRect_<int>& r);
    // A gyro rate in the frame's orientation: by frameOrientation 1: (x, y);
    // 2: (y, -x); 3: (-x, -y); 4: (-y, x); otherwise (0, 0).
    KVPoint_<float> translateGyroUpdate(KVPoint_<float> g) const;
    // Maps r from the virtual frame of the exchanged currentOrientation to the
    // one of frameOrientation (the same rectangle of camera pixels); r
    // unchanged when both agree or either is not 1..4.
    KVRect_<int> translatePosition(KVRect_<int> r) const;

    // --- Summed-area tables ------------------------------------------------

    // Writes cell (x, y) of `table` from `value` and the cells already written
    // to its left, above and above-left (terms with a negative index are 0).
    // combine: Y = combine_luma_chroma(value.Y & 255, value.Cr & 255) summed,
    // chroma left 0. Otherwise value.Y is summed and cell (0, 0) receives the
    // whole value. A cell outside the table is not written.
    static void insertToSumMatrix(SumTable& table, int x, int y, yCbCr_<int> value, bool combine);

    // A summed-area table of virtual rectangle r sampled every `step` pixels
    // (samples as in Serialize; outside the frame (255, 128, 128)), in full or
    // combined mode. With `lut` (256 entries) each sample's luma maps to
    // v = trunc(lut[Y]): when `second` is given it is replaced by a table of
    // the same size summing v, and the main table sums the unmapped samples;
    // otherwise the main table sums v. Empty for step < 1 or an empty r.
    SumTable CreateSumMatrixesFromFrame(KVRect_<int> r, int step, bool combine, const float* lut,
                                        SumTable* second = nullptr) const;
    // The same from an 8-bit image (r = the whole image when r.width is 0):
    // with `colour` the three channels are Y, Cb, Cr (an image from
    // SerializeMat), otherwise the first channel is Y; `combine` forces
    // colour. Pixels outside the image read as (255, 128, 128). Empty for an
    // image that is not 8-bit, or colour asked of fewer than 3 channels.
    static SumTable CreateSumMatrixesFromFrame(const cv::Mat& m, KVRect_<int> r, int step, bool combine,
                                               bool colour);
    // SerializeMat(r, colour) resized bilinearly to (r.width / step,
    // r.height / step), then summed in full mode over its luma (first channel).
    SumTable ResizeCreateSumMatrixesFromFrame(KVRect_<int> r, int step, bool colour) const;

    // The tracker's per-frame strip tables: both of left.width columns by
    // left.height cells, summing the luma trunc(0.299 R + 0.587 G + 0.114 B)
    // (255 outside the frame) of the virtual pixels from left's and right's
    // origins. The store keeps them between calls and reallocates them when
    // the size changes; leftTable and rightTable receive their column pointers
    // (null when left is empty).
    void CreateSumMatrixesFromFrameLeftRight(KVRect_<int> left, KVRect_<int> right, yCbCr_<int>**& leftTable,
                                             yCbCr_<int>**& rightTable);
    const SumTable& leftStripSums() const { return leftStripTable; }
    const SumTable& rightStripSums() const { return rightStripTable; }

    // A gradient-energy summed-area table of r at `step`: per sample of luma l
    // (0 outside the frame), e = |l - previous| + |l - above| + l / divisor,
    // previous being the sample before in scan order (carried from the end of
    // one row to the start of the next, 0 before the first) and above the
    // sample of the same column in the previous row (0 in the first row).
    // Empty for step < 1, divisor 0 or an empty r.
    SumTable CreateDiffSumMatrixesFromFrame(KVRect_<int> r, int step, int divisor) const;

    // A plain integer summed-area table of m, m[i][j] with i the outer index:
    // T[i][j] = m[i][j] + T[i-1][j] + T[i][j-1] - T[i-1][j-1].
    static ColumnTable<int> CreateSumMatrixes(const ColumnTable<int>& m);
    // The summed-area table of the luma of a column table.
    static SumTable CreateSumMatrixes(const LumaTable& m);

    // The sum of the samples in r (table cells): 0 for an empty table, x < 0,
    // y < 0, a box reaching past the table, or an empty rectangle.
    static int SumOfArea(const SumTable& table, KVRect_<int> r);
    // Always 0.
    static int getRectSumY(int, int, int, int) { return 0; }

    // The brightness of virtual rectangle r sampled every `step` pixels: mean
    // of trunc(0.299 R + 0.587 G + 0.114 B) & 255 over the samples inside the
    // frame, each also counted in `histogram` (not cleared here). Samples
    // outside the frame are skipped; with no sample (or step < 1) the mean is 0.
    void CalcFromData(KVRect_<int> r, LumaHistogram& histogram, float& mean, int step) const;
    // The same without a histogram.
    void CalcFromData(KVRect_<int> r, float& mean, int step) const;

private:
    // The camera pixel index of virtual pixel (vx, vy) in sampling orientation
    // s, or -1 when it is outside the virtual frame or nothing can be sampled.
    long long pixelIndex(long long vx, long long vy, Orientation s) const;
    // The orientation the samplers work in.
    Orientation samplingOrientation() const { return flipOrientation(currentOrientation); }
    // extractValue of the virtual pixel.
    yCbCr_<int> sampleAt(long long vx, long long vy, Orientation s) const;
    // Luma trunc(0.299 R + 0.587 G + 0.114 B), or -1 outside the frame.
    int lumaAt(long long vx, long long vy, Orientation s) const;
    void releaseStripTables();
    // The BGR rows [row0, row1) of the camera frame converted from the NV12
    // source, when one is stored (clipped to the frame).
    void ensureRows(long long row0, long long row1) const;
    void ensureAllRows() const { ensureRows(0, frameHeight); }
    // The rows that virtual rectangle r reaches.
    void ensureRect(const KVRect_<int>& r) const;

    int pixelCount = 0;                    // W * H of the adopted frame size
    const unsigned char* frame = nullptr;  // current BGR frame, valid during one processing call
    Orientation frameOrientation = OrientationNone;    // last valid orientation given with a frame
    Orientation currentOrientation = OrientationNone;  // the orientation sampling works from
    SumTable leftStripTable;
    SumTable rightStripTable;
    int stripTableWidth = 0;
    int stripTableHeight = 0;
    int frameWidth = 0;   // W, adopted from Settings
    int frameHeight = 0;  // H
    // The NV12 source of the current frame (null: `frame` is a whole BGR
    // frame) and the store's BGR buffer with its converted row bands.
    const unsigned char* nv12Source = nullptr;
    std::vector<unsigned char> bgrBuffer;
    mutable std::vector<unsigned char> bandConverted;
    static constexpr int kBandRows = 16;
};
