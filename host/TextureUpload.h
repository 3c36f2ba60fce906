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
//   An upload needs a GL context current on the calling thread: without one
//   every GL call does nothing, so the upload is refused (NoContext) rather
//   than said done. A context is current when glGetString(GL_VERSION)
//   answers, whichever window system made it (EGL, GLX).
//
// THREAD SAFETY
//   The caller's thread, with its GL ES 2 or 3 context current. No state.
#pragma once

#include <cstddef>

enum class TextureUploadResult {
    Uploaded,
    NoFrame,    // the frame is missing, short or of odd sides: nothing reached GL
    NoContext,  // no GL context is current on the calling thread: nothing uploaded
};

// Why nothing was uploaded ("" for Uploaded), as the exported functions say it.
const char* textureUploadText(TextureUploadResult result);

// requires: nv12 holds width x height x 3/2 bytes (luma, then interleaved
// Cb, Cr); width and height even and positive (NoFrame otherwise, checked
// before any GL call), and a GL context current (NoContext otherwise).
TextureUploadResult uploadGreyTexture(unsigned int texture, const unsigned char* nv12, std::size_t bytes, int width,
                                      int height);
TextureUploadResult uploadYCbCrTextures(unsigned int lumaTexture, unsigned int chromaTexture,
                                        const unsigned char* nv12, std::size_t bytes, int width, int height);
