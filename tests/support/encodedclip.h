// Labelled clips (labelledclip.h) encoded through FFmpeg's own libraries with
// the codec, container and timing a case needs: B-frames in an AVI file, an
// MP4 cut the usual way (an edit list that starts after the first frames it
// holds), an MP4 with a gap in its frames' times, a damaged H.264 stream, a
// Matroska or WebM file with an audio track interleaved and the muxer's
// options, and a copy of a clip with one packet of its video damaged.
// Each frame spells the number of the picture it shows, so what a reader
// hands out as frame K can be checked against the picture K that FFmpeg
// decodes.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace kvtest {

struct EncodedClip {
    std::string codec = "mpeg4";  // an FFmpeg encoder: "mpeg4", "libx264", "ffv1", ...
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
    // degrees counter-clockwise as FFmpeg gives it; 0 for none.
    int rotation = 0;
    // The pixel format encoded, by FFmpeg's name ("yuvj420p" for the
    // full-range frames a motion-JPEG camera gives).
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

}  // namespace kvtest
