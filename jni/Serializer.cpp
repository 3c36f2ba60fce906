/*
 * Samples a camera frame, given as packed BGR or as NV12 converted to BGR lazily in bands and
 * blocks, as seen in one of four orientations. It turns rectangles of that virtual frame into luma
 * tables, images, summed-area tables, box sums and histograms. InsertFrame or InsertNV12Frame must
 * come first: they set the frame pointer, re-read the frame size from Settings and set the
 * orientation. The rectangle samplers call ensureRect before reading, so only the NV12 blocks they
 * touch get converted. Virtual (x, y) maps to a camera pixel index through pixelIndex or its
 * linear form, VirtualAddressing, and positions outside the frame read as kOutsideFrame.
 * Summed-area tables are built in wrapping unsigned arithmetic and read back by SumOfArea; the
 * left and right strip tables are member caches reused between calls until an orientation change,
 * a size change or Detected releases them.
 */
#include "Serializer.h"

#include "Settings.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace {

// The value a frame sampler gives a position outside the frame or with no frame; luma samplers use
// its Y, so such samples sum as 255 (CalcFromData skips them instead, and the diff table reads 0).
const yCbCr_<int> kOutsideFrame{255, 128, 128};

// Accepts exactly the enum values from OrientationPortrait to OrientationLandscapeFlipped
// inclusive; several switches below put OrientationLandscapeFlipped under default, so they rely on
// this check having run first.
bool isValidOrientation(Orientation o) { return o >= OrientationPortrait && o <= OrientationLandscapeFlipped; }
// Portrait orientations swap the axes: for a W x H camera buffer the virtual frame is H wide and W
// tall.
bool isPortrait(Orientation s) { return s == OrientationPortrait || s == OrientationPortraitFlipped; }

// Number of samples of `length` pixels taken every `step` pixels
// (positions 0, step, 2 step, ... while below length - step + 1).
int sampleCount(int length, int step) { return (step < 1 || length < step) ? 0 : length / step; }

// Whether a table of columns x cells samples is beyond what any rectangle of
// a W x H frame needs (see Serializer::kMaxSamplesPerFramePixel): such a
// rectangle comes from a corrupt argument and is not allocated.
bool tooManySamples(long long columns, long long cells, long long W, long long H) {
    // The long long operands keep columns * cells exact for any two int counts; kMinSampleLimit
    // keeps the limit from shrinking to nothing for tiny frames.
    const long long limit = std::max(Serializer::kMaxSamplesPerFramePixel * W * H, Serializer::kMinSampleLimit);
    return columns > 0 && cells > 0 && columns * cells > limit;
}

// The first and last sample index (inclusive) of `count` samples taken every
// `step` pixels from `origin` that fall inside 0..length-1; first > last
// when none does.
std::pair<long long, long long> samplesInside(long long origin, int count, int step, long long length) {
    long long first = 0;
    // Rounds up so the first sample lands at a non-negative position: origin -5 with step 2 gives
    // first = 3, the sample at -5 + 6 = 1.
    if (origin < 0) first = (-origin + step - 1) / step;
    long long last = static_cast<long long>(count) - 1;
    // Continuing with count 10 and length 8: the last sample would sit at 13, so last = (7 + 5) /
    // 2 = 6, at position 7; an origin past the end gives -1, so first > last and nothing is
    // visited.
    if (origin + last * step > length - 1) last = length - 1 < origin ? -1 : (length - 1 - origin) / step;
    return {first, last};
}

// The luma weighting of the frame store, in single precision, truncated.
int lumaOf(const unsigned char* bgr) {
    // Red, green and blue products are added in that order; the weight tables are summed in the
    // same order, so both routes truncate to the same integer.
    const float l = 0.299f * static_cast<float>(bgr[2]) + 0.587f * static_cast<float>(bgr[1]) +
                    0.114f * static_cast<float>(bgr[0]);
    return static_cast<int>(l);
}

// The three products of lumaOf per channel value (red, green, blue), so that
// a sample costs two float additions in lumaOf's order: the same float
// result, without converting the channels.
using LumaWeights = std::array<std::array<float, 256>, 3>;
const LumaWeights& lumaWeights() {
    // Built once, on the first call, as a function-local static, which C++ initialises only once
    // even with concurrent callers; each row holds one weight times 0..255.
    static const LumaWeights weights = [] {
        LumaWeights t{};
        for (int v = 0; v < 256; ++v) {
            t[0][static_cast<std::size_t>(v)] = 0.299f * static_cast<float>(v);
            t[1][static_cast<std::size_t>(v)] = 0.587f * static_cast<float>(v);
            t[2][static_cast<std::size_t>(v)] = 0.114f * static_cast<float>(v);
        }
        return t;
    }();
    return weights;
}

// A cell of a summed-area table filled in row or column order (x, y inside
// the table): the sample plus the cells to the left and above, less the
// diagonal one, in wrapping unsigned arithmetic. The first cell also keeps
// the sample's chroma when `wholeValue`.
void putSumCell(SumTable& table, int x, int y, uint32_t sample, const yCbCr_<int>& value, bool wholeValue) {
    // Missing neighbours in row 0 or column 0 count as 0. Example: samples 1, 2 in row 0 and 3, 4
    // in row 1 give cells 1, 3 and 4, then cell (1, 1) = 4 + 4 + 3 - 1 = 10.
    const uint32_t left = x > 0 ? static_cast<uint32_t>(table[x - 1][y].Y) : 0u;
    const uint32_t above = y > 0 ? static_cast<uint32_t>(table[x][y - 1].Y) : 0u;
    const uint32_t diagonal = (x > 0 && y > 0) ? static_cast<uint32_t>(table[x - 1][y - 1].Y) : 0u;
    yCbCr_<int>& cell = table[x][y];
    // The unsigned arithmetic keeps the subtraction defined when the running sums pass INT_MAX;
    // the cell stores the wrapped sum, which readers convert back to unsigned.
    cell.Y = static_cast<int>(sample + left + above - diagonal);
    cell.Cb = wholeValue ? value.Cb : 0;
    cell.Cr = wholeValue ? value.Cr : 0;
}

// The Cr of extractValue, from a pixel and its luma.
int redChromaOf(const unsigned char* bgr, int luma) {
    // The same Cr formula as extractValue, computed alone so the combined summed-area path can
    // skip Cb; float arithmetic, then truncation toward zero.
    return static_cast<int>(static_cast<float>(bgr[2] - luma) * 0.7132668f + 128.0f);
}

// Linear addressing of the virtual frame of orientation s in a W x H camera
// buffer, as Serializer::pixelIndex maps it: the pixel (vx, vy) of the
// virtual frame (virtualWidth x virtualHeight) is camera pixel
// base + vx * ax + vy * ay. The samplers below step through it instead of
// mapping every pixel afresh; `valid` is false when nothing can be sampled.
struct VirtualAddressing {
    // False for a missing frame, an unusable size (pixelCount 0) or an invalid orientation;
    // inside() then rejects every pixel, so samplers use the outside value without reading frame.
    bool valid = false;
    long long virtualWidth = 0, virtualHeight = 0;
    long long base = 0, ax = 0, ay = 0;

    bool inside(long long vx, long long vy) const {
        return valid && vx >= 0 && vy >= 0 && vx < virtualWidth && vy < virtualHeight;
    }
    // The camera pixel index of an inside pixel, and its luma.
    long long index(long long vx, long long vy) const { return base + vx * ax + vy * ay; }
    // The same float sum as lumaOf, through the weight tables; index() does no bounds check, so
    // callers test inside() first.
    int luma(const unsigned char* frame, long long vx, long long vy) const {
        const unsigned char* p = frame + 3 * static_cast<std::size_t>(index(vx, vy));
        const LumaWeights& w = lumaWeights();
        return static_cast<int>(w[0][p[2]] + w[1][p[1]] + w[2][p[0]]);
    }
};

// The coefficients reproduce pixelIndex. Example for OrientationPortrait with W = 4, H = 3: the
// virtual frame is 3 x 4 and (0, 0) maps to 11, the last camera pixel; each step in vx moves up
// one camera row (-W) and each step in vy one column left (-1).
VirtualAddressing addressingOf(const unsigned char* frame, int pixelCount, long long W, long long H, Orientation s) {
    VirtualAddressing a;
    if (frame == nullptr || pixelCount <= 0 || !isValidOrientation(s)) return a;
    a.valid = true;
    a.virtualWidth = isPortrait(s) ? H : W;
    a.virtualHeight = isPortrait(s) ? W : H;
    switch (s) {
    case OrientationPortrait: a.base = H * W - 1; a.ax = -W; a.ay = -1; break;
    case OrientationLandscape: a.base = W - 1; a.ax = -1; a.ay = W; break;
    case OrientationPortraitFlipped: a.base = 0; a.ax = W; a.ay = 1; break;
    // Only OrientationLandscapeFlipped reaches here, since invalid orientations returned above:
    // virtual rows run upward from the bottom camera row.
    default: a.base = (H - 1) * W; a.ax = 1; a.ay = -W; break;
    }
    return a;
}

// Camera-pixel rectangle (columns cx.., rows cy..) of virtual rectangle r in
// sampling orientation s, for a W x H camera frame; and back.
struct CameraRect {
    // Camera column, row, width and height; they may lie partly or wholly outside the frame,
    // because the virtual rectangle is not clipped.
    long long cx = 0, cy = 0, cw = 0, ch = 0;
};

CameraRect virtualToCamera(const KVRect_<int>& r, Orientation s, long long W, long long H) {
    const long long x = r.x, y = r.y, w = r.width, h = r.height;
    switch (s) {
    // Virtual x runs up the camera rows from H - 1 and virtual y leftward from column W - 1, so
    // the rectangle's far corner gives the camera origin, and width and height swap.
    case OrientationPortrait: return {W - (y + h), H - (x + w), h, w};
    case OrientationLandscape: return {W - (x + w), y, w, h};
    case OrientationPortraitFlipped: return {y, x, h, w};
    // Only OrientationLandscapeFlipped is meant here; callers check the orientation first.
    default: return {x, H - (y + h), w, h};
    }
}

// Inverse of virtualToCamera for the same s, W and H: each case solves that case's equations, so
// mapping r to camera and back gives r again when the values fit int.
KVRect_<int> cameraToVirtual(const CameraRect& c, Orientation s, long long W, long long H) {
    long long x = 0, y = 0, w = 0, h = 0;
    switch (s) {
    case OrientationPortrait: x = H - (c.cy + c.ch); y = W - (c.cx + c.cw); w = c.ch; h = c.cw; break;
    case OrientationLandscape: x = W - (c.cx + c.cw); y = c.cy; w = c.cw; h = c.ch; break;
    case OrientationPortraitFlipped: x = c.cy; y = c.cx; w = c.ch; h = c.cw; break;
    default: x = c.cx; y = H - (c.cy + c.ch); w = c.cw; h = c.ch; break;
    }
    return KVRect_<int>(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h));
}

// The whole camera image turned into the virtual frame of orientation s.
cv::Mat orientImage(const cv::Mat& camera, Orientation s) {
    // Produces the arrangement pixelIndex addresses: for OrientationPortrait, transpose then flip
    // both axes puts camera pixel (H - 1 - vx, W - 1 - vy) at row vy, column vx of the result.
    cv::Mat out;
    switch (s) {
    case OrientationPortrait:
        cv::transpose(camera, out);
        cv::flip(out, out, -1);  // around both axes
        break;
    case OrientationLandscape: cv::flip(camera, out, 1); break;
    case OrientationPortraitFlipped: cv::transpose(camera, out); break;
    default: cv::flip(camera, out, 0); break;
    }
    return out;
}

}  // namespace

// --- Frame and orientation ---------------------------------------------------

Serializer::Serializer() {
    // pixelCount stays 0 when the size is not positive or its three bytes per pixel would overflow
    // an int index, which disables all frame sampling.
    frameWidth = Settings::realFrameWidth;
    frameHeight = Settings::realFrameHeight;
    const long long count = static_cast<long long>(frameWidth) * frameHeight;
    pixelCount = (frameWidth > 0 && frameHeight > 0 && count <= INT_MAX / 3) ? static_cast<int>(count) : 0;
}

void Serializer::InsertFrame(const unsigned char* newFrame, Orientation o) {
    // An invalid orientation keeps the previous frame orientation, so OrientationNone changes only
    // the pixels.
    const Orientation given = isValidOrientation(o) ? o : frameOrientation;
    frame = newFrame;
    // Cleared on every insert so a BGR frame is never overwritten from a stale NV12 source;
    // InsertNV12Frame sets it again afterwards.
    nv12Source = nullptr;
    frameOrientation = given;
    // A changed orientation drops the cached strip tables so the next left/right build reallocates
    // them; while currentOrientation is still OrientationNone nothing is dropped.
    if (currentOrientation != OrientationNone && given != currentOrientation) releaseStripTables();
    if (Settings::realFrameWidth != frameWidth || Settings::realFrameHeight != frameHeight) {
        frameWidth = Settings::realFrameWidth;
        frameHeight = Settings::realFrameHeight;
        const long long count = static_cast<long long>(frameWidth) * frameHeight;
        // A size whose bytes do not fit an int index is not sampled at all.
        pixelCount = (frameWidth > 0 && frameHeight > 0 && count <= INT_MAX / 3) ? static_cast<int>(count) : 0;
    }
    if (isValidOrientation(given)) {
        currentOrientation = given;
        // Settings receives the flipped counterpart of the orientation, not the orientation
        // itself.
        Settings::setOrientation(flipOrientation(given));
    }
}

void Serializer::InsertNV12Frame(const unsigned char* nv12, Orientation o) {
    if (nv12 == nullptr) {
        InsertFrame(nullptr, o);
        return;
    }
    // Three bytes per pixel for the BGR copy; a negative Settings dimension counts as 0, which
    // makes the frame unconvertible.
    const std::size_t bytes = static_cast<std::size_t>(std::max(Settings::realFrameWidth, 0)) *
                              static_cast<std::size_t>(std::max(Settings::realFrameHeight, 0)) * 3;
    // An odd height has no whole chroma row for its last luma row: not converted.
    const bool convertible = bytes > 0 && Settings::realFrameHeight % 2 == 0 && Settings::realFrameWidth % 2 == 0;
    // Nothing to convert: the frame pointer is cleared so samplers read outside values, while the
    // orientation is still applied.
    if (!convertible) {
        InsertFrame(nullptr, o);
        return;
    }
    // Reallocated only when the size changes; old pixels are left in place and each block is
    // rewritten when ensureRegion converts it.
    if (bgrBuffer.size() != bytes) bgrBuffer.assign(bytes, 0);
    // InsertFrame must run first: it clears nv12Source and updates frameWidth and frameHeight,
    // which the band count below uses.
    InsertFrame(bgrBuffer.data(), o);
    nv12Source = nv12;
    const std::size_t bands = static_cast<std::size_t>((frameHeight + kBandRows - 1) / kBandRows);
    // One flag per band and block, all 0, so nothing of the new frame is converted until a sampler
    // asks for its region; e.g. 482 rows in 16-row bands round up to 31 bands, the last holding
    // two rows.
    blockConverted.assign(bands * static_cast<std::size_t>(blocksPerBand()), 0);
}

void Serializer::ensureRegion(long long row0, long long row1, long long col0, long long col1) const {
    // Does nothing for BGR frames, since only an NV12 insert leaves nv12Source set. The half-open
    // ranges are clipped to the frame first, so any rectangle, even one wholly outside, is
    // accepted.
    if (nv12Source == nullptr || frame == nullptr || frameWidth <= 0 || frameHeight <= 0) return;
    row0 = std::max(row0, 0LL);
    row1 = std::min(row1, static_cast<long long>(frameHeight));
    col0 = std::max(col0, 0LL);
    col1 = std::min(col1, static_cast<long long>(frameWidth));
    if (row0 >= row1 || col0 >= col1) return;
    const int blocks = blocksPerBand();
    const int firstBand = static_cast<int>(row0 / kBandRows);
    // row1 and col1 are exclusive ends, hence the - 1 when finding the last band and block.
    const int lastBand = static_cast<int>((row1 - 1) / kBandRows);
    const int firstBlock = static_cast<int>(col0 / kBlockColumns);
    const int lastBlock = static_cast<int>((col1 - 1) / kBlockColumns);
    // frame points into bgrBuffer whenever nv12Source is set, so writing through it fills the
    // member buffer even in this const method.
    unsigned char* bgr = const_cast<unsigned char*>(frame);
    // The interleaved chroma plane follows the H x W luma plane: H / 2 rows of W bytes, one U, V
    // pair per two luma columns.
    const unsigned char* chromaPlane = nv12Source + static_cast<std::size_t>(frameHeight) * frameWidth;
    for (int band = firstBand; band <= lastBand; ++band) {
        unsigned char* done = blockConverted.data() + static_cast<std::size_t>(band) * blocks;
        const int r0 = band * kBandRows;
        const int rows = std::min(kBandRows, frameHeight - r0);
        for (int block = firstBlock; block <= lastBlock; ++block) {
            if (done[block] != 0) continue;
            // A run of blocks still to convert goes in one call; every pixel
            // depends only on its own luma and chroma, so a piece converts
            // exactly as the whole frame does.
            int end = block;
            while (end + 1 <= lastBlock && done[end + 1] == 0) ++end;
            // Example: with blocks 0 to 5 requested and only block 2 converted, blocks 0-1 convert
            // in one call, block 2 is skipped and blocks 3-5 convert in a second call.
            const int c0 = block * kBlockColumns;
            const int columns = std::min((end + 1) * kBlockColumns, frameWidth) - c0;
            // Views of the same columns without copying: the luma rows, the matching chroma rows
            // from r0 / 2, and the destination BGR rows, each with the full frame's row stride.
            const cv::Mat luma(rows, columns, CV_8UC1,
                               const_cast<unsigned char*>(nv12Source) + static_cast<std::size_t>(r0) * frameWidth + c0,
                               static_cast<std::size_t>(frameWidth));
            const cv::Mat chroma(rows / 2, columns / 2, CV_8UC2,
                                 const_cast<unsigned char*>(chromaPlane) +
                                     static_cast<std::size_t>(r0 / 2) * frameWidth + c0,
                                 static_cast<std::size_t>(frameWidth));
            cv::Mat out(rows, columns, CV_8UC3, bgr + (static_cast<std::size_t>(r0) * frameWidth + c0) * 3,
                        static_cast<std::size_t>(frameWidth) * 3);
            // out already wraps bgrBuffer's memory with the right size and type, so the decoded
            // pixels land in the frame itself.
            cv::cvtColorTwoPlane(luma, chroma, out, cv::COLOR_YUV2BGR_NV12);
            std::fill(done + block, done + end + 1, static_cast<unsigned char>(1));
            // The loop's ++block then resumes just after the converted run.
            block = end;
        }
    }
}

void Serializer::ensureRect(const KVRect_<int>& r) const {
    if (nv12Source == nullptr) return;
    const Orientation s = samplingOrientation();
    if (!isValidOrientation(s)) return;
    // The virtual rectangle becomes camera rows and columns for the current sampling orientation;
    // ensureRegion clips it, so only the overlap with the frame is converted.
    const CameraRect c = virtualToCamera(r, s, frameWidth, frameHeight);
    ensureRegion(c.cy, c.cy + c.ch, c.cx, c.cx + c.cw);
}

bool Serializer::InsertFrame(const cv::Mat& bgr, Orientation o) {
    // Only a continuous 8-bit three-channel image of exactly the Settings frame size is accepted,
    // because the samplers index a packed W x H BGR buffer. Only the pointer into bgr's data is
    // kept, so those pixels must stay alive while this frame is sampled.
    const bool usable = !bgr.empty() && bgr.type() == CV_8UC3 && bgr.isContinuous() &&
                        bgr.cols == Settings::realFrameWidth && bgr.rows == Settings::realFrameHeight;
    // A rejected image still updates the orientation, and the cleared frame makes later samples
    // read as outside.
    InsertFrame(usable ? bgr.ptr<unsigned char>() : nullptr, o);
    return usable;
}

Orientation Serializer::flipOrientation(Orientation o) {
    // Pairs each orientation with its 180-degree counterpart (the two index mappings sum to W * H
    // - 1), so applying it twice gives the orientation back; OrientationNone and any unlisted
    // value give OrientationNone.
    switch (o) {
    case OrientationPortrait: return OrientationPortraitFlipped;
    case OrientationLandscape: return OrientationLandscapeFlipped;
    case OrientationPortraitFlipped: return OrientationPortrait;
    case OrientationLandscapeFlipped: return OrientationLandscape;
    default: return OrientationNone;
    }
}

Orientation Serializer::getOrientation(int i) {
    // 0 and every number other than 1, 2 or 3 give OrientationPortrait, so a counter wrapped to 0
    // lands there.
    switch (i) {
    case 1: return OrientationLandscape;
    case 2: return OrientationPortraitFlipped;
    case 3: return OrientationLandscapeFlipped;
    default: return OrientationPortrait;
    }
}

// Forces the next left/right build to allocate fresh strip tables.
void Serializer::Detected() { releaseStripTables(); }

void Serializer::releaseStripTables() {
    // An empty leftStripTable is what marks the cache empty; the stored size is reset with it.
    leftStripTable.clear();
    rightStripTable.clear();
    stripTableWidth = 0;
    stripTableHeight = 0;
}

KVDimensions Serializer::getDimensions() const {
    KVDimensions d;
    d.device = Settings::deviceDimensions;
    d.frame = KVSize_<int>(Settings::realFrameHeight, Settings::realFrameWidth);
    d.display = Settings::displayWindowDimensions;
    return d;
}

// The virtual size comes from Settings, not from frameWidth and frameHeight; the sample limits and
// CalcFromData's bounds use it.
int Serializer::getVirtualFrameWidth() const { return Settings::frameDimensions.width; }
int Serializer::getVirtualFrameHeight() const { return Settings::frameDimensions.height; }

// --- Pixel access ----------------------------------------------------------------

long long Serializer::pixelIndex(long long vx, long long vy, Orientation s) const {
    // Returns -1 for no frame, an unusable size, an out-of-range pixel or an invalid orientation;
    // callers treat any negative index as outside.
    if (frame == nullptr || pixelCount <= 0) return -1;
    const long long W = frameWidth;
    const long long H = frameHeight;
    const long long virtualWidth = isPortrait(s) ? H : W;
    const long long virtualHeight = isPortrait(s) ? W : H;
    if (vx < 0 || vy < 0 || vx >= virtualWidth || vy >= virtualHeight) return -1;
    long long row = 0;
    long long col = 0;
    switch (s) {
    // Example with W = 4, H = 3: (vx, vy) = (0, 0) gives row 2, column 3, index 11.
    case OrientationPortrait: row = H - 1 - vx; col = W - 1 - vy; break;
    case OrientationLandscape: row = vy; col = W - 1 - vx; break;
    case OrientationPortraitFlipped: row = vx; col = vy; break;
    case OrientationLandscapeFlipped: row = H - 1 - vy; col = vx; break;
    default: return -1;
    }
    return row * W + col;
}

yCbCr_<int> Serializer::extractValue(const unsigned char* frame, int index, int count) {
    // Static, so the buffer and pixel count come from the caller; any index outside [0, count)
    // gives kOutsideFrame. Cb and Cr are the scaled blue and red differences from the luma, offset
    // by 128 and truncated.
    if (frame == nullptr || index < 0 || index >= count) return kOutsideFrame;
    const unsigned char* p = frame + 3 * static_cast<std::size_t>(index);
    const int b = p[0];
    yCbCr_<int> v;
    v.Y = lumaOf(p);
    v.Cb = static_cast<int>(static_cast<float>(b - v.Y) * 0.5643341f + 128.0f);
    v.Cr = redChromaOf(p, v.Y);
    return v;
}

yCbCr_<int> Serializer::sampleAt(long long vx, long long vy, Orientation s) const {
    const long long index = pixelIndex(vx, vy, s);
    // The narrowing to int stays in range because pixelIndex only returns indices below
    // pixelCount, which is at most INT_MAX / 3.
    return index < 0 ? kOutsideFrame : extractValue(frame, static_cast<int>(index), pixelCount);
}

int Serializer::lumaAt(long long vx, long long vy, Orientation s) const {
    const long long index = pixelIndex(vx, vy, s);
    // Returns -1 outside the frame rather than 255; the diff table below clamps that to 0.
    return index < 0 ? -1 : lumaOf(frame + 3 * static_cast<std::size_t>(index));
}

unsigned char Serializer::combine_luma_chroma(unsigned char y, unsigned char c) {
    // Adds twice the chroma's offset from 128 to the luma and clamps to 0..255: y 100, c 150 gives
    // 144; y 200, c 200 gives 344, clamped to 255.
    const int v = static_cast<int>(y) + 2 * (static_cast<int>(c) - 128);
    return static_cast<unsigned char>(std::clamp(v, 0, 255));
}

// --- Samplers ----------------------------------------------------------------------

cv::Mat Serializer::Serialize(bool grey, cv::Size size) const {
    const Orientation s = samplingOrientation();
    // Needs a frame, a usable size and a valid sampling orientation; size.width 0 means no
    // resizing, otherwise both sides must be positive.
    if (frame == nullptr || pixelCount <= 0 || !isValidOrientation(s)) return {};
    if (size.width != 0 && (size.width < 0 || size.height <= 0)) return {};
    ensureAllRows();
    // Wraps the buffer without copying; cvtColor writes into a separate Mat, so the frame itself
    // is not modified.
    const cv::Mat camera(frameHeight, frameWidth, CV_8UC3, const_cast<unsigned char*>(frame));
    cv::Mat converted;
    cv::cvtColor(camera, converted, grey ? cv::COLOR_BGR2GRAY : cv::COLOR_BGR2YUV);
    // Resizing happens in camera orientation, so size is camera-oriented: in a portrait
    // orientation the returned image is size.height wide and size.width tall.
    if (size.width != 0) cv::resize(converted, converted, size, 0, 0, cv::INTER_LINEAR);
    return orientImage(converted, s);
}

LumaTable Serializer::Serialize(KVRect_<int> r, int step, const float* lut) const {
    // Samples every step-th virtual pixel from r's corner; a step below 1 or a side shorter than
    // step gives an empty table, and an oversized request returns empty without allocating.
    const int columns = sampleCount(r.width, step);
    const int cells = sampleCount(r.height, step);
    if (tooManySamples(columns, cells, getVirtualFrameWidth(), getVirtualFrameHeight())) return {};
    LumaTable table(columns, cells);
    if (table.empty()) return table;
    ensureRect(r);
    const VirtualAddressing a = addressingOf(frame, pixelCount, frameWidth, frameHeight, samplingOrientation());
    for (int x = 0; x < columns; ++x) {
        yCbCr_<unsigned char>* column = table[x];
        const long long vx = static_cast<long long>(r.x) + static_cast<long long>(x) * step;
        for (int y = 0; y < cells; ++y) {
            const long long vy = static_cast<long long>(r.y) + static_cast<long long>(y) * step;
            // Outside samples read 255 before the lookup, so with lut they become lut[255]. Only Y
            // is written; the cells' other channels keep what the table's constructor gave them.
            int v = a.inside(vx, vy) ? a.luma(frame, vx, vy) : kOutsideFrame.Y;
            // Lookup values are truncated and masked to a byte, so an entry of 300 stores 44.
            if (lut != nullptr) v = static_cast<int>(lut[v & 255]) & 255;
            column[y].Y = static_cast<unsigned char>(v);
        }
    }
    return table;
}

void Serializer::Serialize(KVRect_<int> r, LumaTable& table) const {
    // Fills an existing table at step 1 without a lookup table, clipped to both r and the table's
    // size; cells beyond r keep their old values.
    const int columns = std::min(std::max(r.width, 0), table.columnCount());
    const int cells = std::min(std::max(r.height, 0), table.cellCount());
    ensureRect(r);
    const VirtualAddressing a = addressingOf(frame, pixelCount, frameWidth, frameHeight, samplingOrientation());
    for (int x = 0; x < columns; ++x) {
        const long long vx = static_cast<long long>(r.x) + x;
        for (int y = 0; y < cells; ++y) {
            const long long vy = static_cast<long long>(r.y) + y;
            table[x][y].Y = static_cast<unsigned char>(a.inside(vx, vy) ? a.luma(frame, vx, vy) : kOutsideFrame.Y);
        }
    }
}

LumaTable Serializer::Serialize(const cv::Mat& m, KVRect_<int> r) {
    // Static: reads the first channel of an 8-bit image of any channel count, so a YUV image from
    // Serialize yields its luma.
    if (m.empty() || m.depth() != CV_8U) return {};
    // A zero width selects the whole image; positions outside the image read 255.
    if (r.width == 0) r = KVRect_<int>(0, 0, m.cols, m.rows);
    LumaTable table(r.width, r.height);
    const int channels = m.channels();
    for (int x = 0; x < table.columnCount(); ++x) {
        const long long col = static_cast<long long>(r.x) + x;
        for (int y = 0; y < table.cellCount(); ++y) {
            const long long row = static_cast<long long>(r.y) + y;
            const bool inside = col >= 0 && row >= 0 && col < m.cols && row < m.rows;
            table[x][y].Y = inside ? m.ptr<unsigned char>(static_cast<int>(row))[col * channels] : 255;
        }
    }
    return table;
}

cv::Mat Serializer::SerializeMat(KVRect_<int> r, bool colour) const {
    // Returns Y, Cb, Cr triples when colour, else luma only, one output pixel per virtual pixel of
    // r; empty or oversized rectangles give an empty Mat.
    if (r.width <= 0 || r.height <= 0) return {};
    if (tooManySamples(r.width, r.height, getVirtualFrameWidth(), getVirtualFrameHeight())) return {};
    cv::Mat out(r.height, r.width, colour ? CV_8UC3 : CV_8UC1);
    ensureRect(r);
    const Orientation s = samplingOrientation();
    if (!colour) {
        // Luma only: no chroma to work out per pixel.
        const VirtualAddressing a = addressingOf(frame, pixelCount, frameWidth, frameHeight, s);
        const LumaWeights& w = lumaWeights();
        // Columns [inFrom, inTo) of every row lie inside the frame's width.
        const int inFrom = static_cast<int>(std::clamp(-static_cast<long long>(r.x), 0LL, static_cast<long long>(r.width)));
        const int inTo = static_cast<int>(
            std::clamp(a.virtualWidth - r.x, static_cast<long long>(inFrom), static_cast<long long>(r.width)));
        for (int y = 0; y < r.height; ++y) {
            unsigned char* row = out.ptr<unsigned char>(y);
            const long long vy = static_cast<long long>(r.y) + y;
            // A row counts as inside when its first in-range column is a frame pixel, which also
            // fails for invalid addressing; the whole row is then 255.
            const bool rowInside = a.inside(r.x + static_cast<long long>(inFrom), vy) && inFrom < inTo;
            const int from = rowInside ? inFrom : r.width;
            const int to = rowInside ? inTo : r.width;
            std::fill(row, row + from, static_cast<unsigned char>(kOutsideFrame.Y));
            // The pixel index steps, not a pointer, so that nothing points
            // outside the frame buffer after the last sample.
            long long index = a.index(r.x + static_cast<long long>(from), vy);
            // Each output column moves the camera index by ax, this orientation's step per vx.
            for (int x = from; x < to; ++x, index += a.ax) {
                const unsigned char* p = frame + 3 * static_cast<std::size_t>(index);
                row[x] = static_cast<unsigned char>(static_cast<int>(w[0][p[2]] + w[1][p[1]] + w[2][p[0]]));
            }
            std::fill(row + to, row + r.width, static_cast<unsigned char>(kOutsideFrame.Y));
        }
        return out;
    }
    // Colour rows go through sampleAt per pixel, which maps and bounds-checks each position and
    // works out Cb and Cr.
    for (int y = 0; y < r.height; ++y) {
        unsigned char* row = out.ptr<unsigned char>(y);
        for (int x = 0; x < r.width; ++x) {
            const yCbCr_<int> v = sampleAt(static_cast<long long>(r.x) + x, static_cast<long long>(r.y) + y, s);
            if (colour) {
                row[3 * x] = static_cast<unsigned char>(v.Y);
                row[3 * x + 1] = static_cast<unsigned char>(v.Cb);
                row[3 * x + 2] = static_cast<unsigned char>(v.Cr);
            } else {
                row[x] = static_cast<unsigned char>(v.Y);
            }
        }
    }
    return out;
}

// --- Orientation helpers -----------------------------------------------------------

void Serializer::switchFaceOrientation() {
    // Advances the current orientation one place in getOrientation's order, wrapping back to
    // OrientationPortrait, and gives Settings the flipped counterpart as InsertFrame does;
    // frameOrientation is left as it was.
    int next = static_cast<int>(currentOrientation) + 1;
    if (next >= 4) next = 0;
    currentOrientation = getOrientation(next);
    Settings::setOrientation(flipOrientation(currentOrientation));
}

cv::Mat Serializer::switchFaceOrientation(const cv::Mat& m, KVRect_<int>& r) {
    const Orientation s = samplingOrientation();
    if (isValidOrientation(s)) {
        // Moves r's origin using the orientation in force before the switch: x becomes y, and y
        // becomes side minus the old right edge. Example: side 480, x 100, width 50, y 20 give x
        // 20, y 330; width and height are kept.
        const long long side = isPortrait(s) ? frameHeight : frameWidth;
        const int x = r.x;
        r.x = r.y;
        r.y = static_cast<int>(side - (static_cast<long long>(x) + r.width));
    }
    // Advances currentOrientation as the no-argument overload does, without updating Settings.
    int next = static_cast<int>(currentOrientation) + 1;
    if (next >= 4) next = 0;
    currentOrientation = getOrientation(next);
    if (m.empty()) return {};
    cv::Mat turned;
    // Transpose then a horizontal flip turns the image 90 degrees clockwise; an empty image
    // returns an empty Mat, though the orientation has already advanced.
    cv::transpose(m, turned);
    cv::flip(turned, turned, 1);
    return turned;
}

KVPoint_<float> Serializer::translateGyroUpdate(KVPoint_<float> g) const {
    // Rotates the gyro vector by the frame orientation: portrait keeps it, flipped portrait
    // negates both parts, the landscape cases swap axes with one sign change, and no orientation
    // gives zero.
    switch (frameOrientation) {
    case OrientationPortrait: return KVPoint_<float>(g.x, g.y);
    case OrientationLandscape: return KVPoint_<float>(g.y, -g.x);
    case OrientationPortraitFlipped: return KVPoint_<float>(-g.x, -g.y);
    case OrientationLandscapeFlipped: return KVPoint_<float>(-g.y, g.x);
    default: return KVPoint_<float>(0.0f, 0.0f);
    }
}

KVRect_<int> Serializer::translatePosition(KVRect_<int> r) const {
    // r is read in the virtual frame of the flipped current orientation and re-expressed, through
    // camera coordinates, in the frame orientation's virtual frame; equal or invalid orientations
    // return r unchanged.
    const Orientation c = flipOrientation(currentOrientation);
    const Orientation f = frameOrientation;
    if (f == c || !isValidOrientation(c) || !isValidOrientation(f)) return r;
    const CameraRect camera = virtualToCamera(r, c, frameWidth, frameHeight);
    return cameraToVirtual(camera, f, frameWidth, frameHeight);
}

// --- Summed-area tables --------------------------------------------------------------

// The recurrence runs in unsigned arithmetic: it wraps instead of overflowing,
// and any box sum that fits an int still comes out exact.
void Serializer::insertToSumMatrix(SumTable& table, int x, int y, yCbCr_<int> value, bool combine) {
    // Cells outside the table are ignored; callers fill in row or column order so the left, upper
    // and diagonal neighbours are already final.
    if (!table.contains(x, y)) return;
    const uint32_t sample =
        combine ? combine_luma_chroma(static_cast<unsigned char>(value.Y & 255),
                                      static_cast<unsigned char>(value.Cr & 255))
                : static_cast<uint32_t>(value.Y);
    // With combine, the byte luma mixed with Cr is summed and no chroma is kept; otherwise the
    // luma is summed as given, and cell (0, 0) also stores the sample's Cb and Cr.
    putSumCell(table, x, y, sample, value, !combine && x == 0 && y == 0);
}

SumTable Serializer::CreateSumMatrixesFromFrame(KVRect_<int> r, int step, bool combine, const float* lut,
                                                SumTable* second) const {
    const int columns = sampleCount(r.width, step);
    const int cells = sampleCount(r.height, step);
    if (tooManySamples(columns, cells, getVirtualFrameWidth(), getVirtualFrameHeight())) return {};
    SumTable table(columns, cells);
    // A second table is built only when both lut and second are given: the main table then sums
    // the raw samples and *second the looked-up luma; with lut alone, the looked-up luma replaces
    // the sample's luma in the main table.
    const bool mapToSecond = lut != nullptr && second != nullptr;
    SumTable mapped;
    if (mapToSecond) mapped = SumTable(columns, cells);
    ensureRect(r);
    const VirtualAddressing a = addressingOf(frame, pixelCount, frameWidth, frameHeight, samplingOrientation());
    // Filled row by row: a cell is the one above plus the row's sum so far,
    // which in wrapping unsigned arithmetic is exactly what insertToSumMatrix's
    // left + above - diagonal gives.
    auto put = [](SumTable& t, int x, int y, uint32_t rowSum, const yCbCr_<int>& value, bool wholeValue) {
        yCbCr_<int>& cell = t[x][y];
        // Example: row samples 5, 7, 2 under cells 10, 20, 30 make rowSum 5, 12, 14 and cells 15,
        // 32, 44, the same as 2 + 30 + 32 - 20 for the last.
        cell.Y = static_cast<int>(rowSum + (y > 0 ? static_cast<uint32_t>(t[x][y - 1].Y) : 0u));
        cell.Cb = wholeValue ? value.Cb : 0;
        cell.Cr = wholeValue ? value.Cr : 0;
    };
    for (int y = 0; y < cells; ++y) {
        const long long vy = static_cast<long long>(r.y) + static_cast<long long>(y) * step;
        uint32_t rowSum = 0;
        uint32_t mappedRowSum = 0;
        for (int x = 0; x < columns; ++x) {
            const long long vx = static_cast<long long>(r.x) + static_cast<long long>(x) * step;
            // Outside samples start as kOutsideFrame, so their luma is 255 before any lookup and
            // their Cr is 128 in the combined sum.
            yCbCr_<int> v = kOutsideFrame;
            if (a.inside(vx, vy)) {
                if (combine) {
                    // The combined sample reads luma and Cr only; the table keeps no chroma.
                    v.Y = a.luma(frame, vx, vy);
                    v.Cr = redChromaOf(frame + 3 * static_cast<std::size_t>(a.index(vx, vy)), v.Y);
                } else {
                    v = extractValue(frame, static_cast<int>(a.index(vx, vy)), pixelCount);
                }
            }
            if (lut != nullptr) {
                // The lookup index is masked to a byte; the looked-up value is truncated to int
                // and summed as it is.
                const int m = static_cast<int>(lut[v.Y & 255]);
                if (mapToSecond) {
                    yCbCr_<int> mv;
                    mv.Y = m;
                    mappedRowSum += static_cast<uint32_t>(mv.Y);
                    put(mapped, x, y, mappedRowSum, mv, x == 0 && y == 0);
                } else {
                    v.Y = m;
                }
            }
            // What insertToSumMatrix adds, without its checks (x, y are inside).
            const uint32_t sample = combine ? combine_luma_chroma(static_cast<unsigned char>(v.Y & 255),
                                                                  static_cast<unsigned char>(v.Cr & 255))
                                            : static_cast<uint32_t>(v.Y);
            rowSum += sample;
            put(table, x, y, rowSum, v, !combine && x == 0 && y == 0);
        }
    }
    // *second is written only here; on an early empty return or without lut it keeps its old
    // contents.
    if (mapToSecond) *second = std::move(mapped);
    return table;
}

SumTable Serializer::CreateSumMatrixesFromFrame(const cv::Mat& m, KVRect_<int> r, int step, bool combine,
                                                bool colour) {
    // Combining needs Cr, so it forces colour; a colour read then needs at least three channels,
    // taken as Y, Cb, Cr in the order SerializeMat's colour output uses.
    colour = colour || combine;
    if (m.empty() || m.depth() != CV_8U || step < 1) return {};
    const int channels = m.channels();
    if (colour && channels < 3) return {};
    if (r.width == 0) r = KVRect_<int>(0, 0, m.cols, m.rows);
    const int columns = sampleCount(r.width, step);
    const int cells = sampleCount(r.height, step);
    // Samples are inserted column by column through insertToSumMatrix, whose neighbours are then
    // already filled.
    SumTable table(columns, cells);
    for (int x = 0; x < columns; ++x) {
        const long long col = static_cast<long long>(r.x) + static_cast<long long>(x) * step;
        for (int y = 0; y < cells; ++y) {
            const long long row = static_cast<long long>(r.y) + static_cast<long long>(y) * step;
            yCbCr_<int> v = kOutsideFrame;
            // Outside positions keep kOutsideFrame: luma 255, chroma 128.
            if (col >= 0 && row >= 0 && col < m.cols && row < m.rows) {
                const unsigned char* p = m.ptr<unsigned char>(static_cast<int>(row)) + col * channels;
                v.Y = p[0];
                v.Cb = colour ? p[1] : 0;
                v.Cr = colour ? p[2] : 0;
            }
            insertToSumMatrix(table, x, y, v, combine);
        }
    }
    return table;
}

SumTable Serializer::ResizeCreateSumMatrixesFromFrame(KVRect_<int> r, int step, bool colour) const {
    if (step < 1) return {};
    // The rectangle shrinks by step in each direction and is resampled by bilinear interpolation
    // rather than picking every step-th pixel. Example: r 100 x 60 with step 4 gives a 25 x 15
    // table.
    const cv::Size size(r.width / step, r.height / step);
    if (size.width <= 0 || size.height <= 0) return {};
    // SerializeMat also converts any NV12 region it needs and returns empty for rectangles it
    // rejects.
    const cv::Mat image = SerializeMat(r, colour);
    if (image.empty()) return {};
    cv::Mat resized;
    cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
    // With colour the first channel (the luma) is summed.
    return CreateSumMatrixesFromFrame(resized, KVRect_<int>(), 1, false, false);
}

void Serializer::CreateSumMatrixesFromFrameLeftRight(KVRect_<int> left, KVRect_<int> right,
                                                     yCbCr_<int>**& leftTable, yCbCr_<int>**& rightTable) {
    // Both tables take the left rectangle's size; only right's origin is used.
    const int width = left.width;
    const int height = left.height;
    if (width <= 0 || height <= 0 || tooManySamples(width, height, getVirtualFrameWidth(), getVirtualFrameHeight())) {
        releaseStripTables();
        leftTable = nullptr;
        rightTable = nullptr;
        return;
    }
    // The member tables are reused while the size stays the same and nothing has released them;
    // fill below overwrites every cell.
    if (!leftStripTable.empty() && (width != stripTableWidth || height != stripTableHeight)) releaseStripTables();
    if (leftStripTable.empty()) {
        leftStripTable = SumTable(width, height);
        rightStripTable = SumTable(width, height);
        stripTableWidth = width;
        stripTableHeight = height;
    }
    ensureRect(left);
    ensureRect(right);
    // The tracker builds these every frame: the virtual-to-camera mapping is
    // stepped linearly (index = base + vx * ax + vy * ay) and the table is
    // filled column by column (T[x][y] = T[x-1][y] + the column's sum down to
    // y), giving the same cells as lumaAt and insertToSumMatrix.
    const VirtualAddressing a = addressingOf(frame, pixelCount, frameWidth, frameHeight, samplingOrientation());
    const LumaWeights& weighted = lumaWeights();
    // Fills a table column by column: each cell is the running sum down its column plus the
    // previous column's cell in the same row, which equals left + above - diagonal.
    auto fill = [&](SumTable& table, const KVRect_<int>& origin) {
        // Rows of the frame the rectangle covers: [yIn, yOut).
        const long long top = origin.y;
        const int yIn = static_cast<int>(std::clamp(-top, 0LL, static_cast<long long>(height)));
        // Example: top -2, height 6 and virtual height 3 give yIn 2 and yOut 5, so rows 2..4 read
        // vy 0..2 and the others add 255.
        const int yOut = static_cast<int>(std::clamp(a.virtualHeight - top, static_cast<long long>(yIn),
                                                     static_cast<long long>(height)));
        const yCbCr_<int>* previous = nullptr;
        for (int x = 0; x < width; ++x) {
            const long long vx = static_cast<long long>(origin.x) + x;
            // A column outside the frame, or invalid addressing, adds 255 at every row, so frame
            // is never read for it.
            const bool columnInside = a.valid && vx >= 0 && vx < a.virtualWidth;
            const int from = columnInside ? yIn : height;
            const int to = columnInside ? yOut : height;
            yCbCr_<int>* column = table[x];
            uint32_t run = 0;
            auto put = [&](int y, uint32_t sample) {
                run += sample;
                column[y].Y = static_cast<int>(run + (previous != nullptr ? static_cast<uint32_t>(previous[y].Y) : 0u));
            };
            int y = 0;
            for (; y < from; ++y) put(y, 255u);
            if (y < to) {
                // The pixel index steps, not a pointer: a pointer stepped past
                // the last sample would leave the frame buffer.
                long long index = a.index(vx, top + y);
                for (; y < to; ++y, index += a.ay) {
                    const unsigned char* p = frame + 3 * static_cast<std::size_t>(index);
                    const float l = weighted[0][p[2]] + weighted[1][p[1]] + weighted[2][p[0]];
                    // Truncating this float sum gives lumaAt's value for the same pixel.
                    put(y, static_cast<uint32_t>(static_cast<int>(l)));
                }
            }
            for (; y < height; ++y) put(y, 255u);
            previous = column;
        }
    };
    fill(leftStripTable, left);
    fill(rightStripTable, right);
    // The returned column pointers alias the member tables: the next call overwrites them, and
    // releaseStripTables (on failure, a size or orientation change, or Detected) invalidates them.
    leftTable = leftStripTable.columns();
    rightTable = rightStripTable.columns();
}

SumTable Serializer::CreateDiffSumMatrixesFromFrame(KVRect_<int> r, int step, int divisor) const {
    // A zero divisor gives an empty table.
    if (divisor == 0) return {};
    const int columns = sampleCount(r.width, step);
    const int cells = sampleCount(r.height, step);
    if (tooManySamples(columns, cells, getVirtualFrameWidth(), getVirtualFrameHeight())) return {};
    SumTable table(columns, cells);
    if (table.empty()) return table;
    ensureRect(r);
    const Orientation s = samplingOrientation();
    std::vector<int> above(static_cast<std::size_t>(columns), 0);
    int previous = 0;
    for (int y = 0; y < cells; ++y) {
        const long long vy = static_cast<long long>(r.y) + static_cast<long long>(y) * step;
        for (int x = 0; x < columns; ++x) {
            const long long vx = static_cast<long long>(r.x) + static_cast<long long>(x) * step;
            // lumaAt's -1 for an outside sample is clamped to 0, so such samples count as 0 here,
            // not 255.
            const int l = std::max(lumaAt(vx, vy, s), 0);
            const int up = y > 0 ? above[static_cast<std::size_t>(x)] : 0;
            yCbCr_<int> e;
            // Sums the absolute difference from the previous sample in scan order, from the sample
            // above, and the scaled luma; previous carries across rows, so a row's first sample
            // compares with the last of the row before. Example: luma 100, previous 90, above 120,
            // divisor 4 give 10 + 20 + 25 = 55.
            e.Y = std::abs(l - previous) + std::abs(l - up) + l / divisor;
            insertToSumMatrix(table, x, y, e, false);
            previous = l;
            above[static_cast<std::size_t>(x)] = l;
        }
    }
    return table;
}

ColumnTable<int> Serializer::CreateSumMatrixes(const ColumnTable<int>& m) {
    // Summed-area table of an int table, filled column by column with the same wrapping unsigned
    // recurrence as insertToSumMatrix.
    ColumnTable<int> sums(m.columnCount(), m.cellCount());
    for (int i = 0; i < sums.columnCount(); ++i) {
        for (int j = 0; j < sums.cellCount(); ++j) {
            uint32_t v = static_cast<uint32_t>(m[i][j]);
            if (i > 0) v += static_cast<uint32_t>(sums[i - 1][j]);
            if (j > 0) v += static_cast<uint32_t>(sums[i][j - 1]);
            if (i > 0 && j > 0) v -= static_cast<uint32_t>(sums[i - 1][j - 1]);
            sums[i][j] = static_cast<int>(v);
        }
    }
    return sums;
}

SumTable Serializer::CreateSumMatrixes(const LumaTable& m) {
    // Sums each cell's luma in row order through insertToSumMatrix.
    SumTable sums(m.columnCount(), m.cellCount());
    for (int y = 0; y < sums.cellCount(); ++y) {
        for (int x = 0; x < sums.columnCount(); ++x) {
            yCbCr_<int> v;
            v.Y = m[x][y].Y;
            insertToSumMatrix(sums, x, y, v, false);
        }
    }
    return sums;
}

int Serializer::SumOfArea(const SumTable& table, KVRect_<int> r) {
    // Returns 0 for an empty table or a rectangle not wholly inside it, so a 0 result does not
    // show which case occurred.
    if (table.empty() || r.x < 0 || r.y < 0 || r.width <= 0 || r.height <= 0) return 0;
    if (static_cast<long long>(r.x) + r.width > table.columnCount() ||
        static_cast<long long>(r.y) + r.height > table.cellCount())
        return 0;
    const int x1 = r.x + r.width - 1;
    const int y1 = r.y + r.height - 1;
    // Inclusion-exclusion at the inclusive corner (x1, y1): r (1, 1, 2, 2) gives T[2][2] - T[0][2]
    // - T[2][0] + T[0][0], in unsigned arithmetic so wrapped cells still give the exact box sum
    // when it fits an int.
    uint32_t sum = static_cast<uint32_t>(table[x1][y1].Y);
    if (r.x > 0) sum -= static_cast<uint32_t>(table[r.x - 1][y1].Y);
    if (r.y > 0) sum -= static_cast<uint32_t>(table[x1][r.y - 1].Y);
    if (r.x > 0 && r.y > 0) sum += static_cast<uint32_t>(table[r.x - 1][r.y - 1].Y);
    return static_cast<int>(sum);
}

void Serializer::CalcFromData(KVRect_<int> r, LumaHistogram& histogram, float& mean, int step) const {
    // Adds to the caller's histogram without clearing it, while the mean covers only this call's
    // samples; mean stays 0 when no sample lies in the frame.
    mean = 0.0f;
    const int columns = sampleCount(r.width, step);
    const int cells = sampleCount(r.height, step);
    if (columns == 0 || cells == 0) return;
    ensureRect(r);
    const VirtualAddressing a = addressingOf(frame, pixelCount, frameWidth, frameHeight, samplingOrientation());
    if (!a.valid) return;
    // Only the samples inside the frame are visited (samples outside are
    // skipped, not substituted), so a rectangle far larger than the frame
    // costs no more than the frame.
    const auto [x0, x1] = samplesInside(r.x, columns, step, std::min<long long>(getVirtualFrameWidth(), a.virtualWidth));
    const auto [y0, y1] =
        samplesInside(r.y, cells, step, std::min<long long>(getVirtualFrameHeight(), a.virtualHeight));
    long long sum = 0;
    long long count = 0;
    const LumaWeights& w = lumaWeights();
    // Along a row of samples the camera pixel index moves by a fixed stride
    // (the index steps, not a pointer, so that nothing points outside the
    // frame buffer after the last sample).
    const long long stride = a.ax * step;
    for (long long y = y0; y <= y1; ++y) {
        const long long vy = static_cast<long long>(r.y) + y * step;
        if (x0 > x1) break;
        long long index = a.index(r.x + x0 * step, vy);
        for (long long x = x0; x <= x1; ++x, index += stride) {
            const unsigned char* p = frame + 3 * static_cast<std::size_t>(index);
            // The luma never exceeds 255, so the mask only keeps the bin in range.
            const int bin = static_cast<int>(w[0][p[2]] + w[1][p[1]] + w[2][p[0]]) & 255;
            ++histogram[static_cast<std::size_t>(bin)];
            sum += bin;
            ++count;
        }
    }
    if (count > 0) mean = static_cast<float>(sum) / static_cast<float>(count);
}

void Serializer::CalcFromData(KVRect_<int> r, float& mean, int step) const {
    // A fresh local histogram that is discarded; only the mean reaches the caller.
    LumaHistogram histogram{};
    CalcFromData(r, histogram, mean, step);
}
