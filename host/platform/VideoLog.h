// VideoLog: what the video library says while the host library reads or
// writes a video goes to the library's log, not to standard error.
//
// WHAT THIS MODULE REPRESENTS
//   OpenCV reads and writes videos through FFmpeg, which prints its messages
//   (a truncated MP4's "moov atom not found", a damaged frame) to standard
//   error; OpenCV offers no setting of its own for one read. FFmpeg takes one
//   log callback for the whole process, so the library sets it, once, the
//   first time a VideoLogScope is made: a message FFmpeg gives on a thread
//   while a VideoLogScope lives on that thread goes to the library's log
//   (KveltaLog.h: KVLogWarning for FFmpeg's errors, KVLogInfo for its
//   warnings; like FFmpeg, it drops what is more detailed than the level
//   OpenCV sets); every other message goes to FFmpeg's own default output,
//   as it did before. What FFmpeg's decoder threads say about a damaged
//   video is such an "other" message. A host that sets its own FFmpeg callback after the
//   library's first video keeps its own. Once set, the callback points into
//   the host library, so the library stays loaded until the process ends.
//
// THREAD SAFETY
//   Any thread; a scope belongs to the thread that made it.
#pragma once

namespace kvelta::platform {

// Lives around one call into OpenCV's video reading or writing.
class VideoLogScope {
public:
    VideoLogScope();
    ~VideoLogScope();
    VideoLogScope(const VideoLogScope&) = delete;
    VideoLogScope& operator=(const VideoLogScope&) = delete;
};

}  // namespace kvelta::platform
