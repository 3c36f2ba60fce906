// The strip-array history: newest first, bounded by its capacity, first pair kept.
#include "ArraysManager.h"

#include <gtest/gtest.h>

namespace {

// A pair whose arrays hold `tag` (left) and -tag (right) in every entry.
void addPair(ArraysManager& h, float tag) {
    const int n = h.getArrayLength();
    ArraysManager::Array l(new float[static_cast<std::size_t>(n)]);
    ArraysManager::Array r(new float[static_cast<std::size_t>(n)]);
    for (int i = 0; i < n; ++i) {
        l[static_cast<std::size_t>(i)] = tag;
        r[static_cast<std::size_t>(i)] = -tag;
    }
    h.addLeftRightArrays(std::move(l), std::move(r));
}

// The tag of the pair i additions back, or 0 when none is held.
float tagAt(const ArraysManager& h, int i) {
    const float* l = h.getLeftStripArray(i);
    const float* r = h.getRightStripArray(i);
    EXPECT_EQ(l == nullptr, r == nullptr);
    if (l == nullptr) return 0;
    EXPECT_EQ(r[0], -l[h.getArrayLength() - 1]);
    return l[0];
}

}  // namespace

TEST(ArraysManager, NewestFirstAndBoundedByTheCapacity) {
    ArraysManager h(5, 60);
    // additions made (tags 1..n), index asked, tag expected (0 = none)
    struct Case {
        int additions;
        int index;
        float tag;
    };
    const Case cases[] = {
        {0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {4, 3, 1}, {4, 4, 0},  // index 4 is none until five pairs
        {5, 4, 1}, {6, 4, 2}, {6, 0, 6},                        // the sixth drops the first
        {20, 4, 16}, {20, 5, 0}, {20, 100, 0}, {20, -1, 0},     // at or past the capacity: none
    };
    int made = 0;
    for (const Case& c : cases) {
        while (made < c.additions) addPair(h, static_cast<float>(++made));
        EXPECT_EQ(tagAt(h, c.index), c.tag) << c.additions << " additions, index " << c.index;
    }
    EXPECT_EQ(h.getCount(), 20);
}

TEST(ArraysManager, FirstCopiesStayThoseOfTheFirstPair) {
    ArraysManager h(5, 60);
    EXPECT_EQ(h.getFirstLeftStripArray(), nullptr);
    for (int i = 1; i <= 12; ++i) addPair(h, static_cast<float>(i));
    ASSERT_NE(h.getFirstLeftStripArray(), nullptr);
    EXPECT_EQ(h.getFirstLeftStripArray()[59], 1.0f);
    EXPECT_EQ(h.getFirstRightStripArray()[0], -1.0f);
    h.UpdateFirstArrays(ArraysManager::copyOf(nullptr, 60), nullptr);
    EXPECT_EQ(h.getFirstLeftStripArray()[0], 0.0f);
    EXPECT_EQ(h.getFirstRightStripArray(), nullptr);
}

TEST(ArraysManager, DefaultAndDegenerateHistories) {
    const ArraysManager defaults;
    EXPECT_EQ(defaults.getCapacity(), 5);
    EXPECT_EQ(defaults.getArrayLength(), 16);
    // No slots: additions are counted and released, nothing is held.
    ArraysManager none(-3, 4);
    addPair(none, 1);
    addPair(none, 2);
    EXPECT_EQ(none.getCount(), 2);
    EXPECT_EQ(none.getLeftStripArray(0), nullptr);
    EXPECT_EQ(none.getFirstLeftStripArray()[3], 1.0f);
    // Null arrays are held as none.
    ArraysManager h(2, 3);
    h.addLeftRightArrays(nullptr, nullptr);
    EXPECT_EQ(h.getLeftStripArray(0), nullptr);
    EXPECT_EQ(h.getFirstLeftStripArray(), nullptr);
}
