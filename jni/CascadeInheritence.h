// CascadeInheritence: loading an embedded Haar cascade text from memory into a
// classifier whose detection honours the old detector's flags.
//
// WHAT THESE OBJECTS REPRESENT
//   CascadeInharitence is a cv::CascadeClassifier that holds one cascade in the
//   old ("opencv-haar-classifier") layout, read from an array of text chunks
//   compiled into the library (cascades/FaceXml.h, frontalEyesXml.h, EyeXml.h).
//   Its detectMultiScale runs kvhaar::OldHaarCascade, which honours the Canny
//   pruning, biggest-object and rough-search flags; the base's new-format
//   cascade data stays empty. Use it through CascadeInharitence itself: the
//   base's members are not virtual, so a cv::CascadeClassifier& to it sees an
//   empty classifier.
//   FileStorageInharitence is a cv::FileStorage that opens a storage text held
//   in memory (the joined cascade text), given as a pointer and a length.
//
// STATE
//   The classifier keeps the loaded cascade (empty before the first load and
//   after a failed one), the joined text only while a load runs, and the text
//   length and chunk count of the last load. No global state.
//
// THREAD SAFETY
//   load() runs on the host's thread while the pipeline is set up, before any
//   frame; afterwards detection (frame thread) only reads the cascade. Loading
//   must not overlap detection. Nothing here throws.
#pragma once

#include "OldHaarCascade.h"

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <cstdint>
#include <vector>

// A cv::FileStorage opened for reading on a text already in memory.
class FileStorageInharitence : public cv::FileStorage {
public:
    FileStorageInharitence() = default;
    // Constructs, then open(text, length).
    FileStorageInharitence(const char* text, int length);

    using cv::FileStorage::open;
    // Parses the `length` bytes at `text` (nothing beyond them is read) as an
    // XML storage text; blanks (spaces, tabs) before the XML declaration are
    // allowed. Returns true when the text was parsed; false, with the storage
    // closed, for a null text, a negative length, a text that does not start
    // with the XML declaration, or a malformed one.
    bool open(const char* text, int length);
};

class CascadeInharitence : public cv::CascadeClassifier {
public:
    // An empty classifier.
    CascadeInharitence() = default;
    // Constructs, then load(chunks, count).
    CascadeInharitence(const char* const* chunks, int count);

    // Replaces whatever the classifier held by the cascade read from the text
    // that the first `count` chunks give when joined. Returns true when a
    // cascade was built; on false the classifier is empty (a failed load after
    // a good one drops the good cascade).
    bool load(const char* const* chunks, int count);

    // Joins the first `count` chunks into the load buffer and records
    // textLength and chunkCount. Returns false (buffer empty) for a null array,
    // a null chunk, a negative count or a text longer than INT32_MAX bytes.
    bool initialize(const char* const* chunks, int count);

    // Reads the first object of the in-memory storage text (`length` bytes at
    // `text`) as an old-format cascade: the first element of the first root
    // that has one. Returns null when the text does not parse, holds no
    // object, or its first object is not a valid cascade.
    static cv::Ptr<kvhaar::OldHaarCascade> cvmyLoad(const char* text, int length);

    // True while no cascade is loaded.
    bool empty() const;
    // True while a cascade is loaded (every cascade here is old-format).
    bool isOldFormatCascade() const;
    // The detection window of the loaded cascade; (0, 0) when empty.
    cv::Size getOriginalWindowSize() const;
    // The loaded cascade (empty when none).
    const kvhaar::OldHaarCascade& getOldCascade() const { return oldCascade; }

    // Detection with the old detector, honouring `flags` (kvhaar::DetectFlags).
    // `image` is 8-bit, grey or BGR/BGRA (converted to grey). Sizes in pixels;
    // maxSize (0, 0) means no upper limit. `objects` is cleared first and stays
    // empty when the classifier is empty, the image is empty or not 8-bit with
    // 1, 3 or 4 channels, or scaleFactor is not above 1.
    void detectMultiScale(cv::InputArray image, std::vector<cv::Rect>& objects, double scaleFactor = 1.1,
                          int minNeighbors = 3, int flags = 0, cv::Size minSize = cv::Size(),
                          cv::Size maxSize = cv::Size());

    // Byte length and chunk count of the last load's text (0 before any load).
    int32_t getTextLength() const { return textLength; }
    int32_t getChunkCount() const { return chunkCount; }

private:
    std::vector<char> joinedText;  // the joined text with its NUL, only while a load runs
    int32_t textLength = 0;        // sum of the chunk lengths of the last load
    int32_t chunkCount = 0;        // chunk count of the last load
    kvhaar::OldHaarCascade oldCascade;
};
