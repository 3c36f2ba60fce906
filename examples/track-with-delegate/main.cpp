// Eye tracking in an application with kvelta, in one file.
//
// The engine (KVeltaEngine) runs the camera and the tracking; the
// application receives the results through a delegate: a class derived from
// kveltaDelegate that overrides the callbacks it needs (the others do
// nothing). Callbacks arrive on the engine's own event-loop thread, in frame
// order, so anything they share with the rest of the program needs a lock or
// an atomic, as below.
//
//   track-with-delegate [CAMERA] [SECONDS]
//
// CAMERA: "0" or "/dev/video0" for a webcam, or a video file or folder of
// pictures standing in for one (default "0"). SECONDS: how long to track at
// most (default 10); a video file or folder ends sooner, at its end, which
// the engine reports after the callbacks of its last frame.
#include <kvelta/KVeltaEngine.h>
#include <kvelta/KveltaLog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// What this application wants to hear about.
class PrintingDelegate : public kveltaDelegate {
public:
    std::atomic<int> trackedFrames{0};

    void KVStateChangeUpdate(int code) override {
        const char* what = code == KVStateEyesDetected      ? "eyes detected"
                           : code == KVStateDetectionFailed ? "detection failed"
                                                            : "tracking lost";
        std::printf("state: %s\n", what);
    }

    // Sent when the eyes are detected (enableDistanceBetweenEyes): both
    // irises in display points ((kQPEXNoEye, kQPEXNoEye) for an eye without
    // a position), and the distance between the eyes in cm once the library
    // measures it (-1 until then).
    void KVDistanceBetweenEyes(double distanceCm, double, double, KVPoint_<double> leftIris,
                               KVPoint_<double> rightIris) override {
        std::printf("detected irises at %s and %s on the display", point(leftIris).c_str(), point(rightIris).c_str());
        if (distanceCm > 0) std::printf(", eyes %.1f cm apart", distanceCm);
        std::printf("\n");
    }

    // Every tracked frame: the per-eye status, the irises in the pixels of
    // the camera's own frame (frame.eyes: "left" is the person's left eye)
    // and the values switched on.
    void KVDataUpdate(int, const KVHeadData& head, const KVFrameData& frame) override {
        const int n = ++trackedFrames;
        if (n % 25 == 0) {
            const QPEXEye& left = frame.eyes.left;
            const QPEXEye& right = frame.eyes.right;
            std::printf("frame %d: eyes %s/%s, irises at (%.1f, %.1f) and (%.1f, %.1f) px, head moved (%.2f, %.2f) cm\n",
                        n, left.found ? "found" : "not found", right.found ? "found" : "not found", left.centre.x,
                        left.centre.y, right.centre.x, right.centre.y, head.headMovementX, head.headMovementY);
        }
    }

    void KVBlinkUpdate(int) override { std::printf("blink\n"); }

    // A video file or folder of pictures has ended: every frame's callbacks
    // came before this one.
    void KVStreamEnded() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        endChanged_.notify_all();
    }

    // Waits for the end of the stream, at most `limit`; true when it came.
    bool waitForEnd(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return endChanged_.wait_for(lock, limit, [this] { return ended_; });
    }

private:
    static std::string point(KVPoint_<double> p) {
        if (p.x == kQPEXNoEye && p.y == kQPEXNoEye) return "(no position)";
        char text[64];
        std::snprintf(text, sizeof text, "(%.0f, %.0f)", p.x, p.y);
        return text;
    }

    std::mutex mutex_;
    std::condition_variable endChanged_;
    bool ended_ = false;
};

// The library's own warnings (a picture skipped, camera frames refused) on
// standard error: the library leaves the printing to its host.
void printLibraryMessage(KVLogLevel level, const char* message, void*) {
    if (level >= KVLogWarning) std::fprintf(stderr, "kvelta: %s\n", message);
}

}  // namespace

int main(int argc, char** argv) {
    KVSetLogHandler(printLibraryMessage, nullptr);
    KVeltaEngineOptions options;
    options.config.camera = argc > 1 ? argv[1] : "0";
    options.config.processEveryFrame = true;  // a file: every frame, none dropped
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    // The delegate first: it must outlive the engine that calls it.
    PrintingDelegate delegate;
    // Camera mode: the engine opens the camera and sets the tracker up.
    KVeltaEngine engine(std::move(options));
    if (!engine.ok()) {
        std::fprintf(stderr, "track-with-delegate: %s\n", engine.error().c_str());
        return 1;
    }
    engine.setDelegate(&delegate);

    // Switch on what the delegate wants, then start: detection on the next
    // frame, and again by itself after a loss (true).
    engine.enableDistanceBetweenEyes(true);
    engine.enableHeadMovement(true);
    engine.enableBlink(true);
    engine.enableJoystick(true);
    engine.start(true);

    if (delegate.waitForEnd(std::chrono::seconds(seconds))) std::printf("end of the stream\n");
    // Frames the engine lost on the way (refused, skipped) are in error().
    if (!engine.ok()) std::fprintf(stderr, "track-with-delegate: %s\n", engine.error().c_str());

    // Getters can be polled from any thread too (the joystick is -100..100
    // per axis, smoothed by the engine's display link).
    std::printf("%d tracked frames, last state %d, joystick (%d, %d), %s\n", delegate.trackedFrames.load(),
                engine.getState(), engine.getJoystickX(), engine.getJoystickY(), KVeltaEngine::getVersion().c_str());
    engine.stop();
    // Leaving main destroys the engine (its destructor stops the camera and
    // joins its threads: no callback after it), then the delegate.
    return 0;
}
