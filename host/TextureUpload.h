// TextureUpload: the latest frame into OpenGL ES textures.
//
// WHAT THIS MODULE REPRESENTS
//   The two uploads of the exported texture functions, on a frame given as
//   bytes: a grey RGB image made from the luma plane, and the luma and the
//   interleaved chroma planes as they are. Rows are read tightly packed
//   whatever the context's unpack alignment (it is set to 1 for the upload
//   and put back after), so a row that is not a multiple of 4 bytes is not
//   read past the frame's end.
//
// THREAD SAFETY
//   The caller's thread, with its GL ES 2 or 3 context current. No state.
#pragma once

#include <cstddef>

// requires: nv12 holds width x height x 3/2 bytes (luma, then interleaved
// Cb, Cr); width and height even and positive. False (nothing uploaded)
// otherwise.
bool uploadGreyTexture(unsigned int texture, const unsigned char* nv12, std::size_t bytes, int width, int height);
bool uploadYCbCrTextures(unsigned int lumaTexture, unsigned int chromaTexture, const unsigned char* nv12,
                         std::size_t bytes, int width, int height);
