// Labelled clips (labelledclip.h) encoded through FFmpeg's own libraries with
// the codec, container and timing a case needs: B-frames in an AVI file, an
// MP4 cut the usual way (an edit list that starts after the first frames it
// holds), an MP4 with a gap in its frames' times, a variable rate, MPEG-TS
// recordings to join, a damaged H.264 stream, a Matroska or WebM file with an
// audio track interleaved and the muxer's options, and a copy of a clip with
// one packet of its video damaged; Matroska written byte by byte with times
// FFmpeg's muxer would not write. Each frame spells the number of the
// picture it shows, so what a reader hands out as frame K can be checked
// against the picture K that FFmpeg decodes, as FFmpeg's own command-line
// tool decodes and shows it (ffmpegFrames).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kvtest {

struct EncodedClip {
    std::string codec = "mpeg4";  // an FFmpeg encoder: "mpeg4", "libx264", "ffv1", "libaom-av1", ...
    std::string tag;              // a codec tag for the container ("XVID"), or none
    int pictures = 48;            // pictures encoded, labelled 0..pictures-1
    cv::Size size{160, 120};
    int fps = 24;
    int bFrames = 0;              // B-frames between references
    int gop = 12;                 // frames from one key frame to the next
    // Pictures timed before 0: a cut whose edit list starts at picture
    // `preRoll` (the container keeps the pictures before it, for decoding).
    int preRoll = 0;
    // Pictures left out of the stream before encoding, their times with
    // them (a gap in the frames' times of a healthy file).
    std::vector<int> leftOut;
    bool faststart = false;  // an MP4's index before its data
    // A rotation stored as the stream's metadata (its display matrix), in
    // degrees clockwise as FFmpeg sets one (av_display_rotation_set; ffprobe
    // reads the matrix back counter-clockwise: "rotation of -90.00 degrees"
    // for 90, as a phone stores a portrait video); 0 for none.
    int rotation = 0;
    // The pixel format encoded, by FFmpeg's name ("yuvj420p" for the
    // full-range frames a motion-JPEG camera gives; "yuv420p" with "mjpeg"
    // for limited-range JPEG pictures, marked as such).
    std::string pixelFormat = "yuv420p";
    // A one-picture video track of this size written before the clip's own
    // (a cover stored as a track, as some files carry one; a plain colour);
    // none when empty. Neither track is marked the default.
    cv::Size coverTrack;
    // A JPEG picture attached to a Matroska file (FFmpeg gives it as a video
    // stream marked as an attached picture: cover art).
    bool attachedCover = false;
    // Sound only: the file holds a short silent audio track instead of the
    // video (with the attached cover, if any).
    bool soundOnly = false;
    // An audio track of silence beside the video, interleaved with it,
    // through this FFmpeg encoder ("mp2", "libopus", ...); none where empty.
    std::string audioCodec;
    // The muxer's own options ("write_crc32" = "0", "live" = "1", ...).
    std::vector<std::pair<std::string, std::string>> muxerOptions;
    // The pictures are labelled upright as the rotation shows them (`size`
    // with its sides swapped for a quarter turn) and stored turned the other
    // way, as a phone stores a portrait video; otherwise stored as labelled.
    bool uprightWhenShown = false;
    // The display matrix also flips the picture top to bottom (after the
    // rotation, as av_display_matrix_flip does); with uprightWhenShown, the
    // pictures are stored flipped.
    bool flippedUpsideDown = false;
    // Pictures from this one on come at twice the rate (-1: one rate).
    int fastFrom = -1;
    // The first picture's time in the container, in seconds (an MPEG-TS
    // recording made later than another).
    double startSeconds = 0;
};

// Encodes the clip into `path` (the container from its extension). False
// with the reason in `why` when FFmpeg cannot write it.
bool writeEncodedClip(const std::string& path, const EncodedClip& clip, std::string& why);

// The pictures the clip shows, in order: those a healthy reading gives as
// frames 0, 1, ... (the pictures from `preRoll` on, less those left out).
std::vector<int> shownPictures(const EncodedClip& clip);

// Healthy clips of the kinds users have that a reader can number wrong: a
// file name and the clip it holds (MPEG-4 and H.264 with B-frames in AVI
// files, an MP4 cut with an edit list, an MP4 with a gap in its times).
struct NamedClip {
    std::string file;
    EncodedClip clip;
};
std::vector<NamedClip> healthyClips();

// How one packet of a clip's video is damaged.
enum class PacketDamage {
    // Its data after the first 8 bytes (the picture's start code and the
    // first bits of its header) overwritten with noise seeded by its index.
    Noise,
    // Its second half overwritten with noise seeded by its index (the
    // picture's header whole, much of its data damaged).
    NoiseInSecondHalf,
};

// Copies the clip `from` to `to` (the container from its extension, every
// packet as it is) with packet `index` of the video (0-based, in the file's
// order) damaged `how`. False with the reason in `why`.
bool damagePacket(const std::string& from, const std::string& to, int index, PacketDamage how, std::string& why);

// Copies the MPEG-TS file `from` to `to` with `count` of its 188-byte
// transport packets left out, from the one at `fraction` of the file on: a
// broadcast or network recording that lost packets on the way. Where those
// hold a whole number of turns of the video's continuity counter (16 of its
// packets), a loss no demuxer can see, the drop takes the few packets more
// up to the next video packet, so the encoder's exact output never decides
// whether the loss shows. False with why.
bool dropTransportPackets(const std::string& from, const std::string& to, double fraction, int count,
                          std::string& why);

// Copies the MPEG-TS file `from` to `to` with the presentation and decoding
// times of its video's PES packet `index` (0-based, in the file's order)
// moved by `seconds`: one frame whose stamp alone is out of place. False with
// why.
bool shiftTransportStamp(const std::string& from, const std::string& to, int index, double seconds,
                         std::string& why);

// One frame of a Matroska file written byte by byte (writeMatroskaByHand): a
// JPEG picture (or any bytes) in a cluster of its own, at `time`
// milliseconds as the file stores it (an unsigned number: 2^64 - 2^62 is
// -2^62 to FFmpeg).
struct HandMadeFrame {
    uint64_t time = 0;
    std::string data;
};
// A motion-JPEG Matroska file of `size` with `frames`. False with why.
bool writeMatroskaByHand(const std::string& path, cv::Size size, const std::vector<HandMadeFrame>& frames,
                         std::string& why);
// A motion-JPEG Matroska file of `size` whose Segment's size is unknown:
// about `nestedBytes` of Clusters nested in each other, each a CRC-32 that
// fails, a byte that parses as no element and the next Cluster, every size
// running to the end of the nested ones, then `frames` frames (a file
// crafted to make a walk of its elements that goes back over them cost the
// square of its size before the first frame). False with why.
bool writeNestedClustersByHand(const std::string& path, cv::Size size, int frames, std::size_t nestedBytes,
                               std::string& why);
// Labelled picture `n` of `size` as JPEG bytes.
std::string labelledJpeg(int n, cv::Size size);

// Videos FFmpeg decodes to the end that a reader can number, time or end
// wrong, each written into a folder by writeHardVideos: damaged data in a
// clip of two frame rates (MP4 and Matroska), two MPEG-TS recordings joined
// (their times starting again, and an hour apart), and Matroska written by
// hand with absurd times (the first frame at -2^62 ms, the next at +2^62;
// a bad frame, then frames 10^12 ms later; one frame timed 5 s before the
// others).
struct HardVideo {
    std::string file;     // its name in the folder
    bool damaged = false;  // FFmpeg finds damage in it
    double lengthMs = 0;   // its last frame's time, played as FFmpeg's own tools play it
    cv::Size size;         // its frames' size
};
// Writes the videos into `folder`; empty with why when one cannot be written.
std::vector<HardVideo> writeHardVideos(const std::string& folder, std::string& why);

// Two MPEG-TS recordings of H.264 joined as `cat` joins them: "limited.ts"
// (limited range, yuv420p) then "full.ts" (full range, yuvj420p), each of
// `pictures` labelled pictures of `size` at 24 a second, written into
// `folder` with their join, "joined.ts". FFmpeg's decoder gives the second
// part's frames in the plain format, marked full range by their colour
// range alone. False with why.
bool writeRangeJoin(const std::string& folder, int pictures, cv::Size size, std::string& why);

// A DASH manifest (MPD) of one video representation whose one segment is
// the file `named` (a path FFmpeg's DASH demuxer follows and opens).
std::string dashManifest(const std::string& named);

// Encodes the clip into `path` (the container from its extension) with a
// second video track written before its own: the same pictures at
// `thumbnail` (a thumbnail stream, as some cameras record beside the
// video), the track marked the default where `thumbnailDefault` (neither
// otherwise). False with why.
bool writeClipWithThumbnailTrack(const std::string& path, const EncodedClip& clip, cv::Size thumbnail,
                                 bool thumbnailDefault, std::string& why);
// The size of the frames FFmpeg's own command-line tool decodes from `path`
// when told no stream (its own choice of the video); empty when it gives
// none.
cv::Size ffmpegChosenVideoSize(const std::string& path);

// The frames FFmpeg's own command-line tool decodes from `path`, in order,
// shown as it shows them (turned as its display matrix asks) and converted
// to 8-bit BGR of `size` (the size they are shown at): every frame its
// decoder gives (one decoding thread, as the reader decodes small frames),
// none added or dropped for a rate; at most `limit` (-1: all). False with
// why when the tool does not run or gives no whole frames.
bool ffmpegFrames(const std::string& path, cv::Size size, std::vector<cv::Mat>& frames, std::string& why,
                  int limit = -1);
// Copies the Matroska file `from` to `to` with `bytes` of noise (seeded by
// `seed`) from the start of its first Cluster's data: the demuxer picks up
// at the next Cluster. False where the first Cluster is smaller.
bool damageFirstCluster(const std::string& from, const std::string& to, std::size_t bytes, unsigned seed);
// Copies `from` into `to` with FFmpeg's command-line tool, every packet as
// it is, through its standard output as the muxer `format` ("matroska",
// "webm") writes to a pipe, with its limit `-t limitSeconds` (none where 0).
// False with why.
bool copyThroughPipe(const std::string& from, const std::string& to, const std::string& format, double limitSeconds,
                     std::string& why);
// The count of frames FFmpeg's ffprobe decodes from `path`'s video (-1 when
// it cannot say).
long ffprobeFrameCount(const std::string& path);

// The width and height ffprobe states for `path`'s first video stream
// (empty when it states none).
cv::Size ffprobeVideoSize(const std::string& path);

// Runs FFmpeg's own command-line tool with `arguments` (each passed as one
// argument; the tool's own options that keep it quiet and let it write over
// a file come first): a clip made from another as a user makes one
// (`-c copy` into another container, a filter that retimes the frames).
// False with the tool's first line of complaint in `why`.
bool runFfmpeg(const std::vector<std::string>& arguments, std::string& why);

// The presentation times, in seconds, of the frames ffprobe decodes from
// `path`'s video, in order (as it times them: each frame's best-effort
// time); empty when it cannot say.
std::vector<double> ffprobeFrameTimes(const std::string& path);

// The presentation times, in seconds, of the frames ffprobe decodes from
// `path`'s video, in order, as the decoder gives them with each frame (NaN
// for a frame without one; not FFmpeg's guess where they go back); empty
// when it cannot say.
std::vector<double> ffprobeFrameStamps(const std::string& path);

// The length ffprobe states for `path` (its container's duration), in
// seconds; -1 when it states none.
double ffprobeDuration(const std::string& path);

}  // namespace kvtest
