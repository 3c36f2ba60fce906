// The roads by which FFmpeg tells the video reader of damage, each with a
// clip of its own whose damage shows on that road alone (checked first
// against FFmpeg's decoder, set up as the reader sets it up): a packet the
// decoder refuses as it is handed over; a frame the decoder makes from
// damaged data and flags; a packet refused while the frame threads of a
// large video drain at its end, whose error comes when a frame is asked
// for; and one refused as the end of the input is handed over to them. Each is said, naming the file, from the frame where it shows, and the
// frames around it are delivered. The damage below a frame is only what
// was found before it.
//
// Only files are read: a name that looks like a protocol or a list of
// inputs is the file it names, and a playlist inside the file fetches
// nothing from the network. The file camera says a piece of damage in the
// log when it is found, while the video plays on, not at its end.
#include "platform/FFmpegOwners.h"
#include "platform/FrameSource.h"
#include "platform/VideoFileReader.h"

#include "KveltaLog.h"
#include "ThreadSanitizerSuppressions.h"
#include "support/OpenCvOnCallingThread.h"
#include "support/TempFiles.h"
#include "support/Waiting.h"

#include "encodedclip.h"
#include "labelledclip.h"

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/cpu.h>
#include <libavutil/mem.h>
}

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvelta::platform::VideoFileReader;
using kvtest::PacketDamage;

// What a reading gave: the picture each frame shows (labelledclip.h), and
// the damage said.
struct Read {
    bool opened = false;
    std::string openError;
    std::vector<int> labels;
    std::string damage;
    // The damage below the frame where it shows, and below the one after.
    std::string below;
    std::string belowNext;
};

Read readAll(const std::string& path, long damagedFrame = 0) {
    Read r;
    VideoFileReader reader;
    r.opened = reader.open(path, r.openError);
    if (!r.opened) return r;
    VideoFileReader::Frame f;
    while (reader.read(f)) r.labels.push_back(kvtest::frameLabel(f.image));
    r.damage = reader.damage();
    r.below = reader.damageBelow(damagedFrame);
    r.belowNext = reader.damageBelow(damagedFrame + 1);
    return r;
}

// --- The roads, as FFmpeg's decoder takes the clip ---------------------------------------

// Where FFmpeg's decoder, opened as the reader opens it (on the calling
// thread below VideoFileReader::kThreadedDecodingPixels, on the threads
// FFmpeg chooses above), reports the damage of a clip: the packets it
// refuses as they are handed over, its errors when a frame is asked for,
// the frames it flags as made from damaged data (by their place in its
// output), and a refusal when the end of the input is handed over.
struct Roads {
    std::vector<int> refusedPackets;
    int receiveErrors = 0;
    std::vector<int> flaggedFrames;
    bool refusedAtTheEnd = false;
    int frames = 0;
};

Roads roadsOf(const std::string& path) {
    Roads roads;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "FFmpeg cannot open " << path;
        return roads;
    }
    const kvelta::platform::ffmpeg::Input format(raw);
    avformat_find_stream_info(format.get(), nullptr);
    const int video = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodecParameters* par = format->streams[video]->codecpar;
    const kvelta::platform::ffmpeg::Codec codec(avcodec_alloc_context3(avcodec_find_decoder(par->codec_id)));
    avcodec_parameters_to_context(codec.get(), par);
    const long pixels = static_cast<long>(par->width) * par->height;
    codec->thread_count = pixels >= VideoFileReader::kThreadedDecodingPixels ? 0 : 1;
    if (avcodec_open2(codec.get(), codec->codec, nullptr) < 0) {
        ADD_FAILURE() << "FFmpeg cannot decode " << path;
        return roads;
    }
    const kvelta::platform::ffmpeg::Frame frame(av_frame_alloc());
    const kvelta::platform::ffmpeg::Packet packet(av_packet_alloc());
    const auto receive = [&] {
        while (true) {
            const int got = avcodec_receive_frame(codec.get(), frame.get());
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return got;
            if (got < 0) {
                ++roads.receiveErrors;
                continue;
            }
            if ((frame->flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame->decode_error_flags != 0)
                roads.flaggedFrames.push_back(roads.frames);
            ++roads.frames;
            av_frame_unref(frame.get());
        }
    };
    for (int n = 0; av_read_frame(format.get(), packet.get()) >= 0;) {
        if (packet->stream_index != video) {
            av_packet_unref(packet.get());
            continue;
        }
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        av_packet_unref(packet.get());
        if (sent < 0) roads.refusedPackets.push_back(n);
        ++n;
        receive();
    }
    roads.refusedAtTheEnd = avcodec_send_packet(codec.get(), nullptr) < 0;
    while (receive() != AVERROR_EOF) {
    }
    return roads;
}

std::string describe(const Roads& roads) {
    const auto list = [](const std::vector<int>& v) {
        std::string text;
        for (const int n : v) text += (text.empty() ? "" : ",") + std::to_string(n);
        return "[" + text + "]";
    };
    return "packets refused " + list(roads.refusedPackets) + ", errors receiving " +
           std::to_string(roads.receiveErrors) + ", frames flagged " + list(roads.flaggedFrames) +
           (roads.refusedAtTheEnd ? ", refused at the end" : "") + ", " + std::to_string(roads.frames) + " frames";
}

// FFmpeg's count of the machine's processors, set for the life of the
// object (the frame threads of a large video are one more than it) and
// given back to FFmpeg's own detection after.
class ProcessorCount {
public:
    explicit ProcessorCount(int count) { av_cpu_force_count(count); }
    ~ProcessorCount() { av_cpu_force_count(0); }
    ProcessorCount(const ProcessorCount&) = delete;
    ProcessorCount& operator=(const ProcessorCount&) = delete;
};

// One road: a labelled clip with one packet damaged, the road FFmpeg's
// decoder takes for it, and the frame where the damage shows (the picture
// refused, or the frame made from damaged data).
struct RoadCase {
    const char* road;
    kvtest::EncodedClip clip;
    int packet;  // the damaged packet, which is that picture's
    PacketDamage how;
    bool pictureLost;  // the damaged picture gives no frame
    bool (*alone)(const Roads&, int packet);  // the damage shows on this road alone
};

kvtest::EncodedClip intraClip(int pictures, cv::Size size) {
    kvtest::EncodedClip clip;  // MPEG-4 Part 2, each picture a key frame
    clip.pictures = pictures;
    clip.size = size;
    clip.gop = 1;
    return clip;
}

kvtest::EncodedClip h264Clip(int pictures) {
    kvtest::EncodedClip clip;  // one key frame, then pictures that refer to those before them
    clip.codec = "libx264";
    clip.pictures = pictures;
    clip.gop = pictures;
    return clip;
}

// The damage is said, naming the file, from the frame where it shows: not
// below that frame, and below the frame after it. Every other picture is
// delivered, in order: a picture that stands alone shows as it was made. The
// frame decoded from damaged data may show anything (the decoder fills what
// it lost from the picture before), and one made from it may show the
// damage too (and name no picture).
void expectSaidWhereItShows(const RoadCase& c, const std::string& path, const Read& r) {
    ASSERT_TRUE(r.opened) << r.openError;
    EXPECT_NE(r.damage, "") << "the damage was not said";
    EXPECT_NE(r.damage.find("'" + path + "'"), std::string::npos) << r.damage;
    EXPECT_EQ(r.below, "") << "damage said below frame " << c.packet << ", where it does not show yet";
    EXPECT_NE(r.belowNext, "") << "no damage said below frame " << c.packet + 1;
    std::vector<int> expected;
    for (int p = 0; p < c.clip.pictures; ++p)
        if (p != c.packet || !c.pictureLost) expected.push_back(p);
    ASSERT_EQ(r.labels.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) {
        if (expected[k] == c.packet) continue;
        if (expected[k] < c.packet || c.clip.gop == 1) {
            EXPECT_EQ(r.labels[k], expected[k]) << "frame " << k;
        } else if (r.labels[k] >= 0) {
            EXPECT_EQ(r.labels[k], expected[k]) << "frame " << k << ", made from damaged data, shows another picture";
        }
    }
}

TEST(VideoFileReaderRoads, EachRoadOfDamageIsSaidWithThatRoadAlone) {
    // A large video's decoder runs on one thread more than the processors
    // FFmpeg counts, here 5 on any machine: the last 4 packets drain after
    // the end of the input is handed over, the first of them at that
    // handing over, the others each when a frame is asked for.
    const ProcessorCount processors(4);
    const RoadCase cases[] = {
        {"a packet the decoder refuses as it is handed over", intraClip(24, {160, 120}), 10, PacketDamage::Noise,
         true,
         [](const Roads& roads, int packet) {
             return roads.refusedPackets == std::vector<int>{packet} && roads.receiveErrors == 0 &&
                    roads.flaggedFrames.empty() && !roads.refusedAtTheEnd;
         }},
        {"a frame the decoder makes from damaged data and flags", h264Clip(24), 10,
         PacketDamage::NoiseInSecondHalf, false,
         [](const Roads& roads, int packet) {
             return roads.refusedPackets.empty() && roads.receiveErrors == 0 &&
                    roads.flaggedFrames == std::vector<int>{packet} && !roads.refusedAtTheEnd;
         }},
        {"a packet refused while frame threads drain, said when a frame is asked for",
         intraClip(12, {1280, 720}), 9, PacketDamage::Noise, true,
         [](const Roads& roads, int) {
             return roads.refusedPackets.empty() && roads.receiveErrors == 1 && roads.flaggedFrames.empty() &&
                    !roads.refusedAtTheEnd;
         }},
        {"a packet refused as the end of the input is handed over to the frame threads",
         intraClip(12, {1280, 720}), 8, PacketDamage::Noise, true,
         [](const Roads& roads, int) {
             return roads.refusedPackets.empty() && roads.receiveErrors == 0 && roads.flaggedFrames.empty() &&
                    roads.refusedAtTheEnd;
         }},
    };
    hosttest::TempDir dir;
    for (const RoadCase& c : cases) {
        SCOPED_TRACE(c.road);
        const std::filesystem::path folder = dir.path() / std::to_string(&c - cases);
        std::filesystem::create_directories(folder);
        const std::string clean = (folder / "clean.mkv").string();
        const std::string damaged = (folder / "damaged.mkv").string();
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(clean, c.clip, why)) << why;
        ASSERT_TRUE(kvtest::damagePacket(clean, damaged, c.packet, c.how, why)) << why;
        const Roads roads = roadsOf(damaged);
        ASSERT_TRUE(c.alone(roads, c.packet))
            << "the clip's damage does not show on that road alone: " << describe(roads);
        const Read whole = readAll(clean, c.packet);
        EXPECT_EQ(whole.damage, "");
        EXPECT_EQ(whole.labels.size(), static_cast<std::size_t>(c.clip.pictures));
        expectSaidWhereItShows(c, damaged, readAll(damaged, c.packet));
    }
}

// --- Only files ------------------------------------------------------------------------------

// The working directory, changed for the life of the object.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& folder) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() {
        std::error_code ec;
        std::filesystem::current_path(before_, ec);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path before_;
};

// Files named as FFmpeg's protocols name their inputs, given as a user
// gives a name in the working directory: each is read as the file it is,
// all its pictures, whatever the files its name mentions hold.
TEST(VideoFileReaderRoads, ANameThatLooksLikeAProtocolIsTheFileItNames) {
    hosttest::TempDir dir;
    std::string why;
    kvtest::EncodedClip named = intraClip(12, {160, 120});
    kvtest::EncodedClip other = intraClip(5, {160, 120});
    ASSERT_TRUE(kvtest::writeEncodedClip((dir.path() / "a.mkv").string(), other, why)) << why;
    ASSERT_TRUE(kvtest::writeEncodedClip((dir.path() / "b.mkv").string(), other, why)) << why;
    const InFolder inside(dir.path());
    for (const std::string name : {"concat:a.mkv|b.mkv", "subfile:a.mkv", "data:clip.mkv"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(kvtest::writeEncodedClip((dir.path() / name).string(), named, why)) << why;
        const Read r = readAll(name);
        ASSERT_TRUE(r.opened) << r.openError;
        EXPECT_EQ(r.damage, "");
        ASSERT_EQ(r.labels.size(), 12u);
        for (std::size_t k = 0; k < r.labels.size(); ++k) EXPECT_EQ(r.labels[k], static_cast<int>(k));
    }
}

// A web server on the loopback interface that serves `body` to every
// request and counts the connections it took; stopped and joined when it
// goes.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string body) : body_(std::move(body)) {
        listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listening_ < 0 || ::bind(listening_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_, 8) != 0 ||
            ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        if (listening_ >= 0) ::shutdown(listening_, SHUT_RDWR);  // ends the accept() it waits in
        if (thread_.joinable()) thread_.join();
        if (listening_ >= 0) ::close(listening_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        while (true) {
            const int client = ::accept(listening_, nullptr, nullptr);
            if (client < 0) return;
            connections_.fetch_add(1);
            std::string request;
            char bytes[1024];
            ssize_t n = 0;
            while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(client, bytes, sizeof bytes)) > 0)
                request.append(bytes, static_cast<std::size_t>(n));
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                                      std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
            for (std::size_t sent = 0; sent < reply.size();) {
                const ssize_t w = ::write(client, reply.data() + sent, reply.size() - sent);
                if (w <= 0) break;
                sent += static_cast<std::size_t>(w);
            }
            ::close(client);
        }
    }

    std::string body_;
    int listening_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// `bytes` encrypted with AES-128 in CBC mode under `key` and an IV of
// zeros, padded as PKCS #7 pads: an HLS playlist's AES-128 segment.
std::string encrypted(const std::string& bytes, const std::string& key) {
    std::string padded = bytes;
    const std::size_t pad = 16 - padded.size() % 16;
    padded.append(pad, static_cast<char>(pad));
    std::string out(padded.size(), '\0');
    const std::unique_ptr<AVAES, void (*)(void*)> aes(av_aes_alloc(), av_free);
    uint8_t iv[16] = {};
    if (!aes || av_aes_init(aes.get(), reinterpret_cast<const uint8_t*>(key.data()), 128, 0) != 0) return {};
    av_aes_crypt(aes.get(), reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(padded.data()),
                 static_cast<int>(padded.size() / 16), iv, 0);
    return out;
}

std::string playlistOf(const std::string& key, const std::string& segment) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n" + key +
           "#EXTINF:0.5,\n" + segment + "\n#EXT-X-ENDLIST\n";
}

// Playlist files whose video is elsewhere: a segment on a web server (here
// one on the loopback interface, serving a healthy clip), and a segment
// beside the playlist encrypted with a key beside it (read through FFmpeg's
// decrypting protocol). The reader fetches nothing, reads nothing through a
// protocol, gives no frame, and says the file is no video it reads.
TEST(VideoFileReaderRoads, APlaylistInsideTheFileFetchesNothing) {
    hosttest::TempDir dir;
    const std::string segment = (dir.path() / "clip.ts").string();
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(segment, intraClip(12, {160, 120}), why)) << why;
    const std::string key = "0123456789abcdef";
    dir.write("key.ts", key);
    std::ofstream(dir.path() / "segment.ts", std::ios::binary) << encrypted(fileBytes(segment), key);
    const LoopbackServer server(fileBytes(segment));
    ASSERT_GT(server.port(), 0) << "no loopback server";
    const struct {
        const char* what;
        std::string playlist;
    } cases[] = {
        {"a segment on a web server",
         playlistOf("", "http://127.0.0.1:" + std::to_string(server.port()) + "/segment.ts")},
        {"an encrypted segment",
         playlistOf("#EXT-X-KEY:METHOD=AES-128,URI=\"key.ts\",IV=0x00000000000000000000000000000000\n",
                    "segment.ts")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = readAll(dir.write("list.m3u8", c.playlist).string());
        EXPECT_TRUE(r.labels.empty()) << "frames were read through the playlist";
        EXPECT_FALSE(r.opened);
    }
    EXPECT_EQ(server.connections(), 0) << "the playlist's segment was fetched";
}

// --- Said as found ---------------------------------------------------------------------------

// The file camera, playing a video whose damage shows at its tenth frame,
// says it in the log (a warning naming the file) when it is found, while the
// frames after it are still to come, and keeps it for error() at the end.
TEST(VideoFileReaderRoads, TheFileCameraSaysDamageInTheLogWhenItIsFound) {
    hosttest::TempDir dir;
    const std::string clean = (dir.path() / "clean.mkv").string();
    const std::string damaged = (dir.path() / "damaged.mkv").string();
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(clean, intraClip(60, {160, 120}), why)) << why;
    ASSERT_TRUE(kvtest::damagePacket(clean, damaged, 10, PacketDamage::Noise, why)) << why;

    struct Heard {
        std::atomic<long> delivered{0};
        std::mutex mutex;
        std::string path;
        long deliveredAtFirstWarning = -1;
        std::string firstWarning;
    } heard;
    heard.path = damaged;
    KVSetLogHandler(
        [](KVLogLevel level, const char* message, void* context) {
            auto* h = static_cast<Heard*>(context);
            std::lock_guard<std::mutex> lock(h->mutex);
            if (level != KVLogWarning || h->deliveredAtFirstWarning >= 0) return;
            if (std::string(message).find("'" + h->path + "'") == std::string::npos) return;
            h->deliveredAtFirstWarning = h->delivered.load();
            h->firstWarning = message;
        },
        &heard);
    const kvtest::AtScopeEnd quiet([] { KVSetLogHandler(nullptr, nullptr); });

    kvelta::platform::VideoCaptureSource source(damaged, true);
    std::string error;
    ASSERT_TRUE(source.open(error)) << error;
    source.start([&heard](const kvelta::platform::FrameView&) { heard.delivered.fetch_add(1); });
    const bool finished =
        hosttest::waitForProgress([&] { return source.framesRead(); }, [&] { return source.finished(); });
    source.stop();
    ASSERT_TRUE(finished) << "the video stopped playing";
    const long total = heard.delivered.load();
    EXPECT_EQ(total, 59) << "every frame but the one refused";
    std::lock_guard<std::mutex> lock(heard.mutex);
    ASSERT_GE(heard.deliveredAtFirstWarning, 0) << "no warning named the file";
    EXPECT_LT(heard.deliveredAtFirstWarning, total / 2)
        << "the damage at frame 10 was said only after " << heard.deliveredAtFirstWarning << " of the " << total
        << " frames: " << heard.firstWarning;
    EXPECT_NE(source.error(), "");
}

}  // namespace
