#include "PicturePng.h"

#include "CameraFrame.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace kvelta::platform {

namespace {

// libpng's limits and buffers as OpenCV's decoder leaves them (libpng's own
// defaults).
constexpr std::uint32_t kMaxUint31 = 0x7fffffffu;  // a chunk's length, a side
constexpr std::uint32_t kMaxLibpngSide = 1000000;  // PNG_USER_WIDTH_MAX and PNG_USER_HEIGHT_MAX
constexpr std::uint64_t kMaxChunkData = 8000000;   // PNG_USER_CHUNK_MALLOC_MAX
constexpr std::size_t kImageDataPiece = 8192;      // PNG_IDAT_READ_SIZE: image data handed to zlib at once
constexpr std::size_t kAfterRowsBytes = 1024;      // PNG_INFLATE_BUF_SIZE: inflated after the last row

// The most bytes inflated after the last row (where the picture's rows hold
// fewer): a megabyte.
constexpr std::uint64_t kMostAfterRows = 1 << 20;

// The longest row read: kMaxPictureSide pixels of 8 bytes (16-bit RGBA) and
// its filter byte.
constexpr std::size_t kMaxRowBytes = static_cast<std::size_t>(kMaxPictureSide) * 8 + 1;

// The most image data of one chunk of the PNG handed to the decoder.
constexpr std::size_t kCopyDataChunk = 65536;

constexpr std::uint32_t typeOf(const char (&name)[5]) {
    return (std::uint32_t{static_cast<unsigned char>(name[0])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(name[1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(name[2])} << 8) | static_cast<unsigned char>(name[3]);
}

constexpr std::uint32_t kHeader = typeOf("IHDR");
constexpr std::uint32_t kPalette = typeOf("PLTE");
constexpr std::uint32_t kImageData = typeOf("IDAT");
constexpr std::uint32_t kEnd = typeOf("IEND");
constexpr std::uint32_t kExif = typeOf("eXIf");

// The ancillary chunks libpng reads through handlers of its own, each of
// which stops where no header chunk came before.
constexpr std::uint32_t kKnownAncillary[] = {
    typeOf("bKGD"), typeOf("cHRM"), typeOf("eXIf"), typeOf("gAMA"), typeOf("hIST"), typeOf("oFFs"),
    typeOf("pCAL"), typeOf("sCAL"), typeOf("pHYs"), typeOf("sBIT"), typeOf("sRGB"), typeOf("iCCP"),
    typeOf("sPLT"), typeOf("tEXt"), typeOf("tIME"), typeOf("tRNS"), typeOf("zTXt"), typeOf("iTXt")};

// A chunk type whose first letter is lower case (its bit of 32 set) is
// ancillary.
bool isAncillary(std::uint32_t type) { return (type & 0x20000000u) != 0; }

bool isKnownAncillary(std::uint32_t type) {
    return std::find(std::begin(kKnownAncillary), std::end(kKnownAncillary), type) != std::end(kKnownAncillary);
}

// Each of the four bytes a letter, as libpng requires.
bool isChunkType(std::uint32_t type) {
    for (int i = 0; i < 4; ++i) {
        const unsigned c = (type >> (8 * i)) & 0xff;
        if (c < 65 || c > 122 || (c > 90 && c < 97)) return false;
    }
    return true;
}

std::uint32_t bigEndian32(const unsigned char* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Where libpng stops: thrown by the walk, caught where it starts.
struct WalkStops {
    PngRead why;
};

[[noreturn]] void stop(PngRead why) { throw WalkStops{why}; }

// One chunk of the file: where its length field is, its data's length, its
// type.
struct Chunk {
    std::size_t at = 0;
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    std::size_t dataAt() const { return at + 8; }
    std::size_t end() const { return at + 12 + std::size_t{length}; }
};

// The header chunk's fields.
struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bitDepth = 0;
    int colourType = 0;
    bool interlaced = false;
    int channels = 1;
    bool palette() const { return colourType == 3; }
    int bitsPerPixel() const { return bitDepth * channels; }
    // The bytes of a row of `pixels`, its filter byte too.
    std::uint64_t rowBytes(std::uint32_t pixels) const {
        const auto bits = static_cast<std::uint64_t>(bitsPerPixel());
        return (std::uint64_t{pixels} * bits + 7) / 8 + 1;
    }
};

// What libpng's check of the header (png_check_IHDR) takes: a size of 1 to
// 1000000 a side, a bit depth the colour type has, compression, filter method
// and interlace method known.
bool headerTaken(const PngHeader& h, int compression, int filterMethod, int interlace) {
    if (h.width == 0 || h.width > kMaxLibpngSide || h.height == 0 || h.height > kMaxLibpngSide) return false;
    const int d = h.bitDepth;
    if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16) return false;
    const int c = h.colourType;
    if (c != 0 && c != 2 && c != 3 && c != 4 && c != 6) return false;
    if ((c == 3 && d > 8) || ((c == 2 || c == 4 || c == 6) && d < 8)) return false;
    return interlace <= 1 && compression == 0 && filterMethod == 0;
}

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

class Deflater {
public:
    Deflater() { ready_ = deflateInit(&z, Z_BEST_SPEED) == Z_OK; }
    ~Deflater() {
        if (ready_) deflateEnd(&z);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool ready() const { return ready_; }
    z_stream z{};

private:
    bool ready_ = false;
};

// The rows libpng reads for a picture, in order: every row, or for an Adam7
// picture the rows of each pass that has pixels. `each` is given the bytes
// of each (its filter byte too).
template <typename Each>
void forEachRow(const PngHeader& h, Each each) {
    if (!h.interlaced) {
        for (std::uint32_t y = 0; y < h.height; ++y) each(h.rowBytes(h.width));
        return;
    }
    static const std::uint32_t kStartX[7] = {0, 4, 0, 2, 0, 1, 0}, kStepX[7] = {8, 8, 4, 4, 2, 2, 1};
    static const std::uint32_t kStartY[7] = {0, 0, 4, 0, 2, 0, 1}, kStepY[7] = {8, 8, 8, 4, 4, 2, 2};
    for (int pass = 0; pass < 7; ++pass) {
        const std::uint32_t width = (h.width + kStepX[pass] - 1 - kStartX[pass]) / kStepX[pass];
        if (width == 0) continue;
        for (std::uint32_t y = kStartY[pass]; y < h.height; y += kStepY[pass]) each(h.rowBytes(width));
    }
}

// A PNG walked as libpng reads it for OpenCV's decoder (png_read_info, then
// png_read_image, then png_read_end), its steps named after libpng's.
class PngWalk {
public:
    PngWalk(const unsigned char* bytes, std::size_t size) : b_(bytes), size_(size) {}

    // Walks the whole PNG; throws WalkStops where libpng would stop.
    void walk() {
        readInfo();
        if (!withinPictureLimit(cv::Size(static_cast<int>(header_.width), static_cast<int>(header_.height))))
            stop(PngRead::TooLarge);
        readImage();
        readEnd();
    }

    // The PNG to hand the decoder: header, palette, EXIF block, image data
    // (the chunks libpng inflated, or the picture's rows compressed again),
    // end chunk. Nothing where zlib has no memory.
    std::optional<std::vector<unsigned char>> decodable() const;

    // libpng would have warned of the image data.
    bool damagedData() const { return recompress_ || imageDataAfterOthers_; }

private:
    Chunk nextChunk();
    bool crcRight(const Chunk& c) const;
    void readInfo();
    void readHeader(const Chunk& c);
    void readPalette(const Chunk& c);
    void readExif(const Chunk& c, std::optional<Chunk>& kept) const;
    void readOther(const Chunk& c) const;
    void readImage();
    void readImageData(unsigned char* out, std::size_t count);
    void finishImageData();
    void nextImageData();
    int inflateStep();
    void readEnd();
    std::optional<std::vector<unsigned char>> recompressedImageData() const;

    const unsigned char* b_;
    std::size_t size_;
    std::size_t next_ = 8;  // the next chunk's length field
    bool haveHeader_ = false, havePalette_ = false, haveImageData_ = false;
    PngHeader header_;
    std::optional<Chunk> headerChunk_, paletteChunk_;
    // The EXIF block libpng keeps before the image data, and after it.
    std::optional<Chunk> infoExif_, endExif_;

    // The image data: the chunks libpng inflates, the one it is in, the
    // bytes of that one not yet handed to zlib.
    Inflater inflater_;
    Chunk firstData_, data_;
    std::size_t dataLeft_ = 0;
    std::size_t dataNext_ = 0;
    bool streamStart_ = true;  // zlib's header not yet read
    bool streamEnded_ = false;
    std::uint64_t rowsBytes_ = 0;  // the bytes of every row read
    // libpng would warn of the stream (compressed data after its end, bytes
    // or an inflate error after the last row, a chunk of it too long): the
    // rows' bytes are compressed again.
    bool recompress_ = false;
    bool imageDataAfterOthers_ = false;  // image data after other chunks after it
};

// png_read_chunk_header: the length and type of the chunk at next_, both
// checked; a chunk of image data longer than libpng's limit for the picture
// is warned of.
Chunk PngWalk::nextChunk() {
    if (size_ - std::min(next_, size_) < 12) stop(PngRead::CutShort);  // not met after wholeToEnd
    Chunk c;
    c.at = next_;
    c.length = bigEndian32(b_ + next_);
    c.type = bigEndian32(b_ + next_ + 4);
    if (c.length > kMaxUint31 || !isChunkType(c.type)) stop(PngRead::Damaged);
    if (c.length > size_ - next_ - 12) stop(PngRead::CutShort);  // not met after wholeToEnd
    next_ = c.end();
    std::uint64_t limit = kMaxChunkData;
    if (c.type == kImageData) {  // png_check_chunk_length
        const std::uint64_t rowFactor = std::uint64_t{header_.width} * static_cast<std::uint64_t>(header_.channels) *
                                            (header_.bitDepth > 8 ? 2 : 1) +
                                        1 + (header_.interlaced ? 6 : 0);
        std::uint64_t dataLimit =
            header_.height > 0xffffffffu / rowFactor ? kMaxUint31 : std::uint64_t{header_.height} * rowFactor;
        dataLimit += 6 + 5 * (dataLimit / std::min<std::uint64_t>(rowFactor, 32566) + 1);
        limit = std::max(limit, std::min<std::uint64_t>(dataLimit, kMaxUint31));
        if (c.length > limit) recompress_ = true;
    }
    return c;
}

bool PngWalk::crcRight(const Chunk& c) const {
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), b_ + c.at + 4, static_cast<uInt>(c.length) + 4);
    return crc == bigEndian32(b_ + c.dataAt() + c.length);
}

// png_read_info: the chunks up to the first of image data.
void PngWalk::readInfo() {
    for (;;) {
        const Chunk c = nextChunk();
        if (c.type == kImageData) {
            if (!haveHeader_ || (header_.palette() && !havePalette_)) stop(PngRead::Damaged);
            haveImageData_ = true;
            firstData_ = data_ = c;
            dataLeft_ = c.length;
            dataNext_ = c.dataAt();
            return;
        }
        if (c.type == kHeader) readHeader(c);
        else if (c.type == kEnd) stop(PngRead::Damaged);  // before any image data
        else if (c.type == kPalette) readPalette(c);
        else if (c.type == kExif) readExif(c, infoExif_);
        else readOther(c);
    }
}

// png_handle_IHDR: the first header chunk, of 13 bytes, its CRC right, its
// fields taken.
void PngWalk::readHeader(const Chunk& c) {
    if (haveHeader_ || c.length != 13) stop(PngRead::Damaged);
    haveHeader_ = true;
    if (!crcRight(c)) stop(PngRead::Damaged);
    const unsigned char* d = b_ + c.dataAt();
    header_.width = bigEndian32(d);
    header_.height = bigEndian32(d + 4);
    if (header_.width > kMaxUint31 || header_.height > kMaxUint31) stop(PngRead::Damaged);
    header_.bitDepth = d[8];
    header_.colourType = d[9];
    header_.interlaced = d[12] == 1;
    header_.channels = header_.colourType == 2 ? 3 : header_.colourType == 4 ? 2 : header_.colourType == 6 ? 4 : 1;
    if (!headerTaken(header_, d[10], d[11], d[12])) stop(PngRead::Damaged);
    headerChunk_ = c;
}

// png_handle_PLTE (and png_set_PLTE): a second palette stops libpng, and so
// does a palette picture's palette of a length not a multiple of 3 or over
// 256 colours, and one of no colours in a picture of colour. A palette after
// the image data, or in a grey picture, or of such a length in a picture of
// colour, is warned of; a picture of colour's palette OpenCV does not use.
void PngWalk::readPalette(const Chunk& c) {
    if (!haveHeader_ || havePalette_) stop(PngRead::Damaged);
    if (!crcRight(c)) stop(PngRead::Damaged);  // a critical chunk's, whichever the picture
    if (haveImageData_) return;
    havePalette_ = true;
    if ((header_.colourType & 2) == 0) return;
    if (c.length > 3 * 256 || c.length % 3 != 0) {
        if (header_.palette()) stop(PngRead::Damaged);
        return;
    }
    if (c.length == 0) stop(PngRead::Damaged);
    if (header_.palette()) paletteChunk_ = c;
}

// png_handle_eXIf: a block of at least 2 bytes, starting "MM" or "II", its
// CRC right, the first one so taken (before the image data, and after it);
// libpng warns of any other and drops it.
void PngWalk::readExif(const Chunk& c, std::optional<Chunk>& kept) const {
    if (!haveHeader_) stop(PngRead::Damaged);
    if (c.length < 2 || kept) return;
    const unsigned char* d = b_ + c.dataAt();
    if ((d[1] != 'M' && d[1] != 'I') || d[0] != d[1]) return;
    if (crcRight(c)) kept = c;
}

// Any other chunk: one libpng knows stops it before the header chunk; a
// critical one it does not know stops it (or its CRC does). An ancillary one
// it drops, warning of it where it finds it wrong.
void PngWalk::readOther(const Chunk& c) const {
    if (isKnownAncillary(c.type)) {
        if (!haveHeader_) stop(PngRead::Damaged);
        return;
    }
    if (!isAncillary(c.type)) stop(PngRead::Damaged);
}

// png_read_image: every row libpng reads, inflated as it inflates it, each
// row's filter byte one it takes; then png_read_finish_IDAT.
void PngWalk::readImage() {
    if (!inflater_.ready()) stop(PngRead::Unchecked);
    std::vector<unsigned char> row(kMaxRowBytes);
    forEachRow(header_, [&](std::uint64_t bytes) {
        readImageData(row.data(), static_cast<std::size_t>(bytes));
        if (row[0] > 4) stop(PngRead::Damaged);
        rowsBytes_ += bytes;
    });
    finishImageData();
}

// png_read_IDAT_data for a row: `count` bytes inflated into `out`, the
// image data handed to zlib in libpng's pieces. Any inflate error stops
// libpng, as does the stream's end before the row's; compressed data after
// that end is warned of.
void PngWalk::readImageData(unsigned char* out, std::size_t count) {
    z_stream& z = inflater_.z;
    z.next_out = out;
    std::size_t left = count;
    do {
        if (z.avail_in == 0) nextImageData();
        z.avail_out = static_cast<uInt>(left);
        left = 0;
        const int ret = inflateStep();
        left += z.avail_out;
        z.avail_out = 0;
        if (ret == Z_STREAM_END) {
            streamEnded_ = true;
            if (z.avail_in > 0 || dataLeft_ > 0) recompress_ = true;
            break;
        }
        if (ret != Z_OK) stop(PngRead::Damaged);
    } while (left > 0);
    if (left > 0) stop(PngRead::Damaged);  // "Not enough image data"
}

// png_read_finish_IDAT: after the last row, the stream inflated on as
// libpng inflates it where it has not ended yet (1024 bytes at a time, on
// while more bytes come out), then the CRC of the chunk it is in checked.
// Bytes coming out there ("Too much image data"), an inflate error, or
// compressed data after the stream's end are warned of. Once more bytes have
// come out than the picture's rows hold, and more than a megabyte (image data
// far larger than its picture, as a zlib bomb is), the rest is not inflated:
// the PNG is taken as damaged.
void PngWalk::finishImageData() {
    if (!streamEnded_) {
        z_stream& z = inflater_.z;
        unsigned char after[kAfterRowsBytes];
        std::uint64_t extra = 0;
        do {
            if (z.avail_in == 0) nextImageData();
            z.next_out = after;
            z.avail_out = sizeof after;
            const int ret = inflateStep();
            extra += sizeof after - z.avail_out;
            z.avail_out = 0;
            if (extra > std::max(rowsBytes_, kMostAfterRows)) stop(PngRead::Damaged);
            if (ret == Z_STREAM_END) {
                if (z.avail_in > 0 || dataLeft_ > 0) recompress_ = true;
                break;
            }
            if (ret != Z_OK) {
                recompress_ = true;
                break;
            }
        } while (extra > 0);
        if (extra > 0) recompress_ = true;
        streamEnded_ = true;
    }
    if (!crcRight(data_)) stop(PngRead::Damaged);
}

// The next piece of image data handed to zlib (at most 8192 bytes, inside
// one chunk), where zlib has used up the last: at the end of a chunk its CRC
// is checked, and the next chunk must be image data ("Not enough image
// data" otherwise).
void PngWalk::nextImageData() {
    while (dataLeft_ == 0) {
        if (!crcRight(data_)) stop(PngRead::Damaged);
        data_ = nextChunk();
        if (data_.type != kImageData) stop(PngRead::Damaged);
        dataLeft_ = data_.length;
        dataNext_ = data_.dataAt();
    }
    const std::size_t piece = std::min(kImageDataPiece, dataLeft_);
    z_stream& z = inflater_.z;
    z.next_in = const_cast<Bytef*>(b_ + dataNext_);  // zlib's type; it only reads them
    z.avail_in = static_cast<uInt>(piece);
    dataNext_ += piece;
    dataLeft_ -= piece;
}

// One call of inflate, as libpng makes it: a stream whose header states a
// window over 32 KB is refused before zlib reads it.
int PngWalk::inflateStep() {
    z_stream& z = inflater_.z;
    if (streamStart_ && z.avail_in > 0) {
        if ((*z.next_in >> 4) > 7) return Z_DATA_ERROR;
        streamStart_ = false;
    }
    return inflate(&z, Z_NO_FLUSH);
}

// png_read_end: the chunks after the image data, up to the end chunk. Image
// data after other chunks is warned of; the CRC of every critical chunk is
// checked.
void PngWalk::readEnd() {
    bool afterOthers = false;
    for (;;) {
        const Chunk c = nextChunk();
        if (c.type != kImageData) afterOthers = true;
        if (c.type == kEnd) {
            if (!crcRight(c)) stop(PngRead::Damaged);
            return;
        }
        if (c.type == kHeader) stop(PngRead::Damaged);
        if (c.type == kImageData) {
            if (afterOthers) imageDataAfterOthers_ = true;
            if (!crcRight(c)) stop(PngRead::Damaged);
        } else if (c.type == kPalette) {
            readPalette(c);
        } else if (c.type == kExif) {
            readExif(c, endExif_);
        } else {
            readOther(c);
        }
    }
}

// The bytes of every row, inflated again from the chunks libpng inflated
// (which give them all), compressed into one zlib stream of their own.
std::optional<std::vector<unsigned char>> PngWalk::recompressedImageData() const {
    Inflater in;
    Deflater out;
    if (!in.ready() || !out.ready()) return std::nullopt;
    std::vector<unsigned char> stream;
    unsigned char rows[16384];
    unsigned char packed[16384];
    // Everything deflate has for what it was given (for Z_FINISH, up to the
    // stream's end): false where it refuses.
    const auto pack = [&](int flush) {
        int ret = Z_OK;
        do {
            out.z.next_out = packed;
            out.z.avail_out = sizeof packed;
            ret = deflate(&out.z, flush);
            if (ret == Z_STREAM_ERROR) return false;
            stream.insert(stream.end(), packed, packed + (sizeof packed - out.z.avail_out));
        } while (out.z.avail_out == 0 || (flush == Z_FINISH && ret != Z_STREAM_END));
        return true;
    };
    Chunk chunk = firstData_;
    std::size_t used = 0;  // of the chunk's data
    for (std::uint64_t left = rowsBytes_; left > 0;) {
        while (in.z.avail_in == 0) {
            if (used == chunk.length) {
                if (chunk.at == data_.at) return std::nullopt;  // not met: these chunks gave every row
                chunk = Chunk{chunk.end(), bigEndian32(b_ + chunk.end()), kImageData};
                used = 0;
                continue;
            }
            const std::size_t piece = std::min<std::size_t>(kImageDataPiece, chunk.length - used);
            in.z.next_in = const_cast<Bytef*>(b_ + chunk.dataAt() + used);
            in.z.avail_in = static_cast<uInt>(piece);
            used += piece;
        }
        in.z.next_out = rows;
        in.z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(sizeof rows, left));
        const int ret = inflate(&in.z, Z_NO_FLUSH);
        const std::size_t made = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof rows, left)) - in.z.avail_out;
        left -= made;
        out.z.next_in = rows;
        out.z.avail_in = static_cast<uInt>(made);
        if (!pack(Z_NO_FLUSH)) return std::nullopt;
        if (left > 0 && made == 0 && ret != Z_OK) return std::nullopt;  // not met: the rows came out before
    }
    out.z.next_in = nullptr;
    out.z.avail_in = 0;
    if (!pack(Z_FINISH)) return std::nullopt;
    return stream;
}

void appendChunk(std::vector<unsigned char>& png, std::uint32_t type, const unsigned char* data, std::size_t length) {
    const std::size_t start = png.size();
    for (const std::uint32_t word : {static_cast<std::uint32_t>(length), type})
        for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<unsigned char>(word >> shift));
    png.insert(png.end(), data, data + length);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), png.data() + start + 4, static_cast<uInt>(length + 4));
    for (int shift = 24; shift >= 0; shift -= 8) png.push_back(static_cast<unsigned char>(crc >> shift));
}

std::optional<std::vector<unsigned char>> PngWalk::decodable() const {
    std::vector<unsigned char> png(b_, b_ + 8);
    const auto copy = [&](const Chunk& c) { png.insert(png.end(), b_ + c.at, b_ + c.end()); };
    copy(*headerChunk_);
    if (paletteChunk_) copy(*paletteChunk_);
    // OpenCV turns the picture by the block libpng keeps before the image
    // data, else by the one after it; one over 8 MB libpng warns of (and
    // keeps), which is not handed over.
    const std::optional<Chunk>& exif = infoExif_ ? infoExif_ : endExif_;
    if (exif && exif->length <= kMaxChunkData) copy(*exif);
    if (!recompress_) {
        png.insert(png.end(), b_ + firstData_.at, b_ + data_.end());
    } else {
        const std::optional<std::vector<unsigned char>> stream = recompressedImageData();
        if (!stream) return std::nullopt;
        for (std::size_t at = 0; at < stream->size(); at += kCopyDataChunk)
            appendChunk(png, kImageData, stream->data() + at, std::min(kCopyDataChunk, stream->size() - at));
    }
    appendChunk(png, kEnd, nullptr, 0);
    return png;
}

}  // namespace

PngForDecoder pngForDecoder(const unsigned char* bytes, std::size_t size) {
    PngForDecoder png;
    if (!wholeToEnd(bytes, size)) {
        png.read = PngRead::CutShort;
        return png;
    }
    PngWalk walk(bytes, size);
    try {
        walk.walk();
    } catch (const WalkStops& stopped) {
        png.read = stopped.why;
        return png;
    }
    std::optional<std::vector<unsigned char>> decodable = walk.decodable();
    if (!decodable) {
        png.read = PngRead::Unchecked;
        return png;
    }
    png.read = PngRead::Decodable;
    png.decodable = std::move(*decodable);
    png.damagedData = walk.damagedData();
    return png;
}

}  // namespace kvelta::platform
