// PNG pictures written byte by byte for the tests, of every layout the format
// has (each colour type and bit depth, Adam7 interlacing, each row filter,
// image data split over IDAT chunks as wanted), and the chunks of a PNG file
// found and mended, so that a test can damage one part of a picture and keep
// the rest whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

// How a PNG picture is laid out.
struct PngLayout {
    std::uint32_t width = 32;
    std::uint32_t height = 24;
    int bitDepth = 8;    // 1, 2, 4, 8 or 16
    int colourType = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    bool interlaced = false;  // Adam7
    // The filter of every row (0 none, 1 sub, 2 up, 3 average, 4 Paeth); -1:
    // the rows take the five in turn.
    int filter = -1;
    // The filter byte of row `badFilterRow` of the data (counted over every
    // pass) is `badFilterByte`, its row left unfiltered; none where negative.
    int badFilterRow = -1;
    int badFilterByte = 5;
    std::size_t idatBytes = 8192;  // the most data of one IDAT chunk
    int level = 6;                 // zlib's compression level
    int paletteSize = 256;         // colours of the palette (colour type 3)
    bool transparency = false;     // a tRNS chunk
    // Whole chunks placed after the header (and palette, and tRNS), before
    // the image data.
    std::string beforeData;
    std::uint32_t seed = 1;  // the pixels (smooth, with noise)
};

// The PNG file of `layout`: signature, IHDR, PLTE, tRNS, `beforeData`, the
// image data in IDAT chunks, IEND.
std::string pngPicture(const PngLayout& layout);

// Where one chunk of a PNG file is: the offset of its length field, its data
// length and its type.
struct PngChunkAt {
    std::size_t at = 0;
    std::uint32_t length = 0;
    std::string type;
    std::size_t dataAt() const { return at + 8; }
    std::size_t crcAt() const { return at + 8 + length; }
    std::size_t end() const { return at + 12 + length; }
};

// The chunks of `png` from its signature on, up to the first that does not
// fit in the file.
std::vector<PngChunkAt> pngChunks(const std::string& png);

// `png` with the CRC of every whole chunk made right again.
std::string withPngCrcsMended(std::string png);

// The zlib stream the IDAT chunks of `png` hold, joined.
std::string pngImageData(const std::string& png);

// `png` with its image data replaced by `stream`, in IDAT chunks of at most
// `idatBytes` bytes, where its IDAT chunks were.
std::string withPngImageData(const std::string& png, const std::string& stream, std::size_t idatBytes = 8192);

}  // namespace kvtest
