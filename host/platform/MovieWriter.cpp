// MovieWriter: the MPEG-4 movie writer over FFmpeg's libraries, with its
// read-back check.
#include "MovieWriter.h"

#include "FFmpegOwners.h"
#include "MovieFileCheck.h"
#include "VideoFilePackets.h"
#include "VideoFileReader.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <filesystem>

namespace kvelta::platform {

namespace {

// The frame rate as a time base the MPEG-4 encoder takes: the rate to three
// decimals (as a fraction of a power of ten), reduced to a denominator the
// standard allows (at most 65535).
AVRational frameRateOf(double fps) {
    int64_t rate = std::llround(fps);
    int64_t base = 1;
    while (std::fabs(static_cast<double>(rate) / static_cast<double>(base) - fps) > 0.001 && base < 1'000'000) {
        base *= 10;
        rate = std::llround(fps * static_cast<double>(base));
    }
    AVRational reduced{1, 1};
    av_reduce(&reduced.num, &reduced.den, rate, base, 65535);
    return reduced;
}

// One movie being written: the MPEG-4 part 2 encoder, settings as
// cv::VideoWriter's FFmpeg back end gives them (a key frame every 12
// frames, the quantiser no finer than 3), at the very size of its frames.
struct MovieEncoder {
    MovieEncoder() = default;
    MovieEncoder(const MovieEncoder&) = delete;
    MovieEncoder& operator=(const MovieEncoder&) = delete;
    ~MovieEncoder() { finish(); }

    ffmpeg::Output output;
    ffmpeg::Codec codec;
    ffmpeg::Scaler scaler;
    ffmpeg::Frame picture;  // the frame converted for the encoder
    ffmpeg::Packet packet;
    AVStream* stream = nullptr;
    int64_t nextPts = 0;
    bool headerWritten = false;

    bool start(const std::string& file, double fps, cv::Size frameSize);
    // Hands `frame` to the encoder (null: its end) and muxes what it gives.
    // False when the encoder refuses it. A failed write to the file is not
    // seen here: the finished file is read back (finishedWhole).
    bool encode(const AVFrame* frame);
    // Ends the encoder's stream and the file, and lets go of both.
    void finish();
};

bool MovieEncoder::start(const std::string& file, double fps, cv::Size frameSize) {
    if (frameSize.width <= 0 || frameSize.height <= 0 || !std::isfinite(fps) || fps <= 0) return false;
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, nullptr, file.c_str()) < 0 || raw == nullptr) return false;
    output.reset(raw);
    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (encoder == nullptr) return false;
    stream = avformat_new_stream(raw, nullptr);
    codec.reset(avcodec_alloc_context3(encoder));
    if (stream == nullptr || !codec) return false;
    const AVRational rate = frameRateOf(fps);
    AVCodecContext& c = *codec;
    c.width = frameSize.width;
    c.height = frameSize.height;
    c.pix_fmt = AV_PIX_FMT_YUV420P;
    c.time_base = av_inv_q(rate);
    c.framerate = rate;
    c.gop_size = 12;
    c.qmin = 3;
    const double bitRate = std::min(fps * frameSize.width * frameSize.height, static_cast<double>(INT_MAX) / 2);
    c.bit_rate = static_cast<int64_t>(bitRate * 1.5);
    c.bit_rate_tolerance = static_cast<int>(std::min(c.bit_rate, static_cast<int64_t>(INT_MAX)));
    c.thread_count = 1;
    if ((raw->oformat->flags & AVFMT_GLOBALHEADER) != 0) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(codec.get(), encoder, nullptr) < 0) return false;
    if (avcodec_parameters_from_context(stream->codecpar, codec.get()) < 0) return false;
    // An AVI file names the video as an MP4 file does.
    if (std::string(raw->oformat->name) == "avi") stream->codecpar->codec_tag = MKTAG('m', 'p', '4', 'v');
    stream->time_base = c.time_base;
    stream->avg_frame_rate = rate;
    if ((raw->oformat->flags & AVFMT_NOFILE) == 0 && avio_open(&raw->pb, file.c_str(), AVIO_FLAG_WRITE) < 0)
        return false;
    if (avformat_write_header(raw, nullptr) < 0) return false;
    headerWritten = true;
    picture.reset(av_frame_alloc());
    packet.reset(av_packet_alloc());
    scaler.reset(sws_getContext(c.width, c.height, AV_PIX_FMT_BGR24, c.width, c.height, AV_PIX_FMT_YUV420P,
                                SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!picture || !packet || !scaler) return false;
    picture->format = c.pix_fmt;
    picture->width = c.width;
    picture->height = c.height;
    return av_frame_get_buffer(picture.get(), 0) >= 0;
}

bool MovieEncoder::encode(const AVFrame* frame) {
    if (avcodec_send_frame(codec.get(), frame) < 0) return false;
    for (;;) {
        const int status = avcodec_receive_packet(codec.get(), packet.get());
        if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
        if (status < 0) return false;
        av_packet_rescale_ts(packet.get(), codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        av_interleaved_write_frame(output.get(), packet.get());
        av_packet_unref(packet.get());
    }
}

void MovieEncoder::finish() {
    if (codec && headerWritten) {
        encode(nullptr);
        av_write_trailer(output.get());
    }
    headerWritten = false;
    output.reset();  // closes the file
    codec.reset();
    scaler.reset();
    picture.reset();
    packet.reset();
    stream = nullptr;
    nextPts = 0;
}

}  // namespace

struct OpenCvMovieWriter::Impl {
    MovieEncoder encoder;
    std::string path;
    cv::Size size;
};

// FFmpeg's muxers take a name's ending in any case too.
bool OpenCvMovieWriter::takesName(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* known : {".mp4", ".m4v", ".mov", ".avi", ".mkv"})
        if (extension == known) return true;
    return false;
}

OpenCvMovieWriter::OpenCvMovieWriter() : impl_(std::make_unique<Impl>()) {}
OpenCvMovieWriter::~OpenCvMovieWriter() = default;

bool OpenCvMovieWriter::open(const std::string& path, double fps, cv::Size size, std::string& error) {
    // A movie of another container could not be checked when it is
    // finished: refused before anything is written.
    if (!takesName(path)) {
        error = "the movie's name does not end in .mp4, .m4v, .mov, .avi or .mkv, the containers it is written in";
        return false;
    }
    MovieEncoder& encoder = impl_->encoder;
    encoder.finish();
    impl_->path = path;
    impl_->size = size;
    if (encoder.start(path, fps, size)) return true;
    encoder.finish();
    error = "the movie file could not be opened for writing";
    return false;
}

bool OpenCvMovieWriter::write(const cv::Mat& bgr, std::string& error) {
    MovieEncoder& encoder = impl_->encoder;
    if (!encoder.headerWritten || bgr.type() != CV_8UC3 || bgr.size() != impl_->size) {
        error = "a frame does not fit the movie";
        return false;
    }
    AVFrame* const picture = encoder.picture.get();
    const uint8_t* const planes[4] = {bgr.data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(bgr.step[0]), 0, 0, 0};
    if (av_frame_make_writable(picture) < 0 ||
        sws_scale(encoder.scaler.get(), planes, strides, 0, bgr.rows, picture->data, picture->linesize) != bgr.rows) {
        error = "a frame could not be written";
        return false;
    }
    picture->pts = encoder.nextPts++;
    if (!encoder.encode(picture)) {
        error = "a frame could not be written";
        return false;
    }
    return true;
}

bool OpenCvMovieWriter::close(long frames, std::string& error) {
    impl_->encoder.finish();
    if (frames == 0) return true;  // nothing to find in it
    return finishedWhole(impl_->path, frames, error);
}

bool OpenCvMovieWriter::finishedWhole(const std::string& path, long frames, std::string& error) {
    const long held = heldFrames(path);
    if (held < 0) {
        error = "the finished movie does not open (was the disk full?)";
        return false;
    }
    if (held != frames) {
        error = "the finished movie holds " + std::to_string(held) + " of the " + std::to_string(frames) +
                " frames written (was the disk full?)";
        return false;
    }
    // Every frame is in the file; its end (the index, the sizes and counts
    // rewritten in place at the end) must be too.
    const std::string fault = movieContainerFault(path, frames);
    if (!fault.empty()) {
        error = "the finished movie is not whole: " + fault + " (was the disk full?)";
        return false;
    }
    return true;
}

long OpenCvMovieWriter::heldFrames(const std::string& path) {
    // The file must open as the video file reader opens a video and its
    // first frame decode; then what it holds is counted packet by packet, as
    // the header's count (rewritten in place at the end by some muxers) may
    // state frames the disk never took.
    {
        VideoFileReader reader;
        std::string error;
        if (!reader.open(path, error)) return -1;
    }
    if (!firstFrameDecodes(path)) return 0;
    return std::max(wholeVideoPackets(path), 0L);
}

}  // namespace kvelta::platform
