// Every documented call of the host layer against every other, from every
// place a host makes it, all ending; and the waits they promise. The places:
// the frame observer (on the capture thread), a delegate call and the
// result observer (on the engine's loop), a recording's block (on the
// recording's own thread) and a host thread outside every callback. The
// rule under test, one for every wait:
//   - a call made inside one of the library's callbacks never blocks
//     waiting for another callback (what it must finish, the callback that
//     leaves last finishes);
//   - a call made on a host thread waits for every callback it stops:
//     stopSensors() for the frame callback in progress, close() for the
//     frame observer, the engine's destructor and a new engine (which
//     retires the previous one) for every callback of what they stop, the
//     setters for the previous callback's call in progress; and none of
//     those callbacks begins after it returned; a call an engine refuses
//     because it was replaced, and a C function that finds its session
//     being ended, return only after that engine's callbacks;
//   - what a callback may still be using stays alive until it returns.
// A hang is a deadlock inside the library: a watchdog that sees a test stand
// still for the stall limit prints what hung (a scenario's name and seed)
// and ends the program with a failure, since the deadlocked threads cannot
// be joined. Run under the thread sanitizer in CI.
#include "KVeltaEngine.h"
#include "KVeltaInterface.h"
#include "MovieRecording.h"
#include "QPEX.h"
#include "QPEXTesting.h"
#include "Reciever.h"
#include "ThreadSanitizerSuppressions.h"
#include "platform/CameraStandIn.h"
#include "platform/EventLoop.h"
#include "platform/FakeMovieWriter.h"
#include "platform/FrameSource.h"
#include "progress.h"
#include "support/OpenCvOnCallingThread.h"
#include "support/TempFiles.h"
#include "support/Watchdog.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using kvelta::platform::FrameSource;
using kvelta::platform::FrameView;

namespace {

using namespace std::chrono_literals;

// --- Where a call is made --------------------------------------------------------------

// How deep the calling thread is inside this program's callbacks (a frame
// observer, a delegate call, a result observer, a recording's block): a
// call made at depth 0 is a host thread's.
thread_local int tCallbackDepth = 0;

class InCallback {
public:
    InCallback() { ++tCallbackDepth; }
    ~InCallback() { --tCallbackDepth; }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
};

bool onHostThread() { return tCallbackDepth == 0; }

// --- The watchdog -------------------------------------------------------------------------

using hosttest::Mark;
using hosttest::Progress;
using hosttest::untilDone;
using hosttest::Watchdog;

// --- Threads that must end ---------------------------------------------------------------

// The library's threads a scenario's callbacks ran on, counted while they
// run: each is marked once, and its mark goes with the thread's own objects
// when the thread exits. Once none runs, nothing more can be called on them.
class ThreadsMarked {
public:
    ThreadsMarked() : state_(std::make_shared<State>()) {}
    void markThisThread() {
        thread_local std::vector<std::unique_ptr<Mark>> marks;
        for (const std::unique_ptr<Mark>& m : marks)
            if (m->state == state_) return;
        state_->running.fetch_add(1);
        marks.push_back(std::make_unique<Mark>(state_));
    }
    long running() const { return state_->running.load(); }

private:
    struct State {
        std::atomic<long> running{0};
    };
    struct Mark {
        explicit Mark(std::shared_ptr<State> s) : state(std::move(s)) {}
        ~Mark() { state->running.fetch_sub(1); }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        std::shared_ptr<State> state;
    };
    std::shared_ptr<State> state_;
};

// --- Cameras ---------------------------------------------------------------------------------

// The library's own camera source (live: its reading and delivering
// threads, its pauses and runs), its pictures from a function: a flat grey
// 160 x 120 picture every millisecond. The core's detection finds no face
// there, so a started engine reports a failed detection (a delegate call)
// on its frames, quickly.
std::unique_ptr<FrameSource> libraryCamera() {
    return kvelta::platform::CameraStandIn::make("stand-in camera", [](cv::Mat& bgr) {
        std::this_thread::sleep_for(1ms);
        bgr.create(120, 160, CV_8UC3);
        bgr.setTo(cv::Scalar::all(96));
        return true;
    });
}

// Set on the thread of a run of a HostWrittenSource: the run it delivers.
thread_local const void* tHostSourceRun = nullptr;

// A camera source as a host writes one for a camera of its own: a capture
// thread that hands a flat grey NV12 frame to the callback every
// millisecond. It keeps to what FrameSource.h asks of start() and stop(),
// and overrides nothing else it need not: in particular it lets no waiting
// stop go early. Each start() begins a run with a thread of its own, which
// delivers only once the runs before it have ended (one callback at a
// time). stop() from a run's own thread lets that thread go (it ends once
// its callback returns); from any other thread it returns once every run
// stopped has ended, the callback in progress included.
class HostWrittenSource : public FrameSource {
public:
    HostWrittenSource() : shared_(std::make_shared<Shared>()) {}
    ~HostWrittenSource() override {
        stop();
        // Runs let go from their own thread and not joined since; the
        // source destroyed from its own thread (the last copy of its
        // callback going there) leaves that thread to end by itself.
        for (const std::shared_ptr<Run>& run : runs_) {
            if (!run->thread.joinable()) continue;
            if (run->thread.get_id() == std::this_thread::get_id()) run->thread.detach();
            else run->thread.join();
        }
    }
    HostWrittenSource(const HostWrittenSource&) = delete;
    HostWrittenSource& operator=(const HostWrittenSource&) = delete;

    bool open(std::string&) override { return true; }
    bool running() const override { return running_.load(); }
    bool setFrameRate(int) override { return true; }
    bool setResolution(int, int) override { return true; }
    void setFormat(kvelta::platform::PixelFormat) override {}
    bool live() const override { return true; }

    void start(FrameCallback onFrame) override {
        if (!onFrame) return;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (current_) return;
        // From a callback that a stop on another thread waits for: that stop
        // is the later word.
        for (const std::shared_ptr<Run>& run : runs_)
            if (run.get() == tHostSourceRun && run->awaited > 0) return;
        auto run = std::make_shared<Run>();
        std::vector<std::shared_ptr<Run>> before = runs_;
        run->thread = std::thread([shared = shared_, run, before = std::move(before), onFrame = std::move(onFrame)] {
            tHostSourceRun = run.get();
            deliver(*shared, *run, before, onFrame);
            {
                std::lock_guard<std::mutex> ending(shared->mutex);
                run->ended = true;
            }
            shared->changed.notify_all();
        });
        current_ = std::move(run);
        running_.store(true);
    }

    void stop() override {
        std::vector<std::shared_ptr<Run>> awaited;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            running_.store(false);
            if (current_) {
                current_->stopping = true;
                runs_.push_back(std::move(current_));
                current_.reset();
            }
            for (const std::shared_ptr<Run>& run : runs_) {
                if (run.get() == tHostSourceRun) continue;  // let go: it ends when its callback returns
                awaited.push_back(run);
                ++run->awaited;
            }
            if (!awaited.empty()) ++shared_->stopsWaiting;
        }
        shared_->changed.notify_all();
        std::vector<std::thread> joins;
        {
            std::unique_lock<std::mutex> lock(shared_->mutex);
            shared_->changed.wait(lock, [&] {
                return std::all_of(awaited.begin(), awaited.end(),
                                   [](const std::shared_ptr<Run>& r) { return r->ended; });
            });
            if (!awaited.empty()) --shared_->stopsWaiting;
            for (const std::shared_ptr<Run>& run : awaited) {
                --run->awaited;
                if (run->thread.joinable()) joins.push_back(std::move(run->thread));
            }
            runs_.erase(std::remove_if(runs_.begin(), runs_.end(),
                                       [](const std::shared_ptr<Run>& r) { return r->ended && !r->thread.joinable(); }),
                        runs_.end());
        }
        for (std::thread& t : joins) t.join();
    }

    // Stops on other threads waiting now for a run of this source to end.
    int stopsWaiting() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->stopsWaiting;
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        int stopsWaiting = 0;
    };
    struct Run {
        std::atomic<bool> stopping{false};
        bool ended = false;  // under Shared::mutex
        int awaited = 0;     // stops on other threads waiting for it (under Shared::mutex)
        std::thread thread;  // under Shared::mutex
    };

    // The run's thread: waits for the runs before it to end, then delivers
    // until stopped. Touches nothing of the source itself, which a
    // callback may destroy.
    static void deliver(Shared& shared, Run& run, const std::vector<std::shared_ptr<Run>>& before,
                        const FrameCallback& onFrame) {
        {
            std::unique_lock<std::mutex> lock(shared.mutex);
            shared.changed.wait(lock, [&] {
                const auto ended = [](const std::shared_ptr<Run>& r) { return r->ended; };
                return run.stopping.load() || std::all_of(before.begin(), before.end(), ended);
            });
        }
        std::vector<uint8_t> frame(static_cast<std::size_t>(160) * 120 * 3 / 2, 96);
        const auto start = std::chrono::steady_clock::now();
        while (!run.stopping.load()) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            onFrame(kvelta::platform::nv12View(frame.data(), 160, 120, ms.count()));
            std::this_thread::sleep_for(1ms);
        }
    }

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Run> current_;            // under Shared::mutex
    std::vector<std::shared_ptr<Run>> runs_;  // stopped, not yet joined (under Shared::mutex)
    std::atomic<bool> running_{false};
};

// --- Engines, recordings -------------------------------------------------------------------

kvelta::platform::HostConfig landscape() {
    kvelta::platform::HostConfig config;
    config.orientation = 4;
    return config;
}

std::unique_ptr<KVeltaEngine> engineOver(std::unique_ptr<FrameSource> source) {
    KVeltaEngineOptions o;
    o.config = landscape();
    o.source = std::move(source);
    return std::make_unique<KVeltaEngine>(std::move(o));
}

// The engine a call makes to take the core over: pushed frames (no camera,
// no display link), the cheapest whole engine.
std::unique_ptr<KVeltaEngine> replacingEngine() { return KVeltaEngine::withExternalFrames(false, landscape()); }

// A camera that a test holds in its opening: open() runs `whileOpening` on
// the thread making the engine, once the engine it replaces was retired and
// the new controller began taking the core over, and finds no camera.
class CameraBeingOpened : public FrameSource {
public:
    explicit CameraBeingOpened(std::function<void()> whileOpening) : whileOpening_(std::move(whileOpening)) {}
    bool open(std::string& error) override {
        whileOpening_();
        error = "the camera stands in for one being opened";
        return false;
    }
    void start(FrameCallback) override {}
    void stop() override {}
    bool running() const override { return false; }
    bool setFrameRate(int) override { return true; }
    bool setResolution(int, int) override { return true; }
    void setFormat(kvelta::platform::PixelFormat) override {}
    bool live() const override { return true; }

private:
    const std::function<void()> whileOpening_;
};

// A recording that writes nothing (a fake movie writer) into `dir`, its
// blocks called on the thread of the event (no loop).
kvelta::MovieRecordingOptions recordingInto(const hosttest::TempDir& dir) {
    kvelta::MovieRecordingOptions options;
    options.exportFolder = (dir.path() / "export").string();
    options.temporaryFolder = dir.path().string();
    options.writerFactory = [] {
        return std::make_unique<kvelta::platform::FakeMovieWriter>(kvelta::platform::FakeMovieWriter::Plan{});
    };
    return options;
}

// --- The calls and where they are made ---------------------------------------------------

enum class Context { Observer, Delegate, ResultObserver, RecordingBlock, HostThread };
constexpr Context kContexts[] = {Context::Observer, Context::Delegate, Context::ResultObserver,
                                 Context::RecordingBlock, Context::HostThread};

const char* name(Context c) {
    switch (c) {
    case Context::Observer: return "the frame observer";
    case Context::Delegate: return "a delegate call";
    case Context::ResultObserver: return "the result observer";
    case Context::RecordingBlock: return "a recording's save block";
    case Context::HostThread: return "a host thread";
    }
    return "";
}

enum class Call {
    StartSensors,
    StopSensors,
    Close,
    Destroy,
    NewEngine,
    SetDelegate,
    SetResultObserver,
    SetFrameObserver,
    AttachRecording,
    StartRecording,
    SaveRecording,
    CInit,
    CShutdown,
    CTerminate,
};
constexpr Call kCalls[] = {Call::StartSensors,     Call::StopSensors,      Call::Close,          Call::Destroy,
                           Call::NewEngine,        Call::SetDelegate,      Call::SetResultObserver,
                           Call::SetFrameObserver, Call::AttachRecording,  Call::StartRecording,
                           Call::SaveRecording,    Call::CInit,            Call::CShutdown,      Call::CTerminate};

const char* name(Call c) {
    switch (c) {
    case Call::StartSensors: return "startSensors()";
    case Call::StopSensors: return "stopSensors()";
    case Call::Close: return "closes the controller";
    case Call::Destroy: return "destroys the engine";
    case Call::NewEngine: return "makes a new engine";
    case Call::SetDelegate: return "setDelegate()";
    case Call::SetResultObserver: return "setResultObserver()";
    case Call::SetFrameObserver: return "setFrameObserver()";
    case Call::AttachRecording: return "attaches a recording";
    case Call::StartRecording: return "starts recording";
    case Call::SaveRecording: return "saves the recording";
    case Call::CInit: return "_KVeltaInit()";
    case Call::CShutdown: return "_KVeltaShutdown()";
    case Call::CTerminate: return "_KVeltaTerminate()";
    }
    return "";
}

struct Step {
    Context context = Context::HostThread;
    Call call = Call::StopSensors;
};

std::string describe(const std::vector<Step>& steps) {
    std::string text;
    for (const Step& s : steps) text += (text.empty() ? "" : ", ") + std::string(name(s.context)) + " " + name(s.call);
    return text;
}

enum class Camera { Library, HostWritten };

// What the scenarios of one test share: the folders of the recordings and
// of the C session's camera (a folder of pictures), and the watchdog.
struct Bench {
    hosttest::TempDir dir;
    Watchdog watchdog;
    Bench() {
        const std::string pictures = hosttest::writePictures(dir, 4, {160, 120});
        _KVeltaSetCamera(pictures.c_str());
    }
    ~Bench() { _KVeltaShutdown(); }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;
};

// One scenario: an engine over a camera, with its frame observer, delegate
// and result observer set, tracking started where a delegate call makes a
// call (every frame a failed detection: a delegate call), and a recording
// fed by the frame observer; then the calls of `steps`, each made from its
// place once the scenario goes: the host threads at once, each callback at
// its first call after that (the recording's save block: the save the
// scenario asks for as it goes). Each call gives the others a head start,
// so that they overlap.
// The scenario then ends the engine and all that was made on a host thread,
// and waits until every thread its callbacks ran on has ended. A hang ends
// the program (the watchdog); what a host thread's call promises and did
// not keep is a fault.
class Scenario : public std::enable_shared_from_this<Scenario> {
public:
    Scenario(std::string name, std::vector<Step> steps, Camera camera, Bench& bench)
        : name_(std::move(name)), camera_(camera), bench_(bench), progress_(bench.watchdog.progress()),
          primaryDelegate_(*this, Kind::PrimaryDelegate), spareDelegate_(*this, Kind::SpareDelegate),
          actors_(steps.size()) {
        for (std::size_t i = 0; i < steps.size(); ++i) actors_[i].step = steps[i];
    }

    // Runs the scenario to its end; the faults it found.
    std::vector<std::string> run() {
        bench_.watchdog.doing(name_, [self = shared_from_this()] { return self->state(); });
        setUp();
        const auto settingUp = std::chrono::steady_clock::now();
        phase_.store(WaitingForCallbacks);
        untilDone([&] { return ready(); });
        // How long the scenario waits for a call's callback to come: as long
        // as its first frames and callbacks took (a sanitizer build, a busy
        // machine make it longer).
        const auto callbacksCome = std::max<std::chrono::steady_clock::duration>(
            30ms, std::chrono::steady_clock::now() - settingUp);
        go();
        settle(callbacksCome);
        end();
        bench_.watchdog.doing(name_ + " (ended)");
        std::lock_guard<std::mutex> lock(faultMutex_);
        return faults_;
    }

private:
    // The callbacks of this scenario, counted while they run.
    enum Kind { PrimaryObserver, SpareObserver, PrimaryDelegate, SpareDelegate, PrimaryResults, SpareResults, kKinds };
    static const char* kindName(int k) {
        static const char* const names[] = {"the frame observer",  "the frame observer set later",
                                            "a delegate call",      "a call of the delegate set later",
                                            "the result observer", "the result observer set later"};
        return names[k];
    }
    static constexpr unsigned kObservers = (1u << PrimaryObserver) | (1u << SpareObserver);
    static constexpr unsigned kEveryKind = (1u << kKinds) - 1;

    // A call not made yet, begun (its place was called), being made,
    // returned, or not made at all (the scenario ended before its place
    // was called again).
    enum ActorState : int { Armed, Begun, Acting, Done, Abandoned };
    struct Actor {
        Step step;
        std::atomic<int> state{Armed};
    };
    enum Phase : int { SettingUp, WaitingForCallbacks, Going, Settling, Ending, Over };

    class Entered {
    public:
        Entered(Scenario& s, Kind k) : s_(s), k_(k) { s_.enter(k); }
        ~Entered() { s_.inside_[k_].fetch_sub(1); }
        Entered(const Entered&) = delete;
        Entered& operator=(const Entered&) = delete;

    private:
        InCallback depth_;
        Scenario& s_;
        Kind k_;
    };

    class Delegate : public kveltaDelegate {
    public:
        Delegate(Scenario& s, Kind kind) : s_(s), kind_(kind) {}
        void KVStateChangeUpdate(int) override { heard(); }
        void KVDistanceBetweenEyes(double, double, double, KVPoint_<double>, KVPoint_<double>) override { heard(); }
        void KVGestureUpdate(int, int) override { heard(); }
        void KVBlinkUpdate(int) override { heard(); }
        void KVDataUpdate(int, const KVHeadData&, const KVFrameData&) override { heard(); }
        void KVJoystickUpdate(int, int) override { heard(); }
        void KVCursorUpdate(float, float) override { heard(); }
        void KVDirectionsUpdate(int, int) override { heard(); }
        void KVAbsolutePosition(float, float) override { heard(); }
        void KVStreamEnded() override { heard(); }

    private:
        void heard() {
            const Entered entered(s_, kind_);
            if (kind_ != PrimaryDelegate) return;
            s_.delegateCalls_.fetch_add(1);
            s_.actFrom(Context::Delegate);
        }
        Scenario& s_;
        Kind kind_;
    };

    // --- Set-up ---

    void setUp() {
        phase_.store(SettingUp);
        recording_ = std::make_unique<kvelta::MovieRecording>(recordingInto(bench_.dir));
        std::unique_ptr<KVeltaEngine> made =
            engineOver(camera_ == Camera::Library ? libraryCamera() : std::make_unique<HostWrittenSource>());
        // The engine's destruction, wherever its last holder lets go.
        const std::weak_ptr<Scenario> weak = weak_from_this();
        engine_ = std::shared_ptr<KVeltaEngine>(made.release(), [weak](KVeltaEngine* e) {
            const bool host = onHostThread();
            delete e;
            const std::shared_ptr<Scenario> self = weak.lock();
            if (!self) return;
            self->progress_->moved();
            if (!host) return;
            self->expectNoneInside("the engine's destructor on a host thread", kEveryKind);
            self->engineGone_.store(true);
        });
        controller_ = engine_->controller();
        engine_->loop().post([self = shared_from_this()] { self->threads_.markThisThread(); });
        engine_->setDelegate(&primaryDelegate_);
        engine_->setResultObserver(resultObserver(PrimaryResults));
        controller_->setFrameObserver(frameObserver(PrimaryObserver));
        // Tracking (a failed detection on every frame) gives the delegate
        // its calls; it makes the frames slower, so only for a delegate's.
        if (uses(Context::Delegate)) engine_->start(true);
        recording_->startRecording([](bool) {});
        for (std::size_t i = 0; i < actors_.size(); ++i) {
            if (actors_[i].step.context != Context::HostThread) continue;
            hostThreads_.emplace_back([self = shared_from_this(), i] {
                while (!self->go_.load() && !self->abandoned_.load()) std::this_thread::sleep_for(1ms);
                self->actFrom(Context::HostThread, i);
            });
        }
        progress_->moved();
    }

    std::function<void(const FrameView&)> frameObserver(Kind kind) {
        return [self = shared_from_this(), kind](const FrameView& frame) {
            const Entered entered(*self, kind);
            self->threads_.markThisThread();
            if (kind == PrimaryObserver) {
                self->frames_.fetch_add(1);
                self->actFrom(Context::Observer);
            }
            if (kvelta::MovieRecording* r = self->recording_.get()) r->recordVideoIfRequested(frame);
        };
    }

    std::function<void(const QPEXUpdate&)> resultObserver(Kind kind) {
        return [self = shared_from_this(), kind](const QPEXUpdate&) {
            const Entered entered(*self, kind);
            if (kind != PrimaryResults) return;
            self->results_.fetch_add(1);
            self->actFrom(Context::ResultObserver);
        };
    }

    bool uses(Context c) const {
        return std::any_of(actors_.begin(), actors_.end(), [c](const Actor& a) { return a.step.context == c; });
    }
    bool calls(Call c) const {
        return std::any_of(actors_.begin(), actors_.end(), [c](const Actor& a) { return a.step.call == c; });
    }

    // Frames and results flow, and each place a call is made from has been
    // called once: it is called again after the scenario goes.
    bool ready() const {
        return frames_.load() >= 3 && results_.load() >= 1 &&
               (!uses(Context::Delegate) || delegateCalls_.load() >= 1) &&
               (!uses(Context::RecordingBlock) || recording_->recordingFrameCount() >= 1);
    }

    void go() {
        phase_.store(Going);
        go_.store(true);
        progress_->moved();
        if (!uses(Context::RecordingBlock)) return;
        recording_->saveRecording([self = shared_from_this()](bool) {
            const InCallback inside;
            self->actFrom(Context::RecordingBlock);
        });
    }

    // --- The calls ---

    // The calls of `context` (a host thread's: the one of index `only`),
    // each made once, if the scenario has gone and they were not abandoned.
    void actFrom(Context context, std::size_t only = SIZE_MAX) {
        if (!go_.load()) return;
        for (std::size_t i = 0; i < actors_.size(); ++i) {
            Actor& a = actors_[i];
            if (a.step.context != context || (only != SIZE_MAX && i != only)) continue;
            int armed = Armed;
            if (!a.state.compare_exchange_strong(armed, Begun)) continue;
            progress_->moved();
            headStart(i);
            a.state.store(Acting);
            perform(a.step);
            a.state.store(Done);
            progress_->moved();
        }
    }

    // Whether two places call back on one thread (the engine's loop runs the
    // result observer and the delegate calls in one turn), so that a call
    // made in one cannot begin while the other's waits.
    static bool oneThread(Context a, Context b) {
        const auto loop = [](Context c) { return c == Context::Delegate || c == Context::ResultObserver; };
        return (a == b && a != Context::HostThread) || (loop(a) && loop(b));
    }

    // A head start for the other calls: until each has begun (its place
    // was called) or one is being made, so that they overlap; at most a
    // few milliseconds in the frame observer, which holds up the frames
    // (and the results) meanwhile, 200 ms elsewhere. It decides nothing of
    // what is checked.
    void headStart(std::size_t self) const {
        const Context mine = actors_[self].step.context;
        const auto until = std::chrono::steady_clock::now() + (mine == Context::Observer ? 5ms : 200ms);
        while (std::chrono::steady_clock::now() < until) {
            bool waiting = false;
            for (std::size_t i = 0; i < actors_.size(); ++i) {
                if (i == self || oneThread(actors_[i].step.context, mine)) continue;
                const int state = actors_[i].state.load();
                if (state == Acting || state == Done) return;
                waiting = waiting || state == Armed;
            }
            if (!waiting) return;
            std::this_thread::sleep_for(200us);
        }
    }

    void perform(const Step& step) {
        const bool host = onHostThread();
        switch (step.call) {
        case Call::StartSensors:
            if (const std::shared_ptr<KVeltaEngine> e = engine()) e->startSensors();
            break;
        case Call::StopSensors:
            // A start made meanwhile may deliver its first frame before the
            // stop returns.
            if (const std::shared_ptr<KVeltaEngine> e = engine();
                e && e->stopSensors() && host && !calls(Call::StartSensors))
                expectNoneInside("stopSensors() on a host thread", kObservers);
            break;
        case Call::Close:
            controller_->close();
            if (host) {
                expectNoneInside("close() on a host thread", kObservers);
                controllerClosed_.store(true);
            }
            break;
        case Call::Destroy: {
            std::shared_ptr<KVeltaEngine> e = takeEngine();
            e.reset();  // the deleter checks a host thread's destruction
            break;
        }
        case Call::NewEngine:
        case Call::CInit: {
            // The engine retired is this scenario's unless another call
            // destroys or replaces it too.
            const bool retiresOurs = host && engine() != nullptr && !othersEndTheEngine(step);
            if (step.call == Call::NewEngine) {
                std::unique_ptr<KVeltaEngine> next = replacingEngine();
                std::lock_guard<std::mutex> lock(madeMutex_);
                made_.push_back(std::move(next));
            } else {
                (void)_KVeltaInit(false);
            }
            if (retiresOurs) {
                expectNoneInside(step.call == Call::NewEngine ? "a new engine made on a host thread"
                                                              : "_KVeltaInit() on a host thread",
                                 kEveryKind);
                engineGone_.store(true);
            }
            break;
        }
        case Call::SetDelegate:
            if (const std::shared_ptr<KVeltaEngine> e = engine()) {
                e->setDelegate(&spareDelegate_);
                if (host) {
                    expectNoneInside("setDelegate() on a host thread", 1u << PrimaryDelegate);
                    delegateReplaced_.store(true);
                }
            }
            break;
        case Call::SetResultObserver:
            if (const std::shared_ptr<KVeltaEngine> e = engine()) {
                e->setResultObserver(resultObserver(SpareResults));
                if (host) {
                    expectNoneInside("setResultObserver() on a host thread", 1u << PrimaryResults);
                    resultsReplaced_.store(true);
                }
            }
            break;
        case Call::SetFrameObserver:
            controller_->setFrameObserver(frameObserver(SpareObserver));
            if (host) {
                expectNoneInside("setFrameObserver() on a host thread", 1u << PrimaryObserver);
                observerReplaced_.store(true);
            }
            break;
        case Call::AttachRecording:
            // The recording takes the controller's recorder, beside the
            // frame observer, which keeps its frames.
            recording_->attachTo(*controller_);
            break;
        case Call::StartRecording:
            recording_->startRecording([](bool) {});
            break;
        case Call::SaveRecording:
            recording_->saveRecording([](bool) {});
            break;
        case Call::CShutdown:
            _KVeltaShutdown();
            break;
        case Call::CTerminate:
            (void)_KVeltaTerminate();
            break;
        }
    }

    bool othersEndTheEngine(const Step& step) const {
        int n = 0;
        for (const Actor& a : actors_)
            n += a.step.call == Call::Destroy || a.step.call == Call::NewEngine || a.step.call == Call::CInit;
        return n > (step.call == Call::Destroy || step.call == Call::NewEngine || step.call == Call::CInit ? 1 : 0);
    }

    std::shared_ptr<KVeltaEngine> engine() {
        std::lock_guard<std::mutex> lock(engineMutex_);
        return engine_;
    }
    std::shared_ptr<KVeltaEngine> takeEngine() {
        std::lock_guard<std::mutex> lock(engineMutex_);
        return std::move(engine_);
    }

    // --- What a host thread's call promises ---

    void enter(Kind k) {
        inside_[k].fetch_add(1);
        const bool observer = k == PrimaryObserver || k == SpareObserver;
        const char* after = nullptr;
        if (engineGone_.load())
            after = "the engine's destruction (or the new engine retiring it) returned on a host thread";
        else if (observer && controllerClosed_.load())
            after = "close() returned on a host thread";
        else if (k == PrimaryObserver && observerReplaced_.load())
            after = "the frame observer was replaced on a host thread";
        else if (k == PrimaryDelegate && delegateReplaced_.load())
            after = "setDelegate() returned on a host thread";
        else if (k == PrimaryResults && resultsReplaced_.load())
            after = "setResultObserver() returned on a host thread";
        if (after != nullptr) fault(std::string(kindName(k)) + " began after " + after);
    }

    void expectNoneInside(const std::string& what, unsigned kinds) {
        for (int k = 0; k < kKinds; ++k)
            if ((kinds & (1u << k)) != 0 && inside_[k].load() > 0)
                fault(what + " returned while " + kindName(k) + " still ran");
    }

    void fault(const std::string& text) {
        std::lock_guard<std::mutex> lock(faultMutex_);
        faults_.push_back(text);
    }

    // --- The end ---

    // Until every call has returned, or those begun have and the others'
    // places were not called for `quiet` (their callbacks have stopped: the
    // camera was stopped or closed, the engine destroyed, the callback
    // replaced).
    void settle(std::chrono::steady_clock::duration quiet) {
        phase_.store(Settling);
        int seen = -1;
        auto changed = std::chrono::steady_clock::now();
        while (true) {
            int sum = 0;
            bool allDone = true, begunDone = true;
            for (const Actor& a : actors_) {
                const int s = a.state.load();
                sum = sum * 8 + s;
                allDone = allDone && s == Done;
                begunDone = begunDone && s != Begun && s != Acting;
            }
            if (allDone) return;
            const auto now = std::chrono::steady_clock::now();
            if (sum != seen) {
                seen = sum;
                changed = now;
            } else if (begunDone && now - changed > quiet) {
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    // On this (host) thread: the calls not made are abandoned, the engine
    // destroyed (unless a call did), the controller closed, what the calls
    // made destroyed; then every thread of the scenario's callbacks ends.
    void end() {
        phase_.store(Ending);
        abandoned_.store(true);
        for (Actor& a : actors_) {
            int armed = Armed;
            a.state.compare_exchange_strong(armed, Abandoned);
        }
        untilDone([&] {
            return std::none_of(actors_.begin(), actors_.end(), [](const Actor& a) {
                const int s = a.state.load();
                return s == Begun || s == Acting;
            });
        });
        for (std::thread& t : hostThreads_) t.join();
        hostThreads_.clear();
        progress_->moved();
        takeEngine().reset();
        controller_->close();
        expectNoneInside("close() on a host thread", kObservers);
        controllerClosed_.store(true);
        progress_->moved();
        // Destroyed inside a callback, the engine's callbacks on other
        // threads may still be returning.
        untilDone([&] {
            return std::all_of(std::begin(inside_), std::end(inside_),
                               [](const std::atomic<int>& n) { return n.load() == 0; });
        });
        std::vector<std::unique_ptr<KVeltaEngine>> made;
        {
            std::lock_guard<std::mutex> lock(madeMutex_);
            made.swap(made_);
        }
        made.clear();
        _KVeltaShutdown();
        recording_.reset();
        controller_.reset();
        progress_->moved();
        untilDone([&] { return threads_.running() == 0; });
        phase_.store(Over);
    }

    // For the watchdog: where the scenario is and what each call did.
    std::string state() const {
        static const char* const phases[] = {"setting up", "waiting for frames, results and callbacks", "going",
                                             "letting the calls run", "ending", "over"};
        static const char* const states[] = {"its place not called", "its place called", "called, not returned",
                                             "returned", "not made"};
        std::string text = std::string("phase: ") + phases[phase_.load()];
        for (const Actor& a : actors_)
            text += std::string("; ") + name(a.step.context) + " " + name(a.step.call) + ": " + states[a.state.load()];
        text += "; callbacks running:";
        for (int k = 0; k < kKinds; ++k) text += " " + std::to_string(inside_[k].load());
        text += "; their threads running: " + std::to_string(threads_.running());
        return text;
    }

    const std::string name_;
    const Camera camera_;
    Bench& bench_;
    const std::shared_ptr<Progress> progress_;
    Delegate primaryDelegate_;
    Delegate spareDelegate_;
    std::vector<Actor> actors_;
    std::vector<std::thread> hostThreads_;

    std::mutex engineMutex_;
    std::shared_ptr<KVeltaEngine> engine_;
    std::shared_ptr<Reciever> controller_;
    std::unique_ptr<kvelta::MovieRecording> recording_;
    std::mutex madeMutex_;
    std::vector<std::unique_ptr<KVeltaEngine>> made_;
    ThreadsMarked threads_;

    std::atomic<int> phase_{SettingUp};
    std::atomic<bool> go_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<long> frames_{0};
    std::atomic<long> results_{0};
    std::atomic<long> delegateCalls_{0};
    std::atomic<int> inside_[kKinds] = {};
    std::atomic<bool> engineGone_{false};
    std::atomic<bool> controllerClosed_{false};
    std::atomic<bool> observerReplaced_{false};
    std::atomic<bool> delegateReplaced_{false};
    std::atomic<bool> resultsReplaced_{false};

    std::mutex faultMutex_;
    std::vector<std::string> faults_;
};

void runScenario(const std::string& name, const std::vector<Step>& steps, Camera camera, Bench& bench) {
    const auto scenario = std::make_shared<Scenario>(name, steps, camera, bench);
    for (const std::string& f : scenario->run()) ADD_FAILURE() << name << ": " << f;
}

// --- Every call against every other ----------------------------------------------------------

// The seed of the scenarios' places and of the random triples:
// KVELTA_CALL_ORDERS_SEED, else a fresh one. Printed, so that a failing run
// can be made again.
unsigned scenarioSeed(const char* what) {
    unsigned seed = 0;
    if (const char* given = std::getenv("KVELTA_CALL_ORDERS_SEED"))
        seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    else
        seed = std::random_device()();
    std::printf("%s: seed %u (KVELTA_CALL_ORDERS_SEED=%u makes the same ones)\n", what, seed, seed);
    std::fflush(stdout);
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    return seed;
}

constexpr std::size_t kPlacePairs = std::size(kContexts) * std::size(kContexts);

// Every pair of calls whose first is one of kCalls[firstFrom, firstTo),
// the first made from one place and the second from another (or the same: two host
// threads, or one callback making both in turn), over the library's camera.
// The pairs of places turn with the seed: rotation r gives the calls a and
// b the place pair (5 a + 3 b + r) mod 25, so that each rotation spreads the
// pairs of calls over all 25 pairs of places, and 25 rotations (consecutive
// seeds) make every pair of calls from every pair of places.
// KVELTA_CALL_ORDERS_EVERY_PAIR=1 makes all 25 at once.
void everyPairOfCalls(std::size_t firstFrom, std::size_t firstTo, const char* what) {
    const unsigned seed = scenarioSeed(what);
    const bool everyRotation = std::getenv("KVELTA_CALL_ORDERS_EVERY_PAIR") != nullptr;
    Bench bench;
    for (std::size_t r = 0; r < kPlacePairs; ++r) {
        const std::size_t rotation = everyRotation ? r : seed % kPlacePairs;
        for (std::size_t a = firstFrom; a < firstTo; ++a) {
            for (std::size_t b = 0; b < std::size(kCalls); ++b) {
                const std::size_t places = (5 * a + 3 * b + rotation) % kPlacePairs;
                const std::vector<Step> steps = {{kContexts[places / std::size(kContexts)], kCalls[a]},
                                                 {kContexts[places % std::size(kContexts)], kCalls[b]}};
                runScenario("pair (rotation " + std::to_string(rotation) + ", seed " + std::to_string(seed) +
                                "): " + describe(steps),
                            steps, Camera::Library, bench);
            }
        }
        if (!everyRotation) break;
    }
}

// The pairs split in two halves, which ctest runs side by side.
constexpr std::size_t kHalfOfTheCalls = std::size(kCalls) / 2;

TEST(CallOrders, PairsStartingWithACameraOrEngineCallEnd) {
    everyPairOfCalls(0, kHalfOfTheCalls, "pairs of calls, the first a camera or engine call");
}

TEST(CallOrders, PairsStartingWithAnObserverRecordingOrCCallEnd) {
    everyPairOfCalls(kHalfOfTheCalls, std::size(kCalls), "pairs of calls, the first an observer, recording or C call");
}

// Three calls at once, each from a place drawn at random (the same place
// twice: two host threads, or one callback making both calls in turn), over
// the library's camera or a host-written one.
TEST(CallOrders, RandomTriplesOfCallsEnd) {
    constexpr int kTriples = 100;
    const unsigned seed = scenarioSeed("random triples of calls");
    std::mt19937 random(seed);
    const auto draw = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    Bench bench;
    for (int n = 0; n < kTriples; ++n) {
        std::vector<Step> steps;
        for (int i = 0; i < 3; ++i)
            steps.push_back({kContexts[draw(std::size(kContexts))], kCalls[draw(std::size(kCalls))]});
        const Camera camera = draw(2) == 0 ? Camera::Library : Camera::HostWritten;
        runScenario("triple " + std::to_string(n) + " of seed " + std::to_string(seed) +
                        (camera == Camera::Library ? ", the library's camera: " : ", a host-written camera: ") +
                        describe(steps),
                    steps, camera, bench);
    }
}

// --- One engine with the test's hooks ---------------------------------------------------------

// An engine over a camera, tracking started (a failed detection on every
// frame: delegate calls), whose frame observer, delegate and result
// observer run the test's hooks. Owned here until a hook or a thread of the
// test destroys it (the first to claim it); the engines made to replace it
// are kept here too. Everything the hooks use outlives the engine.
class Rig {
public:
    struct Hooks {
        std::function<void(Rig&)> frame;
        std::function<void(Rig&)> delegate;
        std::function<void(Rig&)> result;
    };

    Rig(std::unique_ptr<FrameSource> source, Hooks hooks) : hooks_(std::move(hooks)), delegate_(*this) {
        engine_ = engineOver(std::move(source));
        raw_ = engine_.get();
        controller_ = engine_->controller();
        engine_->setDelegate(&delegate_);
        engine_->setResultObserver([this](const QPEXUpdate&) {
            results.fetch_add(1);
            if (hooks_.result) hooks_.result(*this);
        });
        controller_->setFrameObserver([this](const FrameView&) {
            frames.fetch_add(1);
            if (hooks_.frame) hooks_.frame(*this);
        });
        engine_->start(true);
    }
    ~Rig() {
        destroy();
        untilDone([this] { return destroyed_.load(); });
        std::lock_guard<std::mutex> lock(madeMutex_);
        made_.clear();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Valid until it is destroyed.
    KVeltaEngine& engine() const { return *raw_; }
    const std::shared_ptr<Reciever>& controller() const { return controller_; }
    // Destroys the engine unless it was claimed before: true when this call
    // destroyed it.
    bool destroy() {
        if (claimed_.exchange(true)) return false;
        engine_.reset();
        destroyed_.store(true);
        return true;
    }
    // A new engine, which retires this one (kept to the end); with
    // `whileMaking`, one whose camera runs it while being opened (this
    // engine is retired by then, the new one not yet made).
    void replace(std::function<void()> whileMaking = {}) {
        std::unique_ptr<KVeltaEngine> next =
            whileMaking ? engineOver(std::make_unique<CameraBeingOpened>(std::move(whileMaking))) : replacingEngine();
        std::lock_guard<std::mutex> lock(madeMutex_);
        made_.push_back(std::move(next));
    }

    std::atomic<long> frames{0};
    std::atomic<long> delegateCalls{0};
    std::atomic<long> results{0};

private:
    class Delegate : public kveltaDelegate {
    public:
        explicit Delegate(Rig& rig) : rig_(rig) {}
        void KVStateChangeUpdate(int) override { heard(); }
        void KVDataUpdate(int, const KVHeadData&, const KVFrameData&) override { heard(); }

    private:
        void heard() {
            rig_.delegateCalls.fetch_add(1);
            if (rig_.hooks_.delegate) rig_.hooks_.delegate(rig_);
        }
        Rig& rig_;
    };

    const Hooks hooks_;
    Delegate delegate_;
    std::unique_ptr<KVeltaEngine> engine_;
    KVeltaEngine* raw_ = nullptr;
    std::shared_ptr<Reciever> controller_;
    std::atomic<bool> claimed_{false};
    std::atomic<bool> destroyed_{false};
    std::mutex madeMutex_;
    std::vector<std::unique_ptr<KVeltaEngine>> made_;
};

// Long enough for a call on another thread to reach its wait.
void letTheOtherCallWait() { std::this_thread::sleep_for(20ms); }
// A callback that goes on after its call, long beside any return of a call
// that did not wait for it.
void linger() { std::this_thread::sleep_for(200ms); }

// --- The frame observer against a loop callback ----------------------------------------------

// The frame observer takes the delegate away (setDelegate(nullptr)) or the
// result observer (setResultObserver({})) while a loop callback (a delegate
// call, the result observer) pauses the camera, which stops the frame
// callback the observer runs in. Neither may wait for the other.
TEST(CallOrders, TheFrameObserverTakesTheDelegateOrResultObserverAwayWhileALoopCallbackPauses) {
    for (const bool delegateAway : {true, false}) {
        for (const bool loopIsDelegate : {true, false}) {
            const std::string what = std::string("the frame observer calls ") +
                                     (delegateAway ? "setDelegate(nullptr)" : "setResultObserver({})") + " while " +
                                     (loopIsDelegate ? "a delegate call" : "the result observer") +
                                     " calls stopSensors()";
            SCOPED_TRACE(what);
            Watchdog watchdog;
            watchdog.doing(what);
            Mark loopIn(watchdog), observerIn(watchdog), loopStopping(watchdog), loopDone(watchdog),
                observerDone(watchdog);
            Rig::Hooks hooks;
            const auto pause = [&](Rig& rig) {
                if (!loopIn.claim()) return;
                untilDone(observerIn);
                loopStopping.set();
                rig.engine().stopSensors();
                loopDone.set();
            };
            (loopIsDelegate ? hooks.delegate : hooks.result) = pause;
            hooks.frame = [&](Rig& rig) {
                if (!loopIn() || !observerIn.claim()) return;
                untilDone(loopStopping);
                letTheOtherCallWait();
                if (delegateAway) rig.engine().setDelegate(nullptr);
                else rig.engine().setResultObserver({});
                observerDone.set();
            };
            Rig rig(libraryCamera(), hooks);
            untilDone([&] { return loopDone() && observerDone(); });
        }
    }
}

// The frame observer destroys its engine, or replaces it by a new one,
// while a delegate call sets the controller's frame observer (as a host
// does to start a recording: Reciever::setFrameObserver,
// MovieRecording::attachTo). Neither may wait for the other.
TEST(CallOrders, TheFrameObserverDestroysOrReplacesItsEngineWhileADelegateCallSetsTheFrameObserver) {
    hosttest::TempDir dir;
    for (const bool destroy : {true, false}) {
        for (const bool attach : {false, true}) {
            const std::string what = std::string("the frame observer ") +
                                     (destroy ? "destroys its engine" : "replaces its engine") +
                                     " while a delegate call " +
                                     (attach ? "attaches a recording" : "calls setFrameObserver()");
            SCOPED_TRACE(what);
            Watchdog watchdog;
            watchdog.doing(what);
            kvelta::MovieRecording recording(recordingInto(dir));
            Mark delegateIn(watchdog), observerIn(watchdog), delegateSetting(watchdog), delegateDone(watchdog),
                observerDone(watchdog);
            Rig::Hooks hooks;
            hooks.delegate = [&](Rig& rig) {
                if (!delegateIn.claim()) return;
                untilDone(observerIn);
                delegateSetting.set();
                if (attach) recording.attachTo(*rig.controller());
                else rig.controller()->setFrameObserver([](const FrameView&) {});
                delegateDone.set();
            };
            hooks.frame = [&](Rig& rig) {
                if (!delegateIn() || !observerIn.claim()) return;
                untilDone(delegateSetting);
                letTheOtherCallWait();
                if (destroy) rig.destroy();
                else rig.replace();
                observerDone.set();
            };
            Rig rig(libraryCamera(), hooks);
            untilDone([&] { return delegateDone() && observerDone(); });
        }
    }
}

// --- A host thread's call waits for the callbacks it stops ------------------------------------

enum class Act { Nothing, Close, Destroy, Replace };
const char* name(Act a) {
    switch (a) {
    case Act::Nothing: return "does nothing";
    case Act::Close: return "closes the controller";
    case Act::Destroy: return "destroys the engine";
    case Act::Replace: return "makes a new engine";
    }
    return "";
}
void act(Act a, Rig& rig) {
    switch (a) {
    case Act::Nothing: break;
    case Act::Close: rig.controller()->close(); break;
    case Act::Destroy: rig.destroy(); break;
    case Act::Replace: rig.replace(); break;
    }
}

enum class HostCall { Stop, Close, Destroy, NewEngine };
const char* name(HostCall c) {
    switch (c) {
    case HostCall::Stop: return "stops the camera";
    case HostCall::Close: return "closes the controller";
    case HostCall::Destroy: return "destroys the engine";
    case HostCall::NewEngine: return "makes a new engine";
    }
    return "";
}

// The host thread's call, while the callback acts as `a`: the engine's
// stop (refused once the callback retired it, and waiting all the same),
// the controller's once the callback destroys the engine.
void call(HostCall c, Act a, Rig& rig) {
    switch (c) {
    case HostCall::Stop:
        if (a == Act::Destroy) rig.controller()->stopSensors();
        else rig.engine().stopSensors();
        break;
    case HostCall::Close: rig.controller()->close(); break;
    case HostCall::Destroy: rig.destroy(); break;
    case HostCall::NewEngine: rig.replace(); break;
    }
}

// Whether a pair of the tables below is one: the callback and the host
// thread do not both destroy the engine; and a new engine made on the host
// thread after the callback made one retires that one, whose callbacks are
// not the callback's.
bool aPair(Act a, HostCall c) {
    return !(a == Act::Destroy && c == HostCall::Destroy) && !(a == Act::Replace && c == HostCall::NewEngine);
}

// The callback a host thread's call is made against.
enum class InCall { FrameObserver, Delegate, ResultObserver };

const char* name(InCall where) {
    switch (where) {
    case InCall::FrameObserver: return "the frame observer";
    case InCall::Delegate: return "a delegate call";
    case InCall::ResultObserver: return "the result observer";
    }
    return "";
}

// `where` is in its call when a host thread makes call `c`; the callback
// does `a`, then goes on a while. The host thread's call returns only after
// the callback has returned: its last act, a flag, is seen set when the
// call returns.
void expectTheHostCallReturnsAfterTheCallback(InCall where, HostCall c, Act a) {
    const std::string what = std::string("a host thread ") + name(c) + " while " + name(where) + " " + name(a);
    SCOPED_TRACE(what);
    Watchdog watchdog;
    watchdog.doing(what);
    Mark callbackIn(watchdog), hostCalling(watchdog), callbackReturned(watchdog), hostReturned(watchdog);
    std::atomic<bool> returnedAfterTheCallback{false};
    const auto callback = [&](Rig& rig) {
        if ((where == InCall::FrameObserver && rig.frames.load() < 3) || !callbackIn.claim()) return;
        untilDone(hostCalling);
        letTheOtherCallWait();
        act(a, rig);
        linger();
        callbackReturned.set();
    };
    Rig::Hooks hooks;
    if (where == InCall::FrameObserver) hooks.frame = callback;
    if (where == InCall::Delegate) hooks.delegate = callback;
    if (where == InCall::ResultObserver) hooks.result = callback;
    Rig rig(libraryCamera(), hooks);
    std::thread host;
    const kvtest::JoinGuard joinHost(host);
    host = std::thread([&] {
        untilDone(callbackIn);
        hostCalling.set();
        call(c, a, rig);
        returnedAfterTheCallback.store(callbackReturned());
        hostReturned.set();
    });
    untilDone(hostReturned);
    EXPECT_TRUE(returnedAfterTheCallback.load()) << "it returned while " << name(where) << " still ran";
    untilDone(callbackReturned);  // what it uses goes after it, whatever the call did
}

// The frame observer, against a host thread that pauses the camera, closes
// the controller, destroys the engine or makes a new one, while the observer
// does nothing, closes the controller, destroys the engine or replaces it.
TEST(CallOrders, AHostThreadsStopCloseDestructionOrNewEngineReturnsOnlyAfterTheFrameObserver) {
    for (const HostCall c : {HostCall::Stop, HostCall::Close, HostCall::Destroy, HostCall::NewEngine}) {
        for (const Act a : {Act::Nothing, Act::Close, Act::Destroy, Act::Replace}) {
            if (aPair(a, c)) expectTheHostCallReturnsAfterTheCallback(InCall::FrameObserver, c, a);
        }
    }
}

// The same with a loop callback (a delegate call, the result observer) in
// its call when a host thread destroys the engine or makes a new one.
TEST(CallOrders, AHostThreadsDestructionOrNewEngineReturnsOnlyAfterALoopCallback) {
    for (const InCall where : {InCall::Delegate, InCall::ResultObserver}) {
        for (const HostCall c : {HostCall::Destroy, HostCall::NewEngine}) {
            for (const Act a : {Act::Nothing, Act::Close, Act::Destroy, Act::Replace}) {
                if (aPair(a, c)) expectTheHostCallReturnsAfterTheCallback(where, c, a);
            }
        }
    }
}

// --- A replaced engine's calls wait as its destructor does ----------------------------------

// Who replaces an engine while a host thread calls it.
enum class Replacer { FrameObserver, Delegate, ResultObserver, HostThread };

const char* name(Replacer who) {
    switch (who) {
    case Replacer::FrameObserver: return "its frame observer";
    case Replacer::Delegate: return "a delegate call";
    case Replacer::ResultObserver: return "the result observer";
    case Replacer::HostThread: return "a second host thread";
    }
    return "";
}

bool onTheLoop(Replacer who) { return who == Replacer::Delegate || who == Replacer::ResultObserver; }

// A call a host thread makes, and whether it was refused (a call that
// answers nothing: true).
template <typename On>
struct HostCallOf {
    const char* name;
    std::function<bool(On&)> refused;
};

// Every call of the engine that changes something or waits for callbacks:
// each is refused on a retired engine (the getters answer it, and so do
// resetStateFlag() and resetAlerts(), and wait for nothing).
const std::vector<HostCallOf<KVeltaEngine>>& everyEngineCallThatChangesOrWaits() {
    static const std::vector<uint8_t> frame(static_cast<std::size_t>(160) * 120 * 3 / 2, 96);
    static const KVRect_<float> eye(10.0f, 10.0f, 20.0f, 10.0f);
    using E = KVeltaEngine;
    static const std::vector<HostCallOf<KVeltaEngine>> calls = {
        {"start()", [](E& e) { return !e.start(true); }},
        {"startWithPositions()",
         [](E& e) { return e.startWithPositions(eye, eye, 1.0f) == kvelta::PositionsError::Stopped; }},
        {"pause()", [](E& e) { return !e.pause(); }},
        {"stop()", [](E& e) { return !e.stop(); }},
        {"reset()", [](E& e) { return !e.reset(); }},
        {"terminate()", [](E& e) { return !e.terminate(); }},
        {"startSensors()", [](E& e) { return !e.startSensors(); }},
        {"stopSensors()", [](E& e) { return !e.stopSensors(); }},
        {"setAutoStart()", [](E& e) { return !e.setAutoStart(true); }},
        {"enableJoystick()", [](E& e) { return !e.enableJoystick(true); }},
        {"enableCursor()", [](E& e) { return !e.enableCursor(true); }},
        {"enableGestures()", [](E& e) { return !e.enableGestures(true); }},
        {"enableYesNo()", [](E& e) { return !e.enableYesNo(true); }},
        {"enableDirections()", [](E& e) { return !e.enableDirections(true); }},
        {"enableLinearSpeed()", [](E& e) { return !e.enableLinearSpeed(true); }},
        {"enableEstimatedIrisPosition()", [](E& e) { return !e.enableEstimatedIrisPosition(true); }},
        {"enableAbsolutePosition()", [](E& e) { return !e.enableAbsolutePosition(true); }},
        {"enableDistanceBetweenEyes()", [](E& e) { return !e.enableDistanceBetweenEyes(true); }},
        {"enableHeadMovement()", [](E& e) { return !e.enableHeadMovement(true); }},
        {"enableHeadPosition()", [](E& e) { return !e.enableHeadPosition(true); }},
        {"enableBlink()", [](E& e) { return !e.enableBlink(false); }},
        {"enableIrisMovement()", [](E& e) { return !e.enableIrisMovement(true); }},
        {"enableHeadAngle()", [](E& e) { return !e.enableHeadAngle(false); }},
        {"enableEyeMovementType()", [](E& e) { return !e.enableEyeMovementType(true); }},
        {"enablePointOfGaze()", [](E& e) { return !e.enablePointOfGaze(true); }},
        {"setCursorSensitivity()", [](E& e) { return !e.setCursorSensitivity(100.0f, 50.0f, 50.0f); }},
        {"setGestureSensitivity()", [](E& e) { return !e.setGestureSensitivity(100.0f, 100.0f, false); }},
        {"setYesNoSensitivity()", [](E& e) { return !e.setYesNoSensitivity(100.0f, 2); }},
        {"setDirectionsSensitivity()", [](E& e) { return !e.setDirectionsSensitivity(100.0f, 50.0f, 5); }},
        {"setStableStart()", [](E& e) { return !e.setStableStart(true); }},
        {"setStrictEyeMovement()", [](E& e) { return !e.setStrictEyeMovement(true); }},
        {"setNonStrictMode()", [](E& e) { return !e.setNonStrictMode(false); }},
        {"setIrisTrackingMode()", [](E& e) { return !e.setIrisTrackingMode(0); }},
        {"setIrisRadius()", [](E& e) { return !e.setIrisRadius(0.6f); }},
        {"setEyeBallRadius()", [](E& e) { return !e.setEyeBallRadius(1.2f); }},
        {"setDistanceBetweenEyes()", [](E& e) { return !e.setDistanceBetweenEyes(6.3f); }},
        {"calibratePointOfGaze()", [](E& e) { return !e.calibratePointOfGaze(); }},
        {"setHighResFrame()", [](E& e) { return !e.setHighResFrame(false); }},
        {"setRGBformat()", [](E& e) { return !e.setRGBformat(false); }},
        {"setFrontCamera()", [](E& e) { return !e.setFrontCamera(true); }},
        {"processFrame(bytes)",
         [](E& e) { return e.processFrame(frame.data(), 160, 120) == kvelta::FrameError::Stopped; }},
        {"processFrame(view)",
         [](E& e) {
             return e.processFrame(kvelta::platform::nv12View(frame.data(), 160, 120)) == kvelta::FrameError::Stopped;
         }},
        {"tickDisplayLink()", [](E& e) { return !e.tickDisplayLink(); }},
        {"setDelegate(nullptr)",
         [](E& e) {
             e.setDelegate(nullptr);
             return true;
         }},
        {"setResultObserver({})",
         [](E& e) {
             e.setResultObserver({});
             return true;
         }},
    };
    return calls;
}

// How each host thread's call ended: refused, and whether the callbacks it
// must wait for had returned by then. Each written by its own thread, read
// once every thread was joined.
struct CallEnd {
    bool refused = false;
    bool afterTheFrame = false;
    bool afterTheReplacer = false;
};

// One host thread per call of `calls`, each making its call once `ready`
// holds; the callbacks running then wait until every thread is in its call.
// Returns how each ended.
template <typename On>
std::vector<CallEnd> callFromHostThreads(const std::vector<HostCallOf<On>>& calls, On& on,
                                         const std::function<bool()>& ready, std::atomic<long>& calling,
                                         const Mark& frameReturned, const Mark& replacerReturned,
                                         Watchdog& watchdog) {
    std::vector<CallEnd> ends(calls.size());
    std::vector<std::thread> hosts;
    const kvtest::JoinGuard joinHosts(hosts);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        hosts.emplace_back([&, i] {
            untilDone(ready);
            calling.fetch_add(1);
            watchdog.moved();
            CallEnd& end = ends[i];
            end.refused = calls[i].refused(on);
            end.afterTheFrame = frameReturned();
            end.afterTheReplacer = replacerReturned();
            watchdog.moved();
        });
    }
    for (std::thread& host : hosts) host.join();
    return ends;
}

// Engine A is replaced by `who`: while the replacing engine is being made
// (A retired, the new controller taking the core over, its camera being
// opened), or once it is made. Meanwhile A's frame observer is inside a
// frame (it is the replacer, or waits there for the replacing callback),
// and a host thread per call of the table calls A, each after the
// replacement began. Every call is refused and returns only once that
// frame's observer call has returned, and the replacing callback's too (a
// delegate call, the result observer): the frame observer and the loop
// callback go on well past the calls' start, so that a call that does not
// wait returns while they still run.
void expectTheReplacedEnginesCallsReturnAfterItsCallbacks(Replacer who, bool whileMaking) {
    const std::vector<HostCallOf<KVeltaEngine>>& calls = everyEngineCallThatChangesOrWaits();
    const std::string what = std::string("host threads call engine A while ") + name(who) +
                             (whileMaking ? " is making the engine that replaces it" : " has replaced it");
    SCOPED_TRACE(what);
    Watchdog watchdog;
    watchdog.doing(what);
    Mark replacerIn(watchdog), frameIn(watchdog), replaced(watchdog), frameReturned(watchdog),
        replacerReturned(watchdog);
    std::atomic<long> calling{0};
    const long callCount = static_cast<long>(calls.size());
    // A callback that the calls must wait for stays in its call until every
    // host thread is in its own, and a while after.
    const auto stayInTheCall = [&] {
        untilDone([&] { return calling.load() == callCount; });
        letTheOtherCallWait();
        linger();
    };
    const auto replace = [&](Rig& rig) {
        if (!whileMaking) {
            rig.replace();
            replaced.set();
            return;
        }
        rig.replace([&] {
            replaced.set();
            untilDone([&] { return calling.load() == callCount; });
            letTheOtherCallWait();
        });
    };
    Rig::Hooks hooks;
    hooks.frame = [&](Rig& rig) {
        if (rig.frames.load() < 3 || (onTheLoop(who) && !replacerIn()) || !frameIn.claim()) return;
        if (who == Replacer::FrameObserver) replace(rig);
        stayInTheCall();
        frameReturned.set();
    };
    const auto loopCallback = [&](Rig& rig) {
        if (!replacerIn.claim()) return;
        untilDone(frameIn);
        replace(rig);
        stayInTheCall();
        replacerReturned.set();
    };
    if (who == Replacer::Delegate) hooks.delegate = loopCallback;
    if (who == Replacer::ResultObserver) hooks.result = loopCallback;
    Rig rig(libraryCamera(), hooks);
    std::thread replacer;
    const kvtest::JoinGuard joinReplacer(replacer);
    if (who == Replacer::HostThread) {
        replacer = std::thread([&] {
            untilDone(frameIn);
            replace(rig);
        });
    }
    const std::vector<CallEnd> ends =
        callFromHostThreads(calls, rig.engine(), [&] { return replaced(); }, calling, frameReturned, replacerReturned,
                            watchdog);
    if (replacer.joinable()) replacer.join();
    untilDone([&] { return frameReturned() && (!onTheLoop(who) || replacerReturned()); });
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_TRUE(ends[i].refused) << calls[i].name << " was not refused";
        EXPECT_TRUE(ends[i].afterTheFrame) << calls[i].name << " returned while the frame observer was in its frame";
        if (onTheLoop(who)) {
            EXPECT_TRUE(ends[i].afterTheReplacer) << calls[i].name << " returned while " << name(who) << " ran";
        }
    }
}

TEST(CallOrders, EveryCallOfAReplacedEngineFromAHostThreadReturnsOnlyAfterItsCallbacks) {
    for (const Replacer who : {Replacer::FrameObserver, Replacer::Delegate, Replacer::ResultObserver}) {
        for (const bool whileMaking : {true, false}) expectTheReplacedEnginesCallsReturnAfterItsCallbacks(who, whileMaking);
    }
    // A host thread's new engine waits for the frame observer itself: the
    // calls are made while it is being made.
    expectTheReplacedEnginesCallsReturnAfterItsCallbacks(Replacer::HostThread, true);
}

// --- The C functions while the session ends ----------------------------------------------------------

// Every C function that does something but make or end the session (the
// getters and the texture uploads only read, and wait for nothing), with
// no session there: each refuses.
struct NoArgument {};
const std::vector<HostCallOf<NoArgument>>& everyCFunctionThatDoesSomething() {
    using N = NoArgument;
    static const std::vector<HostCallOf<NoArgument>> calls = {
        {"_KVeltaStart", [](N&) { return !_KVeltaStart(true); }},
        {"_KVeltaPause", [](N&) { return !_KVeltaPause(); }},
        {"_KVeltaStop", [](N&) { return !_KVeltaStop(); }},
        {"_KVeltaTerminate", [](N&) { return !_KVeltaTerminate(); }},
        {"_KVeltaReset", [](N&) { return !_KVeltaReset(); }},
        {"_KVeltaEnableDirections", [](N&) { return !_KVeltaEnableDirections(true); }},
        {"_KVeltaEnableJoystick", [](N&) { return !_KVeltaEnableJoystick(true); }},
        {"_KVeltaEnableCursor", [](N&) { return !_KVeltaEnableCursor(true); }},
        {"_KVeltaSetDirections", [](N&) { return !_KVeltaSetDirections(0, false, 0.0f, 0.0f); }},
        {"_KVeltaSetCursor", [](N&) { return !_KVeltaSetCursor(100.0f, 50.0f, 50.0f); }},
        {"_kveltaEnableAbsolutePosition", [](N&) { return !_kveltaEnableAbsolutePosition(true, 0.0f, 0.0f); }},
    };
    return calls;
}

// The C session is made, started and then ended (_KVeltaShutdown) or
// replaced (_KVeltaInit) by `who`: the frame observer, a delegate call or
// the result observer of an engine the session retires as it is made, or a
// second host thread. The end comes while the session's first frame is
// inside the core (a test hook of the core's detection holds it there).
// Host threads call every C function that does something once the session
// is gone from the functions' view: each finds no session, and returns only
// once that frame has returned (the ending session's camera stopped).
void expectTheCFunctionsReturnAfterTheEndingSessionsFrame(Replacer who, bool shutDown) {
    const std::string what = std::string(name(who)) + (shutDown ? " shuts the C session down" : " makes a new C session") +
                             " while host threads call the C functions";
    SCOPED_TRACE(what);
    hosttest::TempDir dir;
    const std::string pictures = hosttest::writePictures(dir, 30, {160, 120});
    ASSERT_TRUE(_KVeltaSetCamera(pictures.c_str()));
    const kvtest::AtScopeEnd noCamera([] { _KVeltaSetCamera(nullptr); });
    Watchdog watchdog;
    watchdog.doing(what);
    const std::vector<HostCallOf<NoArgument>>& calls = everyCFunctionThatDoesSomething();
    const long callCount = static_cast<long>(calls.size());
    Mark replacerIn(watchdog), frameIn(watchdog), frameReturned(watchdog), replacerReturned(watchdog);
    std::atomic<long> calling{0};
    // Host threads inside the getter that tells them the session is gone. A
    // getter that read the session just before a shutdown from inside a
    // callback took it out (such a shutdown waits for no call) is the last
    // to hold its engine, and so ends it, waiting for this very frame: it is
    // counted with the threads in their calls, and makes its own call once
    // the frame has returned.
    std::atomic<long> looking{0};
    std::atomic<bool> armed{false};
    QPEXTestHooks holdTheFrame;
    holdTheFrame.detection = [&] {
        if (!armed.load() || !frameIn.claim()) return;
        untilDone([&] { return calling.load() + looking.load() == callCount; });
        letTheOtherCallWait();
        linger();
        frameReturned.set();
    };
    QPEXsetTestHooks(holdTheFrame);
    const kvtest::AtScopeEnd unhook([] { QPEXsetTestHooks({}); });
    const kvtest::AtScopeEnd noSession([] { _KVeltaShutdown(); });
    const auto makeThenEnd = [&] {
        (void)_KVeltaInit(false);
        armed.store(true);
        (void)_KVeltaStart(true);
        untilDone(frameIn);
        if (shutDown) _KVeltaShutdown();
        else (void)_KVeltaInit(false);
    };
    Rig::Hooks hooks;
    const auto inCallback = [&](Rig& rig) {
        if ((who == Replacer::FrameObserver && rig.frames.load() < 3) || !replacerIn.claim()) return;
        makeThenEnd();
        replacerReturned.set();
    };
    if (who == Replacer::FrameObserver) hooks.frame = inCallback;
    if (who == Replacer::Delegate) hooks.delegate = inCallback;
    if (who == Replacer::ResultObserver) hooks.result = inCallback;
    std::unique_ptr<Rig> rig;
    std::thread replacer;
    const kvtest::JoinGuard joinReplacer(replacer);
    if (who == Replacer::HostThread) {
        replacer = std::thread([&] {
            makeThenEnd();
            replacerReturned.set();
        });
    } else {
        rig = std::make_unique<Rig>(libraryCamera(), hooks);
    }
    NoArgument none;
    const auto sessionGone = [&] {
        if (!frameIn()) return false;
        looking.fetch_add(1);
        const bool gone = _kveltaGetAbsolutePositionZvalue() == 0.0f;
        looking.fetch_sub(1);
        return gone;
    };
    const std::vector<CallEnd> ends =
        callFromHostThreads(calls, none, sessionGone, calling, frameReturned, replacerReturned, watchdog);
    untilDone(replacerReturned);
    if (replacer.joinable()) replacer.join();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_TRUE(ends[i].refused) << calls[i].name << " did something with no session";
        EXPECT_TRUE(ends[i].afterTheFrame) << calls[i].name << " returned while the ending session's frame ran";
    }
}

TEST(CallOrders, EveryCFunctionFromAHostThreadReturnsOnlyAfterTheEndingSessionsFrame) {
    for (const Replacer who :
         {Replacer::FrameObserver, Replacer::Delegate, Replacer::ResultObserver, Replacer::HostThread}) {
        for (const bool shutDown : {true, false}) expectTheCFunctionsReturnAfterTheEndingSessionsFrame(who, shutDown);
    }
}

// Built with the address or the thread sanitizer, each of which reports a
// use of freed memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUseAfterFreeIsSeen = true;
#else
constexpr bool kUseAfterFreeIsSeen = false;
#endif

// A host frees what its frame observer uses as soon as the engine's
// destructor returns, while the observer (which did nothing, closed the
// controller or made a new engine) still goes on and then uses it. The
// address sanitizer sees any use after the free; the flag, the order.
TEST(CallOrders, AHostFreesWhatItsObserverUsesOnceTheDestructorReturns) {
    for (const Act a : {Act::Nothing, Act::Close, Act::Replace}) {
        const std::string what =
            std::string("the host frees what the frame observer uses while the observer ") + name(a);
        SCOPED_TRACE(what);
        Watchdog watchdog;
        watchdog.doing(what);
        Mark observerIn(watchdog), hostCalling(watchdog), observerReturned(watchdog);
        auto tally = std::make_unique<std::vector<long>>(64, 0);
        std::vector<long>* const used = tally.get();
        Rig::Hooks hooks;
        hooks.frame = [&, used](Rig& rig) {
            if (rig.frames.load() < 3 || !observerIn.claim()) return;
            untilDone(hostCalling);
            letTheOtherCallWait();
            act(a, rig);
            linger();
            // Used (and so checked) where a sanitizer sees a use after the
            // free; elsewhere the flag below says the same without
            // writing into freed memory.
            if (kUseAfterFreeIsSeen) {
                for (long& n : *used) ++n;
            }
            observerReturned.set();
        };
        Rig rig(libraryCamera(), hooks);
        untilDone(observerIn);
        hostCalling.set();
        rig.destroy();
        const bool afterTheObserver = observerReturned();
        tally.reset();
        EXPECT_TRUE(afterTheObserver) << "the destructor returned while the frame observer still ran";
        untilDone(observerReturned);  // the rest of what it uses goes after it
    }
}

// --- A frame source the host wrote ----------------------------------------------------------------

// A camera source the host wrote, which overrides only what FrameSource
// requires: a stop (by a delegate call, the result observer or a host
// thread) waits for the frame callback in which the observer destroys or
// replaces the engine. Everything ends, and the host thread's stop returns
// only after the observer has.
TEST(CallOrders, AHostWrittenCameraEndsWhenItsObserverDestroysOrReplacesTheEngineAStopWaitsFor) {
    enum class Stopper { Delegate, ResultObserver, HostThread };
    const char* const stopperName[] = {"a delegate call", "the result observer", "a host thread"};
    for (const Stopper stopper : {Stopper::Delegate, Stopper::ResultObserver, Stopper::HostThread}) {
        for (const Act a : {Act::Destroy, Act::Replace}) {
            const std::string what = std::string("a host-written camera stopped by ") +
                                     stopperName[static_cast<int>(stopper)] + " while the frame observer " + name(a);
            SCOPED_TRACE(what);
            Watchdog watchdog;
            watchdog.doing(what);
            Mark stopperIn(watchdog), observerIn(watchdog), observerReturned(watchdog), stopped(watchdog);
            std::atomic<bool> stoppedAfterTheObserver{false};
            auto source = std::make_unique<HostWrittenSource>();
            const HostWrittenSource* const camera = source.get();  // the controller keeps it
            const auto stop = [&](Rig& rig) {
                if (!stopperIn.claim()) return;
                untilDone(observerIn);
                rig.controller()->stopSensors();
                stoppedAfterTheObserver.store(observerReturned());
                stopped.set();
            };
            Rig::Hooks hooks;
            if (stopper == Stopper::Delegate) hooks.delegate = stop;
            if (stopper == Stopper::ResultObserver) hooks.result = stop;
            hooks.frame = [&](Rig& rig) {
                if (rig.frames.load() < 3 || (stopper != Stopper::HostThread && !stopperIn()) || !observerIn.claim())
                    return;
                untilDone([&] { return camera->stopsWaiting() > 0; });
                act(a, rig);
                observerReturned.set();
            };
            Rig rig(std::move(source), hooks);
            std::thread host;
            const kvtest::JoinGuard joinHost(host);
            if (stopper == Stopper::HostThread) host = std::thread([&] { stop(rig); });
            untilDone([&] { return stopped() && observerReturned(); });
            if (stopper == Stopper::HostThread) {
                EXPECT_TRUE(stoppedAfterTheObserver.load()) << "the host thread's stop returned while the observer ran";
            }
        }
    }
}

// --- The plain C functions ---------------------------------------------------------------------

// A host thread makes the C session (which retires the engine, and so waits
// for its delegate call) while that delegate call makes the session too, or
// shuts it down. Both end.
TEST(CallOrders, TheCFunctionsFromADelegateCallEndWhileAHostThreadMakesTheSession) {
    hosttest::TempDir dir;
    const std::string pictures = hosttest::writePictures(dir, 2, {160, 120});
    ASSERT_TRUE(_KVeltaSetCamera(pictures.c_str()));
    for (const bool init : {true, false}) {
        const std::string what = std::string("a delegate call calls ") +
                                 (init ? "_KVeltaInit()" : "_KVeltaShutdown()") +
                                 " while a host thread's _KVeltaInit() retires its engine";
        SCOPED_TRACE(what);
        Watchdog watchdog;
        watchdog.doing(what);
        Mark delegateIn(watchdog), hostCalling(watchdog), delegateDone(watchdog), hostDone(watchdog);
        Rig::Hooks hooks;
        hooks.delegate = [&](Rig&) {
            if (!delegateIn.claim()) return;
            untilDone(hostCalling);
            letTheOtherCallWait();
            if (init) (void)_KVeltaInit(false);
            else _KVeltaShutdown();
            delegateDone.set();
        };
        Rig rig(libraryCamera(), hooks);
        std::thread host;
        const kvtest::JoinGuard joinHost(host);
        host = std::thread([&] {
            untilDone(delegateIn);
            hostCalling.set();
            (void)_KVeltaInit(false);
            hostDone.set();
        });
        untilDone([&] { return delegateDone() && hostDone(); });
        host.join();
        _KVeltaShutdown();
    }
}

// --- The installed interface ---------------------------------------------------------------------

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text with its comments blanked (newlines kept), string and character
// literals left as they are.
std::string withoutComments(const std::string& text) {
    std::string out = text;
    enum { Code, Line, Block, String, Char } at = Code;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        const char next = i + 1 < out.size() ? out[i + 1] : '\0';
        switch (at) {
        case Code:
            if (c == '/' && next == '/') at = Line;
            else if (c == '/' && next == '*') at = Block;
            else if (c == '"') at = String;
            else if (c == '\'') at = Char;
            if (at == Line || at == Block) out[i] = ' ';
            break;
        case Line:
            if (c == '\n') at = Code;
            else out[i] = ' ';
            break;
        case Block:
            if (c == '*' && next == '/') {
                out[i] = out[i + 1] = ' ';
                ++i;
                at = Code;
            } else if (c != '\n') {
                out[i] = ' ';
            }
            break;
        case String:
        case Char:
            if (c == '\\') ++i;
            else if (c == (at == String ? '"' : '\'')) at = Code;
            break;
        }
    }
    return out;
}

// The headers a build installs, as laid out in its include folder: their
// paths below it, one a line.
std::vector<std::string> installedHeaders() {
    std::vector<std::string> headers;
    std::istringstream list(readFile(KVELTA_PUBLIC_HEADER_LIST));
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) headers.push_back(line);
    return headers;
}

// The installed headers declare none of the controller's, the engine's or
// the camera's own steps (a host that took one hangs, or keeps a deadlock
// the library no longer needs to let go of), and no declaration there is
// marked as being for the project's tests: a test hook either is interface,
// documented as such, or stays out.
TEST(CallOrders, TheInstalledHeadersKeepTheInternalStepsAndTestHooksOut) {
    const char* const internal[] = {"finishTakeOver", "letGoOfCaptureThread", "joinPreviousLater",
                                    "releaseWaitingStops", "beginClose", "endClose", "finishClose", "Closing",
                                    "CloseWork", "readerMain", "deliveryMain"};
    // How a comment marks a declaration as a test hook.
    const std::regex testHook(R"(\(tests\)|\(tests;|exposed for tests|\bTests:|public for tests|for tests only)",
                              std::regex::icase);
    const std::vector<std::string> headers = installedHeaders();
    ASSERT_GT(headers.size(), 10u) << "no installed headers listed in " << KVELTA_PUBLIC_HEADER_LIST;
    for (const std::string& header : headers) {
        const std::string text = readFile(std::string(KVELTA_STAGED_INCLUDE_DIR) + "/" + header);
        ASSERT_FALSE(text.empty()) << header;
        const std::string code = withoutComments(text);
        for (const char* step : internal) {
            const std::regex word(std::string("\\b") + step + "\\b");
            EXPECT_FALSE(std::regex_search(code, word)) << header << " declares " << step;
        }
        std::istringstream lines(text);
        int number = 0;
        for (std::string line; std::getline(lines, line);) {
            ++number;
            EXPECT_FALSE(std::regex_search(line, testHook))
                << header << ":" << number << " marks a declaration as a test hook: " << line;
        }
    }
}

// --- Hosts that drive the controller or the loop themselves ----------------------------------------

RecieverOptions cameraController(std::unique_ptr<FrameSource> source) {
    RecieverOptions o;
    o.config = landscape();
    o.source = std::move(source);
    return o;
}

// A host that drives controllers itself makes a new one while the previous
// one's frame observer closes that previous one: the new controller takes
// the core over (stopping the previous camera, which waits for the
// observer) and the observer's close waits for nothing the new one holds.
TEST(CallOrders, ANewControllerMadeWhileThePreviousOnesObserverClosesItEnds) {
    Watchdog watchdog;
    watchdog.doing("a new controller made while the previous one's frame observer closes it");
    Mark observerIn(watchdog), making(watchdog), made(watchdog), closedInside(watchdog);
    std::atomic<long> frames{0};
    auto first = std::make_unique<Reciever>(cameraController(libraryCamera()));
    ASSERT_TRUE(first->ok()) << first->error();
    Reciever* const previous = first.get();  // destroyed below, once the observer has returned
    std::unique_ptr<Reciever> second;
    first->setFrameObserver([&](const FrameView&) {
        if (frames.fetch_add(1) < 3 || !observerIn.claim()) return;
        untilDone(making);
        letTheOtherCallWait();
        previous->close();
        closedInside.set();
    });
    std::thread host;
    const kvtest::JoinGuard joinHost(host);
    host = std::thread([&] {
        untilDone(observerIn);
        making.set();
        RecieverOptions o;
        o.config = landscape();
        o.externalFrames = true;
        second = std::make_unique<Reciever>(std::move(o));
        made.set();
    });
    untilDone([&] { return made() && closedInside(); });
    host.join();
    second.reset();
    first.reset();
}

// Two host threads close the controller while its frame observer runs:
// the second close, finding the first under way, returns only once the
// camera has stopped, the observer's frame included, as the first does.
TEST(CallOrders, TheSecondOfTwoClosesReturnsOnlyAfterTheFrameObserver) {
    Watchdog watchdog;
    watchdog.doing("two host threads close the controller while its frame observer runs");
    Mark observerIn(watchdog), observerReturned(watchdog), firstReturned(watchdog), secondReturned(watchdog);
    std::atomic<bool> firstAfter{false}, secondAfter{false};
    std::atomic<long> frames{0};
    Reciever controller(cameraController(libraryCamera()));
    ASSERT_TRUE(controller.ok()) << controller.error();
    controller.setFrameObserver([&](const FrameView&) {
        if (frames.fetch_add(1) < 3 || !observerIn.claim()) return;
        linger();
        observerReturned.set();
    });
    std::vector<std::thread> hosts;
    const kvtest::JoinGuard joinHosts(hosts);
    hosts.emplace_back([&] {
        untilDone(observerIn);
        controller.close();
        firstAfter.store(observerReturned());
        firstReturned.set();
    });
    hosts.emplace_back([&] {
        untilDone([&] { return controller.closed(); });
        controller.close();
        secondAfter.store(observerReturned());
        secondReturned.set();
    });
    untilDone([&] { return firstReturned() && secondReturned(); });
    for (std::thread& t : hosts) t.join();
    EXPECT_TRUE(firstAfter.load()) << "the first close returned while the frame observer still ran";
    EXPECT_TRUE(secondAfter.load()) << "the second close returned while the frame observer still ran";
}

// The host gives the engine its event loop and runs it itself: on the
// loop's own thread it started, or with runPending on a thread of its own.
// The engine is destroyed while the result observer runs there; the
// destructor returns only after the observer has returned.
TEST(CallOrders, TheDestructorWaitsForTheResultObserverOnALoopTheHostRuns) {
    for (const bool ownThread : {true, false}) {
        const std::string what = std::string("the engine destroyed while its result observer runs on a loop ") +
                                 (ownThread ? "whose thread the host started" : "the host runs with runPending");
        SCOPED_TRACE(what);
        Watchdog watchdog;
        watchdog.doing(what);
        Mark observerIn(watchdog), observerReturned(watchdog);
        std::atomic<bool> running{true};
        const auto loop = std::make_shared<kvelta::platform::EventLoop>();
        std::vector<std::thread> threads;
        const kvtest::JoinGuard joinThreads(threads, [&] { running.store(false); });
        if (ownThread) {
            loop->startThread();
        } else {
            threads.emplace_back([&] {
                while (running.load()) {
                    loop->runPending();
                    std::this_thread::sleep_for(1ms);
                }
            });
        }
        std::unique_ptr<KVeltaEngine> engine = KVeltaEngine::withExternalFrames(false, landscape(), loop);
        const std::shared_ptr<Reciever> controller = engine->controller();
        engine->setResultObserver([&](const QPEXUpdate&) {
            if (!observerIn.claim()) return;
            linger();
            observerReturned.set();
        });
        threads.emplace_back([&] {
            const std::vector<unsigned char> frame(static_cast<std::size_t>(160) * 120 * 3 / 2, 96);
            while (running.load() && controller->processFrame(frame.data(), 160, 120) != kvelta::FrameError::Stopped)
                std::this_thread::sleep_for(1ms);
        });
        untilDone(observerIn);
        engine.reset();
        const bool afterTheObserver = observerReturned();
        running.store(false);
        for (std::thread& t : threads) t.join();
        loop->stopThread();
        EXPECT_TRUE(afterTheObserver) << "the destructor returned while the result observer still ran";
    }
}

}  // namespace
