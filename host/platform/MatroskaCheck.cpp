// MatroskaCheck: the EBML walk of a Matroska or WebM file beside the demuxer.
#include "MatroskaCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

namespace kvelta::platform {

namespace {

// The element IDs the walk reads or expects (their marker bits kept, as the
// Matroska tables write them).
enum : uint32_t {
    kEbml = 0x1A45DFA3,
    kDocType = 0x4282,
    kSegment = 0x18538067,
    kSeekHead = 0x114D9B74,
    kSeek = 0x4DBB,
    kSeekId = 0x53AB,
    kSeekPosition = 0x53AC,
    kInfo = 0x1549A966,
    kTimestampScale = 0x2AD7B1,
    kTracks = 0x1654AE6B,
    kTrackEntry = 0xAE,
    kTrackNumber = 0xD7,
    kTrackType = 0x83,
    kCluster = 0x1F43B675,
    kCues = 0x1C53BB6B,
    kCuePoint = 0xBB,
    kCueTime = 0xB3,
    kCueTrackPositions = 0xB7,
    kCueClusterPosition = 0xF1,
    kAttachments = 0x1941A469,
    kChapters = 0x1043A770,
    kTags = 0x1254C367,
    kSignatureSlot = 0x1B538667,
    kVoid = 0xEC,
    kCrc32 = 0xBF,
    kTimestamp = 0xE7,
    kSilentTracks = 0x5854,
    kPosition = 0xA7,
    kPrevSize = 0xAB,
    kSimpleBlock = 0xA3,
    kBlockGroup = 0xA0,
    kEncryptedBlock = 0xAF,
    kBlock = 0xA1,
};

constexpr int64_t kUnknownSize = -1;
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();
// Elements of unknown ID in a row taken as data that parses by chance.
constexpr int kMaxUnknownRun = 16;
// Tracks kept (their numbers check the blocks); a file listing more is not
// checked by track.
constexpr std::size_t kMaxTracks = 1024;
// Pieces of damage kept; past it, new damage extends the last piece.
constexpr std::size_t kMaxDamage = 4096;
// Video blocks kept past the demuxer's last packet; past it, a new one is
// merged into the last (its count kept).
constexpr std::size_t kMaxUnread = 65536;
constexpr uint8_t kTrackTypeVideo = 1;
// Cluster positions the Cues name kept; past it, the rest are not checked.
constexpr std::size_t kMaxCuedClusters = std::size_t{1} << 20;

// CRC-32 as the CRC-32 element holds it (the IEEE polynomial, reflected, as
// zlib computes it), eight bytes a step: the check's main cost on a file with
// a CRC-32 in every Cluster.
class Crc32 {
public:
    Crc32() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table_[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i)
            for (std::size_t t = 1; t < 8; ++t) table_[t][i] = (table_[t - 1][i] >> 8) ^ table_[0][table_[t - 1][i] & 0xFF];
    }
    // The running value `crc` (start with 0xFFFFFFFF, end by inverting it)
    // over `n` more bytes.
    uint32_t update(uint32_t crc, const uint8_t* bytes, std::size_t n) const {
        for (; n >= 8; n -= 8, bytes += 8) {
            const uint32_t low = crc ^ (uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                                        uint32_t{bytes[3]} << 24);
            crc = table_[7][low & 0xFF] ^ table_[6][(low >> 8) & 0xFF] ^ table_[5][(low >> 16) & 0xFF] ^
                  table_[4][low >> 24] ^ table_[3][bytes[4]] ^ table_[2][bytes[5]] ^ table_[1][bytes[6]] ^
                  table_[0][bytes[7]];
        }
        for (; n > 0; --n, ++bytes) crc = table_[0][(crc ^ *bytes) & 0xFF] ^ (crc >> 8);
        return crc;
    }

private:
    std::array<std::array<uint32_t, 256>, 8> table_{};
};

const Crc32& crc32() {
    static const Crc32 tables;
    return tables;
}

bool topLevel(uint32_t id) {
    switch (id) {
        case kSeekHead: case kInfo: case kTracks: case kCluster: case kCues:
        case kAttachments: case kChapters: case kTags: case kSignatureSlot:
        case kVoid: case kCrc32: return true;
        default: return false;
    }
}

bool clusterChild(uint32_t id) {
    switch (id) {
        case kTimestamp: case kSilentTracks: case kPosition: case kPrevSize: case kSimpleBlock:
        case kBlockGroup: case kEncryptedBlock: case kVoid: case kCrc32: return true;
        default: return false;
    }
}

// The file's bytes through a descriptor of the walk's own, read a window at
// a time.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    bool open(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        return fd_ >= 0 && refresh();
    }
    // The file's size now (a file still being written grows).
    bool refresh() {
        struct stat s = {};
        if (::fstat(fd_, &s) != 0 || !S_ISREG(s.st_mode)) return false;
        size_ = std::max<int64_t>(s.st_size, 0);
        return true;
    }
    int64_t size() const { return size_; }
    bool failed() const { return failed_; }
    // The bytes read from the file so far (each window read counted whole).
    int64_t bytesRead() const { return bytesRead_; }

    // `n` bytes at `pos` (n at most the window), or null where the file ends
    // (or cannot be read) first. Valid until the next call.
    const uint8_t* at(int64_t pos, std::size_t n) {
        if (pos < 0 || n > kWindow || static_cast<int64_t>(n) > size_ - pos) return nullptr;
        if (pos < windowPos_ || pos - windowPos_ + static_cast<int64_t>(n) > static_cast<int64_t>(windowLength_))
            load(pos);
        if (pos - windowPos_ + static_cast<int64_t>(n) > static_cast<int64_t>(windowLength_)) return nullptr;
        return window_.data() + (pos - windowPos_);
    }
    // As many bytes at `pos` as one window read gives, up to `most`; 0 at
    // the end of the file.
    std::size_t span(int64_t pos, int64_t most, const uint8_t** bytes) {
        if (pos < 0 || pos >= size_ || most <= 0) return 0;
        if (pos < windowPos_ || pos >= windowPos_ + static_cast<int64_t>(windowLength_)) load(pos);
        const int64_t inWindow = windowPos_ + static_cast<int64_t>(windowLength_) - pos;
        if (inWindow <= 0) return 0;
        *bytes = window_.data() + (pos - windowPos_);
        return static_cast<std::size_t>(std::min(inWindow, most));
    }

private:
    static constexpr std::size_t kWindow = 1 << 20;
    void load(int64_t pos) {
        window_.resize(kWindow);
        windowPos_ = pos;
        windowLength_ = 0;
        while (windowLength_ < kWindow) {
            const ssize_t got = ::pread(fd_, window_.data() + windowLength_, kWindow - windowLength_,
                                        static_cast<off_t>(pos + static_cast<int64_t>(windowLength_)));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failed_ = true;
            if (got <= 0) break;
            windowLength_ += static_cast<std::size_t>(got);
            bytesRead_ += got;
        }
    }
    int fd_ = -1;
    int64_t size_ = 0;
    bool failed_ = false;
    int64_t bytesRead_ = 0;
    std::vector<uint8_t> window_;
    int64_t windowPos_ = 0;
    std::size_t windowLength_ = 0;
};

// An element's header: its ID, where it starts, where its data starts and
// its data's size (kUnknownSize for an element of unknown size).
struct Header {
    uint32_t id = 0;
    int64_t start = 0;
    int64_t data = 0;
    int64_t size = kUnknownSize;
    int64_t end() const { return data + size; }  // for a known size (checked to fit the file)
};

enum class Read { Ok, Invalid, End };

// The length of an EBML variable-size integer from its first byte (0 where
// the byte starts none).
int vintLength(uint8_t first) {
    for (int length = 1; length <= 8; ++length)
        if ((first & (0x80 >> (length - 1))) != 0) return length;
    return 0;
}

// Reads sequential bytes of the file up to a limit.
class Cursor {
public:
    Cursor(FileBytes& file, int64_t pos, int64_t limit) : file_(file), pos_(pos), limit_(limit) {}
    int64_t pos() const { return pos_; }
    const uint8_t* take(std::size_t n) {
        if (static_cast<int64_t>(n) > limit_ - pos_) return nullptr;
        const uint8_t* bytes = file_.at(pos_, n);
        if (bytes != nullptr) pos_ += static_cast<int64_t>(n);
        return bytes;
    }
    bool byte(uint8_t& value) {
        const uint8_t* b = take(1);
        if (b == nullptr) return false;
        value = *b;
        return true;
    }
    // An unsigned variable-size integer (marker removed); `length` its bytes.
    bool vint(uint64_t& value, int& length) {
        uint8_t first = 0;
        if (!byte(first)) return false;
        length = vintLength(first);
        if (length == 0) return false;
        const uint8_t* rest = take(static_cast<std::size_t>(length - 1));
        if (rest == nullptr) return false;
        value = first & (0xFFu >> length);
        for (int i = 0; i < length - 1; ++i) value = value << 8 | rest[i];
        return true;
    }

private:
    FileBytes& file_;
    int64_t pos_;
    int64_t limit_;
};

// The header at `pos` of an element inside a parent ending at `parentEnd`
// (kNoEnd for one of unknown size). End where the file ends inside the
// header, Invalid where the bytes are no header or the size is past the
// parent's end.
Read readHeader(FileBytes& file, int64_t pos, int64_t parentEnd, Header& h) {
    const int64_t limit = std::min(parentEnd, file.size());
    // Out of bytes: the file ends inside the header, or the header runs past
    // the parent's end.
    const auto short_ = [&] { return limit < parentEnd ? Read::End : Read::Invalid; };
    const uint8_t* first = file.at(pos, 1);
    if (pos >= limit || first == nullptr) return short_();
    const int idLength = vintLength(*first);
    if (idLength == 0 || idLength > 4) return Read::Invalid;
    const uint8_t* idBytes = idLength <= limit - pos ? file.at(pos, static_cast<std::size_t>(idLength)) : nullptr;
    if (idBytes == nullptr) return short_();
    uint32_t id = 0;
    for (int i = 0; i < idLength; ++i) id = id << 8 | idBytes[i];
    // An ID's value may be neither all zeros nor all ones.
    const uint32_t valueBits = id & ((idLength == 4 ? 0xFFFFFFFFu : (1u << (8 * idLength)) - 1) >> idLength);
    const uint32_t allOnes = (idLength == 4 ? 0x0FFFFFFFu : (1u << (7 * idLength)) - 1);
    if (valueBits == 0 || valueBits == allOnes) return Read::Invalid;
    Cursor c(file, pos + idLength, limit);
    const uint8_t* sizeFirst = file.at(pos + idLength, 1);
    if (sizeFirst == nullptr || pos + idLength >= limit) return short_();
    const int sizeLength = vintLength(*sizeFirst);
    if (sizeLength == 0) return Read::Invalid;
    uint64_t size = 0;
    int length = 0;
    if (!c.vint(size, length)) return short_();
    h.id = id;
    h.start = pos;
    h.data = c.pos();
    const uint64_t unknown = (uint64_t{1} << (7 * length)) - 1;
    if (size == unknown) {
        h.size = kUnknownSize;
        return Read::Ok;
    }
    if (parentEnd != kNoEnd && size > static_cast<uint64_t>(parentEnd - h.data)) return Read::Invalid;
    if (size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - h.data)) return Read::Invalid;
    h.size = static_cast<int64_t>(size);
    return Read::Ok;
}

// An unsigned integer element (up to 8 bytes).
bool readUint(FileBytes& file, const Header& h, uint64_t& value) {
    if (h.size < 0 || h.size > 8) return false;
    const uint8_t* b = h.size == 0 ? nullptr : file.at(h.data, static_cast<std::size_t>(h.size));
    if (h.size > 0 && b == nullptr) return false;
    value = 0;
    for (int64_t i = 0; i < h.size; ++i) value = value << 8 | b[i];
    return true;
}

// Calls `each` with every child of the element whose data is [begin, end),
// all within the file; false at a child that is no element (the rest is
// not read). `each` returns false to stop.
template <typename Each>
bool forEachChild(FileBytes& file, int64_t begin, int64_t end, Each each) {
    int64_t pos = begin;
    while (pos < end) {
        Header h;
        if (readHeader(file, pos, end, h) != Read::Ok || h.size == kUnknownSize) return false;
        if (!each(h)) return true;
        pos = h.end();
    }
    return true;
}

struct Track {
    uint64_t number = 0;
    uint64_t type = 0;
};

}  // namespace

struct MatroskaCheck::Walk {
    FileBytes file;
    int64_t segmentData = 0;            // where the Segment's data starts (positions in it count from here)
    int64_t segmentEnd = kUnknownSize;  // where its stated size ends it
    int64_t next = 0;                   // the next top-level element
    bool ended = false;
    bool chained = false;  // another Segment follows an unknown-size one (not walked)

    uint64_t timestampScale = 1000000;
    std::vector<Track> tracks;
    bool tracksRead = false;
    uint64_t videoTrack = 0;

    // What the file states, and where its data ends inside an element.
    int64_t indexEnd = -1;
    int64_t elementCut = -1;  // the end an element states past the file's end
    bool endedInElement = false;

    // Blocks.
    bool haveGoodVideo = false;
    double lastGoodVideoMs = 0;
    // The pieces whose first good block after them is known, whose time
    // the next blocks may still lower (a block stored before the frames it
    // is shown after), and how many blocks more may.
    std::size_t settlingFrom = 0;
    int settlingBlocks = 0;
    // The first Cluster's Timestamp: where the file's data starts in time
    // (known only where the first Cluster parses up to it, no damage
    // before it).
    bool firstClusterSeen = false;
    bool startKnown = false;
    double firstClusterMs = 0;
    // Where the SeekHead says the Cues are, and the time of their first
    // CuePoint (the first key frame's): the start where the first Cluster's
    // Timestamp cannot be read.
    int64_t cuesAt = -1;
    bool firstCueRead = false;
    bool firstCueKnown = false;
    double firstCueMs = 0;
    bool readFirstCue(const Header& cues);

    std::vector<Damage> damage;
    std::vector<std::pair<int64_t, int64_t>> changed;  // the parts of Clusters whose CRC-32 fails that parse
    std::size_t told = 0;
    // The video track's blocks walked past the last position asked (the
    // last packet the demuxer gave), in the order of the file: where each
    // one's data starts (FFmpeg's demuxer gives a block's packets that
    // position), the last one's where several were merged (past
    // kMaxUnread), its frames and their latest time.
    struct UnreadBlock {
        int64_t first = 0;
        int64_t last = 0;
        long frames = 0;
        bool timed = false;  // the time of one of them is known (a Cluster's Timestamp read)
        double latestMs = 0;
    };
    std::deque<UnreadBlock> unread;
    int64_t asked = -1;  // the last position asked
    void noteVideoBlock(int64_t at, long frames, bool timed, double ms);
    void passUnread(int64_t position);
    // The bytes [first, second) neither the demuxer nor the walk could read
    // (damage scanned over, less the blocks found in it by their own
    // structure: salvage), in the order of the file: the frames they held
    // are not known.
    std::vector<std::pair<int64_t, int64_t>> holes;
    void addHole(int64_t begin, int64_t end);
    void salvage(int64_t from, int64_t to, bool timeKnown, uint64_t clusterTime);
    bool blockRunAt(int64_t pos, int64_t to);
    // A block's header: its track, its time relative to its Cluster's and
    // its frames (more than one where it is laced).
    struct BlockHead {
        uint64_t track = 0;
        int16_t relative = 0;
        int64_t frames = 1;
        bool laced = false;
    };
    bool readBlock(int64_t begin, int64_t end, BlockHead& head, bool lacesTaken = true);
    bool listedBlock(const Header& c, BlockHead& head, int64_t& at);
    // The first of the elements of unknown ID in a row before this place,
    // and how many: data that parses by chance until shown otherwise.
    int64_t unknownFrom = -1;
    int unknownRun = 0;

    // The walk's work, kept linear in the file's size: the end of the last
    // range a CRC-32 was computed over (no byte is run through it twice),
    // and the bytes run through it and scanned for an element after damage.
    int64_t crcCheckedTo = -1;
    int64_t crcBytes = 0;
    int64_t scannedBytes = 0;

    bool start(const std::string& path);
    void step();
    void walkCluster(const Header& h);
    bool checkBlock(int64_t begin, int64_t end, uint64_t clusterTime);
    bool crcMatches(const Header& h, const Header& crc);
    void readSeekHead(const Header& h);
    void readInfo(const Header& h);
    void readTracks(const Header& h);
    void readCues(const Header& h);
    void noteIndex(uint64_t relative);
    // Where the Cues say Clusters start (their CueClusterPositions, in the
    // file), in order: read once, when the walk first meets an element of
    // unknown ID at the Segment's level (through the SeekHead), or where it
    // passes the Cues before that.
    std::vector<int64_t> cuedClusters;
    bool cuesLoaded = false;
    void loadCues();
    void collectCuedClusters(const Header& cues);
    bool cuedWithin(int64_t begin, int64_t end);
    bool clusterIdDamaged(const Header& h);
    template <typename EachBlock>
    bool clusterBody(const Header& h, bool checkCrc, uint64_t& clusterTime, EachBlock eachBlock);
    void fail(int64_t at, Damage::Evidence evidence);
    void failInCluster(const Header& cluster, int64_t at, Damage::Evidence evidence, bool crcFailed, bool timeKnown,
                       uint64_t clusterTime);
    void sizeRunsOver(const Header& cluster, int64_t at, bool crcFailed);
    bool crcMatchesBefore(const Header& crc, int64_t to);
    int64_t resync(int64_t from);
    bool syncPoint(int64_t pos, int64_t end);
    Damage* addDamage(Damage::Evidence evidence, int64_t begin, int64_t end, int64_t lostFrom);
    void addChanged(int64_t begin, int64_t end);
    void goodVideoBlock(double ms);
    int64_t stop() const {
        return segmentEnd != kUnknownSize ? std::min(segmentEnd, file.size()) : file.size();
    }
    int64_t parentEnd() const { return segmentEnd != kUnknownSize ? segmentEnd : kNoEnd; }
    double ticksToMs(double ticks) const { return ticks * static_cast<double>(timestampScale) / 1e6; }
    bool knownTrack(uint64_t number) const {
        if (!tracksRead || tracks.empty() || tracks.size() >= kMaxTracks) return true;
        return std::any_of(tracks.begin(), tracks.end(), [&](const Track& t) { return t.number == number; });
    }
};

bool MatroskaCheck::Walk::start(const std::string& path) {
    if (!file.open(path)) return false;
    Header ebml;
    if (readHeader(file, 0, kNoEnd, ebml) != Read::Ok || ebml.id != kEbml || ebml.size == kUnknownSize ||
        ebml.end() > file.size())
        return false;
    std::string docType = "matroska";
    const bool parsed = forEachChild(file, ebml.data, ebml.end(), [&](const Header& c) {
        if (c.id == kDocType && c.size <= 64) {
            const uint8_t* b = c.size == 0 ? nullptr : file.at(c.data, static_cast<std::size_t>(c.size));
            docType = b == nullptr ? std::string()
                                   : std::string(reinterpret_cast<const char*>(b), static_cast<std::size_t>(c.size));
            docType = docType.substr(0, docType.find('\0'));
        }
        return true;
    });
    if (!parsed || (docType != "matroska" && docType != "webm")) return false;
    // The Segment, after any Void elements.
    int64_t pos = ebml.end();
    Header segment;
    while (true) {
        if (readHeader(file, pos, kNoEnd, segment) != Read::Ok) return false;
        if (segment.id == kSegment) break;
        if (segment.id != kVoid || segment.size == kUnknownSize || segment.size > file.size() - segment.data)
            return false;
        pos = segment.end();
    }
    segmentData = segment.data;
    segmentEnd = segment.size == kUnknownSize ? kUnknownSize : segment.end();
    next = segmentData;
    // The elements before the first Cluster: the tracks and the timescale
    // that blocks are read by.
    while (!ended) {
        Header h;
        if (readHeader(file, next, parentEnd(), h) == Read::Ok && h.id == kCluster) break;
        step();
    }
    return true;
}

// The damaged bytes [begin, end), those from `lostFrom` on lost to the
// demuxer (`end`: none). A piece is never empty. One that overlaps or
// follows the last piece without a gap extends it, unless the last lost
// bytes and this one's are read (a Cluster read whole after lost bytes stays
// a piece of its own); past kMaxDamage pieces, every new one extends the
// last. The piece made or extended; its before-time is the walk's last
// block.
MatroskaCheck::Damage* MatroskaCheck::Walk::addDamage(Damage::Evidence evidence, int64_t begin, int64_t end,
                                                      int64_t lostFrom) {
    end = std::max(end, begin + 1);
    lostFrom = std::clamp(lostFrom, begin, end);
    const bool lost = lostFrom < end;
    if (!damage.empty()) {
        Damage& last = damage.back();
        const bool lastLost = last.lostFrom < last.end;
        const bool joins = begin < last.end || (begin == last.end && (lost || !lastLost));
        if (joins || damage.size() >= kMaxDamage) {
            if (lastLost) {
                if (lost) last.lostFrom = std::min(last.lostFrom, lostFrom);
            } else {
                last.lostFrom = lost ? std::max(lostFrom, last.begin) : std::max(end, last.end);
            }
            last.end = std::max(last.end, end);
            if (!lastLost && !lost) last.lostFrom = last.end;
            return &last;
        }
    }
    Damage d;
    d.evidence = evidence;
    d.begin = begin;
    d.end = end;
    d.lostFrom = lostFrom;
    d.hasBefore = haveGoodVideo;
    d.beforeMs = lastGoodVideoMs;
    damage.push_back(d);
    return &damage.back();
}

// The bytes [begin, end) of a Cluster whose CRC-32 fails that parse: its
// blocks there reach the demuxer, changed.
void MatroskaCheck::Walk::addChanged(int64_t begin, int64_t end) {
    if (end <= begin) return;
    if (!changed.empty() && (begin <= changed.back().second || changed.size() >= kMaxDamage)) {
        changed.back().second = std::max(changed.back().second, end);
        return;
    }
    changed.emplace_back(begin, end);
}

void MatroskaCheck::Walk::goodVideoBlock(double ms) {
    // Blocks are stored in decoding order: of the first few after damage,
    // the one shown first is where the frames after the damage start.
    constexpr int kReorderedBlocks = 16;
    std::size_t settled = damage.size();
    while (settled > 0 && !damage[settled - 1].hasAfter) {
        --settled;
        damage[settled].hasAfter = true;
        damage[settled].afterMs = ms;
    }
    if (settled < damage.size()) {
        settlingFrom = settled;
        settlingBlocks = kReorderedBlocks;
    } else if (settlingBlocks > 0) {
        --settlingBlocks;
        for (std::size_t i = settlingFrom; i < damage.size(); ++i) damage[i].afterMs = std::min(damage[i].afterMs, ms);
    }
    haveGoodVideo = true;
    lastGoodVideoMs = ms;
}

// Bytes at `at` parse as nothing the file can hold there: damage from there
// (or from the elements of unknown ID before it) to where an element parses
// again, where the walk goes on.
void MatroskaCheck::Walk::fail(int64_t at, Damage::Evidence evidence) {
    const int64_t begin = unknownFrom >= 0 ? std::min(unknownFrom, at) : at;
    unknownFrom = -1;
    unknownRun = 0;
    const int64_t resumed = resync(begin + 1);
    addDamage(evidence, begin, resumed, begin);
    salvage(begin, resumed, false, 0);
    next = resumed;
}

// A child at `at` of `cluster` parses as nothing a Cluster holds: damage
// from there (or from the Cluster's start where its CRC-32 failed). The
// scan for the next element starts at that child (or at the elements of
// unknown ID before it, which may be a Cluster the damage made a child of
// this one), never back over the children walked: a Cluster is walked once,
// whatever nests in it.
void MatroskaCheck::Walk::failInCluster(const Header& cluster, int64_t at, Damage::Evidence evidence,
                                        bool crcFailed, bool timeKnown, uint64_t clusterTime) {
    const int64_t from = std::max(cluster.start + 1, unknownFrom >= 0 ? std::min(unknownFrom, at) : at);
    const int64_t begin = crcFailed ? cluster.start : from;
    unknownFrom = -1;
    unknownRun = 0;
    if (crcFailed) addChanged(cluster.start, from);
    const int64_t resumed = resync(from);
    addDamage(crcFailed ? Damage::Evidence::BadCrc : evidence, begin, resumed, from);
    // The blocks of the rest of the Cluster, timed by its Timestamp; past
    // its end, of no known Cluster.
    const int64_t inside = cluster.size != kUnknownSize ? std::clamp(cluster.end(), from, resumed) : resumed;
    salvage(from, inside, timeKnown, clusterTime);
    salvage(inside, resumed, false, 0);
    next = resumed;
}

// A top-level element at `at` inside `cluster`, whose size runs over it:
// where the Cluster's CRC-32 matches its bytes up to `at`, its data is as
// written and its size is what is damaged (the bytes it claims past `at`);
// otherwise it is damaged from its start as well. The walk goes on at `at`,
// where the demuxer picks up.
void MatroskaCheck::Walk::sizeRunsOver(const Header& cluster, int64_t at, bool crcFailed) {
    unknownFrom = -1;
    unknownRun = 0;
    const int64_t claimed = std::min(cluster.end(), stop());
    if (crcFailed) addChanged(cluster.start, at);
    addDamage(crcFailed ? Damage::Evidence::BadCrc : Damage::Evidence::Unparsed, crcFailed ? cluster.start : at,
              std::max(claimed, at + 1), at);
    next = at;
}

// Whether a top-level element that parses begins at `pos`: one the Segment
// holds there, and for a Cluster, one whose first child is one a Cluster
// begins with.
bool MatroskaCheck::Walk::syncPoint(int64_t pos, int64_t end) {
    Header h;
    if (readHeader(file, pos, parentEnd(), h) != Read::Ok || !topLevel(h.id) || h.id == kVoid || h.id == kCrc32)
        return false;
    if (h.size == kUnknownSize) {
        if (h.id != kCluster) return false;
    } else if (h.size > end - h.data && h.id != kCluster) {
        return false;
    }
    if (h.id != kCluster) return true;
    Header first;
    const int64_t clusterEnd = h.size == kUnknownSize ? kNoEnd : h.end();
    if (readHeader(file, h.data, clusterEnd, first) != Read::Ok || first.size == kUnknownSize) return false;
    return (first.id == kCrc32 && first.size == 4) || (first.id == kTimestamp && first.size <= 8) ||
           first.id == kVoid || first.id == kPosition || first.id == kPrevSize;
}

// The next place from `from` on where a top-level element parses, as the
// demuxer scans for one after damage; the end of the data where none does.
int64_t MatroskaCheck::Walk::resync(int64_t from) {
    const int64_t end = stop();
    int64_t pos = from;
    while (pos < end) {
        const uint8_t* bytes = nullptr;
        const std::size_t n = file.span(pos, end - pos, &bytes);
        if (n == 0) break;
        std::size_t i = 0;
        for (; i < n; ++i) {
            ++scannedBytes;
            const uint8_t b = bytes[i];
            // The first bytes of the four-byte top-level IDs.
            if (b != 0x1F && b != 0x1C && b != 0x12 && b != 0x15 && b != 0x16 && b != 0x11 && b != 0x10 &&
                b != 0x19 && b != 0x1B)
                continue;
            const int64_t candidate = pos + static_cast<int64_t>(i);
            if (syncPoint(candidate, end)) return candidate;
            // The window may have moved: go on from the next byte.
            break;
        }
        pos += static_cast<int64_t>(i) + 1;
        if (i == n) pos -= 1;
    }
    return end;
}

void MatroskaCheck::Walk::step() {
    // The file's size is asked again only where the walk reaches it (a
    // file still being written grows), not once an element.
    if (file.failed() || (next >= stop() && !file.refresh())) {
        ended = true;
        return;
    }
    if (next >= stop()) {
        ended = true;
        return;
    }
    Header h;
    const Read r = readHeader(file, next, parentEnd(), h);
    if (r == Read::End) {  // the file ends inside an element's header
        endedInElement = true;
        ended = true;
        return;
    }
    if (r == Read::Invalid) return fail(next, Damage::Evidence::Unparsed);
    if ((h.id == kEbml || h.id == kSegment) && segmentEnd == kUnknownSize) {
        chained = true;  // the next Segment of a chained file: not what the demuxer reads
        ended = true;
        return;
    }
    if (!topLevel(h.id)) {
        // An element of unknown ID: skipped, as the demuxer skips it, unless
        // what follows shows it to be damage.
        if (h.size != kUnknownSize && h.size <= file.size() - h.data && clusterIdDamaged(h)) return;
        if (h.size == kUnknownSize || h.size > file.size() - h.data || ++unknownRun > kMaxUnknownRun)
            return fail(next, Damage::Evidence::Unparsed);
        if (unknownFrom < 0) unknownFrom = h.start;
        next = h.end();
        return;
    }
    if (h.id == kCluster) return walkCluster(h);
    if (h.size == kUnknownSize) return fail(next, Damage::Evidence::Unparsed);
    if (h.size > file.size() - h.data) {
        // An element the end of the file cuts (one of the four-byte IDs: a
        // one-byte Void or CRC-32 past the end is as likely damage).
        if (h.id == kVoid || h.id == kCrc32) return fail(next, Damage::Evidence::Unparsed);
        elementCut = std::max(elementCut, h.end());
        endedInElement = true;
        ended = true;
        return;
    }
    unknownFrom = -1;
    unknownRun = 0;
    switch (h.id) {
        case kSeekHead: readSeekHead(h); break;
        case kInfo: readInfo(h); break;
        case kTracks: readTracks(h); break;
        case kCues: readCues(h); break;
        default: break;
    }
    next = h.end();
}

// True when the CRC-32 `crc` holds matches the bytes from its end to `to`
// (a Cluster whose size runs past them). Each Cluster's bytes are run
// through it a second time at most, so the walk stays linear.
bool MatroskaCheck::Walk::crcMatchesBefore(const Header& crc, int64_t to) {
    const uint8_t* stored = file.at(crc.data, 4);
    if (stored == nullptr) return false;
    const uint32_t expected = static_cast<uint32_t>(stored[0]) | static_cast<uint32_t>(stored[1]) << 8 |
                              static_cast<uint32_t>(stored[2]) << 16 | static_cast<uint32_t>(stored[3]) << 24;
    uint32_t crcValue = UINT32_MAX;
    for (int64_t pos = crc.end(); pos < to;) {
        const uint8_t* bytes = nullptr;
        const std::size_t n = file.span(pos, to - pos, &bytes);
        if (n == 0) return false;
        crcValue = crc32().update(crcValue, bytes, n);
        crcBytes += static_cast<int64_t>(n);
        pos += static_cast<int64_t>(n);
    }
    return (crcValue ^ UINT32_MAX) == expected;
}

bool MatroskaCheck::Walk::crcMatches(const Header& h, const Header& crc) {
    const uint8_t* stored = file.at(crc.data, 4);
    if (stored == nullptr) return false;
    const uint32_t expected = static_cast<uint32_t>(stored[0]) | static_cast<uint32_t>(stored[1]) << 8 |
                              static_cast<uint32_t>(stored[2]) << 16 | static_cast<uint32_t>(stored[3]) << 24;
    uint32_t crcValue = UINT32_MAX;
    int64_t pos = crc.end();
    while (pos < h.end()) {
        const uint8_t* bytes = nullptr;
        const std::size_t n = file.span(pos, h.end() - pos, &bytes);
        if (n == 0) return true;  // unreadable: nothing to say
        crcValue = crc32().update(crcValue, bytes, n);
        crcBytes += static_cast<int64_t>(n);
        pos += static_cast<int64_t>(n);
    }
    return (crcValue ^ UINT32_MAX) == expected;
}

void MatroskaCheck::Walk::walkCluster(const Header& h) {
    const bool known = h.size != kUnknownSize;
    // A Cluster of unknown size ends where its parent does, at the latest.
    const int64_t end = known ? h.end() : parentEnd();
    unknownFrom = -1;
    unknownRun = 0;
    // Its Timestamp is where the data starts in time when it is the file's
    // first, no damage before it.
    const bool firstCluster = !firstClusterSeen && damage.empty();
    firstClusterSeen = true;
    // The video's last block before it: the time before it, where its CRC-32
    // fails though it is read whole.
    const bool hadVideo = haveGoodVideo;
    const double lastVideoMs = lastGoodVideoMs;
    // A CRC-32 as its first child covers the rest of a Cluster the file
    // holds whole; one whose bytes a CRC-32 before it covered already (a
    // Cluster found inside another after damage) is not checked again.
    bool crcChecked = false;
    bool crcFailed = false;
    Header first;
    if (known && end <= file.size() && readHeader(file, h.data, end, first) == Read::Ok && first.id == kCrc32 &&
        first.size == 4 && first.end() >= crcCheckedTo) {
        crcChecked = true;
        crcFailed = !crcMatches(h, first);
        crcCheckedTo = end;
    }
    uint64_t clusterTime = 0;
    bool timeKnown = false;
    int64_t pos = h.data;
    const auto failHere = [&](int64_t at, Damage::Evidence evidence) {
        failInCluster(h, at, evidence, crcFailed, timeKnown, clusterTime);
    };
    while (true) {
        if (pos >= end) break;
        if (pos >= file.size()) {
            // The file ends here: inside the Cluster where it states more.
            if (known) {
                elementCut = std::max(elementCut, end);
                endedInElement = true;
                ended = true;
                return;
            }
            break;
        }
        Header c;
        // A top-level element (other than a Void or CRC-32, which a Cluster
        // may hold) ends a Cluster of unknown size; inside one of known
        // size, the Cluster's size runs over it.
        if (readHeader(file, pos, parentEnd(), c) == Read::Ok &&
            ((topLevel(c.id) && c.id != kVoid && c.id != kCrc32) || c.id == kEbml || c.id == kSegment)) {
            if (!known) break;
            const bool dataChanged = crcChecked && crcFailed && !crcMatchesBefore(first, pos);
            return sizeRunsOver(h, pos, dataChanged);
        }
        const Read r = readHeader(file, pos, end, c);
        if (r == Read::End) {
            elementCut = std::max(elementCut, known ? end : int64_t{-1});
            endedInElement = true;
            ended = true;
            return;
        }
        if (r == Read::Invalid) return failHere(pos, Damage::Evidence::Unparsed);
        if (c.size == kUnknownSize) return failHere(pos, Damage::Evidence::Unparsed);
        if (c.size > file.size() - c.data) {
            if (!clusterChild(c.id)) return failHere(pos, Damage::Evidence::Unparsed);
            // A child the end of the file cuts.
            elementCut = std::max(elementCut, known ? end : c.end());
            endedInElement = true;
            ended = true;
            return;
        }
        bool ok = true;
        Damage::Evidence evidence = Damage::Evidence::Unparsed;
        switch (c.id) {
            case kTimestamp:
                ok = readUint(file, c, clusterTime);
                timeKnown = ok;
                if (ok && firstCluster) {
                    firstClusterMs = ticksToMs(static_cast<double>(clusterTime));
                    startKnown = std::isfinite(firstClusterMs);
                }
                break;
            case kSimpleBlock:
                ok = checkBlock(c.data, c.end(), clusterTime);
                evidence = Damage::Evidence::BadBlock;
                break;
            case kBlockGroup: {
                Header block;
                bool hasBlock = false;
                ok = forEachChild(file, c.data, c.end(), [&](const Header& g) {
                    if (g.id == kBlock && !hasBlock) {
                        block = g;
                        hasBlock = true;
                    }
                    return true;
                });
                if (ok && hasBlock) {
                    ok = checkBlock(block.data, block.end(), clusterTime);
                    evidence = Damage::Evidence::BadBlock;
                }
                break;
            }
            default:
                if (!clusterChild(c.id)) {
                    if (++unknownRun > kMaxUnknownRun) return failHere(pos, Damage::Evidence::Unparsed);
                    if (unknownFrom < 0) unknownFrom = c.start;
                    pos = c.end();
                    continue;
                }
                break;
        }
        if (!ok) return failHere(pos, evidence);
        unknownFrom = -1;
        unknownRun = 0;
        pos = c.end();
    }
    if (unknownFrom >= 0 && known) {
        // Elements of unknown ID up to the Cluster's end: skipped, as the
        // demuxer skips them.
        unknownFrom = -1;
        unknownRun = 0;
    }
    if (crcFailed) {
        // Read whole, changed: its blocks' frames come.
        addChanged(h.start, end);
        Damage* piece = addDamage(Damage::Evidence::BadCrc, h.start, end, end);
        if (piece->begin == h.start) {
            piece->hasBefore = hadVideo;
            piece->beforeMs = lastVideoMs;
        }
    }
    next = known ? end : pos;
}

// Reads the header of the block whose data is [begin, end) as the demuxer
// reads it (a listed track, lace sizes that fit); false for a block the
// demuxer refuses, and for a laced one unless `lacesTaken`.
bool MatroskaCheck::Walk::readBlock(int64_t begin, int64_t end, BlockHead& head, bool lacesTaken) {
    Cursor c(file, begin, end);
    uint64_t number = 0;
    int length = 0;
    if (!c.vint(number, length) || !knownTrack(number)) return false;
    const uint8_t* bytes = c.take(3);
    if (bytes == nullptr) return false;
    head.track = number;
    head.relative = static_cast<int16_t>(static_cast<uint16_t>(bytes[0] << 8 | bytes[1]));
    const uint8_t flags = bytes[2];
    int64_t frames = 1;
    const int lacing = (flags >> 1) & 3;
    head.laced = lacing != 0;
    if (lacing != 0 && !lacesTaken) return false;
    if (lacing != 0) {
        uint8_t count = 0;
        if (!c.byte(count)) return false;
        frames = int64_t{count} + 1;
        if (lacing == 1) {  // Xiph: each size but the last as bytes summed until one under 255
            int64_t total = 0;
            for (int64_t n = 0; n + 1 < frames; ++n) {
                uint8_t b = 0;
                do {
                    if (!c.byte(b)) return false;
                    total += b;
                } while (b == 0xFF);
            }
            if (total > end - c.pos()) return false;
        } else if (lacing == 2) {  // fixed: equal sizes
            if ((end - c.pos()) % frames != 0) return false;
        } else {  // EBML: the first size, then signed differences
            uint64_t size = 0;
            if (!c.vint(size, length) || size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
                return false;
            int64_t lace = static_cast<int64_t>(size);
            int64_t total = lace;
            for (int64_t n = 1; n + 1 < frames; ++n) {
                uint64_t raw = 0;
                if (!c.vint(raw, length)) return false;
                const int64_t bias = (int64_t{1} << (7 * length - 1)) - 1;
                lace += static_cast<int64_t>(raw) - bias;
                if (lace < 0 || lace > std::numeric_limits<int32_t>::max()) return false;
                total += lace;
            }
            if (total > end - c.pos()) return false;
        }
    }
    head.frames = frames;
    return true;
}

// Checks the block whose data is [begin, end) as the demuxer reads it, and
// notes its time; false for a block the demuxer refuses.
bool MatroskaCheck::Walk::checkBlock(int64_t begin, int64_t end, uint64_t clusterTime) {
    BlockHead head;
    if (!readBlock(begin, end, head)) return false;
    const double startMs = ticksToMs(static_cast<double>(clusterTime) + head.relative);
    if (head.track == videoTrack && std::isfinite(startMs)) {
        goodVideoBlock(startMs);
        noteVideoBlock(begin, static_cast<long>(head.frames), true, startMs);
    }
    return true;
}

// A video block whose data starts at `at`, of `frames` frames at `ms`
// (where `timed`): kept until the demuxer gives a packet at or past it.
void MatroskaCheck::Walk::noteVideoBlock(int64_t at, long frames, bool timed, double ms) {
    if (at <= asked) return;
    if (unread.size() >= kMaxUnread) {
        UnreadBlock& last = unread.back();
        last.last = at;
        last.frames += frames;
        if (timed) last.latestMs = last.timed ? std::max(last.latestMs, ms) : ms;
        last.timed = last.timed || timed;
        return;
    }
    unread.push_back({at, at, frames, timed, timed ? ms : 0.0});
}

// The demuxer has given the packet at `position`: the blocks up to it were
// read (or stepped over, as damage said where it lies).
void MatroskaCheck::Walk::passUnread(int64_t position) {
    asked = std::max(asked, position);
    while (!unread.empty() && unread.front().last <= asked) unread.pop_front();
}

// Bytes [begin, end) neither the demuxer nor the walk reads.
void MatroskaCheck::Walk::addHole(int64_t begin, int64_t end) {
    if (end <= begin) return;
    if (!holes.empty() && (begin <= holes.back().second || holes.size() >= kMaxDamage)) {
        holes.back().second = std::max(holes.back().second, end);
        return;
    }
    holes.emplace_back(begin, end);
}

// True when the element `c` is a block (a SimpleBlock, or a BlockGroup's
// Block) of a track the file lists, not laced (as video is stored), its
// header in `head`, where its data starts (the position the demuxer gives
// its packet) in `at`. Where the file lists no tracks, none is.
bool MatroskaCheck::Walk::listedBlock(const Header& c, BlockHead& head, int64_t& at) {
    if (!tracksRead || tracks.empty() || tracks.size() >= kMaxTracks) return false;
    int64_t begin = c.data;
    int64_t end = c.end();
    if (c.id == kBlockGroup) {
        // Its Block among its first children (a muxer writes it first): a
        // look at a place that is no BlockGroup costs little, whatever size
        // it claims.
        constexpr int kChildrenLooked = 4;
        Header block;
        bool found = false;
        int looked = 0;
        forEachChild(file, c.data, c.end(), [&](const Header& g) {
            if (g.id == kBlock) {
                block = g;
                found = true;
            }
            return !found && ++looked < kChildrenLooked;
        });
        if (!found) return false;
        begin = block.data;
        end = block.end();
    } else if (c.id != kSimpleBlock) {
        return false;
    }
    at = begin;
    return readBlock(begin, end, head, false);
}

// Whether blocks start at `pos`: a block of a listed track there (not
// laced), followed by two more, or by as many as reach `to` exactly, each
// ending where the next begins. Random or zeroed bytes pass this by
// chance about once in 2^32 places.
bool MatroskaCheck::Walk::blockRunAt(int64_t pos, int64_t to) {
    constexpr int kRun = 3;
    int64_t p = pos;
    for (int n = 0; n < kRun; ++n) {
        if (p == to && n > 0) return true;
        Header c;
        BlockHead head;
        int64_t at = 0;
        if (readHeader(file, p, to, c) != Read::Ok || c.size == kUnknownSize || !listedBlock(c, head, at))
            return false;
        p = c.end();
    }
    return true;
}

// The bytes [from, to) the walk scanned over after damage: the video blocks
// in them, found by their own structure (blockRunAt), are frames the
// demuxer loses there (noted as unread until it passes them), timed by
// their Cluster's Timestamp where it was read; the bytes around them are
// holes. Each byte is scanned once.
void MatroskaCheck::Walk::salvage(int64_t from, int64_t to, bool timeKnown, uint64_t clusterTime) {
    int64_t pos = from;
    while (pos < to) {
        // The next place blocks start.
        int64_t found = -1;
        for (int64_t p = pos; p < to && found < 0; ++p) {
            ++scannedBytes;
            const uint8_t* b = file.at(p, 1);
            if (b == nullptr) break;
            if ((*b == 0xA3 || *b == 0xA0) && blockRunAt(p, to)) found = p;
        }
        if (found < 0) {
            addHole(pos, to);
            return;
        }
        addHole(pos, found);
        // The blocks from there, as long as they parse.
        int64_t p = found;
        while (p < to) {
            Header c;
            BlockHead head;
            int64_t at = 0;
            if (readHeader(file, p, to, c) != Read::Ok || c.size == kUnknownSize || !listedBlock(c, head, at)) break;
            if (head.track == videoTrack) {
                const double ms = ticksToMs(static_cast<double>(clusterTime) + head.relative);
                noteVideoBlock(at, static_cast<long>(head.frames), timeKnown && std::isfinite(ms), ms);
            }
            p = c.end();
        }
        pos = std::max(p, found + 1);
    }
}

void MatroskaCheck::Walk::noteIndex(uint64_t relative) {
    if (relative > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - segmentData)) {
        indexEnd = std::numeric_limits<int64_t>::max();
        return;
    }
    indexEnd = std::max(indexEnd, segmentData + static_cast<int64_t>(relative));
}

void MatroskaCheck::Walk::readSeekHead(const Header& h) {
    forEachChild(file, h.data, h.end(), [&](const Header& seek) {
        if (seek.id != kSeek) return true;
        uint64_t position = 0;
        bool hasPosition = false;
        bool ofCues = false;
        forEachChild(file, seek.data, seek.end(), [&](const Header& f) {
            uint64_t value = 0;
            if (f.id == kSeekPosition && readUint(file, f, value)) {
                noteIndex(value);
                position = value;
                hasPosition = true;
            }
            if (f.id == kSeekId && readUint(file, f, value) && value == kCues) ofCues = true;
            return true;
        });
        if (ofCues && hasPosition && position < static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - segmentData))
            cuesAt = segmentData + static_cast<int64_t>(position);
        return true;
    });
}

// The time of the first CuePoint of the Cues `cues`, once (false where it
// has none that parses).
bool MatroskaCheck::Walk::readFirstCue(const Header& cues) {
    if (firstCueRead) return firstCueKnown;
    firstCueRead = true;
    forEachChild(file, cues.data, cues.end(), [&](const Header& point) {
        if (point.id != kCuePoint) return true;
        forEachChild(file, point.data, point.end(), [&](const Header& f) {
            uint64_t value = 0;
            if (f.id == kCueTime && readUint(file, f, value)) {
                firstCueMs = ticksToMs(static_cast<double>(value));
                firstCueKnown = std::isfinite(firstCueMs);
            }
            return !firstCueKnown;
        });
        return false;
    });
    return firstCueKnown;
}

void MatroskaCheck::Walk::readInfo(const Header& h) {
    forEachChild(file, h.data, h.end(), [&](const Header& f) {
        uint64_t scale = 0;
        if (f.id == kTimestampScale && readUint(file, f, scale) && scale > 0 && scale < (uint64_t{1} << 40))
            timestampScale = scale;
        return true;
    });
}

void MatroskaCheck::Walk::readTracks(const Header& h) {
    tracksRead = true;
    forEachChild(file, h.data, h.end(), [&](const Header& entry) {
        if (entry.id != kTrackEntry) return true;
        Track t;
        forEachChild(file, entry.data, entry.end(), [&](const Header& f) {
            if (f.id == kTrackNumber) readUint(file, f, t.number);
            if (f.id == kTrackType) readUint(file, f, t.type);
            return true;
        });
        tracks.push_back(t);
        return tracks.size() < kMaxTracks;
    });
    if (videoTrack == 0)
        for (const Track& t : tracks)
            if (t.type == kTrackTypeVideo) {
                videoTrack = t.number;
                break;
            }
}

void MatroskaCheck::Walk::readCues(const Header& h) {
    readFirstCue(h);
    if (!cuesLoaded) collectCuedClusters(h);
    forEachChild(file, h.data, h.end(), [&](const Header& point) {
        if (point.id != kCuePoint) return true;
        forEachChild(file, point.data, point.end(), [&](const Header& positions) {
            if (positions.id != kCueTrackPositions) return true;
            forEachChild(file, positions.data, positions.end(), [&](const Header& f) {
                uint64_t value = 0;
                if (f.id == kCueClusterPosition && readUint(file, f, value)) noteIndex(value);
                return true;
            });
            return true;
        });
        return true;
    });
}

// The Cluster positions the Cues `cues` name, kept once.
void MatroskaCheck::Walk::collectCuedClusters(const Header& cues) {
    cuesLoaded = true;
    forEachChild(file, cues.data, cues.end(), [&](const Header& point) {
        if (point.id != kCuePoint) return true;
        forEachChild(file, point.data, point.end(), [&](const Header& positions) {
            if (positions.id != kCueTrackPositions) return true;
            forEachChild(file, positions.data, positions.end(), [&](const Header& f) {
                uint64_t value = 0;
                if (f.id == kCueClusterPosition && readUint(file, f, value) &&
                    value < static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - segmentData))
                    cuedClusters.push_back(segmentData + static_cast<int64_t>(value));
                return true;
            });
            return true;
        });
        return cuedClusters.size() < kMaxCuedClusters;
    });
    std::sort(cuedClusters.begin(), cuedClusters.end());
    cuedClusters.erase(std::unique(cuedClusters.begin(), cuedClusters.end()), cuedClusters.end());
}

// The Cues, where the SeekHead points to them inside the file and the
// Segment, read once.
void MatroskaCheck::Walk::loadCues() {
    if (cuesLoaded) return;
    cuesLoaded = true;
    Header cues;
    if (cuesAt < 0 || cuesAt >= stop() || readHeader(file, cuesAt, parentEnd(), cues) != Read::Ok || cues.id != kCues ||
        cues.size == kUnknownSize || cues.size > file.size() - cues.data)
        return;
    collectCuedClusters(cues);
}

// Whether the Cues name a Cluster at a position in [begin, end).
bool MatroskaCheck::Walk::cuedWithin(int64_t begin, int64_t end) {
    loadCues();
    const auto at = std::lower_bound(cuedClusters.begin(), cuedClusters.end(), begin);
    return at != cuedClusters.end() && *at < end;
}

// Whether the content of `h` (its size known, within the file) parses
// whole as a Cluster's children: a CRC-32 that matches the rest where it
// has one (checked where `checkCrc`), a Timestamp (its value in
// `clusterTime`), then blocks of the tracks the file lists and the other
// elements a Cluster holds, at least one block, to its end.
// `eachBlock(begin, end)` is called with the data of each block (a
// SimpleBlock, or a BlockGroup's Block) and says whether it parses. Where
// the file lists no tracks, no content does.
template <typename EachBlock>
bool MatroskaCheck::Walk::clusterBody(const Header& h, bool checkCrc, uint64_t& clusterTime, EachBlock eachBlock) {
    if (!tracksRead || tracks.empty() || tracks.size() >= kMaxTracks) return false;
    int64_t pos = h.data;
    Header c;
    if (readHeader(file, pos, h.end(), c) != Read::Ok || c.size == kUnknownSize) return false;
    if (c.id == kCrc32) {
        // Checked once (bytes a CRC-32 before it covered are not checked
        // again, as in walkCluster).
        if (c.size != 4) return false;
        if (checkCrc && c.end() >= crcCheckedTo) {
            if (!crcMatches(h, c)) return false;
            crcCheckedTo = h.end();
        }
        pos = c.end();
        if (readHeader(file, pos, h.end(), c) != Read::Ok || c.size == kUnknownSize) return false;
    }
    if (c.id != kTimestamp || !readUint(file, c, clusterTime)) return false;
    bool blocks = false;
    const bool parsed = forEachChild(file, c.end(), h.end(), [&](const Header& child) {
        switch (child.id) {
            case kSimpleBlock: blocks = eachBlock(child.data, child.end()); return blocks;
            case kBlockGroup: {
                Header block;
                bool hasBlock = false;
                const bool groupParsed = forEachChild(file, child.data, child.end(), [&](const Header& g) {
                    if (g.id == kBlock && !hasBlock) {
                        block = g;
                        hasBlock = true;
                    }
                    return true;
                });
                blocks = groupParsed && hasBlock && eachBlock(block.data, block.end());
                return blocks;
            }
            case kVoid: case kPosition: case kPrevSize: case kSilentTracks: return true;
            default: blocks = false; return false;
        }
    });
    return parsed && blocks;
}

// An element of unknown ID at the Segment's level, its size known and
// within the file: where the Cues name a Cluster at or inside it, or its
// content parses whole as a Cluster's (clusterBody), a Cluster whose ID is
// damaged, which the demuxer skips with its frames. Its video blocks are
// noted as unread (the demuxer passes them by), timed by its Timestamp;
// where it does not parse whole, those found by their own structure
// (salvage). False for any other element (skipped, as the demuxer skips
// it).
bool MatroskaCheck::Walk::clusterIdDamaged(const Header& h) {
    const bool cued = cuedWithin(h.start, h.end());
    uint64_t clusterTime = 0;
    const auto parses = [&](int64_t begin, int64_t end) {
        BlockHead head;
        return readBlock(begin, end, head);
    };
    const bool whole = clusterBody(h, true, clusterTime, parses);
    if (!cued && !whole) return false;
    const bool firstCluster = !firstClusterSeen && damage.empty();
    unknownFrom = -1;
    unknownRun = 0;
    addDamage(Damage::Evidence::ClusterId, h.start, h.end(), h.start);
    if (whole) {
        firstClusterSeen = true;
        if (firstCluster) {
            firstClusterMs = ticksToMs(static_cast<double>(clusterTime));
            startKnown = std::isfinite(firstClusterMs);
        }
        clusterBody(h, false, clusterTime, [&](int64_t begin, int64_t end) {
            BlockHead head;
            if (!readBlock(begin, end, head)) return false;
            const double ms = ticksToMs(static_cast<double>(clusterTime) + head.relative);
            if (head.track == videoTrack)
                noteVideoBlock(begin, static_cast<long>(head.frames), std::isfinite(ms), ms);
            return true;
        });
    } else {
        salvage(h.data, h.end(), false, 0);
    }
    next = h.end();
    return true;
}

MatroskaCheck::MatroskaCheck() = default;
MatroskaCheck::~MatroskaCheck() = default;

bool MatroskaCheck::open(const std::string& path) {
    walk_ = std::make_unique<Walk>();
    if (!walk_->start(path)) {
        walk_.reset();
        return false;
    }
    return true;
}

void MatroskaCheck::setVideoTrack(uint64_t number) {
    if (walk_ && number != 0) walk_->videoTrack = number;
}

bool MatroskaCheck::damageBefore(int64_t position) {
    if (!walk_) return false;
    Walk& w = *walk_;
    while (!w.ended && w.next <= position) w.step();
    w.passUnread(position);
    bool found = false;
    while (w.told < w.damage.size() && w.damage[w.told].begin < position) {
        ++w.told;
        found = true;
    }
    return found;
}

MatroskaCheck::End MatroskaCheck::finish() {
    End end;
    if (!walk_) return end;
    Walk& w = *walk_;
    while (!w.ended) w.step();
    end.newDamage = w.told < w.damage.size();
    w.told = w.damage.size();
    end.fileBytes = w.file.size();
    if (w.file.failed()) return end;
    if (w.segmentEnd != kUnknownSize) {
        if (w.segmentEnd > w.file.size()) {
            end.cut = CutEvidence::SegmentSize;
            end.statedBytes = w.segmentEnd;
        }
        return end;
    }
    if (w.chained) return end;
    if (w.endedInElement) {
        end.cut = CutEvidence::ElementSize;
        end.statedBytes = w.elementCut;
        return end;
    }
    if (w.indexEnd > w.file.size()) {
        end.cut = CutEvidence::Index;
        end.statedBytes = w.indexEnd;
        return end;
    }
    // A Duration alone says nothing of a cut: a muxer writing to a pipe
    // writes the limit it was given before the data, not what it wrote.
    return end;
}

MatroskaCheck::Unread MatroskaCheck::unreadVideo() const {
    Unread u;
    if (!walk_) return u;
    const Walk& w = *walk_;
    for (const Walk::UnreadBlock& b : w.unread) {
        u.frames += b.frames;
        if (!b.timed) continue;
        u.latestMs = u.hasLatest ? std::max(u.latestMs, b.latestMs) : b.latestMs;
        u.hasLatest = true;
    }
    // Bytes lost to the demuxer and the walk alike, past its last packet.
    const int64_t lastBlock = w.unread.empty() ? w.asked : w.unread.back().last;
    for (const auto& [begin, end] : w.holes) {
        if (end <= w.asked) continue;
        if (begin < lastBlock) u.lostBefore = true;
        else u.lostAfter = true;
    }
    return u;
}

const std::vector<MatroskaCheck::Damage>& MatroskaCheck::damage() const {
    static const std::vector<Damage> none;
    return walk_ ? walk_->damage : none;
}

int64_t MatroskaCheck::walked() const { return walk_ ? walk_->next : 0; }

bool MatroskaCheck::startMs(double& ms) {
    if (!walk_) return false;
    Walk& w = *walk_;
    if (w.startKnown) {
        ms = w.firstClusterMs;
        return true;
    }
    // The Cues the SeekHead points to, within the file and the Segment.
    Header cues;
    if (!w.firstCueRead && w.cuesAt >= 0 && w.cuesAt < w.stop() &&
        (readHeader(w.file, w.cuesAt, w.parentEnd(), cues) != Read::Ok || cues.id != kCues ||
         cues.size == kUnknownSize || cues.size > w.file.size() - cues.data || !w.readFirstCue(cues)))
        w.firstCueRead = true;
    if (!w.firstCueKnown) return false;
    ms = w.firstCueMs;
    return true;
}

const std::vector<std::pair<int64_t, int64_t>>& MatroskaCheck::changed() const {
    static const std::vector<std::pair<int64_t, int64_t>> none;
    return walk_ ? walk_->changed : none;
}

int64_t MatroskaCheck::checkedBytes() const {
    return walk_ ? walk_->file.bytesRead() + walk_->crcBytes + walk_->scannedBytes : 0;
}

}  // namespace kvelta::platform
