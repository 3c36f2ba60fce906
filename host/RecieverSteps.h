// RecieverSteps: the steps of the capture controller that only the engine
// takes (not installed).
//
// The engine makes its controller under a lock of its own (one engine is
// made at a time), which callbacks of the previous engine may be waiting
// for: the wait for the previous controller (its camera stopped, its
// callbacks returned, by the rule of platform/CallbackScope.h) is left to
// finishTakeOver, called once that lock is let go. And the engine queues
// results itself, bounded: they reach it on the frame's thread, inside the
// frame's turn, so that it can act on a result before the next frame reaches
// the core. The engine never pushes a frame into its controller, nor closes
// it, from there.
#pragma once

#include "Reciever.h"

#include <functional>
#include <memory>

struct RecieverSteps {
    struct EngineOptions {
        // Results go to the delegate on the frame's thread, inside the
        // frame's turn, instead of through the loop (the end of a file
        // camera still comes through the loop, after the last frame's
        // result reached the delegate).
        bool deliverOnFrameThread = false;
        // The previous controller is waited for by finishTakeOver instead
        // of by the constructor (its frames and motion stop in the
        // constructor all the same).
        bool finishTakeOverLater = false;
    };
    static std::shared_ptr<Reciever> make(RecieverOptions options, const EngineOptions& engine);
    // Stops the previous controller's camera and waits for its callbacks
    // (from a thread outside every callback); called once, with no lock held
    // that its callbacks may take. Nothing when there was none, or when the
    // constructor did it.
    static void finishTakeOver(Reciever& controller);

    // What a frame observer reads of its controller while it runs: the rate
    // of its frames (Reciever::sourceFrameRate) and whether its source is
    // portrait. Read through the controller's shared state, which the frame
    // being observed holds, so also once the controller was destroyed from
    // another callback (25 frames a second, landscape, once nothing holds it).
    struct SourceFacts {
        double frameRate = 25.0;
        bool portrait = false;
    };
    static std::function<SourceFacts()> sourceFacts(Reciever& controller);
};
