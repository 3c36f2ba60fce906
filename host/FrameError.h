// FrameError: why the capture controller refused a frame (the result of
// KVeltaEngine::processFrame and Reciever::processFrame).
//
// WHAT THIS MODULE REPRESENTS
//   The refusal reasons and their texts, apart from the controller so that
//   the engine's header can name them without including the controller.
#pragma once

#include "KveltaExport.h"

enum class FrameError {
    None,         // handed to the core
    NullFrame,    // no data (or no chroma plane for NV12)
    BadSize,      // a side <= 0, an odd side, or a stride shorter than a row
    TooLarge,     // a side over the core's limit (kQPEXMaxFrameSide)
    Overflow,     // the frame's byte count does not fit the sizes' type
    SizeRefused,  // the core refused the size (e.g. a portrait buffer)
    Stopped,      // the controller was stopped or replaced
};
KVELTA_EXPORT const char* frameErrorText(FrameError error);
