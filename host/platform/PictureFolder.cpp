#include "PictureFolder.h"

#include "CameraFrame.h"
#include "PictureDecoderCheck.h"
#include "PictureExif.h"
#include "PicturePng.h"
#include "PictureRadiance.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jerror.h>
#include <jpeglib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

namespace kvelta::platform {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- JPEG ---------------------------------------------------------------------

// libjpeg's errors end the decoding (a jump back to decodeJpegInto); its
// warnings are noted, never printed.
struct QuietJpegErrors {
    jpeg_error_mgr manager{};  // first: libjpeg's pointer to it points to this record
    std::jmp_buf jump{};
    // Set before the jump that ends a picture of more scans than
    // kMaxJpegScans, which is not decoded at all.
    bool tooManyScans = false;
    // Every row has been decoded: an error after that (in what follows the
    // last scan) leaves the picture as decoded, and as damaged.
    bool allRows = false;
    // A warning of damaged data came (see noteMessage), and one came once the
    // data had ended: the decoder needed data that the file does not hold.
    bool warned = false;
    bool warnedAfterEnd = false;
    // A warning came while the data lasted.
    bool warnedBeforeEnd = false;
    // The components some scan carried (a component no scan carries decodes
    // as grey).
    bool scanned[MAX_COMPONENTS] = {};
};

// The file's bytes handed to libjpeg a few at a time. libjpeg's Huffman
// decoder takes a fast path while 512 bytes per block of a unit are at hand,
// which decodes a bad code as a zero without a word; with smaller pieces it
// takes its careful path throughout, which warns of every bad code (as it
// does of most of them where it reads a file in a stdio stream's pieces).
// Past the end of the data an end marker is made up, as libjpeg's own sources
// make one, so that a picture cut short decodes in part; that the data ended
// is noted here, not warned of.
struct PiecewiseJpegSource {
    jpeg_source_mgr manager{};  // first: libjpeg's pointer to it points to this record
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t handed = 0;  // the bytes handed over so far
    bool ended = false;      // libjpeg asked for bytes past the end of the data
};

constexpr std::size_t kJpegPiece = 256;

void startJpegSource(j_decompress_ptr) {}
void endJpegSource(j_decompress_ptr) {}

boolean fillJpegSource(j_decompress_ptr info) {
    static const JOCTET kEndMarker[2] = {0xff, JPEG_EOI};
    auto* const source = reinterpret_cast<PiecewiseJpegSource*>(info->src);
    if (source->handed < source->size) {
        const std::size_t n = std::min(kJpegPiece, source->size - source->handed);
        source->manager.next_input_byte = source->data + source->handed;
        source->manager.bytes_in_buffer = n;
        source->handed += n;
    } else {
        source->ended = true;
        source->manager.next_input_byte = kEndMarker;
        source->manager.bytes_in_buffer = sizeof kEndMarker;
    }
    return TRUE;
}

void skipJpegSource(j_decompress_ptr info, long count) {
    auto* const source = reinterpret_cast<PiecewiseJpegSource*>(info->src);
    if (count <= 0) return;
    auto n = static_cast<std::size_t>(count);
    if (n <= source->manager.bytes_in_buffer) {
        source->manager.next_input_byte += n;
        source->manager.bytes_in_buffer -= n;
        return;
    }
    n -= source->manager.bytes_in_buffer;
    source->manager.bytes_in_buffer = 0;
    if (n <= source->size - source->handed) {
        source->handed += n;
        return;
    }
    source->handed = source->size;  // skipped past the end: the made-up end marker follows
    fillJpegSource(info);
}

[[noreturn]] void jumpOut(j_common_ptr info) { std::longjmp(reinterpret_cast<QuietJpegErrors*>(info->err)->jump, 1); }

// Every warning libjpeg gives marks the picture as decoded from damaged data
// (corrupt entropy-coded data, a scan's data ending early, bytes where a
// marker belongs, a progression out of order, an unknown colour transform),
// but an unknown JFIF version, which tells only of the file's description;
// libjpeg's own count of warnings is kept as its emitter keeps it.
void noteMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    auto* const errors = reinterpret_cast<QuietJpegErrors*>(info->err);
    ++errors->manager.num_warnings;
    if (errors->manager.msg_code == JWRN_JFIF_MAJOR) return;
    errors->warned = true;
    const auto* const source =
        reinterpret_cast<const PiecewiseJpegSource*>(reinterpret_cast<j_decompress_ptr>(info)->src);
    if (source->ended) errors->warnedAfterEnd = true;
    else errors->warnedBeforeEnd = true;
}

void sayNothing(j_common_ptr) {}

// The most scans of a progressive JPEG decoded. Each scan is a pass over the
// whole picture's coefficients however few bytes it takes, so a small file
// of thousands of scans costs minutes (a 130 KB file of 1000 scans over
// 4096 x 4096, 18 s); encoders write about ten.
constexpr int kMaxJpegScans = 100;

// Called by libjpeg as it reads each scan (and each row): notes the
// components the scan carries, and ends the decoding (the jump back to
// decodeJpegInto) once the data has started more than kMaxJpegScans scans.
void watchScans(j_common_ptr info) {
    const auto* const decompress = reinterpret_cast<j_decompress_ptr>(info);
    auto* const errors = reinterpret_cast<QuietJpegErrors*>(info->err);
    for (int i = 0; i < decompress->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
        const jpeg_component_info* const component = decompress->cur_comp_info[i];
        if (component != nullptr && component->component_index >= 0 && component->component_index < MAX_COMPONENTS)
            errors->scanned[component->component_index] = true;
    }
    if (decompress->input_scan_number <= kMaxJpegScans) return;
    errors->tooManyScans = true;
    jumpOut(info);
}

// True when the scans read carried every part of the picture: each of its
// components, in a progressive JPEG each coefficient down to its last bit. A
// file whose data ends where its end marker belongs, with every part read and
// nothing warned of, then lacks that marker alone. Never for arithmetic
// coding, whose decoder reads past the end of its data without a word.
bool everyPartScanned(const jpeg_decompress_struct& info, const QuietJpegErrors& errors) {
    if (info.arith_code) return false;
    for (int c = 0; c < info.num_components && c < MAX_COMPONENTS; ++c) {
        if (!errors.scanned[c]) return false;
        if (!info.progressive_mode) continue;
        if (info.coef_bits == nullptr) return false;
        for (int k = 0; k < DCTSIZE2; ++k)
            if (info.coef_bits[c][k] != 0) return false;
    }
    return true;
}

// A row of CMYK (libjpeg's, from a CMYK or YCCK file) as BGR, as OpenCV's
// decoder converts it.
void cmykRowToBgr(const JSAMPLE* cmyk, unsigned char* bgr, int width) {
    for (int x = 0; x < width; ++x, cmyk += 4, bgr += 3) {
        const int k = cmyk[3];
        bgr[2] = static_cast<unsigned char>(k - ((255 - cmyk[0]) * k >> 8));
        bgr[1] = static_cast<unsigned char>(k - ((255 - cmyk[1]) * k >> 8));
        bgr[0] = static_cast<unsigned char>(k - ((255 - cmyk[2]) * k >> 8));
    }
}

// How far decodeJpegInto came: the picture decoded, refused (not to be
// decoded by any decoder), or stopped by an error of libjpeg's, which
// OpenCV's decoder stops at too.
enum class JpegRead { Decoded, Refused, Failed };

// Decodes the JPEG `info` reads into `image` (8-bit BGR, as OpenCV's JPEG
// decoder asks libjpeg for it, or converts it from CMYK), sets `orientation`
// to the EXIF orientation of the file's first APP1 segment and `everyPart` as
// everyPartScanned tells it. Refused for a picture whose frame header states
// a size over the limit (whatever a header reader made of the file) or of
// more than kMaxJpegScans scans.
// No object with a destructor lives in this function's frame across the
// jump back from an error.
JpegRead decodeJpegInto(jpeg_decompress_struct& info, QuietJpegErrors& errors, cv::Mat& image, int& orientation,
                        bool& everyPart) {
    if (setjmp(errors.jump) != 0) {
        if (errors.tooManyScans) return JpegRead::Refused;
        if (!errors.allRows) return JpegRead::Failed;
        errors.warned = true;  // as OpenCV's decoder, which keeps the rows too
        return JpegRead::Decoded;
    }
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    for (jpeg_saved_marker_ptr m = info.marker_list; m != nullptr; m = m->next) {
        if (m->marker != JPEG_APP0 + 1) continue;
        if (m->data_length > 6) orientation = exifOrientationOf(m->data + 6, m->data_length - 6);
        break;  // the first APP1 segment only, as the decoders read it
    }
    if (info.image_width > static_cast<JDIMENSION>(kMaxPictureSide) ||
        info.image_height > static_cast<JDIMENSION>(kMaxPictureSide))
        return JpegRead::Refused;
    const bool cmyk = info.num_components == 4;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    image.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
    // A CMYK row, in libjpeg's memory (freed with the decompressor, also after a jump).
    const JSAMPARRAY cmykRow = cmyk ? (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                                info.output_width * 4, 1)
                                    : nullptr;
    while (info.output_scanline < info.output_height) {
        unsigned char* const bgr = image.ptr<unsigned char>(static_cast<int>(info.output_scanline));
        JSAMPROW row = cmyk ? cmykRow[0] : bgr;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) return JpegRead::Failed;
        if (cmyk) cmykRowToBgr(cmykRow[0], bgr, image.cols);
    }
    everyPart = everyPartScanned(info, errors);  // before finishing, which frees libjpeg's record of the scans
    errors.allRows = true;
    jpeg_finish_decompress(&info);
    return JpegRead::Decoded;
}

// The picture turned by its EXIF orientation, as OpenCV's decoding turns it.
void applyExifOrientation(int orientation, cv::Mat& image) {
    switch (orientation) {
    case 2: cv::flip(image, image, 1); break;
    case 3: cv::flip(image, image, -1); break;
    case 4: cv::flip(image, image, 0); break;
    case 5: cv::transpose(image, image); break;
    case 6:
        cv::transpose(image, image);
        cv::flip(image, image, 1);
        break;
    case 7:
        cv::transpose(image, image);
        cv::flip(image, image, -1);
        break;
    case 8:
        cv::transpose(image, image);
        cv::flip(image, image, 0);
        break;
    default: break;
    }
}

// What a JPEG's decoding tells of its data: warnings mark it as damaged, and
// those that came once the data had ended as cut short (the decoder needed
// what the file does not hold). Data that ended with nothing warned of lacks
// only its end marker: whole where every part of the picture was read, and
// otherwise said as lacking it, since what else may be missing cannot be told
// (a progressive JPEG cut between two scans decodes with no warning).
void noteJpegDamage(const QuietJpegErrors& errors, bool ended, bool everyPart, DecodedPicture& picture) {
    picture.damaged = errors.warned;
    picture.cutShort = ended && errors.warnedAfterEnd;
    if (ended && !errors.warned && !everyPart) {
        picture.damaged = true;
        picture.noEndMarker = true;
    }
}

// A JPEG's data (`size` bytes at `data`) decoded by libjpeg, its warnings
// kept; an empty picture where it is refused or libjpeg stops at an error.
// `onlyPastTheEnd`: warnings came, every one once the data had ended.
DecodedPicture decodeJpegData(const unsigned char* data, std::size_t size, bool& onlyPastTheEnd) {
    jpeg_decompress_struct info{};
    QuietJpegErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpOut;
    errors.manager.emit_message = noteMessage;
    errors.manager.output_message = sayNothing;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = watchScans;
    PiecewiseJpegSource source{};
    source.manager.init_source = startJpegSource;
    source.manager.fill_input_buffer = fillJpegSource;
    source.manager.skip_input_data = skipJpegSource;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = endJpegSource;
    source.data = data;
    source.size = size;
    jpeg_create_decompress(&info);
    info.progress = &progress;
    info.src = &source.manager;
    DecodedPicture picture;
    int orientation = 1;
    bool everyPart = false;
    const JpegRead read = decodeJpegInto(info, errors, picture.image, orientation, everyPart);
    jpeg_destroy_decompress(&info);
    if (read != JpegRead::Decoded) return DecodedPicture{};
    applyExifOrientation(orientation, picture.image);
    noteJpegDamage(errors, source.ended, everyPart, picture);
    onlyPastTheEnd = errors.warnedAfterEnd && !errors.warnedBeforeEnd;
    return picture;
}

// A JPEG decoded by libjpeg (decodeJpegData). A file that ends in zero bytes
// where its end marker belongs (one of a size set before it was written,
// written short of it) makes libjpeg warn of them as bytes before a marker,
// once the data has ended; so does one cut short and filled with zeros,
// whose lower rows decode from them. Where that was the only warning, the
// file is read again without its zeros: where its picture needed none of
// them, that lacks only its end marker, and is what the file holds.
DecodedPicture decodeJpeg(const std::vector<unsigned char>& bytes) {
    bool onlyPastTheEnd = false;
    DecodedPicture picture = decodeJpegData(bytes.data(), bytes.size(), onlyPastTheEnd);
    if (picture.image.empty() || !onlyPastTheEnd || bytes.back() != 0) return picture;
    std::size_t data = bytes.size();
    while (data > 0 && bytes[data - 1] == 0) --data;
    bool unpaddedOnlyPastTheEnd = false;
    DecodedPicture unpadded = decodeJpegData(bytes.data(), data, unpaddedOnlyPastTheEnd);
    if (unpadded.image.empty() || (unpadded.damaged && !unpadded.noEndMarker)) return picture;
    return unpadded;
}

bool isJpeg(const std::vector<unsigned char>& b) { return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff; }

// --- OpenCV's decoders ------------------------------------------------------

cv::Mat openCvDecoded(const std::vector<unsigned char>& bytes) {
    try {
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};  // a picture the decoder refuses
    }
}

// --- PNG ----------------------------------------------------------------------

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool isPng(const std::vector<unsigned char>& b) {
    return b.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, b.begin());
}

// A PNG decoded by libpng directly (PicturePng.h), turned by its EXIF
// orientation; decoded from damaged data where libpng warned of its image
// data. One libpng stops at, or that is cut short, gives no picture.
DecodedPicture decodePng(const std::vector<unsigned char>& bytes) {
    DecodedPicture picture;
    PngPicture png = decodePngPicture(bytes.data(), bytes.size());
    picture.cutShort = png.read == PngRead::CutShort;
    picture.corrupt = png.read == PngRead::Damaged;
    if (png.read != PngRead::Decoded) return picture;
    picture.image = std::move(png.image);
    applyExifOrientation(png.orientation, picture.image);
    picture.damaged = png.damagedData;
    return picture;
}

// --- Radiance HDR ---------------------------------------------------------------

bool isRadianceHdr(const std::vector<unsigned char>& b) {
    const auto startsWith = [&](const char* magic) {
        const std::size_t n = std::strlen(magic);
        return b.size() >= n && std::memcmp(b.data(), magic, n) == 0;
    };
    return startsWith("#?RGBE") || startsWith("#?RADIANCE");
}

// What OpenCV's Radiance HDR decoder makes of a picture's pixel data.
enum class RadianceData { Whole, Corrupt, CutShort };

// The pixel data `data` (`size` bytes, after the header) of a picture of
// `width` x `height`, walked as OpenCV's decoder reads it: scanlines of four
// bytes a pixel, or run-length encoded ones (each starting 2, 2 and its
// width, then each of its four channels as runs of one value or of literal
// bytes, none running past the scanline's end); a scanline that does not
// start so, and every picture less than 8 or more than 32767 pixels wide, is
// read with the rest of the picture as four bytes a pixel. The decoder fails
// (and leaves its file open, saying so on standard error) wherever the data
// runs out or breaks these rules; so it is never given such data.
RadianceData walkRadiancePixels(const unsigned char* data, std::size_t size, int width, int height) {
    std::size_t at = 0;
    const auto flat = [&](std::uint64_t pixels) {
        return (size - at) / 4 >= pixels ? RadianceData::Whole : RadianceData::CutShort;
    };
    const auto pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
    if (width < 8 || width > 0x7fff) return flat(pixels);
    for (int row = 0; row < height; ++row) {
        if (size - at < 4) return RadianceData::CutShort;
        const unsigned char* const start = data + at;
        at += 4;
        if (start[0] != 2 || start[1] != 2 || (start[2] & 0x80) != 0)
            return flat(pixels - static_cast<std::uint64_t>(row) * static_cast<std::uint64_t>(width) - 1);
        if (((start[2] << 8) | start[3]) != width) return RadianceData::Corrupt;
        for (int channel = 0; channel < 4; ++channel) {
            for (int left = width; left > 0;) {
                if (size - at < 2) return RadianceData::CutShort;
                const int first = data[at];
                at += 2;
                const int count = first > 128 ? first - 128 : first;
                if (count == 0 || count > left) return RadianceData::Corrupt;
                left -= count;
                if (first > 128) continue;  // a run of one value
                const auto literal = static_cast<std::size_t>(count - 1);  // after the one read with the count
                if (size - at < literal) return RadianceData::CutShort;
                at += literal;
            }
        }
    }
    return RadianceData::Whole;
}

// A Radiance HDR picture decoded by OpenCV, where its header gives a size
// within the limit and its pixel data is whole; otherwise empty (`cutShort`:
// its data ends before its picture does), and OpenCV's decoder never reads
// it.
DecodedPicture decodeRadianceHdr(const std::vector<unsigned char>& bytes) {
    DecodedPicture picture;
    const std::optional<RadianceHeader> header = radianceHeaderOf(bytes.data(), bytes.size());
    if (!header || !withinPictureLimit(header->size)) return picture;
    const RadianceData data = walkRadiancePixels(bytes.data() + header->dataAt, bytes.size() - header->dataAt,
                                                 header->size.width, header->size.height);
    if (data != RadianceData::Whole) {
        picture.cutShort = data == RadianceData::CutShort;
        picture.corrupt = data == RadianceData::Corrupt;
        return picture;
    }
    picture.image = openCvDecoded(bytes);
    return picture;
}

// --- Files ----------------------------------------------------------------------

// An open file descriptor, closed when it goes.
struct FileDescriptor {
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    const int fd;
};

// The system's words for an error number (thread-safe, unlike strerror).
std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// --- Lines ----------------------------------------------------------------------

std::string sizeText(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

}  // namespace

bool pictureNameBefore(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (!isDigit(a[i]) || !isDigit(b[j])) {
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
            continue;
        }
        // Two numbers: by their value (their digits after leading zeros,
        // the shorter the smaller).
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        const std::size_t aFrom = i, bFrom = j;
        while (i < a.size() && isDigit(a[i])) ++i;
        while (j < b.size() && isDigit(b[j])) ++j;
        if (i - aFrom != j - bFrom) return i - aFrom < j - bFrom;
        const int c = a.compare(aFrom, i - aFrom, b, bFrom, j - bFrom);
        if (c != 0) return c < 0;
    }
    if (i < a.size() || j < b.size()) return j < b.size() && i >= a.size();
    return a < b;  // equal as numbers ("01" and "1"): in byte order
}

DecodedPicture decodePicture(const std::vector<unsigned char>& bytes) {
    if (isJpeg(bytes)) return decodeJpeg(bytes);
    if (isRadianceHdr(bytes)) return decodeRadianceHdr(bytes);
    if (isPng(bytes)) return decodePng(bytes);
    // A BMP, Netpbm, PAM or PFM picture whose decoder would fail on it is not
    // handed to it (see PictureDecoderCheck.h).
    DecodedPicture picture;
    const std::optional<DecoderRead> read = openCvDecoderRead(bytes.data(), bytes.size());
    if (read && *read != DecoderRead::Readable) {
        picture.cutShort = *read == DecoderRead::CutShort;
        picture.corrupt = *read == DecoderRead::Damaged;
        return picture;
    }
    picture.image = openCvDecoded(bytes);
    return picture;
}

std::string unreadablePictureText(const std::string& path, const DecodedPicture& decoded) {
    const char* const why = decoded.cutShort ? " (cut short)" : decoded.corrupt ? " (damaged)" : "";
    return "'" + path + "' is not a readable picture" + why;
}

std::string notAPictureFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        struct stat link {};
        if (error == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return "'" + path + "' is not a readable picture (a symbolic link whose target is missing)";
        return "'" + path + "' cannot be read: " + errorText(error);
    }
    if (S_ISREG(status.st_mode)) return "";
    const char* const kind = S_ISDIR(status.st_mode)                               ? "a folder"
                             : S_ISFIFO(status.st_mode)                            ? "a named pipe"
                             : S_ISSOCK(status.st_mode)                            ? "a socket"
                             : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode) ? "a device"
                                                                                   : "not a file";
    return "'" + path + "' is not a readable picture (" + kind + ")";
}

bool readPictureFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& why) {
    bytes.clear();
    why = notAPictureFile(path);
    if (!why.empty()) return false;
    // Not waiting on a named pipe put in the file's place since it was looked at.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) {
        why = "'" + path + "' cannot be read: " + errorText(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why = "'" + path + "' is not a readable picture (not a file)";
        return false;
    }
    const auto tooLarge = [&](std::uintmax_t size) {
        why = "'" + path + "' is " + std::to_string(size) + " bytes, larger than any picture the core takes";
        bytes.clear();
        return false;
    };
    const auto size = static_cast<std::uintmax_t>(status.st_size);
    if (size > kMaxPictureFileBytes) return tooLarge(size);
    bytes.reserve(static_cast<std::size_t>(size));
    unsigned char chunk[65536];
    while (true) {
        const ssize_t n = ::read(file.fd, chunk, sizeof chunk);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            why = "'" + path + "' cannot be read: " + errorText(errno);
            bytes.clear();
            return false;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxPictureFileBytes)  // grew while read
            return tooLarge(bytes.size() + static_cast<std::size_t>(n));
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

PictureDamage::PictureDamage(std::string folder) : folder_(std::move(folder)) {}

std::string PictureDamage::add(long frame, bool leftOut, std::string why) {
    notes_.push_back(Note{frame, leftOut, why});
    const std::string what = leftOut ? "was left out" : "was decoded from damaged data";
    if (folder_.empty()) return "the picture " + what + ": " + why;
    return "frame " + std::to_string(frame) + " of the folder '" + folder_ + "' " + what + ": " + why;
}

std::string PictureDamage::leftOut(long frame, const std::string& why) { return add(frame, true, why); }

std::string PictureDamage::leftOutForSize(long frame, const std::string& path, cv::Size size, cv::Size first) {
    return add(frame, true,
               "'" + path + "' is " + sizeText(size) + " pixels, not the " + sizeText(first) +
                   " of the folder's first picture");
}

std::string PictureDamage::decodedFromDamage(long frame, const std::string& path, bool cutShort) {
    return add(frame, false, "'" + path + (cutShort ? "' ends before its picture does" : "' holds corrupt data"));
}

std::string PictureDamage::decodedFromDamage(long frame, const std::string& path, const DecodedPicture& decoded) {
    if (decoded.noEndMarker && !decoded.cutShort) return add(frame, false, "'" + path + "' lacks its end marker");
    return decodedFromDamage(frame, path, decoded.cutShort);
}

std::string PictureDamage::text(long before) const {
    std::string line;
    for (const bool leftOut : {true, false}) {
        long count = 0;
        const Note* first = nullptr;
        for (const Note& n : notes_) {
            if (n.leftOut != leftOut || (before >= 0 && n.frame >= before)) continue;
            if (count++ == 0) first = &n;
        }
        if (first == nullptr) continue;
        const std::string what = leftOut ? "left out" : "decoded from damaged data";
        std::string part;
        if (folder_.empty()) {
            part = "the picture was " + what + ": " + first->why;
        } else {
            part = std::to_string(count) + (count == 1 ? " picture" : " pictures") + " of the folder '" + folder_ +
                   "' " + (count == 1 ? "was " : "were ") + what + (count == 1 ? ", at frame " : ", the first at frame ") +
                   std::to_string(first->frame) + ": " + first->why;
        }
        line += (line.empty() ? "" : "; ") + part;
    }
    return line;
}

}  // namespace kvelta::platform
