// Old-format Haar cascade: reading and detection.
//
// Detection follows the published method: an integral image gives any
// rectangle sum from four table reads, a rotated integral image does the same
// for rectangles tilted by 45 degrees, each window is normalised by the
// standard deviation of its pixels, and the stages form an attentional
// cascade that drops a window at the first stage it fails.
#include "OldHaarCascade.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>

namespace kvhaar {

namespace {

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

bool fail(std::string* error, const std::string& what) {
    if (error) *error = what;
    return false;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses one number written in the C notation, whatever the process locale.
bool parseNumber(const char* first, const char* last, double& value) {
    if (first != last && *first == '+') ++first;
    const auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc() && end == last;
}

// Blank-separated numbers of a string, locale-independent.
bool parseNumberList(const std::string& text, std::vector<double>& out) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        while (p != end && isBlank(*p)) ++p;
        if (p == end) break;
        const char* q = p;
        while (q != end && !isBlank(*q)) ++q;
        double v = 0;
        if (!parseNumber(p, q, v)) return false;
        out.push_back(v);
        p = q;
    }
    return true;
}

// A number node: an integer, a real, or a string holding one number.
bool readNumber(const cv::FileNode& node, double& value) {
    if (node.isInt()) {
        value = static_cast<int>(node);
        return true;
    }
    if (node.isReal()) {
        value = static_cast<double>(node);
        return std::isfinite(value);
    }
    if (node.isString()) {
        std::vector<double> list;
        if (!parseNumberList(node.string(), list) || list.size() != 1) return false;
        value = list[0];
        return std::isfinite(value);
    }
    return false;
}

bool isSmallInteger(double v) {
    return std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= 1e8;
}

bool readInteger(const cv::FileNode& node, int& value) {
    double v = 0;
    if (!readNumber(node, v) || !isSmallInteger(v)) return false;
    value = static_cast<int>(v);
    return true;
}

// The numbers of a sequence node ("<_>2 7 16 4 -1.</_>" is read as one), or
// of a string node holding blank-separated numbers.
bool readNumberList(const cv::FileNode& node, std::vector<double>& out) {
    out.clear();
    if (node.isString()) return parseNumberList(node.string(), out);
    if (node.isSeq()) {
        for (const cv::FileNode& item : node) {
            double v = 0;
            if (!readNumber(item, v)) return false;
            out.push_back(v);
        }
        return true;
    }
    double v = 0;
    if (!readNumber(node, v)) return false;
    out.push_back(v);
    return true;
}

bool readWindowSize(const cv::FileNode& node, cv::Size& size) {
    std::vector<double> v;
    if (!readNumberList(node, v) || v.size() != 2) return false;
    if (!isSmallInteger(v[0]) || !isSmallInteger(v[1])) return false;
    size = cv::Size(static_cast<int>(v[0]), static_cast<int>(v[1]));
    // The variance window is the base window shrunk by one pixel on each side.
    return size.width > 2 && size.height > 2 && size.width <= 4096 && size.height <= 4096;
}

// "x y w h weight"
bool readWeightedRect(const cv::FileNode& node, WeightedRect& rect) {
    std::vector<double> v;
    if (!readNumberList(node, v) || v.size() != 5) return false;
    for (int i = 0; i < 4; ++i)
        if (!isSmallInteger(v[i])) return false;
    rect.rect = cv::Rect(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
                         static_cast<int>(v[3]));
    rect.weight = static_cast<float>(v[4]);
    return rect.rect.width > 0 && rect.rect.height > 0;
}

// Every pixel a feature reads lies in the base window.
bool featureInsideWindow(const HaarFeature& f, cv::Size window) {
    for (int k = 0; k < f.count; ++k) {
        const cv::Rect& r = f.rects[k].rect;
        const bool inside = f.tilted
            ? (r.y >= 0 && r.x - r.height >= 0 && r.x + r.width <= window.width &&
               r.y + r.width + r.height <= window.height)
            : (r.x >= 0 && r.y >= 0 && r.x + r.width <= window.width &&
               r.y + r.height <= window.height);
        if (!inside) return false;
    }
    return true;
}

bool readFeature(const cv::FileNode& node, cv::Size window, HaarFeature& feature,
                 std::string& why) {
    const cv::FileNode rects = node["rects"];
    if (!rects.isSeq() || rects.size() < 1 || rects.size() > 3) {
        why = "a feature needs 1 to 3 rectangles";
        return false;
    }
    feature.count = static_cast<int>(rects.size());
    for (int k = 0; k < feature.count; ++k) {
        if (!readWeightedRect(rects[k], feature.rects[k])) {
            why = "a rectangle is not \"x y width height weight\" with a positive size";
            return false;
        }
    }
    int tilted = 0;
    const cv::FileNode tiltedNode = node["tilted"];
    if (!tiltedNode.empty() && (!readInteger(tiltedNode, tilted) || (tilted != 0 && tilted != 1))) {
        why = "\"tilted\" is not 0 or 1";
        return false;
    }
    feature.tilted = tilted == 1;
    if (!featureInsideWindow(feature, window)) {
        why = "a feature rectangle leaves the detection window";
        return false;
    }
    return true;
}

// One side of a node: either a leaf value ("left_val") or a child ("left_node").
bool readBranch(const cv::FileNode& node, const char* valueKey, const char* nodeKey,
                float& value, int& child) {
    const cv::FileNode valueNode = node[valueKey];
    const cv::FileNode childNode = node[nodeKey];
    if (!valueNode.empty() && childNode.empty()) {
        double v = 0;
        if (!readNumber(valueNode, v)) return false;
        value = static_cast<float>(v);
        child = -1;
        return true;
    }
    if (valueNode.empty() && !childNode.empty()) return readInteger(childNode, child);
    return false;
}

bool readTree(const cv::FileNode& node, cv::Size window, HaarTree& tree, std::string& why) {
    if (!node.isSeq() || node.size() == 0) {
        why = "a tree is not a sequence of nodes";
        return false;
    }
    const int count = static_cast<int>(node.size());
    tree.nodes.assign(count, TreeNode{});
    for (int i = 0; i < count; ++i) {
        const cv::FileNode item = node[i];
        TreeNode& n = tree.nodes[i];
        if (!item.isMap() || !readFeature(item["feature"], window, n.feature, why)) {
            if (why.empty()) why = "a tree node is not a map";
            return false;
        }
        double threshold = 0;
        if (!readNumber(item["threshold"], threshold)) {
            why = "a tree node has no numeric threshold";
            return false;
        }
        n.threshold = static_cast<float>(threshold);
        if (!readBranch(item, "left_val", "left_node", n.leftValue, n.left) ||
            !readBranch(item, "right_val", "right_node", n.rightValue, n.right)) {
            why = "a tree node needs one of left_val/left_node and one of right_val/right_node";
            return false;
        }
        // Children come after their parent, so a walk always ends.
        for (int child : {n.left, n.right}) {
            if (child != -1 && (child <= i || child >= count)) {
                why = "a tree node points to a child outside its tree";
                return false;
            }
        }
    }
    return true;
}

bool readStage(const cv::FileNode& node, int index, cv::Size window, HaarStage& stage,
               std::string& why) {
    const cv::FileNode trees = node["trees"];
    if (!node.isMap() || !trees.isSeq() || trees.size() == 0) {
        why = "a stage has no trees";
        return false;
    }
    stage.trees.resize(trees.size());
    for (size_t t = 0; t < trees.size(); ++t)
        if (!readTree(trees[static_cast<int>(t)], window, stage.trees[t], why)) return false;
    double threshold = 0;
    if (!readNumber(node["stage_threshold"], threshold)) {
        why = "a stage has no numeric stage_threshold";
        return false;
    }
    stage.threshold = static_cast<float>(threshold);
    stage.parent = index - 1;
    stage.next = -1;
    if ((!node["parent"].empty() && !readInteger(node["parent"], stage.parent)) ||
        (!node["next"].empty() && !readInteger(node["next"], stage.next))) {
        why = "a stage's parent or next is not an integer";
        return false;
    }
    // Only a chain of stages is run; a branching cascade would be run wrongly.
    if (stage.parent != index - 1 || stage.next != -1) {
        why = "the stages do not form a chain (parent = previous stage, next = -1)";
        return false;
    }
    return true;
}

// The far corners of every rectangle, as distinct (a, b, c) terms per axis:
// upright x + w and y + h; tilted x + w and y + w + h (the other corners lie
// nearer, also after rounding each term).
void collectReachTerms(const std::vector<HaarStage>& stages, std::vector<cv::Vec3i>& reachX,
                       std::vector<cv::Vec3i>& reachY) {
    auto less = [](const cv::Vec3i& a, const cv::Vec3i& b) {
        return std::lexicographical_compare(a.val, a.val + 3, b.val, b.val + 3);
    };
    reachX.clear();
    reachY.clear();
    for (const HaarStage& stage : stages)
        for (const HaarTree& tree : stage.trees)
            for (const TreeNode& n : tree.nodes)
                for (int k = 0; k < n.feature.count; ++k) {
                    const cv::Rect& r = n.feature.rects[k].rect;
                    reachX.emplace_back(r.x, r.width, 0);
                    reachY.push_back(n.feature.tilted ? cv::Vec3i(r.y, r.width, r.height)
                                                      : cv::Vec3i(r.y, r.height, 0));
                }
    for (std::vector<cv::Vec3i>* terms : {&reachX, &reachY}) {
        std::sort(terms->begin(), terms->end(), less);
        terms->erase(std::unique(terms->begin(), terms->end()), terms->end());
    }
}

// ---------------------------------------------------------------------------
// Detection
// ---------------------------------------------------------------------------

// Edges for pruning: a lenient detector, so that any textured window keeps
// some edge pixels, while flat areas (background, the black border of the
// detection image) have none.
constexpr double kCannyLow = 0;
constexpr double kCannyHigh = 50;
// A window is skipped when fewer than this share of the cells of its inner
// part are edge cells. Face windows measure 14 % and more on the test photos
// and frames; flat areas measure 0.
constexpr double kMinEdgeShare = 0.01;
// Hits whose rectangles are this similar form one group.
constexpr double kGroupEps = 0.2;
// 32-bit integral sums of 8-bit pixels stay exact up to this many pixels.
constexpr double kMaxPixels = 8'000'000;
// Scales beyond this many would only rescan nearly equal windows.
constexpr double kMaxScales = 10'000;
// When every window searched is at least this many times the base window,
// the features are scaled on cells of several pixels instead of on pixels
// (see chooseCellGrid).
constexpr double kMinCellScale = 4.0;
// Windows evaluated side by side, one per SIMD lane.
constexpr int kLanes = 4;

// A rectangle as four table offsets from the window origin:
// sum = t[c0] - t[c1] - t[c2] + t[c3], for upright and tilted rectangles alike.
struct ScaledRect {
    int corner[4] = {};
    float weight = 0.f;
};

struct ScaledNode {
    ScaledRect rects[3] = {};    // unused rectangles have weight 0 and offsets 0
    float threshold = 0.f;
    bool tilted = false;
    bool third = false;          // rects[2] in use
    int children[2] = {-1, -1};  // [0] at or above the threshold (right), [1] below (left):
                                 // index into the laid-out nodes, or -1 for a leaf
    float values[2] = {};        // leaf values, in the same order
};

// How a tree is evaluated. Stumps and two-node trees (a root with one leaf
// and one child of two leaves) are evaluated without branching on the
// feature comparisons, which a processor cannot predict; others walk.
enum class TreeShape { Walk, Stump, LeftChild, RightChild };

struct ScaledTree {
    int root = 0;                // index into the laid-out nodes
    TreeShape shape = TreeShape::Walk;
};

struct ScaledStage {
    int firstTree = 0;           // index into the laid-out trees
    int treeCount = 0;
    float threshold = 0.f;
};

TreeShape shapeOf(const HaarTree& tree) {
    const std::vector<TreeNode>& n = tree.nodes;
    if (n.size() == 1) return TreeShape::Stump;
    if (n.size() == 2 && n[1].left < 0 && n[1].right < 0) {
        if (n[0].left == 1 && n[0].right < 0) return TreeShape::LeftChild;
        if (n[0].right == 1 && n[0].left < 0) return TreeShape::RightChild;
    }
    return TreeShape::Walk;
}

// ---------------------------------------------------------------------------
// Summed-area tables
// ---------------------------------------------------------------------------

// Summed-area tables of an image over cells of cellSize x cellSize pixels,
// all continuous with the same stride, so one offset addresses the same
// corner in each. Entry (X, Y) holds the sum over the cells left of X and
// above Y, that is the full-resolution table sampled every cellSize pixels.
// Tables with lane padding have kLanes - 1 spare columns on the right, so
// that windows evaluated side by side past the last origin still read inside.
// The buffers are kept from one detection to the next; `hasTilted` and
// `hasEdges` tell whether those two hold this image's tables.
struct Tables {
    cv::Mat sum{};       // CV_32S
    cv::Mat sqsum{};     // CV_64F
    cv::Mat tilted{};    // CV_32S, rotated by 45 degrees; pixel cells only, when a feature needs it
    cv::Mat edges{};     // CV_32S, counts 255 per edge cell; only for pruning
    int stride = 0;      // elements per table row
    cv::Size cells{};    // cells per axis (the tables have one more row and column)
    int cellSize = 1;    // image pixels per cell along each axis
    bool lanePadding = false;
    bool hasTilted = false;
    bool hasEdges = false;
};

// The part of an image inside its flat frame: the outer rows and columns
// whose pixels all have the corner pixel's value (such as the black border
// of a detection image) are left out. Empty when the whole image is flat.
cv::Rect insideFlatFrame(const cv::Mat& image) {
    const uchar v = image.at<uchar>(0, 0);
    const std::vector<uchar> flat(image.cols, v);
    auto isFlat = [&](const uchar* p, int n) { return n <= 0 || std::memcmp(p, flat.data(), n) == 0; };
    int top = 0, bottom = image.rows;
    while (top < bottom && isFlat(image.ptr<uchar>(top), image.cols)) ++top;
    if (top == bottom) return {};
    while (isFlat(image.ptr<uchar>(bottom - 1), image.cols)) --bottom;
    // Row by row, the flat run at each end, bounded by the shortest so far.
    int left = image.cols, right = 0;
    for (int y = top; y < bottom; ++y) {
        const uchar* p = image.ptr<uchar>(y);
        if (!isFlat(p, left)) left = static_cast<int>(std::find_if(p, p + left, [v](uchar c) { return c != v; }) - p);
        const int tail = image.cols - std::max(right, left);
        if (!isFlat(p + image.cols - tail, tail)) {
            int x = image.cols;
            while (p[x - 1] == v) --x;
            right = std::max(right, x);
        }
    }
    return cv::Rect(left, top, right - left, bottom - top);
}

// Canny edges of an 8-bit image into `edges`. The edge detector finds
// nothing where the 3 x 3 neighbourhood is flat, and follows edges only
// through pixels with a gradient, so it runs only on the part inside the
// image's flat frame widened by a margin of flat pixels (its gradients, and
// the neighbours' the edge thinning compares, are those of the whole image);
// the rest of the frame has no edges.
void cannyEdges(const cv::Mat& image, cv::Mat& edges) {
    constexpr int kMargin = 4;
    const cv::Rect inside = insideFlatFrame(image);
    const cv::Rect whole(cv::Point(), image.size());
    const cv::Rect area = inside.empty()
        ? cv::Rect()
        : cv::Rect(inside.x - kMargin, inside.y - kMargin, inside.width + 2 * kMargin,
                   inside.height + 2 * kMargin) & whole;
    edges.create(image.size(), CV_8U);
    if (area == whole) {
        cv::Canny(image, edges, kCannyLow, kCannyHigh);
        return;
    }
    edges.setTo(cv::Scalar::all(0));
    if (area.empty()) return;
    cv::Mat view = edges(area);
    const uchar* const inPlace = view.data;
    cv::Canny(image(area), view, kCannyLow, kCannyHigh);  // fills the view in place
    if (view.data != inPlace) view.copyTo(edges(area));
}

// Tables over single pixels, into `t` (its buffers are reused when they
// have the size already); `edgeImage` is scratch.
void pixelTables(const cv::Mat& gray, bool needTilted, bool needEdges, Tables& t,
                 cv::Mat& edgeImage) {
    if (needTilted)
        cv::integral(gray, t.sum, t.sqsum, t.tilted, CV_32S, CV_64F);
    else
        cv::integral(gray, t.sum, t.sqsum, CV_32S, CV_64F);
    if (needEdges) {
        cannyEdges(gray, edgeImage);
        cv::integral(edgeImage, t.edges, CV_32S);
    }
    t.cells = gray.size();
    t.stride = t.cells.width + 1;
    t.cellSize = 1;
    t.lanePadding = false;
    t.hasTilted = needTilted;
    t.hasEdges = needEdges;
}

// Adds the pixels of one image row and their squares to per-column sums.
void accumulateRow(const uchar* row, int width, ushort* sums, unsigned* squares) {
    int x = 0;
#if CV_SIMD128
    for (; x + 16 <= width; x += 16) {
        cv::v_uint16x8 low, high;
        cv::v_expand(cv::v_load(row + x), low, high);
        cv::v_store(sums + x, cv::v_load(sums + x) + low);
        cv::v_store(sums + x + 8, cv::v_load(sums + x + 8) + high);
        cv::v_uint32x4 q0, q1, q2, q3;
        cv::v_mul_expand(low, low, q0, q1);
        cv::v_mul_expand(high, high, q2, q3);
        cv::v_store(squares + x, cv::v_load(squares + x) + q0);
        cv::v_store(squares + x + 4, cv::v_load(squares + x + 4) + q1);
        cv::v_store(squares + x + 8, cv::v_load(squares + x + 8) + q2);
        cv::v_store(squares + x + 12, cv::v_load(squares + x + 12) + q3);
    }
#endif
    for (; x < width; ++x) {
        const unsigned v = row[x];
        sums[x] = static_cast<ushort>(sums[x] + v);
        squares[x] += v * v;
    }
}

// Tables over grid x grid blocks (grid <= 256), with lane padding, into `t`
// (its buffers are reused when they have the size already); a remainder of
// fewer than grid columns or rows at the right and bottom is left out. The
// edges are found on the image of block means. The other arguments are scratch.
void blockTables(const cv::Mat& gray, int grid, bool needEdges, Tables& t, cv::Mat& means,
                 cv::Mat& edgeImage, std::vector<ushort>& columnSum,
                 std::vector<unsigned>& columnSquares) {
    t.cells = cv::Size(gray.cols / grid, gray.rows / grid);
    t.stride = t.cells.width + 1 + kLanes - 1;
    t.cellSize = grid;
    t.lanePadding = true;
    t.hasTilted = false;
    t.hasEdges = needEdges;
    t.sum.create(t.cells.height + 1, t.stride, CV_32S);
    t.sqsum.create(t.cells.height + 1, t.stride, CV_64F);
    t.sum.setTo(cv::Scalar::all(0));
    t.sqsum.setTo(cv::Scalar::all(0));
    means.create(t.cells, CV_8U);
    const int width = t.cells.width * grid;
    const float toMean = 1.0f / static_cast<float>(grid * grid);
    // Column sums over the rows of one band of blocks: at most 255 * grid and
    // 255^2 * grid.
    columnSum.resize(width);
    columnSquares.resize(width);
    // Pixels of the flat frame all have the value v: only the part inside it
    // is added up pixel by pixel.
    const cv::Rect inside = insideFlatFrame(gray);
    const unsigned v = gray.at<uchar>(0, 0);
    const int x0 = std::min(inside.x, width), x1 = std::min(inside.br().x, width);
    for (int cy = 0; cy < t.cells.height; ++cy) {
        const int y0 = std::max(cy * grid, inside.y);
        const int y1 = std::min(cy * grid + grid, inside.br().y);
        const int insideRows = std::max(0, y1 - y0);
        const int frameRows = grid - insideRows;
        // Blocks wholly in the frame hold grid^2 pixels of value v; the
        // others, cx0 <= cx < cx1, are added up from their column sums.
        const int cx0 = insideRows > 0 ? x0 / grid : t.cells.width;
        const int cx1 = insideRows > 0 ? std::min(t.cells.width, (x1 + grid - 1) / grid) : cx0;
        if (insideRows > 0) {
            const int c0 = cx0 * grid, c1 = cx1 * grid;
            std::fill(columnSum.begin() + c0, columnSum.begin() + c1, static_cast<ushort>(grid * v));
            std::fill(columnSquares.begin() + c0, columnSquares.begin() + c1, grid * v * v);
            std::fill(columnSum.begin() + x0, columnSum.begin() + x1,
                      static_cast<ushort>(frameRows * v));
            std::fill(columnSquares.begin() + x0, columnSquares.begin() + x1,
                      frameRows * v * v);
            for (int y = y0; y < y1; ++y)
                accumulateRow(gray.ptr<uchar>(y) + x0, x1 - x0, columnSum.data() + x0,
                              columnSquares.data() + x0);
        }
        const int* sumAbove = t.sum.ptr<int>(cy);
        const double* sqsumAbove = t.sqsum.ptr<double>(cy);
        int* sumRow = t.sum.ptr<int>(cy + 1);
        double* sqsumRow = t.sqsum.ptr<double>(cy + 1);
        uchar* meanRow = means.ptr<uchar>(cy);
        int rowSum = 0;         // below 2^31: at most kMaxPixels * 255
        uint64_t rowSquares = 0;
        auto addBlock = [&](int cx, int blockSum, unsigned blockSquares) {
            rowSum += blockSum;
            rowSquares += blockSquares;
            sumRow[cx + 1] = sumAbove[cx + 1] + rowSum;
            sqsumRow[cx + 1] = sqsumAbove[cx + 1] + static_cast<double>(rowSquares);
            meanRow[cx] = static_cast<uchar>(blockSum * toMean + 0.5f);
        };
        const int flatSum = grid * grid * static_cast<int>(v);
        const unsigned flatSquares = grid * grid * v * v;  // at most 255^2 * 256^2 < 2^32
        for (int cx = 0; cx < cx0; ++cx) addBlock(cx, flatSum, flatSquares);
        for (int cx = cx0; cx < cx1; ++cx) {
            const ushort* columnSumAt = columnSum.data() + cx * grid;
            const unsigned* columnSquaresAt = columnSquares.data() + cx * grid;
            int blockSum = 0;
            unsigned blockSquares = 0;
            for (int k = 0; k < grid; ++k) {
                blockSum += columnSumAt[k];
                blockSquares += columnSquaresAt[k];
            }
            addBlock(cx, blockSum, blockSquares);
        }
        for (int cx = std::max(cx0, cx1); cx < t.cells.width; ++cx)
            addBlock(cx, flatSum, flatSquares);
    }
    if (needEdges) {
        cannyEdges(means, edgeImage);
        t.edges.create(t.cells.height + 1, t.stride, CV_32S);
        t.edges.colRange(t.cells.width + 1, t.stride).setTo(cv::Scalar::all(0));
        cv::Mat view = t.edges.colRange(0, t.cells.width + 1);
        const uchar* const inPlace = view.data;
        cv::integral(edgeImage, view, CV_32S);  // fills the view in place
        if (view.data != inPlace) view.copyTo(t.edges.colRange(0, t.cells.width + 1));
    }
}

// Entries (x * every, y * every) of a table for x <= cells.width, y <= cells.height,
// into a table of the given stride whose spare columns are 0.
template <typename T>
void sampleEvery(const cv::Mat& from, int every, cv::Size cells, int stride, cv::Mat& to) {
    to.create(cells.height + 1, stride, cv::DataType<T>::type);
    for (int y = 0; y <= cells.height; ++y) {
        const T* in = from.ptr<T>(y * every);
        T* out = to.ptr<T>(y);
        for (int x = 0; x <= cells.width; ++x) out[x] = in[x * every];
        std::fill(out + cells.width + 1, out + stride, T(0));
    }
}

// Every `every`-th row and column of padded tables: tables over cells
// `every` times as large, with lane padding, into `t`.
void coarserTables(const Tables& fine, int every, Tables& t) {
    t.cells = cv::Size(fine.cells.width / every, fine.cells.height / every);
    t.stride = t.cells.width + 1 + kLanes - 1;
    t.cellSize = fine.cellSize * every;
    t.lanePadding = true;
    sampleEvery<int>(fine.sum, every, t.cells, t.stride, t.sum);
    sampleEvery<double>(fine.sqsum, every, t.cells, t.stride, t.sqsum);
    t.hasTilted = false;
    t.hasEdges = fine.hasEdges;
    if (fine.hasEdges) sampleEvery<int>(fine.edges, every, t.cells, t.stride, t.edges);
}

// ---------------------------------------------------------------------------
// The cascade at one scale
// ---------------------------------------------------------------------------

// The corners of a rectangle (in cells): sum = t[c0] - t[c1] - t[c2] + t[c3].
void corners(const cv::Rect& r, bool tilted, cv::Point c[4]) {
    if (tilted) {
        c[0] = {r.x, r.y};
        c[1] = {r.x - r.height, r.y + r.height};
        c[2] = {r.x + r.width, r.y + r.width};
        c[3] = {r.x + r.width - r.height, r.y + r.width + r.height};
    } else {
        c[0] = {r.x, r.y};
        c[1] = {r.x + r.width, r.y};
        c[2] = {r.x, r.y + r.height};
        c[3] = {r.x + r.width, r.y + r.height};
    }
}

ScaledRect cornerOffsets(const cv::Rect& r, bool tilted, int stride) {
    cv::Point c[4];
    corners(r, tilted, c);
    ScaledRect s;
    for (int i = 0; i < 4; ++i) s.corner[i] = c[i].y * stride + c[i].x;
    return s;
}

cv::Rect scaleRect(const cv::Rect& r, double factor) {
    return cv::Rect(cvRound(r.x * factor), cvRound(r.y * factor), cvRound(r.width * factor),
                    cvRound(r.height * factor));
}

template <typename T>
inline T rectSum(const T* p, const ScaledRect& r) {
    return p[r.corner[0]] - p[r.corner[1]] - p[r.corner[2]] + p[r.corner[3]];
}

#if CV_SIMD128
// The sums of one rectangle for kLanes windows side by side (origins one cell apart).
inline cv::v_float32x4 laneRectSum(const int* p, const ScaledRect& r) {
    return cv::v_cvt_f32(cv::v_load(p + r.corner[0]) - cv::v_load(p + r.corner[1]) -
                         cv::v_load(p + r.corner[2]) + cv::v_load(p + r.corner[3]));
}
#endif

// What detection needs of a read cascade.
struct CascadeModel {
    std::uint64_t id = 0;                   // see OldHaarCascade::id_
    const std::vector<HaarStage>& stages;
    cv::Size base;                          // base window
    bool tilted = false;                    // some feature is tilted
    const std::vector<cv::Vec3i>& reachX;   // far-corner terms (see OldHaarCascade)
    const std::vector<cv::Vec3i>& reachY;
    size_t treeCount = 0;                   // over all stages
    size_t nodeCount = 0;
};

// A cascade laid out for one scale: which one (cascade, feature scale, table
// stride and cell size determine every laid-out number), and the stages laid
// out so far.
struct Layout {
    std::uint64_t cascade = 0;          // OldHaarCascade::id_; 0 = none
    double factor = 0;                  // table cells per base-window pixel
    int stride = 0;
    int cellSize = 0;
    std::uint64_t lastUse = 0;
    std::vector<ScaledNode> nodes{};
    std::vector<ScaledTree> trees{};
    std::vector<ScaledStage> stages{};

    bool isFor(std::uint64_t id, double f, const Tables& t) const {
        return cascade == id && factor == f && stride == t.stride && cellSize == t.cellSize;
    }
};

// The layouts of the scales searched lately. Frames of one size are searched
// at the same scales on tables of the same strides, so each detection after
// the first finds its layouts laid out already.
class LayoutCache {
public:
    // The layout for a cascade at `factor` cells per base pixel on `tables`;
    // when none is kept, the least recently used one, emptied.
    Layout& find(std::uint64_t cascade, double factor, const Tables& tables) {
        ++uses_;
        Layout* slot = nullptr;
        for (Layout& l : layouts_) {
            if (l.isFor(cascade, factor, tables)) {
                l.lastUse = uses_;
                return l;
            }
            if (!slot || l.lastUse < slot->lastUse) slot = &l;
        }
        if (layouts_.size() < kMaxLayouts) {
            layouts_.emplace_back();
            slot = &layouts_.back();
        }
        slot->cascade = cascade;
        slot->factor = factor;
        slot->stride = tables.stride;
        slot->cellSize = tables.cellSize;
        slot->lastUse = uses_;
        slot->nodes.clear();
        slot->trees.clear();
        slot->stages.clear();
        return *slot;
    }

private:
    static constexpr size_t kMaxLayouts = 32;
    std::deque<Layout> layouts_{};   // references stay valid as it grows
    std::uint64_t uses_ = 0;
};

// The cascade laid out for one scale on one set of tables (sizes in table
// cells). A stage is laid out when the first window reaches it: most windows
// stop within the first few. Windows are evaluated one at a time (passes) or
// kLanes side by side (lanesPass); both give the same answer for a window.
class ScaledCascade {
public:
    // Features scaled by `factor` cells per base pixel, on the given tables;
    // `layout` holds the stages laid out so far for this scale and tables
    // and receives the others as windows reach them.
    ScaledCascade(const CascadeModel& model, double factor, const Tables& tables, Layout& layout)
        : source_(model.stages), factor_(factor), stride_(tables.stride), nodes_(layout.nodes),
          trees_(layout.trees), stages_(layout.stages) {
        const cv::Size base = model.base;
        reach_ = {cvRound(base.width * factor), cvRound(base.height * factor)};
        const cv::Rect inner = scaleRect(cv::Rect(1, 1, base.width - 2, base.height - 2), factor);
        inner_ = cornerOffsets(inner, false, stride_);
        const double innerCells = static_cast<double>(inner.width) * inner.height;
        invInnerPixels_ = 1.0 / (innerCells * tables.cellSize * tables.cellSize);
        minEdgeSum_ = kMinEdgeShare * innerCells * 255.0;
        auto far = [factor](const cv::Vec3i& t) {
            return cvRound(t[0] * factor) + cvRound(t[1] * factor) + cvRound(t[2] * factor);
        };
        for (const cv::Vec3i& t : model.reachX) reach_.x = std::max(reach_.x, far(t));
        for (const cv::Vec3i& t : model.reachY) reach_.y = std::max(reach_.y, far(t));
        // Every coordinate of the base window, scaled and rounded.
        scaled_.resize(std::max(base.width, base.height) + 1);
        for (size_t v = 0; v < scaled_.size(); ++v) scaled_[v] = cvRound(double(v) * factor);
        nodes_.reserve(model.nodeCount);
        trees_.reserve(model.treeCount);
        stages_.reserve(model.stages.size());
    }

    // Largest corner coordinate of the window and of any rectangle, per axis:
    // a window origin (x, y) keeps every read inside the tables while
    // x + reach().x <= cells.width and y + reach().y <= cells.height.
    cv::Point reach() const { return reach_; }

    bool tooFewEdges(const Tables& t, int at) const {
        return rectSum(t.edges.ptr<int>() + at, inner_) < minEdgeSum_;
    }

    // True when the window whose origin is at table offset `at` passes every stage.
    bool passes(const Tables& t, int at) {
        const int* sum = t.sum.ptr<int>() + at;
        const int* tilted = t.hasTilted ? t.tilted.ptr<int>() + at : sum;
        const float deviation = windowDeviation(sum, t.sqsum.ptr<double>() + at);
        for (size_t s = 0; s < source_.size(); ++s) {
            if (s == stages_.size()) layOutStage(source_[s]);
            const ScaledStage& stage = stages_[s];
            float stageSum = 0;
            const int end = stage.firstTree + stage.treeCount;
            for (int tree = stage.firstTree; tree < end; ++tree)
                stageSum += treeOutput(trees_[tree], sum, tilted, deviation);
            if (stageSum < stage.threshold) return false;
        }
        return true;
    }

#if CV_SIMD128
    // The windows at offsets at .. at + kLanes - 1 whose bit is set in `live`;
    // returns the bits of those that pass every stage. Needs lane-padded tables
    // over upright features only.
    int lanesPass(const Tables& t, int at, int live) {
        const int* sum = t.sum.ptr<int>() + at;
        const double* sqsum = t.sqsum.ptr<double>() + at;
        const cv::v_float32x4 deviation = laneDeviations(sum, sqsum);
        float deviations[kLanes];
        cv::v_store(deviations, deviation);
        for (size_t s = 0; s < source_.size() && live != 0; ++s) {
            if (s == stages_.size()) layOutStage(source_[s]);
            const ScaledStage stage = stages_[s];
            const ScaledTree* const trees = trees_.data();
            const ScaledNode* const nodes = nodes_.data();
            cv::v_float32x4 stageSum = cv::v_setzero_f32();
            const int end = stage.firstTree + stage.treeCount;
            for (int tree = stage.firstTree; tree < end; ++tree)
                stageSum = stageSum +
                           laneTreeOutput(trees[tree], nodes, sum, deviations, deviation);
            live &= cv::v_signmask(stageSum >= cv::v_setall_f32(stage.threshold));
        }
        return live;
    }
#endif

private:
    // Standard deviation of the inner window's pixels; 1 for a flat window.
    float windowDeviation(const int* sum, const double* sqsum) const {
        const double mean = rectSum(sum, inner_) * invInnerPixels_;
        const double variance = rectSum(sqsum, inner_) * invInnerPixels_ - mean * mean;
        return static_cast<float>(variance > 0 ? std::sqrt(variance) : 1.0);
    }

#if CV_SIMD128
    // windowDeviation for kLanes windows side by side, with the same arithmetic.
    cv::v_float32x4 laneDeviations(const int* sum, const double* sqsum) const {
        const int* c = inner_.corner;
#if CV_SIMD128_64F
        const cv::v_int32x4 s = cv::v_load(sum + c[0]) - cv::v_load(sum + c[1]) -
                                cv::v_load(sum + c[2]) + cv::v_load(sum + c[3]);
        const cv::v_float64x2 inv = cv::v_setall_f64(invInnerPixels_);
        cv::v_float64x2 deviation[2];
        for (int half = 0; half < 2; ++half) {
            const double* q = sqsum + 2 * half;
            const cv::v_float64x2 mean = (half ? cv::v_cvt_f64_high(s) : cv::v_cvt_f64(s)) * inv;
            const cv::v_float64x2 squares = cv::v_load(q + c[0]) - cv::v_load(q + c[1]) -
                                            cv::v_load(q + c[2]) + cv::v_load(q + c[3]);
            const cv::v_float64x2 variance = squares * inv - mean * mean;
            deviation[half] = cv::v_select(variance > cv::v_setzero_f64(), cv::v_sqrt(variance),
                                           cv::v_setall_f64(1.0));
        }
        return cv::v_cvt_f32(deviation[0], deviation[1]);
#else
        float deviations[kLanes];
        for (int lane = 0; lane < kLanes; ++lane)
            deviations[lane] = windowDeviation(sum + lane, sqsum + lane);
        (void)c;
        return cv::v_load(deviations);
#endif
    }
#endif

    // Scales a feature's rectangles and sets their weights: divided by the
    // pixel count of the inner window, and the first weight corrected so that
    // the weights still sum to zero over the rounded, scaled areas. Tilted
    // rectangles keep their weights as upright ones do (the cascades were
    // trained on plain rotated sums).
    void scaleNode(const TreeNode& n, int root, ScaledNode& node) const {
        const HaarFeature& f = n.feature;
        node.tilted = f.tilted;
        node.third = f.count > 2;
        double area[3] = {};
        for (int k = 0; k < f.count; ++k) {
            const cv::Rect& r = f.rects[k].rect;
            const int x = scaled_[r.x], y = scaled_[r.y];
            const int w = scaled_[r.width], h = scaled_[r.height];
            // The corners of corners(), as offsets.
            int* c = node.rects[k].corner;
            c[0] = y * stride_ + x;
            if (f.tilted) {
                c[1] = c[0] + h * stride_ - h;
                c[2] = c[0] + w * stride_ + w;
                c[3] = c[2] + h * stride_ - h;
            } else {
                c[1] = c[0] + w;
                c[2] = c[0] + h * stride_;
                c[3] = c[2] + w;
            }
            node.rects[k].weight = static_cast<float>(f.rects[k].weight * invInnerPixels_);
            area[k] = static_cast<double>(w) * h;
        }
        if (f.count > 1) {
            double rest = 0;
            for (int k = 1; k < f.count; ++k) rest += double(node.rects[k].weight) * area[k];
            node.rects[0].weight = static_cast<float>(-rest / area[0]);
        }
        node.threshold = n.threshold;
        node.children[0] = n.right < 0 ? -1 : root + n.right;
        node.children[1] = n.left < 0 ? -1 : root + n.left;
        node.values[0] = n.rightValue;
        node.values[1] = n.leftValue;
    }

    // Trees whose features all have at most two rectangles come first, so
    // that the test for a third rectangle changes once per stage.
    void layOutStage(const HaarStage& stage) {
        ScaledStage s;
        s.firstTree = static_cast<int>(trees_.size());
        s.treeCount = static_cast<int>(stage.trees.size());
        s.threshold = stage.threshold;
        auto hasThird = [](const HaarTree& tree) {
            for (const TreeNode& n : tree.nodes)
                if (n.feature.count > 2) return true;
            return false;
        };
        for (bool third : {false, true}) {
            for (const HaarTree& tree : stage.trees) {
                if (hasThird(tree) != third) continue;
                const int root = static_cast<int>(nodes_.size());
                trees_.push_back({root, shapeOf(tree)});
                for (const TreeNode& n : tree.nodes) {
                    nodes_.emplace_back();
                    scaleNode(n, root, nodes_.back());
                }
            }
        }
        stages_.push_back(s);
    }

    static float featureValue(const ScaledNode& n, const int* sum, const int* tilted) {
        const int* t = n.tilted ? tilted : sum;
        float value = n.rects[0].weight * static_cast<float>(rectSum(t, n.rects[0])) +
                      n.rects[1].weight * static_cast<float>(rectSum(t, n.rects[1]));
        if (n.third) value += n.rects[2].weight * static_cast<float>(rectSum(t, n.rects[2]));
        return value;
    }

    // 1 (use values[1], the left side) when the feature is below threshold * deviation.
    static int goesLeft(const ScaledNode& n, const int* sum, const int* tilted, float deviation) {
        return featureValue(n, sum, tilted) < n.threshold * deviation ? 1 : 0;
    }

    float treeOutput(const ScaledTree& tree, const int* sum, const int* tilted,
                     float deviation) const {
        const ScaledNode& root = nodes_[tree.root];
        const int rootLeft = goesLeft(root, sum, tilted, deviation);
        if (tree.shape == TreeShape::Stump) return root.values[rootLeft];
        if (tree.shape != TreeShape::Walk) {
            // Both features are evaluated and the output picked by index.
            const ScaledNode& child = nodes_[tree.root + 1];
            const float childOutput = child.values[goesLeft(child, sum, tilted, deviation)];
            const float outputs[2] = {
                tree.shape == TreeShape::LeftChild ? root.values[0] : childOutput,
                tree.shape == TreeShape::LeftChild ? childOutput : root.values[1]};
            return outputs[rootLeft];
        }
        int left = rootLeft;
        int index = root.children[left];
        const ScaledNode* n = &root;
        while (index >= 0) {
            n = &nodes_[index];
            left = goesLeft(*n, sum, tilted, deviation);
            index = n->children[left];
        }
        return n->values[left];
    }

#if CV_SIMD128
    // The same arithmetic in the same order as featureValue and goesLeft, per lane.
    static cv::v_float32x4 laneGoesLeft(const ScaledNode& n, const int* sum,
                                        const cv::v_float32x4& deviation) {
        cv::v_float32x4 value =
            cv::v_setall_f32(n.rects[0].weight) * laneRectSum(sum, n.rects[0]) +
            cv::v_setall_f32(n.rects[1].weight) * laneRectSum(sum, n.rects[1]);
        if (n.third)
            value = value + cv::v_setall_f32(n.rects[2].weight) * laneRectSum(sum, n.rects[2]);
        return value < cv::v_setall_f32(n.threshold) * deviation;
    }

    static cv::v_float32x4 laneLeaf(const ScaledNode& n, const cv::v_float32x4& left) {
        return cv::v_select(left, cv::v_setall_f32(n.values[1]), cv::v_setall_f32(n.values[0]));
    }

    cv::v_float32x4 laneTreeOutput(const ScaledTree& tree, const ScaledNode* nodes,
                                   const int* sum, const float* deviations,
                                   const cv::v_float32x4& deviation) const {
        const ScaledNode& root = nodes[tree.root];
        if (tree.shape == TreeShape::Walk) {
            float outputs[kLanes];
            for (int lane = 0; lane < kLanes; ++lane)
                outputs[lane] = treeOutput(tree, sum + lane, sum + lane, deviations[lane]);
            return cv::v_load(outputs);
        }
        const cv::v_float32x4 rootLeft = laneGoesLeft(root, sum, deviation);
        if (tree.shape == TreeShape::Stump) return laneLeaf(root, rootLeft);
        const ScaledNode& child = nodes[tree.root + 1];
        const cv::v_float32x4 childOutput = laneLeaf(child, laneGoesLeft(child, sum, deviation));
        if (tree.shape == TreeShape::LeftChild)
            return cv::v_select(rootLeft, childOutput, cv::v_setall_f32(root.values[0]));
        return cv::v_select(rootLeft, cv::v_setall_f32(root.values[1]), childOutput);
    }
#endif

    const std::vector<HaarStage>& source_;
    double factor_ = 1;
    int stride_ = 0;
    ScaledRect inner_{};          // the window shrunk by one base pixel on each side
    double invInnerPixels_ = 0;   // 1 / (pixels of the inner window)
    double minEdgeSum_ = 0;       // edge-table sum below which a window is pruned
    cv::Point reach_{};
    std::vector<int> scaled_{};   // scaled_[v] = round(v * factor) for 0 <= v <= base size
    std::vector<ScaledNode>& nodes_;
    std::vector<ScaledTree>& trees_;
    std::vector<ScaledStage>& stages_;  // the stages laid out so far
};

// ---------------------------------------------------------------------------
// Scanning
// ---------------------------------------------------------------------------

struct ScalePlan {
    double factor = 1;   // window size / base window size
    cv::Size window{};   // in image pixels
};

// Window step in image pixels: 2 for windows up to two and a half times the
// base window, then the window's scale rounded (about one base pixel).
int windowStep(double factor) { return std::max(2, cvRound(factor)); }

// How one scale is scanned: window origins (x, y) in table cells map to
// image pixels as (round(x * cellPixels), round(y * cellPixels)).
struct ScaleScan {
    const Tables* tables = nullptr;
    double cellPixels = 1;        // image pixels per table cell
    double cellsPerBasePixel = 1; // feature scale in cells
    int step = 1;                 // between window origins, in cells
};

// Origins, in cells, of the windows that keep every table read inside the
// tables and every hit inside `area`; empty when x0 > x1 or y0 > y1.
struct OriginRange {
    int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

OriginRange originRange(const ScaleScan& scan, const ScalePlan& scale, cv::Point reach,
                        const cv::Rect& area) {
    const Tables& t = *scan.tables;
    OriginRange r;
    r.x0 = std::max(0, static_cast<int>(std::ceil(area.x / scan.cellPixels)));
    r.y0 = std::max(0, static_cast<int>(std::ceil(area.y / scan.cellPixels)));
    const double lastX = (area.br().x - scale.window.width) / scan.cellPixels;
    const double lastY = (area.br().y - scale.window.height) / scan.cellPixels;
    r.x1 = std::min(t.cells.width - reach.x, static_cast<int>(std::floor(lastX)));
    r.y1 = std::min(t.cells.height - reach.y, static_cast<int>(std::floor(lastY)));
    return r;
}

// Slides the window over the tables; hits are window rectangles in image
// pixels lying inside `area`, row by row, appended to `hits`.
void scanScale(const CascadeModel& model, const ScaleScan& scan, const ScalePlan& scale,
               bool prune, const cv::Rect& area, LayoutCache& layouts,
               std::vector<cv::Rect>& hits) {
    const Tables& t = *scan.tables;
    ScaledCascade sc(model, scan.cellsPerBasePixel, t,
                     layouts.find(model.id, scan.cellsPerBasePixel, t));
    const OriginRange r = originRange(scan, scale, sc.reach(), area);
    auto addHit = [&](int x, int y) {
        hits.emplace_back(cvRound(x * scan.cellPixels), cvRound(y * scan.cellPixels),
                          scale.window.width, scale.window.height);
    };
#if CV_SIMD128
    if (scan.step == 1 && t.lanePadding && !model.tilted) {
        // kLanes neighbouring windows at a time; lanes past x1 stay unused
        // (their reads fall in the padding columns).
        for (int y = r.y0; y <= r.y1; ++y) {
            for (int x = r.x0; x <= r.x1; x += kLanes) {
                const int at = y * t.stride + x;
                int live = 0;
                for (int lane = 0; lane < kLanes && x + lane <= r.x1; ++lane)
                    if (!(prune && sc.tooFewEdges(t, at + lane))) live |= 1 << lane;
                if (live == 0) continue;
                const int passed = sc.lanesPass(t, at, live);
                for (int lane = 0; lane < kLanes; ++lane)
                    if (passed & (1 << lane)) addHit(x + lane, y);
            }
        }
        return;
    }
#endif
    for (int y = r.y0; y <= r.y1; y += scan.step) {
        for (int x = r.x0; x <= r.x1; x += scan.step) {
            const int at = y * t.stride + x;
            if (prune && sc.tooFewEdges(t, at)) continue;
            if (sc.passes(t, at)) addHit(x, y);
        }
    }
}

// Window scales from the base window up, within the size limits and the image.
std::vector<ScalePlan> planScales(cv::Size base, cv::Size image, const DetectParams& p) {
    std::vector<ScalePlan> plan;
    cv::Size previous;
    for (double factor = 1;; factor *= p.scaleFactor) {
        const cv::Size window(cvRound(base.width * factor), cvRound(base.height * factor));
        if (window.width > image.width || window.height > image.height) break;
        if ((p.maxSize.width > 0 && window.width > p.maxSize.width) ||
            (p.maxSize.height > 0 && window.height > p.maxSize.height))
            break;
        if (window.width < p.minSize.width || window.height < p.minSize.height) continue;
        if (window == previous) continue;  // the same windows again would double the hits
        plan.push_back({factor, window});
        previous = window;
    }
    return plan;
}

// Pixels per cell of the finest tables when the features are scaled: 1
// (every pixel, as the published detector) unless every window is at least
// kMinCellScale times the base window. Then cells of half the smallest scale
// are used, and each scale samples them coarser so that one cell is about its
// window step: the features keep about one cell per base pixel or more (an
// area average, unlike a bilinear image reduction) and neighbouring windows
// are one cell apart, which lets kLanes of them be evaluated at once. Rotated
// sums cannot be taken from block sums, so a cascade with tilted features
// always works on pixels.
int chooseCellGrid(double smallestFactor, bool tilted) {
    if (tilted || smallestFactor < kMinCellScale) return 1;
    return std::min(256, static_cast<int>(smallestFactor / 2));
}

// The tables and scratch buffers of a detection. One per thread, kept from
// one detection to the next: the tables of an image are megabytes, and
// memory fresh from the system costs a page fault per page on first touch,
// which on some systems takes longer than the whole search.
struct Workspace {
    Tables pixels{};      // over single pixels (tilted features, or small windows)
    Tables blocks{};      // over blocks of pixels
    Tables coarse{};      // the block tables sampled coarser for one scale
    cv::Mat small{};      // the reduced image of one scale (SCALE_IMAGE)
    cv::Mat means{};      // block means, for their edges
    cv::Mat edgeImage{};
    std::vector<ushort> columnSum{};
    std::vector<unsigned> columnSquares{};
    LayoutCache layouts{};
};

Workspace& threadWorkspace() {
    thread_local Workspace workspace;
    return workspace;
}

// Runs single scales of a detection and appends their hits.
class ScaleRunner {
public:
    ScaleRunner(const CascadeModel& model, const cv::Mat& gray, const DetectParams& p,
                double smallestFactor, Workspace& work)
        : model_(model), gray_(gray), prune_((p.flags & DO_CANNY_PRUNING) != 0),
          scaleImage_((p.flags & SCALE_IMAGE) != 0), work_(work) {
        if (scaleImage_) return;
        const int grid = chooseCellGrid(smallestFactor, model.tilted);
        if (grid == 1) {
            pixelTables(gray, model.tilted, prune_, work.pixels, work.edgeImage);
            fine_ = &work.pixels;
        } else {
            blockTables(gray, grid, prune_, work.blocks, work.means, work.edgeImage,
                        work.columnSum, work.columnSquares);
            fine_ = &work.blocks;
        }
    }

    // Hits of one scale whose windows lie inside `area` (image pixels).
    void run(const ScalePlan& scale, const cv::Rect& area, std::vector<cv::Rect>& hits) {
        const int step = windowStep(scale.factor);
        if (scaleImage_) {
            // The image reduced so that the base window covers the scaled one.
            const cv::Size reduced(cvRound(gray_.cols / scale.factor),
                                   cvRound(gray_.rows / scale.factor));
            if (reduced.width < model_.base.width || reduced.height < model_.base.height) return;
            cv::resize(gray_, work_.small, reduced, 0, 0, cv::INTER_LINEAR);
            pixelTables(work_.small, model_.tilted, prune_, work_.pixels, work_.edgeImage);
            const int cellStep = std::max(1, cvRound(step / scale.factor));
            const ScaleScan scan{&work_.pixels, scale.factor, 1.0, cellStep};
            scanScale(model_, scan, scale, prune_, area, work_.layouts, hits);
            return;
        }
        if (!fine_->lanePadding) {
            const ScaleScan scan{fine_, 1.0, scale.factor, step};
            scanScale(model_, scan, scale, prune_, area, work_.layouts, hits);
            return;
        }
        const int every = std::max(1, cvRound(double(step) / fine_->cellSize));
        if (every > 1) coarserTables(*fine_, every, work_.coarse);
        const Tables& tables = every > 1 ? work_.coarse : *fine_;
        scanScale(model_, {&tables, double(tables.cellSize), scale.factor / tables.cellSize, 1},
                  scale, prune_, area, work_.layouts, hits);
    }

private:
    const CascadeModel& model_;
    const cv::Mat& gray_;
    bool prune_ = false;
    bool scaleImage_ = false;
    Workspace& work_;
    const Tables* fine_ = nullptr;  // when the features are scaled
};

std::vector<cv::Rect> groupHits(std::vector<cv::Rect> hits, int minNeighbors) {
    if (minNeighbors > 0) cv::groupRectangles(hits, minNeighbors, kGroupEps);
    return hits;
}

// The rectangle of largest area; the first one among equals.
cv::Rect biggestOf(const std::vector<cv::Rect>& rects) {
    cv::Rect best = rects.front();
    for (const cv::Rect& r : rects)
        if (r.area() > best.area()) best = r;
    return best;
}

// Where the smaller windows of an object found as `object` can lie: the
// rectangle widened by the grouping tolerance on each side, within the image.
cv::Rect objectNeighbourhood(const cv::Rect& object, cv::Size image) {
    const int dx = cvRound(object.width * kGroupEps);
    const int dy = cvRound(object.height * kGroupEps);
    return cv::Rect(object.x - dx, object.y - dy, object.width + 2 * dx, object.height + 2 * dy) &
           cv::Rect(cv::Point(0, 0), image);
}

bool checkArguments(const cv::Mat& gray, const DetectParams& p, cv::Size base,
                    std::string& why) {
    if (gray.type() != CV_8UC1) {
        why = "the image must be 8-bit single-channel";
        return false;
    }
    if (!std::isfinite(p.scaleFactor) || p.scaleFactor <= 1.0) {
        why = "the scale factor must be above 1";
        return false;
    }
    if (p.minNeighbors < 0 || p.minSize.width < 0 || p.minSize.height < 0 ||
        p.maxSize.width < 0 || p.maxSize.height < 0) {
        why = "neighbours and sizes must not be negative";
        return false;
    }
    if (static_cast<double>(gray.rows) * gray.cols > kMaxPixels) {
        why = "the image has more than 8 million pixels";
        return false;
    }
    const double span = std::max(1.0, std::max(static_cast<double>(gray.cols) / base.width,
                                                static_cast<double>(gray.rows) / base.height));
    if (std::log(span) / std::log(p.scaleFactor) > kMaxScales) {
        why = "the scale factor is too close to 1";
        return false;
    }
    return true;
}

// Every scale, smallest windows first; all groups.
std::vector<cv::Rect> searchAll(ScaleRunner& runner, const std::vector<ScalePlan>& plan,
                                cv::Size image, int minNeighbors) {
    std::vector<cv::Rect> hits;
    for (const ScalePlan& scale : plan) runner.run(scale, cv::Rect(cv::Point(), image), hits);
    return groupHits(std::move(hits), minNeighbors);
}

// Every scale, largest windows first; the biggest group only.
std::vector<cv::Rect> searchBiggest(ScaleRunner& runner, const std::vector<ScalePlan>& plan,
                                    cv::Size image, int minNeighbors) {
    std::vector<cv::Rect> hits;
    for (auto scale = plan.rbegin(); scale != plan.rend(); ++scale)
        runner.run(*scale, cv::Rect(cv::Point(), image), hits);
    const std::vector<cv::Rect> groups = groupHits(std::move(hits), minNeighbors);
    if (groups.empty()) return {};
    return {biggestOf(groups)};
}

// Largest windows first, over the whole image until the hits so far form a
// group; then only around the biggest group, down to the first smaller scale
// that adds no hit there, so that the object's smaller windows still count
// in its average. The biggest group only.
std::vector<cv::Rect> roughSearchBiggest(ScaleRunner& runner, const std::vector<ScalePlan>& plan,
                                         cv::Size image, int minNeighbors) {
    std::vector<cv::Rect> hits;
    cv::Rect area(cv::Point(), image);
    bool found = false;
    for (auto scale = plan.rbegin(); scale != plan.rend(); ++scale) {
        const size_t before = hits.size();
        runner.run(*scale, area, hits);
        if (found && hits.size() == before) break;
        if (!found && hits.size() > before) {
            const std::vector<cv::Rect> groups = groupHits(hits, minNeighbors);
            if (!groups.empty()) {
                found = true;
                area = objectNeighbourhood(biggestOf(groups), image);
            }
        }
    }
    const std::vector<cv::Rect> groups = groupHits(std::move(hits), minNeighbors);
    if (groups.empty()) return {};
    return {biggestOf(groups)};
}

}  // namespace

// ---------------------------------------------------------------------------

bool OldHaarCascade::read(const cv::FileNode& root, std::string* error) {
    clear();
    std::string why;
    try {
        if (root.empty() || !root.isMap()) return fail(error, "the cascade node is not a map");
        cv::Size window;
        if (!readWindowSize(root["size"], window))
            return fail(error, "\"size\" is not two window dimensions above 2");
        const cv::FileNode stagesNode = root["stages"];
        if (!stagesNode.isSeq() || stagesNode.size() == 0)
            return fail(error, "\"stages\" is missing or empty");
        std::vector<HaarStage> stages(stagesNode.size());
        bool tilted = false;
        for (size_t i = 0; i < stages.size(); ++i) {
            if (!readStage(stagesNode[static_cast<int>(i)], static_cast<int>(i), window, stages[i],
                           why))
                return fail(error, "stage " + std::to_string(i) + ": " + why);
            for (const HaarTree& t : stages[i].trees)
                for (const TreeNode& n : t.nodes) tilted = tilted || n.feature.tilted;
        }
        window_ = window;
        stages_ = std::move(stages);
        hasTilted_ = tilted;
        collectReachTerms(stages_, reachX_, reachY_);
        static std::atomic<std::uint64_t> lastId{0};
        id_ = ++lastId;
        if (error) error->clear();
        return true;
    } catch (const std::exception& e) {
        clear();
        return fail(error, std::string("cannot read the cascade: ") + e.what());
    }
}

bool OldHaarCascade::readFromText(const std::string& xmlText, std::string* error) {
    clear();
    size_t first = 0;
    size_t last = xmlText.size();
    while (first < last && isBlank(xmlText[first])) ++first;
    while (last > first && isBlank(xmlText[last - 1])) --last;
    if (first == last) return fail(error, "the cascade text is empty");
    try {
        cv::FileStorage storage(xmlText.substr(first, last - first),
                                cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!storage.isOpened()) return fail(error, "the cascade text cannot be parsed");
        const cv::FileNode top = storage.root();
        if (!top.isMap() || top.size() == 0)
            return fail(error, "the cascade text holds no named object");
        return read(*top.begin(), error);
    } catch (const std::exception& e) {
        clear();
        return fail(error, std::string("the cascade text cannot be parsed: ") + e.what());
    }
}

std::vector<cv::Rect> OldHaarCascade::detect(const cv::Mat& gray, const DetectParams& params,
                                             std::string* error) const {
    if (error) error->clear();
    if (empty() || gray.empty()) return {};
    std::string why;
    if (!checkArguments(gray, params, window_, why)) {
        fail(error, why);
        return {};
    }
    const std::vector<ScalePlan> plan = planScales(window_, gray.size(), params);
    if (plan.empty()) return {};
    CascadeModel model{id_, stages_, window_, hasTilted_, reachX_, reachY_};
    for (const HaarStage& stage : stages_) {
        model.treeCount += stage.trees.size();
        for (const HaarTree& tree : stage.trees) model.nodeCount += tree.nodes.size();
    }
    ScaleRunner runner(model, gray, params, plan.front().factor, threadWorkspace());
    if ((params.flags & FIND_BIGGEST_OBJECT) == 0)
        return searchAll(runner, plan, gray.size(), params.minNeighbors);
    if ((params.flags & DO_ROUGH_SEARCH) == 0)
        return searchBiggest(runner, plan, gray.size(), params.minNeighbors);
    return roughSearchBiggest(runner, plan, gray.size(), params.minNeighbors);
}

}  // namespace kvhaar
