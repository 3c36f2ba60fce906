// ArraysManager: the strip-array history of the eye-strip tracker.
//
// WHAT THIS OBJECT REPRESENTS
//   The most recent pairs of float arrays (one array for the left strip, one
//   for the right), newest first, up to a fixed capacity. The tracker keeps
//   the cell values of each scan in one (capacity 5, 60 values per array) and
//   compares every new scan with the pair added five scans before. A copy of
//   the very first pair ever added is kept apart.
//
// OWNERSHIP
//   The history owns every array it holds (slots and first copies); the
//   pointers the getters return stay owned by it and are valid until the pair
//   falls out of the history or the history is destroyed.
//
// BOUNDS
//   Never more than `capacity` pairs: an addition to a full history drops the
//   oldest pair. Index values outside 0..min(count, capacity) - 1 give none.
//
// THREAD SAFETY
//   Frame thread only.
#pragma once

#include <memory>
#include <vector>

class ArraysManager {
public:
    using Array = std::unique_ptr<float[]>;

    // Capacity 5, arrays of 16 values.
    ArraysManager();
    // A negative capacity or length counts as 0.
    ArraysManager(int capacity, int arrayLength);
    ~ArraysManager() = default;
    ArraysManager(const ArraysManager&) = delete;
    ArraysManager& operator=(const ArraysManager&) = delete;

    // Takes both arrays (each arrayLength values, or null) as the newest pair.
    // The first pair ever added is also copied into the first copies.
    void addLeftRightArrays(Array left, Array right);

    // The array of the pair added i additions before the newest (0 = newest),
    // or null when no such pair is held.
    const float* getLeftStripArray(int i) const;
    const float* getRightStripArray(int i) const;

    // Replaces the first copies by the given arrays.
    void UpdateFirstArrays(Array left, Array right);
    // Copies of the first pair ever added (null before the first addition).
    const float* getFirstLeftStripArray() const { return firstLeft.get(); }
    const float* getFirstRightStripArray() const { return firstRight.get(); }

    int getCount() const { return count; }  // additions since construction
    int getCapacity() const { return capacity; }
    int getArrayLength() const { return arrayLength; }

    // A new array of `length` values copied from `values` (zeros for null).
    static Array copyOf(const float* values, int length);

private:
    // Slot index of the pair i additions back, or -1.
    int slotOf(int i) const;

    int count = 0;
    std::vector<Array> leftArrays;   // slot 0 = newest
    std::vector<Array> rightArrays;
    Array firstLeft;
    Array firstRight;
    int capacity = 0;
    int arrayLength = 0;
};
