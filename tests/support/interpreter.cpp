/*
 * Configures the interpreter library in one sequence: base parameters, then cursor, smoothing
 * filter, gaze with two calibration points, and nose correction.
 */
#include "interpreter.h"

#include "InterpreterLibrary.h"

namespace kvtest {

void enableEveryInterpretationMode() {
    ILinitWithParameters(0.01f, InterpretAllBits);
    ILinitCursorMode(KVPoint_<float>(4, 6), KVPoint_<float>(0.5f, 0.5f));
    ILinitFilter(FilterLowPass, 0x40 | 0x2 | 0x4 | 0x20 | 0x80 | 0x100, 0.5f, AxisBoth);
    ILinitGazeMode(KVPoint_<float>(0.5f, 0.5f));
    const KVPoint_<float> points[] = {{0.0f, 0.5f}, {1.0f, 0.5f}};
    // The count matches the array length.
    ILinitMultipleGazeCalibration(points, 2);
    ILsetNoseEnabled(1);
}

}  // namespace kvtest
