// MatroskaCheck: what a Matroska or WebM file's own structure shows about
// damage and a cut, read from its EBML elements beside the demuxer. The
// library's own (the video file reader's); not installed.
//
// WHAT THIS MODULE REPRESENTS
//   FFmpeg's Matroska demuxer steps over damaged data without a word through
//   its interface: it scans on to the next Cluster and drops what lay
//   between, and it reads a file cut short to its end as if it were whole.
//   This check walks the file's elements itself, in step with the demuxer,
//   and says two things, each only on the evidence named here:
//
//   Damage: a byte range of the file [begin, end) that the demuxer cannot
//   have read as the file was written:
//   - Unparsed: bytes that parse as no element where one must be: an ID that
//     is no EBML ID, a size that runs past its parent's end, an element that
//     may not appear there, or an element of unknown ID that only more such
//     bytes follow. The range runs from the first such byte to the next place
//     that parses as a Cluster (or another top-level element) again, where
//     the demuxer picks up; every block between is lost to it.
//   - BadBlock: a block (SimpleBlock, or Block of a BlockGroup) whose own
//     header is wrong: a track the file does not list, or lace sizes that do
//     not fit the block. The demuxer refuses it and scans on as above.
//   - BadCrc: a Cluster whose CRC-32 element (FFmpeg's muxer writes one in
//     each Cluster of a Matroska file, not of a WebM one) does not match its
//     data: its bytes changed after they were written, though every element
//     in it may still parse. The range is the whole Cluster (to where the
//     walk picks up again, where its bytes also stop parsing). Its blocks
//     that parse reach the demuxer, changed: changed() gives the bytes they
//     lie in. (A Cluster whose size runs over the next top-level element,
//     whose CRC-32 matches its bytes up to that element, has its size
//     damaged, not its data: the bytes its size claims past that element
//     are Unparsed.)
//   - ClusterId: an element of unknown ID at the Segment's level that is
//     a Cluster whose ID is damaged (one bit flipped gives an ID that
//     parses): the demuxer skips it as an unknown element, and every
//     frame in it with it. Said where the file's Cues name a Cluster at
//     its start or inside it (CueClusterPosition: no Cluster starts
//     there), or where its whole content parses as a Cluster's children
//     (a Timestamp first, after a CRC-32 that matches the rest where it
//     has one; then blocks of listed tracks and the other elements a
//     Cluster holds, ending at its end), which no data of another kind
//     does. Its video blocks are counted as unread (below), timed by
//     its Timestamp; where its content does not parse whole, those
//     found by their own structure, the bytes around them not known.
//     The Cues are read (through the SeekHead) only when such an
//     element is met, or where the walk passes them before the
//     Clusters.
//   Each piece carries the time of the video track's last block before the
//   bytes the demuxer loses (before the Cluster, for a Cluster read whole
//   whose CRC-32 fails) and of its first block after them, where there are
//   such blocks; blocks of a Cluster whose CRC-32 fails count, as their
//   frames come.
//
//   Cut short: the data ends before what the file states:
//   - SegmentSize: the Segment's size, where it states one, runs past the
//     end of the file;
//   - ElementSize: an element's size runs past the end of the file while
//     everything in it up to there parses (a Cluster whose last block the end
//     cuts, in a file whose Segment states no size);
//   - Index: a SeekHead or Cues entry points past the end of the file (Cues
//     before the Clusters included, where a muxer wrote its index first).
//   Index is used only where the Segment states no size (a Segment whose
//   stated size the file holds is whole by its own word). The Duration a
//   Segment states is no evidence: a muxer writing to a pipe writes it
//   before the data, as the limit it was given (FFmpeg's with -t), not as
//   what it wrote.
//
//   What the file does not show is not said: bytes changed inside a block's
//   payload of a Cluster without a CRC-32 (every WebM file FFmpeg writes),
//   a file cut exactly between two Clusters that states neither its size
//   nor an index (a live recording), or a Cluster whose ID is damaged that
//   no Cues the walk can read name and whose content does not parse whole
//   as a Cluster's. A file that is not EBML with a Matroska or WebM
//   DocType is not checked at all.
//
//   Frames the demuxer never read: the video track's blocks the walk finds
//   past the last packet the demuxer gave (unreadVideo), with whether bytes
//   it could not read lie among or after them. A demuxer that stops at damage
//   it cannot pass leaves the blocks after it unread: they are the frames
//   lost at the end of the file, counted from the file's own structure.
//   Where bytes stop parsing inside a Cluster, the walk also finds the
//   blocks after them again by their own structure (a run of blocks of
//   listed tracks, not laced, each ending where the next begins: bytes that
//   are no blocks pass this about once in 2^32 places), timed by the
//   Cluster's Timestamp where it was read, to count them; it goes on at the
//   next top-level element as before, as the demuxer does (those blocks are
//   lost to it), and the bytes around them are what nothing could read.
//
//   The walk is progressive: open() reads the elements before the first
//   Cluster (the SeekHead, Info and Tracks), and damageBefore() walks only up
//   to the position of the packet the demuxer has just read, one top-level
//   element (a Cluster) at a time, so an hour-long file is read once, as the
//   demuxer reads it, and never ahead of it by more than a Cluster.
//
//   The file is read through a descriptor of its own, not FFmpeg's. Its
//   bytes are untrusted: every size is checked against its parent and the
//   file, the walk has a fixed depth (no recursion), every loop advances by
//   at least a byte, and the lists it keeps are bounded. Its work is linear
//   in the file's size, however its elements nest: a byte is run through a
//   CRC-32 once at most (a Cluster found inside bytes a CRC-32 covered
//   already is not checked again), and the scan for the next element after
//   damage starts where the walk stopped, never back over what it walked.
//
// STATE
//   The open file, the walk's position, the tracks and timescale read, the
//   damage found, and what the file states (Segment size, Duration, index).
//
// THREAD SAFETY
//   One object per file, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kvelta::platform {

class MatroskaCheck {
public:
    MatroskaCheck();
    ~MatroskaCheck();
    MatroskaCheck(const MatroskaCheck&) = delete;
    MatroskaCheck& operator=(const MatroskaCheck&) = delete;

    // Opens `path` and reads its EBML header and the elements before its
    // first Cluster. False where it cannot be read, or is no Matroska or WebM
    // file: nothing is then checked (every query says nothing).
    bool open(const std::string& path);

    // The track whose blocks' times the damage is placed by: FFmpeg gives it
    // as its stream's id. 0 (the default) takes the first video track.
    void setVideoTrack(uint64_t number);

    struct Damage {
        enum class Evidence { Unparsed, BadBlock, BadCrc, ClusterId };
        Evidence evidence = Evidence::Unparsed;
        int64_t begin = 0;  // the damaged bytes [begin, end) of the file (never empty)
        int64_t end = 0;
        // Where the bytes the demuxer cannot read start: `begin` for
        // Unparsed, BadBlock and ClusterId; in a Cluster whose CRC-32 fails, the first
        // of its children that parses as nothing; `end` where the demuxer
        // loses none (a Cluster whose every element parses, read whole,
        // changed).
        int64_t lostFrom = 0;
        // The video track's last good block before the damage and first good
        // block after it (of the first few after it, the one shown first:
        // blocks are stored in decoding order), milliseconds on the file's
        // clock (its blocks' timestamps); has* false where there is none
        // (yet).
        bool hasBefore = false;
        double beforeMs = 0;
        bool hasAfter = false;
        double afterMs = 0;
    };

    // Walks the file up to byte `position` (the position the demuxer gives
    // the packet it has just read) and tells whether damage not told before
    // begins before it. A position below the walk's tells only what is found.
    bool damageBefore(int64_t position);

    enum class CutEvidence { None, SegmentSize, ElementSize, Index };
    struct End {
        bool newDamage = false;  // damage found after the last position asked
        CutEvidence cut = CutEvidence::None;
        int64_t statedBytes = -1;   // where the file says its data ends, in bytes
        int64_t fileBytes = -1;     // where it ends
    };
    // Walks the rest of the file and tells whether it is cut short. Called
    // once the demuxer has read the input to its end.
    End finish();

    // Where the file's data starts in time, milliseconds on its clock: the
    // first Cluster's Timestamp (also where its ID is damaged: ClusterId);
    // where that cannot be read (the first Cluster's header or Timestamp
    // damaged), the time of the first
    // CuePoint of the Cues (the first key frame's), read where the SeekHead
    // points to them. False where neither can be read.
    bool startMs(double& ms);

    // The video track's frames the walk found in blocks past the last
    // position damageBefore() was asked (the last packet the demuxer gave):
    // after finish(), the frames of the file the demuxer never read, where
    // it stopped at damage it could not pass.
    struct Unread {
        long frames = 0;          // each frame of a laced block counted
        bool hasLatest = false;   // the latest time among them, milliseconds on the file's clock
        double latestMs = 0;
        // Bytes the walk could not read either (damage it scanned over to
        // the next Cluster) lie past that position: before the last of
        // those blocks (`lostBefore`), or after it, or after the position
        // where no block follows (`lostAfter`). Frames there are not known.
        bool lostBefore = false;
        bool lostAfter = false;
    };
    Unread unreadVideo() const;

    // Every piece of damage found so far, in the order of the file.
    const std::vector<Damage>& damage() const;
    // The bytes [first, second) of the Clusters walked so far whose CRC-32
    // fails, as far as their elements parse: the blocks there reach the
    // demuxer, changed. In the order of the file, none overlapping.
    const std::vector<std::pair<int64_t, int64_t>>& changed() const;
    // The bytes of the file the walk has passed (for a measure of how far
    // ahead of the demuxer it reads).
    int64_t walked() const;
    // The walk's work so far: the bytes it read from the file, ran through
    // a CRC-32 and scanned for an element after damage, summed. It stays
    // within a few times the file's size, whatever the file holds.
    int64_t checkedBytes() const;

private:
    struct Walk;
    std::unique_ptr<Walk> walk_;
};

}  // namespace kvelta::platform
