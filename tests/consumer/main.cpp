// Uses the installed library as a host program would: its headers by their
// installed names, the exported version, the iris-search tables and a
// darkest-mean window on a drawn eye, and the host layer's device table and
// event loop. Exit status 0 when every check holds.
#include <kvelta/Device.h>
#include <kvelta/InterpreterLibrary.h>
#include <kvelta/IrisSearch.h>
#include <kvelta/QPEX.h>
#include <kvelta/Serializer.h>
#include <kvelta/platform/EventLoop.h>

// The library's headers sit below kvelta/ only: none of their generic names
// lands at the root of this program's include path.
#if __has_include(<QPEX.h>) || __has_include(<global.h>) || __has_include(<Settings.h>)
#error "kvelta's headers are reachable without the kvelta/ prefix"
#endif

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>

extern "C" const unsigned char KveltaVersionString[];

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: %s failed\n", what);
        ++failures;
    }
}

}  // namespace

int main() {
    const char* version = reinterpret_cast<const char*>(KveltaVersionString);
    check(std::strncmp(version, "kvelta ", 7) == 0, "version string");

    InitIrisSearch();
    check(PowArrayEO[4] == 2.0f && CustomFadingArray[80] == 80.0f, "iris-search tables");

    const float values[] = {1.0f, 2.0f, 6.0f};
    check(findAverageInArray(values, 3) == 3.0f, "average");
    check(now_ms() > 0.0, "clock");

    // A dark iris on a bright eye: the darkest mean around it is dark.
    cv::Mat eye(60, 80, CV_8UC1, cv::Scalar(200));
    cv::circle(eye, cv::Point(40, 30), 10, cv::Scalar(30), cv::FILLED);
    float mean = -1.0f;
    UpdateMeanDarkest(eye, KVPoint_<float>(40, 30), mean, 20.0f, 20, 1, nullptr, KVRect_<int>(), false);
    check(mean >= 30.0f && mean < 60.0f, "darkest mean");

    // The host layer: the device table and the event loop.
    check(DeviceInfo::platformString("iPhone7,2") == "iPhone 6", "device table");
    kvelta::platform::EventLoop loop;
    int ran = 0;
    loop.post([&ran] { ++ran; });
    check(loop.runPending() == 1 && ran == 1, "event loop");

    if (failures == 0) std::printf("consumer: %s, all checks passed\n", version);
    return failures == 0 ? 0 : 1;
}
