// The core set up straight, without the engine, the way the clip tests drive
// it beside kvelta-track's own session. Call it on the thread that then
// processes the frames (or before the thread that does starts).
#pragma once

namespace kvtest {

// Switches on the outputs kvelta-track prints (eye distance, head movement
// and position, blinks) in strict mode without alerts, then asks for
// detection on the next frame. The core must be initialised (QPEXInit).
void startTrackOutputs();

}  // namespace kvtest
