/* A C host of the installed library: its C headers compile as C, and it reads
 * the library's version. Run as `kvelta_consumer_c <expected version>`; exit
 * status 0 when the text is the expected major.minor.patch and the number
 * encodes the same (major * 10000 + minor * 100 + patch). */
#include <kvelta/KVeltaInterface.h>
#include <kvelta/KveltaExport.h>
#include <kvelta/KveltaLog.h>
#include <kvelta/KveltaVersion.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    const char* text = (const char*)KveltaVersionString;
    int major = -1, minor = -1, patch = -1;
    char rest = 0;
    if (argc != 2) {
        fprintf(stderr, "usage: kvelta_consumer_c <expected version>\n");
        return 2;
    }
    if (strcmp(text, argv[1]) != 0) {
        fprintf(stderr, "consumer (C): KveltaVersionString is \"%s\", expected \"%s\"\n", text, argv[1]);
        return 1;
    }
    if (strcmp(kveltaVersion(), text) != 0) {
        fprintf(stderr, "consumer (C): kveltaVersion() is \"%s\", KveltaVersionString \"%s\"\n", kveltaVersion(), text);
        return 1;
    }
    if (sscanf(text, "%d.%d.%d%c", &major, &minor, &patch, &rest) != 3 ||
        KveltaVersionNumber != major * 10000.0 + minor * 100.0 + patch) {
        fprintf(stderr, "consumer (C): KveltaVersionNumber %g does not encode \"%s\"\n", KveltaVersionNumber, text);
        return 1;
    }
    printf("consumer (C): version %s (%g)\n", text, KveltaVersionNumber);
    return 0;
}
