// PNG files made byte by byte for the tests: a chunk with its CRC, and a
// chunk placed after the header chunk of a PNG an encoder wrote (a colour
// profile, an EXIF block, a header of a picture too large to decode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtest {

// `v` as four bytes, most significant first (PNG's and JPEG's order).
inline std::string bigEndian32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

// The eight bytes every PNG file starts with.
inline std::string pngSignature() { return std::string("\x89PNG\r\n\x1a\n", 8); }

// The CRC-32 PNG keeps of a chunk's type and data.
inline std::uint32_t pngCrc(const std::string& typeAndData) {
    std::uint32_t crc = 0xffffffffu;
    for (const unsigned char b : typeAndData) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
}

// A whole chunk as a file holds it: the data's length, the type (four
// letters), the data, the CRC.
inline std::string pngChunk(const std::string& type, const std::string& data) {
    const std::string typeAndData = type + data;
    return bigEndian32(static_cast<std::uint32_t>(data.size())) + typeAndData + bigEndian32(pngCrc(typeAndData));
}

// `png` (the bytes of a PNG file) with `chunk` right after its header chunk
// (the signature, then IHDR with its 13 bytes of data).
inline std::string withChunkAfterHeader(const std::string& png, const std::string& chunk) {
    const std::size_t afterHeader = 8 + 12 + 13;
    return png.substr(0, afterHeader) + chunk + png.substr(afterHeader);
}

}  // namespace kvtest
