#include "encodedclip.h"

#include "labelledclip.h"
#include "platform/FFmpegOwners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <random>

namespace kvtest {

namespace {

struct FormatFreer {
    void operator()(AVFormatContext* f) const {
        if (f->pb != nullptr) avio_closep(&f->pb);
        avformat_free_context(f);
    }
};
struct InputCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
using kvelta::platform::ffmpeg::errorText;

// The times of the pictures: their place at the clip's rate, less the
// pre-roll, each left-out picture's time skipped.
std::vector<std::pair<int, int64_t>> timedPictures(const EncodedClip& clip) {
    std::vector<std::pair<int, int64_t>> timed;
    for (int n = 0; n < clip.pictures; ++n) {
        if (std::find(clip.leftOut.begin(), clip.leftOut.end(), n) != clip.leftOut.end()) continue;
        timed.emplace_back(n, static_cast<int64_t>(n - clip.preRoll));
    }
    return timed;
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
    codec->time_base = AVRational{1, clip.fps};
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
    if (clip.rotation != 0) {
        uint8_t* matrix = av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
        if (matrix == nullptr) {
            why = "no display matrix";
            return false;
        }
        av_display_rotation_set(reinterpret_cast<int32_t*>(matrix), clip.rotation);
    }
    if ((status = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        why = "cannot write '" + path + "': " + errorText(status);
        return false;
    }
    AVDictionary* muxing = nullptr;
    if (clip.faststart) av_dict_set(&muxing, "movflags", "+faststart", 0);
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
        const cv::Mat bgr = labelledFrame(picture, clip.size);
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

bool damagePacket(const std::string& from, const std::string& to, int index, PacketDamage how, std::string& why) {
    AVFormatContext* rawInput = nullptr;
    int status = avformat_open_input(&rawInput, from.c_str(), nullptr, nullptr);
    if (status < 0) {
        why = "cannot open '" + from + "': " + errorText(status);
        return false;
    }
    const std::unique_ptr<AVFormatContext, InputCloser> input(rawInput);
    if ((status = avformat_find_stream_info(input.get(), nullptr)) < 0) {
        why = "cannot read the streams of '" + from + "': " + errorText(status);
        return false;
    }
    const int video = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video < 0) {
        why = "'" + from + "' holds no video";
        return false;
    }
    AVFormatContext* rawOutput = nullptr;
    status = avformat_alloc_output_context2(&rawOutput, nullptr, nullptr, to.c_str());
    if (status < 0 || rawOutput == nullptr) {
        why = "no container for '" + to + "': " + errorText(status);
        return false;
    }
    const std::unique_ptr<AVFormatContext, FormatFreer> output(rawOutput);
    const AVStream* in = input->streams[video];
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (out == nullptr || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
        why = "out of memory";
        return false;
    }
    out->codecpar->codec_tag = 0;
    out->time_base = in->time_base;
    if ((status = avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (status = avformat_write_header(output.get(), nullptr)) < 0) {
        why = "cannot write '" + to + "': " + errorText(status);
        return false;
    }
    const kvelta::platform::ffmpeg::Packet packet(av_packet_alloc());
    int n = 0;
    bool damaged = false;
    while ((status = av_read_frame(input.get(), packet.get())) >= 0) {
        if (packet->stream_index != video) {
            av_packet_unref(packet.get());
            continue;
        }
        if (n++ == index) {
            if (av_packet_make_writable(packet.get()) < 0 || packet->size <= 16) {
                why = "packet " + std::to_string(index) + " cannot be damaged";
                return false;
            }
            std::mt19937 noise(static_cast<unsigned>(index));
            const int start = how == PacketDamage::Noise ? 8 : packet->size / 2;
            for (int i = start; i < packet->size; ++i) packet->data[i] = static_cast<uint8_t>(noise() & 0xff);
            damaged = true;
        }
        packet->stream_index = out->index;
        av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
        packet->pos = -1;
        if ((status = av_interleaved_write_frame(output.get(), packet.get())) < 0) {
            why = "cannot write packet " + std::to_string(n - 1) + " of '" + to + "': " + errorText(status);
            return false;
        }
    }
    if (!damaged) {
        why = "'" + from + "' has no packet " + std::to_string(index);
        return false;
    }
    if ((status = av_write_trailer(output.get())) < 0) {
        why = "cannot finish '" + to + "': " + errorText(status);
        return false;
    }
    return true;
}

}  // namespace kvtest
