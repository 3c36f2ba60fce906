// The structure check of Matroska files (platform/MatroskaCheck.h) against
// what the reader already pays: FFmpeg's demuxer reading every packet of an
// H.264 MKV of the given size in megabytes, alone and with the check walked
// up to each video packet (its CRC-32 over every Cluster included); and the
// check's opening on its own, which is all it adds before the first frame.
// The file is 720p H.264 as FFmpeg's muxer writes it (a CRC-32 in each
// Cluster), made at run time by writing one encoded clip's packets over and
// over.
#include "platform/FFmpegOwners.h"
#include "platform/MatroskaCheck.h"

#include "encodedclip.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <map>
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

}  // namespace

BENCHMARK_MAIN();
