#include "testdata.h"

#include "platform/CameraFrame.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <clocale>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace kvtest {

std::string dataDir() {
    if (const char* env = std::getenv("KVELTA_TEST_DATA"); env && *env) return env;
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return std::string(xdg) + "/kvelta/testdata";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : ".") + "/.cache/kvelta/testdata";
}

std::string dataPath(const std::string& source) { return dataDir() + "/" + source; }

std::string fixturePath(const std::string& file) { return std::string(KVELTA_SOURCE_DIR) + "/tests/data/" + file; }

std::string cascadePath(const std::string& file) { return std::string(KVELTA_CASCADE_DIR) + "/" + file; }

bool haveData(const std::string& source) {
    std::ifstream in(dataPath(source), std::ios::binary);
    return in.good();
}

std::string missingDataMessage(const std::string& source) {
    const std::string what = source.empty() ? "test data in " + dataDir() : "test data " + dataPath(source);
    return what + " is absent; run scripts/fetch-test-data.sh to fetch it";
}

cv::Mat readImage(const std::string& source) { return cv::imread(dataPath(source), cv::IMREAD_COLOR); }

cv::Mat readVideoFrame(const std::string& source, int index) {
    cv::VideoCapture capture(dataPath(source));
    if (!capture.isOpened() || index < 0) return {};
    cv::Mat frame;
    for (int i = 0; i <= index; ++i) {
        if (!capture.read(frame)) return {};
    }
    return frame.clone();
}

cv::Mat readFrame(const std::string& source, int frame) {
    return frame < 0 ? readImage(source) : readVideoFrame(source, frame);
}

Nv12Frame toNv12(const cv::Mat& bgr) {
    Nv12Frame out;
    const cv::Mat even = kvelta::platform::evenSides(bgr);
    if (!kvelta::platform::bgrToNv12(even, out.data)) return out;
    out.width = even.cols;
    out.height = even.rows;
    return out;
}

Nv12Frame toNv12(const cv::Mat& bgr, cv::Size size) {
    if (bgr.empty()) return {};
    cv::Mat resized;
    cv::resize(bgr, resized, size, 0, 0, cv::INTER_LINEAR);
    return toNv12(resized);
}

cv::Mat nv12ToBgr(const Nv12Frame& frame) {
    if (frame.data.size() != kvelta::platform::nv12Size(frame.width, frame.height)) return {};
    return kvelta::platform::nv12ToBgr(frame.bytes(), frame.width, frame.height);
}

std::vector<IrisReference> loadIrisReferences() {
    std::vector<IrisReference> rows;
    std::ifstream in(fixturePath("iris-reference.csv"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, ',')) cells.push_back(cell);
        while (cells.size() < 8) cells.emplace_back();
        IrisReference r;
        r.source = cells[0];
        r.frame = std::atoi(cells[1].c_str());
        r.checked = cells[7];
        if (r.usable()) {
            r.left = {std::atof(cells[2].c_str()), std::atof(cells[3].c_str())};
            r.right = {std::atof(cells[4].c_str()), std::atof(cells[5].c_str())};
            r.interocular = std::atof(cells[6].c_str());
        }
        rows.push_back(r);
    }
    return rows;
}

std::vector<BlinkReference> loadBlinkReferences(const std::string& source) {
    std::vector<BlinkReference> rows;
    std::ifstream in(fixturePath("blink-reference.csv"));
    std::string line;
    std::getline(in, line);  // header: source,first,last,kind
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
        if (cells.size() != 4 || cells[0] != source) continue;
        rows.push_back({std::atoi(cells[1].c_str()), std::atoi(cells[2].c_str()), cells[3]});
    }
    return rows;
}

std::vector<std::pair<IrisReference, cv::Mat>> loadReferenceFrames() {
    std::vector<std::pair<IrisReference, cv::Mat>> out;
    std::map<std::string, std::vector<IrisReference>> bySource;
    for (const IrisReference& r : loadIrisReferences())
        if (r.usable()) bySource[r.source].push_back(r);
    for (auto& [source, refs] : bySource) {
        std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
        if (refs.front().frame < 0) {
            for (const auto& r : refs) {
                cv::Mat still = readImage(source);
                if (!still.empty()) out.emplace_back(r, still);
            }
            continue;
        }
        cv::VideoCapture video(dataPath(source));
        cv::Mat frame;
        int index = -1;
        for (const auto& r : refs) {
            while (index < r.frame && video.read(frame)) ++index;
            if (index == r.frame) out.emplace_back(r, frame.clone());
        }
    }
    return out;
}

bool useCommaDecimalLocale() {
    auto comma = [] { return std::localeconv()->decimal_point[0] == ','; };
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
        if (std::setlocale(LC_NUMERIC, name) && comma()) return true;
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvelta-locales";
    const std::string command = "mkdir -p '" + dir + "' && localedef -i de_DE -f UTF-8 '" + dir +
                                "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    setenv("LOCPATH", dir.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && comma();
}

}  // namespace kvtest
