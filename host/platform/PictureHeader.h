// PictureHeader: the size a picture file's header gives, read without
// decoding the picture.
//
// WHAT THIS MODULE REPRESENTS
//   The picture format a file is, by its first bytes, and for every format
//   this build's picture decoders read but DICOM, the size its header states:
//   PNG, JPEG, BMP, WebP, TIFF (classic and BigTIFF), JPEG 2000 (a JP2 file
//   or a bare codestream), OpenEXR, Radiance HDR, Sun raster, the Netpbm
//   family (PBM, PGM, PPM, PAM) and PFM. A picture larger than the core takes
//   is refused before it is decoded, instead of after spending the memory and
//   time of the whole picture (a file of a kilobyte can state 16000 x 16000
//   pixels), and a picture whose size cannot be read is not decoded at all.
//   Reads the file's first bytes and its header's structures only (a JPEG's
//   marker segments, a PNG's chunks before its image data and a JP2 file's
//   boxes are skipped by seeking; an OpenEXR header is read up to 1 MB).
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
// quarter turn, which the decoder applies, gives its sides swapped, and so
// does a TIFF whose orientation tag is. Nothing for a file of no picture
// format, a DICOM file, or a header cut short or not understood: such a
// picture is not to be decoded (see PictureHeader). The walk over a JPEG's
// segments, a PNG's chunks or a JP2 file's boxes gives up after 1000 of them
// (no size, or no orientation). Sides beyond an int are given as the largest
// int.
KVELTA_EXPORT std::optional<cv::Size> pictureSizeFromHeader(const std::string& path);

// What a picture file's header gives.
struct PictureHeader {
    // The picture format the file's first bytes mark: "PNG", "JPEG", "BMP",
    // "WebP", "TIFF", "JPEG 2000", "OpenEXR", "Radiance HDR", "Sun raster",
    // "Netpbm", "PFM" or "DICOM"; empty for a file that is none of them (or
    // cannot be opened), and for a path that is no regular file (a folder, a
    // named pipe or a device, which is not opened).
    std::string format;
    // The size the picture decodes to, as pictureSizeFromHeader gives it;
    // nothing for a header cut short or not understood, and for DICOM, whose
    // size is not read. The size is the one the decoder allocates: a TIFF's
    // first directory (turned by its orientation, as the decoder turns it), a
    // JPEG 2000 codestream's image area (which a JP2 file's own header must
    // match), an OpenEXR file's data window, a Radiance HDR file's resolution
    // line as its decoder finds it (after the format line the decoder
    // requires).
    std::optional<cv::Size> size;
    // Why decoding the picture would take far more memory and time than a
    // picture of its size, where the header says so: a TIFF whose tiles are
    // larger than the largest picture taken (kMaxPictureSide, rounded up to
    // 16), a JPEG 2000 codestream of more than 4096 tiles or more than 4
    // components (which the decoder sets up while reading its header).
    // Empty otherwise. Such a picture is not to be decoded.
    std::string unsafe;
};

KVELTA_EXPORT PictureHeader readPictureHeader(const std::string& path);

// The picture format a file name's extension names, as PictureHeader::format
// names it (".png" or ".PNG": "PNG"); empty for a name of no picture format.
KVELTA_EXPORT std::string pictureFormatOfName(const std::string& path);

// True for a name of a picture a folder of pictures is read for: its
// extension names a format this build decodes (DICOM, which is refused
// undecoded, is not one).
KVELTA_EXPORT bool isPictureName(const std::string& path);

}  // namespace kvelta::platform
