// PictureDecoderCheck: what OpenCV's decoder of a BMP, Netpbm (PBM, PGM,
// PPM), PAM or PFM picture makes of a picture's bytes, found by reading them
// as that decoder reads them, without decoding a pixel. OpenCV's picture
// decoding writes a line on standard error itself wherever such a decoder
// fails ("imdecode_(...): can't read data"), which no setting of the process
// keeps off, so the picture decoding (PictureFolder.h) never hands it a
// picture it would fail on. Used inside the host library only (not
// installed).
//
// The check is linear in the picture's bytes: every step reads at least one
// byte, or moves by arithmetic (a BMP's run-length skips), and nothing is
// allocated for the picture's size.
#pragma once

#include <cstddef>
#include <optional>

namespace kvelta::platform {

// What the decoder OpenCV picks for a picture's bytes does with them.
enum class DecoderRead {
    // It reads them through: it decodes the picture, or gives none without a
    // word (a header it does not take, a size of 0, a BMP's run-length data
    // that runs past a row's end, which it stops at quietly).
    Readable,
    // It would need bytes past the end of the data: it fails.
    CutShort,
    // It would stop at a value the format does not allow (a Netpbm number that
    // is none, a palette of over 256 colours, a PFM scale of 0): it fails.
    Damaged,
    // It would refuse a kind of picture it does not decode (a BMP holding a
    // JPEG or PNG, a PAM of 16-bit samples with no tuple type, one of an
    // unknown tuple type or of more than 4 channels): it fails.
    Unsupported,
    // The decoder's own reading of the header gives a side over
    // kMaxPictureSide: not to be decoded, and not walked.
    TooLarge,
};

// What OpenCV's decoder makes of `bytes` (`size` of them) where the decoder
// it picks for them (by their first bytes, as OpenCV picks one) is its BMP,
// Netpbm, PAM or PFM decoder; nothing for any other picture.
std::optional<DecoderRead> openCvDecoderRead(const unsigned char* bytes, std::size_t size);

}  // namespace kvelta::platform
