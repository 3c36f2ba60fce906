// The thread sanitizer's suppressions for the threaded tests. Include it in
// exactly one source file of a test program: it defines the function the
// sanitizer's run-time looks up at start.
//
// The test data is read through OpenCV's video and image readers; their
// decoding libraries and OpenCV's thread pool (TBB) are not built with the
// sanitizer. They run threads and locks of their own, which are not what
// these tests are about, and the sanitizer cannot see their synchronisation
// (memory OpenCV's parallel loops hand between pool threads shows as races),
// so their reports are suppressed. Everything of the host layer and the core
// is checked.
#pragma once

extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libavcodec.so\n"
           "called_from_lib:libavformat.so\n"
           "race:libavutil.so\n"
           "race:libavcodec.so\n"
           "deadlock:libgdal.so\n"
           "race:libtbb.so\n"
           "called_from_lib:libtbb.so\n";
}
