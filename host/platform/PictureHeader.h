// PictureHeader: the size a picture file's header gives, read without
// decoding the picture.
//
// WHAT THIS MODULE REPRESENTS
//   For the formats whose header states the size in a few bytes: PNG, JPEG,
//   BMP, WebP and the Netpbm family (PBM, PGM, PPM, PAM). A picture larger
//   than the core takes is refused before it is decoded, instead of after
//   spending the memory and time of the whole picture. Reads at most the
//   first few kilobytes of the file (a JPEG's marker segments and a PNG's
//   chunks before its image data are skipped by seeking).
//
// STATE
//   None.
//
// THREAD SAFETY
//   Any thread.
#pragma once

#include "../KveltaExport.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace kvelta::platform {

// The width and height the file's header gives, as the picture decodes: a
// JPEG or PNG whose EXIF orientation (a JPEG's first APP1 segment, a PNG's
// eXIf chunk before its image data; the orientation entry of the block's
// first directory, read whole inside the block, of a value 1 to 8) is a
// quarter turn, which the decoder applies, gives its sides swapped. Nothing
// for another format, or a header cut short or not understood (decoding then
// decides). The walk over a JPEG's segments or a PNG's chunks gives up after
// 1000 of them (no size, or no orientation). Sides beyond an int are given as
// the largest int.
KVELTA_EXPORT std::optional<cv::Size> pictureSizeFromHeader(const std::string& path);

}  // namespace kvelta::platform
