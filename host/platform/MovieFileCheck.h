// MovieFileCheck: whether a movie the movie writer has just finished is
// whole by its container's own structure, and whether its first frame
// decodes. The library's own (the movie writer's check of a finished
// movie); not installed.
//
// WHAT THIS MODULE REPRESENTS
//   A muxer writes the end of its file last: the index and the sizes and
//   counts of its header, rewritten in place. On a disk that fills while it
//   writes them, every frame may be in the file while its end is not, and
//   FFmpeg's muxers say nothing of it through OpenCV's writer. Such a movie
//   is not whole: readers that trust the index or the header see fewer
//   frames, or none (an AVI file whose header was never rewritten states a
//   count of 0 frames to OpenCV's capture and no duration to ffprobe). What
//   is checked, each only on what the file's own bytes show:
//   - AVI: its RIFF chunks tile the file (a RIFF size never written,
//     0xFFFFFFFF, or one past the end of the file is a cut), its header counts
//     every frame (the video stream header's length, and the main header's
//     total, or in an OpenDML file of more than one RIFF chunk its extended
//     header's total), and its index lists every frame (idx1, or in an
//     OpenDML file the super index of the video stream), within the file.
//   - Matroska: its Segment states its size (a muxer writing a file states
//     it at the end; a size left unknown is an end never written) and ends
//     where the file ends, and the video file reader's walk of its elements
//     (MatroskaCheck.h) finds no damage and no cut (Cues cut short).
//   - MP4 and QuickTime: its top-level boxes tile the file, and one of them
//     is the index (moov).
//   A file of another kind, or one that is none of these, is not checked
//   here (the read-back of its frames still is).
//
//   The file's bytes are read through a descriptor of its own, every size
//   checked against its parent and the file, and read at most once; a check
//   costs a read of the headers and the index, and for Matroska a walk of
//   the file (as the video file reader walks one).
//
// THREAD SAFETY
//   Any thread; shares nothing.
#pragma once

#include <string>

namespace kvelta::platform {

// What keeps the finished movie at `path` from being whole with `frames`
// frames by its container's structure ("its index lists 0 of the 60
// frames"); empty when nothing does, or when the file is of no kind checked.
std::string movieContainerFault(const std::string& path, long frames);

// True when the first frame of the video of the file at `path` decodes:
// the file's first video packets are decoded, on the calling thread, until
// one frame comes (no frame after it is decoded, none converted). Opened as
// a file only, by the demuxer of one of the containers the movie writer
// writes (AVI, Matroska, MP4 and QuickTime).
bool firstFrameDecodes(const std::string& path);

}  // namespace kvelta::platform
