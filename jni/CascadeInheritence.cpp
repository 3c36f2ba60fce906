#include "CascadeInheritence.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Offset of the first non-blank byte among the first `length` bytes of `text`.
int skipLeadingBlanks(const char* text, int length) {
    int at = 0;
    while (at < length && isBlank(text[at])) ++at;
    return at;
}

bool startsWithDeclaration(const char* text, int length) {
    static const char kDeclaration[] = "<?xml";
    const int size = static_cast<int>(sizeof(kDeclaration)) - 1;
    return length >= size && std::memcmp(text, kDeclaration, size) == 0;
}

// The object of a storage: the first element of the first top-level root that
// has one. A root that is not a map ends the search. Empty node when none.
cv::FileNode firstObject(const cv::FileStorage& storage) {
    for (int index = 0;; ++index) {
        const cv::FileNode root = storage.root(index);
        if (!root.isMap()) return cv::FileNode();
        if (root.size() > 0) return *root.begin();
    }
}

// The detector works on 8-bit grey; colour input is converted as the base
// classifier does. Empty Mat for anything else.
cv::Mat toGrey(cv::InputArray image) {
    if (image.empty() || image.depth() != CV_8U) return cv::Mat();
    const cv::Mat mat = image.getMat();
    switch (mat.channels()) {
    case 1: return mat;
    case 3: {
        cv::Mat grey;
        cv::cvtColor(mat, grey, cv::COLOR_BGR2GRAY);
        return grey;
    }
    case 4: {
        cv::Mat grey;
        cv::cvtColor(mat, grey, cv::COLOR_BGRA2GRAY);
        return grey;
    }
    default: return cv::Mat();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// FileStorageInharitence

FileStorageInharitence::FileStorageInharitence(const char* text, int length) { open(text, length); }

bool FileStorageInharitence::open(const char* text, int length) {
    release();
    if (text == nullptr || length < 0) return false;
    // The reader takes its format from the first bytes and refuses leading
    // blanks, which the stored face text has: start at the declaration.
    const int start = skipLeadingBlanks(text, length);
    if (!startsWithDeclaration(text + start, length - start)) return false;
    try {
        return cv::FileStorage::open(std::string(text + start, static_cast<size_t>(length - start)),
                                     cv::FileStorage::READ | cv::FileStorage::MEMORY);
    } catch (const std::exception&) {
        release();
        return false;
    }
}

// ---------------------------------------------------------------------------
// CascadeInharitence

CascadeInharitence::CascadeInharitence(const char* const* chunks, int count) { load(chunks, count); }

bool CascadeInharitence::load(const char* const* chunks, int count) {
    // Whatever was held goes first, so a failed load leaves the classifier empty.
    oldCascade.clear();
    cv::CascadeClassifier::operator=(cv::CascadeClassifier());

    if (initialize(chunks, count)) {
        const cv::Ptr<kvhaar::OldHaarCascade> cascade = cvmyLoad(joinedText.data(), textLength);
        if (cascade) oldCascade = *cascade;
    }
    std::vector<char>().swap(joinedText);  // the copy lives only during the load
    return !oldCascade.empty();
}

bool CascadeInharitence::initialize(const char* const* chunks, int count) {
    std::vector<char>().swap(joinedText);
    textLength = 0;
    chunkCount = 0;
    if (chunks == nullptr || count < 0) return false;

    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (chunks[i] == nullptr) return false;
        total += static_cast<int64_t>(std::strlen(chunks[i]));
        if (total > std::numeric_limits<int32_t>::max()) return false;
    }
    joinedText.reserve(static_cast<size_t>(total) + 1);
    for (int i = 0; i < count; ++i) joinedText.insert(joinedText.end(), chunks[i], chunks[i] + std::strlen(chunks[i]));
    joinedText.push_back('\0');
    textLength = static_cast<int32_t>(total);
    chunkCount = count;
    return true;
}

cv::Ptr<kvhaar::OldHaarCascade> CascadeInharitence::cvmyLoad(const char* text, int length) {
    try {
        // The storage (the whole node tree) is released on return; only the
        // cascade built from it survives.
        const FileStorageInharitence storage(text, length);
        if (!storage.isOpened()) return nullptr;
        const cv::FileNode object = firstObject(storage);
        if (object.empty()) return nullptr;
        auto cascade = cv::makePtr<kvhaar::OldHaarCascade>();
        if (!cascade->read(object) || cascade->empty()) return nullptr;
        return cascade;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool CascadeInharitence::empty() const { return oldCascade.empty(); }

bool CascadeInharitence::isOldFormatCascade() const { return !oldCascade.empty(); }

cv::Size CascadeInharitence::getOriginalWindowSize() const {
    return oldCascade.empty() ? cv::Size() : oldCascade.windowSize();
}

void CascadeInharitence::detectMultiScale(cv::InputArray image, std::vector<cv::Rect>& objects,
                                          double scaleFactor, int minNeighbors, int flags, cv::Size minSize,
                                          cv::Size maxSize) {
    objects.clear();
    if (oldCascade.empty() || !std::isfinite(scaleFactor) || scaleFactor <= 1.0) return;
    const cv::Mat grey = toGrey(image);
    if (grey.empty()) return;

    kvhaar::DetectParams params;
    params.scaleFactor = scaleFactor;
    params.minNeighbors = minNeighbors;
    params.flags = flags;
    params.minSize = minSize;
    params.maxSize = maxSize;
    objects = oldCascade.detect(grey, params);
}
