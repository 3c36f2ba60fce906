/*
 * Makes and inspects the videos the tests feed the pipeline. writeEncodedClip and its siblings
 * encode labelled pictures with libavformat and libavcodec as an EncodedClip describes, and
 * timedPictures fixes every picture's time. Other writers build Matroska byte by byte with the
 * EBML helpers, or damage, cut and retime existing files. The ffmpeg and ffprobe tools, run
 * through popen, give the reference frames, sizes, counts and times. Writers report failure by
 * returning false or an empty result, with a reason in `why`.
 */
#include "encodedclip.h"

#include "labelledclip.h"
#include "platform/FFmpegOwners.h"
#include "toolrun.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <utility>

namespace kvtest {

namespace {

using kvelta::platform::ffmpeg::errorText;

// Ticks of the clip's time base a picture takes at its rate (the time base
// is one tick of the faster rate of a clip of two).
int ticksPerPicture(const EncodedClip& clip) { return clip.fastFrom >= 0 ? 2 : 1; }

// The times of the pictures, in ticks: their place at the clip's rate (or
// rates), less the pre-roll, each left-out picture's time skipped.
std::vector<std::pair<int, int64_t>> timedPictures(const EncodedClip& clip) {
    std::vector<std::pair<int, int64_t>> timed;
    // Every slow picture takes one tick, or two when the clip has a fast part, because the time
    // base is then one fast picture.
    const int64_t slow = ticksPerPicture(clip);
    for (int n = 0; n < clip.pictures; ++n) {
        // A left-out picture is skipped without moving the pictures after it, so its time leaves a
        // gap.
        if (std::find(clip.leftOut.begin(), clip.leftOut.end(), n) != clip.leftOut.end()) continue;
        // Example: fps 25 with fastFrom 50 puts picture 49 at 98, picture 50 at 100 and picture 51
        // at 101. With preRoll 7 and no fast part, picture 0 is at -7.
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
    // Fills from the last byte backwards, so `value` comes out big-endian and bits beyond bytes*8
    // are dropped. Example: 0x1234 in 3 bytes gives 00 12 34.
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xff);
    return out;
}
std::string element(uint32_t id, const std::string& payload) {
    // The ID is written in as many bytes as its value needs, exactly as given. Example: 0x1F43B675
    // takes 4 bytes and 0xE7 takes one.
    const int idBytes = id > 0xffffff ? 4 : id > 0xffff ? 3 : id > 0xff ? 2 : 1;
    // The size in eight bytes: a marker byte, then seven.
    return bigEndian(id, idBytes) + '\x01' + bigEndian(payload.size(), 7) + payload;
}
// Every unsigned element is written in eight bytes, whatever its value, which keeps the hand-made
// files simple to lay out.
std::string uintElement(uint32_t id, uint64_t value) { return element(id, bigEndian(value, 8)); }

// Picture `n` as the clip stores it: labelled as stored, or labelled as
// shown and turned back (FFmpeg's players turn a display matrix set to 90
// degrees clockwise a quarter turn clockwise).
cv::Mat storedPicture(const EncodedClip& clip, int n) {
    // Without uprightWhenShown, the stored picture is labelled as it is and no display matrix is
    // undone.
    if (!clip.uprightWhenShown) return labelledFrame(n, clip.size);
    // With no turn, only the flip is undone. cv::flip with code 0 mirrors the picture top to
    // bottom.
    if (clip.rotation % 360 == 0) {
        cv::Mat stored = labelledFrame(n, clip.size);
        if (clip.flippedUpsideDown) cv::flip(stored, stored, 0);
        return stored;
    }
    // For 90 or 270 degrees the shown picture has the clip's sides swapped. Example: a 320 x 240
    // clip is labelled at 240 x 320 and turned back to 320 x 240.
    const bool quarter = clip.rotation % 180 != 0;
    cv::Mat shown = labelledFrame(n, quarter ? cv::Size(clip.size.height, clip.size.width) : clip.size);
    // The flip comes after the rotation: undone first.
    if (clip.flippedUpsideDown) cv::flip(shown, shown, 0);
    cv::Mat stored;
    // The rotation is brought into 0..359 even when it is negative. Example: -90 gives 270, turned
    // back clockwise. 90 turns back counterclockwise, and 180 is a half turn.
    const int turn = ((clip.rotation % 360) + 360) % 360;
    cv::rotate(shown, stored,
               turn == 90 ? cv::ROTATE_90_COUNTERCLOCKWISE : turn == 270 ? cv::ROTATE_90_CLOCKWISE : cv::ROTATE_180);
    return stored;
}

}  // namespace

std::vector<int> shownPictures(const EncodedClip& clip) {
    // Only pictures timed at 0 or later count as shown. Example: a preRoll of 7 leaves pictures 0
    // to 6 out.
    std::vector<int> shown;
    for (const auto& [picture, time] : timedPictures(clip))
        if (time >= 0) shown.push_back(picture);
    return shown;
}

std::vector<NamedClip> healthyClips() {
    // Four clips; any field not set here keeps EncodedClip's default.
    std::vector<NamedClip> clips(4);
    clips[0].file = "xvid.avi";
    clips[0].clip.tag = "XVID";
    // Two B-frames make the order of decoding differ from the order of showing.
    clips[0].clip.bFrames = 2;
    clips[1].file = "h264.avi";
    clips[1].clip.codec = "libx264";
    clips[1].clip.bFrames = 2;
    clips[2].file = "cut.mp4";
    clips[2].clip.codec = "libx264";
    // The first seven pictures get negative times, so shownPictures leaves them out while the file
    // still holds them.
    clips[2].clip.preRoll = 7;
    clips[3].file = "gap.mp4";
    clips[3].clip.codec = "libx264";
    // Picture 10 is never encoded, which leaves a one-picture gap in the times.
    clips[3].clip.leftOut = {10};
    return clips;
}

namespace {

// One video stream of the file being written and its encoder.
struct StreamEncoder {
    // Points into the format context that created it; it stays null until addStream succeeds, and
    // the writers test that null.
    AVStream* stream = nullptr;
    kvelta::platform::ffmpeg::Codec codec;
    kvelta::platform::ffmpeg::Frame frame;
    kvelta::platform::ffmpeg::Packet packet;
    kvelta::platform::ffmpeg::Scaler scaler;
};

// Adds a stream of `size` pictures encoded as `clip` says (its codec, rate,
// pixel format, key frames and B-frames) to `format`, its encoder opened.
bool addStream(AVFormatContext* format, const EncodedClip& clip, cv::Size size, StreamEncoder& out,
               std::string& why) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(clip.codec.c_str());
    if (encoder == nullptr) {
        why = "no encoder " + clip.codec;
        return false;
    }
    // Looks the pixel format up by name, so a misspelt pixelFormat fails here, before anything is
    // written.
    const AVPixelFormat pixels = av_get_pix_fmt(clip.pixelFormat.c_str());
    if (pixels == AV_PIX_FMT_NONE) {
        why = "no pixel format " + clip.pixelFormat;
        return false;
    }
    out.stream = avformat_new_stream(format, nullptr);
    out.codec.reset(avcodec_alloc_context3(encoder));
    out.frame.reset(av_frame_alloc());
    out.packet.reset(av_packet_alloc());
    // Every failed allocation is reported as out of memory.
    if (out.stream == nullptr || !out.codec || !out.frame || !out.packet) {
        why = "out of memory";
        return false;
    }
    AVCodecContext* codec = out.codec.get();
    codec->width = size.width;
    codec->height = size.height;
    // With two rates the time base is twice as fine. Example: fps 25 gives 1/50, so a slow picture
    // spans two ticks and a fast one spans one.
    codec->time_base = AVRational{1, clip.fps * ticksPerPicture(clip)};
    codec->framerate = AVRational{clip.fps, 1};
    codec->pix_fmt = pixels;
    codec->gop_size = clip.gop;
    codec->max_b_frames = clip.bFrames;
    codec->thread_count = 1;
    // Containers with AVFMT_GLOBALHEADER get the codec's headers in extradata rather than inside
    // the stream.
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // mpeg4 and mjpeg encode at a fixed quantiser of 3, set through FF_QP2LAMBDA and the qscale
    // flag.
    if (clip.codec == "mpeg4" || clip.codec == "mjpeg")
        codec->global_quality = FF_QP2LAMBDA * 3, codec->flags |= AV_CODEC_FLAG_QSCALE;
    // Motion JPEG of limited range: FFmpeg's encoder writes it only when
    // told it may (and marks the pictures so for its decoder).
    if (clip.codec == "mjpeg" && clip.pixelFormat.rfind("yuvj", 0) != 0)
        codec->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
    // x264's quality is set by crf 16 at the veryfast preset rather than by a bit rate.
    if (clip.codec == "libx264") {
        av_opt_set(codec->priv_data, "preset", "veryfast", 0);
        av_opt_set(codec->priv_data, "crf", "16", 0);
    }
    if (clip.codec == "libvpx-vp9") {
        // With the bit rate at zero, crf alone sets VP9's quality.
        codec->bit_rate = 0;
        av_opt_set(codec->priv_data, "deadline", "realtime", 0);
        av_opt_set(codec->priv_data, "cpu-used", "8", 0);
        av_opt_set(codec->priv_data, "crf", "20", 0);
    }
    if (clip.codec == "libaom-av1") {
        // Fast, each frame predicted from those before it (no frames held
        // back): as a camera or a screen recorder writes AV1.
        codec->bit_rate = 0;
        av_opt_set(codec->priv_data, "usage", "realtime", 0);
        av_opt_set(codec->priv_data, "cpu-used", "8", 0);
        av_opt_set(codec->priv_data, "lag-in-frames", "0", 0);
        av_opt_set(codec->priv_data, "crf", "30", 0);
    }
    const int status = avcodec_open2(codec, encoder, nullptr);
    if (status < 0) {
        why = "cannot open " + clip.codec + ": " + errorText(status);
        return false;
    }
    // The parameters are copied only after avcodec_open2, once the opened encoder has filled in
    // its extradata.
    avcodec_parameters_from_context(out.stream->codecpar, codec);
    out.stream->time_base = codec->time_base;
    // The disposition is cleared, so no stream is marked default unless a caller sets it
    // afterwards, as writeClipWithThumbnailTrack does.
    out.stream->disposition = 0;
    // A four-letter tag, such as XVID for the AVI clip, replaces the codec's usual FourCC. A tag
    // of any other length is ignored.
    if (!clip.tag.empty() && clip.tag.size() == 4)
        out.stream->codecpar->codec_tag = MKTAG(clip.tag[0], clip.tag[1], clip.tag[2], clip.tag[3]);
    out.frame->format = codec->pix_fmt;
    out.frame->width = codec->width;
    out.frame->height = codec->height;
    // The frame's buffers are allocated once here and reused by every encode call on this stream.
    if (av_frame_get_buffer(out.frame.get(), 0) < 0) {
        why = "out of memory";
        return false;
    }
    // Converts BGR24 pictures of the stream's own size into the encoder's pixel format. Only the
    // pixel format changes, never the size.
    out.scaler.reset(sws_getContext(size.width, size.height, AV_PIX_FMT_BGR24, size.width, size.height, codec->pix_fmt,
                                    SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!out.scaler) {
        why = "no converter to " + clip.pixelFormat;
        return false;
    }
    return true;
}

// Writes the packets the encoder has ready.
bool drain(AVFormatContext* format, StreamEncoder& s) {
    while (true) {
        // Loops until the encoder needs more input (EAGAIN) or has been flushed (EOF); both count
        // as success. Any other negative code is failure.
        const int got = avcodec_receive_packet(s.codec.get(), s.packet.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
        if (got < 0) return false;
        // The muxer may change the stream's time base when the header is written, so each packet
        // is rescaled from the codec's ticks.
        av_packet_rescale_ts(s.packet.get(), s.codec->time_base, s.stream->time_base);
        s.packet->stream_index = s.stream->index;
        if (av_interleaved_write_frame(format, s.packet.get()) < 0) return false;
    }
}

// Encodes one BGR picture at `time` (in frames).
bool encode(AVFormatContext* format, StreamEncoder& s, const cv::Mat& bgr, int64_t time) {
    // Makes the frame writable first. The encoder may still hold the previous frame's buffers, and
    // sws_scale is about to overwrite them.
    av_frame_make_writable(s.frame.get());
    const uint8_t* source[1] = {bgr.data};
    const int strides[1] = {static_cast<int>(bgr.step)};
    sws_scale(s.scaler.get(), source, strides, 0, bgr.rows, s.frame->data, s.frame->linesize);
    // The pts is in the codec's ticks from timedPictures, so it is negative for pre-roll pictures.
    s.frame->pts = time;
    // Each send is followed at once by a drain, so packets never pile up inside the encoder.
    return avcodec_send_frame(s.codec.get(), s.frame.get()) >= 0 && drain(format, s);
}

bool finishEncoding(AVFormatContext* format, StreamEncoder& s) {
    // A null frame flushes the encoder, and the drain writes the frames it held back (B-frames,
    // lookahead) until EOF.
    return avcodec_send_frame(s.codec.get(), nullptr) >= 0 && drain(format, s);
}

// An audio track of silence beside the video, interleaved with it: its
// encoder and the samples written so far.
struct AudioEncoder {
    AVStream* stream = nullptr;
    kvelta::platform::ffmpeg::Codec codec;
    kvelta::platform::ffmpeg::Frame frame;
    kvelta::platform::ffmpeg::Packet packet;
    // Counts the samples sent so far. The count is also the next frame's pts in 1/48000 s.
    int64_t samples = 0;
};

bool addAudio(AVFormatContext* format, const std::string& name, AudioEncoder& out, std::string& why) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(name.c_str());
    // A missing encoder leaves the stream and the codec null, so the single check below reports it
    // together with allocation failures.
    out.stream = encoder == nullptr ? nullptr : avformat_new_stream(format, nullptr);
    out.codec.reset(encoder == nullptr ? nullptr : avcodec_alloc_context3(encoder));
    out.frame.reset(av_frame_alloc());
    out.packet.reset(av_packet_alloc());
    if (out.stream == nullptr || !out.codec || !out.frame || !out.packet) {
        why = "no audio encoder " + name;
        return false;
    }
    AVCodecContext* audio = out.codec.get();
    audio->sample_rate = 48000;
    // Takes the first sample format the encoder lists, because an encoder accepts only formats of
    // its own. S16 is used when none are listed.
    audio->sample_fmt = encoder->sample_fmts != nullptr ? encoder->sample_fmts[0] : AV_SAMPLE_FMT_S16;
    // Sets the default layout for one channel: mono.
    av_channel_layout_default(&audio->ch_layout, 1);
    audio->time_base = AVRational{1, audio->sample_rate};
    audio->bit_rate = 64000;
    if ((format->oformat->flags & AVFMT_GLOBALHEADER) != 0) audio->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int status = avcodec_open2(audio, encoder, nullptr);
    if (status < 0) {
        why = "cannot open " + name + ": " + errorText(status);
        return false;
    }
    avcodec_parameters_from_context(out.stream->codecpar, audio);
    out.stream->time_base = audio->time_base;
    return true;
}

// Writes the audio packets the encoder has ready.
bool drainAudio(AVFormatContext* format, AudioEncoder& a) {
    while (true) {
        const int got = avcodec_receive_packet(a.codec.get(), a.packet.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
        if (got < 0) return false;
        av_packet_rescale_ts(a.packet.get(), a.codec->time_base, a.stream->time_base);
        a.packet->stream_index = a.stream->index;
        if (av_interleaved_write_frame(format, a.packet.get()) < 0) return false;
    }
}

// Silence up to the end of the picture at `time` (in frames at `fps`), one
// frame of the encoder's size at a time, in its own sample format.
bool soundUpTo(AVFormatContext* format, AudioEncoder& a, int64_t time, int fps) {
    // With no audioCodec there is no audio encoder, so nothing is written and the call succeeds.
    if (!a.codec) return true;
    AVCodecContext* audio = a.codec.get();
    // An encoder with a fixed frame size gets frames of exactly that size. A frame_size of 0 means
    // a variable size and takes 1024.
    const int samples = audio->frame_size > 0 ? audio->frame_size : 1024;
    // Compares without division, with fps in ticks a second. Example: at 50 ticks a second and
    // 48000 Hz, picture 0 needs 0 < 48000, so one 1024-sample frame is written. Then 51200 is not
    // below 48000 and the loop stops, so audio runs at most one frame ahead of the video.
    while (a.samples * fps < (time + 1) * audio->sample_rate) {
        // The frame is unreferenced each time round, so av_frame_get_buffer gives fresh buffers
        // the encoder is not still holding.
        av_frame_unref(a.frame.get());
        a.frame->format = audio->sample_fmt;
        a.frame->nb_samples = samples;
        a.frame->sample_rate = audio->sample_rate;
        if (av_channel_layout_copy(&a.frame->ch_layout, &audio->ch_layout) < 0 ||
            av_frame_get_buffer(a.frame.get(), 0) < 0)
            return false;
        av_samples_set_silence(a.frame->data, 0, samples, audio->ch_layout.nb_channels, audio->sample_fmt);
        a.frame->pts = a.samples;
        a.samples += samples;
        if (avcodec_send_frame(audio, a.frame.get()) < 0 || !drainAudio(format, a)) return false;
    }
    return true;
}

bool finishAudio(AVFormatContext* format, AudioEncoder& a) {
    return !a.codec || (avcodec_send_frame(a.codec.get(), nullptr) >= 0 && drainAudio(format, a));
}

// A JPEG picture attached to the file (Matroska's attachments).
bool attachCover(AVFormatContext* format, std::string& why) {
    std::vector<uchar> jpeg;
    // A flat 96 x 96 colour picture, JPEG-encoded by OpenCV, becomes the attachment's data.
    if (!cv::imencode(".jpg", cv::Mat(96, 96, CV_8UC3, cv::Scalar(200, 90, 30)), jpeg)) {
        why = "cannot make the cover picture";
        return false;
    }
    AVStream* stream = avformat_new_stream(format, nullptr);
    if (stream == nullptr) {
        why = "out of memory";
        return false;
    }
    stream->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    stream->codecpar->codec_id = AV_CODEC_ID_MJPEG;
    // The JPEG goes into extradata with FFmpeg's zeroed input padding after it. An attachment
    // stream carries no packets.
    stream->codecpar->extradata = static_cast<uint8_t*>(av_mallocz(jpeg.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (stream->codecpar->extradata == nullptr) {
        why = "out of memory";
        return false;
    }
    std::copy(jpeg.begin(), jpeg.end(), stream->codecpar->extradata);
    stream->codecpar->extradata_size = static_cast<int>(jpeg.size());
    // The file name and MIME type are given as the stream's metadata, from which the attachment is
    // described.
    av_dict_set(&stream->metadata, "filename", "cover.jpg", 0);
    av_dict_set(&stream->metadata, "mimetype", "image/jpeg", 0);
    return true;
}

// A silent mono track of `seconds`, 16-bit PCM at 8 kHz, in place of a video.
struct SoundTrack {
    AVStream* stream = nullptr;
    // The track's length in samples at 8000 Hz. writeSound writes all of it in one packet.
    int samples = 0;
};

bool addSound(AVFormatContext* format, double seconds, SoundTrack& out, std::string& why) {
    out.stream = avformat_new_stream(format, nullptr);
    if (out.stream == nullptr) {
        why = "out of memory";
        return false;
    }
    AVCodecParameters* par = out.stream->codecpar;
    par->codec_type = AVMEDIA_TYPE_AUDIO;
    par->codec_id = AV_CODEC_ID_PCM_S16LE;
    par->sample_rate = 8000;
    av_channel_layout_default(&par->ch_layout, 1);
    par->bits_per_coded_sample = 16;
    // Two bytes per mono 16-bit sample. No encoder is opened, because the parameters alone
    // describe raw PCM.
    par->block_align = 2;
    out.stream->time_base = AVRational{1, par->sample_rate};
    // Example: the 0.5 s that writeEncodedClip asks for gives 4000 samples.
    out.samples = static_cast<int>(seconds * par->sample_rate);
    return true;
}

bool writeSound(AVFormatContext* format, const SoundTrack& sound) {
    const kvelta::platform::ffmpeg::Packet packet(av_packet_alloc());
    // samples*2 zero bytes, which is silence in signed 16-bit PCM: 8000 bytes for 0.5 s.
    if (!packet || av_new_packet(packet.get(), sound.samples * 2) < 0) return false;
    std::fill(packet->data, packet->data + packet->size, uint8_t{0});
    packet->stream_index = sound.stream->index;
    packet->pts = packet->dts = 0;
    packet->duration = sound.samples;
    // The packet is timed in 1/8000 s and then rescaled, because the muxer may have changed the
    // stream's time base.
    av_packet_rescale_ts(packet.get(), AVRational{1, 8000}, sound.stream->time_base);
    return av_interleaved_write_frame(format, packet.get()) >= 0;
}

}  // namespace

bool writeEncodedClip(const std::string& path, const EncodedClip& clip, std::string& why) {
    AVFormatContext* rawFormat = nullptr;
    // The container is chosen from the path's extension.
    int status = avformat_alloc_output_context2(&rawFormat, nullptr, nullptr, path.c_str());
    if (status < 0 || rawFormat == nullptr) {
        why = "no container for '" + path + "': " + errorText(status);
        return false;
    }
    const kvelta::platform::ffmpeg::Output format(rawFormat);
    StreamEncoder cover;
    // A cover track, when asked for, is added before the video, so it becomes the file's first
    // stream.
    if (!clip.coverTrack.empty() && !addStream(format.get(), clip, clip.coverTrack, cover, why)) return false;
    StreamEncoder video;
    SoundTrack sound;
    // A sound-only clip gets a 0.5 s PCM track and no video, so video.stream stays null; the
    // picture loop and the flush test for that.
    if (clip.soundOnly ? !addSound(format.get(), 0.5, sound, why) : !addStream(format.get(), clip, clip.size, video, why))
        return false;
    if (clip.attachedCover && !attachCover(format.get(), why)) return false;
    // The display matrix needs a video stream. The rotation is set first, and the vertical flip is
    // applied on top of it, which is the order storedPicture undoes.
    if ((clip.rotation != 0 || clip.flippedUpsideDown) && video.stream != nullptr) {
        uint8_t* matrix = av_stream_new_side_data(video.stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
        if (matrix == nullptr) {
            why = "no display matrix";
            return false;
        }
        av_display_rotation_set(reinterpret_cast<int32_t*>(matrix), clip.rotation);
        av_display_matrix_flip(reinterpret_cast<int32_t*>(matrix), 0, clip.flippedUpsideDown ? 1 : 0);
    }
    // The output file is opened here. Every stream, including the audio added next, must be in
    // place before avformat_write_header.
    if ((status = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) {
        why = "cannot write '" + path + "': " + errorText(status);
        return false;
    }
    AudioEncoder audio;
    if (!clip.audioCodec.empty() && !addAudio(format.get(), clip.audioCodec, audio, why)) return false;
    AVDictionary* muxing = nullptr;
    // faststart has the MP4 muxer move its index ahead of the data when the trailer is written.
    if (clip.faststart) av_dict_set(&muxing, "movflags", "+faststart", 0);
    // The caller's options are set after faststart; av_dict_set replaces a value already set under
    // the same key.
    for (const auto& [key, value] : clip.muxerOptions) av_dict_set(&muxing, key.c_str(), value.c_str(), 0);
    // Shifts every written time by startSeconds. Example: 1.4 s becomes 1400000 in AV_TIME_BASE
    // units.
    format->output_ts_offset = static_cast<int64_t>(clip.startSeconds * AV_TIME_BASE);
    status = avformat_write_header(format.get(), &muxing);
    // The dictionary is freed whether or not the muxer used every option in it.
    av_dict_free(&muxing);
    if (status < 0) {
        why = "cannot write the header of '" + path + "': " + errorText(status);
        return false;
    }
    // The cover track gets a single picture at time 0 and is flushed before any video is written.
    if (cover.stream != nullptr &&
        (!encode(format.get(), cover, cv::Mat(clip.coverTrack, CV_8UC3, cv::Scalar(40, 160, 220)), 0) ||
         !finishEncoding(format.get(), cover))) {
        why = "cannot encode the cover track";
        return false;
    }
    if (clip.soundOnly && !writeSound(format.get(), sound)) {
        why = "cannot write the sound";
        return false;
    }
    // Pictures go in picture order with their timedPictures times. Stopping at a null video stream
    // covers sound-only clips.
    for (const auto& [picture, time] : timedPictures(clip)) {
        if (video.stream == nullptr) break;
        // After each picture, silence is written up to that picture's end, so audio and video
        // packets interleave. The rate passed is in ticks a second, matching `time`.
        if (!encode(format.get(), video, storedPicture(clip, picture), time) ||
            !soundUpTo(format.get(), audio, time, clip.fps * ticksPerPicture(clip))) {
            why = "cannot encode picture " + std::to_string(picture);
            return false;
        }
    }
    // The video is flushed before the audio. When no audio was added, finishAudio succeeds at
    // once.
    if ((video.stream != nullptr && !finishEncoding(format.get(), video)) || !finishAudio(format.get(), audio)) {
        why = "cannot finish encoding";
        return false;
    }
    // The trailer writes what the muxer kept for the end, such as MP4's index and the faststart
    // move.
    if ((status = av_write_trailer(format.get())) < 0) {
        why = "cannot finish '" + path + "': " + errorText(status);
        return false;
    }
    return true;
}

bool writeClipWithThumbnailTrack(const std::string& path, const EncodedClip& clip, cv::Size thumbnail,
                                 bool thumbnailDefault, std::string& why) {
    AVFormatContext* rawFormat = nullptr;
    int status = avformat_alloc_output_context2(&rawFormat, nullptr, nullptr, path.c_str());
    if (status < 0 || rawFormat == nullptr) {
        why = "no container for '" + path + "': " + errorText(status);
        return false;
    }
    const kvelta::platform::ffmpeg::Output format(rawFormat);
    StreamEncoder small;
    StreamEncoder video;
    // The thumbnail stream is added first, so it comes before the full-size video in the file.
    if (!addStream(format.get(), clip, thumbnail, small, why) || !addStream(format.get(), clip, clip.size, video, why))
        return false;
    // addStream cleared both dispositions, so with thumbnailDefault false no stream is marked
    // default.
    small.stream->disposition = thumbnailDefault ? AV_DISPOSITION_DEFAULT : 0;
    if ((status = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (status = avformat_write_header(format.get(), nullptr)) < 0) {
        why = "cannot write '" + path + "': " + errorText(status);
        return false;
    }
    for (const auto& [picture, time] : timedPictures(clip)) {
        const cv::Mat stored = storedPicture(clip, picture);
        cv::Mat scaled;
        // Each picture is shrunk by area averaging to the thumbnail size. It is encoded in both
        // streams with the same time.
        cv::resize(stored, scaled, thumbnail, 0, 0, cv::INTER_AREA);
        if (!encode(format.get(), small, scaled, time) || !encode(format.get(), video, stored, time)) {
            why = "cannot encode picture " + std::to_string(picture);
            return false;
        }
    }
    if (!finishEncoding(format.get(), small) || !finishEncoding(format.get(), video) ||
        (status = av_write_trailer(format.get())) < 0) {
        why = "cannot finish '" + path + "'";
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
    const kvelta::platform::ffmpeg::Input input(rawInput);
    if ((status = avformat_find_stream_info(input.get(), nullptr)) < 0) {
        why = "cannot read the streams of '" + from + "': " + errorText(status);
        return false;
    }
    // Only the best video stream is copied; packets of every other stream are dropped in the loop.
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
    const kvelta::platform::ffmpeg::Output output(rawOutput);
    const AVStream* in = input->streams[video];
    AVStream* out = avformat_new_stream(output.get(), nullptr);
    if (out == nullptr || avcodec_parameters_copy(out->codecpar, in->codecpar) < 0) {
        why = "out of memory";
        return false;
    }
    // The codec tag is cleared so that the output container picks its own tag for the codec.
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
    // Packets are copied without decoding. Only the video packet numbered `index`, counting from
    // 0, is altered.
    while ((status = av_read_frame(input.get(), packet.get())) >= 0) {
        if (packet->stream_index != video) {
            av_packet_unref(packet.get());
            continue;
        }
        if (n++ == index) {
            // The packet must be writable and longer than 16 bytes. Noise overwrites from byte 8
            // to the end; the other kind of damage overwrites the second half.
            if (av_packet_make_writable(packet.get()) < 0 || packet->size <= 16) {
                why = "packet " + std::to_string(index) + " cannot be damaged";
                return false;
            }
            // The noise is seeded by the index, so the same packet gets the same bytes on every
            // run.
            std::mt19937 noise(static_cast<unsigned>(index));
            const int start = how == PacketDamage::Noise ? 8 : packet->size / 2;
            for (int i = start; i < packet->size; ++i) packet->data[i] = static_cast<uint8_t>(noise() & 0xff);
            damaged = true;
        }
        packet->stream_index = out->index;
        // Rescaled from the input's time base in case the output muxer changed its own at the
        // header.
        av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
        // A pos of -1 drops the input's byte position, which means nothing in the output file.
        packet->pos = -1;
        if ((status = av_interleaved_write_frame(output.get(), packet.get())) < 0) {
            why = "cannot write packet " + std::to_string(n - 1) + " of '" + to + "': " + errorText(status);
            return false;
        }
    }
    // When the video has no packet `index`, the function fails without writing the trailer.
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

bool writeNestedClustersByHand(const std::string& path, cv::Size size, int frames, std::size_t nestedBytes,
                               std::string& why) {
    const std::string header = element(0x1A45DFA3, uintElement(0x4286, 1) + element(0x4282, "matroska"));
    const std::string info = element(0x1549A966, uintElement(0x2AD7B1, 1000000));
    const std::string video = element(0xE0, uintElement(0xB0, static_cast<uint64_t>(size.width)) +
                                                 uintElement(0xBA, static_cast<uint64_t>(size.height)));
    const std::string track = element(0xAE, uintElement(0xD7, 1) + uintElement(0x73C5, 1) + uintElement(0x83, 1) +
                                                 uintElement(0x23E383, 40000000) + element(0x86, "V_MJPEG") + video);
    // The Segment of unknown size, as a live recorder writes it.
    std::string file = header + std::string("\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12) + info +
                       element(0x1654AE6B, track);
    // Each nested Cluster: its ID, an eight-byte size to the end of the
    // nested ones, a CRC-32 of zeros, a byte that starts no element, the
    // next one.
    constexpr std::size_t kLevel = 4 + 8 + 6 + 1;
    // As many levels as nestedBytes holds, but at least one, at 19 bytes each. Example: 1000 bytes
    // gives 52 levels.
    const std::size_t levels = std::max<std::size_t>(nestedBytes / kLevel, 1);
    for (std::size_t i = 0; i < levels; ++i) {
        std::string level("\x1F\x43\xB6\x75", 4);
        // rest is the number of bytes from just after this level's size to the end of all levels.
        // Example: the last level gets 19 - 12 = 7, its own six-byte CRC element and the stray
        // byte.
        uint64_t rest = (levels - i) * kLevel - 12;
        std::string sizeBytes(8, '\0');
        for (int b = 7; b >= 0; --b, rest >>= 8) sizeBytes[static_cast<std::size_t>(b)] = static_cast<char>(rest & 0xFF);
        // The first byte is then set to 0x01, the marker of an eight-byte size. Any practical
        // nestedBytes leaves rest too small to reach that byte.
        sizeBytes[0] = static_cast<char>(0x01);
        file += level + sizeBytes + std::string("\xBF\x84\x00\x00\x00\x00\x00", 7);
    }
    // The real frames follow in clusters of their own, frame n at n*40, each holding a labelled
    // JPEG in a block of the same form writeMatroskaByHand writes.
    for (int n = 0; n < frames; ++n)
        file += element(0x1F43B675, uintElement(0xE7, static_cast<uint64_t>(n) * 40) +
                                        element(0xA3, std::string("\x81\x00\x00\x80", 4) + labelledJpeg(n, size)));
    std::FILE* out = std::fopen(path.c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(file.data(), 1, file.size(), out) == file.size();
    // A failed open, a short write or a failed close all give the same error, and the file is
    // closed in every case in which it was opened.
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        why = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

std::string labelledJpeg(int n, cv::Size size) {
    std::vector<uchar> bytes;
    // JPEG at quality 95 of the same labelled picture the encoders use, returned as raw bytes in a
    // string.
    cv::imencode(".jpg", labelledFrame(n, size), bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// Every MPEG-TS packet has this fixed size.
constexpr std::size_t kTransportPacket = 188;

// The 13-bit PID is the low five bits of byte 1 followed by all of byte 2.
int transportPid(const unsigned char* p) { return ((p[1] & 0x1f) << 8) | p[2]; }

// Where in the transport packet at `p` the video PES packet that it starts
// begins, with at least `header` (4 or more) of its bytes in this packet; 0
// when it starts none.
std::size_t videoPesOffset(const unsigned char* p, std::size_t header) {
    // Requires the sync byte, the payload-unit-start flag (0x40 of byte 1) and a payload (0x10 of
    // byte 3).
    if (p[0] != 0x47 || (p[1] & 0x40) == 0 || (p[3] & 0x10) == 0) return 0;  // no PES starts here
    std::size_t payload = 4;
    // An adaptation field (0x20) comes first: its length byte and that many bytes are skipped.
    if ((p[3] & 0x20) != 0) payload += 1 + p[4];
    // Example: with no adaptation field the PES starts at 4, so asking for 19 header bytes needs 4
    // + 19 <= 188, which holds.
    if (payload + header > kTransportPacket) return 0;
    const unsigned char* pes = p + payload;
    // Requires the PES start code 00 00 01 and a stream ID from 0xE0 to 0xEF, the range of video
    // streams.
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xf0) != 0xe0) return 0;  // no video PES
    return payload;
}

// The PID of the first video PES packet of the MPEG-TS `data` (-1: none).
int firstVideoPid(const std::string& data) {
    // Only whole packets are examined; a trailing part of a packet is ignored.
    for (std::size_t at = 0; at + kTransportPacket <= data.size(); at += kTransportPacket) {
        const auto* p = reinterpret_cast<const unsigned char*>(&data[at]);
        if (videoPesOffset(p, 4) != 0) return transportPid(p);
    }
    return -1;
}

// Whether the transport packet at `p` carries payload of `pid`: the packets
// its continuity counter counts.
bool countedPacketOf(const unsigned char* p, int pid) {
    // Only packets of the PID that carry payload advance its continuity counter, so only these are
    // counted.
    return p[0] == 0x47 && transportPid(p) == pid && (p[3] & 0x10) != 0;
}

}  // namespace

bool dropTransportPackets(const std::string& from, const std::string& to, double fraction, int count,
                          std::string& why) {
    std::ifstream in(from, std::ios::binary);
    // The whole file is read into memory. A file that does not open reads as empty and fails the
    // check below.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t packets = data.size() / kTransportPacket;
    // first is a packet index. Example: fraction 0.5 of 1000 packets gives packet 500.
    const auto first = static_cast<std::size_t>(static_cast<double>(packets) * fraction);
    const int videoPid = data.empty() ? -1 : firstVideoPid(data);
    // Fails unless the file starts with a sync byte, holds video, and keeps at least one packet
    // after the first `count` dropped.
    if (data.empty() || data[0] != 0x47 || videoPid < 0 || count < 0 ||
        first + static_cast<std::size_t>(count) >= packets) {
        why = "'" + from + "' is no MPEG-TS video of more than " + std::to_string(count) + " packets after that point";
        return false;
    }
    // The video's 4-bit continuity counter shows a loss only when it takes
    // other than whole turns of it (16 of the video's packets): such a loss
    // is one the demuxer cannot see. The drop runs on to the next packet
    // that breaks the count, as the loss of a real link almost always does.
    std::size_t end = first + static_cast<std::size_t>(count);
    const auto at = [&](std::size_t i) { return reinterpret_cast<const unsigned char*>(&data[i * kTransportPacket]); };
    int counted = 0;
    // Counts how many video packets fall among the `count` packets first proposed for dropping.
    for (std::size_t i = first; i < end; ++i) counted += countedPacketOf(at(i), videoPid) ? 1 : 0;
    while (counted % 16 == 0 && end + 1 < packets) counted += countedPacketOf(at(end++), videoPid) ? 1 : 0;
    // A drop of 0, 16, 32 ... video packets cannot be made visible before the packet before the
    // last one, so the call fails rather than write it.
    if (counted % 16 == 0) {
        why = "'" + from + "' has no drop of its video's packets there that its continuity counter shows";
        return false;
    }
    std::ofstream out(to, std::ios::binary);
    // The output keeps the packets before first and the packets from end on, joined directly.
    out << data.substr(0, first * kTransportPacket) << data.substr(end * kTransportPacket);
    if (!out.good()) why = "cannot write '" + to + "'";
    return out.good();
}

namespace {

// A PES packet's 33-bit time stamp at `at` (5 bytes), and the same written.
int64_t pesStamp(const unsigned char* at) {
    // The 33 bits are stored as 3, 15 and 15 bits, each group followed by a marker bit that is
    // dropped here.
    return (int64_t{(at[0] >> 1) & 7} << 30) | (int64_t{at[1]} << 22) | (int64_t{at[2] >> 1} << 15) |
           (int64_t{at[3]} << 7) | (at[4] >> 1);
}
void writePesStamp(unsigned char* at, int64_t stamp) {
    // Wraps the stamp to 33 bits, so a shift past either end comes round, as the 90 kHz clock
    // does.
    stamp &= (int64_t{1} << 33) - 1;
    // Keeps the first byte's top four bits and its marker bit; the other two markers are written
    // as 1.
    at[0] = static_cast<unsigned char>((at[0] & 0xf1) | (((stamp >> 30) & 7) << 1));
    at[1] = static_cast<unsigned char>((stamp >> 22) & 0xff);
    at[2] = static_cast<unsigned char>((((stamp >> 15) & 0x7f) << 1) | 1);
    at[3] = static_cast<unsigned char>((stamp >> 7) & 0xff);
    at[4] = static_cast<unsigned char>(((stamp & 0x7f) << 1) | 1);
}

}  // namespace

bool shiftTransportStamp(const std::string& from, const std::string& to, int index, double seconds,
                         std::string& why) {
    std::ifstream in(from, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int videoPid = -1;
    int seen = 0;
    for (std::size_t at = 0; at + kTransportPacket <= data.size(); at += kTransportPacket) {
        auto* p = reinterpret_cast<unsigned char*>(&data[at]);
        // 19 header bytes reach the end of a DTS: 9 fixed bytes, a 5-byte PTS and a 5-byte DTS.
        const std::size_t payload = videoPesOffset(p, 19);  // up to both time stamps
        if (payload == 0) continue;
        const int pid = transportPid(p);
        unsigned char* pes = p + payload;
        // The first video PES's PID is taken as the video. PES starts of other PIDs are skipped
        // and not counted.
        if (videoPid < 0) videoPid = pid;
        // index counts the video's PES starts from 0.
        if (pid != videoPid || seen++ != index) continue;
        // The PES header's eighth byte holds the PTS/DTS flags in its top two bits: 2 means a PTS
        // only, 3 means both.
        const int flags = pes[7] >> 6;
        // A target packet without a PTS ends the search, so the function fails.
        if ((flags & 2) == 0) break;
        // Stamps run at 90 kHz. Example: 0.5 s is 45000 ticks, and negative seconds move the
        // packet earlier.
        const auto ticks = static_cast<int64_t>(std::llround(seconds * 90000));
        writePesStamp(pes + 9, pesStamp(pes + 9) + ticks);
        // With a DTS present it moves by the same amount, so the PTS and DTS stay in step.
        if (flags == 3) writePesStamp(pes + 14, pesStamp(pes + 14) + ticks);
        std::ofstream out(to, std::ios::binary);
        out << data;
        if (!out.good()) why = "cannot write '" + to + "'";
        return out.good();
    }
    why = "'" + from + "' has no timed video PES packet " + std::to_string(index);
    return false;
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
    // Each frame goes in a cluster of its own, in the order given, whatever its time.
    std::string body = info + element(0x1654AE6B, track);
    for (const HandMadeFrame& f : frames) {
        // Track 1, at the cluster's own time, a key frame.
        const std::string block = std::string("\x81\x00\x00\x80", 4) + f.data;
        // The frame's time is the cluster's own time, so out-of-order and far-off times are
        // written exactly as given.
        body += element(0x1F43B675, uintElement(0xE7, f.time) + element(0xA3, block));
    }
    // Here the Segment gets its real size, unlike the unknown size writeNestedClustersByHand
    // writes.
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
    // 100 pictures: 50 at 25 a second (2 s), then 50 at 50 a second (1 s).
    twoRates.pictures = 100;
    twoRates.fps = 25;
    twoRates.fastFrom = 50;
    twoRates.gop = 25;
    twoRates.size = {320, 240};
    // Each container gets a clean file and a damaged copy. The expected figure is 2000 ms plus 20
    // ms per fast picture: picture 99 is at 2980 in Matroska, and MP4's reading stops one picture
    // earlier at 2960.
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
    // startSeconds is overwritten for each part in the loop below.
    ts.startSeconds = 1.4;
    for (const double second : {1.4, 3601.4}) {
        const std::string part = in("part.ts");
        std::string joined;
        // Each joined file is two parts: the first at 1.4 s, the second starting at 1.4 s again or
        // at 3601.4 s.
        for (const double start : {1.4, second}) {
            ts.startSeconds = start;
            if (!writeEncodedClip(part, ts, why)) return {};
            // part.ts is rewritten for each part and its bytes appended, just as cat joins files.
            joined += readFile(part);
        }
        // The expected figure, 95 * 1000 / 24 (about 3958.3 ms), is the place of the 96th frame at
        // 24 a second.
        const std::string name = second > 3600 ? "joined-an-hour-apart.ts" : "joined.ts";
        std::FILE* out = std::fopen(in(name).c_str(), "wb");
        const bool written = out != nullptr && std::fwrite(joined.data(), 1, joined.size(), out) == joined.size();
        if (out == nullptr || std::fclose(out) != 0 || !written) {
            why = "cannot write '" + in(name) + "'";
            return {};
        }
        std::remove(part.c_str());
        // FFmpeg's demuxer marks a packet before the join corrupt (the
        // counters of the packets jump there), though every frame decodes:
        // the join, not damage.
        videos.push_back({name, false, 95 * 1000.0 / 24, ts.size});
    }
    // Matroska by hand, 24 frames at 25 a second where the times allow: the
    // first at -2^62 ms, the second at +2^62, the rest at their places from
    // 80 ms on.
    const cv::Size small(160, 120);
    std::vector<HandMadeFrame> overflowing;
    // far is 2^62; ~far + 1 is its two's complement, which is -2^62 when read as a signed 64-bit
    // time.
    const uint64_t far = uint64_t{1} << 62;
    for (int n = 0; n < 24; ++n)
        overflowing.push_back({n == 0 ? ~far + 1 : n == 1 ? far : static_cast<uint64_t>(n) * 40, labelledJpeg(n, small)});
    if (!writeMatroskaByHand(in("times-past-any-arithmetic.mkv"), small, overflowing, why)) return {};
    // 23 * 40 ms is the last frame's place at 25 a second.
    videos.push_back({"times-past-any-arithmetic.mkv", false, 23 * 40.0, small});
    std::vector<HandMadeFrame> jumping;
    for (int n = 0; n < 24; ++n) {
        // Frames 10 and later jump forward by 10^12 ms.
        const uint64_t at = n < 10 ? static_cast<uint64_t>(n) * 40 : uint64_t{1000000000000} + static_cast<uint64_t>(n) * 40;
        jumping.push_back({at, labelledJpeg(n, small)});
        // Inserted after frame 9 at 400 ms, the place frame 10 would have had, so this file holds
        // 25 frames.
        if (n == 9) jumping.push_back({400, std::string(600, '\x5a')});  // no picture: a frame the decoder refuses
    }
    if (!writeMatroskaByHand(in("a-bad-frame-then-times-far-on.mkv"), small, jumping, why)) return {};
    videos.push_back({"a-bad-frame-then-times-far-on.mkv", true, 23 * 40.0, small});
    // One frame timed 5 s before the others (a damaged time): the frames
    // after it keep their own times.
    std::vector<HandMadeFrame> oneOutOfPlace;
    // Frame 12 is timed 0, while the others run from 5000 ms on in 40 ms steps.
    for (int n = 0; n < 24; ++n)
        oneOutOfPlace.push_back({n == 12 ? 0 : 5000 + static_cast<uint64_t>(n) * 40, labelledJpeg(n, small)});
    if (!writeMatroskaByHand(in("one-frame-timed-far-back.mkv"), small, oneOutOfPlace, why)) return {};
    videos.push_back({"one-frame-timed-far-back.mkv", false, 23 * 40.0, small});
    return videos;
}

bool writeRangeJoin(const std::string& folder, int pictures, cv::Size size, std::string& why) {
    std::string joined;
    // The same pictures are encoded twice as H.264 MPEG-TS, in limited range (yuv420p) and then
    // full range (yuvj420p), both starting at 1.4 s. The two files are then joined in that order
    // into joined.ts.
    for (const std::string pixelFormat : {"yuv420p", "yuvj420p"}) {
        EncodedClip part;
        part.codec = "libx264";
        part.pictures = pictures;
        part.size = size;
        part.pixelFormat = pixelFormat;
        part.startSeconds = 1.4;
        const std::string path = folder + (pixelFormat == "yuv420p" ? "/limited.ts" : "/full.ts");
        if (!writeEncodedClip(path, part, why)) return false;
        joined += readFile(path);
    }
    const std::string path = folder + "/joined.ts";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    const bool written = out != nullptr && std::fwrite(joined.data(), 1, joined.size(), out) == joined.size();
    if (out == nullptr || std::fclose(out) != 0 || !written) {
        why = "cannot write '" + path + "'";
        return false;
    }
    return true;
}

std::string dashManifest(const std::string& named) {
    // A static DASH manifest of one 160 x 120 video representation lasting 2 s. `named` is
    // inserted as given as its BaseURL.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" "
           "type=\"static\" mediaPresentationDuration=\"PT2S\" minBufferTime=\"PT1S\">\n"
           "  <Period>\n"
           "    <AdaptationSet mimeType=\"video/mp4\">\n"
           "      <Representation id=\"0\" bandwidth=\"100000\" width=\"160\" height=\"120\">\n"
           "        <BaseURL>" + named + "</BaseURL>\n"
           "      </Representation>\n"
           "    </AdaptationSet>\n"
           "  </Period>\n"
           "</MPD>\n";
}

namespace {

// What `command` writes to its standard output; false when it does not run
// or fails.
bool outputOf(const std::string& command, std::string& out) {
    // popen runs the command through the shell. Its output is appended to `out`, which is not
    // cleared first, in 64 KiB reads until EOF.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    // pclose gives the command's wait status, so only an exit with 0 counts. Output already read
    // stays in `out` even on failure.
    return ::pclose(pipe) == 0;
}

}  // namespace

bool ffmpegFrames(const std::string& path, cv::Size size, std::vector<cv::Mat>& frames, std::string& why, int limit) {
    // Decodes the first video stream to raw BGR24 on standard output. Passthrough hands on every
    // decoded frame as it is, neither dropped nor repeated to fit a rate.
    std::string command = "ffmpeg -nostdin -v quiet -threads 1 -i " + shellQuoted(path) +
                          " -map 0:v:0 -fps_mode passthrough -f rawvideo -pix_fmt bgr24";
    // A negative limit decodes every frame.
    if (limit >= 0) command += " -frames:v " + std::to_string(limit);
    command += " - 2>/dev/null";
    std::string raw;
    if (!outputOf(command, raw)) {
        why = "ffmpeg did not decode '" + path + "'";
        return false;
    }
    // No scaling is asked for, so `size` must be ffmpeg's own output size. Example: 320 x 240 is
    // 230400 bytes per frame, and the total must be a whole multiple of that.
    const std::size_t frameBytes = static_cast<std::size_t>(size.area()) * 3;
    if (frameBytes == 0 || raw.size() % frameBytes != 0) {
        why = "ffmpeg gave " + std::to_string(raw.size()) + " bytes, no whole frames of " + std::to_string(size.width) +
              "x" + std::to_string(size.height);
        return false;
    }
    // frames is cleared only after the output has passed the check above.
    frames.clear();
    for (std::size_t at = 0; at < raw.size(); at += frameBytes) {
        cv::Mat frame(size, CV_8UC3);
        std::copy(raw.begin() + static_cast<std::ptrdiff_t>(at),
                  raw.begin() + static_cast<std::ptrdiff_t>(at + frameBytes), frame.data);
        frames.push_back(frame);
    }
    return true;
}

cv::Size ffmpegChosenVideoSize(const std::string& path) {
    std::string png;
    // ffmpeg's own choice of video stream, decoded to its first frame as a PNG, gives the size
    // ffmpeg would output.
    if (!outputOf("ffmpeg -nostdin -v quiet -threads 1 -i " + shellQuoted(path) +
                      " -frames:v 1 -f image2pipe -c:v png - 2>/dev/null",
                  png))
        return {};
    // An empty or undecodable output gives an empty Mat, so the size is 0 x 0.
    const cv::Mat frame = cv::imdecode(std::vector<uchar>(png.begin(), png.end()), cv::IMREAD_COLOR);
    return frame.size();
}

namespace {

// The element of a well-formed Matroska file at `pos`: where its data
// starts and ends, and its ID; false past the bytes.
struct EbmlElement {
    // data is the offset of the payload's first byte and end is one past its last, both as offsets
    // into the whole file.
    uint32_t id = 0;
    std::size_t data = 0, end = 0;
};
bool ebmlAt(const std::string& bytes, std::size_t pos, EbmlElement& e) {
    // The length is given by the first set bit of the first byte. Examples: 0x1A... gives 4 and
    // 0x81 gives 1. A zero byte gives 9, and a position past the end gives 1.
    const auto vintLength = [&](std::size_t at) {
        int length = 1;
        while (at < bytes.size() && length <= 8 && (static_cast<uint8_t>(bytes[at]) & (0x80 >> (length - 1))) == 0)
            ++length;
        return length;
    };
    if (pos >= bytes.size()) return false;
    const int idLength = vintLength(pos);
    // IDs longer than 4 bytes are rejected, as are IDs with no byte after them.
    if (idLength > 4 || pos + static_cast<std::size_t>(idLength) >= bytes.size()) return false;
    e.id = 0;
    for (int i = 0; i < idLength; ++i) e.id = e.id << 8 | static_cast<uint8_t>(bytes[pos + static_cast<std::size_t>(i)]);
    pos += static_cast<std::size_t>(idLength);
    const int sizeLength = vintLength(pos);
    if (sizeLength > 8 || pos + static_cast<std::size_t>(sizeLength) > bytes.size()) return false;
    // The size's marker bit is masked off its first byte. Example: 0x81 gives size 1.
    uint64_t size = static_cast<uint8_t>(bytes[pos]) & (0xFF >> sizeLength);
    for (int i = 1; i < sizeLength; ++i) size = size << 8 | static_cast<uint8_t>(bytes[pos + static_cast<std::size_t>(i)]);
    e.data = pos + static_cast<std::size_t>(sizeLength);
    // A size past the file's end, such as an all-ones unknown size, clamps end to the file's end.
    e.end = size > bytes.size() - e.data ? bytes.size() : e.data + static_cast<std::size_t>(size);
    return true;
}

}  // namespace

bool damageFirstCluster(const std::string& from, const std::string& to, std::size_t bytes, unsigned seed) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) return false;
    std::string file;
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0) file.append(buffer, got);
    std::fclose(in);
    EbmlElement e;
    // The first element is skipped, and the next one must be the Segment. The search starts inside
    // the Segment.
    if (!ebmlAt(file, 0, e) || !ebmlAt(file, e.end, e) || e.id != 0x18538067) return false;
    // The Segment's top-level elements are stepped over from here until the first Cluster.
    std::size_t pos = e.data;
    while (ebmlAt(file, pos, e) && e.id != 0x1F43B675) pos = e.end;
    // Fails when no Cluster is found or its payload is shorter than `bytes`.
    if (e.id != 0x1F43B675 || e.data + bytes > e.end) return false;
    std::mt19937 random(seed);
    // The first `bytes` bytes of the Cluster's payload are replaced with seeded noise, so a given
    // seed damages the file the same way on every run.
    for (std::size_t i = e.data; i < e.data + bytes; ++i) file[i] = static_cast<char>(random() & 0xFF);
    std::FILE* out = std::fopen(to.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), out) == file.size();
    return std::fclose(out) == 0 && written;
}

bool copyThroughPipe(const std::string& from, const std::string& to, const std::string& format, double limitSeconds,
                     std::string& why) {
    // The muxer writes to its standard output, which cannot seek: it writes
    // its sizes unknown, and the Duration it is given before the data.
    std::string command = "ffmpeg -nostdin -v quiet -threads 1 -i " + shellQuoted(from) + " -c copy";
    // A limit of 0 or less copies the whole input.
    if (limitSeconds > 0) command += " -t " + std::to_string(limitSeconds);
    // The format is named explicitly, because a pipe has no extension to choose from. The shell
    // redirects standard output into `to`.
    command += " -f " + shellQuoted(format) + " - > " + shellQuoted(to) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        why = "ffmpeg did not copy '" + from + "' through a pipe";
        return false;
    }
    return true;
}

long ffprobeFrameCount(const std::string& path) {
    std::string out;
    // -count_frames decodes the whole first video stream to count its frames.
    if (!outputOf("ffprobe -v quiet -threads 1 -select_streams v:0 -count_frames -show_entries stream=nb_read_frames "
                  "-of csv=p=0 " + shellQuoted(path) + " 2>/dev/null",
                  out))
        return -1;
    char* end = nullptr;
    const long count = std::strtol(out.c_str(), &end, 10);
    // Returns -1 when ffprobe fails or prints no number.
    return end != out.c_str() ? count : -1;
}

cv::Size ffprobeVideoSize(const std::string& path) {
    std::string out;
    if (!outputOf("ffprobe -v quiet -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x " +
                      shellQuoted(path) + " 2>/dev/null",
                  out))
        return {};
    int width = 0, height = 0;
    // The x separator gives output such as 320x240. Anything else gives an empty size.
    if (std::sscanf(out.c_str(), "%dx%d", &width, &height) != 2) return {};
    return {width, height};
}

bool runFfmpeg(const std::vector<std::string>& arguments, std::string& why) {
    // -y overwrites existing outputs, and -v error limits what ffmpeg says to errors.
    std::string command = "ffmpeg -nostdin -v error -y";
    for (const std::string& a : arguments) command += " " + shellQuoted(a);
    std::string said;
    // Its complaints come on its standard error, read through the pipe.
    if (outputOf(command + " 2>&1", said)) return true;
    // Only the first line of what ffmpeg said goes into `why`, or the command itself when it said
    // nothing.
    why = "ffmpeg failed: " + (said.empty() ? command : said.substr(0, said.find('\n')));
    return false;
}

namespace {

// The times, in seconds, ffprobe shows as `entry` of each frame of `path`'s
// video, in order; where one does not parse, NaN (`nanWhereNone`) or an
// empty list.
std::vector<double> ffprobeFrameEntries(const std::string& path, const std::string& entry, bool nanWhereNone) {
    std::string out;
    if (!outputOf("ffprobe -v quiet -threads 1 -select_streams v:0 -show_entries frame=" + entry + " -of csv=p=0 " +
                      shellQuoted(path) + " 2>/dev/null",
                  out))
        return {};
    std::vector<double> times;
    for (const std::string& line : lines(out)) {
        // (A frame's side data, which ffprobe shows with it, makes an empty
        // line.)
        if (line.empty()) continue;
        char* end = nullptr;
        const double t = std::strtod(line.c_str(), &end);
        // Without nanWhereNone, a single line that does not parse (such as N/A) empties the whole
        // list.
        if (end == line.c_str() && !nanWhereNone) return {};
        // With nanWhereNone, a frame lacking the entry keeps its place as NaN, so indices still
        // match frames.
        times.push_back(end == line.c_str() ? std::nan("") : t);
    }
    return times;
}

}  // namespace

std::vector<double> ffprobeFrameTimes(const std::string& path) {
    // Best-effort times are those the decoder settles on. Any frame without one makes the list
    // empty.
    return ffprobeFrameEntries(path, "best_effort_timestamp_time", false);
}

// Raw presentation stamps, with NaN where a frame has none.
std::vector<double> ffprobeFrameStamps(const std::string& path) { return ffprobeFrameEntries(path, "pts_time", true); }

double ffprobeDuration(const std::string& path) {
    std::string out;
    // The container's overall duration in seconds; -1 when ffprobe fails or prints no number.
    if (!outputOf("ffprobe -v quiet -show_entries format=duration -of csv=p=0 " + shellQuoted(path) + " 2>/dev/null",
                  out))
        return -1;
    char* end = nullptr;
    const double seconds = std::strtod(out.c_str(), &end);
    return end != out.c_str() ? seconds : -1;
}

}  // namespace kvtest
