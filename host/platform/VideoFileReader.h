// VideoFileReader: the frames of a video file, read through FFmpeg's own
// libraries (libavformat, libavcodec), numbered and timed as FFmpeg decodes
// them, with what FFmpeg finds wrong in the file.
//
// WHAT THIS MODULE REPRESENTS
//   The one reader of video files that the engine's file camera and the
//   tools share. Frames are numbered 0..N-1 in the order the decoder gives
//   them, damaged or not: frame K is the K-th picture FFmpeg's decoder gives
//   (as ffprobe counts frames, and FFmpeg's `select=eq(n\,K)` picks them),
//   whatever the container does (edit lists, B-frames in any container, gaps
//   in the frames' times, variable rates, damage). Every frame the decoder
//   gives is numbered, and handed out in that order, except a frame left
//   out: one without pixels (said as damage) or over the size limit (said
//   as a frame that cannot be tracked, too large, not as damage). A frame
//   left out keeps its number: the frames after it count on past it.
//
//   A frame's time is its own presentation time less the first frame's
//   (frame 0 at 0 ms), never less than the time of the frame before it.
//   Where the times break (a join of two recordings whose times start again,
//   a jump of more than 10 s in a container that allows discontinuities,
//   such as MPEG-TS, a time no arithmetic holds or past 30 hours from the
//   frame before), a frame comes one frame period after the frame before, as
//   FFmpeg's own tools continue such a stream; a healthy gap (a frame left
//   out before encoding) keeps its real time, and one frame whose time alone
//   is out of place, by any amount, moves no frame after it (the decoder's
//   next frames are decoded ahead: one stamped later than the frame after
//   it comes one frame period after the frame before where the frames after
//   it, up to 8 decoded ahead, go on from the frame before; where one of
//   them passes its stamp it keeps its own time, and the frames stamped
//   before it are the ones out of place, as the pictures from before a loss
//   FFmpeg gives among those after it). No arithmetic on a file's
//   times overflows. In an AVI file whose own index is whole (AviIndex.h),
//   whose demuxer times a packet by its count of the chunks it read, each
//   packet is placed at the index entry of its position (chunks of no size
//   are places that hold no frame: a healthy gap) and each frame comes at
//   the time FFmpeg's decoder gives it from those places (the first one as
//   many chunks after its own as the decoder holds frames back; near a loss
//   never later than the stream's decoder held any frame back away from
//   damage), so frames after chunks the demuxer passed over keep their
//   places; the few the decoder still held when chunks after them were lost
//   may come a few frames off.
//
//   Damage is said where FFmpeg finds it: a packet the decoder refuses or
//   that the demuxer marks corrupt, a decoding error, a frame marked corrupt
//   or with decode error flags, a read error, or data that ends before the
//   container's index (a file cut short; in a fragmented MP4, which has no
//   index of the whole, before the end of the fragment it began, whether the
//   end cuts a fragment's header, whose file is read up to the fragment
//   before it, or its media data, the video's samples or another track's
//   alone; in an MP4 with an index, where it lists samples of the video or
//   its audio past the end; an AVI whose
//   recording stopped before its index was written). damage() tells how many
//   frames were decoded from damaged data, and where damaged data lay
//   between two frames (the frames its packets' times lie between, where
//   they are known) the time it took; the frames that time held are counted
//   only for a stream of one frame rate, as the frame slots between those two
//   frames (before frame 0, from the stream's start) less the frames given
//   later from inside that span, with the frames missing beside a frame
//   decoded from damaged data or within 16 frames of such a span (a gap in
//   the times alone is never lost frames). MPEG-TS and MPEG-PS demuxers leave out what they
//   cannot read: there a step of the video packets' decoding times past the
//   stream's pace, where FFmpeg reports damage near it (or marks a packet
//   corrupt just before it, the step not at a key frame, where a join of
//   recordings would be), is said the same way, before the first frame
//   presented after it (frames lost before the first frame given are said
//   as lost before frame 0). In an AVI file whose index is whole, the chunks
//   its demuxer passes over without a word are said as damaged data, and the
//   frames lost between frames are counted from the places: the chunks
//   holding frames between the places of two frames (whatever the rate), and
//   before the first frame's own chunk. Where the demuxer reads a position
//   the index does not list (its own reading astray) the frames from there
//   come by its count, and no more chunks are said lost.
//   Frames lost after the last frame given (the decoder refuses every
//   packet from some point on, or the demuxer stops at damage it cannot
//   pass) are counted as the file shows it held them, where damage is
//   found after that frame or the file holds frames its demuxer never
//   reached. In an AVI file whose whole index was followed to the end, the
//   index tells them: the chunks holding frames after the latest chunk a
//   frame given came from (those the demuxer passed over or never reached,
//   and those it read whose frames the decoder refused), in the chunks'
//   order. Elsewhere: the video packets read that gave no frame (each
//   carries its own time), the frames an index that lists every frame (an
//   MP4's) lists past the last packet read, a Matroska or WebM file's
//   blocks past the last packet its demuxer gave (MatroskaCheck.h), an AVI
//   file's chunks its demuxer passed over before its reading left the
//   index, and the frames whose packets an MPEG-TS or MPEG-PS demuxer lost
//   among them; at one steady rate, bytes among them that nothing can read
//   count as the frame slots up to the latest frame the file shows. Where
//   the file cannot tell what it held there (bytes nothing reads after the
//   last frame it shows, frames of no known time, a reading ended at read
//   errors with no index), the count is the least it shows, said "at
//   least". Where an index lists every frame (knownFrameCount), the line
//   counts every frame it lists that never came out, wherever it was lost.
//   A Matroska or WebM file is also said to be damaged or cut short where
//   its own structure shows it, which FFmpeg's demuxer does not say: the
//   reader walks the file's elements beside the demuxer (bytes that parse as
//   no element, a block the demuxer refuses, a Cluster whose CRC-32 fails,
//   whose frames are decoded from damaged data, known before the first of
//   them is given; the Segment's size, an element's size or an index entry
//   past the end).
//
//   Frames come as 8-bit BGR, converted as OpenCV's video capture converts
//   them: with BT.601's coefficients whatever colour space the stream
//   states, so that a video tagged BT.709 (most HD video) comes a few levels
//   off the pixels FFmpeg's own tools give (3.5 on average over a channel).
//   Each frame is converted in its own range: a full-range format, or a
//   frame the decoder marks full range in the plain format (a limited-range
//   recording joined to a full-range one), as full range, as FFmpeg's own
//   tools convert it (OpenCV's capture takes the range from the format
//   alone). Frames are shown as FFmpeg's own player shows them: turned and
//   flipped as the stream's display matrix asks (a phone's portrait video
//   upright). The converter writes into the image of the Frame it is given
//   where that can be reused (read()), so that reading frame after frame
//   allocates no frame of memory anew. The video is the video stream FFmpeg's own command-line
//   tool takes without -map: the one of the most pixels, a stream marked
//   the default weighing 5,000,000 pixels more (a thumbnail stream beside
//   the video is passed over unless it is the default), pictures attached
//   to the file (cover art) left out, and a stream over the size limit
//   passed over where another is within it. A video
//   whose frames are over the picture size limit (CameraFrame.h,
//   kMaxPictureSide) is refused from its stream's header, before any frame
//   is decoded.
//
//   Only files are read: the name is opened as a file of the file system,
//   never as a protocol, and a file FFmpeg would read as a list of other
//   inputs (a concatenation list, an HLS or DASH playlist, a session
//   description, an IMF composition, a script) is refused as no video
//   before anything it names is opened; a picture's name is one file, not a
//   pattern of numbered files. The decoder runs
//   on the calling thread for frames under kThreadedDecodingPixels (its own
//   threads cost more CPU than they save on small frames: a caller that
//   wants the next frame decoded while it works reads on a thread of its
//   own, as the engine's file camera and the tools do), on as many threads
//   as FFmpeg chooses for the machine above it.
//   FFmpeg's process-wide settings (its log level and callback) are left as
//   the host set them; what FFmpeg logs while decoding goes where the host's
//   settings send it.
//
// STATE
//   The open file, its decoder, the frames read so far (and the one after
//   them, decoded ahead) and the damage found.
//
// THREAD SAFETY
//   One object per video, used by one thread at a time.
#pragma once

#include "../KveltaExport.h"

#include <opencv2/core.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kvelta::platform {

class KVELTA_EXPORT VideoFileReader {
public:
    // Frames of at least this many pixels are decoded on as many threads as
    // FFmpeg chooses, smaller ones on the calling thread.
    static constexpr long kThreadedDecodingPixels = 1280L * 720L;

    VideoFileReader();
    ~VideoFileReader();
    VideoFileReader(VideoFileReader&&) noexcept;
    VideoFileReader& operator=(VideoFileReader&&) noexcept;
    VideoFileReader(const VideoFileReader&) = delete;
    VideoFileReader& operator=(const VideoFileReader&) = delete;

    // Opens `path` and finds its video stream. False with one line in
    // `error`: no such file, not a video, no video stream, an MP4 recording
    // cut short before its index was written, a codec this build does not
    // decode, or frames over the size limit; openFailure() tells which, for
    // a caller that words it its own way.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const;

    enum class OpenFailure {
        None,
        NotAVideo,  // no file FFmpeg reads as a video, or one without a video stream
        OverLimit,  // frames over the size limit (their size: oversize())
        Decoder,    // a video this build has no decoder for, or whose decoder cannot open
        IndexMissing,  // an MP4 whose index was never written: its recording was cut short
    };
    OpenFailure openFailure() const { return failure_; }
    cv::Size oversize() const { return oversize_; }

    // One decoded frame.
    struct Frame {
        cv::Mat image;     // 8-bit BGR, upright; its rows may be padded (image.step)
        long number = -1;  // its number in the video, 0-based
        double timeMs = 0; // its time in the video, milliseconds (frame 0 at 0)
    };
    // The next frame, into `frame`. The frame's image is written over in
    // place when it already has the frame's size and the layout the reader
    // gives (as an image read before has) and no other cv::Mat shares it: a caller that reads into the same Frame, or
    // hands the images it is done with back into the Frames it reads into,
    // allocates nothing per frame. An image shared with another cv::Mat is
    // let go, never written into. False at the end of the video, or where
    // reading cannot go on (damage() then says why); the frame's number and
    // time are then as they were, its image may hold other pixels.
    bool read(Frame& frame);

    // The stream's frame rate (30 where it states none).
    double frameRate() const;
    // The count of frames the decoder will give, where the container's index
    // lists every one before any is read: an MP4 or QuickTime file whose
    // index holds every sample its header counts, less those its edit list
    // leaves out (on a healthy file, the count `ffprobe -count_frames`
    // gives). -1 for every other container: the count a header states, or a
    // duration over a rate, is often not what decodes (recordings joined with
    // `cat`, a stream copied into an AVI file, a variable rate). A file cut
    // short or damaged gives fewer (damage() says so, and counts those of a
    // damaged file that never came out).
    long knownFrameCount() const;

    // One line on the damage found so far (the time damaged data took
    // between frames and, for a stream of one rate or an AVI file whose
    // index is whole, about how many frames it held; once the video has
    // ended, the frames the file held after the last frame given, "at least"
    // where it cannot tell them all, and where an index lists every frame,
    // all it lists that never came out; frames decoded from damaged data;
    // where the first piece is, by frame and time; the data ending before the
    // container's index), then
    // the frames left out as over the size limit (which cannot be tracked;
    // no damage), where there were any; empty when there was neither.
    std::string damage() const;
    // The same for a reading that ends before frame `number`: only the damage
    // found before it (damaged data before frame `number`, frames below it
    // decoded from damaged data).
    std::string damageBelow(long number) const;
    // True once the reading has ended where the data ended before the
    // container's index (a file cut short), not at the video's end.
    bool cutShort() const;
    // One line for each piece of damage found since the last call (damaged
    // data between two frames, with the time it took; a run of frames
    // decoded from damaged data; at the end, the frames lost after the last
    // frame given), for saying each as it is found: damaged
    // data once the 16 frames after it have come (frames given later from
    // inside its span are taken off its count), a run of frames once it has
    // ended (a later piece of damage, or the end of the video, closes it).
    // The end of the data before the container's index is said by damage().
    std::vector<std::string> newDamage();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    OpenFailure failure_ = OpenFailure::None;
    cv::Size oversize_;
};

}  // namespace kvelta::platform
