// Picture files made byte by byte for the tests: the header of a picture of
// a given size in each format this build's picture decoders read, and no
// picture data. Only a reader of the header sees the size; a decoder refuses
// each of them (after it has read the header, or while allocating the
// picture), so a size refused "from the header" shows the header was read.
#pragma once

#include "pngbytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// `v` as `bytes` bytes, least significant first.
inline std::string littleEndian(std::uint64_t v, int bytes) {
    std::string b;
    for (int i = 0; i < bytes; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
}

// `v` as `bytes` bytes, most significant first.
inline std::string bigEndian(std::uint64_t v, int bytes) {
    std::string b;
    for (int i = bytes - 1; i >= 0; --i) b += static_cast<char>((v >> (8 * i)) & 0xff);
    return b;
}

// A TIFF's first directory giving width x height 8-bit grey pixels in one
// uncompressed strip (whose bytes are missing): classic or BigTIFF, either
// byte order. `more` holds further entries (tag, type, value), such as an
// orientation; the entries are written in the order given, the base ones
// first.
struct TiffTag {
    std::uint16_t tag;
    std::uint16_t type;  // 3 SHORT, 4 LONG, 16 LONG8 (BigTIFF), another type's value as 4 bytes
    std::uint64_t value;
};

inline std::string tiffHeader(std::uint32_t width, std::uint32_t height, bool little, bool big,
                              const std::vector<TiffTag>& more = {}) {
    const auto n = [little](std::uint64_t v, int bytes) { return little ? littleEndian(v, bytes) : bigEndian(v, bytes); };
    std::vector<TiffTag> tags = {{256, 4, width}, {257, 4, height}, {258, 3, 8},      {259, 3, 1},
                                 {262, 3, 1},     {273, 4, 4096},   {277, 3, 1},      {278, 4, height},
                                 {279, 4, std::uint64_t{width} * height}};
    tags.insert(tags.end(), more.begin(), more.end());
    std::string b = little ? "II" : "MM";
    b += big ? n(43, 2) + n(8, 2) + n(0, 2) + n(16, 8) : n(42, 2) + n(8, 4);
    b += big ? n(tags.size(), 8) : n(tags.size(), 2);
    const int valueBytes = big ? 8 : 4;
    for (const TiffTag& t : tags) {
        const int size = t.type == 3 ? 2 : t.type == 16 ? 8 : 4;
        b += n(t.tag, 2) + n(t.type, 2) + n(1, big ? 8 : 4) + n(t.value, size) + std::string(valueBytes - size, '\0');
    }
    b += std::string(valueBytes, '\0');  // no next directory
    return b;
}

// A JPEG 2000 codestream's start and SIZ segment: `components` 8-bit
// components over width x height, in tiles of tileWidth x tileHeight (one
// tile when 0).
inline std::string j2kHeader(std::uint32_t width, std::uint32_t height, std::uint32_t tileWidth = 0,
                             std::uint32_t tileHeight = 0, std::uint16_t components = 1) {
    std::string b("\xff\x4f\xff\x51", 4);
    b += bigEndian(38 + 3 * components, 2) + bigEndian(0, 2);  // length, capabilities
    b += bigEndian(width, 4) + bigEndian(height, 4) + bigEndian(0, 4) + bigEndian(0, 4);  // grid, offset
    b += bigEndian(tileWidth == 0 ? width : tileWidth, 4) + bigEndian(tileHeight == 0 ? height : tileHeight, 4);
    b += bigEndian(0, 4) + bigEndian(0, 4);  // tile offset
    b += bigEndian(components, 2);
    for (int i = 0; i < components; ++i) b += std::string("\x07\x01\x01", 3);
    return b;
}

// A JP2 box: its length, type and contents.
inline std::string jp2Box(const std::string& type, const std::string& contents) {
    return bigEndian(8 + contents.size(), 4) + type + contents;
}

// A JP2 file: signature, file type, header (image header box of the same
// size) and the codestream box, which runs to the end of the file.
inline std::string jp2Header(std::uint32_t width, std::uint32_t height) {
    const std::string ihdr = bigEndian(height, 4) + bigEndian(width, 4) + bigEndian(1, 2) + std::string("\x07\x07\0\0", 4);
    const std::string colr = std::string("\x01\0\0", 3) + bigEndian(17, 4);  // greyscale
    return jp2Box("jP  ", "\r\n\x87\n") + jp2Box("ftyp", "jp2 " + bigEndian(0, 4) + "jp2 ") +
           jp2Box("jp2h", jp2Box("ihdr", ihdr) + jp2Box("colr", colr)) + bigEndian(0, 4) + "jp2c" +
           j2kHeader(width, height);
}

// An OpenEXR scan-line file's header (one half-float channel, no
// compression) whose data window starts at (x, y); no offset table follows.
inline std::string exrHeader(std::uint32_t width, std::uint32_t height, std::int32_t x = 0, std::int32_t y = 0) {
    const auto attribute = [](const std::string& name, const std::string& type, const std::string& value) {
        return name + '\0' + type + '\0' + littleEndian(value.size(), 4) + value;
    };
    const auto box = [](std::int32_t x0, std::int32_t y0, std::int64_t x1, std::int64_t y1) {
        return littleEndian(static_cast<std::uint32_t>(x0), 4) + littleEndian(static_cast<std::uint32_t>(y0), 4) +
               littleEndian(static_cast<std::uint32_t>(x1), 4) + littleEndian(static_cast<std::uint32_t>(y1), 4);
    };
    const std::string window = box(x, y, std::int64_t{x} + width - 1, std::int64_t{y} + height - 1);
    const std::string one = littleEndian(0x3f800000, 4);  // 1.0f
    return std::string("\x76\x2f\x31\x01\x02\0\0\0", 8) +
           attribute("channels", "chlist", std::string("G\0", 2) + littleEndian(1, 4) + std::string(4, '\0') +
                                               littleEndian(1, 4) + littleEndian(1, 4) + std::string(1, '\0')) +
           attribute("compression", "compression", std::string(1, '\0')) +
           attribute("dataWindow", "box2i", window) + attribute("displayWindow", "box2i", window) +
           attribute("lineOrder", "lineOrder", std::string(1, '\0')) +
           attribute("pixelAspectRatio", "float", one) +
           attribute("screenWindowCenter", "v2f", std::string(8, '\0')) +
           attribute("screenWindowWidth", "float", one) + std::string(1, '\0');
}

// A Radiance HDR header and resolution line.
inline std::string hdrHeader(std::uint32_t width, std::uint32_t height) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) + "\n";
}

struct PictureBytes {
    const char* format;     // as the header reader names it
    const char* extension;  // a name's usual extension
    std::string bytes;
};

// The header of a width x height picture in every format this build's
// picture decoders read a size from, and no picture data.
inline std::vector<PictureBytes> headerOnlyPictures(std::uint32_t width, std::uint32_t height) {
    const std::string w = std::to_string(width), h = std::to_string(height);
    return {
        {"PNG", ".png",
         pngSignature() + pngChunk("IHDR", bigEndian32(width) + bigEndian32(height) + std::string("\x08\x02\0\0\0", 5))},
        {"JPEG", ".jpg",
         std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
             std::string("\xff\xc0\x00\x11\x08", 5) + bigEndian(height, 2) + bigEndian(width, 2) +
             std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10)},
        {"BMP", ".bmp",
         "BM" + littleEndian(54, 4) + littleEndian(0, 4) + littleEndian(54, 4) + littleEndian(40, 4) +
             littleEndian(width, 4) + littleEndian(height, 4) + littleEndian(1, 2) + littleEndian(24, 2) +
             std::string(24, '\0')},
        {"WebP", ".webp",
         "RIFF" + littleEndian(30, 4) + "WEBPVP8X" + littleEndian(10, 4) + littleEndian(0, 4) +
             littleEndian(width - 1, 3) + littleEndian(height - 1, 3) + "VP8 " + littleEndian(0, 4)},
        {"TIFF", ".tif", tiffHeader(width, height, true, false)},
        {"TIFF", ".tiff", tiffHeader(width, height, false, false)},
        {"TIFF", ".tif", tiffHeader(width, height, true, true)},
        {"JPEG 2000", ".jp2", jp2Header(width, height)},
        {"JPEG 2000", ".j2k", j2kHeader(width, height)},
        {"OpenEXR", ".exr", exrHeader(width, height)},
        {"Radiance HDR", ".hdr", hdrHeader(width, height)},
        {"Sun raster", ".ras",
         bigEndian(0x59a66a95, 4) + bigEndian(width, 4) + bigEndian(height, 4) + bigEndian(24, 4) + bigEndian(0, 4) +
             bigEndian(1, 4) + bigEndian(0, 4) + bigEndian(0, 4)},
        {"Netpbm", ".ppm", "P6\n" + w + " " + h + "\n255\n"},
        {"Netpbm", ".pam", "P7\nWIDTH " + w + "\nHEIGHT " + h + "\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"},
        {"PFM", ".pfm", "PF\n" + w + " " + h + "\n-1.0\n"},
    };
}

// Pictures of 4096 x 4096 pixels whose decoders would take gigabytes to set
// them up however small the file: a TIFF of one 16384 x 16368 tile, a JPEG
// 2000 codestream of 241 x 241 tiles, one of 5 components (each a header
// only). What a refusal says of each.
inline std::vector<PictureBytes> costlyPictures() {
    return {
        {"TIFF", ".tif",
         tiffHeader(4096, 4096, true, false, {{322, 4, 16384}, {323, 4, 16368}, {324, 4, 4096}, {325, 4, 100}})},
        {"JPEG 2000", ".j2k", j2kHeader(4096, 4096, 17, 17, 4)},
        {"JPEG 2000", ".j2k", j2kHeader(4096, 4096, 0, 0, 5)},
    };
}

// The start of a DICOM file: 128 bytes of preamble, then "DICM".
inline std::string dicomStart() { return std::string(128, '\0') + "DICM" + std::string(64, '\0'); }

}  // namespace kvtest
