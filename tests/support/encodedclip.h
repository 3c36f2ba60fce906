// Labelled clips (labelledclip.h) encoded through FFmpeg's own libraries with
// the codec, container and timing a case needs: B-frames in an AVI file, an
// MP4 cut the usual way (an edit list that starts after the first frames it
// holds), an MP4 with a gap in its frames' times, a damaged H.264 stream, a
// Matroska or WebM file with an audio track interleaved and the muxer's
// options.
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
    std::string codec = "mpeg4";  // an FFmpeg encoder: "mpeg4", "libx264", "libvpx-vp9", "ffv1", ...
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

}  // namespace kvtest
