// PictureExif: the EXIF orientation of a picture's EXIF block, read as the
// header reader (PictureHeader.h) and OpenCV's decoders read it. Used inside
// the host library only (not installed).
#pragma once

#include <cstddef>

namespace kvelta::platform {

// The orientation (1..8) the first directory of an EXIF block (the TIFF
// structure after a JPEG APP1 segment's "Exif\0\0", or a PNG's eXIf chunk)
// gives: tag 0x0112, its first 16-bit value, whatever type it states; 1 when
// it gives none, a value outside 1..8, or the block is not whole.
int exifOrientationOf(const unsigned char* block, std::size_t size);

}  // namespace kvelta::platform
