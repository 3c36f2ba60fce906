#include "PictureFolder.h"

#include "CameraFrame.h"
#include "PictureExif.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <utility>

namespace kvelta::platform {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- JPEG ---------------------------------------------------------------------

// libjpeg's errors end the decoding (a jump back to decodeJpegInto); its
// warnings are counted, never printed.
struct QuietJpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    // Set before the jump that ends a picture of more scans than
    // kMaxJpegScans, which is not decoded at all.
    bool tooManyScans = false;
    // Warnings that mark the pixels decoded so far as not what was recorded,
    // and whether the data ended before the picture did; counted until the
    // last row is decoded (a file whose data ends after its last row is
    // whole in every pixel).
    bool counting = true;
    bool damaged = false;
    bool endOfData = false;
};

[[noreturn]] void jumpOut(j_common_ptr info) { std::longjmp(reinterpret_cast<QuietJpegErrors*>(info->err)->jump, 1); }

void noteMessage(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    auto* const errors = reinterpret_cast<QuietJpegErrors*>(info->err);
    if (!errors->counting) return;
    switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:  // the data ended: libjpeg goes on with grey
        errors->endOfData = true;
        errors->damaged = true;
        break;
    case JWRN_HIT_MARKER:  // a scan's data ended before its picture did
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:  // a restart marker missing: rows lost
        errors->damaged = true;
        break;
    default:  // about the file's description (an unknown JFIF version, an ICC marker), not its pixels
        break;
    }
}

void sayNothing(j_common_ptr) {}

// The most scans of a progressive JPEG decoded. Each scan is a pass over the
// whole picture's coefficients however few bytes it takes, so a small file
// of thousands of scans costs minutes (a 130 KB file of 1000 scans over
// 4096 x 4096, 18 s); encoders write about ten.
constexpr int kMaxJpegScans = 100;

// Ends the decoding (the jump back to decodeJpegInto) once the data has
// started more than kMaxJpegScans scans.
void limitScans(j_common_ptr info) {
    const auto* const decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (decompress->input_scan_number <= kMaxJpegScans) return;
    auto* const errors = reinterpret_cast<QuietJpegErrors*>(info->err);
    errors->tooManyScans = true;
    jumpOut(info);
}

// How far decodeJpegInto came: the picture decoded, left to OpenCV's
// decoder, refused (not to be decoded by any decoder), or stopped by an
// error of libjpeg's.
enum class JpegRead { Decoded, NotHandled, Refused, Failed };

// Decodes `bytes` into `image` (8-bit BGR, as OpenCV's JPEG decoder asks
// libjpeg for it) and sets `orientation` to the EXIF orientation of the
// file's first APP1 segment. Refused for a picture whose frame header
// states a size over the limit (whatever a header reader made of the file)
// or of more than kMaxJpegScans scans; NotHandled for a picture of four
// components (CMYK or YCCK, which OpenCV converts itself).
// No object with a destructor lives in this function's frame across the
// jump back from an error.
JpegRead decodeJpegInto(jpeg_decompress_struct& info, QuietJpegErrors& errors, const std::vector<unsigned char>& bytes,
                        cv::Mat& image, int& orientation) {
    if (setjmp(errors.jump) != 0) return errors.tooManyScans ? JpegRead::Refused : JpegRead::Failed;
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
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
    if (info.num_components == 4) return JpegRead::NotHandled;
    info.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&info);
    image.create(static_cast<int>(info.output_height), static_cast<int>(info.output_width), CV_8UC3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.ptr<unsigned char>(static_cast<int>(info.output_scanline));
        if (jpeg_read_scanlines(&info, &row, 1) != 1) return JpegRead::Failed;
    }
    errors.counting = false;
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

// A JPEG decoded by libjpeg, its warnings kept (an empty picture where it
// is refused); nothing where OpenCV is to decode it (four components, or an
// error libjpeg stops at, which OpenCV's decoder stops at too).
std::optional<DecodedPicture> decodeJpeg(const std::vector<unsigned char>& bytes) {
    jpeg_decompress_struct info{};
    QuietJpegErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpOut;
    errors.manager.emit_message = noteMessage;
    errors.manager.output_message = sayNothing;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = limitScans;
    jpeg_create_decompress(&info);
    info.progress = &progress;
    DecodedPicture picture;
    int orientation = 1;
    const JpegRead read = decodeJpegInto(info, errors, bytes, picture.image, orientation);
    jpeg_destroy_decompress(&info);
    if (read == JpegRead::Refused) return DecodedPicture{};
    if (read != JpegRead::Decoded) return std::nullopt;
    applyExifOrientation(orientation, picture.image);
    picture.damaged = errors.damaged;
    picture.cutShort = errors.endOfData;
    return picture;
}

bool isJpeg(const std::vector<unsigned char>& b) { return b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff; }

// --- PNG ----------------------------------------------------------------------

const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool isPng(const std::vector<unsigned char>& b) {
    return b.size() >= 8 && std::equal(kPngSignature, kPngSignature + 8, b.begin());
}

// A PNG without the chunks that only describe the picture (colour profile,
// gamma, chromaticities, sRGB intent, text): OpenCV's decoding gives the same
// pixels without them. Nothing for a PNG cut short (a chunk header or a
// chunk's data running past the end of the file, or no end chunk).
std::optional<std::vector<unsigned char>> withoutPngSideChunks(const std::vector<unsigned char>& bytes) {
    static const char* const kSideChunks[] = {"iCCP", "sRGB", "gAMA", "cHRM", "tEXt", "zTXt", "iTXt"};
    std::vector<unsigned char> kept(bytes.begin(), bytes.begin() + 8);
    std::size_t at = 8;
    while (at < bytes.size()) {
        if (bytes.size() - at < 12) return std::nullopt;
        const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                                   (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
        if (length > bytes.size() - at - 12) return std::nullopt;
        const std::size_t whole = length + 12;  // length, type, data, CRC
        const char* type = reinterpret_cast<const char*>(&bytes[at + 4]);
        const bool side = std::any_of(std::begin(kSideChunks), std::end(kSideChunks),
                                      [&](const char* t) { return std::memcmp(type, t, 4) == 0; });
        if (!side)
            kept.insert(kept.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + whole));
        at += whole;
        if (std::memcmp(type, "IEND", 4) == 0) return kept;
    }
    return std::nullopt;
}

cv::Mat openCvDecoded(const std::vector<unsigned char>& bytes) {
    try {
        return cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return {};  // a picture the decoder refuses
    }
}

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
    if (isJpeg(bytes)) {
        if (std::optional<DecodedPicture> jpeg = decodeJpeg(bytes)) return std::move(*jpeg);
    } else if (isPng(bytes)) {
        const std::optional<std::vector<unsigned char>> decodable = withoutPngSideChunks(bytes);
        DecodedPicture picture;
        if (!decodable) {
            picture.cutShort = true;
            return picture;
        }
        picture.image = openCvDecoded(*decodable);
        return picture;
    }
    DecodedPicture picture;
    picture.image = openCvDecoded(bytes);
    return picture;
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
