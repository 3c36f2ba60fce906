/*
 * Builds PNG files from a PngLayout by the format's own steps, and takes finished files apart
 * chunk by chunk. pngPicture writes the header, an optional palette and tRNS chunk, and the
 * caller's extra chunks. It then adds the bytes from filteredRows, compressed by zlib and cut into
 * IDAT chunks by idatChunks. filteredRows makes raw rows from a seeded generator, pass by pass
 * under Adam7, and filters each one against the raw row above it, behind its filter byte.
 * pngChunks walks a file by its length fields, and withPngCrcsMended, pngImageData and
 * withPngImageData all go through it, so they see only the chunks before the first one that
 * overruns the file.
 */
#include "pngpicture.h"

#include "pngbytes.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <random>

namespace kvtest {

namespace {

// Samples per pixel for a PNG colour type: 2 (RGB) gives 3, 4 (grey and alpha) gives 2, 6 (RGBA)
// gives 4, and grey or palette falls to 1.
int channelsOf(int colourType) {
    switch (colourType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
    }
}

// The bytes of a row of `width` pixels of `bitsPerPixel`.
std::size_t rowBytes(std::uint32_t width, int bitsPerPixel) {
    // Rounds partial bytes up, since depths below 8 pack several pixels into a byte: 5 pixels of 2
    // bits are 10 bits, and (10 + 7) / 8 gives 2 bytes.
    return (static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) + 7) / 8;
}

// The standard's Paeth predictor picks whichever of left a, above b and upper-left c is nearest to
// a + b - c, with ties going to a, then to b. With a = 10, b = 20 and c = 15, p is 15 and the
// distances are 5, 5 and 0, so c wins.
int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// `raw` filtered by `filter` against the row above (`above`, raw too),
// `step` bytes a pixel (at least 1).
std::string filtered(const std::string& raw, const std::string& above, int filter, std::size_t step) {
    std::string out(raw.size(), '\0');
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const int x = static_cast<unsigned char>(raw[i]);
        // Bytes left of the first pixel, and above-left of it, count as 0. step is a whole pixel's
        // bytes, or 1 below 8 bits a pixel.
        const int a = i >= step ? static_cast<unsigned char>(raw[i - step]) : 0;
        const int b = static_cast<unsigned char>(above[i]);
        const int c = i >= step ? static_cast<unsigned char>(above[i - step]) : 0;
        int predicted = 0;
        switch (filter) {
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        // Integer average, rounded down as the standard's floor((a + b) / 2) is.
        case 3: predicted = (a + b) / 2; break;
        case 4: predicted = paeth(a, b, c); break;
        // Filter 0, and any value outside 1 to 4, leaves predicted at 0, so the byte goes out
        // unchanged.
        default: break;
        }
        // Differences wrap modulo 256: x = 3 with a prediction of 10 is stored as 249.
        out[i] = static_cast<char>((x - predicted) & 0xff);
    }
    return out;
}

// The raw bytes of one row of a pass: smooth values with some noise; palette
// indices below the palette's size.
std::string rawRow(const PngLayout& layout, std::size_t bytes, int row, std::mt19937& random) {
    std::string raw(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        // A ramp across the row that shifts with the row number, plus 0 to 15 of noise, so that
        // the filters have smooth neighbours to predict from.
        int v = static_cast<int>((i * 7 + static_cast<std::size_t>(row) * 5) % 256);
        v = (v + static_cast<int>(random() % 16)) & 0xff;
        // At depth 8 each byte is one palette index, so it is folded below paletteSize. max(1,
        // ...) keeps a size of 0 from dividing by zero.
        if (layout.colourType == 3 && layout.bitDepth == 8) v %= std::max(1, layout.paletteSize);
        raw[i] = static_cast<char>(v);
    }
    return raw;
}

// The rows of the image data before compression: each with its filter byte.
std::string filteredRows(const PngLayout& layout) {
    // Adam7's seven passes: the column and row each pass starts at, and the stride between the
    // pixels it takes.
    static const int kStartX[7] = {0, 4, 0, 2, 0, 1, 0}, kStepX[7] = {8, 8, 4, 4, 2, 2, 1};
    static const int kStartY[7] = {0, 0, 4, 0, 2, 0, 1}, kStepY[7] = {8, 8, 8, 4, 4, 2, 2};
    const int bits = layout.bitDepth * channelsOf(layout.colourType);
    const std::size_t step = static_cast<std::size_t>(std::max(1, bits / 8));
    // Seeded from the layout, so the same layout always gives the same bytes.
    std::mt19937 random(layout.seed);
    std::string data;
    // row counts rows over every pass. The filter rotation, the noise and badFilterRow therefore
    // follow the data as written, not the rows of the image.
    int row = 0;
    for (int pass = 0; pass < (layout.interlaced ? 7 : 1); ++pass) {
        std::uint32_t width = layout.width, height = layout.height;
        if (layout.interlaced) {
            // A pass holds the pixels from its start, one per stride. Width 10 in pass 1 (start 4,
            // step 8) gives (10 + 7 - 4) / 8 = 1 column.
            width = (layout.width + kStepX[pass] - 1 - kStartX[pass]) / kStepX[pass];
            height = (layout.height + kStepY[pass] - 1 - kStartY[pass]) / kStepY[pass];
            if (layout.width <= static_cast<std::uint32_t>(kStartX[pass])) width = 0;
            if (layout.height <= static_cast<std::uint32_t>(kStartY[pass])) height = 0;
        }
        // A pass with no pixels is left out entirely, filter bytes included, as PNG requires for
        // small interlaced images.
        if (width == 0 || height == 0) continue;
        const std::size_t bytes = rowBytes(width, bits);
        // Each pass starts against a row of zeros, so up, average and Paeth see nothing above its
        // first row.
        std::string above(bytes, '\0');
        for (std::uint32_t y = 0; y < height; ++y, ++row) {
            const std::string raw = rawRow(layout, bytes, row, random);
            // With filter -1 the rows take filters 0 to 4 in turn: row 7 gets filter 2.
            const int filter = layout.filter >= 0 ? layout.filter : row % 5;
            // This row carries layout.badFilterByte with its raw bytes unfiltered, so a decoder
            // meets that byte while every other row stays as usual.
            if (row == layout.badFilterRow) {
                data += static_cast<char>(layout.badFilterByte);
                data += raw;
            } else {
                data += static_cast<char>(filter);
                data += filtered(raw, above, filter, step);
            }
            // The next row is filtered against this row's raw bytes, which is what a decoder has
            // rebuilt when it reaches it.
            above = raw;
        }
    }
    return data;
}

std::string compressed(const std::string& data, int level) {
    // compressBound leaves room for the worst case, so one compress2 call fits, and size is then
    // cut down to what it wrote.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), level);
    out.resize(size);
    return out;
}

std::string idatChunks(const std::string& stream, std::size_t idatBytes) {
    std::string out;
    // Chunks of at most idatBytes each: a stream of 20000 bytes at 8192 gives chunks of 8192, 8192
    // and 3616.
    for (std::size_t at = 0; at < stream.size(); at += idatBytes)
        out += pngChunk("IDAT", stream.substr(at, idatBytes));
    // An empty stream still gets one empty IDAT chunk, so the file always has one.
    if (stream.empty()) out += pngChunk("IDAT", "");
    return out;
}

}  // namespace

std::string pngPicture(const PngLayout& layout) {
    std::string header = bigEndian32(layout.width) + bigEndian32(layout.height);
    header += static_cast<char>(layout.bitDepth);
    header += static_cast<char>(layout.colourType);
    header += std::string(2, '\0');  // compression, filter method
    header += static_cast<char>(layout.interlaced ? 1 : 0);
    std::string png = pngSignature() + pngChunk("IHDR", header);
    // A palette is written for colour type 3 only: paletteSize entries of three bytes each.
    if (layout.colourType == 3) {
        std::string palette;
        for (int i = 0; i < layout.paletteSize; ++i) {
            palette += static_cast<char>(i * 37 % 256);
            palette += static_cast<char>(255 - i);
            palette += static_cast<char>(i * 11 % 256);
        }
        png += pngChunk("PLTE", palette);
    }
    if (layout.transparency) {
        std::string alpha;
        // tRNS holds one alpha per palette entry for palette images, at most 16 here. For grey it
        // holds one 16-bit sample, and for other types three 16-bit samples for red, green and
        // blue.
        if (layout.colourType == 3) {
            for (int i = 0; i < std::min(layout.paletteSize, 16); ++i) alpha += static_cast<char>(i * 16);
        } else if (layout.colourType == 0) {
            alpha = std::string("\0\x07", 2);
        } else {
            alpha = std::string("\0\x07\0\x08\0\x09", 6);
        }
        png += pngChunk("tRNS", alpha);
    }
    // beforeData goes in byte for byte as whole chunks, with no length or CRC added.
    png += layout.beforeData;
    png += idatChunks(compressed(filteredRows(layout), layout.level), layout.idatBytes);
    png += pngChunk("IEND", "");
    return png;
}

std::vector<PngChunkAt> pngChunks(const std::string& png) {
    std::vector<PngChunkAt> chunks;
    // Starts past the 8-byte signature. 12 is the size of a chunk's length, type and CRC fields.
    std::size_t at = 8;
    while (at + 12 <= png.size()) {
        PngChunkAt c;
        c.at = at;
        for (int i = 0; i < 4; ++i) c.length = (c.length << 8) | static_cast<unsigned char>(png[at + i]);
        c.type = png.substr(at + 4, 4);
        // Stops at a chunk whose data would run past the end of the file. The subtraction cannot
        // wrap, because at + 12 is at most the size.
        if (c.length > png.size() - at - 12) break;
        chunks.push_back(c);
        at = c.end();
    }
    return chunks;
}

std::string withPngCrcsMended(std::string png) {
    // The chunk list is taken once, from the file as given. Each replace writes 4 bytes over 4, so
    // the offsets stay valid, and 4 + length covers the type and the data.
    for (const PngChunkAt& c : pngChunks(png))
        png.replace(c.crcAt(), 4, bigEndian32(pngCrc(png.substr(c.at + 4, 4 + c.length))));
    return png;
}

std::string pngImageData(const std::string& png) {
    std::string stream;
    for (const PngChunkAt& c : pngChunks(png))
        if (c.type == "IDAT") stream += png.substr(c.dataAt(), c.length);
    return stream;
}

std::string withPngImageData(const std::string& png, const std::string& stream, std::size_t idatBytes) {
    std::string out = png.substr(0, 8);
    bool placed = false;
    // Other chunks keep their order. The new stream takes the place of the first IDAT and later
    // IDATs are dropped, so IDATs that were split by other chunks end up together. Bytes after the
    // last whole chunk are not copied.
    for (const PngChunkAt& c : pngChunks(png)) {
        if (c.type != "IDAT") {
            out += png.substr(c.at, c.end() - c.at);
        } else if (!placed) {
            out += idatChunks(stream, idatBytes);
            placed = true;
        }
    }
    return out;
}

}  // namespace kvtest
