/* A host that uses FFmpeg itself and sets FFmpeg's log callback before the
 * library's first video, then runs two sessions of the library on a
 * truncated video (each set-up fails: the video's index is missing) and says two
 * messages of its own after them. FFmpeg's log is the host's throughout: its
 * callback hears FFmpeg's word about each of the library's reads ("moov atom
 * not found") and every message of its own, before and after the sessions.
 *
 *   kvelta_video_log_host                  (linked to the host library, which
 *                                           comes ahead of FFmpeg)
 *   kvelta_video_log_host_dlopen LIBRARY   (KVELTA_DLOPEN: the library opened
 *                                           with dlopen after the callback is set)
 *
 * Exit 0: the callback heard everything; 1 otherwise, with a line per thing
 * it missed. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <dlfcn.h>
#include <libavutil/log.h>
#ifdef KVELTA_DLOPEN
#include "support/DlopenSymbols.h"
#else
#include <kvelta/KVeltaInterface.h>
#endif

/* The library's functions, called through pointers in both builds. */
struct Session {
    const char* (*lastError)(void);
    bool (*setCamera)(const char*);
    bool (*init)(bool);
    void (*shutdown)(void);
};
static struct Session S;

#ifdef KVELTA_DLOPEN
static void openLibrary(const char* library) {
    void* lib = kvtestOpenLibrary("video_log_host", library);
    KVTEST_NEED_FUNCTION("video_log_host", lib, S.lastError, "_KVeltaLastError");
    KVTEST_NEED_FUNCTION("video_log_host", lib, S.setCamera, "_KVeltaSetCamera");
    KVTEST_NEED_FUNCTION("video_log_host", lib, S.init, "_KVeltaInit");
    KVTEST_NEED_FUNCTION("video_log_host", lib, S.shutdown, "_KVeltaShutdown");
}
#else
static void openLibrary(const char* library) {
    (void)library;
    S.lastError = _KVeltaLastError;
    S.setCamera = _KVeltaSetCamera;
    S.init = _KVeltaInit;
    S.shutdown = _KVeltaShutdown;
}
#endif

/* What the host's callback heard. FFmpeg may call it from its own threads:
 * the sessions here read on the calling thread and end before the counts are
 * read, so a lock is all it takes. */
static pthread_mutex_t heardMutex = PTHREAD_MUTEX_INITIALIZER;
static int heardMoov, heardBefore, heardAfterFirst, heardAfterSecond;

static void hostCallback(void* context, int level, const char* format, va_list args) {
    (void)context;
    (void)level;
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    pthread_mutex_lock(&heardMutex);
    if (strstr(line, "moov atom not found") != NULL) ++heardMoov;
    if (strstr(line, "host: before") != NULL) ++heardBefore;
    if (strstr(line, "host: first after") != NULL) ++heardAfterFirst;
    if (strstr(line, "host: second after") != NULL) ++heardAfterSecond;
    pthread_mutex_unlock(&heardMutex);
}

/* A truncated MP4 (no movie header, a media box announcing a million bytes
 * of which 4,000 are there) at `path`; false when it cannot be written. */
static bool writeTruncatedMp4(const char* path) {
    static const unsigned char head[] = {0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0,   0,   2,   0,
                                         'i', 's', 'o', 'm', 'i', 's', 'o', '2', 'a', 'v', 'c', '1', 'm', 'p', '4', '1',
                                         0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0x10, 0, 0, 'm', 'd', 'a', 't'};
    FILE* f = fopen(path, "wb");
    if (f == NULL) return false;
    bool ok = fwrite(head, 1, sizeof head, f) == sizeof head;
    for (int i = 0; ok && i < 4000; ++i) ok = fputc(0x5a, f) != EOF;
    return fclose(f) == 0 && ok;
}

static int failures;
static void fail(const char* what) {
    fprintf(stderr, "video_log_host: %s\n", what);
    ++failures;
}

/* One session on the truncated video: its set-up fails, and says why. */
static void sessionOn(const char* video) {
    if (!S.setCamera(video)) fail("the camera was not taken");
    if (S.init(false)) fail("the set-up on a truncated video succeeded");
    const char* why = S.lastError();
    if (why == NULL || strstr(why, "is a video whose index is missing") == NULL)
        fail("the set-up did not say the video's index is missing");
    S.shutdown();
}

int main(int argc, char** argv) {
#ifdef KVELTA_DLOPEN
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 1;
    }
    const char* library = argv[1];
#else
    (void)argv;
    if (argc != 1) {
        fprintf(stderr, "usage: %s\n", argv[0]);
        return 1;
    }
    const char* library = NULL;
#endif
    char dir[] = "/tmp/kvelta-video-log-XXXXXX";
    if (mkdtemp(dir) == NULL) {
        perror("video_log_host: mkdtemp");
        return 1;
    }
    char video[sizeof dir + 16];
    snprintf(video, sizeof video, "%s/cut.mp4", dir);
    if (!writeTruncatedMp4(video)) {
        fprintf(stderr, "video_log_host: cannot write %s\n", video);
        return 1;
    }

    av_log_set_callback(hostCallback);
    openLibrary(library);
    av_log(NULL, AV_LOG_ERROR, "host: before\n");
    sessionOn(video);
    sessionOn(video);
    av_log(NULL, AV_LOG_ERROR, "host: first after\n");
    av_log(NULL, AV_LOG_ERROR, "host: second after\n");
    unlink(video);
    rmdir(dir);

    pthread_mutex_lock(&heardMutex);
    char line[160];
    if (heardMoov != 2) {
        snprintf(line, sizeof line, "the host's callback heard FFmpeg on %d of the library's 2 reads", heardMoov);
        fail(line);
    }
    if (heardBefore != 1) fail("the host's callback missed its message before the sessions");
    if (heardAfterFirst != 1 || heardAfterSecond != 1) {
        snprintf(line, sizeof line, "the host's callback heard %d of its 2 messages after the sessions",
                 heardAfterFirst + heardAfterSecond);
        fail(line);
    }
    pthread_mutex_unlock(&heardMutex);
    return failures == 0 ? 0 : 1;
}
