// ArraysManager: the strip-array history of the eye-strip tracker.
#include "ArraysManager.h"

#include <algorithm>

ArraysManager::ArraysManager() : ArraysManager(5, 16) {}

ArraysManager::ArraysManager(int capacity_, int arrayLength_)
    : capacity(std::max(capacity_, 0)), arrayLength(std::max(arrayLength_, 0)) {
    // The slots start as capacity null arrays, so each rotation moves exactly capacity entries.
    leftArrays.resize(static_cast<std::size_t>(capacity));
    rightArrays.resize(static_cast<std::size_t>(capacity));
}

ArraysManager::Array ArraysManager::copyOf(const float* values, int length) {
    const int n = std::max(length, 0);
    // The trailing () zero-fills the array, so a null source yields zeros.
    Array a(new float[static_cast<std::size_t>(n)]());
    if (values != nullptr) std::copy(values, values + n, a.get());
    return a;
}

void ArraysManager::addLeftRightArrays(Array left, Array right) {
    ++count;
    if (count == 1) {
        // The copies are taken before the originals are moved into slot 0 below, and a null array
        // stays null.
        firstLeft = left ? copyOf(left.get(), arrayLength) : nullptr;
        firstRight = right ? copyOf(right.get(), arrayLength) : nullptr;
    }
    // With capacity 0 the vectors are empty and front() has no element, so the pair is discarded
    // while count still rises.
    if (capacity == 0) return;
    // Every held pair moves one slot towards the end; a full history drops
    // the pair in its last slot.
    std::rotate(leftArrays.rbegin(), leftArrays.rbegin() + 1, leftArrays.rend());
    std::rotate(rightArrays.rbegin(), rightArrays.rbegin() + 1, rightArrays.rend());
    leftArrays.front() = std::move(left);
    rightArrays.front() = std::move(right);
}

int ArraysManager::slotOf(int i) const {
    // i must be below both count and capacity. After 3 additions with capacity 5, i = 3 gives -1;
    // after 7 additions, i = 5 gives -1.
    if (i < 0 || i > count - 1 || i >= capacity) return -1;
    return i;
}

const float* ArraysManager::getLeftStripArray(int i) const {
    const int s = slotOf(i);
    return s < 0 ? nullptr : leftArrays[static_cast<std::size_t>(s)].get();
}

const float* ArraysManager::getRightStripArray(int i) const {
    const int s = slotOf(i);
    return s < 0 ? nullptr : rightArrays[static_cast<std::size_t>(s)].get();
}

void ArraysManager::UpdateFirstArrays(Array left, Array right) {
    // The arrays are taken over, not copied, and the previous first arrays are freed.
    firstLeft = std::move(left);
    firstRight = std::move(right);
}
