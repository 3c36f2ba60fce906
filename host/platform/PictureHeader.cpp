#include "PictureHeader.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <limits>
#include <vector>

namespace kvelta::platform {

namespace {

using Bytes = std::vector<unsigned char>;

// The first `n` bytes of the file (fewer when it is shorter).
Bytes head(std::ifstream& in, std::size_t n) {
    Bytes b(n);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    b.resize(static_cast<std::size_t>(in.gcount()));
    return b;
}

std::uint32_t be16(const Bytes& b, std::size_t at) { return (b[at] << 8) | b[at + 1]; }
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3];
}
std::uint32_t le16(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t le24(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16); }
std::uint32_t le32(const Bytes& b, std::size_t at) { return le24(b, at) | (std::uint32_t{b[at + 3]} << 24); }

bool startsWith(const Bytes& b, const char* magic, std::size_t n) {
    if (b.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (b[i] != static_cast<unsigned char>(magic[i])) return false;
    return true;
}

// Sides beyond an int are given as the largest int: still "too large".
std::optional<cv::Size> sizeOf(std::int64_t w, std::int64_t h) {
    if (w < 0) w = -w;  // a BMP stored top-down gives a negative height
    if (h < 0) h = -h;
    const std::int64_t most = std::numeric_limits<int>::max();
    return cv::Size(static_cast<int>(std::min(w, most)), static_cast<int>(std::min(h, most)));
}

// The EXIF orientation (1..8) a TIFF block gives in its first directory,
// read as OpenCV's decoder reads it (tag 0x0112, its first 16-bit value,
// whatever type it states); 1 when it gives none or a value outside 1..8.
int exifOrientation(const Bytes& t) {
    if (t.size() < 8) return 1;
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return 1;
    const auto u16 = [&](std::size_t at) { return little ? le16(t, at) : be16(t, at); };
    const auto u32 = [&](std::size_t at) { return little ? le32(t, at) : be32(t, at); };
    if (u16(2) != 42) return 1;
    const std::size_t directory = u32(4);
    if (directory > t.size() || t.size() - directory < 2) return 1;
    const std::size_t entries = u16(directory);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = directory + 2 + 12 * i;
        if (at + 12 > t.size()) return 1;
        if (u16(at) != 0x0112) continue;
        const std::uint32_t value = u16(at + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

// The decoder turns a picture by its EXIF orientation; 5 to 8 are quarter
// turns, which swap its sides.
std::optional<cv::Size> turnedBy(int orientation, std::optional<cv::Size> size) {
    if (size && orientation >= 5) return cv::Size(size->height, size->width);
    return size;
}

// At most this much of an EXIF block is read: the orientation sits in its
// first directory, at its start.
constexpr std::size_t kMaxExifBytes = 65536;

// PNG: the IHDR chunk comes first, width and height big-endian.
std::optional<cv::Size> png(const Bytes& b) {
    if (b.size() < 24 || !startsWith(b, "\x89PNG\r\n\x1a\n", 8) || !(b[12] == 'I' && b[13] == 'H' && b[14] == 'D' && b[15] == 'R'))
        return std::nullopt;
    return sizeOf(be32(b, 16), be32(b, 20));
}

// The EXIF orientation of a PNG's eXIf chunk before its image data, found by
// walking the chunks (seeking past their data); 1 without one.
int pngExifOrientation(std::ifstream& in) {
    in.clear();
    in.seekg(8);
    for (int chunks = 0; chunks < 1000; ++chunks) {
        const Bytes b = head(in, 8);
        if (b.size() < 8) return 1;
        const std::uint32_t length = be32(b, 0);
        const auto is = [&](const char* type) { return std::equal(type, type + 4, b.begin() + 4); };
        if (is("IDAT") || is("IEND")) return 1;
        if (is("eXIf")) return exifOrientation(head(in, std::min<std::size_t>(length, kMaxExifBytes)));
        in.seekg(static_cast<std::streamoff>(length) + 4, std::ios::cur);  // the data, then the checksum
        if (!in) return 1;
    }
    return 1;
}

// BMP: the info header's width and height (signed, little-endian).
std::optional<cv::Size> bmp(const Bytes& b) {
    if (b.size() < 26 || !startsWith(b, "BM", 2)) return std::nullopt;
    const std::uint32_t infoSize = le32(b, 14);
    if (infoSize == 12) return sizeOf(le16(b, 18), le16(b, 20));  // the old core header
    return sizeOf(static_cast<std::int32_t>(le32(b, 18)), static_cast<std::int32_t>(le32(b, 22)));
}

// WebP: the lossy (VP8), lossless (VP8L) or extended (VP8X) chunk.
std::optional<cv::Size> webp(const Bytes& b) {
    if (b.size() < 30 || !startsWith(b, "RIFF", 4) || !(b[8] == 'W' && b[9] == 'E' && b[10] == 'B' && b[11] == 'P'))
        return std::nullopt;
    if (b[12] == 'V' && b[13] == 'P' && b[14] == '8' && b[15] == ' ')
        return sizeOf(le16(b, 26) & 0x3fff, le16(b, 28) & 0x3fff);
    if (b[12] == 'V' && b[13] == 'P' && b[14] == '8' && b[15] == 'L') {
        const std::uint32_t bits = le32(b, 21);
        return sizeOf((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
    }
    if (b[12] == 'V' && b[13] == 'P' && b[14] == '8' && b[15] == 'X') return sizeOf(le24(b, 24) + 1, le24(b, 27) + 1);
    return std::nullopt;
}

// JPEG: the first start-of-frame marker (SOF0..SOF15 but DHT, JPG, DAC),
// found by walking the marker segments, turned by the EXIF orientation of the
// first APP1 segment before it (as the decoder reads it: the TIFF block after
// the six bytes of "Exif\0\0").
std::optional<cv::Size> jpeg(std::ifstream& in) {
    in.clear();
    in.seekg(0);
    Bytes b = head(in, 2);
    if (b.size() < 2 || b[0] != 0xff || b[1] != 0xd8) return std::nullopt;
    int orientation = 1;
    bool sawApp1 = false;
    for (int segments = 0; segments < 1000; ++segments) {
        b = head(in, 4);
        if (b.size() < 4 || b[0] != 0xff) return std::nullopt;
        const unsigned marker = b[1];
        if (marker == 0xff) {  // fill byte: step one byte back
            in.seekg(-3, std::ios::cur);
            continue;
        }
        const std::uint32_t length = be16(b, 2);
        if (length < 2) return std::nullopt;
        const bool startOfFrame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (startOfFrame) {
            b = head(in, 5);
            if (b.size() < 5) return std::nullopt;
            return turnedBy(orientation, sizeOf(be16(b, 3), be16(b, 1)));
        }
        if (marker == 0xda || marker == 0xd9) return std::nullopt;  // image data before any frame header
        if (marker == 0xe1 && !sawApp1) {
            sawApp1 = true;
            const Bytes segment = head(in, length - 2);
            if (segment.size() < length - 2) return std::nullopt;
            if (segment.size() > 6) orientation = exifOrientation(Bytes(segment.begin() + 6, segment.end()));
            continue;
        }
        in.seekg(static_cast<std::streamoff>(length) - 2, std::ios::cur);
        if (!in) return std::nullopt;
    }
    return std::nullopt;
}

// Netpbm (P1..P6, P7): whitespace-separated numbers after the magic, with
// comments from '#' to the end of the line; PAM names WIDTH and HEIGHT.
std::optional<cv::Size> netpbm(std::ifstream& in) {
    in.clear();
    in.seekg(0);
    const Bytes b = head(in, 4096);
    if (b.size() < 3 || b[0] != 'P' || b[1] < '1' || b[1] > '7') return std::nullopt;
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 2; i < b.size() && words.size() < (b[1] == '7' ? 64u : 2u); ++i) {
        const char c = static_cast<char>(b[i]);
        if (c == '#') {
            while (i < b.size() && b[i] != '\n') ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    auto number = [](const std::string& s) -> std::optional<std::int64_t> {
        if (s.empty() || s.size() > 12) return std::nullopt;
        for (char c : s)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        return std::stoll(s);
    };
    std::optional<std::int64_t> w, h;
    if (b[1] == '7') {
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] == "WIDTH") w = number(words[i + 1]);
            if (words[i] == "HEIGHT") h = number(words[i + 1]);
        }
    } else if (words.size() == 2) {
        w = number(words[0]);
        h = number(words[1]);
    }
    if (!w || !h) return std::nullopt;
    return sizeOf(*w, *h);
}

}  // namespace

std::optional<cv::Size> pictureSizeFromHeader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    const Bytes b = head(in, 32);
    if (auto s = png(b)) return turnedBy(pngExifOrientation(in), s);
    if (auto s = bmp(b)) return s;
    if (auto s = webp(b)) return s;
    if (b.size() >= 2 && b[0] == 0xff && b[1] == 0xd8) return jpeg(in);
    if (b.size() >= 2 && b[0] == 'P') return netpbm(in);
    return std::nullopt;
}

}  // namespace kvelta::platform
