// EngineState: what the engine keeps between results and display-link ticks,
// and the delegate calls its steps produce.
//
// WHAT THIS MODULE REPRESENTS
//   The record the result handling (ResultDelivery.h) and the display-link
//   filter (DisplayLinkFilter.h) read and write: the outputs the host
//   enabled, the run flags, the four result records (current, as at the last
//   tick, the filter state and the filter state as at the last tick) and the
//   values the getters return. The steps do not call the delegate
//   themselves: they return the calls in order (DelegateCall), so that the
//   engine can send them after it released its lock.
//
// THREAD SAFETY
//   None of its own: KVeltaEngine guards its one EngineState with its engine
//   mutex; the steps run with that mutex held.
#pragma once

#include "EngineOutput.h"
#include "KVeltaDelegate.h"
#include "KveltaExport.h"
#include "QPEX.h"

#include <vector>

// The engine's output numbers, public in namespace kvelta, by their plain
// names in the host layer's own code.
using kvelta::EngineOutput;
using kvelta::OutputCursor;
using kvelta::OutputJoystick;
using kvelta::OutputGestures;
using kvelta::OutputYesNo;
using kvelta::OutputDirections;
using kvelta::OutputLinearSpeed;
using kvelta::OutputIrisPosition;
using kvelta::OutputAbsolutePosition;
using kvelta::OutputEyeDistance;
using kvelta::OutputHeadMovement;
using kvelta::OutputHeadPosition;
using kvelta::OutputBlink;
using kvelta::OutputReserved;
using kvelta::OutputIrisMovement;
using kvelta::OutputHeadAngle;
using kvelta::OutputEyeMovementType;
using kvelta::OutputCount;

struct EngineState {
    bool typeEnabled[OutputCount]{};
    bool paused{};            // pause(): the display-link outputs stop
    bool stopPressed{};       // stop(): no automatic restart until start()
    bool autoStartEnabled{};  // restart detection after a loss or a failed detection
    bool pullingMethod{};     // polling: the host reads getters; most callbacks are not sent
    int mode{};               // last setIrisTrackingMode value
    bool linkPaused = true;   // the display link's own pause (created paused)

    QPEXUpdate current;           // the last result delivered
    QPEXUpdate previous;          // `current` as it was at the last tick
    QPEXUpdate filtered;          // the display-link filter's state
    QPEXUpdate previousFiltered;  // `filtered` as it was at the last tick
    int trackingCount{};          // changes into tracking since the last detection

    float cursorX{}, cursorY{};  // last filtered cursor
    int directionsX{}, directionsY{};
    int joystickX{}, joystickY{};
    float absolutePositionX{}, absolutePositionY{};
    int gestureX{}, gestureY{};  // last non-zero gesture pair
    int alert{};                 // 2 after a gesture
    bool stateFlag{};            // a result carried a status change
};

// One delegate callback with its arguments.
struct DelegateCall {
    enum Kind : int {
        StateChange,
        Distance,
        Gesture,
        Alerts,
        Blink,
        Data,
        Joystick,
        Cursor,
        Directions,
        AbsolutePosition,
        StreamEnded,
    };
    Kind kind = StateChange;
    int i[2]{};                  // state change, gesture, alert, blink, data state, joystick, directions
    float f[2]{};                // cursor, absolute position
    double d[3]{};               // distance, left and right iris size
    KVPoint_<double> points[2];  // distance: left and right iris
    KVHeadData head;
    KVFrameData frame;
};

// Sends one call to `delegate` (KVAlertsUpdate only when it wants it).
void sendDelegateCall(kveltaDelegate& delegate, const DelegateCall& call);
