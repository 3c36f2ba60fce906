// The texture uploads under EGL without a window (Mesa's surfaceless
// platform, software renderer): a frame whose rows are not a multiple of 4
// bytes is uploaded with the context's default unpack alignment in place,
// drawn into a framebuffer and read back equal. Without a current context
// nothing is uploaded and the uploads, and the exported texture functions
// of a polling session, say so. Skips, saying why, when no EGL display or
// GL ES 2 context can be made.
#include "TextureUpload.h"

#include "KVeltaInterface.h"
#include "ThreadSanitizerSuppressions.h"
#include "support/OpenCvOnCallingThread.h"
#include "support/TempFiles.h"
#include "support/Waiting.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

// A surfaceless GL ES 2 context, current on this thread while it lives.
class SurfacelessContext {
public:
    SurfacelessContext() {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay == nullptr) {
            why_ = "EGL has no eglGetPlatformDisplayEXT";
            return;
        }
        display_ = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) {
            why_ = "no surfaceless EGL display (Mesa's libegl-mesa0 and libgl1-mesa-dri installed?)";
            display_ = EGL_NO_DISPLAY;
            return;
        }
        // No window: any surface type (0), a GL ES 2 renderer.
        const EGLint attributes[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint found = 0;
        if (!eglBindAPI(EGL_OPENGL_ES_API) || !eglChooseConfig(display_, attributes, &config, 1, &found) ||
            found < 1) {
            why_ = "no EGL configuration for GL ES 2";
            return;
        }
        const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
        context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, contextAttributes);
        if (context_ == EGL_NO_CONTEXT || !eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
            why_ = "cannot make a surfaceless GL ES 2 context current";
            return;
        }
        ready_ = true;
    }
    ~SurfacelessContext() {
        if (display_ == EGL_NO_DISPLAY) return;
        release();
        if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
        // The display stays initialised: terminating it unloads Mesa's driver,
        // whose own small start-up allocations then show as leaks of an
        // unknown module in the address-sanitizer build.
    }
    bool ready() const { return ready_; }
    const std::string& why() const { return why_; }
    // No context current on this thread from now on (the context is kept).
    void release() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }
    bool makeCurrent() { return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE; }

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    bool ready_ = false;
    std::string why_;
};

GLuint compile(GLenum type, const char* source) {
    const GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    EXPECT_EQ(ok, GL_TRUE);
    return s;
}

// Draws `texture` over the whole w x h framebuffer (nearest texels: every
// fragment centre lands on its texel's centre) and reads it back as RGBA.
std::vector<uint8_t> drawAndRead(GLuint texture, int w, int h) {
    const char* vs =
        "attribute vec2 p; varying vec2 uv;"
        "void main() { uv = (p + 1.0) * 0.5; gl_Position = vec4(p, 0.0, 1.0); }";
    const char* fs =
        "precision mediump float; varying vec2 uv; uniform sampler2D t;"
        "void main() { gl_FragColor = texture2D(t, uv); }";
    const GLuint program = glCreateProgram();
    glAttachShader(program, compile(GL_VERTEX_SHADER, vs));
    glAttachShader(program, compile(GL_FRAGMENT_SHADER, fs));
    glBindAttribLocation(program, 0, "p");
    glLinkProgram(program);
    glUseProgram(program);

    GLuint target = 0, fbo = 0;
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
    EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glViewport(0, 0, w, h);
    const float quad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, quad);
    glEnableVertexAttribArray(0);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

    std::vector<uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);  // RGBA rows are whole words
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &target);
    glDeleteProgram(program);
    return pixels;
}

// 642 x 480: RGB rows of 1926 bytes, luma rows of 642, chroma rows of 321
// pairs: none a multiple of 4. Exactly sized, so a read past a row's end is a
// read past the buffer.
constexpr int kW = 642;
constexpr int kH = 480;

std::vector<uint8_t> patternFrame() {
    std::vector<uint8_t> f(static_cast<std::size_t>(kW) * kH * 3 / 2);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>((i * 7 + i / kW * 13) & 0xFF);
    return f;
}

TEST(TextureUpload, GreyFrameWithUnalignedRowsReadsBackEqual) {
    SurfacelessContext gl;
    if (!gl.ready()) GTEST_SKIP() << "EGL texture test skipped: " << gl.why();
    const std::vector<uint8_t> frame = patternFrame();
    GLint alignment = 0;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    ASSERT_EQ(alignment, 4) << "the test relies on the default alignment";
    GLuint texture = 0;
    glGenTextures(1, &texture);
    ASSERT_EQ(uploadGreyTexture(texture, frame.data(), frame.size(), kW, kH), TextureUploadResult::Uploaded);
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    EXPECT_EQ(alignment, 4) << "the context's alignment is put back";
    const std::vector<uint8_t> pixels = drawAndRead(texture, kW, kH);
    int wrong = 0;
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const uint8_t* p = &pixels[(static_cast<std::size_t>(y) * kW + x) * 4];
            const uint8_t luma = frame[static_cast<std::size_t>(y) * kW + x];
            wrong += (p[0] != luma || p[1] != luma || p[2] != luma) ? 1 : 0;
        }
    }
    EXPECT_EQ(wrong, 0);
    glDeleteTextures(1, &texture);
}

TEST(TextureUpload, LumaAndChromaPlanesReadBackEqual) {
    SurfacelessContext gl;
    if (!gl.ready()) GTEST_SKIP() << "EGL texture test skipped: " << gl.why();
    const std::vector<uint8_t> frame = patternFrame();
    GLuint textures[2] = {0, 0};
    glGenTextures(2, textures);
    ASSERT_EQ(uploadYCbCrTextures(textures[0], textures[1], frame.data(), frame.size(), kW, kH),
              TextureUploadResult::Uploaded);
    const std::vector<uint8_t> luma = drawAndRead(textures[0], kW, kH);
    int wrong = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(kW) * kH; ++i) wrong += luma[i * 4] != frame[i] ? 1 : 0;
    EXPECT_EQ(wrong, 0) << "luma";
    const int cw = kW / 2, ch = kH / 2;
    const std::vector<uint8_t> chroma = drawAndRead(textures[1], cw, ch);
    const uint8_t* cbcr = frame.data() + static_cast<std::size_t>(kW) * kH;
    wrong = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(cw) * ch; ++i) {
        wrong += (chroma[i * 4] != cbcr[2 * i] || chroma[i * 4 + 3] != cbcr[2 * i + 1]) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0) << "chroma (Cb in luminance, Cr in alpha)";
    glDeleteTextures(2, textures);
}

TEST(TextureUpload, RefusesFramesItCannotRead) {
    const std::vector<uint8_t> frame = patternFrame();
    // No context is needed: nothing reaches GL.
    constexpr TextureUploadResult kNoFrame = TextureUploadResult::NoFrame;
    EXPECT_EQ(uploadGreyTexture(1, nullptr, 0, kW, kH), kNoFrame);
    EXPECT_EQ(uploadGreyTexture(1, frame.data(), frame.size() - 1, kW, kH), kNoFrame);
    EXPECT_EQ(uploadGreyTexture(1, frame.data(), frame.size(), kW + 1, kH), kNoFrame);
    EXPECT_EQ(uploadYCbCrTextures(1, 2, frame.data(), frame.size(), 0, kH), kNoFrame);
}

// A whole frame with no context current on the thread (none made yet, or
// the one made let go of): every GL call would do nothing, so nothing is
// uploaded and the upload says why instead of answering done.
TEST(TextureUpload, AWholeFrameWithoutACurrentContextIsRefused) {
    const std::vector<uint8_t> frame = patternFrame();
    const auto expectRefused = [&](const char* when) {
        EXPECT_EQ(uploadGreyTexture(1, frame.data(), frame.size(), kW, kH), TextureUploadResult::NoContext) << when;
        EXPECT_EQ(uploadYCbCrTextures(1, 2, frame.data(), frame.size(), kW, kH), TextureUploadResult::NoContext)
            << when;
    };
    expectRefused("before any context was made");
    SurfacelessContext gl;
    if (!gl.ready()) GTEST_SKIP() << "EGL texture test skipped: " << gl.why();
    GLuint texture = 0;
    glGenTextures(1, &texture);
    EXPECT_EQ(uploadGreyTexture(texture, frame.data(), frame.size(), kW, kH), TextureUploadResult::Uploaded);
    glDeleteTextures(1, &texture);
    gl.release();
    expectRefused("once the context was let go of");
    EXPECT_NE(std::string(textureUploadText(TextureUploadResult::NoContext)).find("GL context"), std::string::npos);
}

// The exported texture functions of a polling session on a folder of
// pictures: with a context current they upload the latest frame (its
// pixels read back), without one they answer false and the last error
// names the missing context, and once a context is current again they
// upload again.
TEST(TextureUpload, TheExportedFunctionsRefuseWithoutAContextAndSayWhy) {
    SurfacelessContext gl;
    if (!gl.ready()) GTEST_SKIP() << "EGL texture test skipped: " << gl.why();
    hosttest::TempDir dir;
    const std::string folder = hosttest::writePictures(dir, 30, {320, 240});
    ASSERT_TRUE(_KVeltaSetCamera(folder.c_str()));
    const kvtest::AtScopeEnd noCamera([] { _KVeltaSetCamera(nullptr); });
    ASSERT_TRUE(_KVeltaInit(false)) << _KVeltaLastError();
    const kvtest::AtScopeEnd noSession([] { _KVeltaShutdown(); });
    GLuint textures[3] = {0, 0, 0};
    glGenTextures(3, textures);
    // The first call enables the session's frame copy; it has no frame yet.
    EXPECT_FALSE(_KVeltaBindTexture(textures[0]));
    ASSERT_TRUE(_KVeltaStart(true)) << _KVeltaLastError();
    ASSERT_TRUE(hosttest::waitUntil([&] { return _KVeltaBindTexture(textures[0]); }))
        << "no frame was ever uploaded: " << _KVeltaLastError();
    EXPECT_STREQ(_KVeltaLastError(), "");
    EXPECT_TRUE(_KVeltaBindTextureYCbCr(textures[1], textures[2])) << _KVeltaLastError();
    const int w = _KveltaFrameWidth(), h = _KveltaFrameHeight();
    ASSERT_EQ(w, 320);
    ASSERT_EQ(h, 240);
    const std::vector<uint8_t> pixels = drawAndRead(textures[0], w, h);
    bool grey = true;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        grey = grey && pixels[i] == pixels[i + 1] && pixels[i] == pixels[i + 2];
    }
    EXPECT_TRUE(grey) << "the grey upload holds the frame's luma in R, G and B";

    gl.release();
    const struct {
        const char* name;
        std::function<bool()> call;
    } calls[] = {
        {"_KVeltaBindTexture", [&] { return _KVeltaBindTexture(textures[0]); }},
        {"_KVeltaBindTextureYCbCr", [&] { return _KVeltaBindTextureYCbCr(textures[1], textures[2]); }},
    };
    for (const auto& c : calls) {
        EXPECT_FALSE(c.call()) << c.name << " answered done without a GL context";
        EXPECT_NE(std::string(_KVeltaLastError()).find("no GL context"), std::string::npos)
            << c.name << ": " << _KVeltaLastError();
    }

    ASSERT_TRUE(gl.makeCurrent());
    for (const auto& c : calls) EXPECT_TRUE(c.call()) << c.name << ": " << _KVeltaLastError();
    glDeleteTextures(3, textures);
}

}  // namespace
