// OldHaarCascade: an old-format ("opencv-haar-classifier") Haar cascade held in
// memory, and the detector that runs it the way OpenCV 2.4's old-format
// detector did (OpenCV 4.6 has neither).
//
// WHAT THIS OBJECT REPRESENTS
//   A boosted cascade of stages; each stage is a list of small decision trees
//   (stumps or deeper) over Haar-like features of up to three weighted
//   rectangles, upright or tilted by 45 degrees, on a fixed base window.
//
// THREAD SAFETY
//   A loaded cascade is read-only during detection: several threads may call
//   detect() on one cascade at once. Loading must not overlap detection.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace kvhaar {

// Detection flags, with the values the old detector used.
enum DetectFlags : int {
    DO_CANNY_PRUNING = 1,     // skip windows with too few edges
    SCALE_IMAGE = 2,          // scale the image instead of the features
    FIND_BIGGEST_OBJECT = 4,  // scan from the largest scale down, return the single biggest group
    DO_ROUGH_SEARCH = 8,      // with FIND_BIGGEST_OBJECT: stop at the first scale that finds it
};

struct WeightedRect {
    cv::Rect rect;      // in base-window coordinates
    float weight = 0.f;
};

struct HaarFeature {
    bool tilted = false;
    int count = 0;                // 2 or 3 rectangles in use
    WeightedRect rects[3] = {};
};

// One node of a tree: compare the feature value with threshold * window deviation;
// below goes left. A child index < 0 means "leaf": use the matching value.
struct TreeNode {
    HaarFeature feature;
    float threshold = 0.f;
    int left = -1;                // index of the left child node, or -1
    int right = -1;               // index of the right child node, or -1
    float leftValue = 0.f;
    float rightValue = 0.f;
};

struct HaarTree {
    std::vector<TreeNode> nodes;  // nodes[0] is the root
};

struct HaarStage {
    std::vector<HaarTree> trees;
    float threshold = 0.f;
    int parent = -1;
    int next = -1;
};

struct DetectParams {
    double scaleFactor = 1.1;
    int minNeighbors = 3;
    int flags = 0;
    cv::Size minSize{0, 0};
    cv::Size maxSize{0, 0};   // 0 = no upper limit
};

class OldHaarCascade {
public:
    // Reads an old-format cascade from its root node (the node that holds
    // "size" and "stages"). Never throws: on any malformed input returns false
    // and leaves the cascade empty. Numbers are read locale-independently.
    bool read(const cv::FileNode& root, std::string* error = nullptr);
    // Parses a whole old-format XML text (e.g. the joined embedded text) and
    // reads its first top-level cascade node. Never throws.
    bool readFromText(const std::string& xmlText, std::string* error = nullptr);

    bool empty() const { return stages_.empty(); }
    void clear() { stages_.clear(); window_ = {}; }

    cv::Size windowSize() const { return window_; }
    const std::vector<HaarStage>& stages() const { return stages_; }

    // Runs the cascade over an 8-bit grey image. Deterministic: same input,
    // same rectangles in the same order. An empty cascade or image gives nothing.
    std::vector<cv::Rect> detect(const cv::Mat& gray, const DetectParams& params) const;

private:
    cv::Size window_;
    std::vector<HaarStage> stages_;
};

}  // namespace kvhaar
