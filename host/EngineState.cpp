// EngineState: sending one recorded call to a delegate.
#include "EngineState.h"

// Maps each recorded kind to its one callback and unpacks the arrays as the DelegateCall fields
// lay them out. An Alerts call is dropped unless wantsAlertsUpdate() returns true, and a kind
// outside the enum sends nothing.
void sendDelegateCall(kveltaDelegate& delegate, const DelegateCall& c) {
    switch (c.kind) {
    case DelegateCall::StateChange:
        delegate.KVStateChangeUpdate(c.i[0]);
        break;
    case DelegateCall::Distance:
        // Here d[0] is the distance, d[1] and d[2] are the left and right iris sizes, and points
        // holds the left and right iris.
        delegate.KVDistanceBetweenEyes(c.d[0], c.d[1], c.d[2], c.points[0], c.points[1]);
        break;
    case DelegateCall::Gesture:
        delegate.KVGestureUpdate(c.i[0], c.i[1]);
        break;
    case DelegateCall::Alerts:
        if (delegate.wantsAlertsUpdate()) delegate.KVAlertsUpdate(c.i[0]);
        break;
    case DelegateCall::Blink:
        delegate.KVBlinkUpdate(c.i[0]);
        break;
    case DelegateCall::Data:
        delegate.KVDataUpdate(c.i[0], c.head, c.frame);
        break;
    case DelegateCall::Joystick:
        delegate.KVJoystickUpdate(c.i[0], c.i[1]);
        break;
    case DelegateCall::Cursor:
        delegate.KVCursorUpdate(c.f[0], c.f[1]);
        break;
    case DelegateCall::Directions:
        delegate.KVDirectionsUpdate(c.i[0], c.i[1]);
        break;
    case DelegateCall::AbsolutePosition:
        delegate.KVAbsolutePosition(c.f[0], c.f[1]);
        break;
    case DelegateCall::StreamEnded:
        delegate.KVStreamEnded();
        break;
    }
}
