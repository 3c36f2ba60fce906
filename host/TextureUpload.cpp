// TextureUpload: grey RGB and luma / chroma uploads with tight row packing.
#include "TextureUpload.h"

#include <GLES2/gl2.h>

#include <vector>

namespace {

bool usableFrame(const unsigned char* nv12, std::size_t bytes, int width, int height) {
    if (nv12 == nullptr || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
    return bytes >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
}

// Whether a GL context is current on the calling thread. Without one the GL
// library's calls do nothing and glGetString answers null; with one it
// always names the version.
bool contextCurrent() { return glGetString(GL_VERSION) != nullptr; }

// Why an upload of this frame cannot be made, checked in that order: the
// frame (no GL call), then the context.
TextureUploadResult refusal(const unsigned char* nv12, std::size_t bytes, int width, int height) {
    if (!usableFrame(nv12, bytes, width, height)) return TextureUploadResult::NoFrame;
    if (!contextCurrent()) return TextureUploadResult::NoContext;
    return TextureUploadResult::Uploaded;
}

// Tight rows for the uploads inside its scope; the context's own alignment
// afterwards.
class TightUnpack {
public:
    TightUnpack() {
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &saved_);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    }
    ~TightUnpack() { glPixelStorei(GL_UNPACK_ALIGNMENT, saved_); }
    TightUnpack(const TightUnpack&) = delete;
    TightUnpack& operator=(const TightUnpack&) = delete;

private:
    GLint saved_ = 4;
};

}  // namespace

const char* textureUploadText(TextureUploadResult result) {
    switch (result) {
    case TextureUploadResult::Uploaded: return "";
    case TextureUploadResult::NoFrame: return "no frame to upload yet";
    case TextureUploadResult::NoContext: return "no GL context is current on the calling thread: nothing was uploaded";
    }
    return "the texture upload failed";
}

TextureUploadResult uploadGreyTexture(unsigned int texture, const unsigned char* nv12, std::size_t bytes, int width,
                                      int height) {
    const TextureUploadResult refused = refusal(nv12, bytes, width, height);
    if (refused != TextureUploadResult::Uploaded) return refused;
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<unsigned char> rgb(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = nv12[i];
    }
    TightUnpack tight;
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, width, height, 0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    return TextureUploadResult::Uploaded;
}

TextureUploadResult uploadYCbCrTextures(unsigned int lumaTexture, unsigned int chromaTexture,
                                        const unsigned char* nv12, std::size_t bytes, int width, int height) {
    const TextureUploadResult refused = refusal(nv12, bytes, width, height);
    if (refused != TextureUploadResult::Uploaded) return refused;
    const std::size_t lumaBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    TightUnpack tight;
    glBindTexture(GL_TEXTURE_2D, lumaTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, width, height, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, nv12);
    glBindTexture(GL_TEXTURE_2D, chromaTexture);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE_ALPHA, width / 2, height / 2, 0, GL_LUMINANCE_ALPHA,
                 GL_UNSIGNED_BYTE, nv12 + lumaBytes);
    return TextureUploadResult::Uploaded;
}
