// EngineOutput: the outputs a host switches on through the engine's enable*
// calls (KVeltaEngine::outputEnabled), numbered as the engine keeps them.
#pragma once

enum EngineOutput : int {
    OutputCursor = 0,
    OutputJoystick = 1,
    OutputGestures = 2,
    OutputYesNo = 3,
    OutputDirections = 4,
    OutputLinearSpeed = 5,
    OutputIrisPosition = 6,
    OutputAbsolutePosition = 7,
    OutputEyeDistance = 8,
    OutputHeadMovement = 9,
    OutputHeadPosition = 10,
    OutputBlink = 11,
    OutputReserved = 12,
    OutputIrisMovement = 13,
    OutputHeadAngle = 14,
    OutputEyeMovementType = 15,
    OutputCount = 16,
};
