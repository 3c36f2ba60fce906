#include "PicturePng.h"

#include "CameraFrame.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace kvelta::platform {

namespace {

std::uint32_t bigEndian32(const unsigned char* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

constexpr std::uint32_t kImageData = 0x49444154;  // "IDAT"
constexpr std::uint32_t kEnd = 0x49454e44;        // "IEND"

// Every chunk whole (its length, type, data and CRC inside the data) up to
// an end chunk: libpng reads no further, and needs no byte past the end.
bool wholeToEnd(const unsigned char* b, std::size_t size) {
    std::size_t at = 8;
    while (at < size) {
        if (size - at < 12) return false;
        const std::uint32_t length = bigEndian32(b + at);
        if (length > size - at - 12) return false;
        if (bigEndian32(b + at + 4) == kEnd) return true;
        at += std::size_t{length} + 12;
    }
    return false;
}

// The PNG's bytes as libpng is handed them, and the image data it is handed
// once the picture's last row is being read (counted by the chunks the bytes
// lie in, which wholeToEnd found whole).
struct PngSource {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t next = 0;  // the next byte to hand over
    // Counting: the image data handed over since the last row began, and how
    // much of it the last row may take before the rest is looked at.
    bool counting = false;
    std::uint64_t counted = 0;
    std::uint64_t lastRowMost = 0;
    std::size_t chunkAt = 8;  // the length field of the chunk `next` was last found in
    // The bytes of the picture's rows (their filter bytes too, every pass).
    std::uint64_t rowsBytes = 0;
    bool tailLookedAt = false;
    bool pastEnd = false;  // libpng asked for bytes past the end of the data
};

// What libpng's handlers note, and where its errors end the decoding.
struct PngState {
    std::jmp_buf jump{};
    PngSource source;
    bool warnedOfImageData = false;
    bool noMemory = false;
};

PngState& stateOf(void* pointer) { return *static_cast<PngState*>(pointer); }

// libpng's errors end the decoding: a jump back to readPngInto, over libpng's
// frames and these handlers only (no object with a destructor lives there).
[[noreturn]] void stopAtError(png_structp png, png_const_charp) {
    std::longjmp(stateOf(png_get_error_ptr(png)).jump, 1);
}

// A warning given while libpng reads the image data (its current chunk is
// one of image data, from the first row to the end of the chunks after it)
// marks the picture as damaged; the others tell of ancillary chunks.
void noteWarning(png_structp png, png_const_charp) {
    if (png_get_io_chunk_type(png) == kImageData) stateOf(png_get_error_ptr(png)).warnedOfImageData = true;
}

png_voidp allocateForPng(png_structp png, png_alloc_size_t size) {
    void* const memory = std::malloc(size);
    if (memory == nullptr) stateOf(png_get_mem_ptr(png)).noMemory = true;
    return memory;
}

void freeForPng(png_structp, png_voidp memory) { std::free(memory); }

// The image data among `count` bytes from `at` (libpng reads a chunk's
// header, its data and its CRC each apart, so they lie in one chunk).
std::size_t imageDataAmong(PngSource& s, std::size_t at, std::size_t count) {
    for (;;) {
        if (s.size - s.chunkAt < 12) return 0;  // not met: libpng reads no further than the end chunk
        const std::size_t end = s.chunkAt + 12 + bigEndian32(s.data + s.chunkAt);
        if (at < end) break;
        s.chunkAt = end;
    }
    if (bigEndian32(s.data + s.chunkAt + 4) != kImageData) return 0;
    const std::size_t dataAt = s.chunkAt + 8;
    const std::size_t dataEnd = dataAt + bigEndian32(s.data + s.chunkAt);
    if (at < dataAt || at >= dataEnd) return 0;
    return std::min(count, dataEnd - at);
}

// zlib's inflate state, ended when it goes. The window size is the one the
// stream's header gives, as libpng takes it.
class Inflater {
public:
    Inflater() { ready_ = inflateInit2(&z, 0) == Z_OK; }
    ~Inflater() {
        if (ready_) inflateEnd(&z);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
    bool ready() const { return ready_; }
    z_stream z{};

private:
    bool ready_ = false;
};

// The most bytes the image data may inflate to after the picture's rows
// (where the rows hold fewer): a megabyte.
constexpr std::uint64_t kMostAfterRows = 1 << 20;

// What the zlib stream of the image data gives after the picture's rows.
enum class StreamTail { Short, FarPastRows, NoMemory };

// Whether the zlib stream of the image data (the first run of image data
// chunks, which libpng inflates) gives more bytes after the picture's rows
// than those rows hold and than a megabyte, as a zlib bomb does; inflated
// here up to that point at most. libpng would inflate it all (a stream of a
// few megabytes can give gigabytes).
StreamTail tailOf(const PngSource& s) {
    Inflater inflater;
    if (!inflater.ready()) return StreamTail::NoMemory;
    z_stream& z = inflater.z;
    const std::uint64_t most = s.rowsBytes + std::max(s.rowsBytes, kMostAfterRows);
    std::uint64_t out = 0;
    unsigned char buffer[16384];
    bool started = false;
    for (std::size_t at = 8; s.size - at >= 12;) {  // whole chunks up to the end chunk (wholeToEnd)
        const std::uint32_t length = bigEndian32(s.data + at);
        const std::uint32_t type = bigEndian32(s.data + at + 4);
        const bool imageData = type == kImageData;
        if ((started && !imageData) || type == kEnd) return StreamTail::Short;
        if (imageData) {
            started = true;
            z.next_in = const_cast<Bytef*>(s.data + at + 8);  // zlib's type; it only reads them
            z.avail_in = length;
            while (z.avail_in > 0) {
                z.next_out = buffer;
                z.avail_out = sizeof buffer;
                const int ret = inflate(&z, Z_NO_FLUSH);
                out += sizeof buffer - z.avail_out;
                if (out > most) return StreamTail::FarPastRows;
                if (ret != Z_OK) return StreamTail::Short;  // the stream's end, or an error libpng stops at too
            }
        }
        at += std::size_t{length} + 12;
    }
    return StreamTail::Short;
}

// libpng's read function: the next `count` bytes of the data. Once the
// image data handed over since the last row began is more than that row can
// take, the stream is looked at once, and a stream that inflates far past
// the picture's rows ends the decoding.
void readPngBytes(png_structp png, png_bytep out, std::size_t count) {
    PngSource& s = stateOf(png_get_io_ptr(png)).source;
    if (count > s.size - s.next) {
        s.pastEnd = true;
        png_error(png, "the data ends");
    }
    if (s.counting && !s.tailLookedAt) {
        s.counted += imageDataAmong(s, s.next, count);
        if (s.counted > s.lastRowMost) {
            s.tailLookedAt = true;
            const StreamTail tail = tailOf(s);
            if (tail == StreamTail::NoMemory) stateOf(png_get_io_ptr(png)).noMemory = true;
            if (tail != StreamTail::Short) png_error(png, "image data far past the picture's rows");
        }
    }
    std::memcpy(out, s.data + s.next, count);
    s.next += count;
}

// One text chunk (tEXt, zTXt, iTXt) or suggested palette of a file is kept,
// each up to 8 MB (inflated), the others skipped, their CRCs checked; libpng
// counts two more than it keeps, and checks the first of them as it checks
// every one by default (it is refused before the header chunk).
constexpr png_uint_32 kPngChunkCache = 3;

// The transforms OpenCV's PNG decoder asks for an 8-bit BGR picture, in its
// order, then its interlace handling and libpng's update of `info`.
void askForBgr(png_structp png, png_infop info) {
    const int bitDepth = png_get_bit_depth(png, info);
    const int colourType = png_get_color_type(png, info);
    if (bitDepth == 16) png_set_strip_16(png);
    else png_set_swap(png);  // as OpenCV asks it on a little-endian machine: no sample below 16 bits changes
    png_set_strip_alpha(png);
    if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((colourType & PNG_COLOR_MASK_COLOR) == 0 && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if ((colourType & PNG_COLOR_MASK_COLOR) != 0) png_set_bgr(png);
    else png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
}

// The bytes of every row libpng reads for the picture `info` gives (each
// pass of an Adam7 picture that has pixels), their filter bytes too.
std::uint64_t rowsBytesOf(png_structp png, png_infop info) {
    const std::uint64_t width = png_get_image_width(png, info);
    const std::uint64_t height = png_get_image_height(png, info);
    const std::uint64_t bits = std::uint64_t{png_get_bit_depth(png, info)} * png_get_channels(png, info);
    const auto rows = [&](std::uint64_t columns, std::uint64_t count) {
        return columns == 0 ? 0 : count * ((columns * bits + 7) / 8 + 1);
    };
    if (png_get_interlace_type(png, info) != PNG_INTERLACE_ADAM7) return rows(width, height);
    std::uint64_t bytes = 0;
    for (int pass = 0; pass < 7; ++pass) bytes += rows(PNG_PASS_COLS(width, pass), PNG_PASS_ROWS(height, pass));
    return bytes;
}

// Every row into `image` as png_read_image reads them (each pass over every
// row, libpng placing each pass's pixels; the last call also reads the image
// data after the last row), the image data counted from that last call on.
void readRows(png_structp png, PngSource& source, cv::Mat& image) {
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < image.rows; ++y) {
            if (pass == passes - 1 && y == image.rows - 1) source.counting = true;
            png_read_row(png, image.ptr<png_byte>(y), nullptr);
        }
    }
    source.counting = false;
}

// The orientation of the EXIF block libpng kept before the image data, else
// of the one after it, as OpenCV reads it.
int keptExifOrientation(png_structp png, png_infop info, png_infop endInfo) {
    png_uint_32 size = 0;
    png_bytep exif = nullptr;
    if (png_get_valid(png, info, PNG_INFO_eXIf) != 0) png_get_eXIf_1(png, info, &size, &exif);
    else if (png_get_valid(png, endInfo, PNG_INFO_eXIf) != 0) png_get_eXIf_1(png, endInfo, &size, &exif);
    return exif != nullptr && size > 0 ? openCvExifOrientationOf(exif, size) : 1;
}

// Decodes the PNG `png` reads into `image` and notes its EXIF orientation.
// No object with a destructor lives in this function's frame across the
// jump back from an error.
PngRead readPngInto(png_structp png, png_infop info, png_infop endInfo, PngState& state, cv::Mat& image,
                    int& orientation) {
    if (setjmp(state.jump) != 0) {
        if (state.noMemory) return PngRead::NoMemory;
        if (state.source.pastEnd) return PngRead::CutShort;
        return PngRead::Damaged;
    }
    png_set_chunk_cache_max(png, kPngChunkCache);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (width > static_cast<png_uint_32>(kMaxPictureSide) || height > static_cast<png_uint_32>(kMaxPictureSide))
        return PngRead::TooLarge;
    state.source.rowsBytes = rowsBytesOf(png, info);
    askForBgr(png, info);
    // 8-bit BGR rows of the picture's width, as asked for: nothing is
    // written past a row of `image`.
    if (png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8 ||
        png_get_rowbytes(png, info) != std::size_t{width} * 3)
        return PngRead::Damaged;
    image.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    // The last row takes at most the bytes of the longest row of its width
    // (8 a pixel, and its filter byte) and the zlib stream's few after them;
    // libpng then inflates whatever the stream still holds.
    state.source.lastRowMost = std::uint64_t{width} * 8 + 1 + kMostImageDataAfterLastRow;
    readRows(png, state.source, image);
    png_read_end(png, endInfo);
    orientation = keptExifOrientation(png, info, endInfo);
    return PngRead::Decoded;
}

// libpng's read state and its two info records, destroyed when it goes.
class PngReader {
public:
    explicit PngReader(PngState& state) {
        png_ = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &state, stopAtError, noteWarning, &state, allocateForPng,
                                        freeForPng);
        if (png_ == nullptr) return;
        info_ = png_create_info_struct(png_);
        endInfo_ = png_create_info_struct(png_);
    }
    ~PngReader() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr,
                                                     endInfo_ != nullptr ? &endInfo_ : nullptr);
    }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    bool ready() const { return png_ != nullptr && info_ != nullptr && endInfo_ != nullptr; }
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }
    png_infop endInfo() const { return endInfo_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    png_infop endInfo_ = nullptr;
};

// What a decoded PNG comes to where libpng warned of its image data but was
// handed too little of it after the last row began for the stream to be
// looked at while it was read (kMostImageDataAfterLastRow beyond the bytes
// of the longest row of its width at most, which libpng inflated to its end:
// a thousand times that at most): one whose stream gives more after the rows than
// the rows hold and than a megabyte is no picture either, however well its
// data compresses. A whole PNG is never looked at again.
PngRead afterWarningsOfImageData(const PngState& state) {
    if (!state.warnedOfImageData || state.source.counted > state.source.lastRowMost) return PngRead::Decoded;
    switch (tailOf(state.source)) {
    case StreamTail::Short: return PngRead::Decoded;
    case StreamTail::FarPastRows: return PngRead::Damaged;
    case StreamTail::NoMemory: return PngRead::NoMemory;
    }
    return PngRead::Damaged;
}

}  // namespace

int openCvExifOrientationOf(const unsigned char* block, std::size_t size) {
    if (size == 0) return 1;
    // "II" little-endian; anything else (also two bytes that differ) read
    // big-endian.
    const bool little = block[0] == 'I' && (size < 2 || block[1] == 'I');
    const auto fits = [&](std::uint64_t at, std::uint64_t bytes) { return at + bytes <= size; };
    const auto u16 = [&](std::uint64_t at) -> std::uint32_t {
        const unsigned char* b = block + at;
        return little ? (std::uint32_t{b[1]} << 8) | b[0] : (std::uint32_t{b[0]} << 8) | b[1];
    };
    const auto u32 = [&](std::uint64_t at) -> std::uint32_t {
        const unsigned char* b = block + at;
        return little ? (std::uint32_t{b[3]} << 24) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[1]} << 8) | b[0]
                      : bigEndian32(b);
    };
    // The rational values an entry points to, `count` of 8 bytes, inside the block.
    const auto rationalsFit = [&](std::uint64_t entry, std::uint64_t count) {
        return fits(entry + 8, 4) && fits(u32(entry + 8), 8 * count);
    };
    if (!fits(2, 2) || u16(2) != 42 || !fits(4, 4)) return 1;
    std::uint64_t at = u32(4);
    if (!fits(at, 2)) return 1;
    const std::uint32_t entries = u16(at);
    at += 2;
    for (std::uint32_t i = 0; i < entries; ++i, at += 12) {
        if (!fits(at, 2)) return 1;
        switch (u16(at)) {
        case 0x0112: {  // orientation
            if (!fits(at + 8, 2)) return 1;
            const std::uint32_t value = u16(at + 8);
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
        case 0x010e: case 0x010f: case 0x0110: case 0x0131: case 0x0132: case 0x8298: {  // text
            if (!fits(at + 4, 4)) return 1;
            const std::uint64_t length = u32(at + 4);
            std::uint64_t from = 8;  // where OpenCV's reader takes a short text from
            if (length > 4) {
                if (!fits(at + 8, 4)) return 1;
                from = u32(at + 8);
            }
            if (!fits(from, length)) return 1;
            break;
        }
        case 0x011a: case 0x011b:  // resolutions
            if (!rationalsFit(at, 1)) return 1;
            break;
        case 0x013e:  // white point
            if (!rationalsFit(at, 2)) return 1;
            break;
        case 0x0211:  // YCbCr coefficients
            if (!rationalsFit(at, 3)) return 1;
            break;
        case 0x013f: case 0x0214:  // primary chromaticities, reference black and white
            if (!rationalsFit(at, 6)) return 1;
            break;
        case 0x0128: case 0x0213:  // resolution unit, YCbCr positioning
            if (!fits(at + 8, 2)) return 1;
            break;
        default: break;
        }
    }
    return 1;
}

PngPicture decodePngPicture(const unsigned char* bytes, std::size_t size) {
    PngPicture picture;
    if (!wholeToEnd(bytes, size)) {
        picture.read = PngRead::CutShort;
        return picture;
    }
    PngState state;
    state.source.data = bytes;
    state.source.size = size;
    PngReader reader(state);
    if (!reader.ready()) return picture;  // NoMemory
    png_set_read_fn(reader.png(), &state, readPngBytes);
    try {
        picture.read = readPngInto(reader.png(), reader.info(), reader.endInfo(), state, picture.image,
                                   picture.orientation);
    } catch (const std::exception&) {  // no memory for the picture
        picture.read = PngRead::NoMemory;
    }
    if (picture.read == PngRead::Decoded) picture.read = afterWarningsOfImageData(state);
    if (picture.read != PngRead::Decoded) {
        picture.image.release();
        picture.orientation = 1;
        return picture;
    }
    picture.damagedData = state.warnedOfImageData;
    return picture;
}

}  // namespace kvelta::platform
