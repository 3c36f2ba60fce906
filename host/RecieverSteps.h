// RecieverSteps: the steps of the capture controller that only the engine
// takes (not installed).
//
// The engine makes its controller under a lock of its own (one engine is
// made at a time), which callbacks of the previous engine may be waiting
// for: the wait for the previous controller (its camera stopped, its
// callbacks returned, by the rule of platform/CallbackScope.h) is left to
// the TakeOver that make() hands back, finished once that lock is let go.
// And the engine queues results itself, bounded: they reach it on the
// frame's thread, inside the frame's turn, so that it can act on a result
// before the next frame reaches the core. The engine never pushes a frame
// into its controller, nor closes it, from there.
#pragma once

#include "Reciever.h"

#include <memory>
#include <utility>

struct RecieverSteps {
    struct EngineOptions {
        // Results go to the delegate on the frame's thread, inside the
        // frame's turn, instead of through the loop (the end of a file
        // camera still comes through the loop, after the last frame's
        // result reached the delegate).
        bool deliverOnFrameThread = false;
        // The previous controller is waited for by the TakeOver make()
        // hands back instead of by the constructor (its frames and motion
        // stop in the constructor all the same).
        bool finishTakeOverLater = false;
    };

    // The previous controller a new one took the core over from, whose wait
    // is still to be taken. Empty when there was none, or when the
    // constructor took it.
    class TakeOver {
    public:
        TakeOver() = default;
        explicit TakeOver(std::shared_ptr<Reciever::Impl> previous) : previous_(std::move(previous)) {}
        // Stops the previous controller's camera and waits for its callbacks
        // (from a thread outside every callback); with no lock held that its
        // callbacks may take. Once: a second call does nothing.
        void finish();

    private:
        std::shared_ptr<Reciever::Impl> previous_;
    };

    struct Made {
        std::shared_ptr<Reciever> controller;
        TakeOver takeOver;
    };
    static Made make(RecieverOptions options, const EngineOptions& engine);
};
