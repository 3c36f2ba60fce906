// PicturePng: a PNG decoded by libpng directly, from memory, to the 8-bit
// BGR pixels OpenCV's PNG decoder gives for imread(IMREAD_COLOR), in one
// pass, with libpng's errors and warnings kept (libpng's own handlers print
// them on standard error, which no setting of the process keeps off). Used
// inside the host library only (not installed).
//
// The decoding is OpenCV 4.6's (its PngDecoder): libpng 1.6 reads the chunks
// up to the image data, the same transforms are asked for (16-bit samples
// stripped to their high byte, palettes expanded to RGB, grey of 1, 2 or 4
// bits to 8, grey to RGB, alpha and transparency dropped, RGB in BGR order,
// Adam7 passes combined), every row is read as png_read_image reads it, then
// the chunks up to the end chunk; the picture is turned by the EXIF block
// libpng keeps (before the image data, else after it), as OpenCV's EXIF
// reader reads it.
//
//   - Where libpng stops at an error (a wrong CRC of a critical chunk, a
//     chunk out of place or unknown and critical, a header it does not take,
//     image data that does not inflate or ends before the last row, a bad
//     filter byte), OpenCV gives no picture; neither does this decoding
//     (Damaged).
//   - Every warning libpng gives while it reads the picture's image data
//     (compressed data after the stream's end, bytes or an inflate error
//     after the last row, image data after other chunks) marks the picture as
//     decoded from damaged data. Warnings of ancillary chunks (a wrong CRC, a
//     value out of range, one out of place) tell nothing of the pixels and
//     are dropped.
//   - A PNG one of whose chunks runs past the end of the data, or that has no
//     end chunk, is cut short, as found by walking its chunks before libpng
//     reads it: not decoded (libpng would need bytes past the end).
//   - A header giving a side over kMaxPictureSide: not decoded (TooLarge),
//     nothing allocated for it.
//
// Memory and time stay bounded whatever the bytes: libpng allocates a row or
// two and each ancillary chunk it keeps (8 MB at most each, its default), and
// keeps one text chunk (or suggested palette) of a file, skipping the others
// with their CRCs checked. Image data whose zlib stream goes on past the
// picture's rows is inflated by libpng to its end, and a small stream can
// inflate to a thousand times its size (a zlib bomb): once libpng has been
// handed more image data since the last row began than that row can take
// (kMostImageDataAfterLastRow beyond its bytes), the stream is inflated here
// once, and where it gives more bytes after the rows than the rows hold and
// than a megabyte, the PNG is not decoded (Damaged) and libpng inflates no
// more of it. A stream that went on past the rows by less (libpng inflated
// it to its end, a thousand times that at most, and warned of it) is
// inflated here once after the decoding, and not decoded by the same rule.
// A whole PNG never comes near either: its stream ends a few bytes after its
// last row, and it is inflated once, by libpng.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

namespace kvelta::platform {

// What decoding a PNG came to.
enum class PngRead {
    // `image` holds the picture.
    Decoded,
    // A chunk runs past the end of the data, or no end chunk comes.
    CutShort,
    // libpng stops at an error (or the image data goes on far past the
    // picture's rows): no picture.
    Damaged,
    // Its header gives a side over kMaxPictureSide: not decoded.
    TooLarge,
    // No memory for libpng's state or buffers: not decoded.
    NoMemory,
};

struct PngPicture {
    PngRead read = PngRead::NoMemory;
    // 8-bit BGR, not yet turned by `orientation` (Decoded).
    cv::Mat image;
    // The EXIF orientation (1..8) OpenCV turns the picture by; 1 for none.
    int orientation = 1;
    // libpng warned while it read the picture's image data: decoded from
    // damaged data.
    bool damagedData = false;
};

// The image data libpng may be handed after the start of the picture's last
// row, beyond the bytes of the longest row of its width, before the rest of
// the stream is looked at (libpng reads it 8 KB at a time).
constexpr std::size_t kMostImageDataAfterLastRow = 16384;

// Decodes the PNG `bytes` (`size` of them, starting with the PNG signature).
PngPicture decodePngPicture(const unsigned char* bytes, std::size_t size);

// The EXIF orientation OpenCV's EXIF reader finds in `block` (`size` bytes,
// starting with the TIFF header): the entries of the first directory are
// read in order, each as its tag asks, and the reading ends at the first one
// that does not fit in the block; the first orientation entry read gives its
// 16-bit value (any value; OpenCV turns the picture only by 2 to 8). 1 where
// none is read.
int openCvExifOrientationOf(const unsigned char* block, std::size_t size);

}  // namespace kvelta::platform
