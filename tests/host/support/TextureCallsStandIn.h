// TextureCallsStandIn: the OpenGL ES calls of the library's texture uploads
// (host/TextureUpload.cpp) defined by the test program itself, so that the
// library's calls reach these instead of the GL library's. Each upload runs
// the test's hook on the calling thread, inside the exported call that
// uploads (_KVeltaBindTexture), as a GL driver runs a host's synchronous
// debug callback there; no GL is done. For the tests of what a host may do
// from inside an exported call, or while one is held on another thread.
//
// Included by one source file of a test program. The hook is set before
// the calls that reach it and left as it is while they run.
#pragma once

#include <GLES2/gl2.h>

#include <atomic>

namespace hosttest {

using TextureCallHook = void (*)();

inline std::atomic<TextureCallHook>& textureCallHook() {
    static std::atomic<TextureCallHook> hook{nullptr};
    return hook;
}

}  // namespace hosttest

extern "C" {

GL_APICALL void GL_APIENTRY glBindTexture(GLenum, GLuint) {
    if (const hosttest::TextureCallHook hook = hosttest::textureCallHook().load()) hook();
}
GL_APICALL void GL_APIENTRY glTexImage2D(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const void*) {}
GL_APICALL void GL_APIENTRY glPixelStorei(GLenum, GLint) {}
GL_APICALL void GL_APIENTRY glGetIntegerv(GLenum, GLint* data) {
    if (data != nullptr) *data = 4;
}
// A context is current for the uploads: they ask for the version first.
GL_APICALL const GLubyte* GL_APIENTRY glGetString(GLenum) {
    static const GLubyte version[] = "OpenGL ES 2.0 (test stand-in)";
    return version;
}

}  // extern "C"
