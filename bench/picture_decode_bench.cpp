// A folder camera's picture decoding (platform/PictureFolder.h) of a PNG and
// of a JPEG of the given width and height, against OpenCV's own decoding of
// the same bytes (cv::imdecode, IMREAD_COLOR), which gives the same pixels.
// The picture is camera-like noise, blurred (7 x 7, sigma 2), RGB, as
// OpenCV's encoder writes it: a PNG's image data inflates to the picture's
// rows and no more, and most of the time of a decoding goes to inflating it;
// a JPEG is baseline at OpenCV's default quality (95), and libjpeg's
// warnings are watched as it decodes.
#include "platform/PictureFolder.h"

#include <benchmark/benchmark.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The `extension` file (".png", ".jpg") of a `width` x `height` picture,
// made once per kind and size.
const Bytes& encodedOf(const char* extension, int width, int height) {
    static std::map<std::tuple<std::string, int, int>, Bytes> made;
    Bytes& file = made[{extension, width, height}];
    if (file.empty()) {
        cv::Mat picture(height, width, CV_8UC3);
        cv::RNG rng(7);
        rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(picture, picture, {7, 7}, 2);
        cv::imencode(extension, picture, file);
    }
    return file;
}

void decodeWithPictureDecoding(benchmark::State& state, const char* extension) {
    const Bytes& file = encodedOf(extension, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        const kvelta::platform::DecodedPicture decoded = kvelta::platform::decodePicture(file);
        if (decoded.image.empty() || decoded.damaged) {
            state.SkipWithError("the picture did not decode whole");
            break;
        }
        benchmark::DoNotOptimize(decoded.image.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1) * 3);
    state.counters["file_bytes"] = static_cast<double>(file.size());
}

void decodeWithOpenCv(benchmark::State& state, const char* extension) {
    const Bytes& file = encodedOf(extension, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        const cv::Mat image = cv::imdecode(file, cv::IMREAD_COLOR);
        if (image.empty()) {
            state.SkipWithError("OpenCV did not decode the picture");
            break;
        }
        benchmark::DoNotOptimize(image.data);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * state.range(1) * 3);
}

void BM_DecodePicturePng(benchmark::State& state) { decodeWithPictureDecoding(state, ".png"); }
BENCHMARK(BM_DecodePicturePng)->Args({1920, 1080})->Args({4096, 4096})->Unit(benchmark::kMillisecond);

void BM_OpenCvDecodePng(benchmark::State& state) { decodeWithOpenCv(state, ".png"); }
BENCHMARK(BM_OpenCvDecodePng)->Args({1920, 1080})->Args({4096, 4096})->Unit(benchmark::kMillisecond);

void BM_DecodePictureJpeg(benchmark::State& state) { decodeWithPictureDecoding(state, ".jpg"); }
BENCHMARK(BM_DecodePictureJpeg)->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

void BM_OpenCvDecodeJpeg(benchmark::State& state) { decodeWithOpenCv(state, ".jpg"); }
BENCHMARK(BM_OpenCvDecodeJpeg)->Args({1920, 1080})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
