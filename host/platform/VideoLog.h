// VideoLog: what the video library says while the host library reads or
// writes a video goes to the library's log, not to standard error.
//
// WHAT THIS MODULE REPRESENTS
//   OpenCV reads and writes videos through FFmpeg, which prints its messages
//   (a truncated MP4's "moov atom not found", a damaged frame) to standard
//   error; OpenCV offers no setting of its own for one read. FFmpeg takes one
//   log callback for the whole process and offers no way to read it, so this
//   module defines FFmpeg's av_log_set_callback for the process: a host's
//   call reaches it first, is recorded, and goes on to FFmpeg. While a
//   VideoLogScope lives on any thread, FFmpeg holds the library's routing: a
//   message FFmpeg gives on a thread while a VideoLogScope lives on that
//   thread goes to the library's log (KveltaLog.h: KVLogWarning for FFmpeg's
//   errors, KVLogInfo for its warnings; like FFmpeg, it drops what is more
//   detailed than the level OpenCV sets); every other message (the host's
//   own, FFmpeg's decoder threads') goes to the callback the host set last,
//   FFmpeg's default when it set none. When the last scope ends, FFmpeg gets
//   the host's callback back: the one set last, also when the host set it
//   while scopes lived.
//
//   The host's calls reach this definition when the library comes before
//   FFmpeg's own in the process's symbol search (a host that does not link
//   FFmpeg itself, or links the library first, or links its static
//   variant). Otherwise (a host that links FFmpeg ahead of the library, or
//   opens the library with dlopen after FFmpeg) the library cannot know the
//   host's callback and does not route: FFmpeg's callback is the host's
//   alone. Once the routing has been in place, the host library stays loaded
//   until the process ends (FFmpeg's threads may still be inside it).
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
