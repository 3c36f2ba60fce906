// OldHaarCascade: an old-format ("opencv-haar-classifier") Haar cascade held in
// memory, and the detector that runs it the way the old-format detector of
// OpenCV 2.4 did (OpenCV 4.6 has neither).
//
// WHAT THIS OBJECT REPRESENTS
//   A boosted cascade of stages; each stage is a list of small decision trees
//   (stumps or deeper) over Haar-like features of up to three weighted
//   rectangles, upright or tilted by 45 degrees, on a fixed base window.
//   detect() slides the window over an image at a series of scales (integral
//   images, window variance normalisation, attentional early exit), groups
//   the hits and honours the detection flags below.
//
// STATE
//   The base window size, the stages as read, a summary of how far the
//   feature rectangles reach and a number that tells this reading from every
//   other. Detection keeps, per calling thread, its tables and the cascades
//   laid out for the scales searched lately (a few megabytes, freed when the
//   thread ends), so that the next detection on an image of the same size
//   allocates nothing and lays nothing out again; the result never depends
//   on them.
//
// THREAD SAFETY
//   A loaded cascade is read-only during detection: several threads may call
//   detect() on one cascade at once. Loading must not overlap detection.
//   Detection itself runs on the calling thread only.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kvhaar {

// Detection flags, with the values the old detector used.
enum DetectFlags : int {
    DO_CANNY_PRUNING = 1,     // skip windows with too few edges (under 1 % of the inner
                              // window's cells on a Canny edge image)
    SCALE_IMAGE = 2,          // scale the image instead of the features
    FIND_BIGGEST_OBJECT = 4,  // scan from the largest scale down, return the single biggest group
    DO_ROUGH_SEARCH = 8,      // with FIND_BIGGEST_OBJECT: stop searching the whole image at the
                              // first scale whose hits form a group; smaller scales are then
                              // searched only around that group, until one adds no hit
};

struct WeightedRect {
    cv::Rect rect{};    // in base-window coordinates; for a tilted rectangle (x, y) is its top
                        // corner, width runs down-right and height down-left at 45 degrees
    float weight = 0.f;
};

struct HaarFeature {
    bool tilted = false;
    int count = 0;                // 1 to 3 rectangles in use
    WeightedRect rects[3] = {};
};

// One node of a tree: compare the feature value with threshold * window deviation;
// below goes left. A child index < 0 means "leaf": use the matching value.
struct TreeNode {
    HaarFeature feature{};
    float threshold = 0.f;
    int left = -1;                // index of the left child node, or -1
    int right = -1;               // index of the right child node, or -1
    float leftValue = 0.f;
    float rightValue = 0.f;
};

struct HaarTree {
    std::vector<TreeNode> nodes{};  // nodes[0] is the root; a child always has a larger index
};

struct HaarStage {
    std::vector<HaarTree> trees{};
    float threshold = 0.f;        // the stage passes when the sum of its tree outputs >= threshold
    int parent = -1;              // previous stage (stages form a chain: parent = index - 1)
    int next = -1;                // always -1 in a chain
};

struct DetectParams {
    double scaleFactor = 1.1;     // > 1: ratio between successive window sizes
    int minNeighbors = 3;         // a group needs more members than this; 0 = raw hits, no grouping
    int flags = 0;                // DetectFlags
    cv::Size minSize{0, 0};       // smallest window searched; 0 = the base window
    cv::Size maxSize{0, 0};       // largest window searched; 0 = no upper limit
};

class OldHaarCascade {
public:
    // Reads an old-format cascade from its root node (the node that holds
    // "size" and "stages"). Never throws: on any malformed input returns false,
    // describes the fault in *error when given, and leaves the cascade empty.
    // Numbers are read independently of the C locale.
    bool read(const cv::FileNode& root, std::string* error = nullptr);
    // Parses a whole old-format XML text (e.g. the joined embedded text; a
    // leading tab or surrounding blanks are allowed) and reads the first
    // cascade node of its storage root. Never throws; false as for read().
    bool readFromText(const std::string& xmlText, std::string* error = nullptr);

    bool empty() const { return stages_.empty(); }
    void clear() {
        id_ = 0;
        stages_.clear();
        window_ = {};
        hasTilted_ = false;
        reachX_.clear();
        reachY_.clear();
    }

    cv::Size windowSize() const { return window_; }
    const std::vector<HaarStage>& stages() const { return stages_; }
    bool hasTiltedFeatures() const { return hasTilted_; }

    // Runs the cascade over an 8-bit single-channel image; rectangles in image
    // pixels. Deterministic: same input, same rectangles in the same order
    // (single-threaded). Without FIND_BIGGEST_OBJECT every group, in the order
    // of its first hit (smaller windows first, then top to bottom, left to
    // right); with it at most one rectangle, the group of largest area.
    // Windows are about one base-window pixel apart (2 pixels at the smallest
    // scales). When every window is at least four times the base window and no
    // feature is tilted, the features are scaled on block sums of several
    // pixels rather than on pixels. An empty cascade or image, an image smaller
    // than the window, or a bad argument (image type, scale factor <= 1 or too
    // close to 1, negative sizes or neighbours, an image above 8 million
    // pixels) gives nothing; for the bad arguments *error, when given, says why
    // (it is cleared otherwise).
    std::vector<cv::Rect> detect(const cv::Mat& gray, const DetectParams& params,
                                 std::string* error = nullptr) const;

private:
    cv::Size window_{};
    std::vector<HaarStage> stages_{};
    bool hasTilted_ = false;
    // Tells this reading from every other in the process (0 when empty): a
    // copy shares it, as it holds the same stages. Keys the laid-out
    // cascades detection keeps.
    std::uint64_t id_ = 0;
    // The distinct far-corner terms of all feature rectangles, per axis: a
    // corner lies at round(a*f) + round(b*f) + round(c*f) for features scaled
    // by f. Bounds the reach of scaled features without visiting every rectangle.
    std::vector<cv::Vec3i> reachX_{};
    std::vector<cv::Vec3i> reachY_{};
};

}  // namespace kvhaar
