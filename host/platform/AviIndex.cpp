// AviIndex: an AVI file's idx1 or OpenDML index read by the file's own
// structure, every size checked, and the places of a reading by it.
#include "AviIndex.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <utility>

namespace kvelta::platform {

namespace {

uint16_t le16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
uint32_t le32(const unsigned char* b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
uint64_t le64(const unsigned char* b) { return uint64_t{le32(b)} | uint64_t{le32(b + 4)} << 32; }
bool is(const unsigned char* b, const char* fourcc) { return std::memcmp(b, fourcc, 4) == 0; }

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlnum(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The stream a chunk id names ("00dc": 0), where it is a stream chunk's id
// (two decimal digits, then two letters or digits); -1 otherwise.
int streamOfId(const unsigned char* id) {
    if (!isDigit(id[0]) || !isDigit(id[1]) || !isAlnum(id[2]) || !isAlnum(id[3])) return -1;
    return (id[0] - '0') * 10 + (id[1] - '0');
}

// The stream an OpenDML index chunk's id names ("ix00" or "00ix"); -1
// otherwise.
int streamOfIndexId(const unsigned char* id) {
    if (id[0] == 'i' && id[1] == 'x' && isDigit(id[2]) && isDigit(id[3])) return (id[2] - '0') * 10 + (id[3] - '0');
    if (isDigit(id[0]) && isDigit(id[1]) && id[2] == 'i' && id[3] == 'x') return (id[0] - '0') * 10 + (id[1] - '0');
    return -1;
}

// A file's bytes read a window at a time: walking chunks by their sizes,
// or an index entry after entry, reads each byte once.
class FileBytes {
public:
    FileBytes(const std::string& path, std::size_t window) : in_(path, std::ios::binary), window_(window) {
        in_.seekg(0, std::ios::end);
        const std::streamoff end = in_.tellg();
        size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
    }
    bool open() const { return static_cast<bool>(in_) || size_ > 0; }
    uint64_t size() const { return size_; }
    // The `n` bytes at `at` (n at most the window), or null where the file
    // ends first or cannot be read.
    const unsigned char* at(uint64_t at, std::size_t n) {
        if (n > window_ || at > size_ || n > size_ - at) return nullptr;
        if (at < bufferAt_ || at - bufferAt_ + n > buffer_.size()) {
            const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(window_, size_ - at));
            buffer_.resize(length);
            bufferAt_ = at;
            in_.clear();
            in_.seekg(static_cast<std::streamoff>(at));
            if (!in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(length))) {
                buffer_.clear();
                return nullptr;
            }
        }
        return buffer_.data() + (at - bufferAt_);
    }

private:
    std::ifstream in_;
    std::size_t window_;
    uint64_t size_ = 0;
    std::vector<unsigned char> buffer_;
    uint64_t bufferAt_ = 0;
};

// A range of the file, [begin, end).
struct Range {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// A chunk: its id, where its header is, and its data's size.
struct Chunk {
    const unsigned char* id = nullptr;  // valid until the next read
    uint64_t at = 0;
    uint64_t size = 0;
};

// Walks the chunks between `begin` and `end` by their sizes, handing each
// to `visit` (which may read the file); false where a chunk's header or
// data runs past `end` (the walk stops there).
template <typename Visit>
bool walkChunks(FileBytes& file, uint64_t begin, uint64_t end, Visit&& visit) {
    uint64_t at = begin;
    while (at < end) {
        if (end - at < 8) return false;
        const unsigned char* head = file.at(at, 12 <= end - at ? 12 : 8);
        if (head == nullptr) return false;
        unsigned char id[4] = {};
        std::memcpy(id, head, 4);
        const uint64_t size = le32(head + 4);
        if (size > end - at - 8) return false;
        Chunk c;
        c.id = id;
        c.at = at;
        c.size = size;
        if (!visit(c)) return true;
        at += 8 + size + (size & 1);
    }
    return true;
}

// The list type of a LIST or RIFF chunk (its data's first four bytes); null
// where it has none.
const unsigned char* listType(FileBytes& file, const Chunk& c) {
    return c.size >= 4 ? file.at(c.at + 8, 4) : nullptr;
}

// What the file's headers say of the stream asked for, and where its data
// and indexes are.
struct Layout {
    int streams = 0;                // the streams FFmpeg makes of the file's stream headers
    bool found = false;             // the stream asked for has a header
    bool video = false;             // it is a video ('vids')
    uint32_t sampleSize = 0;        // its samples' size: 0 for a frame a chunk
    bool hasIndx = false;
    Range indx;                     // its OpenDML index chunk's (indx) data
    int64_t firstMovi = -1;         // where the first movi list's type ('movi') is: idx1 offsets count from it
    std::vector<Range> movi;        // the data of the movi lists
    bool hasIdx1 = false;
    Range idx1;                     // the idx1 chunk's data
};

}  // namespace

// Reads an index into an AviIndex, or says why it is not whole.
class AviIndexReader {
public:
    AviIndexReader(const std::string& path, int stream) : file_(path, 1 << 16), samples_(path, 64), stream_(stream) {}

    AviIndex read() {
        if (!readWhole()) {
            result_.source_ = AviIndex::Source::None;
            result_.chunks_.clear();
            return std::move(result_);
        }
        result_.heldBefore_.reserve(result_.chunks_.size() + 1);
        result_.heldBefore_.push_back(0);
        for (const AviChunk& c : result_.chunks_) {
            if (c.size > 0) ++result_.held_;
            result_.heldBefore_.push_back(static_cast<uint32_t>(result_.held_));
        }
        result_.why_.clear();
        return std::move(result_);
    }

private:
    bool fail(const std::string& why) {
        result_.why_ = why;
        return false;
    }

    bool readWhole() {
        if (stream_ < 0 || stream_ > 99) return fail("no stream of an AVI file is numbered " + std::to_string(stream_));
        if (!file_.open() || file_.size() < 12) return fail("the file cannot be read");
        if (!readLayout()) return false;
        if (!layout_.found || !layout_.video) return fail("its stream " + std::to_string(stream_) + " is no video");
        if (layout_.sampleSize != 0) return fail("its video is stored by samples, not a frame a chunk");
        if (layout_.hasIndx) {
            result_.source_ = AviIndex::Source::OpenDml;
            return readOpenDml() && checked();
        }
        if (layout_.hasIdx1) {
            result_.source_ = AviIndex::Source::Idx1;
            return readIdx1() && checked();
        }
        return fail("it has no index");
    }

    // The RIFF lists' chunks: the headers, the movi lists, idx1. The first
    // RIFF list ('AVI ') and the OpenDML ones after it ('AVIX').
    bool readLayout() {
        const unsigned char* riff = file_.at(0, 12);
        if (riff == nullptr || !is(riff, "RIFF") || !is(riff + 8, "AVI ")) return fail("it is no AVI file");
        const uint64_t stated = le32(riff + 4);
        // A recorder writes 0 or 0xFFFFFFFF until it finishes: to the end.
        const uint64_t end = stated == 0 || stated == 0xFFFFFFFFu || stated > file_.size() - 8 ? file_.size()
                                                                                                  : 8 + stated;
        bool headers = false;
        const bool walked = walkChunks(file_, 12, end, [&](const Chunk& c) {
            if (is(c.id, "LIST")) {
                const unsigned char* type = listType(file_, c);
                if (type == nullptr) return true;
                if (is(type, "hdrl")) headers = readHeaders(c);
                else if (is(type, "movi")) addMovi(c);
            } else if (is(c.id, "idx1") && !layout_.hasIdx1) {
                layout_.hasIdx1 = true;
                layout_.idx1 = {c.at + 8, c.at + 8 + c.size};
            }
            return true;
        });
        if (!headers) return fail("its headers (hdrl) are missing or damaged");
        if (!walked && !layout_.hasIdx1 && !layout_.hasIndx)
            return fail("its chunks run past the end of the file before any index");
        // The OpenDML RIFF lists after the first, each with its movi list.
        uint64_t at = end + (end & 1);
        walkChunks(file_, at, file_.size(), [&](const Chunk& c) {
            const unsigned char* type = listType(file_, c);
            if (!is(c.id, "RIFF") || type == nullptr || !is(type, "AVIX")) return true;
            walkChunks(file_, c.at + 12, c.at + 8 + c.size, [&](const Chunk& inner) {
                const unsigned char* innerType = listType(file_, inner);
                if (is(inner.id, "LIST") && innerType != nullptr && is(innerType, "movi")) addMovi(inner);
                return true;
            });
            return true;
        });
        return true;
    }

    void addMovi(const Chunk& c) {
        if (layout_.firstMovi < 0) layout_.firstMovi = static_cast<int64_t>(c.at + 8);
        layout_.movi.push_back({c.at + 12, c.at + 8 + c.size});
    }

    // The header list: the stream headers, counted as FFmpeg counts
    // streams (a 'pads' stream is none), and the one asked for.
    bool readHeaders(const Chunk& hdrl) {
        bool whole = walkChunks(file_, hdrl.at + 12, hdrl.at + 8 + hdrl.size, [&](const Chunk& c) {
            const unsigned char* type = listType(file_, c);
            if (!is(c.id, "LIST") || type == nullptr || !is(type, "strl")) return true;
            readStreamHeader(c);
            return true;
        });
        return whole && layout_.streams > 0;
    }

    void readStreamHeader(const Chunk& strl) {
        bool isStream = false, asked = false, hasIndx = false;
        Range indx;
        bool video = false;
        uint32_t sampleSize = 0;
        walkChunks(file_, strl.at + 12, strl.at + 8 + strl.size, [&](const Chunk& c) {
            if (is(c.id, "strh") && c.size >= 48) {
                const unsigned char* h = file_.at(c.at + 8, 48);
                if (h == nullptr) return false;
                if (is(h, "pads")) return false;
                isStream = true;
                video = is(h, "vids");
                sampleSize = le32(h + 44);
            } else if (is(c.id, "indx") && !hasIndx) {
                hasIndx = true;
                indx = {c.at + 8, c.at + 8 + c.size};
            }
            return true;
        });
        if (!isStream) return;
        asked = layout_.streams == stream_;
        ++layout_.streams;
        if (!asked) return;
        layout_.found = true;
        layout_.video = video;
        layout_.sampleSize = sampleSize;
        layout_.hasIndx = hasIndx;
        layout_.indx = indx;
    }

    // idx1: 16 bytes an entry (id, flags, offset, size), every entry of
    // every stream in file order; the offsets count from the first movi
    // list's type or from the file's start.
    bool readIdx1() {
        const Range r = layout_.idx1;
        const uint64_t bytes = r.end - r.begin;
        if (bytes % 16 != 0) return fail("its index (idx1) holds no whole number of entries");
        std::vector<std::pair<uint32_t, uint32_t>> offsets;  // the video's entries: offset, size
        for (uint64_t at = r.begin; at < r.end; at += 16) {
            const unsigned char* e = file_.at(at, 16);
            if (e == nullptr) return fail("its index (idx1) cannot be read");
            if (is(e, "rec ")) continue;
            const int s = streamOfId(e);
            if (s < 0 || s >= layout_.streams)
                return fail("entry " + std::to_string((at - r.begin) / 16) + " of its index (idx1) is damaged");
            if (s != stream_ || (e[2] == 'p' && e[3] == 'c')) continue;  // another stream's, or a palette
            if (offsets.size() == AviIndex::kMostChunks) return fail("its index lists more chunks than are taken");
            offsets.emplace_back(le32(e + 8), le32(e + 12));
        }
        if (offsets.empty()) return fail("its index (idx1) lists no chunk of the video");
        // The offsets count from where more of the chunks sampled are (most
        // of them must be, checked()).
        int64_t base = -1;
        long bestFits = -1;
        for (const int64_t candidate : {layout_.firstMovi, int64_t{0}}) {
            if (candidate < 0) continue;
            long fits = 0;
            forSamples(offsets.size(), [&](std::size_t k) {
                if (chunkFits(static_cast<uint64_t>(candidate) + offsets[k].first, offsets[k].second)) ++fits;
            });
            if (fits > bestFits) {
                base = candidate;
                bestFits = fits;
            }
        }
        if (base < 0) return fail("its index (idx1) does not name the chunks the file holds");
        result_.chunks_.reserve(offsets.size());
        for (const auto& [offset, size] : offsets)
            result_.chunks_.push_back({base + static_cast<int64_t>(offset) + 8, size});
        return true;
    }

    // The OpenDML index: a super index in the stream's header naming
    // standard indexes (ix##) in the movi lists, each listing chunks from a
    // base position; or a standard index in the header itself.
    bool readOpenDml() {
        const Range r = layout_.indx;
        const unsigned char* h = r.end - r.begin >= 24 ? file_.at(r.begin, 24) : nullptr;
        if (h == nullptr) return fail("its OpenDML index (indx) is damaged");
        const unsigned type = h[3];
        if (type == 1) return readStandardIndex(r);
        const uint16_t longs = le16(h);
        const uint64_t entries = le32(h + 4);
        if (type != 0 || longs != 4 || streamOfId(h + 8) != stream_ || entries > (r.end - r.begin - 24) / 16)
            return fail("its OpenDML index (indx) is damaged");
        uint64_t after = 0;  // where the last standard index ends: the next lies after it
        for (uint64_t k = 0; k < entries; ++k) {
            const unsigned char* e = file_.at(r.begin + 24 + k * 16, 16);
            if (e == nullptr) return fail("its OpenDML index (indx) cannot be read");
            const uint64_t at = le64(e);
            const uint64_t size = le32(e + 8);
            if (at < after || at >= file_.size() || file_.size() - at < 8)
                return fail("its OpenDML index names a standard index out of place or past the end");
            const unsigned char* head = file_.at(at, 8);
            if (head == nullptr || streamOfIndexId(head) != stream_)
                return fail("its OpenDML index names no standard index of the video");
            const uint64_t body = le32(head + 4);
            if (body > file_.size() - at - 8) return fail("a standard index of its OpenDML index runs past the end");
            if (!readStandardIndex({at + 8, at + 8 + body})) return false;
            after = at + std::max<uint64_t>(8 + body, size);
        }
        if (result_.chunks_.empty()) return fail("its OpenDML index lists no chunk of the video");
        return true;
    }

    // A standard index: 24 bytes of header (its entries' size in 4-byte
    // words, type 1, the entries, the chunk id, the base position), then an
    // entry a chunk (its data's offset from the base, its size, the top bit
    // set for a frame that is no key frame).
    bool readStandardIndex(const Range& r) {
        const unsigned char* h = r.end - r.begin >= 24 ? file_.at(r.begin, 24) : nullptr;
        if (h == nullptr) return fail("a standard index of its OpenDML index is damaged");
        const uint16_t longs = le16(h);
        const uint64_t entries = le32(h + 4);
        const uint64_t base = le64(h + 12);
        const uint64_t stride = uint64_t{longs} * 4;
        if (h[3] != 1 || longs < 2 || streamOfId(h + 8) != stream_ || entries > (r.end - r.begin - 24) / stride ||
            base > file_.size())
            return fail("a standard index of its OpenDML index is damaged");
        for (uint64_t k = 0; k < entries; ++k) {
            const unsigned char* e = file_.at(r.begin + 24 + k * stride, 8);
            if (e == nullptr) return fail("a standard index of its OpenDML index cannot be read");
            if (result_.chunks_.size() == AviIndex::kMostChunks) return fail("its index lists more chunks than are taken");
            result_.chunks_.push_back({static_cast<int64_t>(base + le32(e)), le32(e + 4) & 0x7FFFFFFFu});
        }
        return true;
    }

    // The chunks listed lie in file order inside the movi lists, none
    // overlapping the next, and most of those sampled are where they are
    // listed.
    bool checked() {
        const std::vector<AviChunk>& chunks = result_.chunks_;
        std::size_t list = 0;  // the movi list the last chunk lay in
        uint64_t after = 0;    // where the last chunk ends
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const AviChunk& c = chunks[k];
            if (c.data < 8) return fail("its index lists a chunk out of place");
            const uint64_t header = static_cast<uint64_t>(c.data) - 8;
            if (header < after) return fail("its index lists chunk " + std::to_string(k) + " out of order");
            while (list < layout_.movi.size() && layout_.movi[list].end <= header) ++list;
            if (list == layout_.movi.size() || header < layout_.movi[list].begin ||
                layout_.movi[list].end - header < 8 || uint64_t{c.size} > layout_.movi[list].end - header - 8)
                return fail("its index lists chunk " + std::to_string(k) + " outside the file's data");
            after = static_cast<uint64_t>(c.data) + c.size;
        }
        long fits = 0, sampled = 0;
        forSamples(chunks.size(), [&](std::size_t k) {
            ++sampled;
            if (chunkFits(static_cast<uint64_t>(chunks[k].data) - 8, chunks[k].size)) ++fits;
        });
        if (fits * 2 <= sampled) return fail("its index does not name the chunks the file holds");
        return true;
    }

    // Up to kSamples entries of `count`, spread across them.
    template <typename Visit>
    static void forSamples(std::size_t count, Visit&& visit) {
        constexpr std::size_t kSamples = 32;
        const std::size_t n = std::min(count, kSamples);
        for (std::size_t i = 0; i < n; ++i) visit(i * count / n);
    }

    // True where the file holds a chunk of the video of `size` bytes with
    // its header at `header`.
    bool chunkFits(uint64_t header, uint32_t size) {
        const unsigned char* h = samples_.at(header, 8);
        return h != nullptr && streamOfId(h) == stream_ && le32(h + 4) == size;
    }

    FileBytes file_;
    FileBytes samples_;  // the chunks sampled, read a few bytes at a time
    int stream_;
    Layout layout_;
    AviIndex result_;
};

AviIndex AviIndex::read(const std::string& path, int stream) { return AviIndexReader(path, stream).read(); }

long AviIndex::placeAt(int64_t position) const {
    const auto found = std::lower_bound(chunks_.begin(), chunks_.end(), position,
                                        [](const AviChunk& c, int64_t p) { return c.data < p; });
    if (found == chunks_.end() || found->data != position) return -1;
    return static_cast<long>(found - chunks_.begin());
}

long AviIndex::heldBetween(int64_t after, int64_t before) const {
    const int64_t n = static_cast<int64_t>(chunks_.size());
    const int64_t from = std::clamp<int64_t>(after < n ? after + 1 : n, 0, n);
    const int64_t to = std::clamp<int64_t>(before, 0, n);
    if (from >= to) return 0;
    return static_cast<long>(heldBefore_[static_cast<std::size_t>(to)] - heldBefore_[static_cast<std::size_t>(from)]);
}

// --- The places of a reading ------------------------------------------------------

AviPlaces::AviPlaces(AviIndex index) : index_(std::move(index)) {
    // The step of the last two chunks that hold frames: the places of the
    // frames the decoder gives after the last one listed.
    const std::vector<AviChunk>& chunks = index_.chunks();
    for (long k = static_cast<long>(chunks.size()) - 1; k >= 0; --k) {
        if (chunks[static_cast<std::size_t>(k)].size == 0) continue;
        if (lastHeld_ >= 0) {
            step_ = lastHeld_ - k;
            break;
        }
        lastHeld_ = k;
    }
}

int64_t AviPlaces::packetRead(int64_t position, int64_t dts, int64_t noStamp, Lost& lost) {
    lost = Lost();
    const long place = following_ ? index_.placeAt(position) : -1;
    if (place < 0) {
        // The demuxer reads what the index does not list: from here on its
        // own count goes on from the last place.
        following_ = false;
        lastLoss_ = std::numeric_limits<int64_t>::max();
        int64_t step = 1, since = 0;
        if (dts != noStamp && hasDts_ && !__builtin_sub_overflow(dts, lastDts_, &since) && since > 0 &&
            since < (int64_t{1} << 32))
            step = since;
        lastPlace_ = lastPlace_ > std::numeric_limits<int64_t>::max() - step ? lastPlace_ : lastPlace_ + step;
        lastDts_ = dts;
        hasDts_ = dts != noStamp;
        return lastPlace_;
    }
    lastDts_ = dts;
    hasDts_ = dts != noStamp;
    lastPlace_ = place;
    if (place <= lastRead_) return place;
    const std::vector<AviChunk>& chunks = index_.chunks();
    for (long k = lastRead_ + 1; k < place; ++k) {
        if (chunks[static_cast<std::size_t>(k)].size == 0) continue;
        if (lost.count == 0) lost.place = k;
        ++lost.count;
        lastLoss_ = k;
    }
    lastRead_ = place;
    return place;
}

AviPlaces::Lost AviPlaces::atEnd() {
    Lost lost;
    if (ended_ || !following_) return lost;
    ended_ = true;
    const std::vector<AviChunk>& chunks = index_.chunks();
    for (long k = lastRead_ + 1; k < static_cast<long>(chunks.size()); ++k) {
        if (chunks[static_cast<std::size_t>(k)].size == 0) continue;
        if (lost.count == 0) lost.place = k;
        ++lost.count;
    }
    lastRead_ = static_cast<long>(chunks.size()) - 1;
    return lost;
}

// The first place after `place` of a chunk that holds a frame; past the
// index's last such chunk, one step of its last ones on. (The places asked
// for rise, each at least the one found before: the chunks are scanned
// once over a reading.)
int64_t AviPlaces::nextHeldAfter(int64_t place) {
    if (place >= lastHeld_) return place > std::numeric_limits<int64_t>::max() - step_ ? place : place + step_;
    const std::vector<AviChunk>& chunks = index_.chunks();
    std::size_t k = static_cast<std::size_t>(std::max<int64_t>(place + 1, 0));
    while (k < chunks.size() && chunks[k].size == 0) ++k;
    return static_cast<int64_t>(k);
}

// True where the chunk at `place` lies within kSettle chunks holding frames
// of the last chunk lost.
bool AviPlaces::nearLoss(int64_t place) const {
    if (lastLoss_ < 0) return false;
    if (lastLoss_ == std::numeric_limits<int64_t>::max()) return true;
    const int64_t from = std::min(place, lastLoss_);
    const int64_t to = std::max(place, lastLoss_);
    return index_.heldBetween(from, to) < kSettle;
}

int64_t AviPlaces::framePlace(int64_t position, int64_t stamp, int64_t noStamp, int depth) {
    const long own = position >= 0 ? index_.placeAt(position) : -1;
    int64_t place = 0;
    if (framesPlaced_ == 0) {
        // The first frame: `depth` frames after its own chunk, as the
        // decoder holds frames back; never after FFmpeg's own time for it
        // (which comes later where chunks after it were lost).
        firstOwn_ = own;
        if (own >= 0) {
            place = own;
            for (int i = 0; i < depth; ++i) place = nextHeldAfter(place);
            if (stamp != noStamp && stamp < place && stamp >= own) place = stamp;
        } else {
            place = stamp != noStamp ? stamp : 0;
        }
    } else {
        // FFmpeg's own time, from the packets' places; never before the
        // first place holding a frame after the frame before.
        const int64_t next = nextHeldAfter(lastFrame_);
        place = stamp != noStamp ? std::max(stamp, next) : next;
        if (own >= 0 && place > own && !nearLoss(own)) {
            // Away from losses: how far this stream's decoder holds a frame
            // back, in chunks holding frames after its own.
            const int64_t through = place < std::numeric_limits<int64_t>::max() ? place + 1 : place;
            reach_ = std::max(reach_, std::min<long>(index_.heldBetween(own, through), kSettle));
        } else if (own >= 0 && reach_ >= 0 && nearLoss(own)) {
            // Near a loss FFmpeg's time counts the packets fed while the
            // decoder held the frame, those whose frames it then dropped
            // too: never later than the stream holds a frame back.
            int64_t latest = own;
            for (long i = 0; i < reach_; ++i) latest = nextHeldAfter(latest);
            if (place > latest) place = std::max(latest, next);
        }
    }
    lastFrame_ = place;
    // A frame is shown at its own chunk's place or after it: where its
    // chunk is not known, its place bounds it.
    latestOwn_ = std::max(latestOwn_, own >= 0 ? static_cast<int64_t>(own) : place);
    ++framesPlaced_;
    return place;
}

}  // namespace kvelta::platform
