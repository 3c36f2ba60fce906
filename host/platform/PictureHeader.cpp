#include "PictureHeader.h"

#include "PictureExif.h"
#include "PictureRadiance.h"

#include "CameraFrame.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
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

// --- TIFF ----------------------------------------------------------------------

// One entry of a TIFF directory: its tag, type, count and the bytes of its
// value field (4 in a classic TIFF, 8 in a BigTIFF).
struct TiffEntry {
    std::uint32_t tag = 0;
    std::uint32_t type = 0;
    std::uint64_t count = 0;
    Bytes value;
};

// The unsigned value of an entry of one integer (BYTE, SHORT, LONG, LONG8 or
// their signed kinds, a negative one refused); nothing for any other.
std::optional<std::uint64_t> tiffNumber(const TiffEntry& e, bool little) {
    if (e.count != 1) return std::nullopt;
    std::size_t bytes = 0;
    bool isSigned = false;
    switch (e.type) {
    case 1: bytes = 1; break;                     // BYTE
    case 6: bytes = 1; isSigned = true; break;    // SBYTE
    case 3: bytes = 2; break;                     // SHORT
    case 8: bytes = 2; isSigned = true; break;    // SSHORT
    case 4: bytes = 4; break;                     // LONG
    case 9: bytes = 4; isSigned = true; break;    // SLONG
    case 16: bytes = 8; break;                    // LONG8
    case 17: bytes = 8; isSigned = true; break;   // SLONG8
    default: return std::nullopt;
    }
    if (bytes > e.value.size()) return std::nullopt;  // a LONG8 of a classic TIFF lies elsewhere
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        const std::uint64_t byte = e.value[little ? i : bytes - 1 - i];
        v |= byte << (8 * i);
    }
    if (isSigned && (v >> (8 * bytes - 1)) != 0) return std::nullopt;
    return v;
}

// The largest tile side of a TIFF decoded: the largest picture side the core
// takes, rounded up to the 16 pixels tile sides come in. The decoder holds a
// whole tile, whatever part of it the picture covers: a file of under a
// megabyte whose one tile is 16384 x 16368 pixels takes more than a gigabyte
// to decode a 4096 x 4096 picture.
constexpr std::uint64_t kMaxTiffTileSide = (kMaxPictureSide + 15) / 16 * 16;

// The first directory of a TIFF (classic or BigTIFF, either byte order): the
// picture the decoder reads. Its width and height (tags 256 and 257, each
// given once), turned by its orientation (tag 274) as the decoder turns it;
// `unsafe` says so when its tiles (tags 322 and 323) are larger than
// kMaxTiffTileSide.
std::optional<cv::Size> tiff(std::ifstream& in, std::string& unsafe) {
    in.clear();
    in.seekg(0);
    const Bytes b = head(in, 16);
    if (b.size() < 8) return std::nullopt;
    const bool little = b[0] == 'I' && b[1] == 'I';
    if (!little && !(b[0] == 'M' && b[1] == 'M')) return std::nullopt;
    const auto u16 = [&](const Bytes& t, std::size_t at) { return little ? le16(t, at) : be16(t, at); };
    const auto u32 = [&](const Bytes& t, std::size_t at) { return little ? le32(t, at) : be32(t, at); };
    const auto u64 = [&](const Bytes& t, std::size_t at) {
        const std::uint64_t first = u32(t, at), second = u32(t, at + 4);
        return little ? first | (second << 32) : (first << 32) | second;
    };
    const std::uint32_t version = u16(b, 2);
    const bool big = version == 43;
    if (!big && version != 42) return std::nullopt;
    if (big && (b.size() < 16 || u16(b, 4) != 8)) return std::nullopt;
    const std::uint64_t directory = big ? u64(b, 8) : u32(b, 4);
    const std::size_t countBytes = big ? 8 : 2;
    const std::size_t entryBytes = big ? 20 : 12;
    in.clear();
    in.seekg(static_cast<std::streamoff>(std::min<std::uint64_t>(directory, std::numeric_limits<std::int64_t>::max())));
    const Bytes countField = head(in, countBytes);
    if (!in || countField.size() < countBytes) return std::nullopt;
    const std::uint64_t entries = big ? u64(countField, 0) : u16(countField, 0);
    if (entries == 0 || entries > 65535) return std::nullopt;
    const Bytes table = head(in, static_cast<std::size_t>(entries) * entryBytes);
    if (table.size() < entries * entryBytes) return std::nullopt;
    std::optional<std::uint64_t> width, height;
    int widths = 0, heights = 0;
    int orientation = 1;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = i * entryBytes;
        TiffEntry e;
        e.tag = u16(table, at);
        e.type = u16(table, at + 2);
        e.count = big ? u64(table, at + 4) : u32(table, at + 4);
        const std::size_t valueAt = at + (big ? 12 : 8);
        e.value.assign(table.begin() + static_cast<std::ptrdiff_t>(valueAt),
                       table.begin() + static_cast<std::ptrdiff_t>(valueAt + (big ? 8 : 4)));
        if (e.tag == 256) {
            ++widths;
            width = tiffNumber(e, little);
        } else if (e.tag == 257) {
            ++heights;
            height = tiffNumber(e, little);
        } else if (e.tag == 322 || e.tag == 323) {
            const std::optional<std::uint64_t> side = tiffNumber(e, little);
            if (!side) unsafe = "its tiles are of no valid size";
            else if (*side > kMaxTiffTileSide)
                unsafe = "its tiles are " + std::to_string(*side) + " pixels " + (e.tag == 322 ? "wide" : "tall") +
                         ", more than " + std::to_string(kMaxTiffTileSide);
        } else if (e.tag == 274) {
            const std::optional<std::uint64_t> o = tiffNumber(e, little);
            orientation = o && *o >= 1 && *o <= 8 ? static_cast<int>(*o) : 1;
        }
    }
    if (widths != 1 || heights != 1 || !width || !height || *width == 0 || *height == 0) return std::nullopt;
    const std::uint64_t most = std::numeric_limits<std::int64_t>::max();
    return turnedBy(orientation, sizeOf(static_cast<std::int64_t>(std::min(*width, most)),
                                        static_cast<std::int64_t>(std::min(*height, most))));
}

// --- JPEG 2000 ------------------------------------------------------------------

// The most tiles and components of a JPEG 2000 codestream decoded. Its
// decoder sets up every tile's coding parameters for every component while
// it reads the header, some kilobytes each: a codestream of 90 bytes stating
// 58081 tiles of 4 components takes 800 MB before a pixel is decoded. 4096
// tiles are those of a 4096 x 4096 picture in tiles of 64 x 64; the picture
// decoder takes 4 components at most.
constexpr std::uint64_t kMaxJpeg2000Tiles = 4096;
constexpr std::uint32_t kMaxJpeg2000Components = 4;

// The picture size of a codestream's SIZ segment, which follows its start
// marker: the reference grid's extent less its offset, the area the decoder
// allocates; `unsafe` says so when it has more tiles or components than
// decoded (or tiles of no size).
std::optional<cv::Size> codestreamSize(const Bytes& c, std::string& unsafe) {
    if (c.size() < 42 || be16(c, 0) != 0xff4f || be16(c, 2) != 0xff51) return std::nullopt;
    const std::int64_t right = be32(c, 8), bottom = be32(c, 12), left = be32(c, 16), top = be32(c, 20);
    if (left >= right || top >= bottom) return std::nullopt;
    const std::int64_t tileWidth = be32(c, 24), tileHeight = be32(c, 28), tileLeft = be32(c, 32), tileTop = be32(c, 36);
    const std::uint32_t components = be16(c, 40);
    if (tileWidth == 0 || tileHeight == 0 || tileLeft > left || tileTop > top) {
        unsafe = "its tiles are of no valid size";
    } else {
        const std::uint64_t across = static_cast<std::uint64_t>((right - tileLeft + tileWidth - 1) / tileWidth);
        const std::uint64_t down = static_cast<std::uint64_t>((bottom - tileTop + tileHeight - 1) / tileHeight);
        if (across * down > kMaxJpeg2000Tiles)
            unsafe = "it has " + std::to_string(across * down) + " tiles, more than " +
                     std::to_string(kMaxJpeg2000Tiles);
    }
    if (components > kMaxJpeg2000Components)
        unsafe = "it has " + std::to_string(components) + " components, more than " +
                 std::to_string(kMaxJpeg2000Components);
    return sizeOf(right - left, bottom - top);
}

// A JPEG 2000 codestream alone, or in a JP2 file (found by walking its boxes,
// seeking past their contents, to the codestream box).
std::optional<cv::Size> jpeg2000(std::ifstream& in, std::string& unsafe) {
    in.clear();
    in.seekg(0);
    const Bytes start = head(in, 42);
    if (start.size() >= 4 && be16(start, 0) == 0xff4f) return codestreamSize(start, unsafe);
    std::uint64_t at = 0;
    for (int boxes = 0; boxes < 1000; ++boxes) {
        in.clear();
        in.seekg(static_cast<std::streamoff>(at));
        const Bytes box = head(in, 16);
        if (box.size() < 8) return std::nullopt;
        std::uint64_t length = be32(box, 0);
        std::uint64_t header = 8;
        if (length == 1) {  // the length follows the type, in 64 bits
            if (box.size() < 16) return std::nullopt;
            length = (std::uint64_t{be32(box, 8)} << 32) | be32(box, 12);
            header = 16;
        }
        if (box[4] == 'j' && box[5] == 'p' && box[6] == '2' && box[7] == 'c') {
            in.clear();
            in.seekg(static_cast<std::streamoff>(at + header));
            return codestreamSize(head(in, 42), unsafe);
        }
        if (length == 0) return std::nullopt;  // the last box, and not the codestream
        if (length < header || length > std::numeric_limits<std::int64_t>::max() - at) return std::nullopt;
        at += length;
    }
    return std::nullopt;
}

// --- OpenEXR ----------------------------------------------------------------------

// The data window of an OpenEXR file's first header (the attribute
// "dataWindow", four 32-bit integers: the first and last column and row),
// which the decoder allocates. The header's attributes are walked by name,
// type and size, reading at most this many bytes of them.
constexpr std::size_t kMaxExrHeaderBytes = 1 << 20;

std::optional<cv::Size> openExr(std::ifstream& in) {
    in.clear();
    in.seekg(8);  // the magic number and the version field
    std::string name, type;
    for (std::size_t read = 8; read < kMaxExrHeaderBytes;) {
        // name and type: null-terminated strings
        name.clear();
        type.clear();
        for (std::string* text : {&name, &type}) {
            char c = 0;
            while (in.get(c) && c != '\0' && text->size() < 256) *text += c;
            if (!in || c != '\0') return std::nullopt;
            read += text->size() + 1;
            if (text == &name && name.empty()) return std::nullopt;  // the header's end, and no data window
        }
        const Bytes sizeField = head(in, 4);
        if (sizeField.size() < 4) return std::nullopt;
        const std::uint32_t size = le32(sizeField, 0);
        read += 4;
        if (name == "dataWindow") {
            if (type != "box2i" || size != 16) return std::nullopt;
            const Bytes box = head(in, 16);
            if (box.size() < 16) return std::nullopt;
            const auto i32 = [&](std::size_t at) { return std::int64_t{static_cast<std::int32_t>(le32(box, at))}; };
            const std::int64_t xMin = i32(0), yMin = i32(4), xMax = i32(8), yMax = i32(12);
            if (xMax < xMin || yMax < yMin) return std::nullopt;
            return sizeOf(xMax - xMin + 1, yMax - yMin + 1);
        }
        if (size > kMaxExrHeaderBytes) return std::nullopt;
        in.seekg(size, std::ios::cur);
        read += size;
    }
    return std::nullopt;
}

// --- Radiance HDR -----------------------------------------------------------------

// The most bytes of a Radiance HDR header read: kMaxHdrHeaderPieces pieces
// and the size line, 127 bytes each at most.
constexpr std::size_t kMaxHdrHeaderBytes = (kMaxHdrHeaderPieces + 1) * 127;

std::optional<cv::Size> radianceHdr(std::ifstream& in) {
    in.clear();
    in.seekg(0);
    const Bytes b = head(in, kMaxHdrHeaderBytes);
    const std::optional<RadianceHeader> header = radianceHeaderOf(b.data(), b.size());
    if (!header) return std::nullopt;
    return header->size;
}

// --- Sun raster, PFM ----------------------------------------------------------------

// Sun raster: width and height follow the magic number, big-endian.
std::optional<cv::Size> sunRaster(const Bytes& b) {
    if (b.size() < 12 || be32(b, 0) != 0x59a66a95) return std::nullopt;
    return sizeOf(be32(b, 4), be32(b, 8));
}

// PFM: "PF" or "Pf", then the width and height, separated by white space
// (the decoder takes no comments).
std::optional<cv::Size> pfm(std::ifstream& in) {
    in.clear();
    in.seekg(2);
    std::string words[2];
    for (std::string& word : words) {
        char c = 0;
        while (in.get(c) && std::isspace(static_cast<unsigned char>(c))) {
        }
        while (in && std::isdigit(static_cast<unsigned char>(c)) && word.size() <= 12) {
            word += c;
            if (!in.get(c)) break;
        }
        if (word.empty() || word.size() > 12 || (in && !std::isspace(static_cast<unsigned char>(c)))) return std::nullopt;
    }
    return sizeOf(std::stoll(words[0]), std::stoll(words[1]));
}

// --- Formats -------------------------------------------------------------------------

// The picture format the first bytes of a file mark, as this build's decoders
// know them; empty for none.
std::string formatOf(const Bytes& b) {
    const auto at = [&](std::size_t i, const char* magic, std::size_t n) {
        if (b.size() < i + n) return false;
        return std::equal(magic, magic + n, b.begin() + static_cast<std::ptrdiff_t>(i),
                          [](char m, unsigned char c) { return static_cast<unsigned char>(m) == c; });
    };
    if (at(0, "\x89PNG\r\n\x1a\n", 8)) return "PNG";
    if (at(0, "\xff\xd8\xff", 3)) return "JPEG";
    if (at(0, "BM", 2)) return "BMP";
    if (at(0, "RIFF", 4) && at(8, "WEBP", 4)) return "WebP";
    if (at(0, "II*\0", 4) || at(0, "MM\0*", 4) || at(0, "II+\0", 4) || at(0, "MM\0+", 4)) return "TIFF";
    if (at(0, "\0\0\0\x0cjP  \r\n\x87\n", 12) || at(0, "\xff\x4f\xff\x51", 4)) return "JPEG 2000";
    if (at(0, "\x76\x2f\x31\x01", 4)) return "OpenEXR";
    if (at(0, "#?RGBE", 6) || at(0, "#?RADIANCE", 10)) return "Radiance HDR";
    if (at(0, "\x59\xa6\x6a\x95", 4)) return "Sun raster";
    if (b.size() >= 2 && b[0] == 'P' && (b[1] == 'F' || b[1] == 'f')) return "PFM";
    if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return "Netpbm";
    if (at(128, "DICM", 4)) return "DICOM";
    return "";
}

}  // namespace

PictureHeader readPictureHeader(const std::string& path) {
    PictureHeader header;
    // Only a regular file is opened: opening a named pipe waits for a writer.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return header;
    std::ifstream in(path, std::ios::binary);
    if (!in) return header;
    const Bytes b = head(in, 132);
    header.format = formatOf(b);
    const std::string& f = header.format;
    if (f == "PNG") header.size = turnedBy(pngExifOrientation(in), png(b));
    else if (f == "JPEG") header.size = jpeg(in);
    else if (f == "BMP") header.size = bmp(b);
    else if (f == "WebP") header.size = webp(b);
    else if (f == "TIFF") header.size = tiff(in, header.unsafe);
    else if (f == "JPEG 2000") header.size = jpeg2000(in, header.unsafe);
    else if (f == "OpenEXR") header.size = openExr(in);
    else if (f == "Radiance HDR") header.size = radianceHdr(in);
    else if (f == "Sun raster") header.size = sunRaster(b);
    else if (f == "PFM") header.size = pfm(in);
    else if (f == "Netpbm") header.size = netpbm(in);
    return header;  // DICOM: no size is read
}

std::optional<cv::Size> pictureSizeFromHeader(const std::string& path) { return readPictureHeader(path).size; }

int exifOrientationOf(const unsigned char* block, std::size_t size) {
    return exifOrientation(Bytes(block, block + size));
}

std::optional<RadianceHeader> radianceHeaderOf(const unsigned char* bytes, std::size_t size) {
    std::size_t next = 0;  // the first byte not yet read
    const auto nextPiece = [&](std::string& piece) {
        piece.clear();
        while (piece.size() < 127 && next < size) {
            const char c = static_cast<char>(bytes[next++]);
            piece += c;
            if (c == '\n') break;
        }
        return !piece.empty();
    };
    std::string piece;
    bool ended = false;
    bool format = false;
    for (int pieces = 0; pieces < kMaxHdrHeaderPieces && nextPiece(piece); ++pieces) {
        if (piece[0] == '\0' || piece[0] == '\n') {
            ended = true;
            break;
        }
        if (std::strcmp(piece.c_str(), "FORMAT=32-bit_rle_rgbe\n") == 0) format = true;
    }
    if (!ended || !format || !nextPiece(piece)) return std::nullopt;
    const std::string line = piece.c_str();  // up to its first null byte
    std::size_t at = 0;
    const auto spaces = [&] {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    };
    const auto literal = [&](const char* text) {
        const std::size_t n = std::char_traits<char>::length(text);
        if (line.compare(at, n, text) != 0) return false;
        at += n;
        return true;
    };
    const auto integer = [&]() -> std::optional<int> {
        spaces();
        bool negative = false;
        if (at < line.size() && (line[at] == '+' || line[at] == '-')) negative = line[at++] == '-';
        if (at >= line.size() || !std::isdigit(static_cast<unsigned char>(line[at]))) return std::nullopt;
        std::uint64_t magnitude = 0;
        const std::uint64_t most = std::uint64_t{std::numeric_limits<long>::max()} + (negative ? 1 : 0);
        for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); ++at) {
            const auto digit = static_cast<std::uint64_t>(line[at] - '0');
            magnitude = magnitude > (most - digit) / 10 ? most : magnitude * 10 + digit;  // saturates, never wraps
        }
        const std::uint64_t asLong = negative ? ~magnitude + 1 : magnitude;  // two's complement
        return static_cast<int>(static_cast<std::uint32_t>(asLong));
    };
    if (!literal("-Y")) return std::nullopt;
    spaces();
    const std::optional<int> height = integer();
    spaces();
    if (!height || !literal("+X")) return std::nullopt;
    spaces();
    const std::optional<int> width = integer();
    if (!width || *width <= 0 || *height <= 0) return std::nullopt;  // refused by the decoder
    return RadianceHeader{cv::Size(*width, *height), next};
}

std::string pictureFormatOfName(const std::string& path) {
    static const char* const kNames[][2] = {
        {".png", "PNG"},        {".jpg", "JPEG"},         {".jpeg", "JPEG"},         {".jpe", "JPEG"},
        {".jfif", "JPEG"},
        {".bmp", "BMP"},        {".dib", "BMP"},          {".webp", "WebP"},         {".tif", "TIFF"},
        {".tiff", "TIFF"},      {".jp2", "JPEG 2000"},    {".j2k", "JPEG 2000"},     {".exr", "OpenEXR"},
        {".hdr", "Radiance HDR"}, {".pic", "Radiance HDR"}, {".ras", "Sun raster"},  {".sr", "Sun raster"},
        {".pbm", "Netpbm"},     {".pgm", "Netpbm"},       {".ppm", "Netpbm"},        {".pnm", "Netpbm"},
        {".pxm", "Netpbm"},     {".pam", "Netpbm"},       {".pfm", "PFM"},           {".dcm", "DICOM"}};
    const std::size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return "";
    std::string ext = path.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& n : kNames)
        if (ext == n[0]) return n[1];
    return "";
}

bool isPictureName(const std::string& path) {
    const std::string format = pictureFormatOfName(path);
    return !format.empty() && format != "DICOM";
}

}  // namespace kvelta::platform
