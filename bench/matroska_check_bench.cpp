// The structure check of Matroska files (platform/MatroskaCheck.h) against
// what the reader already pays: FFmpeg's demuxer reading every packet of an
// H.264 MKV of the given size in megabytes, alone and with the check walked
// up to each video packet (its CRC-32 over every Cluster included); and the
// check's opening on its own, which is all it adds before the first frame;
// and the whole walk of a crafted file of the given size in megabytes whose
// Clusters nest in each other, each with a CRC-32 that fails and a size to
// the end of the file (work that grows with the square of the size unless
// each byte is checked a bounded number of times).
// The file is 720p H.264 as FFmpeg's muxer writes it (a CRC-32 in each
// Cluster), made at run time by writing one encoded clip's packets over and
// over.
#include "platform/FFmpegOwners.h"
#include "platform/MatroskaCheck.h"

#include "encodedclip.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kvelta::platform::MatroskaCheck;

namespace {

using kvelta::platform::ffmpeg::Input;

Input openInput(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return Input();
    Input in(raw);
    if (avformat_find_stream_info(in.get(), nullptr) < 0) return Input();
    return in;
}

// Writes the packets of the one-stream clip `from` over and over, each round
// after the last in time, into the Matroska file `to` until it holds
// `bytes`.
bool writeLooped(const std::string& from, const std::string& to, int64_t bytes) {
    const Input in = openInput(from);
    if (!in || in->nb_streams != 1) return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, "matroska", to.c_str()) < 0) return false;
    const kvelta::platform::ffmpeg::Output out(raw);
    AVStream* stream = avformat_new_stream(out.get(), nullptr);
    if (stream == nullptr || avcodec_parameters_copy(stream->codecpar, in->streams[0]->codecpar) < 0) return false;
    stream->codecpar->codec_tag = 0;
    stream->time_base = in->streams[0]->time_base;
    std::vector<kvelta::platform::ffmpeg::Packet> packets;
    int64_t span = 0;
    while (true) {
        kvelta::platform::ffmpeg::Packet p(av_packet_alloc());
        if (!p || av_read_frame(in.get(), p.get()) < 0) break;
        span = std::max(span, p->pts + std::max<int64_t>(p->duration, 1));
        packets.push_back(std::move(p));
    }
    if (packets.empty() || avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) < 0 ||
        avformat_write_header(out.get(), nullptr) < 0)
        return false;
    const AVRational inBase = in->streams[0]->time_base;
    for (int64_t round = 0; avio_tell(out->pb) < bytes; ++round) {
        for (const auto& p : packets) {
            kvelta::platform::ffmpeg::Packet copy(av_packet_clone(p.get()));
            if (!copy) return false;
            copy->pts += round * span;
            copy->dts += round * span;
            copy->stream_index = 0;
            copy->pos = -1;
            av_packet_rescale_ts(copy.get(), inBase, stream->time_base);
            if (av_write_frame(out.get(), copy.get()) < 0) return false;
        }
    }
    return av_write_trailer(out.get()) >= 0;
}

// The file of `megabytes`, made once a run, removed at its end.
class BigFiles {
public:
    ~BigFiles() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string get(int64_t megabytes, std::string& why) {
        const auto found = made_.find(megabytes);
        if (found != made_.end()) return found->second;
        fs::create_directories(dir_);
        const std::string clip = (dir_ / "clip.mkv").string();
        if (!fs::exists(clip)) {
            kvtest::EncodedClip c;
            c.codec = "libx264";
            c.size = {1280, 720};
            c.pictures = 48;
            c.gop = 48;
            if (!kvtest::writeEncodedClip(clip, c, why)) return {};
        }
        const std::string path = (dir_ / (std::to_string(megabytes) + ".mkv")).string();
        if (!writeLooped(clip, path, megabytes << 20)) {
            why = "cannot write " + path;
            return {};
        }
        return made_[megabytes] = path;
    }

private:
    fs::path dir_ = fs::temp_directory_path() / ("kvelta-mkv-bench-" + std::to_string(::getpid()));
    std::map<int64_t, std::string> made_;
};
BigFiles bigFiles;

// Every packet through FFmpeg's demuxer, with the check walked up to each
// (range(1) = 1) or without it.
void BM_MatroskaDemux(benchmark::State& state) {
    std::string why;
    const std::string path = bigFiles.get(state.range(0), why);
    if (path.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const bool checked = state.range(1) != 0;
    int64_t packets = 0;
    for (auto _ : state) {
        const Input in = openInput(path);
        MatroskaCheck check;
        if (!in || (checked && !check.open(path))) {
            state.SkipWithError("cannot open the file");
            return;
        }
        kvelta::platform::ffmpeg::Packet p(av_packet_alloc());
        packets = 0;
        while (av_read_frame(in.get(), p.get()) >= 0) {
            if (checked) benchmark::DoNotOptimize(check.damageBefore(p->pos));
            ++packets;
            av_packet_unref(p.get());
        }
        if (checked && (check.finish().cut != MatroskaCheck::CutEvidence::None || !check.damage().empty())) {
            state.SkipWithError("the check says the healthy file is damaged");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
    state.counters["packets"] = static_cast<double>(packets);
}
BENCHMARK(BM_MatroskaDemux)->ArgsProduct({{16, 1024}, {0, 1}})->Unit(benchmark::kMillisecond);

// What the check adds before the first frame: its opening (the elements
// before the first Cluster), and the bytes it has walked then.
void BM_MatroskaCheckOpen(benchmark::State& state) {
    std::string why;
    const std::string path = bigFiles.get(state.range(0), why);
    if (path.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    int64_t walked = 0;
    for (auto _ : state) {
        MatroskaCheck check;
        if (!check.open(path)) {
            state.SkipWithError("cannot open the file");
            return;
        }
        walked = check.walked();
    }
    state.counters["walked_bytes"] = static_cast<double>(walked);
}
BENCHMARK(BM_MatroskaCheckOpen)->Arg(16)->Arg(1024)->Unit(benchmark::kMicrosecond);

// EBML written by hand: an element's ID as it is written, and a size as an
// eight-byte variable-size integer.
std::string idBytes(uint32_t id) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0 || !out.empty()) out += static_cast<char>((id >> shift) & 0xFF);
    return out;
}
std::string size8(uint64_t size) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, size >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(size & 0xFF);
    out[0] = static_cast<char>(0x01);
    return out;
}
std::string element(uint32_t id, const std::string& body) { return idBytes(id) + size8(body.size()) + body; }

// A Matroska file of about `bytes`: a video track, then Clusters nested in
// each other, each a CRC-32 that fails, a byte that parses as no element and
// the next Cluster, in a Segment of unknown size.
std::string nestedClusters(int64_t bytes) {
    const std::string head = element(0x1A45DFA3, element(0x4282, "matroska")) + idBytes(0x18538067) +
                             std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) +
                             element(0x1549A966, element(0x2AD7B1, std::string("\x0F\x42\x40", 3))) +
                             element(0x1654AE6B, element(0xAE, element(0xD7, "\x01") + element(0x83, "\x01") +
                                                                   element(0x86, "V_MJPEG")));
    const std::string level = idBytes(0x1F43B675) + std::string(8, '\0') + element(0xBF, std::string(4, '\0')) +
                              std::string(1, '\0');
    const int64_t levels = std::max<int64_t>(bytes / static_cast<int64_t>(level.size()), 1);
    std::string file = head;
    file.reserve(head.size() + static_cast<std::size_t>(levels) * level.size());
    for (int64_t i = 0; i < levels; ++i) {
        std::string l = level;
        const std::string size = size8(static_cast<uint64_t>((levels - i) * static_cast<int64_t>(level.size()) - 12));
        l.replace(4, 8, size);
        file += l;
    }
    return file;
}

// The whole walk of the nested file, and its work in bytes (read, run
// through the CRC-32 and scanned) against the file's size.
void BM_MatroskaNestedClusters(benchmark::State& state) {
    const fs::path path = fs::temp_directory_path() / ("kvelta-mkv-nested-" + std::to_string(::getpid()) + ".mkv");
    const std::string bytes = nestedClusters(static_cast<int64_t>(state.range(0)) << 20);
    std::ofstream(path, std::ios::binary) << bytes;
    int64_t checked = 0;
    for (auto _ : state) {
        MatroskaCheck check;
        if (!check.open(path.string())) {
            state.SkipWithError("cannot open the file");
            break;
        }
        benchmark::DoNotOptimize(check.finish());
        checked = check.checkedBytes();
    }
    std::error_code ignored;
    fs::remove(path, ignored);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.counters["checked_per_byte"] = static_cast<double>(checked) / static_cast<double>(bytes.size());
}
BENCHMARK(BM_MatroskaNestedClusters)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
