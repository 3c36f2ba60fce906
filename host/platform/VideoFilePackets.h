// VideoFilePackets: what a written video file holds, read back without
// decoding. The library's own (the movie writer's check of a finished
// movie); not installed.
#pragma once

#include <string>

namespace kvelta::platform {

// The video packets the file at `path` holds whole: its video stream's
// packets read through the demuxer in file order, without decoding, up to
// the first that is not whole (its data cut off by the end of the file, or
// marked corrupt); -1 when the file does not open or holds no video. What a
// written movie holds, whatever its container's header says: a muxer that
// rewrites its header's count in place at the end states every frame it was
// given even where the disk took only some of them. Opened as the video file
// reader opens a file (VideoFileReader.h: a file of the file system, never a
// protocol); costs a read of the whole file. Any thread; shares nothing.
long wholeVideoPackets(const std::string& path);

}  // namespace kvelta::platform
