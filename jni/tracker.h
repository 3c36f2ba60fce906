// tracker: the eye-strip tracker.
//
// WHAT THIS OBJECT REPRESENTS
//   The Tracker follows the two eye strips (the rectangles around the left
//   and right eye that detection found) from one frame to the next. A strip
//   is a top-left corner in the oriented frame and a size shared by both
//   strips; each strip is divided into a grid of 10 x 6 equal cells whose
//   values are the mean luma of their pixels, read from summed-area tables.
//   Every tracked frame (getNextLocation) it predicts each strip from its
//   last movement, opens a search window around the prediction, finds the one
//   offset at which both strips' cells best match their reference cells and
//   the cells of five scans before (strip scan), re-runs the two-eye search
//   inside the new strips, lets the 60-point step correct the strips, places
//   the eye corners and the nose, and returns the frame's TLUpdate.
//
// LOSS
//   The tracker only reports a loss; the per-frame driver acts on it. A
//   window that left the frame (less than two thirds of a strip inside), or
//   a window without contrast (a covered camera, a black or flat frame: no
//   two cell-sized blocks of it differ by kIrisContrastFloor, see
//   EyesSearchAids.h), gives an update with both eyes at x = -1, zero strip
//   positions and the lost flag; the strips stay where they were. A jump of the mean cell
//   score beyond the brightness-derived threshold, or a loss requested by
//   forceLoss, sets the lost flag on an otherwise complete update. Before
//   initStrips (or after one with unusable strips) getNextLocation returns
//   the give-up update without reading anything.
//
// OWNERSHIP
//   The frame store is borrowed (not owned). The reference and new cell
//   arrays and the strip-array history belong to the tracker. The per-frame
//   window tables belong to the frame store.
//
// THREAD SAFETY
//   Frame thread only; no locks. forceLoss is called on the frame thread too
//   (the eye search, through the driver).
//
// UNITS
//   Pixels of the oriented frame; time stamps in milliseconds.
#pragma once

#include "ArraysManager.h"
#include "global.h"

#include <opencv2/core/types_c.h>

#include <array>
#include <memory>
#include <vector>

class Serializer;

class Tracker {
public:
    static constexpr int kCellColumns = 10;
    static constexpr int kCellRows = 6;
    static constexpr int kCellCount = kCellColumns * kCellRows;
    static constexpr int kHistoryDepth = 5;  // the history term compares with the pair five scans back
    using Cells = std::array<float, kCellCount>;

    // No frame store: getNextLocation gives up.
    Tracker();
    // Tracks in the given frame store, which stays the caller's.
    explicit Tracker(Serializer* frameStore);
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // Starts a track from a detection: strips, strip size (the left strip's),
    // reference cells and a fresh history. `detectionEyes` must hold the
    // detection's eye pair; it becomes the current pair and the eye search's
    // reliable pair. Strips smaller than the 10 x 6 cell grid, or not
    // plausible in a frame, start no track (getNextLocation then gives up).
    void initStrips(StripsData strips);
    // One tracked frame.
    TLUpdate getNextLocation();
    // The work of one tracked frame (run by getNextLocation): windows, strip
    // scan, eye search, 60-point correction, corners, nose.
    TLUpdate scanFrame();

    // The 60 cell values of the grid at each offset in its table (both tables
    // tableWidth x tableHeight). Cells that reach past the table are averaged
    // over their part inside it; a cell with no part inside keeps its value
    // in the output.
    void getCellsValuesLeftRight(const yCbCr_<int>* const* leftTable, const yCbCr_<int>* const* rightTable,
                                 int tableWidth, int tableHeight, float* leftOut, float* rightOut,
                                 KVPoint_<float> leftOffset, KVPoint_<float> rightOffset) const;
    // The single-table form without the averaging over inner parts: every
    // cell divided by the full cell area. A cell that does not lie wholly
    // inside the table keeps its value in `out`.
    void getCellsValues(const yCbCr_<int>* const* table, int tableWidth, int tableHeight, float* out,
                        KVPoint_<float> offset) const;
    // The search: one offset for both strips inside two windows of
    // searchWidth x searchHeight (their summed-area tables), `border` kept
    // from the window edges in the fine pass. Positions relative to the
    // windows; sets the lost flag on a jump of the mean score.
    TLUpdate stripsScan(const yCbCr_<int>* const* leftTable, const yCbCr_<int>* const* rightTable, int searchWidth,
                        int searchHeight, int border);

    void setTrackingStatus(IrisTrackingMode mode) { trackingMode = mode; }
    // previousTimeStamp := timeStamp, timeStamp := t (milliseconds).
    void setTimeStamp(long t);
    void setBadEyeState(int state) { eyes.badEyeState = state; }
    void setVirtualFrameSize(int width, int height);
    // Flicker settings are not used by the tracker.
    bool setDeflicker(bool on, int, int) { return on; }
    // The next getNextLocation reports the track lost.
    void forceLoss() { lossRequested = true; }

    // --- Accessors ------------------------------------------------------------
    TLUpdate getStrips() const;  // leftEye / rightEye hold the strip origins
    TLUpdate getEyes() const;    // leftEye / rightEye hold the iris centres
    KVSize_<int> getStripsSize() const { return KVSize_<int>(stripWidth, stripHeight); }
    float getEyesSize() const { return irisSize; }
    KVPoint_<float> getCornerLeft() const { return leftCorner; }
    KVPoint_<float> getCornerRight() const { return rightCorner; }
    KVPoint_<float> getOuterCornerLeft() const { return leftOuterCorner; }
    KVPoint_<float> getOuterCornerRight() const { return rightOuterCorner; }
    KVRect_<int> getCornerTemplateLeft() const { return leftCornerTemplate; }
    KVRect_<int> getCornerTemplateRight() const { return rightCornerTemplate; }
    std::vector<PointWithVal> get60Points_x() const { return points60X; }
    std::vector<PointWithVal> get60Points_y() const { return points60Y; }
    std::vector<PointWithVal> get60Points_xAfter() const { return points60XAfter; }
    std::vector<PointWithVal> get60Points_yAfter() const { return points60YAfter; }
    std::vector<CvRect> get60rects() const { return rects60; }
    KVPoint_<float> getNosePos() const { return nosePos; }
    KVPoint_<float> getTemplateOnlyLeft() const { return leftTemplateOnly; }
    KVPoint_<float> getTemplateOnlyRight() const { return rightTemplateOnly; }
    // Both eyes' fitted ellipses with their weighted edge points.
    SpecialEyesData getSpecialEyesData() const;

    // Read-outs of the scan state (diagnostics and tests).
    bool isTracking() const { return tracking; }
    float getBestMeanScore() const { return bestMeanScore; }
    float getLossThreshold() const { return lossThreshold; }
    KVPoint_<int> getCellSize() const { return KVPoint_<int>(cellWidth, cellHeight); }
    const Cells& getReferenceCells(bool left) const { return left ? leftReferenceCells : rightReferenceCells; }
    const ArraysManager* getCellHistory() const { return cellHistory.get(); }
    KVPoint_<float> getStripDelta(bool left) const { return left ? leftStripDelta : rightStripDelta; }
    const EyesData& getEyesData() const { return eyes; }

    // The search margin around a strip for a detection iris diameter d and
    // the frame interval of the two time stamps (Time factor capped at 2).
    static int searchMargin(int detectionIrisDiameter, long timeStamp, long previousTimeStamp);
    // The factor by which the loss threshold grows with the frame interval.
    static float lossTimeFactor(long timeStamp, long previousTimeStamp);
    // True when less than two thirds of a strip width or height of the window
    // [x0, x1) x [y0, y1) lies inside a frame of frameWidth x frameHeight.
    static bool windowIsOut(int x0, int y0, int x1, int y1, int stripWidth, int stripHeight, int frameWidth,
                            int frameHeight);

    // The eye pair of the last detection: the driver writes it before
    // initStrips and reads its iris brightness afterwards.
    EyesData detectionEyes;

private:
    struct Window {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    };
    struct ScanScores;

    // Steps of scanFrame.
    Window searchWindow(KVPoint_<float> stripPos, KVPoint_<float> delta, int margin) const;
    bool windowsLeftTheFrame(const Window& left, const Window& right) const;
    // True when the cell-sized blocks tiling a window's summed-area table
    // (width x height, its top-left at frame pixel (x0, y0)) differ in mean
    // luma by kIrisContrastFloor or more, counting the blocks wholly inside
    // the frame: the contrast the scan itself sees.
    bool windowHoldsContrast(const yCbCr_<int>* const* table, int x0, int y0, int width, int height) const;
    void searchEyes(const KVPoint_<float>& newL, const KVPoint_<float>& newR);
    void fillFromEyeRecord(TLUpdate& u) const;
    void placeCorners(const KVPoint_<float>& newL, const KVPoint_<float>& newR, const KVPoint_<float>& cL,
                      const KVPoint_<float>& cR);
    void copyCornerModuleLists();
    void updateNoseRate();
    // Steps of stripsScan.
    float stripScore(const yCbCr_<int>* const* table, const Cells& reference, const float* history, int x, int y,
                     float* cellsOut) const;
    bool stripTracked(bool left) const;
    void lossTest(TLUpdate& result, float meanScore);
    // Steps of getNextLocation.
    void takeNewReferences();
    static TLUpdate giveUpUpdate();

    int virtualFrameWidth = 0;
    int virtualFrameHeight = 0;
    KVPoint_<float> leftStripPos;
    KVPoint_<float> rightStripPos;
    KVPoint_<float> leftIris;
    KVPoint_<float> rightIris;
    KVPoint_<float> leftTemplateOnly;
    KVPoint_<float> rightTemplateOnly;
    float irisSize = 0;
    KVPoint_<float> leftInnerCorner;
    KVPoint_<float> rightInnerCorner;
    KVPoint_<float> leftCorner;
    KVPoint_<float> rightCorner;
    KVPoint_<float> leftOuterCorner;
    KVPoint_<float> rightOuterCorner;
    KVPoint_<float> nosePos;
    KVRect_<int> leftCornerTemplate;
    KVRect_<int> rightCornerTemplate;
    std::vector<PointWithVal> points60X;
    std::vector<PointWithVal> points60Y;
    std::vector<PointWithVal> points60XAfter;
    std::vector<PointWithVal> points60YAfter;
    std::vector<CvRect> rects60;
    KVPoint_<float> leftStripDelta;
    KVPoint_<float> rightStripDelta;
    int stripWidth = 0;
    int stripHeight = 0;
    int cellWidth = 0;
    int cellHeight = 0;
    int detectionIrisDiameter = 0;
    Cells leftReferenceCells{};
    Cells rightReferenceCells{};
    Cells leftNewCells{};
    Cells rightNewCells{};
    bool haveNewCells = false;
    Serializer* serializer = nullptr;
    std::unique_ptr<ArraysManager> cellHistory;
    EyesData eyes;
    bool lossRequested = false;
    bool tracking = false;  // initStrips started a track that can be scanned
    bool lastScanGaveUp = false;  // the last scanFrame returned the give-up update
    float bestMeanScore = -1.0f;
    float lossThreshold = 0;
    float cellDifferenceCap = 20.0f;
    long timeStamp = 0;
    long previousTimeStamp = 0;
    IrisTrackingMode trackingMode = TrackingBothPaired;
};
