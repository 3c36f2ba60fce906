// PicturePng: a PNG read as OpenCV's PNG decoder (libpng 1.6, from memory,
// its chunks up to the image data, every row of the picture, then the
// chunks up to the end chunk) reads it, without decoding a pixel, and the
// PNG to hand that decoder instead of the file. libpng says on standard
// error whatever it finds wrong ("libpng error: IDAT: incorrect data check",
// "libpng warning: tEXt: CRC error"), which no setting of the process keeps
// off, so the picture decoding (PictureFolder.h) never hands it a PNG it
// would stop at, and hands it the others without what it would warn of.
// Used inside the host library only (not installed).
//
// What libpng does with a PNG, and so what is found here:
//   - It stops (an error: no picture) at a chunk whose type is no four
//     letters or whose length is over 2^31 - 1; at a second header chunk, or
//     one not of 13 bytes or not valid (a size of 0 or over 1000000, a bit
//     depth a colour type does not have, an unknown compression, filter or
//     interlace method); at a critical chunk (header, palette, image data,
//     end) whose CRC-32 is wrong, or one it does not know; at a second
//     palette, one of no colours in a picture of colour, a palette picture's
//     palette of a length not a multiple of 3 or over 256 colours, or none
//     before its image data; at a chunk it knows coming before the header, or
//     the end chunk before any image data; at image data that
//     does not inflate (zlib's own errors, the Adler-32 check among them,
//     where they come while it reads a row), that ends before the picture's
//     last row (the stream's end, or a chunk other than image data where more
//     is needed), or a row whose filter byte is over 4.
//   - It warns (and decodes) of every ancillary chunk it finds wrong (a
//     wrong CRC-32, a value out of range, one out of place or repeated), and
//     of image data it finds wrong after the picture's last row (an inflate
//     error there, compressed data after the stream's end, image data after
//     other chunks, a chunk of image data longer than the picture needs, more
//     rows than the picture's).
//
// The PNG handed to the decoder instead holds the header, the palette of a
// palette picture, the EXIF block OpenCV turns the picture by (the eXIf chunk
// libpng keeps), the image data and an end chunk: none of the ancillary
// chunks, which change none of the pixels OpenCV gives as 8-bit BGR (colour
// profile, gamma, transparency, text, ...). Where libpng would warn of the
// image data, the data it would inflate for the picture's rows is compressed
// again into a stream that holds them alone: the picture is decoded from the
// same bytes, as damaged.
//
// The reading is linear in the file and its picture: the image data is
// inflated through zlib into a buffer of one row of the largest picture taken
// (kMaxPictureSide), as libpng inflates it (the same pieces in, a row at a
// time out), and stops once more has come out after the last row than the
// picture's rows hold and than a megabyte (image data far larger than its
// picture, as a zlib bomb is, is not inflated to its end, as libpng would,
// saying so: the PNG is taken as damaged). Nothing is allocated for the size
// a header states.
#pragma once

#include <cstddef>
#include <vector>

namespace kvelta::platform {

// What libpng makes of a PNG's bytes.
enum class PngRead {
    // It decodes the picture (or would decode it, but for what it would warn
    // of): `decodable` holds the PNG to hand it.
    Decodable,
    // A chunk runs past the end of the data, or no end chunk comes: it would
    // need bytes past the end of the data.
    CutShort,
    // It would stop at an error: no picture.
    Damaged,
    // Its header chunk gives a side over kMaxPictureSide: not read further.
    TooLarge,
    // The check could not be made (no memory for zlib's state): not decoded.
    Unchecked,
};

struct PngForDecoder {
    PngRead read = PngRead::Unchecked;
    // The PNG to hand the decoder (Decodable).
    std::vector<unsigned char> decodable;
    // libpng would have warned of the picture's image data: decoded from
    // damaged data.
    bool damagedData = false;
};

// What libpng makes of `bytes` (`size` of them, starting with the PNG
// signature), and the PNG to hand it where it decodes them.
PngForDecoder pngForDecoder(const unsigned char* bytes, std::size_t size);

}  // namespace kvelta::platform
