// AviIndex: where an AVI file's own index places each chunk of its video,
// read from the file's structure beside FFmpeg's demuxer, and the places of
// the packets and frames read from it.
//
// WHAT THIS MODULE REPRESENTS
//   An AVI file stores no time for a frame: a video chunk's place in its
//   stream is its count, one tick of the stream's clock each (FFmpeg's
//   demuxer gives each packet the count of the chunks before it as its
//   decoding time). Where the demuxer steps over damaged data it loses count
//   of the chunks it passed, and every later frame comes early. The file's
//   index (idx1 at the end of the first RIFF list, or the OpenDML index: an
//   indx super index in the stream's header pointing at ix## standard
//   indexes) lists every chunk, damaged or not, with its position in the
//   file, so a packet's place is that of the index entry at its position.
//   Entries of no size are chunks a recorder wrote for "no frame here" (a
//   frame dropped while recording, or the empty chunks FFmpeg's muxer puts
//   between frames whose decoding times step by more than one tick): they
//   hold a place and no frame, and are never lost frames.
//
//   AviIndex::read() takes an index only where it is whole: the file's
//   chunk headers walked by their sizes, every size checked against what
//   holds it and the file's end; every entry a valid chunk id of a stream
//   the file has; the video's entries in file order inside the file's movi
//   lists, none overlapping the next; the positions the entries name
//   holding the chunks they name (sampled across the index, most of them:
//   an idx1's offsets may count from the movi list or from the file's
//   start, and the one that fits is taken); an OpenDML index's super index
//   naming standard indexes in file order inside the file. Anything else (no
//   index, a damaged one, a video stored by samples) is no index: its
//   reason is in why(). The work is linear in the index and the file's
//   top-level chunks, the memory one entry per chunk listed, at most
//   kMostChunks.
//
//   AviPlaces keeps a reading's places: each packet's, by its position;
//   the chunks holding frames that the demuxer passed over (lost), found as
//   a packet comes past them and, at the end of the input, after the last one
//   read; each frame's presentation place; and the latest chunk a frame came
//   from, after which every chunk holding a frame is a frame lost after the
//   last one given (passed over, never reached, or read and refused). Once the demuxer reads a
//   position the index does not list, the index no longer says what it reads
//   (FFmpeg's idx1 reader takes the first chunk it finds as the index's
//   first, so a damaged first chunk shifts its whole index and it may read
//   its packets where the shifted index says): from there the packets go on
//   by FFmpeg's own count from the last place, and no chunk is said lost.
//
//   Chunks are listed in decoding order, and a stream with B-frames stores
//   no presentation time: FFmpeg's decoder gives frames in the order shown,
//   each timed by the decoding time of the packet fed when it comes out (the
//   last ones, given after the input ended, with none). From the packets'
//   places that is each frame's place on a healthy file, the first one as
//   many chunks after its own as the decoder holds frames back. So a frame
//   comes at FFmpeg's time for it from the places, never before the first
//   place holding a frame after the frame before (a frame without a time
//   there, past the index's last chunk one step of its last ones on); the
//   first frame at its own chunk's place that many chunks on, never after
//   FFmpeg's time for it (which comes late where chunks after it were lost).
//   Near a loss FFmpeg's time for a frame the decoder still held counts every
//   packet fed meanwhile, those whose frames it then dropped too: there a
//   frame comes no later than as many chunks after its own as the stream's
//   decoder held any frame back away from losses. Frames decoded after the
//   lost chunks keep their places; the few the decoder still held may come a
//   few frames off, as which of the lost chunks were shown before them the
//   file cannot tell. Every frame comes at the place of a chunk that holds
//   one: the frames lost between two frames are the chunks holding frames
//   between their places.
//
// STATE
//   AviIndex: the video's chunks, read once. AviPlaces: the reading's
//   places so far.
//
// THREAD SAFETY
//   One object per reading, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kvelta::platform {

// One video chunk the index lists.
struct AviChunk {
    int64_t data = 0;   // the file position of its data (past its 8-byte header): FFmpeg's packet position
    uint32_t size = 0;  // its data's size; 0 for a chunk that holds no frame
};

class AviIndex {
public:
    // The most chunks of one stream an index is taken with (77 hours at 30
    // frames a second); an index that lists more is not used.
    static constexpr std::size_t kMostChunks = std::size_t{1} << 23;

    enum class Source { None, Idx1, OpenDml };

    // The index of the stream numbered `stream` (FFmpeg's stream index, the
    // number its chunk ids carry) of the AVI file at `path`, where it is
    // whole and the stream is a video stored a frame a chunk.
    static AviIndex read(const std::string& path, int stream);

    bool whole() const { return source_ != Source::None; }
    Source source() const { return source_; }
    // Why there is no whole index (empty when there is one).
    const std::string& why() const { return why_; }
    // The video's chunks in the stream's order: chunk k is at place k.
    const std::vector<AviChunk>& chunks() const { return chunks_; }
    // The place of the chunk whose data starts at `position`; -1 for none.
    long placeAt(int64_t position) const;
    // The chunks that hold a frame (of a size).
    long held() const { return held_; }
    // The chunks holding frames whose places lie after `after` and before
    // `before` (places past the last chunk hold none).
    long heldBetween(int64_t after, int64_t before) const;

private:
    Source source_ = Source::None;
    std::string why_ = "no index was read";
    std::vector<AviChunk> chunks_;
    std::vector<uint32_t> heldBefore_;  // at k: the chunks holding frames before place k (chunks_.size() + 1)
    long held_ = 0;
    friend class AviIndexReader;
};

// The places of a reading of the video an AviIndex lists.
class AviPlaces {
public:
    explicit AviPlaces(AviIndex index);

    // Chunks holding frames that the demuxer passed over: `count` of them,
    // the first at place `place` (count 0: none).
    struct Lost {
        int64_t place = 0;
        long count = 0;
    };
    // A packet whose data starts at `position`, FFmpeg's decoding time for
    // it `dts` (`noStamp` where none), was read: its place, and in `lost`
    // the chunks holding frames between the last packet listed and it
    // (before the first packet, from the stream's start). A packet read
    // again loses nothing. Once a packet is read that the index does not
    // list, the index no longer says what the demuxer reads (FFmpeg's own
    // reading has gone astray, or the demuxer found a chunk in damaged
    // data): that packet and those after it go on from the last place by
    // FFmpeg's own count, and no more chunks are said lost.
    int64_t packetRead(int64_t position, int64_t dts, int64_t noStamp, Lost& lost);
    // The input ended: the chunks holding frames after the last packet
    // listed (all of them, where none came); none where the index was no
    // longer followed.
    Lost atEnd();

    // The place of the next frame the decoder gives (see above): its own
    // chunk's data at `position` (-1 where not known), FFmpeg's own time for
    // it `stamp` (in places; `noStamp` where it has none), the decoder
    // holding `depth` frames back. The places rise.
    int64_t framePlace(int64_t position, int64_t stamp, int64_t noStamp, int depth);

    // True where the index lists a chunk whose data starts at `position`.
    bool lists(int64_t position) const { return index_.placeAt(position) >= 0; }
    // The place of the chunk whose data starts at `position`; -1 for none.
    long chunkPlace(int64_t position) const { return index_.placeAt(position); }
    long framesPlaced() const { return framesPlaced_; }
    // The chunks that hold frames: the frames the file shows it held.
    long held() const { return index_.held(); }
    // The chunks holding frames between places `after` and `before` (the
    // frames lost between two frames at those places: every frame comes at
    // the place of a chunk holding one).
    long heldBetween(int64_t after, int64_t before) const { return index_.heldBetween(after, before); }
    // The chunks holding frames before the first frame's own chunk (the
    // frames lost before it); -1 before it, or where its chunk is not known.
    long heldBeforeFirst() const { return firstOwn_ >= 0 ? index_.heldBetween(-1, firstOwn_) : -1; }
    // True while every packet read is one the index lists: it still says
    // what the demuxer read and passed over.
    bool following() const { return following_; }
    // The chunks holding frames after the latest chunk a frame placed came
    // from (every one where none was placed): chunks none of whose frames
    // came, whether the demuxer passed over them, never reached them, or
    // read them and the decoder gave no frame of them. Counted in the
    // chunks' order, whatever the places the frames were shown at.
    long heldAfterFrames() const { return index_.heldBetween(latestOwn_, std::numeric_limits<int64_t>::max()); }

private:
    // Chunks holding frames around a loss within which frames are placed
    // with care (FFmpeg's own tools reorder at most 16 frames).
    static constexpr long kSettle = 16;
    int64_t nextHeldAfter(int64_t place);
    bool nearLoss(int64_t place) const;

    AviIndex index_;
    long lastRead_ = -1;     // the place of the last packet listed, -1 before the first
    bool following_ = true;  // every packet read so far is listed
    int64_t lastPlace_ = -1; // the place of the last packet read
    int64_t lastDts_ = 0;    // FFmpeg's decoding time for it
    bool hasDts_ = false;    // it had one
    bool ended_ = false;
    long framesPlaced_ = 0;
    long firstOwn_ = -1;     // the place of the first frame's own chunk
    int64_t lastLoss_ = -1;  // the place of the last chunk lost (the largest: the reading went astray)
    long reach_ = -1;        // the most chunks holding frames a frame came after its own, away from losses
    int64_t lastFrame_ = 0;  // the place of the frame placed last
    int64_t latestOwn_ = -1; // the latest chunk a frame placed came from (its place where its chunk is not known)
    int64_t lastHeld_ = -1;  // the place of the index's last chunk that holds a frame
    int64_t step_ = 1;       // the places between its last two such chunks
};

}  // namespace kvelta::platform
