// VideoFileReader: a video file through libavformat and libavcodec, its
// frames converted to BGR by libswscale.
#include "VideoFileReader.h"

#include "CameraFrame.h"
#include "FFmpegOwners.h"
#include "MatroskaCheck.h"

extern "C" {
#include <libavutil/display.h>
}

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kvelta::platform {

namespace {

// Owners of FFmpeg's objects (an input is closed, not only freed).
struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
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

// The quarter turns clockwise the stream's display matrix asks for (0 to
// 3), as OpenCV's video capture reads and applies it: the matrix's rotation
// in whole degrees, each 90 of them a quarter turn clockwise.
int quarterTurnsOf(const AVStream* stream) {
    const uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (matrix == nullptr) return 0;
    const double rotation = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (!std::isfinite(rotation)) return 0;
    int angle = static_cast<int>(std::lround(rotation)) % 360;
    if (angle < 0) angle += 360;
    switch (angle % 360) {
        case 90: return 1;
        case 180: return 2;
        case 270: return 3;
        default: return 0;
    }
}

bool isAttachedPicture(const AVStream* s) { return (s->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

// The video stream FFmpeg picks as the file's video (av_find_best_stream:
// the default track, then one of several frames over a single picture, then
// the higher bit rate), among the streams that are videos, not still
// pictures attached to the file (cover art); -1 when there is none. A
// one-frame video track before the real one (a cover stored as a track)
// loses to it once the streams are probed.
int videoStreamOf(AVFormatContext* format) {
    // The attached pictures are hidden from FFmpeg's choice while it is
    // made: it weighs them as videos.
    std::vector<unsigned> hidden;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && isAttachedPicture(format->streams[i])) {
            par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
            hidden.push_back(i);
        }
    }
    const int best = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    for (const unsigned i : hidden) format->streams[i]->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    return best >= 0 ? best : -1;
}

// The stream's frame rate as FFmpeg guesses it (its base rate, the one that
// times its frames, unless that is far above the average), else 30.
double frameRateOf(AVFormatContext* format, AVStream* stream) {
    const AVRational rate = av_guess_frame_rate(format, stream, nullptr);
    const double fps = rate.den != 0 ? av_q2d(rate) : 0.0;
    return std::isfinite(fps) && fps > 0.5 && fps < 1000 ? fps : 30.0;
}

// The frames the container lists: its count, or its duration (the file's,
// else the stream's) over the frame rate; -1 where it states neither.
long listedFramesOf(const AVFormatContext* format, const AVStream* stream, double fps) {
    if (stream->nb_frames > 0) return stream->nb_frames < (1L << 40) ? static_cast<long>(stream->nb_frames) : -1;
    double seconds = format->duration > 0 ? static_cast<double>(format->duration) / AV_TIME_BASE : 0.0;
    if (!(seconds > 0) && stream->duration > 0) seconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    const double frames = std::floor(seconds * fps + 0.5);
    return std::isfinite(frames) && frames >= 1 && frames < 1e12 ? static_cast<long>(frames) : -1;
}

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

// The converted frame `bgr` turned `quarterTurns` quarter turns clockwise
// (1 to 3), into `out` (kept where it is held alone and of the turned size).
void turnUpright(const cv::Mat& bgr, int quarterTurns, cv::Mat& out) {
    if (!heldAlone(out)) out.release();
    switch (quarterTurns) {
        case 1: cv::rotate(bgr, out, cv::ROTATE_90_CLOCKWISE); break;
        case 2: cv::rotate(bgr, out, cv::ROTATE_180); break;
        default: cv::rotate(bgr, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    }
}

// What the damage found so far is made of.
struct Damage {
    enum class Kind { Lost, Corrupt, Data };
    Kind kind = Kind::Data;
    long frame = 0;     // the first frame it touches (the frame after damaged data)
    long count = 0;     // frames lost or decoded from damaged data (0 for data alone)
    double timeMs = 0;  // the time of that frame
};

}  // namespace

struct KVELTA_LOCAL VideoFileReader::Impl {
    std::string path;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    ffmpeg::Codec codec;
    ffmpeg::Frame decoded{av_frame_alloc()};
    ffmpeg::Packet packet{av_packet_alloc()};
    ffmpeg::Scaler scaler;
    cv::Mat turnBuffer;  // a frame converted, to be turned upright into the frame handed out
    int stream = -1;
    int quarterTurns = 0;
    double fps = 30.0;
    long listed = -1;

    // Reading.
    bool flushed = false;   // the decoder has been told the input ended
    bool finished = false;  // no more frames
    long next = 0;          // the number the next frame gets, unless its time says more
    int64_t firstTime = AV_NOPTS_VALUE;
    double lastTimeMs = 0;
    bool damaged = false;   // damage found: frames are numbered by their times from now on
    long readErrors = 0;    // read errors in a row

    // Damage found, in the order found; damaged data whose frames are not
    // known yet waits for the next frame.
    std::vector<Damage> damage;
    bool dataPending = false;
    bool cut = false;  // the data ends before the container's index
    long cutAt = 0;    // the frames read when it ended
    double cutTimeMs = 0;
    long listedInIndex = -1;

    bool openFile(std::string& error);
    bool openDecoder(std::string& error);
    VideoFileReader::OpenFailure failure = VideoFileReader::OpenFailure::NotAVideo;
    cv::Size oversize;
    bool receive();
    bool feed();
    // A Matroska or WebM file's own structure, walked beside the demuxer
    // (MatroskaCheck.h): the damage it shows before each packet, and at the
    // end whether the data ends before what the file states. Null for other
    // files.
    std::unique_ptr<MatroskaCheck> matroska;
    void startMatroskaCheck();
    void checkMatroskaBefore(int64_t position);
    void checkMatroskaAtEnd();
    void noteData() {
        damaged = true;
        dataPending = true;
    }
    bool place(VideoFileReader::Frame& frame);
    bool convert(cv::Mat& out);
    void checkIndexAtEnd();
    std::string describe(long below) const;
    std::string describe(const Damage& d) const;
    std::string trailingText() const {
        return "'" + path + "' holds damaged data after its last frame " + std::to_string(next - 1);
    }
    std::size_t reported = 0;  // pieces of damage said by newDamage()
    bool trailingSaid = false;
};

bool VideoFileReader::Impl::openFile(std::string& error) {
    // Opened as a file, whatever its name looks like ("file:" keeps a name
    // such as "concat:a|b" a file's), and only files are read: a playlist
    // or list of inputs inside the file fetches nothing else.
    AVDictionary* raw = nullptr;
    av_dict_set(&raw, "protocol_whitelist", "file", 0);
    Dictionary options(raw);
    AVFormatContext* opened = nullptr;
    raw = options.release();
    const int status = avformat_open_input(&opened, ("file:" + path).c_str(), nullptr, &raw);
    options.reset(raw);
    if (status < 0) {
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
    quarterTurns = quarterTurnsOf(st);
    fps = frameRateOf(format.get(), st);
    listed = listedFramesOf(format.get(), st, fps);
    return true;
}

// The next frame the decoder gives, into `decoded`; false when it gives no
// more.
bool VideoFileReader::Impl::receive() {
    while (true) {
        const int status = avcodec_receive_frame(codec.get(), decoded.get());
        if (status == 0) return true;
        if (status == AVERROR_EOF) return false;
        if (status != AVERROR(EAGAIN)) {
            // A frame the decoder could not make (frame threads report a
            // refused packet here).
            noteData();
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
            if (status != AVERROR_EOF && status != AVERROR(EAGAIN)) noteData();
            if (!end) continue;
            if (format->pb != nullptr && format->pb->error < 0 && format->pb->error != AVERROR_EOF) noteData();
            flushed = true;
            avcodec_send_packet(codec.get(), nullptr);
            return true;
        }
        readErrors = 0;
        if (packet->stream_index != stream) {
            av_packet_unref(packet.get());
            continue;
        }
        if ((packet->flags & AV_PKT_FLAG_CORRUPT) != 0) noteData();
        checkMatroskaBefore(packet->pos);
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) noteData();  // a packet the decoder refuses
        return true;
    }
}

// Numbers and times the frame in `decoded`, noting what damage it shows;
// false for a frame passed over.
bool VideoFileReader::Impl::place(VideoFileReader::Frame& frame) {
    const AVStream* st = format->streams[stream];
    // The frame's own presentation time where its packet carried one, else
    // FFmpeg's best guess of it (a container that times packets by their
    // decoding order, as AVI does).
    int64_t stamp = decoded->pts;
    if (stamp == AV_NOPTS_VALUE) stamp = decoded->best_effort_timestamp;
    double timeMs = lastTimeMs + (next > 0 ? 1000.0 / fps : 0.0);
    if (stamp != AV_NOPTS_VALUE) {
        if (firstTime == AV_NOPTS_VALUE) firstTime = stamp;
        timeMs = static_cast<double>(stamp - firstTime) * av_q2d(st->time_base) * 1000.0;
    }
    if (!std::isfinite(timeMs) || timeMs < lastTimeMs) timeMs = lastTimeMs;
    long number = next;
    // After damage, a frame keeps its number in the video where the
    // container times it: the numbers of the frames the damage took are
    // left out.
    if (damaged && stamp != AV_NOPTS_VALUE) {
        const double byTime = std::round(timeMs * fps / 1000.0);
        if (byTime > static_cast<double>(next) && byTime < 1e15) number = static_cast<long>(byTime);
        // A frame at the place of one already given (the decoder's stand-in
        // for damaged data, given again at the same time) is passed over:
        // numbered on, it would shift every later frame off its place.
        if (byTime < static_cast<double>(next) && next > 0) return false;
    }
    if (number > next) {
        damage.push_back({Damage::Kind::Lost, next, number - next, timeMs - (number - next) * 1000.0 / fps});
        dataPending = false;
    }
    const bool corrupt = (decoded->flags & AV_FRAME_FLAG_CORRUPT) != 0 || decoded->decode_error_flags != 0;
    if (corrupt) {
        damaged = true;
        if (!damage.empty() && damage.back().kind == Damage::Kind::Corrupt &&
            damage.back().frame + damage.back().count == number)
            ++damage.back().count;
        else damage.push_back({Damage::Kind::Corrupt, number, 1, timeMs});
        dataPending = false;
    }
    if (dataPending) {  // damaged data that took no frame this one shows
        damage.push_back({Damage::Kind::Data, number, 0, timeMs});
        dataPending = false;
    }
    frame.number = number;
    frame.timeMs = timeMs;
    next = number + 1;
    lastTimeMs = timeMs;
    return true;
}

// The frame in `decoded` as upright BGR, into `out` (its pixels written
// over where it can be reused, see prepareConverted).
bool VideoFileReader::Impl::convert(cv::Mat& out) {
    const int w = decoded->width;
    const int h = decoded->height;
    if (w <= 0 || h <= 0) return false;
    if (!withinPictureLimit(cv::Size(w, h))) return false;
    // As OpenCV's capture converts: bicubic, to packed BGR, rows aligned.
    // A full-range format goes in as the plain one with its range set on
    // the converter: the same pixels, without libswscale's warning (and a
    // new converter) on every frame.
    bool fullRange = false;
    const AVPixelFormat source = plainFormatOf(static_cast<AVPixelFormat>(decoded->format), fullRange);
    scaler.reset(sws_getCachedContext(scaler.release(), w, h, source, w, h, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr,
                                      nullptr, nullptr));
    if (!scaler || (fullRange && !setFullRange(scaler.get()))) return false;
    // Converted straight into the frame's own image, or, where it is to be
    // turned upright, into the reader's and turned from there.
    cv::Mat& target = quarterTurns == 0 ? out : turnBuffer;
    prepareConverted(target, w, h);
    uint8_t* planes[4] = {target.data, nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(target.step[0]), 0, 0, 0};
    if (sws_scale(scaler.get(), decoded->data, decoded->linesize, 0, h, planes, strides) != h) return false;
    if (quarterTurns != 0) turnUpright(turnBuffer, quarterTurns, out);
    return true;
}

// At the end of the input: the data ends before the container's index
// when an entry of the video's index lies past the end of the file.
void VideoFileReader::Impl::checkIndexAtEnd() {
    if (format->pb == nullptr) return;
    const int64_t fileSize = avio_size(format->pb);
    if (fileSize <= 0) return;
    AVStream* st = format->streams[stream];
    const int entries = avformat_index_get_entries_count(st);
    long kept = 0;
    bool beyond = false;
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e == nullptr) continue;
        if ((e->flags & AVINDEX_DISCARD_FRAME) == 0) ++kept;
        if (e->pos >= 0 && e->pos + std::max(e->size, 0) > fileSize) beyond = true;
    }
    if (!beyond) return;
    // The damaged data read last is the end of the file cutting a packet.
    while (!damage.empty() && damage.back().kind == Damage::Kind::Data) damage.pop_back();
    dataPending = false;
    cut = true;
    cutAt = next;
    cutTimeMs = lastTimeMs;
    // The frames the index lists, or where it lists no more than were read
    // (an index the demuxer built as it read), those the header lists.
    listedInIndex = kept > next ? kept : listed;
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

// Damage the file's structure shows before the packet at byte `position`
// (the data the demuxer stepped over to reach it, or a Cluster whose CRC-32
// fails).
void VideoFileReader::Impl::checkMatroskaBefore(int64_t position) {
    if (matroska && position >= 0 && matroska->damageBefore(position)) noteData();
}

// At the end of the input: damage after the last packet, and data that ends
// before the Segment's size, an element's size, its index or its Duration,
// said as checkIndexAtEnd() says a cut.
void VideoFileReader::Impl::checkMatroskaAtEnd() {
    if (!matroska) return;
    const MatroskaCheck::End end = matroska->finish();
    if (end.newDamage) noteData();
    if (end.cut == MatroskaCheck::CutEvidence::None || cut) return;
    while (!damage.empty() && damage.back().kind == Damage::Kind::Data) damage.pop_back();
    dataPending = false;
    cut = true;
    cutAt = next;
    cutTimeMs = lastTimeMs;
    listedInIndex = listed;
}

std::string VideoFileReader::Impl::describe(long below) const {
    long lost = 0;
    long corrupt = 0;
    const Damage* first = nullptr;
    for (const Damage& d : damage) {
        if (d.frame >= below) continue;
        if (first == nullptr) first = &d;
        const long count = std::min(d.count, below - d.frame);
        if (d.kind == Damage::Kind::Lost) lost += count;
        if (d.kind == Damage::Kind::Corrupt) corrupt += count;
    }
    const bool trailingData = dataPending && below == std::numeric_limits<long>::max();
    const bool cutHere = cut && below == std::numeric_limits<long>::max();
    std::string text;
    if (lost > 0 || corrupt > 0) {
        const long n = lost > 0 ? lost : corrupt;
        text = framesText(n) + " of '" + path + (n == 1 ? "' was " : "' were ") +
               (lost > 0 ? "lost to damage" : "decoded from damaged data");
        if (lost > 0 && corrupt > 0) text += " and " + std::to_string(corrupt) + " decoded from damaged data";
        text += ", the first frame " + std::to_string(first->frame) + " at " + secondsText(first->timeMs);
    } else if (first != nullptr) {
        text = "'" + path + "' holds damaged data before frame " + std::to_string(first->frame) + " at " +
               secondsText(first->timeMs);
    } else if (trailingData) {
        text = trailingText();
    }
    if (cutHere) {
        const std::string stopped = "decoding stopped at frame " + std::to_string(cutAt) +
                                    (listedInIndex > 0 ? " of the " + std::to_string(listedInIndex) : std::string()) +
                                    " (" + secondsText(cutTimeMs) + ")";
        if (text.empty()) return stopped + " in '" + path + "', whose data ends before its index: the video is cut short";
        return text + ", and " + stopped + ", its data ending before its index: the video is damaged and cut short";
    }
    return text.empty() ? text : text + ": the video is damaged";
}

std::string VideoFileReader::Impl::describe(const Damage& d) const {
    const std::string frames = d.count > 1 ? "frames " + std::to_string(d.frame) + " to " +
                                                 std::to_string(d.frame + d.count - 1) + " of '" + path + "' were "
                                           : "frame " + std::to_string(d.frame) + " of '" + path + "' was ";
    switch (d.kind) {
        case Damage::Kind::Lost: return frames + "lost to damage";
        case Damage::Kind::Corrupt: return frames + "decoded from damaged data";
        case Damage::Kind::Data: break;
    }
    return "'" + path + "' holds damaged data before frame " + std::to_string(d.frame) + " at " +
           secondsText(d.timeMs);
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
    if (!impl_->decoded || !impl_->packet) {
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
    return true;
}

bool VideoFileReader::isOpen() const { return impl_ != nullptr; }

bool VideoFileReader::read(Frame& frame) {
    if (!impl_ || impl_->finished) return false;
    Impl& in = *impl_;
    while (true) {
        if (!in.receive()) {
            in.finished = true;
            in.checkIndexAtEnd();
            in.checkMatroskaAtEnd();
            return false;
        }
        const bool converted = in.convert(frame.image);
        if (!converted) {  // a frame without pixels, or of a size the core cannot take
            in.noteData();
            av_frame_unref(in.decoded.get());
            continue;
        }
        const bool placed = in.place(frame);
        av_frame_unref(in.decoded.get());
        if (!placed) continue;
        return true;
    }
}

double VideoFileReader::frameRate() const { return impl_ ? impl_->fps : 30.0; }
long VideoFileReader::listedFrames() const { return impl_ ? impl_->listed : -1; }

std::string VideoFileReader::damage() const {
    return impl_ ? impl_->describe(std::numeric_limits<long>::max()) : std::string();
}

std::string VideoFileReader::damageBelow(long number) const { return impl_ ? impl_->describe(number) : std::string(); }

std::vector<std::string> VideoFileReader::newDamage() {
    std::vector<std::string> lines;
    if (!impl_) return lines;
    Impl& in = *impl_;
    // A run of frames decoded from damaged data may still grow until a later
    // piece or the end closes it.
    const bool open = !in.finished && !in.damage.empty() && in.damage.back().kind == Damage::Kind::Corrupt;
    const std::size_t closed = in.damage.size() - (open ? 1 : 0);
    for (; in.reported < closed; ++in.reported) lines.push_back(in.describe(in.damage[in.reported]));
    if (in.finished && in.dataPending && !in.cut && !in.trailingSaid) {
        lines.push_back(in.trailingText());
        in.trailingSaid = true;
    }
    return lines;
}

bool VideoFileReader::cutShort() const { return impl_ && impl_->cut; }

long wholeVideoPackets(const std::string& path) {
    // Opened as a file only, as the reader opens one.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    const int status = avformat_open_input(&opened, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0) return -1;
    const auto close = [](AVFormatContext* f) { avformat_close_input(&f); };
    const std::unique_ptr<AVFormatContext, decltype(close)> format(opened, close);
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
