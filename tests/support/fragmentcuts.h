// Places to cut a fragmented MP4 (each movie fragment a moof, then the mdat
// of its samples, track after track) as a recording is cut that stopped
// being written part way: inside the first fragment's header, inside a
// later one's (its mfhd, a traf's tfhd, its last track run, the first bytes
// of its header), inside the last fragment's media data (in the video's
// samples, and, with a second track after it, in that track's samples with
// every video sample whole), and inside the fragments' random access index
// (mfra). Found from the file's boxes and the packets ffprobe lists, never
// from fixed offsets, so that any layout of FFmpeg's muxer gives its own.
#pragma once

#include "encodedclip.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kvtest {

struct FragmentCut {
    std::string place;  // what the cut lands in
    std::size_t at = 0;  // the bytes kept
    // The end of the last whole top-level box before the cut: where it lands
    // in a fragment's header, the frames of the file are those of this many
    // bytes of it (the fragments before).
    std::size_t wholeBefore = 0;
    bool inMediaData = false;  // the cut lands in media data (the frames are those ffprobe gives of the cut file)
    bool inIndex = false;      // the cut lands in the random access index after the fragments
};

// The clip the cut tables are made of: 72 H.264 pictures, a key frame every
// 12, each fragment beginning at a key frame, with AAC audio after the video
// in each fragment where `audio` is set.
EncodedClip fragmentedClip(bool audio);

// The cuts of the fragmented MP4 at `path`; empty with why where it is not
// one (no moof, fewer than three fragments).
std::vector<FragmentCut> fragmentCuts(const std::string& path, std::string& why);

// The file at `from` cut to its first `bytes` bytes, written to `to`.
bool writeHead(const std::string& from, const std::string& to, std::size_t bytes);

}  // namespace kvtest
