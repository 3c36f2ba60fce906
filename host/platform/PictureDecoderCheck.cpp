#include "PictureDecoderCheck.h"

#include "CameraFrame.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace kvelta::platform {

namespace {

// Where a decoder stops with an error: thrown by the reading below, caught
// where a walk starts.
struct DecoderStops {
    DecoderRead why;
};

[[noreturn]] void stop(DecoderRead why) { throw DecoderStops{why}; }

// The bytes read as OpenCV's byte stream reads them (from memory, or from
// the temporary file it writes them to): little-endian words, and any read
// past the end of the data failing. Moving past the end without reading
// fails only at the next read.
class DecoderStream {
public:
    DecoderStream(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    int byte() {
        if (at_ >= size_) stop(DecoderRead::CutShort);
        return data_[at_++];
    }
    // A 16-bit word, as an int.
    int word() {
        const int low = byte();
        return low | (byte() << 8);
    }
    // A 32-bit word, as the int the stream gives (negative above INT_MAX).
    std::int32_t dword() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return static_cast<std::int32_t>(v);
    }
    // `count` bytes read at once: all of them must be there.
    void bytes(std::uint64_t count) {
        if (count > size_ - std::min(at_, size_)) stop(DecoderRead::CutShort);
        at_ += count;
    }
    void skip(std::uint64_t count) { at_ += count; }
    void seek(std::uint64_t at) { at_ = at; }
    std::uint64_t at() const { return at_; }

private:
    const unsigned char* data_;
    std::uint64_t size_;
    std::uint64_t at_ = 0;
};

// A size OpenCV's decoding takes: one of no pixels it refuses without a word
// before the decoder reads any data (as it refuses one beyond its own
// limits, which are far beyond kMaxPictureSide unless the process's settings
// lower them).
bool sizeTaken(std::int64_t width, std::int64_t height) { return width > 0 && height > 0; }

// The character classes the decoders test, by the same calls (they follow
// the process's locale as the decoders do).
bool isSpaceCode(int code) { return std::isspace(code) != 0; }
bool isDigitCode(int code) { return std::isdigit(code) != 0; }
// As a decoder testing a `char` of its buffer (negative above 127) tests it.
bool isSpaceChar(char c) { return std::isspace(c) != 0; }
bool isDigitChar(char c) { return std::isdigit(c) != 0; }

// --- BMP -------------------------------------------------------------------------

enum BmpCompression { kBmpRgb = 0, kBmpRle8 = 1, kBmpRle4 = 2, kBmpBitfields = 3 };

// A BMP's info header as the decoder reads it.
struct BmpHeader {
    std::int32_t offset = 0;  // where its pixel data starts
    std::int32_t width = 0;
    std::int32_t height = 0;  // negative: stored top-down
    int bpp = 0;              // 15 for 16-bit pixels of 5 bits a channel
    int compression = kBmpRgb;
    bool taken = false;  // a kind of BMP the decoder decodes
};

bool bmpKindTaken(std::int32_t width, std::int32_t height, int bpp, int compression) {
    if (width <= 0 || height == 0) return false;
    if ((bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24 || bpp == 32) && compression == kBmpRgb) return true;
    if ((bpp == 16 || bpp == 32) && (compression == kBmpRgb || compression == kBmpBitfields)) return true;
    return (bpp == 4 && compression == kBmpRle4) || (bpp == 8 && compression == kBmpRle8);
}

// The palette or colour masks after an info header of 36 bytes or more.
void readBmpColours(DecoderStream& s, std::int32_t coloursUsed, BmpHeader& h) {
    if (h.bpp <= 8) {
        if (coloursUsed < 0 || coloursUsed > 256) stop(DecoderRead::Damaged);
        s.bytes(static_cast<std::uint64_t>(coloursUsed == 0 ? 1 << h.bpp : coloursUsed) * 4);
    } else if (h.bpp == 16 && h.compression == kBmpBitfields) {
        const std::int32_t red = s.dword(), green = s.dword(), blue = s.dword();
        if (blue == 0x1f && green == 0x3e0 && red == 0x7c00) h.bpp = 15;
        else if (!(blue == 0x1f && green == 0x7e0 && red == 0xf800)) h.taken = false;
    } else if (h.bpp == 16 && h.compression == kBmpRgb) {
        h.bpp = 15;
    }
}

BmpHeader readBmpHeader(DecoderStream& s) {
    BmpHeader h;
    s.skip(10);
    h.offset = s.dword();
    const std::int32_t infoSize = s.dword();
    if (infoSize <= 0) stop(DecoderRead::Damaged);
    if (infoSize >= 36) {
        h.width = s.dword();
        h.height = s.dword();
        h.bpp = s.dword() >> 16;  // after the planes; arithmetic shift, as the decoder's
        const std::int32_t compression = s.dword();
        if (compression < 0 || compression > kBmpBitfields)
            stop(compression >= 4 && compression <= 6 ? DecoderRead::Unsupported : DecoderRead::Damaged);
        h.compression = compression;
        s.skip(12);
        const std::int32_t coloursUsed = s.dword();
        if (h.bpp == 32 && h.compression == kBmpBitfields && infoSize >= 56) {
            s.skip(4);
            for (int mask = 0; mask < 4; ++mask) s.dword();
            s.skip(static_cast<std::uint64_t>(infoSize) - 56);
        } else {
            s.skip(static_cast<std::uint64_t>(infoSize) - 36);
        }
        h.taken = bmpKindTaken(h.width, h.height, h.bpp, h.compression);
        if (h.taken) readBmpColours(s, coloursUsed, h);
    } else if (infoSize == 12) {  // the old core header
        h.width = s.word();
        h.height = s.word();
        h.bpp = s.dword() >> 16;
        h.taken = h.width > 0 && h.height != 0 &&
                  (h.bpp == 1 || h.bpp == 4 || h.bpp == 8 || h.bpp == 24 || h.bpp == 32);
        if (h.taken && h.bpp <= 8) s.bytes(static_cast<std::uint64_t>(1 << h.bpp) * 3);
    }
    return h;
}

// Where a BMP's run-length decoding is: pixel `x` of row `y` (rows counted
// in the order decoded).
struct RlePlace {
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// `count` pixels of one colour from `p`, running on into the next rows, as
// the decoder fills them: a fill that ends at a row's end leaves `p` at the
// next row's start; past the last row `p.y` is `height`.
void fillRun(RlePlace& p, std::int64_t count, std::int64_t width, std::int64_t height) {
    const std::int64_t to = p.y * width + p.x + count;
    p.y = std::min(to / width, height);
    p.x = p.y < height ? to % width : 0;
}

// A BMP's RLE8 or RLE4 data, walked as the decoder decodes it: runs of one
// index, stretches of literal indices (padded to an even count of bytes),
// and escapes that end a row, end the picture or move ahead. The decoder
// stops quietly (no picture) at a run or stretch that passes a row's end,
// ends where the picture ends (an RLE4 picture's end escape only ends the
// row it is in), and fails where its data ends first.
void walkBmpRunLengths(DecoderStream& s, const BmpHeader& h) {
    const bool rle8 = h.compression == kBmpRle8;
    const std::int64_t width = h.width;
    const std::int64_t height = std::abs(static_cast<std::int64_t>(h.height));
    const std::int64_t pitch = ((width * h.bpp + 7) / 8 + 3) & -4;
    const std::int64_t buffer = pitch + 32;  // the decoder's row buffer
    RlePlace p;
    bool endedRow = false;  // the last run ended at a row's end (RLE8)
    while (true) {
        const int code = s.word();
        const int count = code & 255;
        const int second = code >> 8;
        if (count != 0) {  // a run of one index
            if (p.x + count > width) return;
            if (!rle8) {
                p.x += count;  // ends at most at the row's end, without moving on
                continue;
            }
            const std::int64_t row = p.y;
            fillRun(p, count, width, height);
            endedRow = p.y != row;
            if (p.y >= height) return;
        } else if (second > 2) {  // literal indices
            if (p.x + second > width) return;
            const std::int64_t bytes = rle8 ? (second + 1) & ~1 : (((second + 1) >> 1) + 1) & ~1;
            if (bytes >= buffer) stop(DecoderRead::Damaged);
            s.bytes(static_cast<std::uint64_t>(bytes));
            p.x += second;
            endedRow = false;
        } else if (rle8) {  // end of row (0), of picture (1), a move (2)
            std::int64_t move = width - p.x;
            std::int64_t rows = height - p.y;
            if (second != 0 || !endedRow || move < width) {
                if (second == 2) {
                    move = s.byte();
                    rows = s.byte();
                }
                if (second != 0) move += rows * width;
                fillRun(p, move, width, height);
                if (p.y >= height) return;
            }
            endedRow = false;
        } else {  // RLE4: each escape ends the row, or moves along it
            std::int64_t move = width - p.x;
            if (second == 2) {
                move = s.byte();
                s.byte();  // the rows to move, which this decoder passes over
            }
            fillRun(p, move, width, height);
            if (p.y >= height) return;
        }
    }
}

DecoderRead walkBmp(DecoderStream& s) {
    const BmpHeader h = readBmpHeader(s);
    if (!h.taken || h.height == INT32_MIN) return DecoderRead::Readable;  // no picture, quietly
    const std::int64_t height = std::abs(static_cast<std::int64_t>(h.height));
    if (!sizeTaken(h.width, height)) return DecoderRead::Readable;
    if (!withinPictureLimit(cv::Size(h.width, static_cast<int>(height)))) return DecoderRead::TooLarge;
    if (h.offset < 0) return DecoderRead::Readable;
    s.seek(static_cast<std::uint64_t>(h.offset));
    if (h.compression == kBmpRle8 || h.compression == kBmpRle4) {
        walkBmpRunLengths(s, h);
        return DecoderRead::Readable;
    }
    const std::int64_t bits = h.bpp != 15 ? h.bpp : 16;
    const std::int64_t pitch = ((h.width * bits + 7) / 8 + 3) & -4;
    s.bytes(static_cast<std::uint64_t>(pitch * height));
    return DecoderRead::Readable;
}

// --- Netpbm --------------------------------------------------------------------

// A number of a Netpbm header or of its text data, as the decoder reads it:
// after white space and comments (from '#' to the end of the line), digits
// (at most `most` of them where it is not 0), and the byte after them. Any
// other byte where a number belongs, or a number over INT_MAX, stops it.
int netpbmNumber(DecoderStream& s, int most = 0) {
    int code = s.byte();
    while (!isDigitCode(code)) {
        if (code == '#') {
            do {
                code = s.byte();
            } while (code != '\n' && code != '\r');
            code = s.byte();
        } else if (isSpaceCode(code)) {
            while (isSpaceCode(code)) code = s.byte();
        } else {
            stop(DecoderRead::Damaged);
        }
    }
    std::int64_t value = 0;
    int digits = 0;
    do {
        value = value * 10 + (code - '0');
        if (value > INT_MAX) stop(DecoderRead::Damaged);
        if (most != 0 && ++digits >= most) break;
        code = s.byte();
    } while (isDigitCode(code));
    return static_cast<int>(value);
}

// PBM, PGM and PPM (P1 to P6): width, height and (but in a bitmap) the
// largest value; then the samples as text numbers (a bitmap's one digit
// each) or as bytes (a bitmap's eight pixels a byte, 16-bit samples where
// the largest value is over 255).
DecoderRead walkNetpbm(DecoderStream& s) {
    s.byte();  // 'P'
    const int kind = s.byte() - '0';
    const bool bitmap = kind == 1 || kind == 4;
    const bool text = kind <= 3;
    const std::int64_t channels = kind == 3 || kind == 6 ? 3 : 1;
    const int width = netpbmNumber(s);
    const int height = netpbmNumber(s);
    const int largest = bitmap ? 1 : netpbmNumber(s);
    if (largest > 65535) stop(DecoderRead::Damaged);
    if (!(width > 0 && height > 0 && largest > 0)) return DecoderRead::Readable;  // no picture, quietly
    if (!sizeTaken(width, height)) return DecoderRead::Readable;
    if (!withinPictureLimit(cv::Size(width, height))) return DecoderRead::TooLarge;
    const std::int64_t samples = std::int64_t{width} * height * channels;
    if (text) {
        for (std::int64_t i = 0; i < samples; ++i) netpbmNumber(s, bitmap ? 1 : 0);
        return DecoderRead::Readable;
    }
    if (bitmap) {
        s.bytes(static_cast<std::uint64_t>((std::int64_t{width} + 7) / 8 * height));
        return DecoderRead::Readable;
    }
    s.bytes(static_cast<std::uint64_t>(samples * (largest > 255 ? 2 : 1)));
    return DecoderRead::Readable;
}

// --- PAM --------------------------------------------------------------------------

// The fields of a PAM header the decoder knows.
enum class PamField { None, Comment, EndHeader, Height, Width, Depth, MaxValue, TupleType };

constexpr int kPamNameBytes = 8;
constexpr int kPamValueBytes = 255;

// One line of a PAM header, as the decoder reads it: white space (line ends
// too), then a comment to the line's end, or a field's name of at most 8
// bytes followed by white space and, unless a line end follows it, its value:
// after more white space (line ends too), up to 255 bytes to a line end, its
// trailing white space dropped. A name of more than 8 bytes, one not known,
// or a value of more than 255 bytes stops the decoder.
PamField readPamLine(DecoderStream& s, char (&value)[kPamValueBytes + 1]) {
    static const struct {
        PamField field;
        const char* name;
    } kFields[] = {{PamField::EndHeader, "ENDHDR"}, {PamField::Height, "HEIGHT"},  {PamField::Width, "WIDTH"},
                   {PamField::Depth, "DEPTH"},      {PamField::MaxValue, "MAXVAL"}, {PamField::TupleType, "TUPLTYPE"}};
    int code = 0;
    do {
        code = s.byte();
    } while (isSpaceCode(code));
    if (code == '#') {
        do {
            code = s.byte();
        } while (code != '\n' && code != '\r');
        return PamField::Comment;
    }
    char name[kPamNameBytes + 1] = {};
    int length = 0;
    for (; length < kPamNameBytes && !isSpaceCode(code); ++length) {
        name[length] = static_cast<char>(code);
        code = s.byte();
    }
    if (!isSpaceCode(code)) stop(DecoderRead::Damaged);
    PamField field = PamField::None;
    for (const auto& f : kFields)
        if (std::strncmp(f.name, name, static_cast<std::size_t>(length) + 1) == 0) {
            field = f.field;
            break;
        }
    if (field == PamField::None) stop(DecoderRead::Damaged);
    std::memset(value, 0, sizeof value);
    if (code == '\n' || code == '\r') return field;
    do {
        code = s.byte();
    } while (isSpaceCode(code));
    int size = 0;
    for (; size < kPamValueBytes && code != '\n' && code != '\r'; ++size) {
        value[size] = static_cast<char>(code);
        code = s.byte();
    }
    if (code != '\n' && code != '\r') stop(DecoderRead::Damaged);
    for (int at = size - 1; at >= 0 && isSpaceChar(value[at]); --at) value[at] = 0;
    return field;
}

// A PAM field's value as a number: an optional '-', then digits (below
// INT_MAX), then nothing; anything else stops the decoder.
int pamNumber(const char (&value)[kPamValueBytes + 1]) {
    int at = 0;
    const bool negative = value[0] == '-';
    if (negative && !isDigitChar(value[++at])) stop(DecoderRead::Damaged);
    std::uint64_t number = 0;
    for (; at < kPamValueBytes && isDigitChar(value[at]); ++at) {
        number = number * 10 + static_cast<std::uint64_t>(value[at] - '0');
        if (number >= INT_MAX) stop(DecoderRead::Damaged);
    }
    if (at < kPamValueBytes && value[at] != 0) stop(DecoderRead::Damaged);
    return negative ? -static_cast<int>(number) : static_cast<int>(number);
}

// The tuple types the decoder knows, by its numbering (0: none given).
constexpr const char* kPamTupleTypes[] = {"", "BLACKANDWHITE", "GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};

// A PAM header's fields, as the decoder reads them.
struct PamHeader {
    int width = 0, height = 0, depth = 0, largest = 0;
    int tupleType = 0;  // an index of kPamTupleTypes
    bool taken = false;  // every field the decoder needs was given
};

// Each field given once at most (a tuple type as often as wanted, the last
// one counting), up to ENDHDR; a largest value over 65535, or a tuple type
// not known, stops the decoder.
PamHeader readPamFields(DecoderStream& s) {
    PamHeader h;
    bool end = false, height = false, width = false, depth = false, largest = false;
    char value[kPamValueBytes + 1] = {};
    const auto once = [](bool& given) {
        if (given) stop(DecoderRead::Damaged);
        given = true;
    };
    while (!end) {
        switch (readPamLine(s, value)) {
        case PamField::None:
        case PamField::Comment: break;
        case PamField::EndHeader: end = true; break;
        case PamField::Height:
            once(height);
            h.height = pamNumber(value);
            break;
        case PamField::Width:
            once(width);
            h.width = pamNumber(value);
            break;
        case PamField::Depth:
            once(depth);
            h.depth = pamNumber(value);
            break;
        case PamField::MaxValue:
            once(largest);
            h.largest = pamNumber(value);
            if (h.largest > 65535) stop(DecoderRead::Damaged);
            break;
        case PamField::TupleType: {
            int found = -1;
            for (int i = 0; i < static_cast<int>(std::size(kPamTupleTypes)); ++i)
                if (std::strncmp(kPamTupleTypes[i], value, kPamValueBytes + 1) == 0) {
                    found = i;
                    break;
                }
            if (found < 0) stop(DecoderRead::Unsupported);
            h.tupleType = found;
            break;
        }
        }
    }
    h.taken = height && width && depth && largest;
    return h;
}

// PAM (P7): "P7" and a line end, the header's fields, then the samples as
// bytes (two a sample where the largest value is over 255, a byte a sample
// also where it is 1). Without a tuple type the depth and largest value must
// make one (1 channel of at most 255, or 3 of at most 255); at most 4
// channels are taken.
DecoderRead walkPam(DecoderStream& s) {
    s.byte();  // 'P'
    s.byte();  // '7'
    const int lineEnd = s.byte();
    if (lineEnd != '\n' && lineEnd != '\r') stop(DecoderRead::Damaged);
    PamHeader h = readPamFields(s);
    if (!h.taken) return DecoderRead::Readable;  // no picture, quietly
    if (h.tupleType == 0) {
        if (h.depth == 1 && h.largest == 1) h.tupleType = 1;
        else if ((h.depth == 1 || h.depth == 3) && h.largest < 256) h.tupleType = h.depth == 1 ? 2 : 4;
        else stop(DecoderRead::Unsupported);
    }
    if (h.depth < 1 || h.depth > 4) stop(DecoderRead::Unsupported);
    if (!sizeTaken(h.width, h.height)) return DecoderRead::Readable;
    if (!withinPictureLimit(cv::Size(h.width, h.height))) return DecoderRead::TooLarge;
    const std::int64_t sampleBytes = h.largest > 255 ? 2 : 1;
    s.bytes(static_cast<std::uint64_t>(std::int64_t{h.width} * h.height * h.depth * sampleBytes));
    return DecoderRead::Readable;
}

// --- PFM --------------------------------------------------------------------------

// A word of a PFM header, as the decoder reads it: up to 2048 bytes to the
// first white space (which it takes), each below 128.
std::string pfmWord(DecoderStream& s) {
    std::string word(2048, '\0');
    for (char& c : word) {
        const int code = s.byte();
        if (code >= 128) stop(DecoderRead::Damaged);
        if (isSpaceChar(static_cast<char>(code))) break;
        c = static_cast<char>(code);
    }
    return word;
}

// PFM: "PF" (colour) or "Pf" (grey) and a line end, then the width, height
// and scale as words read as the C library reads numbers, then 4 bytes a
// sample. The decoder reads every sample before it takes the scale, which
// must not be 0.
DecoderRead walkPfm(DecoderStream& s) {
    if (s.byte() != 'P') stop(DecoderRead::Damaged);
    const int kind = s.byte();
    if (kind != 'f' && kind != 'F') stop(DecoderRead::Damaged);
    if (s.byte() != '\n') stop(DecoderRead::Damaged);
    const int width = std::atoi(pfmWord(s).c_str());
    const int height = std::atoi(pfmWord(s).c_str());
    const double scale = std::atof(pfmWord(s).c_str());
    if (!sizeTaken(width, height)) return DecoderRead::Readable;  // no picture, quietly
    if (!withinPictureLimit(cv::Size(width, height))) return DecoderRead::TooLarge;
    const std::int64_t channels = kind == 'F' ? 3 : 1;
    s.bytes(static_cast<std::uint64_t>(std::int64_t{width} * height * channels * 4));
    if (!(std::fabs(scale) > 0.0f)) stop(DecoderRead::Damaged);
    return DecoderRead::Readable;
}

// --- Which decoder -------------------------------------------------------------------

enum class Decoder { Bmp, Netpbm, Pam, Pfm };

// The decoder OpenCV picks by a picture's first bytes (a picture shorter
// than its signature compared as if followed by spaces).
std::optional<Decoder> decoderOf(const unsigned char* b, std::size_t size) {
    const auto at = [&](std::size_t i) { return i < size ? b[i] : static_cast<unsigned char>(' '); };
    if (at(0) == 'B' && at(1) == 'M') return Decoder::Bmp;
    if (at(0) != 'P' || !isSpaceChar(static_cast<char>(at(2)))) return std::nullopt;
    if (at(1) >= '1' && at(1) <= '6') return Decoder::Netpbm;
    if (at(1) == '7') return Decoder::Pam;
    if (at(1) == 'f' || at(1) == 'F') return Decoder::Pfm;
    return std::nullopt;
}

}  // namespace

std::optional<DecoderRead> openCvDecoderRead(const unsigned char* bytes, std::size_t size) {
    const std::optional<Decoder> decoder = decoderOf(bytes, size);
    if (!decoder) return std::nullopt;
    DecoderStream s(bytes, size);
    try {
        switch (*decoder) {
        case Decoder::Bmp: return walkBmp(s);
        case Decoder::Netpbm: return walkNetpbm(s);
        case Decoder::Pam: return walkPam(s);
        case Decoder::Pfm: return walkPfm(s);
        }
    } catch (const DecoderStops& stopped) {
        return stopped.why;
    }
    return std::nullopt;
}

}  // namespace kvelta::platform
