// PictureRadiance: a Radiance HDR file's header, read as OpenCV's decoder
// reads it: by the header reader (PictureHeader.h), for the size, and by the
// picture decoding (PictureFolder.h), which checks the pixel data after it
// before the decoder reads it. Used inside the host library only (not
// installed).
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>

namespace kvelta::platform {

// The header's pieces read at most: the decoder reads it in pieces of at most
// 127 bytes, each ending at a line's end; the header ends at the first piece
// that is empty (a line of nothing, or one that starts with a null byte), one
// piece before it must be "FORMAT=32-bit_rle_rgbe" and its line's end alone,
// and the piece after it gives the size as "-Y height +X width". The numbers
// are read as the C library reads a "%d": after any white space, a sign, then
// digits, taken as a long (the largest one when there are more digits) cut to
// an int.
constexpr int kMaxHdrHeaderPieces = 1000;

// What the header gives: the picture's size, and where its pixel data starts
// (the byte after the size line).
struct RadianceHeader {
    cv::Size size;
    std::size_t dataAt = 0;
};

// The header of the Radiance HDR file whose first bytes are `bytes` (`size`
// of them); nothing where the decoder would find no size of at least 1 x 1
// (or the header runs past kMaxHdrHeaderPieces pieces).
std::optional<RadianceHeader> radianceHeaderOf(const unsigned char* bytes, std::size_t size);

}  // namespace kvelta::platform
