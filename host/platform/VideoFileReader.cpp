// VideoFileReader: a video file through libavformat and libavcodec, its
// frames converted to BGR by libswscale.
#include "VideoFileReader.h"

#include "AviIndex.h"
#include "CameraFrame.h"
#include "FFmpegOwners.h"
#include "MatroskaCheck.h"
#include "VideoFilePackets.h"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/pixdesc.h>
}

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <unordered_map>
#include <vector>

namespace kvelta::platform {

namespace {

// The owner of an I/O context opened by hand.
struct IoCloser {
    void operator()(AVIOContext* io) const { avio_closep(&io); }
};
using ffmpeg::Dictionary;
using ffmpeg::errorText;

std::string sizeText(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

std::string framesText(long n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

std::string secondsText(double ms) {
    char text[32] = {};
    std::snprintf(text, sizeof text, "%.2f s", ms / 1000.0);
    return text;
}

// "frame 68 (2.72 s)"
std::string frameAt(long number, double ms) { return "frame " + std::to_string(number) + " (" + secondsText(ms) + ")"; }

// The largest frame the decoder is allowed to allocate: a frame of the
// largest size the core takes. Set on every decoder FFmpeg opens for the
// file, those that probe the streams included.
constexpr long kMaxFramePixels = static_cast<long>(kMaxPictureSide) * kMaxPictureSide;

// The options every decoder of the file is opened with: frames of at most
// kMaxFramePixels, `threads` decoding threads.
Dictionary decoderOptions(int threads) {
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "max_pixels", kMaxFramePixels, 0);
    av_dict_set_int(&options, "threads", threads, 0);
    return Dictionary(options);
}

// --- Which files are read -----------------------------------------------------

// Demuxers that read a list of other inputs (playlists, manifests, session
// descriptions, concatenation lists, scripts) and open what it names. A file
// FFmpeg would read with one of them is not a video.
bool readsOtherInputs(const AVInputFormat* format) {
    static const char* const kLists[] = {"concat", "hls",  "dash",     "imf",         "sdp",  "rtsp",
                                         "rtp",    "sap",  "avisynth", "vapoursynth", "lavfi"};
    // A demuxer that opens its input itself reads no file of its own (a
    // device, a network session), except the picture demuxer, which is told
    // to take its name as one file, not as a pattern of numbered files.
    if ((format->flags & AVFMT_NOFILE) != 0 && av_match_name("image2", format->name) == 0) return true;
    for (const char* name : kLists)
        if (av_match_name(name, format->name) != 0) return true;
    return false;
}

// The demuxers a file may be read with (FFmpeg's format whitelist): every
// one this FFmpeg has, less those that read other inputs.
const std::string& fileDemuxers() {
    static const std::string list = [] {
        std::string names;
        void* at = nullptr;
        while (const AVInputFormat* format = av_demuxer_iterate(&at)) {
            if (readsOtherInputs(format)) continue;
            if (!names.empty()) names += ',';
            names += format->name;
        }
        return names;
    }();
    return list;
}

// The options a video file is opened with: the file protocol alone, the
// demuxers that read no other input, an image name taken as one file (no
// frame-number pattern) and a QuickTime file's references to other files
// not followed.
Dictionary fileOptions() {
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", fileDemuxers().c_str(), 0);
    av_dict_set(&options, "pattern_type", "none", 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    return Dictionary(options);
}

// True for the demuxer of MP4 and QuickTime files.
bool readsMp4(const AVInputFormat* format) {
    return format != nullptr && format->name != nullptr && av_match_name("mp4", format->name) != 0;
}

// The bytes of a file read forward a window at a time, for walking its
// top-level boxes or chunks by their sizes: a walk of a file of the
// smallest boxes reads each byte once, whatever their count.
class ForwardBytes {
public:
    explicit ForwardBytes(const std::string& path) : in_(path, std::ios::binary) {
        in_.seekg(0, std::ios::end);
        size_ = static_cast<uint64_t>(std::max<std::streamoff>(in_.tellg(), 0));
    }
    uint64_t size() const { return size_; }
    // The `n` bytes at `at` (n at most a window), or null where the file
    // ends first or cannot be read.
    const unsigned char* at(uint64_t at, std::size_t n) {
        if (n > kWindow || at > size_ || n > size_ - at) return nullptr;
        if (at < windowAt_ || at + n > windowAt_ + window_.size()) {
            const std::size_t length = static_cast<std::size_t>(std::min<uint64_t>(kWindow, size_ - at));
            window_.resize(length);
            windowAt_ = at;
            in_.clear();
            in_.seekg(static_cast<std::streamoff>(at));
            if (!in_.read(reinterpret_cast<char*>(window_.data()), static_cast<std::streamsize>(length))) {
                window_.clear();
                return nullptr;
            }
        }
        return window_.data() + (at - windowAt_);
    }
    // The `n` bytes at `at`, of any count the file holds there, into
    // `bytes`; false where the file ends first or cannot be read.
    bool read(uint64_t at, uint64_t n, std::string& bytes) {
        if (at > size_ || n > size_ - at) return false;
        bytes.resize(static_cast<std::size_t>(n));
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(at));
        return static_cast<bool>(in_.read(bytes.data(), static_cast<std::streamsize>(n)));
    }

private:
    static constexpr std::size_t kWindow = 1 << 16;
    std::ifstream in_;
    uint64_t size_ = 0;
    std::vector<unsigned char> window_;
    uint64_t windowAt_ = 0;
};

// --- MP4 structure --------------------------------------------------------------

// A box of an MP4 or QuickTime file: its type, where its body starts and
// where it ends (past the end of what holds it, where it runs past that).
struct Mp4Box {
    std::string type;
    uint64_t at = 0;
    uint64_t body = 0;
    uint64_t end = 0;
};

// The box whose header is the bytes `head` (`available` of them, at least
// 8) at `at`, inside a parent ending at `parentEnd`. False for a header cut
// short (a large size whose 8 bytes are not there) or a size no box has.
bool mp4BoxAt(const unsigned char* head, std::size_t available, uint64_t at, uint64_t parentEnd, Mp4Box& box) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | head[i];
    box.type.assign(reinterpret_cast<const char*>(head + 4), 4);
    box.at = at;
    box.body = at + 8;
    if (size == 1) {
        if (available < 16) return false;
        size = 0;
        for (int i = 8; i < 16; ++i) size = size << 8 | head[i];
        box.body = at + 16;
    } else if (size == 0) {
        size = parentEnd - at;  // the last box, up to the end of what holds it
    }
    if (size < box.body - at || size > std::numeric_limits<uint64_t>::max() - at) return false;
    box.end = at + size;
    return true;
}

// The boxes inside `bytes[begin, end)`, up to the first that does not fit.
std::vector<Mp4Box> mp4BoxesIn(const std::string& bytes, uint64_t begin, uint64_t end) {
    std::vector<Mp4Box> boxes;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (uint64_t at = begin; at + 8 <= end;) {
        Mp4Box box;
        if (!mp4BoxAt(data + at, static_cast<std::size_t>(end - at), at, end, box) || box.end > end) break;
        boxes.push_back(box);
        at = box.end;
    }
    return boxes;
}

uint64_t bigEndianAt(const std::string& bytes, uint64_t at, int count) {
    uint64_t v = 0;
    for (int i = 0; i < count; ++i)
        v = v << 8 | static_cast<unsigned char>(bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)]);
    return v;
}

// The sample size each track's fragments take where they state none (the
// track extends boxes, trex, of a movie's mvex), by track ID.
using TrackSampleSizes = std::vector<std::pair<uint32_t, uint32_t>>;

TrackSampleSizes trackSampleSizesIn(const std::string& mvex) {
    TrackSampleSizes sizes;
    for (const Mp4Box& b : mp4BoxesIn(mvex, 0, mvex.size()))
        if (b.type == "trex" && b.end - b.body >= 24)
            sizes.emplace_back(static_cast<uint32_t>(bigEndianAt(mvex, b.body + 4, 4)),
                               static_cast<uint32_t>(bigEndianAt(mvex, b.body + 16, 4)));
    return sizes;
}

// The sample data of a fragment's track runs: where it ends, the farthest
// of every track's, and whether every run could be followed.
struct FragmentData {
    uint64_t end = 0;
    bool known = true;
};

// Follows one track fragment (traf) of a movie fragment `moof` that starts
// at `moofAt` in the file: each of its track runs' samples, from the base
// its header (tfhd) states, else the fragment's start or where the track
// fragment before it ended (`previousEnd`). Its samples' end goes into
// `data`; the end of this track fragment's data is returned.
uint64_t followTrackFragment(const std::string& moof, const Mp4Box& traf, uint64_t moofAt, uint64_t previousEnd,
                             const TrackSampleSizes& defaults, FragmentData& data) {
    const std::vector<Mp4Box> boxes = mp4BoxesIn(moof, traf.body, traf.end);
    const auto tfhd = std::find_if(boxes.begin(), boxes.end(), [](const Mp4Box& b) { return b.type == "tfhd"; });
    if (tfhd == boxes.end() || tfhd->end - tfhd->body < 8) {
        data.known = false;
        return previousEnd;
    }
    const uint32_t flags = static_cast<uint32_t>(bigEndianAt(moof, tfhd->body, 4)) & 0xFFFFFF;
    const uint32_t track = static_cast<uint32_t>(bigEndianAt(moof, tfhd->body + 4, 4));
    // Its optional fields, in order: base data offset (8 bytes), sample
    // description index, default duration, size and flags (4 each).
    uint64_t field = tfhd->body + 8;
    const auto take = [&](uint32_t bit, int bytes, uint64_t& value) {
        if ((flags & bit) == 0) return true;
        if (field + static_cast<uint64_t>(bytes) > tfhd->end) return false;
        value = bigEndianAt(moof, field, bytes);
        field += static_cast<uint64_t>(bytes);
        return true;
    };
    uint64_t base = (flags & 0x020000) != 0 ? moofAt : previousEnd;
    uint64_t ignored = 0;
    // A sample size the run does not state: the header's, else the track's
    // default (trex).
    uint64_t defaultSize = 0;
    bool sized = (flags & 0x10) != 0;
    for (const auto& [id, size] : defaults) {
        if (id != track || sized) continue;
        defaultSize = size;
        sized = true;
    }
    if (!take(0x01, 8, base) || !take(0x02, 4, ignored) || !take(0x08, 4, ignored) || !take(0x10, 4, defaultSize)) {
        data.known = false;
        return previousEnd;
    }
    uint64_t next = base;  // where a run without a data offset starts
    for (const Mp4Box& trun : boxes) {
        if (trun.type != "trun") continue;
        if (trun.end - trun.body < 8) {
            data.known = false;
            continue;
        }
        const uint32_t runFlags = static_cast<uint32_t>(bigEndianAt(moof, trun.body, 4)) & 0xFFFFFF;
        const uint64_t count = bigEndianAt(moof, trun.body + 4, 4);
        uint64_t at = trun.body + 8;
        uint64_t start = next;
        if ((runFlags & 0x01) != 0) {
            if (at + 4 > trun.end) {
                data.known = false;
                continue;
            }
            const auto offset = static_cast<int32_t>(static_cast<uint32_t>(bigEndianAt(moof, at, 4)));
            at += 4;
            if (offset < 0 && base < static_cast<uint64_t>(-static_cast<int64_t>(offset))) {
                data.known = false;
                continue;
            }
            start = offset < 0 ? base - static_cast<uint64_t>(-static_cast<int64_t>(offset))
                               : base + static_cast<uint64_t>(offset);
        }
        if ((runFlags & 0x04) != 0) at += 4;  // the first sample's flags
        // Each sample's duration, size, flags and composition offset, where
        // the run states them.
        const uint64_t perSample = 4u * (((runFlags & 0x100) != 0) + ((runFlags & 0x200) != 0) +
                                         ((runFlags & 0x400) != 0) + ((runFlags & 0x800) != 0));
        if (at > trun.end || (perSample > 0 && count > (trun.end - at) / perSample) ||
            ((runFlags & 0x200) == 0 && !sized)) {
            data.known = false;
            continue;
        }
        // (A sum past what a file holds is past its end.)
        uint64_t end = start;
        if ((runFlags & 0x200) == 0) {
            uint64_t all = 0;
            if (__builtin_mul_overflow(count, defaultSize, &all) || __builtin_add_overflow(end, all, &end))
                end = std::numeric_limits<uint64_t>::max();
        } else {
            const uint64_t sizeAt = (runFlags & 0x100) != 0 ? 4 : 0;
            for (uint64_t i = 0; i < count; ++i)
                if (__builtin_add_overflow(end, bigEndianAt(moof, at + i * perSample + sizeAt, 4), &end))
                    end = std::numeric_limits<uint64_t>::max();
        }
        data.end = std::max(data.end, end);
        next = end;
    }
    return next;
}

// The sample data a movie fragment (`moof`, whose bytes are its whole box,
// at `moofAt` in the file) lists for every track.
FragmentData fragmentDataOf(const std::string& moof, uint64_t moofAt, const TrackSampleSizes& defaults) {
    FragmentData data;
    uint64_t previousEnd = moofAt;  // the first track fragment's data counts from the fragment's start
    for (const Mp4Box& traf : mp4BoxesIn(moof, 8, moof.size()))
        if (traf.type == "traf") previousEnd = followTrackFragment(moof, traf, moofAt, previousEnd, defaults, data);
    return data;
}

// The boxes at the top of an MP4 or QuickTime file that tell how it was
// written: its index (moov), its media data (mdat), fragments (moof, or a
// movie extends box in its index that announces them), and
// where its data ends before what they state.
struct Mp4Layout {
    bool index = false;
    bool data = false;
    bool fragments = false;
    // The end of the file cuts a top-level box (its header or its data), or
    // the samples a movie fragment lists for a track (any track's) lie past
    // it: the file is cut short.
    bool cut = false;
    // The type of the top-level box it cuts ("moof", "mdat", "mfra", ...;
    // empty where it cuts a box's header before its type).
    std::string cutBox;
    // The end of the last whole top-level box before the cut, and whether
    // the index (moov) is among the whole boxes.
    uint64_t wholeUpTo = 0;
    bool wholeIndex = false;
    // The cut lies in a movie fragment (its header, its media data, the
    // samples a whole one lists, or a box's header after the index, which
    // starts the next), not in a box that holds no media (the fragments'
    // random access index, mfra; free space).
    bool cutInFragment() const { return cut && cutBox != "mfra" && cutBox != "free" && cutBox != "skip"; }
};

// The most bytes of a movie fragment's header, or a movie's mvex, that are
// read to follow its samples; a larger one is taken as it stands.
constexpr uint64_t kMostFragmentHeaderBytes = 16 << 20;

// The defaults of the track extends boxes in the movie box `moov`;
// `extends` set where it holds a movie extends box (mvex): the movie goes
// on in fragments.
TrackSampleSizes trackSampleSizesOf(ForwardBytes& file, const Mp4Box& moov, bool& extends) {
    for (uint64_t at = moov.body; at + 8 <= moov.end;) {
        const unsigned char* head = file.at(at, static_cast<std::size_t>(std::min<uint64_t>(16, moov.end - at)));
        Mp4Box box;
        if (head == nullptr || !mp4BoxAt(head, static_cast<std::size_t>(std::min<uint64_t>(16, moov.end - at)), at,
                                         moov.end, box) ||
            box.end > moov.end)
            break;
        extends = extends || box.type == "mvex";
        std::string mvex;
        if (box.type == "mvex" && box.end - box.at <= kMostFragmentHeaderBytes &&
            file.read(box.at, box.end - box.at, mvex))
            return trackSampleSizesIn(mvex.substr(static_cast<std::size_t>(box.body - box.at)));
        at = box.end;
    }
    return {};
}

// The top-level boxes of the file at `path`, walked by their sizes up to
// the end of the file (or a box that runs past it, or a size no box has),
// however many there are; each movie fragment's track runs are followed to
// where their samples end.
Mp4Layout mp4LayoutOf(const std::string& path) {
    Mp4Layout layout;
    ForwardBytes file(path);
    const uint64_t end = file.size();
    TrackSampleSizes defaults;
    uint64_t at = 0;
    while (at < end) {
        const std::size_t available = static_cast<std::size_t>(std::min<uint64_t>(16, end - at));
        const unsigned char* head = file.at(at, available);
        if (head == nullptr) break;
        Mp4Box box;
        if (available < 8) {
            layout.cut = true;  // the end cuts a box's header
            break;
        }
        const bool parsed = mp4BoxAt(head, available, at, end, box);
        if (box.type == "moov") layout.index = true;
        if (box.type == "mdat") layout.data = true;
        if (box.type == "moof") layout.fragments = true;
        if (!parsed) {
            // A large size cut short is the end cutting a header; any other
            // size no box has is damage, not a cut.
            layout.cut = available < 16 && head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 1;
            if (layout.cut) layout.cutBox = box.type;
            break;
        }
        if (box.end > end) {
            layout.cut = true;
            layout.cutBox = box.type;
            break;
        }
        if (box.type == "moov") {
            layout.wholeIndex = true;
            defaults = trackSampleSizesOf(file, box, layout.fragments);
        }
        std::string moof;
        if (box.type == "moof" && !layout.cut && box.end - box.at <= kMostFragmentHeaderBytes &&
            file.read(box.at, box.end - box.at, moof)) {
            const FragmentData data = fragmentDataOf(moof, box.at, defaults);
            if (data.known && data.end > end) {
                // Its samples run past the end (in media data whose box
                // states no size, or that lies elsewhere).
                layout.cut = true;
                layout.cutBox = "mdat";
            }
        }
        at = box.end;
        if (!layout.cut) layout.wholeUpTo = at;
    }
    return layout;
}

// A file opened as the reader opens one (the file protocol alone), given to
// the demuxer as if it ended after its first `limit` bytes: an MP4 cut
// inside a movie fragment's header, read up to the end of the last whole
// fragment (FFmpeg's demuxer follows every fragment's header as it opens a
// file, and one cut short fails the whole file).
class FileHead {
public:
    FileHead() = default;
    ~FileHead() {
        if (io_ != nullptr) av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    FileHead(const FileHead&) = delete;
    FileHead& operator=(const FileHead&) = delete;

    // False where the file cannot be opened or the context allocated.
    bool open(const std::string& url, int64_t limit) {
        Dictionary options = fileOptions();
        AVDictionary* raw = options.release();
        AVIOContext* file = nullptr;
        const int status = avio_open2(&file, url.c_str(), AVIO_FLAG_READ, nullptr, &raw);
        options.reset(raw);
        file_.reset(file);
        if (status < 0) return false;
        limit_ = limit;
        constexpr int kBufferBytes = 1 << 15;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
        if (buffer == nullptr) return false;
        io_ = avio_alloc_context(buffer, kBufferBytes, 0, this, &FileHead::read, nullptr, &FileHead::seek);
        if (io_ == nullptr) av_free(buffer);
        return io_ != nullptr;
    }
    AVIOContext* io() const { return io_; }

private:
    static int read(void* opaque, uint8_t* to, int size) {
        auto* self = static_cast<FileHead*>(opaque);
        if (self->at_ >= self->limit_) return AVERROR_EOF;
        const int wanted = static_cast<int>(std::min<int64_t>(size, self->limit_ - self->at_));
        const int got = avio_read(self->file_.get(), to, wanted);
        if (got > 0) self->at_ += got;
        return got == 0 ? AVERROR_EOF : got;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* self = static_cast<FileHead*>(opaque);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE) return self->limit_;
        int64_t to = offset;
        if (whence == SEEK_CUR && __builtin_add_overflow(self->at_, offset, &to)) return AVERROR(EINVAL);
        if (whence == SEEK_END && __builtin_add_overflow(self->limit_, offset, &to)) return AVERROR(EINVAL);
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
        if (to < 0) return AVERROR(EINVAL);
        const int64_t moved = avio_seek(self->file_.get(), to, SEEK_SET);
        if (moved < 0) return moved;
        self->at_ = to;
        return to;
    }

    std::unique_ptr<AVIOContext, IoCloser> file_;
    AVIOContext* io_ = nullptr;
    int64_t limit_ = 0;
    int64_t at_ = 0;
};

// True for the demuxer of AVI files.
bool readsAvi(const AVInputFormat* format) {
    return format != nullptr && format->name != nullptr && av_match_name("avi", format->name) != 0;
}

// True when the AVI file at `path` was never finished: no idx1 (its
// index) among the chunks of its RIFF list, whose size, or its movi list's,
// is the placeholder a recorder writes until it finishes (0 or 0xFFFFFFFF):
// a recording stopped before its index was written, such as one killed. (A
// finished file cut short states real sizes past its end: its data ends
// before its index.)
bool aviIndexMissing(const std::string& path) {
    ForwardBytes file(path);
    const uint64_t end = file.size();
    const auto size32 = [](const unsigned char* b) {
        return uint64_t{b[0]} | uint64_t{b[1]} << 8 | uint64_t{b[2]} << 16 | uint64_t{b[3]} << 24;
    };
    const auto placeholder = [](uint64_t size) { return size == 0 || size == 0xFFFFFFFFu; };
    const unsigned char* riff = file.at(0, 12);
    if (riff == nullptr || std::memcmp(riff, "RIFF", 4) != 0) return false;
    bool unfinished = placeholder(size32(riff + 4));
    uint64_t at = 12;
    while (at + 12 <= end) {
        const unsigned char* head = file.at(at, 12);
        if (head == nullptr) break;
        const uint64_t size = size32(head + 4);
        if (std::memcmp(head, "idx1", 4) == 0) return false;
        if (std::memcmp(head, "LIST", 4) == 0 && std::memcmp(head + 8, "movi", 4) == 0 && placeholder(size))
            unfinished = true;
        if (size > end - at - 8) break;
        at += 8 + size + (size & 1);
    }
    return unfinished;
}

// --- Orientation --------------------------------------------------------------

// How a frame is turned to be shown as the stream's display matrix asks.
enum class Orientation {
    AsStored,
    Clockwise,         // a quarter turn clockwise
    CounterClockwise,  // a quarter turn counter-clockwise
    Transposed,        // a quarter turn counter-clockwise, then upside down
    AntiTransposed,    // a quarter turn clockwise, then upside down
    Mirrored,          // left and right swapped
    UpsideDown,        // top and bottom swapped
    HalfTurn,          // both swapped
};

// The orientation FFmpeg's own player and converter show the stream in:
// the display matrix's rotation, negated and brought into [0, 360), taken
// to the nearest right angle within a degree, and the matrix's flips read
// from the signs of its entries. Other angles are not turned.
Orientation orientationOf(const AVStream* stream) {
    const auto* matrix =
        reinterpret_cast<const int32_t*>(av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
    if (matrix == nullptr) return Orientation::AsStored;
    const double rotation = av_display_rotation_get(matrix);
    if (!std::isfinite(rotation)) return Orientation::AsStored;
    double theta = -std::round(rotation);
    theta -= 360.0 * std::floor(theta / 360.0 + 0.9 / 360.0);
    if (std::fabs(theta - 90.0) < 1.0) return matrix[3] > 0 ? Orientation::Transposed : Orientation::Clockwise;
    if (std::fabs(theta - 270.0) < 1.0)
        return matrix[3] < 0 ? Orientation::AntiTransposed : Orientation::CounterClockwise;
    const bool mirrored = std::fabs(theta - 180.0) < 1.0 && matrix[0] < 0;
    const bool upsideDown = (std::fabs(theta - 180.0) < 1.0 || std::fabs(theta) < 1.0) && matrix[4] < 0;
    if (mirrored && upsideDown) return Orientation::HalfTurn;
    if (mirrored) return Orientation::Mirrored;
    if (upsideDown) return Orientation::UpsideDown;
    return Orientation::AsStored;
}

// `stored` turned into `out` as `orientation` asks (`out` a copy of it when
// it asks nothing).
void applyOrientation(const cv::Mat& stored, Orientation orientation, cv::Mat& out) {
    switch (orientation) {
        case Orientation::Clockwise: cv::rotate(stored, out, cv::ROTATE_90_CLOCKWISE); break;
        case Orientation::CounterClockwise: cv::rotate(stored, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        case Orientation::Transposed: cv::transpose(stored, out); break;
        case Orientation::AntiTransposed:
            cv::transpose(stored, out);
            cv::flip(out, out, -1);
            break;
        case Orientation::Mirrored: cv::flip(stored, out, 1); break;
        case Orientation::UpsideDown: cv::flip(stored, out, 0); break;
        case Orientation::HalfTurn: cv::rotate(stored, out, cv::ROTATE_180); break;
        case Orientation::AsStored: stored.copyTo(out); break;
    }
}

// --- Stream facts -------------------------------------------------------------

bool isAttachedPicture(const AVStream* s) { return (s->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

// The video stream FFmpeg's own command-line tool takes as the file's video
// (its choice without -map): the one of the most pixels, a stream marked
// the default counted 5,000,000 pixels larger and one whose packets were
// read while the streams were probed 100,000,000 larger, the first of those
// that weigh the same; pictures attached to the file (cover art) are no
// video. A stream over the size limit is passed over where another is
// within it (its frames could not be given). -1 when there is none.
int videoStreamOf(const AVFormatContext* format) {
    const auto weight = [](const AVStream* s) {
        const AVCodecParameters* p = s->codecpar;
        return static_cast<int64_t>(std::max(p->width, 0)) * std::max(p->height, 0) +
               ((s->disposition & AV_DISPOSITION_DEFAULT) != 0 ? 5'000'000 : 0) +
               ((s->event_flags & AVSTREAM_EVENT_FLAG_NEW_PACKETS) != 0 ? 100'000'000 : 0);
    };
    int best = -1;
    bool bestWithin = false;
    int64_t bestWeight = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* s = format->streams[i];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || isAttachedPicture(s)) continue;
        const AVCodecParameters* p = s->codecpar;
        const bool within = p->width <= 0 || p->height <= 0 || withinPictureLimit(cv::Size(p->width, p->height));
        const int64_t w = weight(s);
        if (best < 0 || (within && !bestWithin) || (within == bestWithin && w > bestWeight)) {
            best = static_cast<int>(i);
            bestWithin = within;
            bestWeight = w;
        }
    }
    return best;
}

bool usableRate(double fps) { return std::isfinite(fps) && fps > 0.5 && fps < 1000; }

// The stream's frame rate as FFmpeg guesses it (its base rate, the one that
// times its frames, unless that is far above the average), else 30.
double frameRateOf(AVFormatContext* format, AVStream* stream) {
    const AVRational rate = av_guess_frame_rate(format, stream, nullptr);
    const double fps = rate.den != 0 ? av_q2d(rate) : 0.0;
    return usableRate(fps) ? fps : 30.0;
}

// True where the container states one rate for the stream: its base rate
// (the one that times every frame) and its average agree, their frame
// periods within a hundredth or one tick of the stream's clock (Matroska
// states a frame's duration in whole milliseconds: 33 ms at 30 a second).
bool statesOneRate(const AVStream* stream) {
    const double base = stream->r_frame_rate.den != 0 ? av_q2d(stream->r_frame_rate) : 0.0;
    const double average = stream->avg_frame_rate.den != 0 ? av_q2d(stream->avg_frame_rate) : 0.0;
    if (!usableRate(base) || !usableRate(average)) return false;
    const double tickMs = stream->time_base.den > 0 && stream->time_base.num > 0 ? av_q2d(stream->time_base) * 1000.0
                                                                                  : 0.0;
    const double periodMs = 1000.0 / base;
    return std::fabs(periodMs - 1000.0 / average) <= std::max(0.01 * periodMs, std::min(tickMs, 0.1 * periodMs));
}

// The count of frames the container states for the stream; -1 where it
// states none.
long statedCountOf(const AVStream* stream) {
    return stream->nb_frames > 0 && stream->nb_frames < (int64_t{1} << 40) ? static_cast<long>(stream->nb_frames) : -1;
}

// The name FFmpeg's demuxer of MP4 and QuickTime files goes by.
constexpr const char* kMovDemuxer = "mov,mp4,m4a,3gp,3g2,mj2";

// The frames the decoder will give, where the container's index says so
// before any is read: an MP4 or QuickTime file (its index lists every
// sample, and on a healthy file ffprobe -count_frames counts one frame for
// each) whose index holds every sample its header counts, less the samples
// its edit list leaves out (kept for decoding, never shown). -1 for any
// other container: a count in a header, or a duration over a rate, is often
// not what decodes (recordings joined with `cat`, a stream copied into an
// AVI file, a variable rate), and an index built as the file is read (a
// fragmented MP4) lists only what was read.
long knownFramesOf(const AVFormatContext* format, AVStream* stream) {
    if (format->iformat == nullptr || std::strcmp(format->iformat->name, kMovDemuxer) != 0) return -1;
    const long stated = statedCountOf(stream);
    const int entries = avformat_index_get_entries_count(stream);
    if (stated <= 0 || entries != stated) return -1;
    long shown = 0;
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (entry != nullptr && (entry->flags & AVINDEX_DISCARD_FRAME) == 0) ++shown;
    }
    return shown;
}

// --- Conversion ---------------------------------------------------------------

// The converter's source format for a decoded frame's: a full-range ("J")
// format is given as the plain format it stands for, `fullRange` set, so
// that the range is set on the converter (libswscale takes the J formats
// with a warning that they are deprecated, and makes a new converter for
// every frame of one); any other format as it is.
AVPixelFormat plainFormatOf(AVPixelFormat format, bool& fullRange) {
    fullRange = true;
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
        default: fullRange = false; return format;
    }
}

// True for a format of luma and chroma planes (not RGB, not grey alone).
bool isYuv(AVPixelFormat format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d != nullptr && (d->flags & AV_PIX_FMT_FLAG_RGB) == 0 && d->nb_components >= 3;
}

// Sets the converter's source to full range, its other colour settings
// kept: it then converts as it converts the J format.
bool setFullRange(SwsContext* scaler) {
    int* sourceTable = nullptr;
    int* targetTable = nullptr;
    int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(scaler, &sourceTable, &sourceRange, &targetTable, &targetRange, &brightness,
                                 &contrast, &saturation) < 0)
        return false;
    if (sourceRange == 1) return true;
    return sws_setColorspaceDetails(scaler, sourceTable, 1, targetTable, targetRange, brightness, contrast,
                                    saturation) >= 0;
}

// The bytes of a converted row: room for the width rounded up to whole
// blocks of 8 pixels, in whole 32-byte blocks. libswscale's vector code
// writes aligned rows (on others it warns and takes slower paths), and its
// YUV 4:2:0 and 4:2:2 converter converts whole blocks of 8 pixels, leaving
// the last block of every row unwritten where the row has no room for all
// of it (as OpenCV's capture gives it room).
std::size_t alignedStep(int width) {
    const std::size_t blocks = (static_cast<std::size_t>(width) + 7) & ~std::size_t{7};
    return (blocks * 3 + 31) & ~std::size_t{31};
}

// True when `image` holds its pixels alone: no other cv::Mat shares them
// (an image over memory it does not own counts as shared).
bool heldAlone(const cv::Mat& image) { return image.u != nullptr && image.u->refcount == 1; }

// The bytes the converter may write past the last pixel of a frame: its
// vector code writes whole blocks of pixels, the last row's last block
// reaching up to 45 bytes beyond it.
constexpr std::ptrdiff_t kConverterSlack = 64;

// `image` made the converter's target for a frame of w x h: BGR, rows of
// alignedStep(w) bytes, the first 64-byte aligned, kConverterSlack bytes of
// its own memory after the last pixel. An image already so and held alone is
// kept, its pixels to be written over; any other is let go (whoever shares
// it keeps it as it is) for a new one.
void prepareConverted(cv::Mat& image, int w, int h) {
    const auto step = alignedStep(w);
    // (An image's dataend is its parent's for a part of another image: the
    // end of its last pixel is worked out.)
    const auto slackAfter = [&] { return image.datalimit - (image.ptr(h - 1) + static_cast<std::ptrdiff_t>(w) * 3); };
    if (image.type() == CV_8UC3 && image.cols == w && image.rows == h && image.step[0] == step &&
        reinterpret_cast<std::uintptr_t>(image.data) % 64 == 0 && slackAfter() >= kConverterSlack && heldAlone(image))
        return;
    image.release();
    // cv::Mat's own allocations are 64-byte aligned; the image is the first
    // w x 3 bytes of each of its first h rows, the rows after it the slack.
    const int slackRows = static_cast<int>((kConverterSlack + static_cast<std::ptrdiff_t>(step) - 1) /
                                           static_cast<std::ptrdiff_t>(step));
    const cv::Mat rows(h + slackRows, static_cast<int>(step), CV_8UC1);
    image = rows(cv::Rect(0, 0, w * 3, h)).reshape(3);
}

// --- Frame times --------------------------------------------------------------

// The frames' times in milliseconds from the first frame's, from their
// presentation times. A frame is timed from the one before it, so a file's
// times, however large, never reach an arithmetic overflow. Where the times
// break (a join whose times start again, a jump a container that allows
// discontinuities makes, a step no arithmetic holds or too large to be a
// time) a frame comes one frame period after the frame before, as FFmpeg's
// own tools continue such a stream; a smaller gap keeps its real time. One
// frame whose time alone is out of place (a damaged stamp) breaks nothing:
// the frame after it, where it continues the times before, is timed from
// them; one stamped later than the frame after it comes one frame period
// after the frame before it where the stream goes on from the frames before
// it: the frames after it (decoded ahead, a few more where the next one is
// stamped before it) all stay below its stamp. Where one of them passes it,
// the stream goes on from it, and the frames stamped below it are the ones
// out of place (pictures from before a loss given after the first from
// after it): it keeps its own time. A time never goes back: a frame timed
// before the one before it comes at the same time.
class Timeline {
public:
    Timeline(AVRational timeBase, double periodMs, bool discontinuous)
        : timeBase_(timeBase), periodMs_(periodMs), discontinuous_(discontinuous) {}

    // The time of the next frame, whose presentation time is `stamp`, the
    // frames after it, as far as they were decoded ahead, at `after` (empty
    // where none follows; AV_NOPTS_VALUE where one has no time; the next
    // one first).
    double place(int64_t stamp, const std::vector<int64_t>& after) {
        double ms = framesPlaced_ == 0 ? 0.0 : lastMs_ + periodMs_;
        const bool afterBreak = broke_;
        broke_ = false;
        ownTime_ = false;
        if (stamp != AV_NOPTS_VALUE && lateAlone(stamp, after)) {
            // A frame stamped late, alone: the frames after it continue the
            // times before it. It comes one frame period on, never after the
            // time the frame after it will have, and the times go on from
            // the frame before it.
            double nextSince = 0;
            if (stepMs(anchorStamp_, after.front(), nextSince)) ms = std::min(ms, anchorMs_ + nextSince);
        } else if (const int64_t onward = stamp != AV_NOPTS_VALUE ? earlyAlone(stamp, after) : AV_NOPTS_VALUE;
                   onward != AV_NOPTS_VALUE) {
            // A frame stamped early by a step that would break the times,
            // alone: a frame after it goes on from the frame before it (a
            // picture from before a loss, given after the first from after
            // it). It comes one frame period on, never after the time that
            // frame will have, and the times go on from the frame before it.
            double onwardSince = 0;
            if (stepMs(anchorStamp_, onward, onwardSince)) ms = std::min(ms, anchorMs_ + onwardSince);
        } else if (stamp != AV_NOPTS_VALUE) {
            double since = 0;
            if (afterBreak && continuesBefore(stamp)) {
                // The frame before the break was alone out of place.
                anchorStamp_ = beforeBreak_.anchorStamp;
                anchorMs_ = beforeBreak_.anchorMs;
                lastStamp_ = beforeBreak_.lastStamp;
            }
            broke_ = anchored_ && (breaksAt(stamp) || !stepMs(anchorStamp_, stamp, since));
            if (broke_) beforeBreak_ = {anchorStamp_, anchorMs_, lastStamp_};
            if (!anchored_ || broke_) {
                ownTime_ = !anchored_;
                anchored_ = true;
                anchorStamp_ = stamp;
                anchorMs_ = ms;
            } else {
                ms = anchorMs_ + since;
                ownTime_ = true;
            }
            lastStamp_ = stamp;
        }
        if (!(ms >= lastMs_) || ms > kLatestMs) {
            ms = lastMs_;
            ownTime_ = false;
        }
        // The step from the frame before, where no damage or break came
        // between them: the stream's own pace there.
        lastStepMs_ = framesPlaced_ > 0 ? ms - lastMs_ : 0.0;
        lastMs_ = ms;
        ++framesPlaced_;
        return ms;
    }
    double periodMs() const { return periodMs_; }
    // The stamp the times go on from: the last frame's, less frames alone
    // out of place.
    int64_t lastStamp() const { return anchored_ ? lastStamp_ : AV_NOPTS_VALUE; }
    // True when the times broke at the frame placed last.
    bool broke() const { return broke_; }
    // True when the frame placed last came at its own stamp's time (not
    // held, moved as alone out of place, or placed after a break).
    bool ownTime() const { return ownTime_; }
    double lastMs() const { return lastMs_; }
    double lastStepMs() const { return lastStepMs_; }
    // The step from stamp `from` to `to`, in milliseconds; false where it
    // does not fit the stamps' own type.
    bool stepMs(int64_t from, int64_t to, double& ms) const {
        int64_t ticks = 0;
        if (__builtin_sub_overflow(to, from, &ticks)) return false;
        ms = ticksToMs(ticks);
        return std::isfinite(ms);
    }
    // Steps of a stream that allows discontinuities (MPEG-TS) that FFmpeg's
    // own tools take as a break: forward past 10 s, back past 0.1 s.
    static constexpr double kDiscontinuousForwardMs = 10'000;
    static constexpr double kDiscontinuousBackMs = 100;

private:
    // Far past any video's length (31,000 years): where a frame's time would
    // pass it, it stays at the frame before's.
    static constexpr double kLatestMs = 1e15;
    // A step back past this is a join whose times start again, in any
    // container; a smaller one is a frame out of place, held at the time
    // before it.
    static constexpr double kJoinBackMs = 1'000;
    // A step forward past 30 hours is no time of a video, in any container
    // (FFmpeg's own tools drop such times).
    static constexpr double kAbsurdMs = 30.0 * 3600 * 1000;

    double ticksToMs(int64_t ticks) const {
        return static_cast<double>(ticks) * timeBase_.num * 1000.0 / timeBase_.den;
    }
    // True when the frame at `stamp` is stamped later than the frame after
    // it, which steps on from the frame before it as a frame of those times
    // would, and every frame after it in `after` stays below `stamp`: the
    // stream goes on from the frames before it, and `stamp` alone is out of
    // place. (One of them past `stamp` is the stream going on from it.)
    bool lateAlone(int64_t stamp, const std::vector<int64_t>& after) const {
        if (!anchored_ || broke_ || after.empty() || after.front() == AV_NOPTS_VALUE || framesPlaced_ == 0)
            return false;
        double ahead = 0, onward = 0;
        if (!(stepMs(after.front(), stamp, ahead) && ahead > 0 && stepMs(lastStamp_, after.front(), onward) &&
              onward > 0 && onward <= kDiscontinuousForwardMs))
            return false;
        return std::none_of(after.begin(), after.end(),
                            [stamp](int64_t later) { return later != AV_NOPTS_VALUE && later > stamp; });
    }
    // Where the frame at `stamp` steps back from the frame before it by a
    // step that breaks the times, and a frame after it in `after` goes on
    // from the frame before it (past it, by no more than a discontinuous
    // stream's jump): that frame's stamp (`stamp` alone is out of place).
    // AV_NOPTS_VALUE otherwise (the times start again there: a join).
    int64_t earlyAlone(int64_t stamp, const std::vector<int64_t>& after) const {
        double back = 0;
        if (!anchored_ || framesPlaced_ == 0 || !stepMs(lastStamp_, stamp, back) || !(back < 0) || !breaksAt(stamp))
            return AV_NOPTS_VALUE;
        for (const int64_t later : after) {
            double onward = 0;
            if (later != AV_NOPTS_VALUE && stepMs(lastStamp_, later, onward) && onward > 0 &&
                onward <= kDiscontinuousForwardMs)
                return later;
        }
        return AV_NOPTS_VALUE;
    }
    // True when `stamp` steps on from the last stamp before the break, as a
    // frame of those times would.
    bool continuesBefore(int64_t stamp) const {
        double step = 0;
        return stepMs(beforeBreak_.lastStamp, stamp, step) && step > 0 && step <= kDiscontinuousForwardMs;
    }
    bool breaksAt(int64_t stamp) const {
        double step = 0;
        if (!stepMs(lastStamp_, stamp, step)) return true;
        if (step > kAbsurdMs || step < -kJoinBackMs) return true;
        return discontinuous_ && (step > kDiscontinuousForwardMs || step < -kDiscontinuousBackMs);
    }

    AVRational timeBase_;
    double periodMs_;
    bool discontinuous_;
    bool anchored_ = false;
    int64_t anchorStamp_ = 0;  // a stamp and its time, the times after it counted from it
    double anchorMs_ = 0;
    int64_t lastStamp_ = 0;  // the last frame's stamp
    double lastMs_ = 0;
    double lastStepMs_ = 0;
    long framesPlaced_ = 0;
    bool broke_ = false;
    bool ownTime_ = false;
    struct {
        int64_t anchorStamp = 0;
        double anchorMs = 0;
        int64_t lastStamp = 0;
    } beforeBreak_;  // the times as they were before the last break
};

// --- Damage -------------------------------------------------------------------

// A piece of the damage found.
struct Damage {
    enum class Kind {
        Gap,      // damaged data between two frames (or before the first, or after the last)
        Corrupt,  // frames decoded from damaged data
        LeftOut,  // frames decoded without pixels: numbered, not given
        TooLarge, // frames over the size limit, which cannot be tracked (no damage): numbered, not given
    };
    Kind kind = Kind::Gap;
    long frame = 0;        // Gap: the frame after the data; otherwise the first frame
    long count = 0;        // Corrupt, LeftOut, TooLarge: the frames; Gap: the frames it held, -1 when unknown
    double timeMs = 0;     // the time of `frame`
    double beforeMs = 0;   // Gap: the time of the frame before; otherwise the time of the last frame
    bool first = false;    // Gap: before the first frame
    bool last = false;     // Gap: after the last frame
    double lostMs = 0;     // Gap: the time its data took beyond a frame's step (0: none)
    // Gap: the stamps of the frames around it (before frame 0, one tick
    // before the stream's start), and whether its count is the frame slots
    // between them: a frame given after it stamped between them came from
    // its span, and is taken off the count.
    int64_t beforeStamp = AV_NOPTS_VALUE;
    int64_t afterStamp = AV_NOPTS_VALUE;
    bool spanCounted = false;
    // Gap after the last frame: its count is the least the file shows (it
    // cannot tell what more it held there).
    bool atLeast = false;
    cv::Size size;         // TooLarge: the first frame's size
};

// Frames a file shows it held after the last frame given that never came
// out, from one piece of evidence or several.
struct Tail {
    long frames = 0;
    int64_t lastStamp = AV_NOPTS_VALUE;  // the latest one's stamp, where known
    bool atLeast = false;                // it may have held more where it cannot tell
    void add(const Tail& more) {
        frames += more.frames;
        if (more.lastStamp != AV_NOPTS_VALUE && (lastStamp == AV_NOPTS_VALUE || more.lastStamp > lastStamp))
            lastStamp = more.lastStamp;
        atLeast = atLeast || more.atLeast;
    }
};

}  // namespace

struct KVELTA_LOCAL VideoFileReader::Impl {
    std::string path;
    // The file as the demuxer reads it where it is given only the file's
    // head (an MP4 cut inside a fragment's header); outlives `format`.
    std::unique_ptr<FileHead> head;
    ffmpeg::Input format;
    ffmpeg::Codec codec;
    ffmpeg::Frame decoded{av_frame_alloc()};
    // The frames the decoder gives after the one in `decoded`, decoded ahead
    // so that a frame's time is placed knowing the stamps of the frames
    // after it: one, and a few more where the next one is stamped before it
    // (lookAhead). Each keeps whether damaged data of no known time was
    // found while it was decoded: that data lies before it.
    struct Ahead {
        ffmpeg::Frame frame;
        bool dataBefore = false;
    };
    static constexpr std::size_t kMostAhead = 8;
    std::deque<Ahead> ahead;
    std::vector<ffmpeg::Frame> spareFrames;  // allocated at open: frames to decode ahead into
    bool decoderEnded = false;               // the decoder gives no more frames
    bool dataAfterLast = false;              // damaged data found after the last frame it gave
    std::vector<int64_t> aheadStamps;        // the stamps of the frames in `ahead`, in order
    bool allocateFrames();
    bool decodeAhead();
    void takeAhead();
    void lookAhead();
    ffmpeg::Packet packet{av_packet_alloc()};
    ffmpeg::Scaler scaler;
    bool scalerFullRange = false;  // the converter was set to a full-range source
    cv::Mat turnBuffer;  // a frame converted, to be turned upright into the frame handed out
    int stream = -1;
    Orientation orientation = Orientation::AsStored;
    double fps = 30.0;
    long known = -1;           // the frames the decoder will give, where the index says (knownFramesOf)
    bool oneRate = false;      // the container states one rate for the stream
    bool steadySteps = true;   // every step between frames without damage between them was one frame period
    std::unique_ptr<Timeline> timeline;

    // Reading.
    bool flushed = false;   // the decoder has been told the input ended
    bool finished = false;  // no more frames
    long next = 0;          // the number the next frame gets: the count of frames the decoder gave
    long readErrors = 0;    // read errors in a row
    // The byte position and end of the last video packet read, and the end
    // of the one before it (-1 where the container gives none).
    int64_t packetPos = -1;
    int64_t packetEnd = -1;
    int64_t previousPacketEnd = -1;

    // Damage found, in the order found. Damaged data found since the last
    // frame waits for the frames around it: data whose time is known (a
    // packet refused or marked corrupt) lies between the frames its time
    // lies between (the decoder gives frames a few packets late, in their
    // order of time); data whose time is not known lies before the next
    // frame the decoder gives.
    std::vector<Damage> damage;
    bool dataPending = false;
    std::vector<int64_t> damagedTimes;
    // In a container that allows discontinuities (MPEG-TS), the times of
    // packets its demuxer marked corrupt whose frames have not come yet. The
    // demuxer marks one where two recordings were joined (the counters of
    // its packets jump there), though every frame decodes: such a mark is
    // damage only where the frame made from that packet does not come (a
    // frame from damaged data is said by its own mark). One still waiting
    // where the times break is the join's.
    bool discontinuous = false;
    std::vector<int64_t> markedCorrupt;
    void settleMarkedCorrupt(int64_t stamp);
    // In a container whose demuxer loses what it cannot read (MPEG-TS and
    // MPEG-PS: packets dropped or overwritten are gone from what it gives),
    // the steps of the video packets' decoding times, in the order read,
    // past the stream's pace: frames whose packets are gone. Such a step is
    // a loss only where FFmpeg reports damage near it (within kLossReach
    // packets read, before or after); one with no damage near it is a gap
    // of a healthy file. A loss waits for the first frame presented at or
    // after the packet that follows it, and lies before it.
    struct Loss {
        int64_t after = 0;    // the decoding time of the packet after it
        long packet = 0;      // the count of video packets read when it was found
        double lostMs = 0;    // the time it took beyond the stream's step
        double periods = 0;   // that time in frame periods
    };
    static constexpr long kLossReach = 32;
    std::vector<Loss> steps;      // found, no damage reported near them yet
    std::vector<Loss> losses;     // damage reported near them: waiting for the frame after them
    long packetsRead = 0;
    long markAtPacket = std::numeric_limits<long>::min() / 2;  // video packets read when one was last marked corrupt
    long damageAtPacket = std::numeric_limits<long>::min() / 2;  // video packets read when damage was last reported
    int64_t lastDecodingTime = AV_NOPTS_VALUE;
    long packetsSinceDecodingTime = 0;  // packets read since, without a decoding time
    double lastDecodingStepMs = 0;
    // The earliest presentation time of a video packet read before the
    // first frame (a packet the container keeps for decoding only left
    // out): where damage lies before the first frame, the time from it to
    // the first frame's was lost.
    int64_t earliestStamp = AV_NOPTS_VALUE;
    // A frame placed: its number, stamp and time, the stamp and time of the
    // frame before it, and whether the times broke at it. The last ones are
    // kept, for a loss reported after the frame after it was placed, and the
    // frames given after a gap inside its span.
    struct Placed {
        long number = 0;
        int64_t stamp = AV_NOPTS_VALUE;
        double timeMs = 0;
        int64_t beforeStamp = AV_NOPTS_VALUE;
        double beforeMs = 0;
        bool broke = false;
        bool ownTime = false;        // it came at its own stamp's time
        bool beforeOwnTime = false;  // and so did the frame before it
    };
    std::vector<Placed> recent;
    int64_t lastStamp = AV_NOPTS_VALUE;  // the stamp of the frame placed last
    bool lastCorrupt = false;            // the frame placed last was decoded from damaged data
    bool lastOwnTime = false;            // the frame placed last came at its own stamp's time
    void noteDecodingTime(const AVPacket& p);
    // Frames the file shows it held after the last frame given, that never
    // came out (said after it at the end, closeAtEnd). Each source of
    // evidence is one step: the video packets read whose frames never came
    // (each carries its own time), the frames an index that lists every
    // frame lists past the last packet read, a Matroska file's blocks past
    // the last packet its demuxer gave, and an AVI file's chunks past the
    // last one a frame came from, where its whole index was followed (it
    // tells them all: the other steps are not taken there).
    //
    // The stamps of the video packets read whose frames have not come, in
    // order of their stamps: a frame that comes at its own time takes its
    // own packet's off, with those stamped before it (the decoder gives
    // frames in the order of their times; those are lost between frames,
    // where the gaps count them); where the times break (a join of
    // recordings), those before it are forgotten.
    std::deque<int64_t> awaited;
    static constexpr std::size_t kMostAwaited = std::size_t{1} << 20;
    long awaitedUnkept = 0;                         // packets read past kMostAwaited, none of whose frames came
    int64_t latestDecodingTime = AV_NOPTS_VALUE;    // of the video packets read
    bool readFailed = false;  // the reading ended at read errors, not at the end of the file
    void awaitFrameOf(const AVPacket& p);
    void frameCame(const Placed& at);
    Tail heldAfterLast() const;
    Tail awaitedAfterLast() const;
    Tail indexedAfterLast() const;
    Tail matroskaAfterLast() const;
    Tail aviUnreadAfterLast() const;
    Tail aviIndexAfterLast() const;
    bool aviIndexFollowed() const;
    long indexedFrames() const;
    // What the Matroska walk found past the demuxer's last packet, once the
    // input ended (checkMatroskaAtEnd); whether the demuxer gave its
    // packets' positions, which it is measured from.
    MatroskaCheck::Unread matroskaUnread;
    bool matroskaPositions = true;
    void damageReported();
    void placeLoss(const Loss& loss);
    bool lossBefore(const Placed& at);
    Damage gapBefore(const Placed& at, double stepBeforeMs, double measuredMs, double measuredPeriods) const;
    int64_t streamStartStamp() const;
    void addGap(const Damage& d);
    // The gaps between frames, by the frame after them (one piece each),
    // and those a frame given after them may still come from: a gap is said
    // by newDamage() once kSettleFrames frames have come after it.
    static constexpr long kSettleFrames = 16;
    std::unordered_map<long, std::size_t> gapAt;
    std::vector<std::size_t> settling;
    void settleGaps(const Placed& at);
    void dropGapsFrom(std::size_t size);
    bool saidYet(const Damage& d) const;
    bool cut = false;  // the data ends before what the container states
    long cutAt = 0;    // the frames read when it ended
    double cutTimeMs = 0;
    // What the data ends before, and whether the container's index was
    // never written (an AVI file whose recording stopped before it).
    std::string cutBefore = "its index";
    bool indexNeverWritten = false;

    bool openFile(std::string& error);
    bool openDecoder(std::string& error);
    VideoFileReader::OpenFailure failure = VideoFileReader::OpenFailure::NotAVideo;
    cv::Size oversize;
    bool receive(AVFrame* into);
    bool feed();
    static int64_t stampOf(const AVFrame* f);
    // A Matroska or WebM file's own structure, walked beside the demuxer
    // (MatroskaCheck.h): the damage it shows before each packet, and at the
    // end whether the data ends before what the file states. Null for other
    // files.
    std::unique_ptr<MatroskaCheck> matroska;
    void startMatroskaCheck();
    void checkMatroskaBefore(int64_t position);
    bool changedInMatroska(int64_t position) const;
    std::size_t matroskaTold = 0;  // the pieces of its damage noted
    // Damage the walk found before the video's first block, and the stamp it
    // was noted at: where the first frame given comes after it, the frames
    // before it from the file's start were lost.
    bool lostBeforeFirst = false;
    int64_t lostBeforeFirstStamp = AV_NOPTS_VALUE;
    int64_t stampAtMs(double ms) const;
    static int64_t stampJustBefore(int64_t stamp);
    void checkMatroskaAtEnd();
    // An AVI file's own index, where it is whole (AviIndex.h): each video
    // packet and frame is placed by its chunk's place in the index, found by
    // its position, and the chunks holding frames that the demuxer passed
    // over are frames lost there, waiting (by the place of the first) for
    // the frame after them. Null for other files.
    std::unique_ptr<AviPlaces> avi;
    std::vector<AviPlaces::Lost> aviLost;
    long aviLostAtEnd = 0;  // chunks holding frames after the last packet read (said after the last frame)
    void startAviIndex();
    void placeAviPacket(AVPacket& p);
    void placeAviFrame(AVFrame* f);
    void keepAviLossAfterFirst(int64_t own, int64_t place);
    void noteAviLoss(const AviPlaces::Lost& lost);
    void noteAviLossAtEnd();
    Damage aviGapBefore(const Placed& at) const;
    static Damage gapBeforeFrame(const Placed& at);
    void countAviLoss(Damage& d, int64_t before, bool all);
    void notePacket(const AVPacket& p);
    // Damaged data between the frame given last and the next one, or (its
    // presentation time `stamp` known) between the frames whose times it
    // lies between.
    void noteDamagedData(int64_t stamp = AV_NOPTS_VALUE) {
        constexpr std::size_t kMostWaiting = 4096;
        damageReported();
        if (stamp != AV_NOPTS_VALUE && damagedTimes.size() < kMostWaiting) damagedTimes.push_back(stamp);
        else dataPending = true;
    }
    bool damagedDataBefore(int64_t stamp);
    // The data ends before what the container states (its index, its size
    // or its duration): the reading ends cut short.
    void noteCutShort();
    void place(VideoFileReader::Frame& frame, bool given, const std::vector<int64_t>& after);
    void closeGap(const Placed& at, double stepBeforeMs);
    void noteFrameDamage(Damage::Kind kind, long number, double timeMs);
    bool convert(cv::Mat& out);
    cv::Size tooLarge;  // the size of the frame convert() refused last as over the limit (empty: none)
    void checkIndexAtEnd();
    void closeAtEnd();
    std::string describe(long below) const;
    std::string describe(const Damage& d) const;
    std::string cutText(const std::string& damaged) const;
    std::size_t reported = 0;  // pieces of damage said by newDamage()
};

bool VideoFileReader::Impl::openFile(std::string& error) {
    // Opened as a file, whatever its name looks like ("file:" keeps a name
    // such as "concat:a|b" a file's), and only files are read. The file is
    // probed first: one FFmpeg would read as a list of other inputs is
    // refused before anything it names is opened.
    const std::string url = "file:" + path;
    const AVInputFormat* probed = nullptr;
    {
        Dictionary options = fileOptions();
        AVDictionary* raw = options.release();
        AVIOContext* io = nullptr;
        const int status = avio_open2(&io, url.c_str(), AVIO_FLAG_READ, nullptr, &raw);
        options.reset(raw);
        const std::unique_ptr<AVIOContext, IoCloser> owned(io);
        if (status < 0) {
            error = "'" + path + "' is not a video (" + errorText(status) + ")";
            return false;
        }
        const int score = av_probe_input_buffer2(io, &probed, url.c_str(), nullptr, 0, 0);
        if (score < 0 || probed == nullptr) {
            error = "'" + path + "' is not a video (" + errorText(score < 0 ? score : AVERROR_INVALIDDATA) + ")";
            return false;
        }
    }
    if (readsOtherInputs(probed)) {
        error = "'" + path + "' is not a video: it is a list of other inputs (" + probed->name + "), which are not read";
        return false;
    }
    // A fragmented MP4 whose end cuts a fragment's header (or a box after
    // the fragments) is read up to the end of its last whole box: the
    // fragments before the cut are whole, and the cut is said at the end
    // (checkIndexAtEnd).
    const Mp4Layout layout = readsMp4(probed) ? mp4LayoutOf(path) : Mp4Layout();
    AVFormatContext* opened = nullptr;
    if (layout.fragments && layout.cut && layout.cutBox != "mdat" && layout.wholeIndex) {
        head = std::make_unique<FileHead>();
        opened = avformat_alloc_context();
        if (opened == nullptr || !head->open(url, static_cast<int64_t>(layout.wholeUpTo))) {
            avformat_free_context(opened);
            error = "cannot open '" + path + "'";
            return false;
        }
        opened->pb = head->io();
    }
    Dictionary options = fileOptions();
    AVDictionary* raw = options.release();
    const int status = avformat_open_input(&opened, url.c_str(), probed, &raw);
    options.reset(raw);
    if (status < 0) {
        // An MP4 whose media data is there without the index written at
        // the end of a recording: one that stopped before it was written.
        if (layout.data && !layout.index) {
            error = "'" + path + "' is a video whose index is missing: it was cut short while it was recorded";
            failure = VideoFileReader::OpenFailure::IndexMissing;
            return false;
        }
        error = "'" + path + "' is not a video (" + errorText(status) + ")";
        return false;
    }
    format.reset(opened);
    return true;
}

bool VideoFileReader::Impl::openDecoder(std::string& error) {
    // The size from the streams' headers first, where the container states
    // it: a video whose every video stream is oversized is refused before
    // any frame is decoded (the probing below decodes some; which stream is
    // the video is known only after it).
    stream = videoStreamOf(format.get());
    const auto overLimit = [&](const AVCodecParameters* p) {
        return p->width > 0 && p->height > 0 && !withinPictureLimit(cv::Size(p->width, p->height));
    };
    const auto overLimitText = [&](const AVCodecParameters* p) {
        return "the frames of '" + path + "' are " + sizeText(cv::Size(p->width, p->height)) +
               " pixels, over the limit of " + std::to_string(kMaxPictureSide) + " pixels a side that the core takes";
    };
    const auto refuseOversize = [&](const AVCodecParameters* p) {
        error = overLimitText(p);
        failure = VideoFileReader::OpenFailure::OverLimit;
        oversize = cv::Size(p->width, p->height);
        return false;
    };
    const auto everyVideoOverLimit = [&] {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVStream* s = format->streams[i];
            if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !isAttachedPicture(s) && !overLimit(s->codecpar))
                return false;
        }
        return true;
    };
    if (stream >= 0 && overLimit(format->streams[stream]->codecpar) && everyVideoOverLimit())
        return refuseOversize(format->streams[stream]->codecpar);
    // Probing opens a decoder of each stream, bounded as ours is.
    std::vector<AVDictionary*> probeOptions(format->nb_streams, nullptr);
    for (AVDictionary*& o : probeOptions) o = decoderOptions(1).release();
    const int probed = avformat_find_stream_info(format.get(), probeOptions.empty() ? nullptr : probeOptions.data());
    for (AVDictionary*& o : probeOptions) av_dict_free(&o);
    if (probed < 0) {
        error = "'" + path + "' is not a video (" + errorText(probed) + ")";
        return false;
    }
    stream = videoStreamOf(format.get());
    if (stream < 0) {
        error = "'" + path + "' holds no video";
        return false;
    }
    AVStream* st = format->streams[stream];
    const AVCodecParameters* par = st->codecpar;
    if (overLimit(par)) return refuseOversize(par);
    failure = VideoFileReader::OpenFailure::Decoder;
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr) {
        error = "the video of '" + path + "' is in a format this build does not decode (" +
                avcodec_get_name(par->codec_id) + ")";
        return false;
    }
    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0) {
        error = "cannot set up the decoder of '" + path + "'";
        return false;
    }
    codec->pkt_timebase = st->time_base;
    const long pixels = static_cast<long>(std::max(par->width, 0)) * std::max(par->height, 0);
    Dictionary options = decoderOptions(pixels >= kThreadedDecodingPixels ? 0 : 1);
    AVDictionary* raw = options.release();
    const int status = avcodec_open2(codec.get(), decoder, &raw);
    options.reset(raw);
    if (status < 0) {
        error = "cannot open the decoder of '" + path + "' (" + errorText(status) + ")";
        return false;
    }
    // Only the video's packets are read.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
    orientation = orientationOf(st);
    fps = frameRateOf(format.get(), st);
    known = knownFramesOf(format.get(), st);
    oneRate = statesOneRate(st);
    discontinuous = (format->iformat->flags & AVFMT_TS_DISCONT) != 0;
    const AVRational timeBase = st->time_base.num > 0 && st->time_base.den > 0 ? st->time_base : AVRational{1, 1000};
    timeline = std::make_unique<Timeline>(timeBase, 1000.0 / fps, discontinuous);
    return true;
}

// The next frame the decoder gives, into `decoded`; false when it gives no
// more.
bool VideoFileReader::Impl::receive(AVFrame* into) {
    while (true) {
        const int status = avcodec_receive_frame(codec.get(), into);
        if (status == 0) return true;
        if (status == AVERROR_EOF) return false;
        if (status != AVERROR(EAGAIN)) {
            // A frame the decoder could not make (frame threads report a
            // refused packet here).
            noteDamagedData();
            continue;
        }
        if (flushed || !feed()) return false;
    }
}

// Hands the decoder the next packet of the video, or the end of the input.
// False when there is nothing more to hand it.
bool VideoFileReader::Impl::feed() {
    // Read errors in a row after which the file is taken to give no more.
    constexpr long kMaxReadErrors = 64;
    while (true) {
        const int status = av_read_frame(format.get(), packet.get());
        if (status < 0) {
            const bool end = status == AVERROR_EOF || avio_feof(format->pb) || ++readErrors > kMaxReadErrors;
            if (status != AVERROR_EOF && status != AVERROR(EAGAIN)) noteDamagedData();
            if (!end) continue;
            readFailed = readErrors > kMaxReadErrors;
            if (format->pb != nullptr && format->pb->error < 0 && format->pb->error != AVERROR_EOF) {
                noteDamagedData();
                readFailed = true;
            }
            if (avi) noteAviLossAtEnd();
            flushed = true;
            // Frame threads give the refusal of a packet they still held
            // here, when they are told the input ended.
            const int drained = avcodec_send_packet(codec.get(), nullptr);
            if (drained < 0 && drained != AVERROR_EOF) noteDamagedData();
            return true;
        }
        readErrors = 0;
        if (packet->stream_index != stream) {
            av_packet_unref(packet.get());
            continue;
        }
        placeAviPacket(*packet);
        notePacket(*packet);
        noteDecodingTime(*packet);
        awaitFrameOf(*packet);
        const int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        checkMatroskaBefore(packet->pos);
        if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) {
            constexpr std::size_t kMostMarked = 4096;
            if (discontinuous && stamp != AV_NOPTS_VALUE && markedCorrupt.size() < kMostMarked)
                markedCorrupt.push_back(stamp);
            else noteDamagedData(stamp);
        }
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) noteDamagedData(stamp);  // a packet the decoder refuses
        return true;
    }
}

// Where the video packet just read lies in the file.
void VideoFileReader::Impl::notePacket(const AVPacket& p) {
    previousPacketEnd = packetEnd;
    packetPos = p.pos;
    packetEnd = p.pos >= 0 && p.size >= 0 && p.pos <= std::numeric_limits<int64_t>::max() - p.size ? p.pos + p.size
                                                                                                   : -1;
}

// The decoding time of the video packet just read: a step past the
// stream's pace from the packet before (one frame period a packet, or, at a
// rate that varies, the step before), in a container whose demuxer loses
// packets, is a loss where damage is reported near it.
void VideoFileReader::Impl::noteDecodingTime(const AVPacket& p) {
    ++packetsRead;
    if ((p.flags & AV_PKT_FLAG_CORRUPT) != 0) markAtPacket = packetsRead;
    if (next == 0 && (p.flags & AV_PKT_FLAG_DISCARD) == 0 && p.pts != AV_NOPTS_VALUE &&
        (earliestStamp == AV_NOPTS_VALUE || p.pts < earliestStamp))
        earliestStamp = p.pts;
    if (!discontinuous) return;
    // A packet without a decoding time, or with one not past the latest
    // (MPEG-PS gives some packets a time guessed from their neighbours that
    // falls back), counts as one more packet of the step to the next.
    double back = 0;
    if (p.dts == AV_NOPTS_VALUE ||
        (lastDecodingTime != AV_NOPTS_VALUE && timeline->stepMs(p.dts, lastDecodingTime, back) && back >= 0 &&
         back <= Timeline::kDiscontinuousBackMs)) {
        ++packetsSinceDecodingTime;
        return;
    }
    const int64_t before = lastDecodingTime;
    const double packets = static_cast<double>(packetsSinceDecodingTime) + 1.0;
    lastDecodingTime = p.dts;
    packetsSinceDecodingTime = 0;
    // Steps no damage came near are a healthy file's gaps.
    steps.erase(std::remove_if(steps.begin(), steps.end(),
                               [&](const Loss& l) { return packetsRead - l.packet > kLossReach; }),
                steps.end());
    double step = 0;
    if (before == AV_NOPTS_VALUE || !timeline->stepMs(before, p.dts, step) || !(step > 0)) return;
    const double pace = oneRate || !(lastDecodingStepMs > 0) ? timeline->periodMs() : lastDecodingStepMs;
    const double expected = pace * packets;
    // A step past the bound is a break (a join), not a loss.
    if (step <= expected + 0.5 * pace || step > Timeline::kDiscontinuousForwardMs) {
        lastDecodingStepMs = step / packets;
        return;
    }
    Loss loss;
    loss.after = p.dts;
    loss.packet = packetsRead;
    loss.lostMs = step - expected;
    loss.periods = loss.lostMs / pace;
    // The demuxer marks the packet it was putting together when the
    // counters of the transport packets jumped: where the step comes a few
    // packets after such a mark, at a packet that is no key frame, packets
    // were lost there. (Two recordings joined jump alike, but the second
    // starts at a key frame; a mark alone there is no damage.)
    constexpr long kMarkReach = 4;
    const bool lostAfterMark = packetsRead - markAtPacket <= kMarkReach && (p.flags & AV_PKT_FLAG_KEY) == 0;
    constexpr std::size_t kMostWaiting = 4096;
    if (lostAfterMark || packetsRead - damageAtPacket <= kLossReach) placeLoss(loss);
    else if (steps.size() < kMostWaiting) steps.push_back(loss);
}

// FFmpeg reported damage: the steps of the decoding times found near it
// are losses.
void VideoFileReader::Impl::damageReported() {
    damageAtPacket = packetsRead;
    const std::vector<Loss> near = std::move(steps);
    steps.clear();
    for (const Loss& l : near)
        if (packetsRead - l.packet <= kLossReach) placeLoss(l);
}

// A loss lies before the first frame presented at or after the packet
// that follows it: one placed already (damage reported after it came), or
// the next to come.
void VideoFileReader::Impl::placeLoss(const Loss& loss) {
    for (const Placed& at : recent) {
        if (at.stamp == AV_NOPTS_VALUE || at.stamp < loss.after) continue;
        addGap(gapBefore(at, 0, loss.lostMs, loss.periods));
        return;
    }
    constexpr std::size_t kMostWaiting = 4096;
    if (losses.size() < kMostWaiting) losses.push_back(loss);
}

// The losses that lie before the frame `at`, closed there: true when there
// was one.
bool VideoFileReader::Impl::lossBefore(const Placed& at) {
    if (losses.empty()) return false;
    const bool all = at.stamp == AV_NOPTS_VALUE || at.broke;
    double lostMs = 0, periods = 0;
    bool found = false;
    losses.erase(std::remove_if(losses.begin(), losses.end(),
                                [&](const Loss& l) {
                                    if (!all && l.after > at.stamp) return false;
                                    lostMs += l.lostMs;
                                    periods += l.periods;
                                    found = true;
                                    return true;
                                }),
                 losses.end());
    if (!found) return false;
    addGap(gapBefore(at, 0, lostMs, periods));
    return true;
}

// Where the stream starts, as a stamp, for the frames lost before frame 0:
// in a Matroska file whose walk found damage before the video's first
// block, the file's start (MatroskaCheck::startMs: its first Cluster's
// Timestamp, else its first CuePoint's time); otherwise the earliest time
// of a packet read before the first frame. AV_NOPTS_VALUE where it is not
// known.
int64_t VideoFileReader::Impl::streamStartStamp() const {
    if (!lostBeforeFirst) return earliestStamp;
    double startMs = 0;
    return matroska && matroska->startMs(startMs) ? stampAtMs(startMs) : AV_NOPTS_VALUE;
}

// The gap before the frame placed `at`, its count not yet known (-1).
Damage VideoFileReader::Impl::gapBeforeFrame(const Placed& at) {
    Damage d;
    d.kind = Damage::Kind::Gap;
    d.frame = at.number;
    d.timeMs = at.timeMs;
    d.beforeMs = at.beforeMs;
    d.first = at.number == 0;
    d.count = -1;
    d.beforeStamp = at.beforeStamp;
    d.afterStamp = at.stamp;
    return d;
}

// The gap of damaged data before the frame `at`, measured by the span the
// line names. At one steady rate, where the times did not break at it: the
// frame slots between the frame before and it (before frame 0, from the
// stream's start), less the frames given since then from inside that span
// (more are taken off as they come, settleGaps), and their time. At
// another rate: the span's time beyond the step before it (`stepBeforeMs`,
// else a frame period). Where the times broke at it, or the span shows
// nothing, what the packets' times measured (`measuredMs`, in
// `measuredPeriods` frame periods; 0 where nothing was measured).
Damage VideoFileReader::Impl::gapBefore(const Placed& at, double stepBeforeMs, double measuredMs,
                                        double measuredPeriods) const {
    if (avi) return aviGapBefore(at);
    Damage d = gapBeforeFrame(at);
    const double period = timeline->periodMs();
    const bool steady = oneRate && steadySteps;
    const auto measured = [&] {
        d.lostMs = measuredMs;
        if (steady && measuredMs > 0) {
            d.count = std::max(1L, std::lround(measuredPeriods));
            d.lostMs = static_cast<double>(d.count) * period;
        }
    };
    const auto fromSpan = [&](long held) {
        d.count = held;
        // The frames given since, from inside the span.
        for (const Placed& p : recent)
            if (p.number > at.number && d.count > 0 && p.stamp != AV_NOPTS_VALUE && p.stamp > d.beforeStamp &&
                p.stamp < d.afterStamp)
                --d.count;
        d.lostMs = static_cast<double>(d.count) * period;
        d.spanCounted = true;
    };
    if (d.first) {
        // From the stream's start: its frame slots up to frame 0.
        const int64_t start = streamStartStamp();
        const double bound = lostBeforeFirst ? 30.0 * 3600 * 1000 : Timeline::kDiscontinuousForwardMs;
        double span = 0;
        if (start != AV_NOPTS_VALUE && at.stamp != AV_NOPTS_VALUE && timeline->stepMs(start, at.stamp, span) &&
            span > 0.5 * period && span <= bound) {
            d.beforeStamp = stampJustBefore(start);
            if (oneRate) fromSpan(std::lround(span / period));
            else d.lostMs = span;
        } else if (!lostBeforeFirst) {
            measured();
        }
        return d;
    }
    if (at.broke) {
        measured();
        return d;
    }
    const double span = at.timeMs - at.beforeMs;
    if (steady) {
        const double held = std::round(span / period) - 1.0;
        fromSpan(held > 0 && held < 1e12 ? static_cast<long>(held) : 0);
        return d;
    }
    // The step the stream took before the damage, else its period.
    const double step = stepBeforeMs > 0 ? stepBeforeMs : period;
    if (span > 1.5 * step) d.lostMs = span - step;
    else d.lostMs = measuredMs;
    return d;
}

// In an AVI file placed by its index every frame comes at the place of a
// chunk that holds one: the frames lost between the frame before `at` and
// it are the chunks holding frames between their places, whatever the
// stream's rate; before frame 0, the chunks holding frames before its own
// chunk (a frame decoded before it is shown before it). Unknown (-1) where
// a place is not known.
Damage VideoFileReader::Impl::aviGapBefore(const Placed& at) const {
    Damage d = gapBeforeFrame(at);
    if (d.first) d.count = avi->heldBeforeFirst();
    else if (at.beforeStamp != AV_NOPTS_VALUE && at.stamp != AV_NOPTS_VALUE)
        d.count = avi->heldBetween(at.beforeStamp, at.stamp);
    if (d.count > 0) d.lostMs = static_cast<double>(d.count) * timeline->periodMs();
    return d;
}

// A piece of damaged data between two frames: one found again where a piece
// lies already (a loss of packets and the decoder's refusal of those around
// it) is that piece, its count the span's where either was taken from it,
// else the larger.
void VideoFileReader::Impl::addGap(const Damage& d) {
    const auto found = gapAt.find(d.frame);
    if (found != gapAt.end()) {
        Damage& e = damage[found->second];
        if (e.spanCounted) return;
        if (d.spanCounted || d.count > e.count) {
            e.count = d.count;
            e.spanCounted = d.spanCounted;
            e.beforeStamp = d.beforeStamp;
        }
        e.lostMs = d.spanCounted ? d.lostMs : std::max(e.lostMs, d.lostMs);
        return;
    }
    gapAt.emplace(d.frame, damage.size());
    settling.push_back(damage.size());
    damage.push_back(d);
    // Frames missing within kSettleFrames of it (before it, or after it
    // where it is found late), at one steady rate (in an AVI file placed by
    // its index, at any: its chunks are the slots), were lost to the same
    // damage.
    if ((!avi && (!oneRate || !steadySteps)) || d.first || d.last) return;
    for (const Placed& p : recent) {
        if (p.number + kSettleFrames < d.frame || p.number > d.frame + kSettleFrames || p.broke || p.number == 0 ||
            !p.ownTime || !p.beforeOwnTime || gapAt.count(p.number) != 0)
            continue;
        const Damage missing = gapBefore(p, 0, 0, 0);
        if (missing.count > 0) {
            gapAt.emplace(missing.frame, damage.size());
            settling.push_back(damage.size());
            damage.push_back(missing);
        }
    }
}

// The frame `at` has been placed: a gap it comes after whose span holds its
// stamp counts one frame fewer (a frame from before the damage, given after
// the first from after it); a gap kSettleFrames frames before it is settled.
void VideoFileReader::Impl::settleGaps(const Placed& at) {
    for (const std::size_t i : settling) {
        Damage& d = damage[i];
        if (!d.spanCounted || d.count <= 0 || at.number <= d.frame || at.stamp == AV_NOPTS_VALUE) continue;
        if (at.stamp > d.beforeStamp && at.stamp < d.afterStamp) {
            --d.count;
            d.lostMs = static_cast<double>(d.count) * timeline->periodMs();
        }
    }
    settling.erase(std::remove_if(settling.begin(), settling.end(),
                                  [&](std::size_t i) { return damage[i].frame + kSettleFrames <= at.number; }),
                   settling.end());
}

// The pieces of damage from `size` on are taken back.
void VideoFileReader::Impl::dropGapsFrom(std::size_t size) {
    for (std::size_t i = size; i < damage.size(); ++i) {
        const auto found = gapAt.find(damage[i].frame);
        if (found != gapAt.end() && found->second == i) gapAt.erase(found);
    }
    settling.erase(std::remove_if(settling.begin(), settling.end(), [size](std::size_t i) { return i >= size; }),
                   settling.end());
    damage.resize(size);
}

// True when newDamage() may say `d` now: a run of frames once it has ended,
// a gap once kSettleFrames frames have come after it (or the video ended).
bool VideoFileReader::Impl::saidYet(const Damage& d) const {
    if (finished) return true;
    if (d.kind == Damage::Kind::Gap) return d.last || d.frame + kSettleFrames <= next;
    return &d != &damage.back();
}

// Closes the damaged data found before the frame `at` (a step of
// `stepBeforeMs` after its own frame before, where no damage was near):
// measured by gapBefore(), from the span between the frames around it.
void VideoFileReader::Impl::closeGap(const Placed& at, double stepBeforeMs) {
    // Where the Matroska walk found the damage before the first block and
    // this data is it, the frames before frame 0 are measured from the
    // file's start.
    if (at.number == 0 && lostBeforeFirst &&
        std::find(damagedTimes.begin(), damagedTimes.end(), lostBeforeFirstStamp) != damagedTimes.end())
        lostBeforeFirst = false;
    Damage d = gapBefore(at, stepBeforeMs, 0, 0);
    countAviLoss(d, at.stamp, at.stamp == AV_NOPTS_VALUE || at.broke);
    addGap(d);
    dataPending = false;
}

// Frame `number` (at `timeMs`) was decoded from damaged data, or left out:
// it joins the run of such frames just before it, or starts a run.
void VideoFileReader::Impl::noteFrameDamage(Damage::Kind kind, long number, double timeMs) {
    if (!damage.empty() && damage.back().kind == kind && damage.back().frame + damage.back().count == number) {
        ++damage.back().count;
        damage.back().beforeMs = timeMs;
        return;
    }
    Damage d;
    d.kind = kind;
    d.frame = number;
    d.count = 1;
    d.timeMs = timeMs;
    d.beforeMs = timeMs;
    damage.push_back(d);
}

// The frame at `stamp` has come (its time placed): a packet marked corrupt
// whose frame it is is settled; one whose frame should have come before it
// (the decoder gives frames in the order of their times) is damaged data
// before it; where the times broke at this frame, those still waiting are
// the join's.
void VideoFileReader::Impl::settleMarkedCorrupt(int64_t stamp) {
    if (markedCorrupt.empty()) return;
    if (timeline->broke() || stamp == AV_NOPTS_VALUE) {
        markedCorrupt.clear();
        return;
    }
    for (const int64_t marked : markedCorrupt)
        if (marked < stamp) dataPending = true;
    if (dataPending) damageReported();
    markedCorrupt.erase(std::remove_if(markedCorrupt.begin(), markedCorrupt.end(),
                                       [stamp](int64_t marked) { return marked <= stamp; }),
                        markedCorrupt.end());
}

// True when damaged data lies before the frame at `stamp` (and after the
// frame before it): data whose time is not known, or is before `stamp`, or
// any where the times broke at this frame. That data is taken off the waiting.
bool VideoFileReader::Impl::damagedDataBefore(int64_t stamp) {
    bool found = dataPending;
    const bool all = stamp == AV_NOPTS_VALUE || timeline->broke();
    const auto before = [&](int64_t damaged) { return all || damaged < stamp; };
    const auto passed = std::remove_if(damagedTimes.begin(), damagedTimes.end(), before);
    found = found || passed != damagedTimes.end();
    damagedTimes.erase(passed, damagedTimes.end());
    return found;
}

// Numbers and times the frame in `decoded` (the decoder's next frame, given
// to the caller or not), noting what damage it shows.
// The frame's own presentation time where its packet carried one, else
// FFmpeg's best guess of it (a container that times packets by their
// decoding order, as AVI does).
int64_t VideoFileReader::Impl::stampOf(const AVFrame* f) {
    return f->pts != AV_NOPTS_VALUE ? f->pts : f->best_effort_timestamp;
}

// (The frames after it, as far as they were decoded ahead, at `after`.)
void VideoFileReader::Impl::place(VideoFileReader::Frame& frame, bool given, const std::vector<int64_t>& after) {
    Placed at;
    at.stamp = stampOf(decoded.get());
    at.number = next++;
    at.beforeMs = timeline->lastMs();
    at.beforeStamp = lastStamp;
    const double stepBeforeMs = timeline->lastStepMs();
    at.timeMs = timeline->place(at.stamp, after);
    at.broke = timeline->broke();
    at.ownTime = timeline->ownTime();
    at.beforeOwnTime = lastOwnTime;
    lastOwnTime = at.ownTime;
    lastStamp = at.stamp;
    settleMarkedCorrupt(at.stamp);
    frameCame(at);
    // Decoded from damaged data: as FFmpeg marks it, or from a Matroska
    // Cluster whose CRC-32 fails.
    const bool corrupt = (decoded->flags & AV_FRAME_FLAG_CORRUPT) != 0 || decoded->decode_error_flags != 0 ||
                         changedInMatroska(decoded->pkt_pos);
    const bool besideCorrupt = corrupt || lastCorrupt;
    lastCorrupt = corrupt;
    // A frame given after a gap from inside its span.
    settleGaps(at);
    const bool lost = lossBefore(at);
    // A step near damage, or near a step of the packets' times that damage
    // may yet be reported near, is no step of the stream's own pace.
    const bool nearDamage = lost || besideCorrupt || !settling.empty() || !steps.empty() || !losses.empty() ||
                            packetsRead - damageAtPacket <= kLossReach;
    if (damagedDataBefore(at.stamp)) closeGap(at, stepBeforeMs);
    else if (!nearDamage && at.number > 0 &&
             std::fabs(timeline->lastStepMs() - timeline->periodMs()) > std::max(1.5, 0.05 * timeline->periodMs()))
        steadySteps = false;
    // Frames missing beside a frame decoded from damaged data (its own data,
    // or the data of the frames around it, was lost with it), or within
    // kSettleFrames after a gap: lost to that damage too. (Between frames
    // that came at their own stamps' times: a frame held or moved leaves a
    // step that no frame is missing from.)
    if ((besideCorrupt || !settling.empty()) && at.number > 0 && !at.broke && at.ownTime && at.beforeOwnTime) {
        const Damage d = gapBefore(at, stepBeforeMs, 0, 0);
        if (d.count > 0 || (d.count < 0 && besideCorrupt && d.lostMs > 0)) addGap(d);
    }
    constexpr std::size_t kRecent = 64;
    if (recent.size() == kRecent) recent.erase(recent.begin());
    recent.push_back(at);
    if (corrupt) damageReported();
    if (!given) {
        noteFrameDamage(tooLarge.empty() ? Damage::Kind::LeftOut : Damage::Kind::TooLarge, at.number, at.timeMs);
        if (!tooLarge.empty() && damage.back().size.empty()) damage.back().size = tooLarge;
        return;
    }
    if (corrupt) noteFrameDamage(Damage::Kind::Corrupt, at.number, at.timeMs);
    frame.number = at.number;
    frame.timeMs = at.timeMs;
}

// The frames decoded ahead: the decoder's frames, into the frames
// allocated at open (as many as may be decoded ahead, and the one given).
bool VideoFileReader::Impl::allocateFrames() {
    for (std::size_t i = 0; i < kMostAhead; ++i) {
        spareFrames.emplace_back(av_frame_alloc());
        if (!spareFrames.back()) return false;
    }
    return decoded != nullptr;
}

// The decoder's next frame, onto the frames decoded ahead; false when it
// gives no more. Damaged data of no known time found while it is decoded
// lies before it (after the last frame, where none comes).
bool VideoFileReader::Impl::decodeAhead() {
    if (decoderEnded || spareFrames.empty()) return false;
    ffmpeg::Frame into = std::move(spareFrames.back());
    spareFrames.pop_back();
    const bool pendingBefore = dataPending;
    dataPending = false;
    const bool got = receive(into.get());
    const bool found = dataPending;
    dataPending = pendingBefore;
    if (!got) {
        decoderEnded = true;
        dataAfterLast = dataAfterLast || found;
        spareFrames.push_back(std::move(into));
        return false;
    }
    placeAviFrame(into.get());
    ahead.push_back({std::move(into), found});
    return true;
}

// The first frame decoded ahead becomes the frame to place, in `decoded`,
// the damaged data found before it pending; the frame placed before it goes
// back to the spares.
void VideoFileReader::Impl::takeAhead() {
    av_frame_unref(decoded.get());
    spareFrames.push_back(std::move(decoded));
    decoded = std::move(ahead.front().frame);
    dataPending = dataPending || ahead.front().dataBefore;
    ahead.pop_front();
}

// Decodes ahead of the frame in `decoded` what its time is placed by: the
// next frame, and where that one is stamped before it, or it before the
// frame before it, more (up to kMostAhead), until one is stamped past both
// or the video ends: whether the stream goes on from it or from the frames
// before it (Timeline). Their stamps into `aheadStamps`.
void VideoFileReader::Impl::lookAhead() {
    if (ahead.empty()) decodeAhead();
    const int64_t stamp = stampOf(decoded.get());
    const int64_t before = timeline->lastStamp();
    const int64_t latest = before != AV_NOPTS_VALUE ? std::max(stamp, before) : stamp;
    const auto past = [latest](const Ahead& a) {
        const int64_t later = stampOf(a.frame.get());
        return later != AV_NOPTS_VALUE && later > latest;
    };
    const bool nextBefore = stamp != AV_NOPTS_VALUE && !ahead.empty() &&
                            stampOf(ahead.front().frame.get()) != AV_NOPTS_VALUE &&
                            stampOf(ahead.front().frame.get()) < stamp;
    const bool stepsBack = stamp != AV_NOPTS_VALUE && before != AV_NOPTS_VALUE && stamp < before;
    if (nextBefore || stepsBack)
        while (ahead.size() < kMostAhead && std::none_of(ahead.begin(), ahead.end(), past) && decodeAhead()) {
        }
    aheadStamps.clear();
    for (const Ahead& a : ahead) aheadStamps.push_back(stampOf(a.frame.get()));
}

// The frame in `decoded` as upright BGR, into `out` (its pixels written
// over where it can be reused, see prepareConverted).
bool VideoFileReader::Impl::convert(cv::Mat& out) {
    const int w = decoded->width;
    const int h = decoded->height;
    tooLarge = cv::Size();
    if (w <= 0 || h <= 0) return false;
    if (!withinPictureLimit(cv::Size(w, h))) {
        tooLarge = cv::Size(w, h);
        return false;
    }
    // As OpenCV's capture converts: bicubic, to packed BGR, rows aligned.
    // A full-range format goes in as the plain one with its range set on
    // the converter: the same pixels, without libswscale's warning (and a
    // new converter) on every frame.
    bool fullRange = false;
    const AVPixelFormat source = plainFormatOf(static_cast<AVPixelFormat>(decoded->format), fullRange);
    // A frame is converted in its own range: a YUV frame of the plain format
    // the decoder marks full range (H.264 once a full-range recording
    // follows a limited-range one in the same stream) is full range,
    // as FFmpeg's own tools convert it.
    fullRange = fullRange || (decoded->color_range == AVCOL_RANGE_JPEG && isYuv(source));
    // The cache would keep a converter set to full range for the plain
    // format's frames after it (a stream whose format changes), so one
    // made for the other range is let go.
    if (fullRange != scalerFullRange) scaler.reset();
    scalerFullRange = fullRange;
    scaler.reset(sws_getCachedContext(scaler.release(), w, h, source, w, h, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr,
                                      nullptr, nullptr));
    if (!scaler || (fullRange && !setFullRange(scaler.get()))) return false;
    // Converted straight into the frame's own image, or, where it is to be
    // turned upright, into the reader's and turned from there.
    cv::Mat& target = orientation == Orientation::AsStored ? out : turnBuffer;
    prepareConverted(target, w, h);
    uint8_t* planes[4] = {target.data, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(target.step[0]), 0, 0, 0};
    if (sws_scale(scaler.get(), decoded->data, decoded->linesize, 0, h, planes, strides) != h) return false;
    if (orientation != Orientation::AsStored) {
        // The frame handed out is written over only where nothing else
        // shares it.
        if (!heldAlone(out)) out.release();
        applyOrientation(turnBuffer, orientation, out);
    }
    return true;
}

void VideoFileReader::Impl::noteCutShort() {
    // The damaged data read last is the end of the file cutting a packet.
    std::size_t kept = damage.size();
    while (kept > 0 && damage[kept - 1].kind == Damage::Kind::Gap) --kept;
    dropGapsFrom(kept);
    reported = std::min(reported, damage.size());
    dataPending = false;
    damagedTimes.clear();
    markedCorrupt.clear();
    steps.clear();
    losses.clear();
    cut = true;
    cutAt = next;
    cutTimeMs = timeline->lastMs();
}

// At the end of the input: the data ends before the container's index
// when an entry of the video's index lies past the end of the file.
void VideoFileReader::Impl::checkIndexAtEnd() {
    if (format->pb == nullptr) return;
    // An AVI recording stopped before its index was written ends cut
    // short, whether or not the end cut a frame.
    if (readsAvi(format->iformat) && aviIndexMissing(path)) {
        indexNeverWritten = true;
        noteCutShort();
        return;
    }
    // A whole AVI index lies inside the file (AviIndex): FFmpeg's own
    // index, which it shifts where the first chunk's header is damaged, is
    // no evidence of a cut.
    if (avi) return;
    // A fragmented MP4 has no index of the whole: it is cut where the end of
    // the file cuts a box, or the samples a fragment lists for any track
    // (the video's may all be there, another track's not).
    const bool mp4 = readsMp4(format->iformat);
    const Mp4Layout layout = mp4 ? mp4LayoutOf(path) : Mp4Layout();
    const std::string fragmentCut =
        layout.cutInFragment() || !layout.cut ? "the end of the fragment it began" : "the end of a box it began";
    if (layout.fragments && layout.cut) {
        cutBefore = fragmentCut;
        noteCutShort();
        return;
    }
    const int64_t fileSize = avio_size(format->pb);
    if (fileSize <= 0) return;
    // The video's index entries; an MP4's lists every track's samples, and
    // one of any track past the end is the end cutting what it lists.
    for (unsigned s = 0; s < format->nb_streams; ++s) {
        AVStream* st = format->streams[s];
        const AVMediaType type = st->codecpar->codec_type;
        if (static_cast<int>(s) != stream && !(mp4 && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)))
            continue;
        const int entries = avformat_index_get_entries_count(st);
        for (int i = 0; i < entries; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(st, i);
            if (e != nullptr && e->pos >= 0 && e->pos > fileSize - std::max(e->size, 0)) {
                if (layout.fragments) cutBefore = fragmentCut;
                noteCutShort();
                return;
            }
        }
    }
}

void VideoFileReader::Impl::startMatroskaCheck() {
    const std::string name = format->iformat != nullptr && format->iformat->name != nullptr ? format->iformat->name : "";
    if (name.find("matroska") == std::string::npos && name.find("webm") == std::string::npos) return;
    matroska = std::make_unique<MatroskaCheck>();
    if (!matroska->open(path)) {
        matroska.reset();
        return;
    }
    // The demuxer gives each stream its track's number as its id.
    const int id = format->streams[stream]->id;
    if (id > 0) matroska->setVideoTrack(static_cast<uint64_t>(id));
}

// An AVI file whose own index is whole is placed by it: each packet at its
// chunk's place, each frame at its presentation place (AviPlaces), and the
// chunks holding frames that the demuxer passes over said as frames lost.
// Where the index is not whole (none, damaged, or not listing the video's
// first packet) the demuxer's times stand.
void VideoFileReader::Impl::startAviIndex() {
    if (!readsAvi(format->iformat)) return;
    AviIndex index = AviIndex::read(path, stream);
    if (index.whole()) avi = std::make_unique<AviPlaces>(std::move(index));
}

// The video packet just read, at its chunk's place: FFmpeg's AVI demuxer
// times a packet by the count of the chunks it read before it, which falls
// short after damaged data it stepped over. Its presentation time (given to
// B-frames) moves with it.
void VideoFileReader::Impl::placeAviPacket(AVPacket& p) {
    if (!avi) return;
    if (packetsRead == 0 && !avi->lists(p.pos)) {
        avi.reset();
        return;
    }
    AviPlaces::Lost lost;
    const int64_t place = avi->packetRead(p.pos, p.dts, AV_NOPTS_VALUE, lost);
    if (p.pts != AV_NOPTS_VALUE) {
        int64_t shift = 0, moved = 0;
        if (p.dts == AV_NOPTS_VALUE) p.pts = place;
        else if (!__builtin_sub_overflow(place, p.dts, &shift) && !__builtin_add_overflow(p.pts, shift, &moved))
            p.pts = moved;
    }
    p.dts = place;
    noteAviLoss(lost);
}

// The frame just decoded, at its presentation place by the index.
void VideoFileReader::Impl::placeAviFrame(AVFrame* f) {
    if (!avi) return;
    const bool first = avi->framesPlaced() == 0;
    const int64_t place = avi->framePlace(f->pkt_pos, stampOf(f), AV_NOPTS_VALUE, std::max(codec->has_b_frames, 0));
    if (first) keepAviLossAfterFirst(avi->chunkPlace(f->pkt_pos), place);
    f->pts = place;
    f->best_effort_timestamp = place;
}

// The first frame is placed as many frames after its own chunk (at
// `own`) as the decoder holds back: chunks lost after its own lie after it,
// at its `place` or before it by their own places, and are moved past it.
void VideoFileReader::Impl::keepAviLossAfterFirst(int64_t own, int64_t place) {
    if (own < 0 || place >= std::numeric_limits<int64_t>::max()) return;
    for (AviPlaces::Lost& l : aviLost) {
        if (l.place <= own || l.place > place) continue;
        std::replace(damagedTimes.begin(), damagedTimes.end(), l.place, place + 1);
        l.place = place + 1;
    }
}

// Chunks holding frames that the demuxer passed over: damaged data at the
// place of the first, its frames counted by the gap it is found in.
void VideoFileReader::Impl::noteAviLoss(const AviPlaces::Lost& lost) {
    if (lost.count <= 0) return;
    constexpr std::size_t kMostWaiting = 4096;
    if (aviLost.size() < kMostWaiting) aviLost.push_back(lost);
    else aviLost.back().count += lost.count;
    noteDamagedData(lost.place);
}

// The input ended: the chunks holding frames after the last packet read are
// lost after the last frame (the decoder's last frames, given after the
// input ended, come before them).
void VideoFileReader::Impl::noteAviLossAtEnd() {
    aviLostAtEnd = avi->atEnd().count;
    if (aviLostAtEnd > 0) damageReported();
}

// The chunks the demuxer passed over that lie in the gap `d`, before the
// place `before` (all that wait, where `all`), taken off the waiting: its
// count where the places around it do not count it (a place not known).
// Elsewhere the gap counts the chunks between the places of the frames
// around it, those the demuxer passed over and those whose frames the
// decoder dropped. (The chunks after the last packet read lie after every
// frame: they are counted after the last one, closeAtEnd.)
void VideoFileReader::Impl::countAviLoss(Damage& d, int64_t before, bool all) {
    long count = 0;
    aviLost.erase(std::remove_if(aviLost.begin(), aviLost.end(),
                                 [&](const AviPlaces::Lost& l) {
                                     if (!all && l.place >= before) return false;
                                     count += l.count;
                                     return true;
                                 }),
                  aviLost.end());
    if (count == 0 || d.count >= 0) return;
    d.count = count;
    d.lostMs = static_cast<double>(count) * timeline->periodMs();
}

// Damage the file's structure shows before the packet at byte `position`
// (the data the demuxer stepped over to reach it). Each piece is placed
// where the time of the video's first good block after it is known: between
// the frame before that block's and that block's own (the demuxer hands
// that block's packet to the decoder after this, so no frame of it has been
// placed). A Cluster whose CRC-32 fails though the demuxer reads it whole
// loses nothing: its frames are said as decoded from damaged data as they
// come (changedInMatroska).
void VideoFileReader::Impl::checkMatroskaBefore(int64_t position) {
    if (matroska && position < 0) matroskaPositions = false;
    if (!matroska || position < 0) return;
    matroska->damageBefore(position);
    const std::vector<MatroskaCheck::Damage>& pieces = matroska->damage();
    for (; matroskaTold < pieces.size() && pieces[matroskaTold].begin < position; ++matroskaTold) {
        const MatroskaCheck::Damage& piece = pieces[matroskaTold];
        if (piece.lostFrom >= piece.end) continue;
        if (!piece.hasAfter) break;
        // Damage before the video's first block: what lay between the
        // start of the data and the block after it is lost, said before
        // frame 0 where the first frame given comes after it.
        const int64_t stamp = stampJustBefore(stampAtMs(piece.afterMs));
        if (!piece.hasBefore && next == 0 && !lostBeforeFirst) {
            lostBeforeFirst = true;
            lostBeforeFirstStamp = stamp;
        }
        noteDamagedData(stamp);
    }
}

// True when the packet at byte `position` lies in a Matroska Cluster whose
// CRC-32 fails, which the walk has passed: its frame is decoded from
// damaged data.
bool VideoFileReader::Impl::changedInMatroska(int64_t position) const {
    if (!matroska || position < 0) return false;
    const std::vector<std::pair<int64_t, int64_t>>& changed = matroska->changed();
    const auto after = std::upper_bound(changed.begin(), changed.end(), position,
                                        [](int64_t pos, const std::pair<int64_t, int64_t>& r) { return pos < r.first; });
    return after != changed.begin() && position < std::prev(after)->second;
}

// The stream's time stamp of `ms` on the file's clock; AV_NOPTS_VALUE where
// it has none.
int64_t VideoFileReader::Impl::stampAtMs(double ms) const {
    const AVRational base = format->streams[stream]->time_base;
    if (base.num <= 0 || base.den <= 0) return AV_NOPTS_VALUE;
    const double ticks = std::round(ms / 1000.0 * base.den / base.num);
    return std::isfinite(ticks) && std::fabs(ticks) < 9e18 ? static_cast<int64_t>(ticks) : AV_NOPTS_VALUE;
}

// The stamp one tick before `stamp` (damage placed before the frame at it).
int64_t VideoFileReader::Impl::stampJustBefore(int64_t stamp) {
    return stamp != AV_NOPTS_VALUE && stamp > std::numeric_limits<int64_t>::min() + 1 ? stamp - 1 : AV_NOPTS_VALUE;
}

// At the end of the input: damage after the last packet, and data that ends
// before the Segment's size, an element's size or its index, said as
// checkIndexAtEnd() says a cut.
void VideoFileReader::Impl::checkMatroskaAtEnd() {
    if (!matroska) return;
    const MatroskaCheck::End end = matroska->finish();
    matroskaUnread = matroska->unreadVideo();
    if (end.newDamage) {
        const std::vector<MatroskaCheck::Damage>& pieces = matroska->damage();
        for (; matroskaTold < pieces.size(); ++matroskaTold) {
            const MatroskaCheck::Damage& piece = pieces[matroskaTold];
            if (piece.lostFrom >= piece.end) continue;
            noteDamagedData(piece.hasAfter ? stampJustBefore(stampAtMs(piece.afterMs)) : AV_NOPTS_VALUE);
        }
    }
    if (end.cut == MatroskaCheck::CutEvidence::None || cut) return;
    switch (end.cut) {
        case MatroskaCheck::CutEvidence::SegmentSize: cutBefore = "the size its Segment states"; break;
        case MatroskaCheck::CutEvidence::ElementSize: cutBefore = "the end of an element it began"; break;
        case MatroskaCheck::CutEvidence::Index:
        case MatroskaCheck::CutEvidence::None: break;
    }
    noteCutShort();
}


// --- Frames held after the last frame given ---------------------------------

// A span of a video's times past this is no span of frames (FFmpeg's own
// tools drop such times).
constexpr double kLongestSpanMs = 30.0 * 3600 * 1000;

// A video packet read: its frame is awaited (a packet the container keeps
// for decoding only is none; one without a time cannot be told from the
// frames).
void VideoFileReader::Impl::awaitFrameOf(const AVPacket& p) {
    if (p.dts != AV_NOPTS_VALUE && (latestDecodingTime == AV_NOPTS_VALUE || p.dts > latestDecodingTime))
        latestDecodingTime = p.dts;
    const int64_t stamp = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
    if ((p.flags & AV_PKT_FLAG_DISCARD) != 0 || stamp == AV_NOPTS_VALUE) return;
    if (awaited.size() >= kMostAwaited) {
        ++awaitedUnkept;
        return;
    }
    awaited.insert(std::upper_bound(awaited.begin(), awaited.end(), stamp), stamp);
}

// The frame `at` has come: its packet's frame is no longer awaited, nor
// those stamped before it where it came at its own time (those were lost
// before it). One held or moved (its stamp out of place) takes its own
// packet's alone; one without a stamp, the earliest; where the times broke
// at it, the packets before the break are forgotten (what a join lost is
// not the end's).
void VideoFileReader::Impl::frameCame(const Placed& at) {
    if (at.broke) {
        awaited.clear();
        awaitedUnkept = 0;
        return;
    }
    if (at.stamp == AV_NOPTS_VALUE) {
        if (!awaited.empty()) awaited.pop_front();
        return;
    }
    if (at.ownTime) {
        awaited.erase(awaited.begin(), std::upper_bound(awaited.begin(), awaited.end(), at.stamp));
        // Frames came after packets that were not kept: those were not
        // all lost.
        awaitedUnkept = 0;
        return;
    }
    const auto own = std::lower_bound(awaited.begin(), awaited.end(), at.stamp);
    if (own != awaited.end() && *own == at.stamp) awaited.erase(own);
}

// The frames the container's index lists, where it lists every frame (the
// frames the decoder gives on a healthy file); -1 where no index does.
long VideoFileReader::Impl::indexedFrames() const { return known; }

// The video packets read whose frames never came, stamped past the last
// frame given (the stamp the times go on from): packets the decoder refused,
// or took without giving a frame. More may have been read than were kept.
Tail VideoFileReader::Impl::awaitedAfterLast() const {
    Tail t;
    const int64_t last = timeline->lastStamp();
    for (auto it = awaited.rbegin(); it != awaited.rend() && (last == AV_NOPTS_VALUE || *it > last); ++it) {
        ++t.frames;
        if (t.lastStamp == AV_NOPTS_VALUE) t.lastStamp = *it;
    }
    t.frames += awaitedUnkept;
    t.atLeast = awaitedUnkept > 0;
    return t;
}

// The frames an index that lists every frame (indexedFrames) lists past the
// last video packet read: those the reading never reached (the reading
// ended at read errors). An MP4 or QuickTime file's index, from its entries'
// decoding times; none in any other container.
Tail VideoFileReader::Impl::indexedAfterLast() const {
    Tail t;
    if (indexedFrames() < 0 || !readsMp4(format->iformat)) return t;
    AVStream* st = format->streams[stream];
    const int entries = avformat_index_get_entries_count(st);
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e == nullptr || (e->flags & AVINDEX_DISCARD_FRAME) != 0 || e->timestamp == AV_NOPTS_VALUE) continue;
        if (latestDecodingTime != AV_NOPTS_VALUE && e->timestamp <= latestDecodingTime) continue;
        ++t.frames;
        if (t.lastStamp == AV_NOPTS_VALUE || e->timestamp > t.lastStamp) t.lastStamp = e->timestamp;
    }
    return t;
}

// The frames of a Matroska file's video blocks past the last packet its
// demuxer gave (one that stops at damage it cannot pass reads none of
// them), as its walk found them: at least those where the walk could not
// read bytes after them either. Where the walk could not read bytes among
// them, the frames those held are counted from the span (heldAfterLast).
Tail VideoFileReader::Impl::matroskaAfterLast() const {
    Tail t;
    if (!matroska || !matroskaPositions) return t;
    t.frames = matroskaUnread.frames;
    if (matroskaUnread.hasLatest) t.lastStamp = stampAtMs(matroskaUnread.latestMs);
    t.atLeast = matroskaUnread.lostAfter;
    return t;
}

// The chunks of an AVI file holding frames that the demuxer passed over and
// that still wait for a frame after them (none came), with those after the
// last packet read: chunks the demuxer never read, after the last frame
// given (every frame comes from a chunk read before them).
Tail VideoFileReader::Impl::aviUnreadAfterLast() const {
    Tail t;
    if (!avi) return t;
    for (const AviPlaces::Lost& l : aviLost) t.frames += l.count;
    t.frames += aviLostAtEnd;
    return t;
}

// In an AVI file whose whole index the reading followed to its end, the
// index tells every frame held after the last frame given: the chunks
// holding frames after the latest chunk a frame given came from (by its
// position), none of which gave one. Those the demuxer passed over or never
// reached, and those it read whose frames the decoder refused or dropped,
// alike. Counted in the chunks' own order, not by the frames' presentation
// places: a stream with B-frames shows its last frames given as many places
// past their chunks as its decoder holds frames back, and those places may
// be the places of chunks lost. Their time, as between frames, their frame
// slots (no latest stamp is given).
Tail VideoFileReader::Impl::aviIndexAfterLast() const {
    Tail t;
    t.frames = avi->heldAfterFrames();
    return t;
}

// True where an AVI file's whole index says what lay after the last frame
// given: it was followed to the end of the reading.
bool VideoFileReader::Impl::aviIndexFollowed() const { return avi && avi->following(); }

// Every frame the file shows it held after the last frame given and that
// never came out. In an AVI file whose whole index was followed, the index
// tells them all (aviIndexAfterLast). Otherwise: the packets read whose
// frames never came, the frames its index lists past the last packet read,
// its Matroska blocks past the demuxer's last packet, an AVI file's chunks
// the demuxer passed over before its reading left its index, and the frames
// whose packets an MPEG-TS or MPEG-PS demuxer lost among them (steps of
// their decoding times, losses waiting for a frame that never came). At one
// steady rate, where the Matroska walk could not read bytes among them, the
// frame slots from the last frame given to the latest held (the span tells
// what the bytes held); otherwise those bytes, or a reading ended at read
// errors where no index or walk says what lay past it, make the count the
// least the file shows. An index that lists every frame leaves nothing
// untold.
Tail VideoFileReader::Impl::heldAfterLast() const {
    if (aviIndexFollowed()) return aviIndexAfterLast();
    Tail t = awaitedAfterLast();
    t.add(indexedAfterLast());
    t.add(matroskaAfterLast());
    t.add(aviUnreadAfterLast());
    for (const Loss& l : losses) t.frames += std::max(0L, std::lround(l.periods));
    const bool lostAmong = matroska && matroskaPositions && matroskaUnread.lostBefore;
    const int64_t from = timeline->lastStamp();
    double spanMs = 0;
    if (lostAmong) {
        const double period = timeline->periodMs();
        if (oneRate && steadySteps && from != AV_NOPTS_VALUE && t.lastStamp != AV_NOPTS_VALUE &&
            timeline->stepMs(from, t.lastStamp, spanMs) && spanMs > 0 && spanMs < kLongestSpanMs)
            t.frames = std::max(t.frames, std::lround(spanMs / period));
        else
            t.atLeast = true;
    }
    if (readFailed && !matroska) t.atLeast = true;
    if (indexedFrames() >= 0) t.atLeast = false;
    return t;
}

// At the end of the video: damaged data after the last frame is a piece of
// its own, with the frames the file shows it held after that frame
// (heldAfterLast): the decoder refused their packets, or the demuxer never
// reached them. A file cut short ends before what it states instead
// (cutText).
void VideoFileReader::Impl::closeAtEnd() {
    const bool found = dataPending || !damagedTimes.empty() || !markedCorrupt.empty() || !losses.empty();
    const Tail held = cut ? Tail() : heldAfterLast();
    // Frames the demuxer never reached, where no damage was reported after
    // the last frame, are damage all the same (a demuxer that stopped at
    // damage without a word); packets read alone are not (a decoder may
    // take a packet without giving a frame of it).
    const Tail unreached = cut ? Tail() : [&] {
        Tail u = indexedAfterLast();
        u.add(matroskaAfterLast());
        u.add(aviUnreadAfterLast());
        return u;
    }();
    losses.clear();
    damagedTimes.clear();
    markedCorrupt.clear();
    aviLost.clear();
    aviLostAtEnd = 0;
    dataPending = false;
    if (!found && unreached.frames == 0) return;
    Damage d;
    d.kind = Damage::Kind::Gap;
    d.frame = next;
    d.count = -1;
    d.first = next == 0;
    d.last = true;
    d.beforeMs = timeline->lastMs();
    d.timeMs = d.beforeMs;
    if (held.frames > 0) {
        d.count = held.frames;
        d.atLeast = held.atLeast;
        // The time those frames took: at one steady rate, their frame
        // slots; otherwise from the last frame given to the latest held.
        const double period = timeline->periodMs();
        d.lostMs = static_cast<double>(d.count) * period;
        double spanMs = 0;
        const int64_t from = timeline->lastStamp();
        if (!(oneRate && steadySteps) && from != AV_NOPTS_VALUE && held.lastStamp != AV_NOPTS_VALUE &&
            timeline->stepMs(from, held.lastStamp, spanMs) && spanMs > 0 && spanMs < kLongestSpanMs)
            d.lostMs = spanMs;
    }
    damage.push_back(d);
}

std::string VideoFileReader::Impl::describe(const Damage& d) const {
    const std::string name = "'" + path + "'";
    switch (d.kind) {
        case Damage::Kind::TooLarge: {
            const std::string over = ", over the limit of " + std::to_string(kMaxPictureSide) +
                                     " pixels a side that the core takes: ";
            if (d.count == 1)
                return "frame " + std::to_string(d.frame) + " of " + name + " (" + secondsText(d.timeMs) + ") is " +
                       sizeText(d.size) + " pixels" + over + "it cannot be tracked and was left out";
            return "frames " + std::to_string(d.frame) + " to " + std::to_string(d.frame + d.count - 1) + " of " + name +
                   " (" + secondsText(d.timeMs) + " to " + secondsText(d.beforeMs) + ") are " + sizeText(d.size) +
                   " pixels" + over + "they cannot be tracked and were left out";
        }
        case Damage::Kind::Corrupt:
        case Damage::Kind::LeftOut: {
            const std::string what = d.kind == Damage::Kind::Corrupt ? "decoded from damaged data"
                                                                      : "left out: it has no pixels";
            if (d.count == 1)
                return "frame " + std::to_string(d.frame) + " of " + name + " (" + secondsText(d.timeMs) + ") was " + what;
            return "frames " + std::to_string(d.frame) + " to " + std::to_string(d.frame + d.count - 1) + " of " + name +
                   " (" + secondsText(d.timeMs) + " to " + secondsText(d.beforeMs) + ") were " + what;
        }
        case Damage::Kind::Gap: break;
    }
    // "about 12 frames of 'v.mp4' were lost to damage", "at least ..."
    const auto lostFrames = [&] {
        return (d.atLeast ? "at least " : "about ") + framesText(d.count) + " of " + name +
               (d.count == 1 ? " was" : " were") + " lost to damage";
    };
    if (d.first && d.last) {
        if (d.count > 0) return lostFrames() + ", and no frame of it decodes";
        return name + " holds damaged data, and no frame of it decodes";
    }
    if (d.first && !(d.lostMs > 0)) return name + " holds damaged data before its first frame";
    if (d.last) {
        if (d.count > 0) return lostFrames() + " after its last " + frameAt(d.frame - 1, d.beforeMs);
        return name + " holds damaged data after its last " + frameAt(d.frame - 1, d.beforeMs);
    }
    const std::string where = d.first ? " before " + frameAt(d.frame, d.timeMs)
                                      : " between " + frameAt(d.frame - 1, d.beforeMs) + " and " +
                                            frameAt(d.frame, d.timeMs);
    if (d.count > 0) return lostFrames() + where;
    if (d.lostMs > 0 && d.count < 0) return secondsText(d.lostMs) + " of " + name + " was lost to damage" + where;
    return name + " holds damaged data" + where;
}

// The line of the damage found before frame `below` (all of it, and the
// data's end before what the container states, for below = the largest
// long): how many frames the damage took or touched, how long it took, and
// where the first piece is.
std::string VideoFileReader::Impl::describe(long below) const {
    const bool whole = below == std::numeric_limits<long>::max();
    long held = 0, corrupt = 0, leftOut = 0, overLimit = 0;
    double lostMs = 0;
    bool unknownHeld = false;  // a loss whose frames are not known
    bool atLeast = false;      // a loss whose frames are known only as the least the file shows
    const Damage* first = nullptr;
    const Damage* firstTooLarge = nullptr;
    for (const Damage& d : damage) {
        if (d.frame >= below && !(d.kind == Damage::Kind::Gap && d.last && whole)) continue;
        const long count = std::min(d.count, below - d.frame);
        if (d.kind == Damage::Kind::TooLarge) {
            // No damage: said after it.
            if (firstTooLarge == nullptr) firstTooLarge = &d;
            overLimit += count;
            continue;
        }
        // The earliest piece (a loss found late is noted after pieces that
        // follow it; one before a frame comes before that frame's own).
        if (first == nullptr || d.frame < first->frame ||
            (d.frame == first->frame && d.kind == Damage::Kind::Gap && first->kind != Damage::Kind::Gap))
            first = &d;
        switch (d.kind) {
            case Damage::Kind::Corrupt: corrupt += count; break;
            case Damage::Kind::LeftOut: leftOut += count; break;
            case Damage::Kind::TooLarge: break;
            case Damage::Kind::Gap:
                lostMs += d.lostMs;
                if (d.count > 0) held += d.count;
                if (d.count < 0 && d.lostMs > 0) unknownHeld = true;
                atLeast = atLeast || d.atLeast;
                break;
        }
    }
    // Where the container's index lists every frame, every frame it lists
    // that never came out was lost: their count, where the pieces count
    // fewer or cannot count theirs (a rate that varies).
    const long listed = indexedFrames();
    if (whole && !cut && first != nullptr && listed >= 0) {
        if (listed > next && (unknownHeld || held < listed - next)) {
            held = listed - next;
            unknownHeld = false;
            // At the one rate the container states, the time they took is
            // their frame slots; at another, it is not known (the spans
            // measured hold only some of them).
            lostMs = oneRate ? static_cast<double>(held) * timeline->periodMs() : 0.0;
        }
        atLeast = false;
    }
    std::string text;
    const std::string name = "'" + path + "'";
    if (lostMs > 0 || held > 0) {
        if (held > 0 && !unknownHeld)
            text = (atLeast ? "at least " : "about ") + framesText(held) + " of " + name +
                   (held == 1 ? " was" : " were") + " lost to damage" +
                   (lostMs > 0 ? " (" + secondsText(lostMs) + ")" : "");
        else
            text = (atLeast ? "at least " : "") + secondsText(lostMs) + " of " + name + " was lost to damage";
    }
    std::vector<std::string> more;  // what follows the first part
    const auto add = [&](long n, const std::string& what) {
        if (n == 0) return;
        if (text.empty()) text = framesText(n) + " of " + name + (n == 1 ? " was " : " were ") + what;
        else more.push_back(framesText(n) + " " + what);
    };
    add(corrupt, "decoded from damaged data");
    add(leftOut, "left out (no pixels)");
    for (std::size_t i = 0; i < more.size(); ++i) text += (i + 1 == more.size() ? " and " : ", ") + more[i];
    if (text.empty() && first != nullptr) text = name + " holds damaged data";
    if (first != nullptr && first->kind == Damage::Kind::Gap && first->first && first->last) {
        text += ", and no frame of it decodes";
    } else if (first != nullptr) {
        std::string where;
        if (first->kind != Damage::Kind::Gap) where = "at " + frameAt(first->frame, first->timeMs);
        else if (first->first) where = first->lostMs > 0 ? "before " + frameAt(0, first->timeMs) : "before its first frame";
        else if (first->last) where = "after " + frameAt(first->frame - 1, first->beforeMs);
        else where = "between " + frameAt(first->frame - 1, first->beforeMs) + " and " + frameAt(first->frame, first->timeMs);
        text += ", the first " + where;
    }
    if (cut && whole) text = cutText(text);
    else if (!text.empty()) text += ": the video is damaged";
    if (firstTooLarge == nullptr) return text;
    // Frames over the size limit: no damage, frames the core cannot take.
    const std::string over =
        framesText(overLimit) + " of " + name + (overLimit == 1 ? " is" : " are") + " over the limit of " +
        std::to_string(kMaxPictureSide) + " pixels a side that the core takes (" + sizeText(firstTooLarge->size) +
        "), the first at " + frameAt(firstTooLarge->frame, firstTooLarge->timeMs) + ": " +
        (overLimit == 1 ? "it cannot be tracked and was left out" : "they cannot be tracked and were left out");
    return text.empty() ? over : text + "; " + over;
}

// The line of a reading that ended where the data ends before what the
// container states, after the damage `damaged` says (if any).
std::string VideoFileReader::Impl::cutText(const std::string& damaged) const {
    // The count of frames the container's index lists, where it lists every
    // frame (knownFramesOf) and more than were read; never a count a header
    // states that may not be what the file holds.
    const std::string stopped = "decoding stopped at frame " + std::to_string(cutAt) +
                                (known > cutAt ? " of the " + std::to_string(known) : std::string()) + " (" +
                                secondsText(cutTimeMs) + ")";
    if (indexNeverWritten) {
        const std::string why = "was cut short while it was recorded, before its index was written";
        if (damaged.empty()) return stopped + " in '" + path + "', which " + why + ": the video is cut short";
        return damaged + ", and " + stopped + ", the video having been cut short while it was recorded, before its "
                         "index was written: the video is damaged and cut short";
    }
    if (damaged.empty())
        return stopped + " in '" + path + "', whose data ends before " + cutBefore + ": the video is cut short";
    return damaged + ", and " + stopped + ", its data ending before " + cutBefore +
           ": the video is damaged and cut short";
}

VideoFileReader::VideoFileReader() = default;
VideoFileReader::~VideoFileReader() = default;
VideoFileReader::VideoFileReader(VideoFileReader&&) noexcept = default;
VideoFileReader& VideoFileReader::operator=(VideoFileReader&&) noexcept = default;

bool VideoFileReader::open(const std::string& path, std::string& error) {
    impl_ = std::make_unique<Impl>();
    impl_->path = path;
    failure_ = OpenFailure::None;
    oversize_ = cv::Size();
    if (!impl_->allocateFrames() || !impl_->packet) {
        error = "out of memory opening '" + path + "'";
        failure_ = OpenFailure::Decoder;
        impl_.reset();
        return false;
    }
    if (!impl_->openFile(error) || !impl_->openDecoder(error)) {
        failure_ = impl_->failure;
        oversize_ = impl_->oversize;
        impl_.reset();
        return false;
    }
    impl_->startMatroskaCheck();
    impl_->startAviIndex();
    return true;
}

bool VideoFileReader::isOpen() const { return impl_ != nullptr; }

bool VideoFileReader::read(Frame& frame) {
    if (!impl_ || impl_->finished) return false;
    Impl& in = *impl_;
    while (true) {
        // The frame to give: the first decoded ahead, else the decoder's next.
        if (in.ahead.empty() && !in.decodeAhead()) {
            in.finished = true;
            in.dataPending = in.dataPending || in.dataAfterLast;
            in.checkIndexAtEnd();
            in.checkMatroskaAtEnd();
            in.closeAtEnd();
            return false;
        }
        in.takeAhead();
        // The frames after it, for its time.
        in.lookAhead();
        // Every frame the decoder gives is numbered; one without pixels or
        // over the size limit is numbered and said, not given.
        const bool converted = in.convert(frame.image);
        in.place(frame, converted, in.aheadStamps);
        av_frame_unref(in.decoded.get());
        if (!converted) continue;
        return true;
    }
}

double VideoFileReader::frameRate() const { return impl_ ? impl_->fps : 30.0; }
long VideoFileReader::knownFrameCount() const { return impl_ ? impl_->known : -1; }

std::string VideoFileReader::damage() const {
    return impl_ ? impl_->describe(std::numeric_limits<long>::max()) : std::string();
}

std::string VideoFileReader::damageBelow(long number) const { return impl_ ? impl_->describe(number) : std::string(); }

std::vector<std::string> VideoFileReader::newDamage() {
    std::vector<std::string> lines;
    if (!impl_) return lines;
    Impl& in = *impl_;
    // A run of frames decoded from damaged data may still grow until a later
    // piece or the end closes it; a gap's count settles over the frames
    // after it.
    for (; in.reported < in.damage.size() && in.saidYet(in.damage[in.reported]); ++in.reported)
        lines.push_back(in.describe(in.damage[in.reported]));
    return lines;
}

bool VideoFileReader::cutShort() const { return impl_ && impl_->cut; }

long wholeVideoPackets(const std::string& path) {
    // Opened as a file only, as the reader opens one.
    AVDictionary* options = fileOptions().release();
    AVFormatContext* opened = nullptr;
    const int status = avformat_open_input(&opened, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) return -1;
    const ffmpeg::Input format(opened);
    const int video = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const ffmpeg::Packet packet(av_packet_alloc());
    if (video < 0 || !packet) return -1;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != video) format->streams[i]->discard = AVDISCARD_ALL;
    const int64_t fileSize = format->pb != nullptr ? avio_size(format->pb) : -1;
    long whole = 0;
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        // A packet the end of the file cut short is given shortened and
        // marked corrupt (or not at all); one whose data would lie past the
        // end is not whole either.
        const bool inside = packet->pos < 0 || fileSize < 0 || packet->pos + packet->size <= fileSize;
        const bool ours = packet->stream_index == video;
        const bool cut = (packet->flags & AV_PKT_FLAG_CORRUPT) != 0 || !inside;
        av_packet_unref(packet.get());
        if (!ours) continue;
        if (cut) break;
        ++whole;
    }
    return whole;
}

}  // namespace kvelta::platform
