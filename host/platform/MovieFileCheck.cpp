// MovieFileCheck: a finished movie's container read back by its own
// structure, and its first frame decoded.
#include "MovieFileCheck.h"

#include "FFmpegOwners.h"
#include "MatroskaCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvelta::platform {

namespace {

// The bytes of a file, read through a descriptor of its own.
class MovieBytes {
public:
    explicit MovieBytes(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<int64_t>(st.st_size);
    }
    ~MovieBytes() {
        if (fd_ >= 0) ::close(fd_);
    }
    MovieBytes(const MovieBytes&) = delete;
    MovieBytes& operator=(const MovieBytes&) = delete;

    bool usable() const { return fd_ >= 0 && size_ >= 0; }
    int64_t size() const { return size_; }
    // The `count` bytes at `offset`; none when the file does not hold them
    // all.
    std::optional<std::string> read(int64_t offset, int64_t count) const {
        if (offset < 0 || count < 0 || offset > size_ || count > size_ - offset) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(count), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(offset + static_cast<int64_t>(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    }

private:
    int fd_ = -1;
    int64_t size_ = -1;
};

uint32_t littleEndian32(const std::string& b, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}
uint64_t littleEndian64(const std::string& b, std::size_t at) {
    return static_cast<uint64_t>(littleEndian32(b, at + 4)) << 32 | littleEndian32(b, at);
}
uint64_t bigEndian(const std::string& b, std::size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::string counted(uint64_t found, long frames) {
    return std::to_string(found) + " of the " + std::to_string(frames) + " frames";
}

// --- AVI ----------------------------------------------------------------

// A RIFF chunk: its four-character id and where its data lies.
struct RiffChunk {
    std::string id;
    int64_t data = 0;
    int64_t size = 0;
    int64_t end() const { return data + size; }
    int64_t next() const { return end() + (size & 1); }  // after its pad byte
};

// The header list (hdrl) of an AVI file, as far as the check needs it.
struct AviHeader {
    std::optional<uint32_t> totalFrames;     // the main header's (avih)
    std::optional<uint32_t> extendedFrames;  // the OpenDML extended header's (dmlh)
    int videoStream = -1;                    // the first video stream's number
    uint32_t videoLength = 0;                // its stream header's length (strh)
    // Its OpenDML super index (indx): each standard index's place and the
    // frames it lists.
    struct IndexEntry {
        uint64_t offset = 0;
        uint32_t size = 0;
        uint32_t duration = 0;
    };
    std::vector<IndexEntry> superIndex;
};

// The chunks inside [begin, end) of `bytes` (a list's data after its form).
std::vector<RiffChunk> chunksIn(const std::string& bytes, std::size_t begin, std::size_t end) {
    std::vector<RiffChunk> chunks;
    for (std::size_t at = begin; at + 8 <= end;) {
        RiffChunk c;
        c.id = bytes.substr(at, 4);
        c.data = static_cast<int64_t>(at + 8);
        c.size = littleEndian32(bytes, at + 4);
        if (c.end() > static_cast<int64_t>(end)) break;
        chunks.push_back(c);
        at = static_cast<std::size_t>(c.next());
    }
    return chunks;
}

void readStreamList(const std::string& hdrl, std::size_t begin, std::size_t end, int number, AviHeader& header) {
    bool video = false;
    for (const RiffChunk& c : chunksIn(hdrl, begin, end)) {
        const std::size_t data = static_cast<std::size_t>(c.data);
        if (c.id == "strh" && c.size >= 36 && hdrl.compare(data, 4, "vids") == 0 && header.videoStream < 0) {
            video = true;
            header.videoStream = number;
            header.videoLength = littleEndian32(hdrl, data + 32);
        } else if (c.id == "indx" && video && c.size >= 24) {
            const uint32_t inUse = littleEndian32(hdrl, data + 4);
            const std::size_t room = static_cast<std::size_t>(c.size - 24) / 16;
            for (std::size_t i = 0; i < std::min<std::size_t>(inUse, room); ++i) {
                const std::size_t e = data + 24 + i * 16;
                header.superIndex.push_back({littleEndian64(hdrl, e), littleEndian32(hdrl, e + 8),
                                             littleEndian32(hdrl, e + 12)});
            }
        }
    }
}

AviHeader readAviHeader(const std::string& hdrl) {
    AviHeader header;
    int stream = 0;
    for (const RiffChunk& c : chunksIn(hdrl, 0, hdrl.size())) {
        const std::size_t data = static_cast<std::size_t>(c.data);
        if (c.id == "avih" && c.size >= 20) header.totalFrames = littleEndian32(hdrl, data + 16);
        if (c.id != "LIST" || c.size < 4) continue;
        const std::string form = hdrl.substr(data, 4);
        if (form == "strl") readStreamList(hdrl, data + 4, static_cast<std::size_t>(c.end()), stream++, header);
        if (form == "odml")
            for (const RiffChunk& d : chunksIn(hdrl, data + 4, static_cast<std::size_t>(c.end())))
                if (d.id == "dmlh" && d.size >= 4) header.extendedFrames = littleEndian32(hdrl, static_cast<std::size_t>(d.data));
    }
    return header;
}

// The video stream's entries of the idx1 chunk `index`.
std::optional<uint64_t> framesInIdx1(const MovieBytes& file, const RiffChunk& index, int stream) {
    char id[3] = {};
    id[0] = static_cast<char>('0' + stream / 10 % 10);
    id[1] = static_cast<char>('0' + stream % 10);
    const std::string name(id, 2);
    constexpr int64_t kBlock = 16 * 4096;
    uint64_t found = 0;
    for (int64_t at = 0; at + 16 <= index.size;) {
        const int64_t count = std::min(kBlock, (index.size - at) / 16 * 16);
        const std::optional<std::string> block = file.read(index.data + at, count);
        if (!block) return std::nullopt;
        for (std::size_t e = 0; e + 16 <= block->size(); e += 16)
            if (block->compare(e, 2, name) == 0 && (block->compare(e + 2, 2, "dc") == 0 || block->compare(e + 2, 2, "db") == 0))
                ++found;
        at += count;
    }
    return found;
}

// The most an AVI header list is read: FFmpeg's muxer reserves some
// kilobytes for the OpenDML index of each stream.
constexpr int64_t kMostHeaderBytes = 16 << 20;

std::string aviFault(const MovieBytes& file, long frames) {
    // The RIFF chunks, "AVI " then those of an OpenDML file ("AVIX"), end to
    // end up to the end of the file.
    std::vector<RiffChunk> riffs;
    for (int64_t at = 0; at < file.size();) {
        const std::optional<std::string> head = file.read(at, 12);
        if (!head || head->compare(0, 4, "RIFF") != 0 || head->compare(8, 4, riffs.empty() ? "AVI " : "AVIX") != 0)
            return "bytes at " + std::to_string(at) + " are no RIFF chunk of it";
        RiffChunk riff;
        riff.id = head->substr(8, 4);
        riff.data = at + 8;
        riff.size = littleEndian32(*head, 4);
        if (riff.next() > file.size())
            return "its RIFF chunk states " + std::to_string(riff.size) + " bytes, past the end of the file";
        riffs.push_back(riff);
        at = riff.next();
    }
    if (riffs.empty()) return "it holds no RIFF chunk";
    // The first RIFF chunk's header list and index.
    std::optional<RiffChunk> hdrl;
    std::optional<RiffChunk> idx1;
    const RiffChunk& first = riffs.front();
    for (int64_t at = first.data + 4; at + 8 <= first.end();) {
        const std::optional<std::string> head = file.read(at, std::min<int64_t>(12, first.end() - at));
        if (!head) break;
        RiffChunk c;
        c.id = head->substr(0, 4);
        c.data = at + 8;
        c.size = littleEndian32(*head, 4);
        if (c.end() > first.end()) return "its '" + c.id + "' chunk runs past the end of its RIFF chunk";
        if (c.id == "LIST" && head->size() == 12 && head->compare(8, 4, "hdrl") == 0 && !hdrl) hdrl = c;
        if (c.id == "idx1" && !idx1) idx1 = c;
        at = c.next();
    }
    if (!hdrl || hdrl->size > kMostHeaderBytes) return "it has no header";
    const std::optional<std::string> headerBytes = file.read(hdrl->data + 4, hdrl->size - 4);
    if (!headerBytes) return "it has no header";
    const AviHeader header = readAviHeader(*headerBytes);
    if (header.videoStream < 0) return "its header lists no video";
    if (header.videoLength != static_cast<uint64_t>(frames))
        return "its video's header counts " + counted(header.videoLength, frames);
    // An OpenDML file (more than one RIFF chunk) counts every frame in its
    // extended header and lists them in its super index; idx1 and the main
    // header cover the first RIFF chunk only.
    if (riffs.size() > 1 || header.extendedFrames) {
        if (!header.extendedFrames) return "its extended header was never written";
        if (*header.extendedFrames != static_cast<uint64_t>(frames))
            return "its extended header counts " + counted(*header.extendedFrames, frames);
        uint64_t listed = 0;
        for (const AviHeader::IndexEntry& e : header.superIndex) {
            if (e.offset > static_cast<uint64_t>(file.size()) || e.size > static_cast<uint64_t>(file.size()) - e.offset)
                return "its index points past the end of the file";
            listed += e.duration;
        }
        if (listed != static_cast<uint64_t>(frames)) return "its index lists " + counted(listed, frames);
        return {};
    }
    if (!header.totalFrames || *header.totalFrames != static_cast<uint64_t>(frames))
        return "its header counts " + counted(header.totalFrames.value_or(0), frames);
    if (!idx1) return "it has no index";
    const std::optional<uint64_t> listed = framesInIdx1(file, *idx1, header.videoStream);
    if (!listed || *listed != static_cast<uint64_t>(frames)) return "its index lists " + counted(listed.value_or(0), frames);
    return {};
}

// --- Matroska --------------------------------------------------------------

// An EBML element's header: its size, where its data starts, and whether
// its size is the reserved "unknown" value.
struct EbmlHeader {
    uint64_t id = 0;
    int64_t data = 0;
    uint64_t size = 0;
    bool unknownSize = false;
};

// The variable-length number at `at` of `bytes` (an ID keeps its marker
// bit, a size does not); its length in bytes, 0 where none starts there.
int vintAt(const std::string& bytes, std::size_t at, bool keepMarker, uint64_t& value, bool& allOnes) {
    if (at >= bytes.size()) return 0;
    const unsigned char lead = static_cast<unsigned char>(bytes[at]);
    int length = 1;
    while (length <= 8 && (lead & (0x80 >> (length - 1))) == 0) ++length;
    if (length > 8 || at + static_cast<std::size_t>(length) > bytes.size()) return 0;
    value = bigEndian(bytes, at, length);
    const uint64_t valueBits = (uint64_t{1} << (7 * length)) - 1;
    allOnes = (value & valueBits) == valueBits;
    if (!keepMarker) value &= valueBits;
    return length;
}

std::optional<EbmlHeader> ebmlHeaderAt(const MovieBytes& file, int64_t at) {
    const std::optional<std::string> bytes = file.read(at, std::min<int64_t>(16, file.size() - at));
    if (!bytes) return std::nullopt;
    EbmlHeader h;
    bool ignored = false;
    const int idLength = vintAt(*bytes, 0, true, h.id, ignored);
    if (idLength == 0 || idLength > 4) return std::nullopt;
    const int sizeLength = vintAt(*bytes, static_cast<std::size_t>(idLength), false, h.size, h.unknownSize);
    if (sizeLength == 0) return std::nullopt;
    h.data = at + idLength + sizeLength;
    return h;
}

constexpr uint64_t kEbmlId = 0x1A45DFA3;
constexpr uint64_t kSegmentId = 0x18538067;

std::string matroskaFault(const MovieBytes& file, const std::string& path) {
    const std::optional<EbmlHeader> ebml = ebmlHeaderAt(file, 0);
    if (!ebml || ebml->id != kEbmlId || ebml->unknownSize ||
        ebml->size > static_cast<uint64_t>(file.size() - ebml->data))
        return "its EBML header is cut short";
    const std::optional<EbmlHeader> segment = ebmlHeaderAt(file, ebml->data + static_cast<int64_t>(ebml->size));
    if (!segment || segment->id != kSegmentId) return "it has no Segment";
    // The muxer states the Segment's size when it has written the rest:
    // a size left unknown is an end never written.
    if (segment->unknownSize) return "its Segment's size was never written";
    const uint64_t room = static_cast<uint64_t>(file.size() - segment->data);
    if (segment->size > room)
        return "its Segment states " + std::to_string(segment->size) + " bytes, the file holds " + std::to_string(room);
    if (segment->size < room) return "bytes follow its Segment";
    // What the video file reader's walk of the elements finds.
    MatroskaCheck check;
    if (!check.open(path)) return "its elements before the first Cluster do not parse";
    const MatroskaCheck::End end = check.finish();
    if (!check.damage().empty()) return "its elements do not parse as written";
    if (end.cut != MatroskaCheck::CutEvidence::None) return "an element of it runs past the end of the file";
    return {};
}

// --- MP4 and QuickTime ---------------------------------------------------

bool printable(const std::string& type) {
    return std::all_of(type.begin(), type.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)); });
}

std::string mp4Fault(const MovieBytes& file) {
    bool index = false;
    for (int64_t at = 0; at < file.size();) {
        const std::optional<std::string> head = file.read(at, std::min<int64_t>(16, file.size() - at));
        if (!head || head->size() < 8) return "it ends inside a box's header";
        const std::string type = head->substr(4, 4);
        const std::string name = printable(type) ? "its '" + type + "' box" : "a box of it";
        int64_t size = static_cast<int64_t>(bigEndian(*head, 0, 4));
        int64_t headerSize = 8;
        if (size == 1) {
            if (head->size() < 16) return "it ends inside a box's header";
            const uint64_t large = bigEndian(*head, 8, 8);
            size = large > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(large);
            headerSize = 16;
        } else if (size == 0) {
            size = file.size() - at;  // up to the end of the file
        }
        if (size < headerSize) return name + " states a size no box has";
        if (size > file.size() - at) return name + " runs past the end of the file";
        index = index || type == "moov";
        at += size;
    }
    if (!index) return "it has no index (moov)";
    return {};
}

enum class Container { Other, Avi, Matroska, Mp4 };

Container containerOf(const MovieBytes& file) {
    const std::optional<std::string> head = file.read(0, std::min<int64_t>(12, file.size()));
    if (!head || head->size() < 12) return Container::Other;
    if (head->compare(0, 4, "RIFF") == 0 && head->compare(8, 4, "AVI ") == 0) return Container::Avi;
    if (bigEndian(*head, 0, 4) == kEbmlId) return Container::Matroska;
    const std::string type = head->substr(4, 4);
    for (const char* top : {"ftyp", "moov", "mdat", "free", "wide", "skip"})
        if (type == top) return Container::Mp4;
    return Container::Other;
}

}  // namespace

std::string movieContainerFault(const std::string& path, long frames) {
    const MovieBytes file(path);
    if (!file.usable()) return {};
    switch (containerOf(file)) {
        case Container::Avi: return aviFault(file, frames);
        case Container::Matroska: return matroskaFault(file, path);
        case Container::Mp4: return mp4Fault(file);
        case Container::Other: break;
    }
    return {};
}

bool firstFrameDecodes(const std::string& path) {
    // The file protocol and the demuxers of the containers the writer
    // writes, nothing another input could lead to.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", "avi,matroska,mov", 0);
    av_dict_set(&options, "enable_drefs", "0", 0);
    AVFormatContext* opened = nullptr;
    const int status = avformat_open_input(&opened, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) return false;
    const ffmpeg::Input format(opened);
    const AVCodec* decoder = nullptr;
    const int video = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
    if (video < 0 || decoder == nullptr) return false;
    const ffmpeg::Codec codec(avcodec_alloc_context3(decoder));
    const ffmpeg::Packet packet(av_packet_alloc());
    const ffmpeg::Frame frame(av_frame_alloc());
    if (!codec || !packet || !frame ||
        avcodec_parameters_to_context(codec.get(), format->streams[video]->codecpar) < 0)
        return false;
    codec->thread_count = 1;  // one frame: no threads of the decoder's own
    if (avcodec_open2(codec.get(), decoder, nullptr) < 0) return false;
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != video) format->streams[i]->discard = AVDISCARD_ALL;
    bool ended = false;
    while (!ended) {
        ended = av_read_frame(format.get(), packet.get()) < 0;
        if (!ended && packet->stream_index != video) {
            av_packet_unref(packet.get());
            continue;
        }
        // At the end of the file, the frames the decoder still holds.
        const int sent = avcodec_send_packet(codec.get(), ended ? nullptr : packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) return false;
        const int received = avcodec_receive_frame(codec.get(), frame.get());
        if (received == 0) return frame->width > 0 && frame->height > 0;
        if (received != AVERROR(EAGAIN)) return false;
    }
    return false;
}

}  // namespace kvelta::platform
