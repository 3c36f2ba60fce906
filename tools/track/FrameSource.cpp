#include "FrameSource.h"

#include <kvelta/platform/CameraFrame.h>
#include <kvelta/platform/PictureFolder.h>
#include <kvelta/platform/PictureHeader.h>
#include <kvelta/platform/VideoFileReader.h>

extern "C" {
#include <libavutil/log.h>
}

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace kvtrack {

namespace fs = std::filesystem;

QuietStderr::QuietStderr() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
}

QuietStderr::~QuietStderr() {
    std::fflush(stderr);
    if (saved_ >= 0) {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
}

namespace {

std::string sizeText(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// The tool's own FFmpeg settings, made once before the first video is
// opened: FFmpeg's log is quiet (AV_LOG_QUIET), as its decoder threads print
// on their own, where no redirection of standard error around a read
// reaches; the library leaves the level as the process set it, and OpenCV's
// video writer sets it again when it first writes, from OPENCV_FFMPEG_LOGLEVEL.
void configureDecoders() {
    static const bool configured = [] {
        av_log_set_level(AV_LOG_QUIET);
        ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 1);
        return true;
    }();
    (void)configured;
}

using kvelta::platform::kMaxPictureSide;

// A picture read as 8-bit BGR, decoder messages silenced. Its size comes from
// its header before anything is decoded: `refused` says why it is not decoded
// (no regular file, a size beyond kMaxPictureSide, none the header gives, or
// tiles or components its decoder would take gigabytes to set up); an empty
// image with no reason is a file the decoder cannot read (`damage.cutShort`:
// one that ends before its picture does; `damage.corrupt`: one whose data
// breaks its format). A JPEG, PNG, Radiance HDR, BMP, Netpbm, PAM or PFM
// picture is decoded as the engine's folder camera decodes it
// (platform/PictureFolder.h), which says a picture decoded from damaged data
// (`damage.damaged`: a JPEG cut short or corrupt, decoded in part, or a PNG
// whose image data libpng warned of; its image is moved to `image`) and
// decodes no picture its decoder would fail on.
struct Picture {
    cv::Mat image;
    std::string refused;
    kvelta::platform::DecodedPicture damage;
};

// The picture over the limit, and which of its sides are: "the picture
// 'p.png' is 4098x400 pixels: 4098 wide, more than the 4097 pixels a side the
// core takes".
std::string tooLargeText(const std::string& path, cv::Size size) {
    std::string over;
    if (size.width > kMaxPictureSide) over = std::to_string(size.width) + " wide";
    if (size.height > kMaxPictureSide) over += (over.empty() ? "" : " and ") + std::to_string(size.height) + " tall";
    return "the picture '" + path + "' is " + sizeText(size) + " pixels: " + over + ", more than the " +
           std::to_string(kMaxPictureSide) + " pixels a side the core takes";
}

// Why a picture of a format this build decodes is not decoded, from its
// header; empty when it may be.
std::string refusalOf(const std::string& path, const kvelta::platform::PictureHeader& header) {
    if (header.size && !kvelta::platform::withinPictureLimit(*header.size)) return tooLargeText(path, *header.size);
    if (header.size && !header.unsafe.empty())
        return "the " + header.format + " picture '" + path + "' is not decoded: " + header.unsafe +
               ", which would take far more memory than its size";
    if (header.size) return "";
    if (header.format == "DICOM") return "'" + path + "' is a DICOM picture, which the tools do not read";
    const std::string format = header.format.empty() ? "picture" : header.format + " picture";
    return "the size of the " + format + " '" + path + "' cannot be read from its header, so it is not decoded";
}

Picture readPicture(const std::string& path) {
    Picture p;
    // A folder's entry that is no regular file (a sub-folder or a named pipe
    // named as a picture) is not opened: opening a named pipe waits for a writer.
    p.refused = kvelta::platform::notAPictureFile(path);
    if (!p.refused.empty()) return p;
    const kvelta::platform::PictureHeader header = kvelta::platform::readPictureHeader(path);
    QuietStderr quiet;
    try {
        if (!cv::haveImageReader(path)) return p;
        p.refused = refusalOf(path, header);
        if (!p.refused.empty()) return p;
        if (header.format == "JPEG" || header.format == "PNG" || header.format == "Radiance HDR" ||
            header.format == "BMP" || header.format == "Netpbm" || header.format == "PFM") {
            std::vector<unsigned char> bytes;
            if (!kvelta::platform::readPictureFile(path, bytes, p.refused)) return p;
            p.damage = kvelta::platform::decodePicture(bytes);
            p.image = std::move(p.damage.image);
        } else {
            p.image = cv::imread(path, cv::IMREAD_COLOR);
        }
    } catch (const cv::Exception&) {
        // A picture the decoder refuses (a header it reads stating more
        // pixels than it takes): not a readable picture.
        p.image.release();
    }
    // The decoded size is the header's; checked again all the same.
    if (!p.image.empty() && !kvelta::platform::withinPictureLimit(p.image.size())) {
        p.refused = tooLargeText(path, p.image.size());
        p.image.release();
    }
    return p;
}

// Why a picture of a folder cannot be used, as one line; empty when it can.
// A picture too small to give a camera frame (a side below 2) is left out as
// the engine's folder camera leaves it out, in its words, so that it never
// becomes the folder's first picture, whose size the frames have.
std::string unusableText(const std::string& path, const Picture& p) {
    if (!p.refused.empty()) return p.refused;
    if (p.image.empty()) return kvelta::platform::unreadablePictureText(path, p.damage);
    if (kvelta::platform::cameraSizeOf(p.image.size()).empty())
        return "'" + path + "' is too small (" + std::to_string(p.image.cols) + " x " + std::to_string(p.image.rows) +
               " pixels)";
    return "";
}

// Checks the pictures of a folder (`paths`) from their headers before any
// frame is handed out, so that a folder the run would refuse gives no
// output: a picture over the size limit, or whose header says its decoding
// would take far more memory than its size. Nothing is decoded.
bool checkFolderHeaders(const std::vector<std::string>& paths, std::string& error) {
    for (const std::string& path : paths) {
        const kvelta::platform::PictureHeader read = kvelta::platform::readPictureHeader(path);
        if (read.size && !refusalOf(path, read).empty()) {
            error = refusalOf(path, read);
            return false;
        }
    }
    return true;
}

// The frame `held` back while opening, handed out once, then the frames
// `read` reads; false where `read` fails or gives an empty frame.
template <typename Read>
bool heldOrRead(cv::Mat& held, cv::Mat& frame, Read read) {
    if (!held.empty()) {
        frame = held;
        held.release();
        return true;
    }
    return read(frame) && !frame.empty();
}

// Frames of a video file, numbered and timed as FFmpeg decodes them, the
// damage FFmpeg finds said (platform/VideoFileReader.h). The frames after
// the first are decoded ahead, on a thread of the source's own, while the
// run works on the frame before: the decoder itself runs on one thread for
// small frames, where more of its own threads cost more CPU than they save.
// The image of the frame the run had before comes back with its next call
// and is decoded into again.
class VideoFileSource : public FrameSource {
public:
    ~VideoFileSource() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (ahead_.joinable()) ahead_.join();
    }
    bool open(const std::string& path, std::string& error) {
        {
            QuietStderr quiet;
            std::string why;
            if (!reader_.open(path, why)) {
                error = reader_.openFailure() == kvelta::platform::VideoFileReader::OpenFailure::NotAVideo
                            ? "'" + path + "' is neither a picture nor a video"
                            : why;
                return false;
            }
            Frame first;
            if (!reader_.read(first)) {
                const std::string damage = reader_.damage();
                error = "cannot read a frame of the video '" + path + "'" + (damage.empty() ? "" : ": " + damage);
                return false;
            }
            queue_.push_back(std::move(first));
        }
        fps_ = reader_.frameRate();
        count_ = reader_.knownFrameCount();
        size_ = queue_.front().image.size();
        kind_ = "video";
        path_ = path;
        files_ = {path};
        startDecodingAhead();
        return true;
    }
    bool next(cv::Mat& frame, std::string& error) override {
        Frame read;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
            if (queue_.empty()) {
                error = failure_.empty() ? reader_.damage() : failure_;
                return false;
            }
            read = std::move(queue_.front());
            queue_.pop_front();
            // The caller's frame before this one goes back to the decoding
            // thread, to be decoded into again, unless the caller still
            // holds it elsewhere.
            if (frame.u != nullptr && frame.u->refcount == 1 && spare_.size() <= kAhead)
                spare_.push_back(std::move(frame));
        }
        changed_.notify_all();
        // A frame keeps its own size: a video may change size part way
        // (frameSize() is the first frame's).
        frame = std::move(read.image);
        number_ = read.number;
        timeMs_ = read.timeMs;
        return true;
    }
    double timeStampMs() const override { return timeMs_; }
    long frameNumber() const override { return number_; }
    std::string lostText(long number) const override {
        std::lock_guard<std::mutex> lock(readerMutex_);
        return reader_.damageBelow(number);
    }
    bool cutShort() const override {
        std::lock_guard<std::mutex> lock(readerMutex_);
        return reader_.cutShort();
    }

private:
    using Frame = kvelta::platform::VideoFileReader::Frame;
    // Frames decoded ahead of the one the run takes.
    static constexpr std::size_t kAhead = 2;

    // The decoding thread takes no stop signal: they reach the main thread,
    // which looks at the stop between frames (StopSignal.h).
    void startDecodingAhead() {
        sigset_t stops;
        sigset_t held;
        sigemptyset(&stops);
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&stops, s);
        ::pthread_sigmask(SIG_BLOCK, &stops, &held);
        ahead_ = std::thread([this] { decodeAhead(); });
        ::pthread_sigmask(SIG_SETMASK, &held, nullptr);
    }
    void decodeAhead() {
        std::string failure;
        try {
            while (true) {
                Frame frame;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [&] { return stopping_ || queue_.size() < kAhead; });
                    if (stopping_) break;
                    // Decoded into a frame the run has handed back, where
                    // there is one.
                    if (!spare_.empty()) {
                        frame.image = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                bool read = false;
                {
                    std::lock_guard<std::mutex> lock(readerMutex_);
                    read = reader_.read(frame);
                }
                if (!read) break;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    queue_.push_back(std::move(frame));
                }
                changed_.notify_all();
            }
        } catch (const std::exception& e) {
            failure = "reading '" + path_ + "' failed: " + e.what();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            failure_ = failure;
        }
        changed_.notify_all();
    }

    // The reader: the decoding thread's while it runs; the damage it found
    // is read under readerMutex_.
    kvelta::platform::VideoFileReader reader_;
    mutable std::mutex readerMutex_;
    // The frames decoded ahead, and the end of the decoding.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Frame> queue_;
    // Images of frames the run is done with, for the decoding thread to
    // decode into: the frames' memory goes round instead of being taken
    // anew for every frame.
    std::vector<cv::Mat> spare_;
    bool ended_ = false;
    bool stopping_ = false;
    std::string failure_;
    std::thread ahead_;
    long number_ = -1;
    double timeMs_ = 0;
    std::string path_;
};

// One picture, or the pictures of a folder in its order (numbers in names
// compared as numbers, platform/PictureFolder.h), as the engine's folder
// camera reads them: the frames have the size of the folder's first usable
// picture; a picture that cannot be read, or is of another size (such as one
// its EXIF orientation turns otherwise), keeps its number and is left out,
// and one decoded from damaged data is handed out; both are noted, and said
// at the end. Time stamps as if the pictures came at 30 frames per second,
// each at its place in the folder.
class PictureSource : public FrameSource {
public:
    bool openOne(const std::string& path, Picture picture) {
        paths_ = {path};
        files_ = paths_;
        first_ = std::move(picture.image);
        size_ = first_.size();
        count_ = 1;
        kind_ = "picture";
        if (picture.damage.damaged) damage_.decodedFromDamage(0, path, picture.damage);
        return true;
    }
    bool openFolder(const std::string& folder, std::string& error) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Every name of a picture is one, also where it is no file to
            // read (left out as such, keeping its number).
            if (!name.empty() && name[0] != '.' && isPictureName(name)) paths_.push_back(it->path().string());
        }
        if (ec) {
            error = "cannot list the folder '" + folder + "'";
            return false;
        }
        std::sort(paths_.begin(), paths_.end(), kvelta::platform::pictureNameBefore);
        if (paths_.empty()) {
            error = "the folder '" + folder + "' holds no pictures";
            return false;
        }
        if (!checkFolderHeaders(paths_, error)) return false;
        damage_ = kvelta::platform::PictureDamage(folder);
        // The first picture that can be used; those before it are left out
        // as any later one would be.
        if (!nextUsable(first_)) {
            error = "none of the " + std::to_string(paths_.size()) + " pictures of the folder '" + folder +
                    "' can be used; the first: " + firstUnusable_;
            return false;
        }
        firstIndex_ = index_;
        index_ = -1;
        size_ = first_.size();
        count_ = static_cast<long>(paths_.size());
        kind_ = "pictures";
        files_ = paths_;
        return true;
    }
    bool next(cv::Mat& frame, std::string& error) override {
        if (!first_.empty()) {
            frame = first_;
            first_.release();
            index_ = firstIndex_;
            return true;
        }
        if (nextUsable(frame)) return true;
        error = damage_.text();
        return false;
    }
    double timeStampMs() const override { return index_ < 0 ? 0.0 : index_ * 1000.0 / fps_; }
    long frameNumber() const override { return index_; }
    std::string lostText(long number) const override { return damage_.text(number); }

private:
    // The next picture after index_ that can be used, index_ moved to it;
    // the pictures left out on the way noted. False at the end.
    bool nextUsable(cv::Mat& frame) {
        while (index_ + 1 < static_cast<long>(paths_.size())) {
            ++index_;
            const std::string& path = paths_[static_cast<std::size_t>(index_)];
            Picture p = readPicture(path);
            const std::string unusable = unusableText(path, p);
            if (!unusable.empty()) {
                if (firstUnusable_.empty()) firstUnusable_ = unusable;
                damage_.leftOut(index_, unusable);
                continue;
            }
            if (!size_.empty() && p.image.size() != size_) {
                damage_.leftOutForSize(index_, path, p.image.size(), size_);
                continue;
            }
            if (p.damage.damaged) damage_.decodedFromDamage(index_, path, p.damage);
            frame = std::move(p.image);
            return true;
        }
        return false;
    }

    std::vector<std::string> paths_;
    cv::Mat first_;
    long firstIndex_ = 0;
    long index_ = -1;
    std::string firstUnusable_;
    kvelta::platform::PictureDamage damage_;
};

// A camera read through Video4Linux; time stamps from a monotonic clock.
class CameraSource : public FrameSource {
public:
    bool open(int index, const std::string& name, std::string& error) {
        std::error_code ec;
        if (!fs::exists("/dev/video" + std::to_string(index), ec)) {
            error = "no camera " + name;
            return false;
        }
        {
            QuietStderr quiet;
            capture_.open(index, cv::CAP_V4L2);
        }
        if (!capture_.isOpened()) {
            error = "cannot open the camera " + name;
            return false;
        }
        if (!read(first_) || first_.empty()) {
            error = "the camera " + name + " gives no frames";
            return false;
        }
        const double fps = capture_.get(cv::CAP_PROP_FPS);
        if (std::isfinite(fps) && fps > 0.5 && fps < 1000) fps_ = fps;
        size_ = first_.size();
        live_ = true;
        kind_ = "camera";
        name_ = name;
        files_ = {"/dev/video" + std::to_string(index)};
        return true;
    }
    bool next(cv::Mat& frame, std::string& error) override {
        if (!heldOrRead(first_, frame, [this](cv::Mat& f) { return read(f); })) {
            error = "the camera " + name_ + " stopped giving frames";
            return false;
        }
        if (frame.size() != size_) {
            error = "the camera " + name_ + " changed its frame size to " + sizeText(frame.size());
            return false;
        }
        ++returned_;
        return true;
    }
    double timeStampMs() const override { return stampMs_; }
    long frameNumber() const override { return returned_ - 1; }

private:
    bool read(cv::Mat& frame) {
        QuietStderr quiet;
        const bool ok = capture_.read(frame);
        const double now = std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now().time_since_epoch()).count();
        if (start_ < 0) start_ = now;
        stampMs_ = std::max(stampMs_, now - start_);
        return ok;
    }
    cv::VideoCapture capture_;
    cv::Mat first_;
    std::string name_;
    double start_ = -1;
    double stampMs_ = 0;
    long returned_ = 0;  // frames `next` returned
};

// A camera named by /dev/videoN or by N alone; -1 for any other input.
int cameraIndex(const std::string& input) {
    static const std::regex device("^/dev/video([0-9]{1,4})$");
    static const std::regex index("^[0-9]{1,4}$");
    std::smatch m;
    if (std::regex_match(input, m, device)) return std::stoi(m[1].str());
    if (std::regex_match(input, index)) return std::stoi(input);
    return -1;
}

}  // namespace

std::unique_ptr<FrameSource> openFrameSource(const std::string& input, std::string& error) {
    configureDecoders();
    std::error_code ec;
    const int camera = cameraIndex(input);
    // A file or folder named like a camera index in the working folder wins.
    if (camera >= 0 && !(input.find('/') == std::string::npos && fs::exists(input, ec))) {
        auto source = std::make_unique<CameraSource>();
        if (!source->open(camera, input, error)) return nullptr;
        return source;
    }
    const fs::file_status status = fs::status(input, ec);
    if (ec || !fs::exists(status)) {
        error = "no such file or folder '" + input + "'";
        return nullptr;
    }
    if (fs::is_directory(status)) {
        auto source = std::make_unique<PictureSource>();
        if (!source->openFolder(input, error)) return nullptr;
        return source;
    }
    if (!fs::is_regular_file(status)) {
        error = "'" + input + "' is not a file, a folder or a camera";
        return nullptr;
    }
    {
        std::FILE* f = std::fopen(input.c_str(), "rb");
        if (f == nullptr) {
            error = "cannot open '" + input + "' for reading";
            return nullptr;
        }
        std::fclose(f);
    }
    if (fs::file_size(input, ec) == 0 || ec) {
        error = "'" + input + "' is empty";
        return nullptr;
    }
    // Named as a picture only: a stream of pictures (a motion-JPEG file, an
    // animated PNG under a video's name) is a video.
    bool pictureFormat = false;
    if (!kvelta::platform::pictureFormatOfName(input).empty()) {
        QuietStderr quiet;
        try {
            pictureFormat = cv::haveImageReader(input);
        } catch (const cv::Exception&) {
            pictureFormat = false;
        }
    }
    if (pictureFormat) {
        Picture picture = readPicture(input);
        if (!picture.refused.empty()) {
            error = picture.refused;
            return nullptr;
        }
        if (picture.image.empty()) {
            // In the words of a folder's picture the decoder gives nothing for.
            error = kvelta::platform::unreadablePictureText(input, picture.damage);
            return nullptr;
        }
        auto source = std::make_unique<PictureSource>();
        source->openOne(input, std::move(picture));
        return source;
    }
    // A file named as a picture that no picture decoder of this build takes
    // is said to be no such picture, not handed to the video decoder.
    const std::string named = kvelta::platform::pictureFormatOfName(input);
    if (!named.empty()) {
        error = "'" + input + "' is not a " + named + " picture, nor any picture this build reads";
        return nullptr;
    }
    auto source = std::make_unique<VideoFileSource>();
    if (!source->open(input, error)) return nullptr;
    return source;
}

std::string videoFramesText(long given, long listed, bool damaged) {
    const std::string frames = std::to_string(given) + (given == 1 ? " frame" : " frames");
    if (listed > given)
        return "gives " + std::to_string(given) + " of the " + std::to_string(listed) + " frames its index lists";
    return (damaged ? "gives " : "has ") + frames;
}

std::unique_ptr<FrameSource> openFileFrameSource(const std::string& input, std::string& error) {
    std::error_code ec;
    const fs::file_status status = fs::status(input, ec);
    if (fs::is_directory(status)) {
        error = "'" + input + "' is a folder, not a picture or video file";
        return nullptr;
    }
    if (!fs::exists(status)) {
        error = "no file '" + input + "'";
        return nullptr;
    }
    if (!fs::is_regular_file(status)) {
        error = "'" + input + "' is not a regular file";
        return nullptr;
    }
    return openFrameSource(input, error);
}

}  // namespace kvtrack
