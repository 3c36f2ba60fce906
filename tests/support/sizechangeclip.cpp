/*
 * Encodes a list of BGR frames into one VP8 stream in a WebM file through FFmpeg's libraries, and
 * the frame size may change from one part to the next. writeSizeChangingWebm checks its arguments
 * and hands two parts to writeWebmInParts. That function opens the muxer and the output file,
 * then, for each part, opens an encoder at the part's size. It converts each frame to I420 with
 * fillFrame, sends it, and drains finished packets to the muxer. It flushes the encoder before the
 * next part begins. Every failure returns false with its reason in why.
 */
#include "sizechangeclip.h"

#include "platform/FFmpegOwners.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <memory>

namespace kvtest {

namespace {

using kvelta::platform::ffmpeg::errorText;

// A VP8 encoder for frames of `size`, one thread, a key frame every second.
kvelta::platform::ffmpeg::Codec openEncoder(cv::Size size, int fps, std::string& why) {
    // libvpx is FFmpeg's name for its VP8 encoder through libvpx. Without it, writing fails with
    // this reason.
    const AVCodec* encoder = avcodec_find_encoder_by_name("libvpx");
    if (encoder == nullptr) {
        why = "no VP8 encoder (libvpx)";
        return nullptr;
    }
    kvelta::platform::ffmpeg::Codec codec(avcodec_alloc_context3(encoder));
    if (!codec) {
        why = "out of memory";
        return nullptr;
    }
    codec->width = size.width;
    codec->height = size.height;
    // One tick a frame, so frame n is stamped with pts n.
    codec->time_base = AVRational{1, fps};
    codec->framerate = AVRational{fps, 1};
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // Asks for a key frame at least every fps frames, that is, once a second.
    codec->gop_size = fps;
    codec->bit_rate = 2000000;
    codec->thread_count = 1;
    // libvpx's realtime deadline is its fastest setting, which keeps encoding short at test time.
    av_opt_set(codec->priv_data, "deadline", "realtime", 0);
    const int status = avcodec_open2(codec.get(), encoder, nullptr);
    if (status < 0) {
        why = "cannot open the VP8 encoder: " + errorText(status);
        return nullptr;
    }
    return codec;
}

// The frame as I420 in `frame` (of its size).
bool fillFrame(const cv::Mat& bgr, AVFrame* frame) {
    // The buffer may still be shared with a frame the encoder holds, so it is made private before
    // being overwritten.
    if (av_frame_make_writable(frame) < 0) return false;
    cv::Mat i420;
    // OpenCV's I420 is one contiguous block: the full Y plane, then U and V at half width and half
    // height. That layout is why even sides are required.
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const int w = bgr.cols;
    const int h = bgr.rows;
    const uint8_t* plane = i420.data;
    for (int p = 0; p < 3; ++p) {
        const int pw = p == 0 ? w : w / 2;
        const int ph = p == 0 ? h : h / 2;
        // Copied row by row, because FFmpeg's linesize may be wider than the row's pixels.
        for (int r = 0; r < ph; ++r) std::memcpy(frame->data[p] + r * frame->linesize[p], plane + r * pw, pw);
        plane += static_cast<std::size_t>(pw) * ph;
    }
    return true;
}

}  // namespace

bool writeSizeChangingWebm(const std::string& path, const std::vector<cv::Mat>& frames, int changeAt,
                           cv::Size later, int fps, std::string& why) {
    // changeAt must leave at least one frame on each side of the change, and every side must be
    // even for the half-size chroma planes.
    if (frames.empty() || changeAt < 1 || changeAt >= static_cast<int>(frames.size()) || later.width % 2 != 0 ||
        later.height % 2 != 0 || frames.front().cols % 2 != 0 || frames.front().rows % 2 != 0) {
        why = "no frames to change size between, or odd sides";
        return false;
    }
    return writeWebmInParts(path, frames, {{0, frames.front().size()}, {changeAt, later}}, fps, why);
}

bool writeWebmInParts(const std::string& path, const std::vector<cv::Mat>& frames,
                      const std::vector<std::pair<int, cv::Size>>& parts, int fps, std::string& why) {
    // Parts must begin at frame 0, and each must hold at least one frame. Parts at 0 and 5 of 8
    // frames give frames 0 to 4 and 5 to 7. A part that starts at or after the next part's start,
    // or the last part starting at or after the frame count, fails.
    bool valid = !frames.empty() && !parts.empty() && parts.front().first == 0;
    for (std::size_t i = 0; valid && i < parts.size(); ++i) {
        const int end = i + 1 < parts.size() ? parts[i + 1].first : static_cast<int>(frames.size());
        valid = parts[i].first < end && parts[i].second.width % 2 == 0 && parts[i].second.height % 2 == 0;
    }
    if (!valid) {
        why = "parts that do not start at frame 0 and rise through the frames, or odd sides";
        return false;
    }
    AVFormatContext* rawFormat = nullptr;
    int status = avformat_alloc_output_context2(&rawFormat, nullptr, "webm", path.c_str());
    if (status < 0 || rawFormat == nullptr) {
        why = "no WebM muxer: " + errorText(status);
        return false;
    }
    const kvelta::platform::ffmpeg::Output format(rawFormat);
    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    const kvelta::platform::ffmpeg::Packet packet(av_packet_alloc());
    if (stream == nullptr || !packet) {
        why = "out of memory";
        return false;
    }
    // One encoder for each part; the stream's header states the first's size.
    kvelta::platform::ffmpeg::Codec codec = openEncoder(parts.front().second, fps, why);
    if (!codec) return false;
    // The stream's parameters, its size included, come from the first part's encoder only.
    avcodec_parameters_from_context(stream->codecpar, codec.get());
    stream->time_base = codec->time_base;
    // The output file is opened before the header is written, because the muxer writes the header
    // through pb.
    if ((status = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0 ||
        (status = avformat_write_header(format.get(), nullptr)) < 0) {
        why = "cannot write '" + path + "': " + errorText(status);
        return false;
    }
    // Moves every packet the encoder has ready to the muxer. EAGAIN (the encoder wants more input)
    // and EOF (the encoder is flushed) both end the loop as success.
    const auto drain = [&]() -> bool {
        while (true) {
            const int got = avcodec_receive_packet(codec.get(), packet.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
            if (got < 0) return false;
            // avformat_write_header may change the stream's time base, so each packet is rescaled
            // from the encoder's time base to the stream's.
            av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            if (av_interleaved_write_frame(format.get(), packet.get()) < 0) return false;
        }
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const cv::Size size = parts[i].second;
        // The first part uses the encoder opened for the header. Each later part gets a new one at
        // its size, assigned over the flushed one.
        if (i > 0 && !(codec = openEncoder(size, fps, why))) return false;
        // One frame buffer at this part's size, reused for each of the part's frames.
        const kvelta::platform::ffmpeg::Frame frame(av_frame_alloc());
        if (!frame) {
            why = "out of memory";
            return false;
        }
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = size.width;
        frame->height = size.height;
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            why = "out of memory";
            return false;
        }
        const int end = i + 1 < parts.size() ? parts[i + 1].first : static_cast<int>(frames.size());
        // Each part encoded whole, its encoder flushed, before the next begins.
        for (int n = parts[i].first; n < end; ++n) {
            cv::Mat bgr = frames[static_cast<std::size_t>(n)];
            // cv::resize writes into a new buffer when the size changes, so frames[n] keeps its
            // own pixels.
            if (bgr.size() != size) cv::resize(bgr, bgr, size, 0, 0, cv::INTER_AREA);
            // pts is the frame's index in the whole clip, so time keeps running across parts.
            frame->pts = n;
            if (!fillFrame(bgr, frame.get()) || avcodec_send_frame(codec.get(), frame.get()) < 0 || !drain()) {
                why = "cannot encode frame " + std::to_string(n);
                return false;
            }
        }
        // Sending null flushes the encoder, and drain then passes its last packets to the muxer.
        if (avcodec_send_frame(codec.get(), nullptr) < 0 || !drain()) {
            why = "cannot finish part " + std::to_string(i);
            return false;
        }
    }
    if ((status = av_write_trailer(format.get())) < 0) {
        why = "cannot finish '" + path + "': " + errorText(status);
        return false;
    }
    return true;
}

}  // namespace kvtest
