// PictureFolder: the pictures of a folder as kvelta-track and the engine's
// folder camera read them: their order, each picture decoded with the damage
// its data shows, and the one line that says what a run left out or took
// from damaged data.
//
// WHAT THIS MODULE REPRESENTS
//   - Order. Names are compared as a person orders numbered frames (as
//     `ls -v` does them): a run of digits is one number, compared by its
//     value, so frame_2 comes before frame_10; the rest is compared byte by
//     byte (unlike `ls -v`, which sets extensions and punctuation apart). Names equal as
//     numbers (frame_01 and frame_1) come in byte order.
//   - Reading. Every entry of a folder named as a picture is one of its
//     pictures; one that is no regular file (a folder, a named pipe, a
//     device, a symbolic link whose target is missing) is not a readable
//     picture, told without opening it (opening a named pipe waits for a
//     writer).
//   - Decoding. A picture file's bytes decode to the 8-bit BGR picture
//     OpenCV's imread gives (IMREAD_COLOR, turned by its EXIF orientation),
//     and the decoding says what the data lacks, without a word on the
//     process's standard error: a JPEG (of any colour space, CMYK too) is
//     decoded by libjpeg directly, every warning of which (corrupt
//     entropy-coded data, bytes where a marker belongs, data that ends before
//     the picture does) marks it as decoded from damaged data, its missing
//     part grey as imread gives it; a JPEG libjpeg stops at is not decoded,
//     as imread does not decode it. A PNG is decoded by libpng directly
//     (PicturePng.h), in the same way: one cut short (a chunk running past
//     the end of the file, or no end chunk), or that libpng stops at (a wrong
//     CRC, image data that does not inflate or ends early, a bad filter
//     byte), is not decoded, as imread does not decode it; every warning
//     libpng gives of its image data (compressed data after the stream's end,
//     an inflate error after the last row) marks it as decoded from damaged
//     data, its warnings of ancillary chunks (a wrong CRC, a chunk out of
//     place) are dropped. One whose image data inflates far past its
//     picture's rows (a zlib bomb) is not decoded. A Radiance HDR, BMP,
//     Netpbm (PBM, PGM, PPM), PAM or PFM picture is read first as OpenCV's decoder of its format reads it
//     (an HDR picture's scanlines here, the others by PictureDecoderCheck.h,
//     without decoding a pixel), and one that decoder would fail on is not
//     decoded: cut short, or damaged (OpenCV's decoding says so on standard
//     error where a decoder fails, and the HDR decoder leaves a file open
//     each time). Every other picture goes to OpenCV's decoder as it is,
//     which tells no damage; where it fails on a damaged JPEG 2000, OpenEXR
//     or (rarely) TIFF picture, OpenCV's decoding says so on standard error,
//     which only decoding the picture could foresee.
//   - Damage. What a run met in a folder: pictures left out (they cannot be
//     read, or are of another size than the folder's first), each keeping
//     its frame number, and pictures decoded from damaged data, which are
//     tracked; said in one line naming the first of each, as a damaged
//     video's frames are said.
//
// STATE
//   PictureDamage holds the notes of one run; the functions hold nothing.
//
// THREAD SAFETY
//   The functions: any thread. A PictureDamage: one thread at a time.
#pragma once

#include "../KveltaExport.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kvelta::platform {

// True when the file name or path `a` comes before `b` in a folder's order:
// runs of digits compared as numbers, the rest byte by byte, names equal so
// in byte order.
KVELTA_EXPORT bool pictureNameBefore(const std::string& a, const std::string& b);

// A picture file's bytes decoded (decodePicture).
struct DecodedPicture {
    // 8-bit BGR, as imread(IMREAD_COLOR) gives it; empty when the bytes
    // decode to no picture.
    cv::Mat image;
    // The picture was decoded from damaged data (a JPEG libjpeg warned of:
    // its data ends before the picture does, its lower part grey, or is
    // corrupt; a PNG whose image data libpng warned of): parts of it may
    // not be what was recorded.
    bool damaged = false;
    // The file ends before its picture does: a JPEG decoded in part
    // (`damaged` too), or a picture of another format, which is then not
    // decoded (a PNG, or one whose decoder would need the bytes past the
    // end: a Radiance HDR, BMP, Netpbm, PAM or PFM picture).
    bool cutShort = false;
    // The file's data breaks its format where the decoder would fail on it
    // (a PNG libpng stops at, or whose image data inflates far past its
    // picture's rows; a Radiance HDR scanline whose runs pass its end, a BMP's
    // palette of over 256 colours, a Netpbm sample that is no number, a PFM
    // scale of 0): not decoded.
    bool corrupt = false;
    // A JPEG whose data ends where its end marker belongs, nothing warned
    // of, but whose scans do not show that every part of the picture came (a
    // progressive JPEG cut between two scans decodes so, as does one with a
    // short progression that lacks only its end marker; arithmetic coding
    // never shows it): `damaged` too, said only as lacking its end marker.
    // A JPEG that lacks its end marker alone, its scans showing every part of
    // the picture read, is whole; so is one whose file ends in zero bytes in
    // its place, where its picture decodes whole without them.
    bool noEndMarker = false;
};

// The largest picture file read into memory to be decoded: four times an
// uncompressed 4096 x 4096 picture of four 16-bit channels, far above any
// picture the core takes.
constexpr std::uintmax_t kMaxPictureFileBytes = 512u * 1024u * 1024u;

// Decodes a picture file's bytes (a JPEG, PNG, Radiance HDR, BMP, Netpbm,
// PAM or PFM picture as said above, any other format by OpenCV). The caller
// has checked its size (PictureHeader.h); a JPEG, PNG, Radiance HDR, BMP,
// Netpbm, PAM or PFM picture is not decoded all the same (an empty image)
// where its own header, as its decoder reads it, states a side over
// kMaxPictureSide, nor a JPEG that holds over a hundred scans, each a pass
// over the whole picture (a small file that would take minutes to decode).
KVELTA_EXPORT DecodedPicture decodePicture(const std::vector<unsigned char>& bytes);

// Why the picture file `path`, decoded to no picture (`decoded`), is not
// used: "'f/x.bmp' is not a readable picture", followed by " (cut short)"
// or " (damaged)" where `decoded` says so.
KVELTA_EXPORT std::string unreadablePictureText(const std::string& path, const DecodedPicture& decoded);

// Why `path` is no picture file to read, in the words of a picture left out:
// a folder, a named pipe, a socket or a device ("'f/x.jpg' is not a readable
// picture (a folder)"), a symbolic link whose target is missing ("... (a
// symbolic link whose target is missing)"), or a path that cannot be looked
// at ("'f/x.jpg' cannot be read: Permission denied"). Empty for a regular
// file or a symbolic link to one. Nothing is opened.
KVELTA_EXPORT std::string notAPictureFile(const std::string& path);

// Reads the picture file `path` whole into `bytes`. False, `bytes` empty and
// the reason in `why`, where it is no picture file (notAPictureFile), cannot
// be opened or read ("'f/x.jpg' cannot be read: Permission denied"), or is
// larger than kMaxPictureFileBytes ("'f/x.jpg' is 629145600 bytes, larger
// than any picture the core takes"). Never waits on a named pipe.
KVELTA_EXPORT bool readPictureFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& why);

// What a run of a folder's pictures (or of one picture file) left out or
// took from damaged data, by frame number, and the lines that say it.
class KVELTA_EXPORT PictureDamage {
public:
    // `folder` names the folder in the lines; empty for one picture file.
    explicit PictureDamage(std::string folder = {});

    // Notes picture `frame` as left out, `why` saying why and naming its
    // file ("'f/b.png' is not a readable picture"); returns the line that
    // says it alone ("frame 7 of the folder 'f' was left out: ...").
    std::string leftOut(long frame, const std::string& why);
    // Notes picture `frame`, the file `path` of `size`, as left out for not
    // being of the size `first` of the folder's first picture.
    std::string leftOutForSize(long frame, const std::string& path, cv::Size size, cv::Size first);
    // Notes picture `frame`, the file `path`, as decoded from damaged data
    // (`cutShort`: its data ends before its picture does).
    std::string decodedFromDamage(long frame, const std::string& path, bool cutShort);
    // Notes picture `frame`, the file `path`, as decoded from the damaged
    // data `decoded` tells of: "'f/a.jpg' ends before its picture does",
    // "'f/a.jpg' lacks its end marker", "'f/a.jpg' holds corrupt data".
    std::string decodedFromDamage(long frame, const std::string& path, const DecodedPicture& decoded);

    // The one line on what was noted at frames below `before` (everything
    // where `before` is negative): "1 picture of the folder 'f' was left
    // out, at frame 7: 'f/b.png' is not a readable picture (cut short); 2
    // pictures of the folder 'f' were decoded from damaged data, the first
    // at frame 12: 'f/c.jpg' ends before its picture does". Empty when
    // nothing was noted there.
    std::string text(long before = -1) const;
    bool empty() const { return notes_.empty(); }

private:
    struct Note {
        long frame = 0;
        bool leftOut = false;
        std::string why;
    };
    std::string add(long frame, bool leftOut, std::string why);

    std::string folder_;
    std::vector<Note> notes_;
};

}  // namespace kvelta::platform
