/*
 * Builds packed frame views that only point into one buffer the caller keeps alive for as long as
 * the view is used.
 */
#include "FrameSource.h"

namespace kvelta::platform {

FrameView nv12View(const uint8_t* data, int width, int height, int64_t timeMs) {
    FrameView v;
    v.format = PixelFormat::NV12;
    v.width = width;
    v.height = height;
    v.plane[0] = data;
    // Chroma starts right after the luma plane: 640x480 puts it 307200 bytes in. Null data or a
    // size that is not positive leaves it null.
    v.plane[1] = data == nullptr || width <= 0 || height <= 0
                     ? nullptr
                     : data + static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    v.stride[0] = width;
    v.stride[1] = width;
    v.timeMs = timeMs;
    return v;
}

FrameView bgraView(const uint8_t* data, int width, int height, int64_t timeMs) {
    FrameView v;
    v.format = PixelFormat::BGRA;
    v.width = width;
    v.height = height;
    v.plane[0] = data;
    v.stride[0] = width > 0 && width <= (1 << 28) ? width * 4 : 0;
    v.timeMs = timeMs;
    return v;
}

}  // namespace kvelta::platform
