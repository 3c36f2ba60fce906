// Interpreter set-up shared by its tests and benchmark.
#pragma once

namespace kvtest {

// Switches the process-wide interpreter to every interpretation mode:
// point density 0.01 cm per point with every bit, the cursor mode, low-pass
// smoothing of the cursor, joystick, gaze, iris and auxiliary outputs, the
// gaze mode with a two-point calibration (left and right screen edge, half
// height) and the nose correction; and hands it an update filter of its own
// for the iris step, as the pipeline hands over its filter (a fresh one at
// every call). The caller sets the tracking status and calls ILreset.
void enableEveryInterpretationMode();

}  // namespace kvtest
