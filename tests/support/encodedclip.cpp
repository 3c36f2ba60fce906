#include "encodedclip.h"

#include "labelledclip.h"
#include "platform/FFmpegOwners.h"
#include "toolrun.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kvtest {

namespace {

struct FormatFreer {
    void operator()(AVFormatContext* f) const {
        if (f->pb != nullptr) avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
using kvelta::platform::ffmpeg::errorText;

// Ticks of the clip's time base a picture takes at its rate (the time base
// is one tick of the faster rate of a clip of two).
int ticksPerPicture(const EncodedClip& clip) { return clip.fastFrom >= 0 ? 2 : 1; }

// The times of the pictures, in ticks: their place at the clip's rate (or
// rates), less the pre-roll, each left-out picture's time skipped.
std::vector<std::pair<int, int64_t>> timedPictures(const EncodedClip& clip) {
    std::vector<std::pair<int, int64_t>> timed;
    const int64_t slow = ticksPerPicture(clip);
    for (int n = 0; n < clip.pictures; ++n) {
        if (std::find(clip.leftOut.begin(), clip.leftOut.end(), n) != clip.leftOut.end()) continue;
        const int64_t at = clip.fastFrom < 0 || n < clip.fastFrom
                               ? slow * (n - clip.preRoll)
                               : slow * (clip.fastFrom - clip.preRoll) + (n - clip.fastFrom);
        timed.emplace_back(n, at);
    }
    return timed;
}

// --- Matroska by hand: EBML elements ---
std::string bigEndian(uint64_t value, int bytes) {
    std::string out(static_cast<std::size_t>(bytes), '\0');
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}
std::string element(uint32_t id, const std::string& payload) {
    const int idBytes = id > 0xffffff ? 4 : id > 0xffff ? 3 : id > 0xff ? 2 : 1;
    // The size in eight bytes: a marker byte, then seven.
    return bigEndian(id, idBytes) + '\x01' + bigEndian(payload.size(), 7) + payload;
}
std::string uintElement(uint32_t id, uint64_t value) { return element(id, bigEndian(value, 8)); }

// Picture `n` as the clip stores it: labelled as stored, or labelled as
// shown and turned back (FFmpeg's players turn a display matrix set to 90
// degrees clockwise a quarter turn clockwise).
cv::Mat storedPicture(const EncodedClip& clip, int n) {
    if (!clip.uprightWhenShown) return labelledFrame(n, clip.size);
    if (clip.rotation % 360 == 0) {
        cv::Mat stored = labelledFrame(n, clip.size);
        if (clip.flippedUpsideDown) cv::flip(stored, stored, 0);
        return stored;
    }
    const bool quarter = clip.rotation % 180 != 0;
    const cv::Mat shown = labelledFrame(n, quarter ? cv::Size(clip.size.height, clip.size.width) : clip.size);
    cv::Mat stored;
    const int turn = ((clip.rotation % 360) + 360) % 360;
    cv::rotate(shown, stored,
               turn == 90 ? cv::ROTATE_90_COUNTERCLOCKWISE : turn == 270 ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_180);
    return stored;
}

}  // namespace

std::vector<int> shownPictures(const EncodedClip& clip) {
    std::vector<int> shown;
    for (const auto& [picture, time] : timedPictures(clip))
        if (time >= 0) shown.push_back(picture);
    return shown;
}

std::vector<NamedClip> healthyClips() {
    std::vector<NamedClip> clips(4);
    clips[0].file = "xvid.avi";
    clips[0].clip.tag = "XVID";
    clips[0].clip.bFrames = 2;
    clips[1].file = "h264.avi";
    clips[1].clip.codec = "libx264";
    clips[1].clip.bFrames = 2;
    clips[2].file = "cut.mp4";
    clips[2].clip.codec = "libx264";
    clips[2].clip.preRoll = 7;
    clips[3].file = "gap.mp4";
    clips[3].clip.codec = "libx264";
    clips[3].clip.leftOut = {10};
    return clips;
}

bool writeEncodedClip(const std::string& path, const EncodedClip& clip, std::string& why) {
    AVFormatContext* rawFormat = nullptr;
    int status = avformat_alloc_output_context2(&rawFormat, nullptr, nullptr, path.c_str());
    if (status < 0 || rawFormat == nullptr) {
        why = "no container for '" + path + "': " + errorText(status);
        return false;
    }
    const std::unique_ptr<AVFormatContext, FormatFreer> format(rawFormat);
    const AVCodec* encoder = avcodec_find_encoder_by_name(clip.codec.c_str());
    if (encoder == nullptr) {
        why = "no encoder " + clip.codec;
        return false;
    }
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    const kvelta::platform::ffmpeg::Codec codec(avcodec_alloc_context3(encoder));
    if (stream == nullptr || !codec) {
        why = "out of memory";
        return false;
    }
    codec->width = clip.size.width;
    codec->height = clip.size.height;
    codec->time_base = AVRational{1, clip.fps * ticksPerPicture(clip)};
    codec->framerate = AVRational{clip.fps, 1};
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    codec->gop_size = clip.gop;
    codec->max_b_frames = clip.bFrames;
    codec->thread_count = 1;
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (clip.codec == "mpeg4") codec->global_quality = FF_QP2LAMBDA * 3, codec->flags |= AV_CODEC_FLAG_QSCALE;
    if (clip.codec == "libx264") {
        av_opt_set(codec->priv_data, "preset", "veryfast", 0);
        av_opt_set(codec->priv_data, "crf", "16", 0);
    }
    if ((status = avcodec_open2(codec.get(), encoder, nullptr)) < 0) {
        why = "cannot open " + clip.codec + ": " + errorText(status);
        return false;
    }
    avcodec_parameters_from_context(stream->codecpar, codec.get());
    stream->time_base = codec->time_base;
    if (!clip.tag.empty() && clip.tag.size() == 4)
        stream->codecpar->codec_tag = MKTAG(clip.tag[0], clip.tag[1], clip.tag[2], clip.tag[3]);
    if (clip.rotation != 0 || clip.flippedUpsideDown) {
        uint8_t* matrix = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
        if (matrix == nullptr) {
            why = "no display matrix";
            return false;
        }
        av_display_rotation_set(reinterpret_cast<int32_t*>(matrix), clip.rotation);
        av_display_matrix_flip(reinterpret_cast<int32_t*>(matrix), 0, clip.flippedUpsideDown ? 1 : 0);
    }
    if ((status = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        why = "cannot write '" + path + "': " + errorText(status);
        return false;
    }
    AVDictionary* muxing = nullptr;
    if (clip.faststart) av_dict_set(&muxing, "movflags", "+faststart", 0);
    format->output_ts_offset = static_cast<int64_t>(clip.startSeconds * AV_TIME_BASE);
    status = avformat_write_header(format.get(), &muxing);
    av_dict_free(&muxing);
    if (status < 0) {
        why = "cannot write the header of '" + path + "': " + errorText(status);
        return false;
    }
    const kvelta::platform::ffmpeg::Frame frame(av_frame_alloc());
    const kvelta::platform::ffmpeg::Packet packet(av_packet_alloc());
    frame->format = codec->pix_fmt;
    frame->width = codec->width;
    frame->height = codec->height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        why = "out of memory";
        return false;
    }
    const kvelta::platform::ffmpeg::Scaler scaler(
        sws_getContext(clip.size.width, clip.size.height, AV_PIX_FMT_BGR24, clip.size.width, clip.size.height,
                       codec->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
    const auto drain = [&]() -> bool {
        while (true) {
            const int got = avcodec_receive_packet(codec.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
            if (got < 0) return false;
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame(format.get(), packet.get()) < 0) return false;
        }
    };
    for (const auto& [picture, time] : timedPictures(clip)) {
        const cv::Mat bgr = storedPicture(clip, picture);
        av_frame_make_writable(frame.get());
        const uint8_t* source[1] = {bgr.data};
        const int strides[1] = {static_cast<int>(bgr.step)};
        sws_scale(scaler.get(), source, strides, 0, clip.size.height, frame->data, frame->linesize);
        frame->pts = time;
        if (avcodec_send_frame(codec.get(), frame.get()) < 0 || !drain()) {
            why = "cannot encode picture " + std::to_string(picture);
            return false;
        }
    }
    if (avcodec_send_frame(codec.get(), nullptr) < 0 || !drain()) {
        why = "cannot finish encoding";
        return false;
    }
    if ((status = av_write_trailer(format.get())) < 0) {
        why = "cannot finish '" + path + "': " + errorText(status);
        return false;
    }
    return true;
}

std::string labelledJpeg(int n, cv::Size size) {
    std::vector<uchar> bytes;
    cv::imencode(".jpg", labelledFrame(n, size), bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
    return std::string(bytes.begin(), bytes.end());
}

bool writeMatroskaByHand(const std::string& path, cv::Size size, const std::vector<HandMadeFrame>& frames,
                         std::string& why) {
    const std::string header = element(0x1A45DFA3, uintElement(0x4286, 1) + uintElement(0x42F7, 1) +
                                                        uintElement(0x42F2, 4) + uintElement(0x42F3, 8) +
                                                        element(0x4282, "matroska") + uintElement(0x4287, 4) +
                                                        uintElement(0x4285, 2));
    const std::string info = element(0x1549A966, uintElement(0x2AD7B1, 1000000) + element(0x4D80, "kvtest") +
                                                      element(0x5741, "kvtest"));
    const std::string video = element(0xE0, uintElement(0xB0, static_cast<uint64_t>(size.width)) +
                                                 uintElement(0xBA, static_cast<uint64_t>(size.height)));
    // 25 frames a second by default (each frame's duration, in nanoseconds).
    const std::string track = element(0xAE, uintElement(0xD7, 1) + uintElement(0x73C5, 1) + uintElement(0x83, 1) +
                                                 uintElement(0x23E383, 40000000) + element(0x86, "V_MJPEG") + video);
    std::string body = info + element(0x1654AE6B, track);
    for (const HandMadeFrame& f : frames) {
        // Track 1, at the cluster's own time, a key frame.
        const std::string block = std::string("\x81\x00\x00\x80", 4) + f.data;
        body += element(0x1F43B675, uintElement(0xE7, f.time) + element(0xA3, block));
    }
    const std::string file = header + element(0x18538067, body);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        why = "cannot write '" + path + "'";
        return false;
    }
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    if (std::fclose(out) != 0 || !written) {
        why = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

std::vector<HardVideo> writeHardVideos(const std::string& folder, std::string& why) {
    std::vector<HardVideo> videos;
    const auto in = [&](const std::string& name) { return folder + "/" + name; };
    // Two rates: 25 frames a second for 2 s, then 50 for 1 s; H.264 with a
    // key frame a second, 1500 bytes of its middle damaged.
    EncodedClip twoRates;
    twoRates.codec = "libx264";
    twoRates.pictures = 100;
    twoRates.fps = 25;
    twoRates.fastFrom = 50;
    twoRates.gop = 25;
    twoRates.size = {320, 240};
    for (const std::string container : {"mp4", "mkv"}) {
        const std::string clean = in("two-rates-clean." + container);
        const std::string damaged = "two-rates-damaged." + container;
        if (!writeEncodedClip(clean, twoRates, why)) return {};
        if (!damageMiddle(clean, in(damaged), 1500, 11)) {
            why = "cannot damage '" + clean + "'";
            return {};
        }
        // FFmpeg's MP4 reading ends at the last frame's start (the edit list
        // its muxer writes leaves the last frame out); Matroska shows it.
        videos.push_back({damaged, true, container == "mp4" ? 2000.0 + 48 * 20.0 : 2000.0 + 49 * 20.0, twoRates.size});
    }
    // Two MPEG-TS recordings of 2 s at 24 frames a second (H.264 with
    // B-frames), joined as `cat` joins them: the second one's times start
    // again, or come an hour after the first's.
    EncodedClip ts;
    ts.codec = "libx264";
    ts.pictures = 48;
    ts.bFrames = 2;
    ts.size = {320, 240};
    ts.startSeconds = 1.4;
    for (const double second : {1.4, 3601.4}) {
        const std::string part = in("part.ts");
        std::string joined;
        for (const double start : {1.4, second}) {
            ts.startSeconds = start;
            if (!writeEncodedClip(part, ts, why)) return {};
            joined += readFile(part);
        }
        const std::string name = second > 3600 ? "joined-an-hour-apart.ts" : "joined.ts";
        std::FILE* out = std::fopen(in(name).c_str(), "wb");
        const bool written = out != nullptr && std::fwrite(joined.data(), 1, joined.size(), out) == joined.size();
        if (out == nullptr || std::fclose(out) != 0 || !written) {
            why = "cannot write '" + in(name) + "'";
            return {};
        }
        std::remove(part.c_str());
        // FFmpeg marks the packet cut at the join corrupt: damage it finds.
        videos.push_back({name, true, 95 * 1000.0 / 24, ts.size});
    }
    // Matroska by hand, 24 frames at 25 a second where the times allow: the
    // first at -2^62 ms, the second at +2^62, the rest at their places from
    // 80 ms on.
    const cv::Size small(160, 120);
    std::vector<HandMadeFrame> overflowing;
    const uint64_t far = uint64_t{1} << 62;
    for (int n = 0; n < 24; ++n)
        overflowing.push_back({n == 0 ? ~far + 1 : n == 1 ? far : static_cast<uint64_t>(n) * 40, labelledJpeg(n, small)});
    if (!writeMatroskaByHand(in("times-past-any-arithmetic.mkv"), small, overflowing, why)) return {};
    videos.push_back({"times-past-any-arithmetic.mkv", false, 23 * 40.0, small});
    std::vector<HandMadeFrame> jumping;
    for (int n = 0; n < 24; ++n) {
        const uint64_t at = n < 10 ? static_cast<uint64_t>(n) * 40 : uint64_t{1000000000000} + static_cast<uint64_t>(n) * 40;
        jumping.push_back({at, labelledJpeg(n, small)});
        if (n == 9) jumping.push_back({400, std::string(600, '\x5a')});  // no picture: a frame the decoder refuses
    }
    if (!writeMatroskaByHand(in("a-bad-frame-then-times-far-on.mkv"), small, jumping, why)) return {};
    videos.push_back({"a-bad-frame-then-times-far-on.mkv", true, 23 * 40.0, small});
    // One frame timed 5 s before the others (a damaged time): the frames
    // after it keep their own times.
    std::vector<HandMadeFrame> oneOutOfPlace;
    for (int n = 0; n < 24; ++n)
        oneOutOfPlace.push_back({n == 12 ? 0 : 5000 + static_cast<uint64_t>(n) * 40, labelledJpeg(n, small)});
    if (!writeMatroskaByHand(in("one-frame-timed-far-back.mkv"), small, oneOutOfPlace, why)) return {};
    videos.push_back({"one-frame-timed-far-back.mkv", false, 23 * 40.0, small});
    return videos;
}

namespace {

// What `command` writes to its standard output; false when it does not run
// or fails.
bool outputOf(const std::string& command, std::string& out) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    return ::pclose(pipe) == 0;
}

}  // namespace

bool ffmpegFrames(const std::string& path, cv::Size size, std::vector<cv::Mat>& frames, std::string& why, int limit) {
    std::string command = "ffmpeg -nostdin -v quiet -threads 1 -i " + shellQuoted(path) +
                          " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt bgr24";
    if (limit >= 0) command += " -frames:v " + std::to_string(limit);
    command += " - 2>/dev/null";
    std::string raw;
    if (!outputOf(command, raw)) {
        why = "ffmpeg did not decode '" + path + "'";
        return false;
    }
    const std::size_t frameBytes = static_cast<std::size_t>(size.area()) * 3;
    if (frameBytes == 0 || raw.size() % frameBytes != 0) {
        why = "ffmpeg gave " + std::to_string(raw.size()) + " bytes, no whole frames of " + std::to_string(size.width) +
              "x" + std::to_string(size.height);
        return false;
    }
    frames.clear();
    for (std::size_t at = 0; at < raw.size(); at += frameBytes) {
        cv::Mat frame(size, CV_8UC3);
        std::copy(raw.begin() + static_cast<std::ptrdiff_t>(at),
                  raw.begin() + static_cast<std::ptrdiff_t>(at + frameBytes), frame.data);
        frames.push_back(frame);
    }
    return true;
}

long ffprobeFrameCount(const std::string& path) {
    std::string out;
    if (!outputOf("ffprobe -v quiet -threads 1 -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                  "-of csv=p=0 " + shellQuoted(path) + " 2>/dev/null",
                  out))
        return -1;
    char* end = nullptr;
    const long count = std::strtol(out.c_str(), &end, 10);
    return end != out.c_str() ? count : -1;
}

}  // namespace kvtest
