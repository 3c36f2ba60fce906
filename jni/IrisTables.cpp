// IrisTables: the shared iris-search tables. See IrisTables.h.
#include "IrisTables.h"

#include <cmath>

float SquareTable[256];
float PowArrayEO[256];
float CustomFadingArray[256];
float CustomFadingArrayDetect[256];

namespace {

// --- The cut-disc tables ------------------------------------------------------
//
// Template width n uses a band of floor(7n/10) rows of a digitised disc of
// diameter n: the band leaves out the top n - floor(7n/10) - floor((n+4)/10)
// rows of the disc and its bottom floor((n+4)/10) rows. On each band row the
// disc is the run of pixels whose centres lie within radius n/2 - 0.22 of the
// disc's centre ((n-1)/2, (n-1)/2); ZerosInRow is the count of pixels left of
// that run. The test is done in integers: with the offsets doubled,
// 10000 (dx2^2 + dy2^2) <= (100 n - 44)^2, so the tables are built at compile
// time. The five reference rows below are fixed; where one differs from the
// digitised disc (width 23, row 14: 3 instead of 4) the reference row holds.

struct DiscTables {
    int zeros[kDiscWidths][kDiscRows];
    int elements[kDiscWidths][kDiscRows];
};

struct ReferenceDiscRow {
    int width;
    int count;
    int zeros[21];
};

constexpr ReferenceDiscRow kReferenceDiscRows[] = {
    {10, 7, {1, 0, 0, 0, 0, 1, 2}},
    {13, 9, {1, 1, 0, 0, 0, 1, 1, 2, 3}},
    {16, 11, {2, 1, 1, 0, 0, 0, 0, 1, 1, 2, 2}},
    {23, 16, {2, 1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 2, 3, 3, 5}},
    {30, 21, {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 4, 5, 6}},
};

constexpr int discRowsOf(int n) { return n * 7 / 10; }

// Pixels left of the disc on disc row `discRow` of the disc of diameter n.
constexpr int discLeftOffset(int n, int discRow) {
    const long long dy2 = 2LL * discRow - (n - 1);
    const long long limit = (100LL * n - 44) * (100LL * n - 44);
    int z = 0;
    while (z < n / 2) {
        const long long dx2 = 2LL * z - (n - 1);
        if (10000LL * (dx2 * dx2 + dy2 * dy2) <= limit) break;
        ++z;
    }
    return z;
}

constexpr DiscTables buildDiscTables() {
    DiscTables t{};
    for (int n = kDiscMinWidth; n <= kDiscMaxWidth; ++n) {
        const int rows = discRowsOf(n);
        const int start = n - rows - (n + 4) / 10;
        for (int r = 0; r < rows; ++r) t.zeros[n - kDiscMinWidth][r] = discLeftOffset(n, start + r);
    }
    for (const ReferenceDiscRow& ref : kReferenceDiscRows)
        for (int r = 0; r < ref.count; ++r) t.zeros[ref.width - kDiscMinWidth][r] = ref.zeros[r];
    for (int n = kDiscMinWidth; n <= kDiscMaxWidth; ++n)
        for (int r = 0; r < discRowsOf(n); ++r)
            t.elements[n - kDiscMinWidth][r] = n - 2 * t.zeros[n - kDiscMinWidth][r];
    return t;
}

constexpr DiscTables kDiscTables = buildDiscTables();

// --- Computed tables ----------------------------------------------------------

void buildSquareTable() {
    SquareTable[0] = 0.0f;
    for (int i = 1; i < 256; ++i) SquareTable[i] = static_cast<float>(std::pow(static_cast<double>(i), 0.3) / 0.7);
}

void buildRootTable() {
    PowArrayEO[0] = 0.0f;
    PowArrayEO[1] = 0.0f;
    for (int i = 2; i < 256; ++i) PowArrayEO[i] = static_cast<float>(std::sqrt(static_cast<double>(i)));
}

// Identity below the knee, i^exponent scaled to meet the identity at the knee.
void buildFadingCurve(float* curve, float knee, double exponent) {
    const double kneeD = static_cast<double>(knee);
    const double scale = kneeD / std::pow(kneeD, exponent);
    for (int i = 0; i < 256; ++i) {
        curve[i] = i < knee ? static_cast<float>(i)
                            : static_cast<float>(std::pow(static_cast<double>(i), exponent) * scale);
    }
}

}  // namespace

const int (&ZerosInRow)[kDiscWidths][kDiscRows] = kDiscTables.zeros;
const int (&ElementsInRow)[kDiscWidths][kDiscRows] = kDiscTables.elements;

int discRowCount(int n) { return discWidthInRange(n) ? discRowsOf(n) : 0; }

void buildIrisTables() {
    buildSquareTable();
    buildRootTable();
    buildFadingCurve(CustomFadingArray, 80.0f, 0.3);
    buildFadingCurve(CustomFadingArrayDetect, 200.0f, 0.2);
}
