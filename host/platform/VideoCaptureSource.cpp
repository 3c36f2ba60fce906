// VideoCaptureSource: a camera, a video file or a folder of pictures as the
// controller's frame source. A reading thread reads and converts frames; a
// delivering thread (the capture thread the controller's work runs on) takes
// them from a one-frame mailbox.
#include "FrameSource.h"

#include "CallbackScope.h"
#include "CameraFrame.h"
#include "CameraStandIn.h"
#include "HostClock.h"
#include "KveltaLog.h"
#include "PictureFolder.h"
#include "PictureHeader.h"
#include "QPEX.h"
#include "SerialLoops.h"
#include "VideoFileReader.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>

namespace kvelta::platform {

namespace fs = std::filesystem;

namespace {

// A camera named by /dev/videoN or by N alone; -1 for any other input. The
// patterns are never destroyed: a set-up under way when another thread exits
// may still read them while the process's static objects go.
int cameraIndex(const std::string& input) {
    static const std::regex& device = *new std::regex("^/dev/video([0-9]{1,4})$");
    static const std::regex& index = *new std::regex("^[0-9]{1,4}$");
    std::smatch m;
    if (std::regex_match(input, m, device)) return std::stoi(m[1].str());
    if (std::regex_match(input, index)) return std::stoi(input);
    return -1;
}

// One converted frame, owned. Its buffer is handed round between the
// reading thread, the mailbox and the delivering thread (swapped, never
// copied), and written over by the next conversion, so that frames of one
// size allocate nothing once each buffer has been used.
struct OwnedFrame {
    std::vector<uint8_t> data;
    PixelFormat format = PixelFormat::NV12;
    int width = 0;
    int height = 0;
    int64_t timeMs = 0;

    FrameView view() const {
        return format == PixelFormat::NV12 ? nv12View(data.data(), width, height, timeMs)
                                           : bgraView(data.data(), width, height, timeMs);
    }
};

// A frame read and converted, and its number in the input.
struct FrameSlot {
    OwnedFrame frame;
    long index = 0;
};

// The core takes camera frames of at most kQPEXMaxFrameSide a side, which a
// picture or video frame of kMaxPictureSide a side still gives (the camera
// layout cuts an odd last row or column, and only turns a picture, so both of
// its sides must fit).
bool overCoreLimit(cv::Size size) { return !withinPictureLimit(size); }

// When a paced file's frame at `fileMs` in the file is due: its distance in
// the file from the frame at `clockFileMs`, which the clock started with at
// `clockMs` (monotonic milliseconds). A frame before that one is due at
// once; the wait is bounded far past any video's pace (a year), so that no
// time of a file overflows the clock's arithmetic.
std::chrono::steady_clock::time_point dueTime(int64_t clockMs, int64_t clockFileMs, int64_t fileMs) {
    constexpr int64_t kLongestWaitMs = int64_t{365} * 24 * 3600 * 1000;
    const int64_t ahead = fileMs > clockFileMs ? std::min<uint64_t>(static_cast<uint64_t>(fileMs) -
                                                                        static_cast<uint64_t>(clockFileMs),
                                                                    kLongestWaitMs)
                                               : 0;
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs)) + std::chrono::milliseconds(ahead);
}

// The run whose reading or delivering thread the calling thread is (its
// address only), set as the thread starts; null on every other thread.
// Marks that go with the run's threads (a thread's id outlives it: the C
// library gives it to a thread made after it was joined). The run is kept
// among the source's stopped runs until its threads are joined, so the mark
// names it for as long as the thread runs, its last steps included (the
// source destroyed there with the callback it leaves, see the destructor).
thread_local const void* tReadingFor = nullptr;
thread_local const void* tDeliveringFor = nullptr;

// The pictures of the stand-in camera whose source CameraStandIn::make is
// making on this thread (null on any other): the source's constructor takes
// them, so that nothing of the stand-in shows in the source's interface.
thread_local CameraStandIn::Grab* tStandInGrab = nullptr;

std::string sizeText(cv::Size size) { return std::to_string(size.width) + " x " + std::to_string(size.height); }

// The picture over the limit, and which of its sides are.
std::string overLimitText(const std::string& name, cv::Size size) {
    const bool wide = size.width > kMaxPictureSide, tall = size.height > kMaxPictureSide;
    const char* const over = wide && tall ? "both sides are" : wide ? "its width is" : "its height is";
    return "'" + name + "' is " + sizeText(size) + " pixels, over the limit of " + std::to_string(kMaxPictureSide) +
           " pixels a side that the core takes: " + over + " over it";
}

// Why a picture whose header gives no size is not decoded: decoding it could
// take any memory and time. `format` is what its first bytes mark (empty
// when they mark none this module knows).
std::string unreadSizeText(const std::string& name, const std::string& format) {
    if (format == "DICOM") return "'" + name + "' is a DICOM picture, which is not read";
    return "the size of the " + (format.empty() ? std::string("picture") : format + " picture") + " '" + name +
           "' cannot be read from its header, so it is not decoded";
}

// True when OpenCV's picture decoders take the file (by its first bytes);
// the file is opened here first, so that OpenCV never says on standard error
// that it cannot open it.
// Joins the threads it is given when it goes (on every way out).
class JoinAll {
public:
    explicit JoinAll(std::vector<std::thread>& threads) : threads_(threads) {}
    ~JoinAll() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    JoinAll(const JoinAll&) = delete;
    JoinAll& operator=(const JoinAll&) = delete;

private:
    std::vector<std::thread>& threads_;
};

bool isPictureFile(const std::string& path) {
    {
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!file) return false;
    }
    try {
        return cv::haveImageReader(path);
    } catch (const cv::Exception&) {
        return false;
    }
}

// One picture of a folder (or the picture file given as the camera) as BGR
// (`picture.image`), or why it cannot be used. A folder's entry that is no
// regular file (a sub-folder or a named pipe named as a picture) is not
// opened. The size its header gives is checked before anything is decoded,
// and a picture whose header gives none is not decoded. The decoding says
// nothing on standard error of a JPEG's or a PNG's damage, nor hands a
// decoder a picture it would fail on (PictureFolder.h): `picture` tells of a
// picture decoded from damaged data, which is used, and of one cut short or
// damaged, which cannot be.
bool loadPicture(const std::string& path, DecodedPicture& picture, std::string& why) {
    picture = DecodedPicture{};
    why = notAPictureFile(path);
    if (!why.empty()) return false;
    const PictureHeader header = readPictureHeader(path);
    if (header.size && overCoreLimit(*header.size)) {
        why = overLimitText(path, *header.size);
        return false;
    }
    if (header.size && !header.unsafe.empty()) {
        why = "the " + header.format + " picture '" + path + "' is not decoded: " + header.unsafe +
              ", which would take far more memory than its size";
        return false;
    }
    std::vector<uchar> bytes;
    if (!readPictureFile(path, bytes, why)) return false;
    if (!header.size) {
        why = !header.format.empty() || isPictureFile(path) ? unreadSizeText(path, header.format)
                                                            : "'" + path + "' is not a readable picture";
        return false;
    }
    picture = decodePicture(bytes);
    const cv::Mat& frame = picture.image;
    if (frame.empty()) {
        why = unreadablePictureText(path, picture);
        return false;
    }
    if (overCoreLimit(frame.size())) {  // the header's size, checked again all the same
        why = overLimitText(path, frame.size());
        picture.image.release();
        return false;
    }
    if (cameraSizeOf(frame.size()).empty()) {
        why = "'" + path + "' is too small (" + sizeText(frame.size()) + " pixels)";
        picture.image.release();
        return false;
    }
    return true;
}

// The camera frame `camera` (BGR, any row stride) converted into `out`,
// whose buffer is written over (grown only when too small); `i420` is the
// NV12 conversion's working image, kept by the caller from frame to frame.
void convert(const cv::Mat& camera, PixelFormat format, OwnedFrame& out, cv::Mat& i420) {
    out.format = format;
    out.width = camera.cols;
    out.height = camera.rows;
    if (format == PixelFormat::BGRA) {
        out.data.resize(static_cast<std::size_t>(camera.cols) * static_cast<std::size_t>(camera.rows) * 4);
        cv::Mat bgra(camera.rows, camera.cols, CV_8UC4, out.data.data());
        // On this thread, not in OpenCV's pool (see SerialLoops.h).
        runWithSerialLoops([&] { cv::cvtColor(camera, bgra, cv::COLOR_BGR2BGRA); });
        return;
    }
    bgrToNv12(camera, out.data, i420);
}

}  // namespace

struct KVELTA_LOCAL VideoCaptureSource::Impl {
    // The input (the reading thread, and requests from the controller).
    std::mutex inputMutex;
    cv::VideoCapture capture;
    std::vector<std::string> pictures;  // a folder's files, in its order (pictureNameBefore)
    std::size_t nextPicture = 0;
    cv::Mat held;                       // the frame read while opening
    long index = -1;                    // frames read so far - 1
    // A video file (read by the reading thread once opened), and the number
    // and time in the video of the frame read last.
    VideoFileReader video;
    long number = -1;
    double timeMs = 0;

    // A camera's pictures from a function instead of a device (the
    // project's tests, CameraStandIn); set before open().
    std::function<bool(cv::Mat&)> grab;

    // The mailbox between the reading and the delivering thread, and the
    // runs' flags (Run).
    std::mutex mailMutex;
    std::condition_variable mailChanged;
    bool full = false;
    OwnedFrame mail;
    // A file's or folder's frame read and converted when the source was
    // stopped, before it reached the mailbox: the first after the next
    // start, so that a pause loses no frame (as the mailbox's is kept).
    bool pendingHeld = false;
    OwnedFrame pending;
    long pendingIndex = 0;

    bool saidFps = false;
    bool saidSize = false;

    // Called once a file or folder has delivered its last frame.
    std::function<void()> onEnd;

    // What the runs' threads report (read by the source's getters).
    std::atomic<PixelFormat> format{PixelFormat::NV12};
    std::atomic<bool> finished{false};
    std::atomic<long> framesRead{0};
    std::atomic<long> framesDropped{0};

    // The runs (under runMutex, never held while a thread is joined or
    // waited for): the one in progress, and those stopped whose threads
    // still work or are still to be joined.
    std::mutex runMutex;
    std::shared_ptr<Run> current;
    std::vector<std::shared_ptr<Run>> stopped;

    bool enterRun(Run& run);
    void leaveRun(Run& run, bool reader);
    bool runEnded(const Run& run) const;
    // A run's two threads: reading and converting the input's frames into
    // the mailbox, and handing them from there to the callback.
    // (Static: their locals name what the record's fields name.)
    static void readerMain(Impl& in, Run& run);
    static void deliveryMain(Impl& in, Run& run, const FrameCallback& onFrame);
    // Ends the run in progress; with `wait`, joins the threads of every
    // stopped run (VideoCaptureSource::stop).
    void stopRuns(bool wait);
    // Under runMutex: the threads of the stopped runs that have ended (each
    // past its last callback), taken out with their runs, for the caller to
    // join with no lock held; never the calling thread.
    std::vector<std::thread> takeEndedThreadsLocked();
    // Under runMutex and mailMutex: forgets the runs that ended and whose
    // threads were taken to be joined.
    void forgetJoinedRunsLocked();

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    // The last holder of the record is the source or the last of its
    // threads to end: every other thread has left its run by then and is
    // joined at once; the thread this runs on is let go.
    ~Impl();

    // The pictures left out or decoded from damaged data (reading thread,
    // and open()), by frame number; read by error().
    mutable std::mutex skipMutex;
    PictureDamage pictureDamage;
    // Under inputMutex: why the first picture left out was, and the size of
    // the folder's first usable picture, which every frame of the folder has.
    std::string firstSkip;
    cv::Size pictureSize;
    // The damage found in a video so far (reading thread; read by error()).
    std::string damage;

    // Says each piece of damage the video's reading found since the last
    // call, as it is found, and keeps the whole for error(); at the end of
    // the video also the data ending before its container's index. The
    // whole is made again only when a piece was found, or at the end.
    void noteDamage(bool atEnd) {
        const std::vector<std::string> found = video.newDamage();
        for (const std::string& line : found) KVLogf(KVLogWarning, "%s", line.c_str());
        if (found.empty() && !atEnd) return;
        const std::string now = video.damage();
        {
            std::lock_guard<std::mutex> lock(skipMutex);
            damage = now;
        }
        if (atEnd && video.cutShort()) KVLogf(KVLogWarning, "%s", now.c_str());
    }

    // Notes a picture left out or decoded from damaged data in pictureDamage
    // (`note` does, giving the line that says it), for error(), and says it
    // through the log as it is found.
    void notePicture(const std::function<std::string(PictureDamage&)>& note) {
        std::string line;
        {
            std::lock_guard<std::mutex> lock(skipMutex);
            line = note(pictureDamage);
        }
        KVLogf(KVLogWarning, "%s", line.c_str());
    }

    // The next usable picture of the folder as BGR, its number (its place in
    // the folder) in `number`, leaving out (and noting) those that cannot be
    // used: a picture that cannot be read, and one of another size than the
    // folder's first usable picture (such as one its EXIF orientation turns
    // otherwise); false at the folder's end. A picture decoded from damaged
    // data is used, and noted.
    bool nextUsablePicture(cv::Mat& frame) {
        while (nextPicture < pictures.size()) {
            const long at = static_cast<long>(nextPicture);
            const std::string& path = pictures[nextPicture++];
            std::string why;
            DecodedPicture picture;
            if (!loadPicture(path, picture, why)) {
                if (firstSkip.empty()) firstSkip = why;
                notePicture([&](PictureDamage& d) { return d.leftOut(at, why); });
                continue;
            }
            frame = std::move(picture.image);
            if (pictureSize.empty()) pictureSize = frame.size();
            if (frame.size() != pictureSize) {
                notePicture([&](PictureDamage& d) { return d.leftOutForSize(at, path, frame.size(), pictureSize); });
                continue;
            }
            if (picture.damaged) notePicture([&](PictureDamage& d) { return d.decodedFromDamage(at, path, picture); });
            number = at;
            return true;
        }
        return false;
    }

    // The next picture of the input as BGR; false at its end. A video's
    // frame is decoded into `frame`'s pixels where they can be reused
    // (VideoFileReader::read).
    bool read(cv::Mat& frame) {
        std::lock_guard<std::mutex> lock(inputMutex);
        if (!held.empty()) {
            frame = held;
            held.release();
            return true;
        }
        if (!pictures.empty()) return nextUsablePicture(frame);
        if (video.isOpen()) {
            VideoFileReader::Frame f;
            f.image = std::move(frame);
            const bool read = video.read(f);
            frame = std::move(f.image);
            if (!read) return false;
            number = f.number;
            timeMs = f.timeMs;
            return true;
        }
        if (grab) return grab(frame) && !frame.empty();
        return capture.read(frame) && !frame.empty();
    }
};

// One run of the source, from a start() to the stop() that ends it: its two
// threads, whether they are to stop, what it reads the input as (fixed once
// the source is open), and the runs before it still at work when it started,
// which its threads wait for.
struct KVELTA_LOCAL VideoCaptureSource::Run {
    bool live = false;               // a camera: late frames drop, stale ones go at a start
    bool processEveryFrame = false;  // a file or folder handed over frame by frame, none dropped
    double fps = 30.0;               // a folder's pace (its pictures' times)
    // Under Impl::mailMutex.
    bool stopping = false;
    bool ended = false;  // the reading thread met the input's end
    bool begun = false;  // one of its threads is past the wait for the runs before
    bool readerDone = false;
    bool deliveryDone = false;
    std::vector<std::shared_ptr<Run>> before;  // emptied once begun
    // Under Impl::runMutex. A thread object is moved out by the stop() that
    // joins it. `awaited` counts the stops from threads outside every
    // callback that are joining its threads, which wait for its last
    // callback.
    std::thread reader;
    std::thread delivery;
    int awaited = 0;
};

bool VideoCaptureSource::Impl::runEnded(const Run& run) const { return run.readerDone && run.deliveryDone; }

// First thing on each of a run's threads: waits until every run before it
// has ended (a thread stopped from inside its callback may still be in it,
// and a reading thread let go may still mail), so that two runs never read
// or deliver at once. The first of its threads past the wait drops a
// camera's frames from before the stop (stale); a file's and a folder's stay
// to come first. False when the run was stopped before its turn.
bool VideoCaptureSource::Impl::enterRun(Run& run) {
    std::unique_lock<std::mutex> lock(mailMutex);
    mailChanged.wait(lock, [&] {
        return run.stopping || run.begun ||
               std::all_of(run.before.begin(), run.before.end(),
                           [this](const std::shared_ptr<Run>& r) { return runEnded(*r); });
    });
    if (run.stopping) return false;
    if (!run.begun) {
        run.begun = true;
        run.before.clear();
        if (run.live) {
            full = false;
            pendingHeld = false;
        }
    }
    return true;
}

// Last thing on each of a run's threads.
void VideoCaptureSource::Impl::leaveRun(Run& run, bool reader) {
    {
        std::lock_guard<std::mutex> lock(mailMutex);
        (reader ? run.readerDone : run.deliveryDone) = true;
    }
    mailChanged.notify_all();
}

VideoCaptureSource::VideoCaptureSource(std::string input, bool processEveryFrame)
    : input_(std::move(input)), processEveryFrame_(processEveryFrame), impl_(std::make_shared<Impl>()) {
    if (tStandInGrab != nullptr) impl_->grab = std::move(*tStandInGrab);
}

// From a thread outside every callback the runs' threads are joined here;
// from inside one (the owner destroyed from a callback) they are not waited
// for: they hold the record they work on and end by themselves.
VideoCaptureSource::~VideoCaptureSource() { stop(); }

VideoCaptureSource::Impl::~Impl() {
    for (const std::shared_ptr<Run>& run : stopped) {
        for (std::thread* t : {&run->reader, &run->delivery}) {
            if (!t->joinable()) continue;
            if (t->get_id() == std::this_thread::get_id()) t->detach();
            else t->join();
        }
    }
}

bool VideoCaptureSource::open(std::string& error) {
    Impl& in = *impl_;
    std::lock_guard<std::mutex> lock(in.inputMutex);
    std::error_code ec;
    const int camera = cameraIndex(input_);
    if (in.grab) {
        live_ = true;  // read as a camera is, its pictures from the function
        if (!in.grab(in.held) || in.held.empty()) {
            error = "the camera '" + input_ + "' gives no frames";
            return false;
        }
    } else if (camera >= 0 && !(input_.find('/') == std::string::npos && fs::exists(input_, ec))) {
        live_ = true;  // a camera, even one that does not open: it never ends as a file does
        if (!fs::exists("/dev/video" + std::to_string(camera), ec)) {
            error = "no camera /dev/video" + std::to_string(camera);
            return false;
        }
        if (!in.capture.open(camera, cv::CAP_V4L2) || !in.capture.read(in.held) || in.held.empty()) {
            error = "the camera /dev/video" + std::to_string(camera) + " gives no frames";
            return false;
        }
    } else if (fs::is_directory(input_, ec)) {
        std::error_code listError;
        for (fs::directory_iterator it(input_, listError), end; !listError && it != end; it.increment(listError)) {
            // Hidden names (a desktop's "._frame.jpg" beside each picture) are no pictures of the folder;
            // every other name of a picture is one, also where it is no file to read (left out as such).
            const std::string name = it->path().filename().string();
            if (!name.empty() && name[0] != '.' && isPictureName(name)) in.pictures.push_back(it->path().string());
        }
        if (listError) {
            error = "the folder '" + input_ + "' cannot be read: " + listError.message();
            in.pictures.clear();
            return false;
        }
        // In a person's order: numbers in the names compared as numbers.
        std::sort(in.pictures.begin(), in.pictures.end(), pictureNameBefore);
        if (in.pictures.empty()) {
            error = "the folder '" + input_ + "' holds no pictures";
            return false;
        }
        fps_ = 30.0;
        in.pictureDamage = PictureDamage(input_);
        // The first picture that can be used; those before it are left out
        // as any later one would be.
        if (!in.nextUsablePicture(in.held)) {
            error = "none of the " + std::to_string(in.pictures.size()) + " pictures of the folder '" + input_ +
                    "' can be used; the first: " + in.firstSkip;
            return false;
        }
    } else if (fs::is_regular_file(input_, ec) && !pictureFormatOfName(input_).empty() && isPictureFile(input_)) {
        // A picture file is read as a folder's pictures are, by the decoder
        // the tools use, its size checked from its header first: one frame,
        // then the end. Named as a picture only: a stream of pictures (a
        // motion-JPEG file, an animated PNG under a video's name) is a video.
        fps_ = 30.0;
        DecodedPicture picture;
        if (!loadPicture(input_, picture, error)) return false;
        in.held = std::move(picture.image);
        in.pictures = {input_};
        in.nextPicture = 1;
        in.number = 0;
        if (picture.damaged) in.notePicture([&](PictureDamage& d) { return d.decodedFromDamage(0, input_, picture); });
    } else if (fs::is_regular_file(input_, ec)) {
        std::string why;
        VideoFileReader::Frame first;
        if (!in.video.open(input_, why) || !in.video.read(first)) {
            const std::string named = pictureFormatOfName(input_);
            if (in.video.openFailure() == VideoFileReader::OpenFailure::OverLimit)
                error = "the frames of '" + input_ + "' are " + sizeText(in.video.oversize()) +
                        " pixels, over the limit of " + std::to_string(kMaxPictureSide) +
                        " pixels a side that the core takes";
            else if (in.video.openFailure() == VideoFileReader::OpenFailure::Decoder ||
                     in.video.openFailure() == VideoFileReader::OpenFailure::IndexMissing)
                error = why;
            // A video that opened and gave no frame, with what its reading
            // found (a file cut short before its first frame), as the tools
            // say it.
            else if (in.video.isOpen() && !in.video.damage().empty())
                error = "cannot read a frame of the video '" + input_ + "': " + in.video.damage();
            else error = named.empty() ? "'" + input_ + "' is not a video"
                                       : "'" + input_ + "' is not a " + named + " picture, nor a video";
            in.video = VideoFileReader();
            return false;
        }
        in.held = std::move(first.image);
        in.number = first.number;
        in.timeMs = first.timeMs;
        fps_ = in.video.frameRate();
    } else {
        error = "no camera, video or picture folder '" + input_ + "'";
        return false;
    }
    const cv::Size frames = cameraSizeOf(in.held.size());
    if (frames.empty()) {
        error = "the frames of '" + input_ + "' are too small";
        return false;
    }
    portrait_ = isPortrait(in.held.size());
    frameSize_ = KVSize_<int>(frames.width, frames.height);
    return true;
}

void VideoCaptureSource::start(FrameCallback onFrame) {
    if (!onFrame) return;
    // The threads hold the record they work on, never this object: the
    // source may go (from a callback) while they end.
    const std::shared_ptr<Impl> in = impl_;
    // Runs stopped from inside a callback are not joined by their stop; the
    // next start joins those that have ended, so pauses made from callbacks
    // leave no threads behind. Joined last, with no lock held.
    std::vector<std::thread> ended;
    const JoinAll joinEnded(ended);
    std::lock_guard<std::mutex> lock(in->runMutex);
    ended = in->takeEndedThreadsLocked();
    if (in->current) return;
    // From a callback that a stop() on a thread outside every callback is
    // waiting for: that stop is the later word.
    if (std::any_of(in->stopped.begin(), in->stopped.end(), [](const std::shared_ptr<Run>& r) {
            return r.get() == tDeliveringFor && r->awaited > 0;
        }))
        return;
    const auto run = std::make_shared<Run>();
    run->live = live_;
    run->processEveryFrame = processEveryFrame_;
    run->fps = fps_;
    {
        std::lock_guard<std::mutex> mail(in->mailMutex);
        for (const std::shared_ptr<Run>& r : in->stopped)
            if (!in->runEnded(*r)) run->before.push_back(r);
    }
    in->finished.store(false);
    running_.store(true);
    // The run is in progress before its threads are made: one that could
    // not be made leaves a run that stop() ends.
    in->current = run;
    try {
        run->reader = std::thread([in, run] {
            tReadingFor = run.get();
            if (in->enterRun(*run)) Impl::readerMain(*in, *run);
            in->leaveRun(*run, true);
        });
        run->delivery = std::thread([in, run, onFrame = std::move(onFrame)] {
            tDeliveringFor = run.get();
            if (in->enterRun(*run)) Impl::deliveryMain(*in, *run, onFrame);
            in->leaveRun(*run, false);
        });
    } catch (...) {
        std::lock_guard<std::mutex> mail(in->mailMutex);
        run->readerDone = run->readerDone || !run->reader.joinable();
        run->deliveryDone = true;
        throw;
    }
}

void VideoCaptureSource::Impl::forgetJoinedRunsLocked() {
    stopped.erase(std::remove_if(stopped.begin(), stopped.end(),
                                 [this](const std::shared_ptr<Run>& r) {
                                     return runEnded(*r) && !r->reader.joinable() && !r->delivery.joinable();
                                 }),
                  stopped.end());
}

std::vector<std::thread> VideoCaptureSource::Impl::takeEndedThreadsLocked() {
    std::vector<std::thread> threads;
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> mailLock(mailMutex);
    for (const std::shared_ptr<Run>& run : stopped) {
        if (!runEnded(*run)) continue;
        for (std::thread* t : {&run->reader, &run->delivery})
            if (t->joinable() && t->get_id() != self) threads.push_back(std::move(*t));
    }
    forgetJoinedRunsLocked();
    return threads;
}

// A stop waits (or not) by the rule of CallbackScope.h: from a thread
// outside every callback it joins the threads of every stopped run, and so
// returns once each run's last callback has returned, whatever that callback
// does meanwhile (while it waits, a start from that callback does nothing:
// the stop is the later word); from inside a callback (a frame callback that
// pauses the source, a delegate call on a loop) it ends the run and waits for
// nothing, leaving the threads to a later stop(), or to the last holder of
// the source's record. A thread is never joined from itself; stopped from
// the reading thread (exit() called in a log handler there runs the
// process's exit hooks on it), that thread is let go for good: it is inside
// exit() and does not come back.
void VideoCaptureSource::stop() {
    running_.store(false);
    // Held here: the end of a thread joined below may destroy this object
    // (its owner left to the callback that ends there), never the record.
    const std::shared_ptr<Impl> in = impl_;
    in->stopRuns(!insideCallback());
}

void VideoCaptureSource::Impl::stopRuns(bool wait) {
    std::vector<std::thread> joins;
    std::vector<std::shared_ptr<Run>> awaited;
    {
        std::lock_guard<std::mutex> lock(runMutex);
        if (current) {
            {
                std::lock_guard<std::mutex> mailLock(mailMutex);
                current->stopping = true;
            }
            stopped.push_back(std::move(current));
            current.reset();
        }
        for (const std::shared_ptr<Run>& run : stopped) {
            if (run.get() == tReadingFor) {
                if (run->reader.joinable()) run->reader.detach();
                if (wait && run->delivery.joinable()) joins.push_back(std::move(run->delivery));
                continue;
            }
            if (!wait) continue;
            if (run.get() == tDeliveringFor) {
                // The delivering thread past its callbacks (the source goes
                // with the last of them): its reading thread only.
                if (run->reader.joinable()) joins.push_back(std::move(run->reader));
                continue;
            }
            // A delivering thread another stop took is waited for through
            // the run: its last callback has returned once it left the run.
            if (run->reader.joinable()) joins.push_back(std::move(run->reader));
            if (run->delivery.joinable()) joins.push_back(std::move(run->delivery));
            awaited.push_back(run);
            ++run->awaited;
        }
    }
    mailChanged.notify_all();
    if (!wait) return;
    // With no lock held: a callback waited for may start or stop the source.
    for (std::thread& t : joins) t.join();
    {
        std::unique_lock<std::mutex> mailLock(mailMutex);
        mailChanged.wait(mailLock, [&] {
            return std::all_of(awaited.begin(), awaited.end(),
                               [](const std::shared_ptr<Run>& r) { return r->deliveryDone; });
        });
    }
    // The runs that ended and were joined are forgotten.
    std::lock_guard<std::mutex> lock(runMutex);
    for (const std::shared_ptr<Run>& run : awaited) --run->awaited;
    std::lock_guard<std::mutex> mailLock(mailMutex);
    forgetJoinedRunsLocked();
}

void VideoCaptureSource::Impl::readerMain(Impl& in, Run& run) {
    FrameSlot slot;
    // The next frame of the input, read and converted, with its number (a
    // video's own, else the count of frames read); false at the input's end.
    // The frame read last, the turned layout of a portrait one and the NV12
    // conversion's working image: kept from frame to frame, written over.
    cv::Mat bgr;
    cv::Mat turned;
    cv::Mat i420;
    const auto readNext = [&](FrameSlot& next) {
        while (true) {
            if (!in.read(bgr)) return false;
            const int64_t readMs = monotonicMs();
            long number = 0;
            double timeMs = 0;
            {
                std::lock_guard<std::mutex> lock(in.inputMutex);
                ++in.index;
                // A video's frame has its number and time in the video, as
                // FFmpeg counts and times it; a folder's picture its place
                // in the folder (one left out keeps its number and time).
                const bool video = in.video.isOpen();
                number = video || !in.pictures.empty() ? in.number : in.index;
                timeMs = video ? in.timeMs : static_cast<double>(number) * 1000.0 / run.fps;
            }
            in.framesRead.fetch_add(1);
            if (!run.live && in.video.isOpen()) in.noteDamage(false);
            const cv::Mat camera = cameraLayoutView(bgr, turned);
            if (camera.empty()) continue;
            convert(camera, in.format.load(), next.frame, i420);
            // A camera's frames carry their capture time; a file's its
            // position.
            next.frame.timeMs = run.live ? readMs : std::llround(timeMs);
            next.index = number;
            return true;
        }
    };
    bool have = false;  // `slot` holds a frame still to be mailed
    // A file's frame read before the last stop comes first; the mailbox's
    // own, kept across the stop, is taken before anything new is mailed.
    {
        std::unique_lock<std::mutex> lock(in.mailMutex);
        if (in.pendingHeld) {
            std::swap(slot.frame, in.pending);
            slot.index = in.pendingIndex;
            in.pendingHeld = false;
            have = true;
        }
    }
    // Keeps the frame not mailed for the next start (a file's or folder's).
    // Called with the mailbox's lock held.
    const auto keep = [&] {
        if (!have || run.live) return;
        std::swap(in.pending, slot.frame);
        in.pendingIndex = slot.index;
        in.pendingHeld = true;
    };
    // A paced file's clock: it starts when the consumer takes the first frame
    // after start(), which is therefore never dropped however late the
    // consumer comes to it; each later frame is due its distance in time in
    // the file after that one (a video's times continue one frame period on
    // where they break, so a file plays in about its decoded length).
    const bool paced = !run.live && !run.processEveryFrame;
    bool clockStarted = false;
    int64_t clockMs = 0;
    int64_t clockFileMs = 0;  // the file time of the frame the clock started with
    while (true) {
        {
            std::unique_lock<std::mutex> lock(in.mailMutex);
            if (run.stopping) {
                keep();
                return;
            }
        }
        if (!have) {
            if (!readNext(slot)) break;
            have = true;
        }

        std::unique_lock<std::mutex> lock(in.mailMutex);
        if (!run.live) {
            // Every frame of a file goes through the mailbox in turn when
            // processed in full, and the first after a start once the one
            // kept across the stop has been taken.
            if (run.processEveryFrame || !clockStarted) {
                in.mailChanged.wait(lock, [&] { return run.stopping || !in.full; });
                if (run.stopping) {
                    keep();
                    return;
                }
            }
        }
        if (paced && clockStarted) {
            // Played at its own pace: wait until the frame is due.
            const auto due = dueTime(clockMs, clockFileMs, slot.frame.timeMs);
            if (in.mailChanged.wait_until(lock, due, [&] { return run.stopping; })) {
                keep();
                return;
            }
        }
        if (in.full) in.framesDropped.fetch_add(1);  // the consumer is late: the older frame goes
        const int64_t mailedFileMs = slot.frame.timeMs;
        std::swap(in.mail, slot.frame);
        in.full = true;
        have = false;
        lock.unlock();
        in.mailChanged.notify_all();
        if (paced && !clockStarted) {
            lock.lock();
            in.mailChanged.wait(lock, [&] { return run.stopping || !in.full; });
            if (run.stopping) return;
            clockStarted = true;
            clockMs = monotonicMs();
            clockFileMs = mailedFileMs;
        }
    }
    if (!run.live && in.video.isOpen()) in.noteDamage(true);
    {
        std::lock_guard<std::mutex> lock(in.mailMutex);
        run.ended = true;
    }
    in.mailChanged.notify_all();
}

// The callback and the end handler run as callbacks of the library
// (CallbackScope.h): the calls they make wait for no other callback.
void VideoCaptureSource::Impl::deliveryMain(Impl& in, Run& run, const FrameCallback& onFrame) {
    OwnedFrame frame;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(in.mailMutex);
            in.mailChanged.wait(lock, [&] { return run.stopping || in.full || run.ended; });
            if (run.stopping) return;
            if (!in.full) {  // ended, mailbox empty
                in.finished.store(true);
                const std::function<void()> onEnd = in.onEnd;
                lock.unlock();
                if (onEnd) {
                    const CallbackScope scope;
                    onEnd();
                }
                return;
            }
            std::swap(frame, in.mail);
            in.full = false;
        }
        in.mailChanged.notify_all();
        const CallbackScope scope;
        onFrame(frame.view());
    }
}

std::unique_ptr<VideoCaptureSource> CameraStandIn::make(std::string name, Grab grab) {
    struct Handover {
        explicit Handover(Grab& g) { tStandInGrab = &g; }
        ~Handover() { tStandInGrab = nullptr; }
        Handover(const Handover&) = delete;
        Handover& operator=(const Handover&) = delete;
    } handover(grab);
    return std::make_unique<VideoCaptureSource>(std::move(name));
}

bool VideoCaptureSource::setFrameRate(int fps) {
    std::lock_guard<std::mutex> lock(impl_->inputMutex);
    bool taken = false;
    if (live_ && fps > 0) {
        impl_->capture.set(cv::CAP_PROP_FPS, fps);
        taken = std::lround(impl_->capture.get(cv::CAP_PROP_FPS)) == fps;
    }
    if (!taken && !impl_->saidFps) {
        impl_->saidFps = true;
        if (live_) KVLogf(KVLogInfo, "the camera %s does not take %d frames a second", input_.c_str(), fps);
        else KVLogf(KVLogInfo, "'%s' plays at its own frame rate (%.2f); frame-rate requests are ignored",
                    input_.c_str(), fps_);
    }
    return taken;
}

bool VideoCaptureSource::setResolution(int width, int height) {
    std::lock_guard<std::mutex> lock(impl_->inputMutex);
    bool taken = false;
    if (live_ && width > 0 && height > 0) {
        impl_->capture.set(cv::CAP_PROP_FRAME_WIDTH, width);
        impl_->capture.set(cv::CAP_PROP_FRAME_HEIGHT, height);
        taken = std::lround(impl_->capture.get(cv::CAP_PROP_FRAME_WIDTH)) == width &&
                std::lround(impl_->capture.get(cv::CAP_PROP_FRAME_HEIGHT)) == height;
    }
    if (!taken && !impl_->saidSize) {
        impl_->saidSize = true;
        if (live_) KVLogf(KVLogInfo, "the camera %s does not take %dx%d frames", input_.c_str(), width, height);
        else KVLogf(KVLogInfo, "'%s' keeps its own frame size; size requests are ignored", input_.c_str());
    }
    return taken;
}

void VideoCaptureSource::setEndHandler(std::function<void()> onEnd) {
    // Read by the delivering thread, which runs only between start and stop.
    std::lock_guard<std::mutex> lock(impl_->mailMutex);
    impl_->onEnd = std::move(onEnd);
}

void VideoCaptureSource::setFormat(PixelFormat format) { impl_->format.store(format); }
bool VideoCaptureSource::finished() const { return impl_->finished.load(); }
long VideoCaptureSource::framesRead() const { return impl_->framesRead.load(); }
long VideoCaptureSource::framesDropped() const { return impl_->framesDropped.load(); }

std::string VideoCaptureSource::error() const {
    const Impl& in = *impl_;
    std::lock_guard<std::mutex> lock(in.skipMutex);
    if (!in.damage.empty()) return in.damage;
    return in.pictureDamage.text();
}

}  // namespace kvelta::platform
