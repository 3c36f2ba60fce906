// Callbacks that destroy what called them, each on the thread it runs on:
// a frame observer and a recording's started block (no loop given) on a file
// camera's capture thread, the controller's delegate on the controller's own
// loop, a display link's tick on its loop, a recording's save block on the
// recording's callback thread. Each owner is destroyed from inside its own
// callback while that callback's caller still has to return through the
// owner's records: nothing may read or write memory freed by the
// destruction (the address sanitizer checks it), and the thread the callback
// ran on must end or go on cleanly. (The engine's delegate and display-link
// tick destroying the engine: KVeltaEngine_test, EngineThreads_test.)
#include "KVeltaEngine.h"
#include "MovieRecording.h"
#include "Reciever.h"
#include "ThreadSanitizerSuppressions.h"
#include "platform/DisplayLink.h"
#include "platform/EventLoop.h"
#include "platform/FakeFrameSource.h"
#include "platform/FakeMovieWriter.h"
#include "platform/FrameSource.h"
#include "progress.h"
#include "support/OpenCvOnCallingThread.h"
#include "support/TempFiles.h"
#include "support/ThreadEnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using kvelta::platform::FrameView;

namespace {

using namespace std::chrono_literals;

// A folder of landscape pictures, every one processed (no pacing).
struct PictureFolder {
    hosttest::TempDir dir;
    std::string path = hosttest::writePictures(dir, 200, {160, 120});

    kvelta::platform::HostConfig config() const {
        kvelta::platform::HostConfig c;
        c.camera = path;
        c.processEveryFrame = true;
        c.orientation = 4;
        return c;
    }
};

kvelta::MovieRecordingOptions recordingWithoutLoop() {
    kvelta::MovieRecordingOptions options;
    options.writerFactory = [] {
        return std::make_unique<kvelta::platform::FakeMovieWriter>(kvelta::platform::FakeMovieWriter::Plan{});
    };
    return options;  // no loop: the blocks run on the thread of the event
}

// What is destroyed on the capture thread, and from where.
enum class CaptureCase {
    ObserverDestroysTheEngine,
    ObserverPausesThenDestroysTheEngine,
    StartedBlockDestroysTheEngine,
    ObserverDestroysTheController
};

const char* name(CaptureCase c) {
    switch (c) {
    case CaptureCase::ObserverDestroysTheEngine: return "the frame observer destroys the engine";
    case CaptureCase::ObserverPausesThenDestroysTheEngine:
        return "the frame observer stops and starts the camera, then destroys the engine";
    case CaptureCase::StartedBlockDestroysTheEngine: return "a recording's started block destroys the engine";
    case CaptureCase::ObserverDestroysTheController: return "the frame observer destroys the controller it observes";
    }
    return "";
}

// A file camera's capture thread calls the callback, which destroys its
// owner (the engine, and with it the controller, which nobody else keeps;
// or a controller the host owns alone), also right after it paused the
// camera (a new run waits for this callback then). The frame goes no
// further, and the capture thread ends once the callback has returned.
TEST(DestroyedInCallback, OnTheCaptureThread) {
    const PictureFolder folder;
    for (const CaptureCase c : {CaptureCase::ObserverDestroysTheEngine, CaptureCase::ObserverPausesThenDestroysTheEngine,
                                CaptureCase::StartedBlockDestroysTheEngine, CaptureCase::ObserverDestroysTheController}) {
        SCOPED_TRACE(name(c));
        std::unique_ptr<KVeltaEngine> engine;
        std::unique_ptr<Reciever> controller;
        kvelta::MovieRecording recording(recordingWithoutLoop());
        std::atomic<long> frames{0};
        std::atomic<bool> armed{false};  // the test's own calls are done
        std::atomic<bool> destroyed{false};
        hosttest::ThreadEnd captureThread;
        const auto destroyOwner = [&] {
            captureThread.markThisThread();
            engine.reset();
            controller.reset();
            destroyed = true;
        };
        const auto observer = [&](const FrameView&) {
            ++frames;
            if (!armed.load() || destroyed.load()) return;
            if (c == CaptureCase::ObserverPausesThenDestroysTheEngine) {
                engine->stopSensors();
                engine->startSensors();
            }
            destroyOwner();
        };
        const kvtest::AtScopeEnd endOwners([&] {
            armed = false;
            engine.reset();
            controller.reset();
        });

        if (c == CaptureCase::ObserverDestroysTheController) {
            RecieverOptions o;
            o.config = folder.config();
            controller = std::make_unique<Reciever>(std::move(o));
            ASSERT_TRUE(controller->ok()) << controller->error();
            controller->setFrameObserver(observer);
            controller->startSensors();
        } else {
            KVeltaEngineOptions o;
            o.config = folder.config();
            engine = std::make_unique<KVeltaEngine>(std::move(o));
            ASSERT_TRUE(engine->ok()) << engine->error();
            if (c != CaptureCase::StartedBlockDestroysTheEngine) {
                engine->controller()->setFrameObserver(observer);
            } else {
                // The recording's hook, as attachTo installs it, behind a
                // count of the frames.
                engine->controller()->setFrameObserver([&](const FrameView& frame) {
                    ++frames;
                    recording.recordVideoIfRequested(frame);
                });
            }
            ASSERT_TRUE(engine->start(true)) << engine->lastError();
            if (c == CaptureCase::StartedBlockDestroysTheEngine) {
                recording.startRecording([&](bool started) {
                    if (started) destroyOwner();
                });
            }
        }
        armed = true;
        ASSERT_TRUE(kvtest::waitForProgress([&] { return frames.load(); }, [&] { return destroyed.load(); }))
            << "never destroyed";
        ASSERT_TRUE(captureThread.waitForEnd()) << "the capture thread did not end";
        recording.cancelRecording();
    }
}

// A test's fake camera that only the engine keeps: the frame observer
// destroys the engine inside the fake's deliver(), so the camera goes with
// the last hold on the frame callback, before deliver() returns. deliver()
// touches nothing of the camera after it let go of the callback (the
// sanitizers see a lock released or destroyed in freed memory).
TEST(DestroyedInCallback, AFakeCameraTheEngineAloneKeepsInsideItsDeliver) {
    std::unique_ptr<KVeltaEngine> engine;
    std::atomic<bool> destroyed{false};
    const kvtest::AtScopeEnd endEngine([&] { engine.reset(); });
    auto fake = std::make_unique<kvelta::platform::FakeFrameSource>();
    kvelta::platform::FakeFrameSource* const camera = fake.get();  // valid while the engine is
    KVeltaEngineOptions o;
    o.config.orientation = 4;
    o.source = std::move(fake);
    engine = std::make_unique<KVeltaEngine>(std::move(o));
    ASSERT_TRUE(engine->ok()) << engine->error();
    engine->controller()->setFrameObserver([&](const FrameView&) {
        engine.reset();
        destroyed = true;
    });
    ASSERT_TRUE(engine->start(true)) << engine->lastError();
    const std::vector<unsigned char> frame(static_cast<std::size_t>(160) * 120 * 3 / 2, 90);
    EXPECT_TRUE(camera->deliver(kvelta::platform::nv12View(frame.data(), 160, 120)));
    EXPECT_TRUE(destroyed.load());
}

// The controller's delegate on the controller's own loop destroys the
// controller (the host owns it alone): on a result, and at the end of the
// stream. The loop's thread ends once the callback has returned.
TEST(DestroyedInCallback, TheControllersDelegateOnItsLoop) {
    const PictureFolder folder;
    for (const bool atTheEnd : {false, true}) {
        SCOPED_TRACE(atTheEnd ? "at the end of the stream" : "on a result");
        class Destroying : public TrackingDelegate {
        public:
            Destroying(std::unique_ptr<Reciever>& owner, bool atTheEnd) : owner_(owner), atTheEnd_(atTheEnd) {}
            void qpexUpdateWith(const QPEXUpdate&) override {
                ++results;
                if (!atTheEnd_) destroy();
            }
            void qpexStreamEnded() override {
                if (atTheEnd_) destroy();
            }
            std::atomic<long> results{0};
            std::atomic<bool> armed{false};
            std::atomic<bool> destroyed{false};
            hosttest::ThreadEnd loopThread;

        private:
            void destroy() {
                if (!armed.load() || destroyed.load()) return;
                loopThread.markThisThread();
                owner_.reset();
                destroyed = true;
            }
            std::unique_ptr<Reciever>& owner_;
            bool atTheEnd_;
        };
        std::unique_ptr<Reciever> controller;
        Destroying delegate(controller, atTheEnd);
        const kvtest::AtScopeEnd endController([&] {
            delegate.armed = false;
            controller.reset();
        });
        RecieverOptions o;
        o.config = folder.config();
        controller = std::make_unique<Reciever>(std::move(o));  // a loop of its own
        ASSERT_TRUE(controller->ok()) << controller->error();
        controller->setDelegate(&delegate);
        controller->startSensors();
        delegate.armed = true;
        ASSERT_TRUE(kvtest::waitForProgress([&] { return delegate.results.load(); }, [&] { return delegate.destroyed.load(); }))
            << "never destroyed";
        ASSERT_TRUE(delegate.loopThread.waitForEnd()) << "the loop thread did not end";
    }
}

// A display link's tick destroys the link; its loop goes on with other work.
TEST(DestroyedInCallback, ADisplayLinksTickOnItsLoop) {
    kvelta::platform::EventLoop loop;
    loop.startThread();
    std::unique_ptr<kvelta::platform::DisplayLink> link;
    std::atomic<long> ticks{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> destroyed{false};
    link = std::make_unique<kvelta::platform::DisplayLink>(loop, [&] {
        ++ticks;
        if (!armed.load() || destroyed.load()) return;
        link.reset();
        destroyed = true;
    });
    link->setPaused(false);
    armed = true;
    EXPECT_TRUE(kvtest::waitForProgress([&] { return ticks.load(); }, [&] { return destroyed.load(); })) << "never destroyed";
    std::atomic<bool> ran{false};
    loop.post([&] { ran = true; });
    EXPECT_TRUE(kvtest::waitForEvent([&] { return ran.load(); })) << "the loop stopped";
    loop.stopThread();
}

// A recording's save block, called on the recording's own callback thread
// (no loop given), destroys the recording; that thread ends once the block
// has returned.
TEST(DestroyedInCallback, ARecordingsSaveBlockOnItsCallbackThread) {
    hosttest::TempDir exportFolder;
    std::atomic<bool> started{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> answered{false};
    std::atomic<bool> saveReturned{false};
    hosttest::ThreadEnd callbackThread;
    kvelta::MovieRecordingOptions options = recordingWithoutLoop();
    options.exportFolder = exportFolder.path().string();
    // Destroyed before what its callback thread uses, when the block did not.
    auto recording = std::make_unique<kvelta::MovieRecording>(std::move(options));
    recording->startRecording([&](bool yes) { started = yes; });
    const std::vector<unsigned char> frame(static_cast<std::size_t>(160) * 120 * 3 / 2, 90);
    long pushed = 0;
    ASSERT_TRUE(kvtest::waitForProgress([&] { return recording->recordingFrameCount(); },
                                        [&] {
                                            recording->recordVideoIfRequested(
                                                kvelta::platform::nv12View(frame.data(), 160, 120), 25.0);
                                            ++pushed;
                                            return started.load();
                                        }))
        << "never recording";
    recording->saveRecording([&](bool) {
        answered = true;
        // The test's own call has returned before its object goes.
        while (!saveReturned.load()) std::this_thread::sleep_for(1ms);
        callbackThread.markThisThread();
        recording.reset();
        destroyed = true;
    });
    saveReturned = true;
    ASSERT_TRUE(callbackThread.waitForEnd()) << "the callback thread did not end";
    EXPECT_TRUE(answered.load());
    EXPECT_TRUE(destroyed.load());
    EXPECT_GT(pushed, 0);
}

}  // namespace
