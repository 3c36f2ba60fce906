#include "encodedclip.h"

#include "labelledclip.h"
#include "platform/FFmpegOwners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <memory>
#include <utility>

namespace kvtest {

namespace {

struct FormatFreer {
    void operator()(AVFormatContext* f) const {
        if (f->pb != nullptr) avio_closep(&f->pb);
        avformat_free_context(f);
    }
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
    if (clip.codec == "libvpx-vp9") {
        codec->bit_rate = 0;
        av_opt_set(codec->priv_data, "deadline", "realtime", 0);
        av_opt_set(codec->priv_data, "cpu-used", "8", 0);
        av_opt_set(codec->priv_data, "crf", "20", 0);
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
    // The audio track, where the clip has one: silence in the encoder's
    // own sample format, one frame of the encoder's size at a time.
    AVStream* audioStream = nullptr;
    kvelta::platform::ffmpeg::Codec audio;
    if (!clip.audioCodec.empty()) {
        const AVCodec* audioEncoder = avcodec_find_encoder_by_name(clip.audioCodec.c_str());
        audioStream = audioEncoder == nullptr ? nullptr : avformat_new_stream(format.get(), nullptr);
        audio.reset(audioEncoder == nullptr ? nullptr : avcodec_alloc_context3(audioEncoder));
        if (audioStream == nullptr || !audio) {
            why = "no audio encoder " + clip.audioCodec;
            return false;
        }
        audio->sample_rate = 48000;
        audio->sample_fmt = audioEncoder->sample_fmts != nullptr ? audioEncoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&audio->ch_layout, 1);
        audio->time_base = AVRational{1, audio->sample_rate};
        audio->bit_rate = 64000;
        if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if ((status = avcodec_open2(audio.get(), audioEncoder, nullptr)) < 0) {
            why = "cannot open " + clip.audioCodec + ": " + errorText(status);
            return false;
        }
        avcodec_parameters_from_context(audioStream->codecpar, audio.get());
        audioStream->time_base = audio->time_base;
    }
    AVDictionary* muxing = nullptr;
    if (clip.faststart) av_dict_set(&muxing, "movflags", "+faststart", 0);
    for (const auto& [key, value] : clip.muxerOptions) av_dict_set(&muxing, key.c_str(), value.c_str(), 0);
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
    const auto drainOf = [&](AVCodecContext* from, AVStream* to) -> bool {
        while (true) {
            const int got = avcodec_receive_packet(from, packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
            if (got < 0) return false;
            av_packet_rescale_ts(packet.get(), from->time_base, to->time_base);
            packet->stream_index = to->index;
            if (av_interleaved_write_frame(format.get(), packet.get()) < 0) return false;
        }
    };
    const auto drain = [&] { return drainOf(codec.get(), stream); };
    // Audio up to the end of the picture at `time` (in frames of the clip).
    const kvelta::platform::ffmpeg::Frame sound(audio ? av_frame_alloc() : nullptr);
    int64_t soundSamples = 0;
    const auto soundUpTo = [&](int64_t time) -> bool {
        if (!audio) return true;
        const int samples = audio->frame_size > 0 ? audio->frame_size : 1024;
        while (soundSamples * clip.fps < (time + 1) * audio->sample_rate) {
            av_frame_unref(sound.get());
            sound->format = audio->sample_fmt;
            sound->nb_samples = samples;
            sound->sample_rate = audio->sample_rate;
            if (av_channel_layout_copy(&sound->ch_layout, &audio->ch_layout) < 0 ||
                av_frame_get_buffer(sound.get(), 0) < 0)
                return false;
            av_samples_set_silence(sound->data, 0, samples, audio->ch_layout.nb_channels, audio->sample_fmt);
            sound->pts = soundSamples;
            soundSamples += samples;
            if (avcodec_send_frame(audio.get(), sound.get()) < 0 || !drainOf(audio.get(), audioStream)) return false;
        }
        return true;
    };
    for (const auto& [picture, time] : timedPictures(clip)) {
        const cv::Mat bgr = labelledFrame(picture, clip.size);
        av_frame_make_writable(frame.get());
        const uint8_t* source[1] = {bgr.data};
        const int strides[1] = {static_cast<int>(bgr.step)};
        sws_scale(scaler.get(), source, strides, 0, clip.size.height, frame->data, frame->linesize);
        frame->pts = time;
        if (avcodec_send_frame(codec.get(), frame.get()) < 0 || !drain() || !soundUpTo(time)) {
            why = "cannot encode picture " + std::to_string(picture);
            return false;
        }
    }
    if (avcodec_send_frame(codec.get(), nullptr) < 0 || !drain() ||
        (audio && (avcodec_send_frame(audio.get(), nullptr) < 0 || !drainOf(audio.get(), audioStream)))) {
        why = "cannot finish encoding";
        return false;
    }
    if ((status = av_write_trailer(format.get())) < 0) {
        why = "cannot finish '" + path + "': " + errorText(status);
        return false;
    }
    return true;
}

}  // namespace kvtest
