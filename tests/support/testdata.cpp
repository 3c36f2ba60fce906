/*
 * Finds and reads the data the tests use: downloaded media under a cache directory, fixture tables
 * in the source tree, and cascade files. Absent media yields an empty result so that a test can
 * skip. Media that is present but unreadable raises DataError. The iris and blink reference tables
 * are parsed strictly, and a malformed row raises DataError naming the file and the row.
 * loadReferenceFrames joins the two, reading each source's referenced frames in one forward pass.
 * The file also converts frames to and from NV12, and can switch the numeric locale to one with a
 * decimal comma.
 */
#include "testdata.h"

#include "platform/CameraFrame.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <clocale>
#include <cstdlib>
#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>

namespace kvtest {

std::string dataDir() {
    // KVELTA_TEST_DATA comes first when it is set and non-empty, then XDG_CACHE_HOME, then HOME's
    // .cache. Without HOME the path is relative to the working directory.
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
    // Present means that the file opens for reading, not that it decodes.
    std::ifstream in(dataPath(source), std::ios::binary);
    return in.good();
}

std::string missingDataMessage(const std::string& source) {
    // An empty source names the whole data directory.
    const std::string what = source.empty() ? "test data in " + dataDir() : "test data " + dataPath(source);
    return what + " is absent; run scripts/fetch-test-data.sh to fetch it";
}

cv::Mat readImage(const std::string& source) {
    // An absent file gives an empty Mat, which callers take as a reason to skip.
    if (!haveData(source)) return {};
    cv::Mat image = cv::imread(dataPath(source), cv::IMREAD_COLOR);
    if (image.empty()) throw DataError(dataPath(source) + " is there but does not decode as an image");
    return image;
}

cv::Mat readVideoFrame(const std::string& source, int index) {
    if (!haveData(source)) return {};
    if (index < 0) throw DataError("frame " + std::to_string(index) + " of " + source + ": no such frame");
    cv::VideoCapture capture(dataPath(source), cv::CAP_FFMPEG);
    if (!capture.isOpened()) throw DataError(dataPath(source) + " is there but does not open as a video");
    cv::Mat frame;
    // Decodes from the start up to index, so frame 3 takes four reads.
    for (int i = 0; i <= index; ++i) {
        if (!capture.read(frame))
            throw DataError(dataPath(source) + " ends after " + std::to_string(i) + " frames, before frame " +
                            std::to_string(index));
    }
    // A copy of its own, since capture is gone once the function returns.
    return frame.clone();
}

cv::Mat readFrame(const std::string& source, int frame) {
    // A negative frame number marks a still image.
    return frame < 0 ? readImage(source) : readVideoFrame(source, frame);
}

Nv12Frame toNv12(const cv::Mat& bgr) {
    Nv12Frame out;
    const cv::Mat even = kvelta::platform::evenSides(bgr);
    // When the conversion fails, the frame is returned with width and height still 0.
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
    // A buffer whose size differs from what nv12Size gives for the width and height yields an
    // empty image.
    if (frame.data.size() != kvelta::platform::nv12Size(frame.width, frame.height)) return {};
    return kvelta::platform::nv12ToBgr(frame.bytes(), frame.width, frame.height);
}

namespace {

// The lines of a table after its header; DataError when it is missing.
std::vector<std::string> tableRows(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw DataError(path + " is missing or unreadable");
    std::vector<std::string> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        // A trailing carriage return from CRLF files is cut, and blank lines are skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) rows.push_back(line);
    }
    return rows;
}

std::vector<std::string> cellsOf(const std::string& line) {
    std::vector<std::string> cells;
    std::stringstream ss(line);
    for (std::string cell; std::getline(ss, cell, ',');) cells.push_back(cell);
    // getline yields no cell after a trailing comma, so an empty one is added: "a,b," gives three
    // cells.
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    return cells;
}

// A whole cell as a number (the decimal point whatever the locale);
// DataError naming the file and the line otherwise.
template <typename T>
T numberCell(const std::string& cell, const std::string& file, const std::string& line) {
    T value{};
    const char* end = cell.data() + cell.size();
    // from_chars ignores the locale, so a decimal point parses whatever LC_NUMERIC is. Trailing
    // text, a leading space or plus sign, and an empty cell all fail.
    const auto [stop, error] = std::from_chars(cell.data(), end, value);
    if (cell.empty() || error != std::errc() || stop != end)
        throw DataError(file + ": \"" + cell + "\" is not a number in the row \"" + line + "\"");
    return value;
}

}  // namespace

std::vector<IrisReference> loadIrisReferences() { return loadIrisReferencesFrom(fixturePath("iris-reference.csv")); }

std::vector<IrisReference> loadIrisReferencesFrom(const std::string& file) {
    std::vector<IrisReference> rows;
    for (const std::string& line : tableRows(file)) {
        std::vector<std::string> cells = cellsOf(line);
        // Columns: source, frame, left x and y, right x and y, interocular, checked.
        if (cells.size() != 8) throw DataError(file + ": the row \"" + line + "\" has not 8 cells");
        IrisReference r;
        r.source = cells[0];
        r.frame = numberCell<int>(cells[1], file, line);
        r.checked = cells[7];
        // Coordinates are parsed only where usable() holds, so the other rows may leave those
        // cells blank.
        if (r.usable()) {
            r.left = {numberCell<double>(cells[2], file, line), numberCell<double>(cells[3], file, line)};
            r.right = {numberCell<double>(cells[4], file, line), numberCell<double>(cells[5], file, line)};
            r.interocular = numberCell<double>(cells[6], file, line);
        }
        rows.push_back(r);
    }
    // A table with no usable row is an error, not an empty list.
    if (std::none_of(rows.begin(), rows.end(), [](const IrisReference& r) { return r.usable(); }))
        throw DataError(file + " has no usable row");
    return rows;
}

std::vector<BlinkReference> loadBlinkReferences(const std::string& source) {
    return loadBlinkReferencesFrom(fixturePath("blink-reference.csv"), source);
}

std::vector<BlinkReference> loadBlinkReferencesFrom(const std::string& file, const std::string& source) {
    std::vector<BlinkReference> rows;
    for (const std::string& line : tableRows(file)) {
        const std::vector<std::string> cells = cellsOf(line);
        if (cells.size() != 4) throw DataError(file + ": the row \"" + line + "\" has not 4 cells");
        // The cell count is checked on every row, but only rows of source have their numbers
        // parsed.
        if (cells[0] != source) continue;
        const BlinkReference row{numberCell<int>(cells[1], file, line), numberCell<int>(cells[2], file, line),
                                 cells[3]};
        // A span of one frame has last equal to first.
        if (row.first < 0 || row.last < row.first)
            throw DataError(file + ": the row \"" + line + "\" is no span of frames");
        if (row.kind != "scored" && row.kind != "blink" && row.kind != "unsure")
            throw DataError(file + ": the row \"" + line + "\" is of no known kind");
        rows.push_back(row);
    }
    // The scored span says which frames the other rows judge: without it the
    // rows of the source are unusable.
    if (std::none_of(rows.begin(), rows.end(), [](const BlinkReference& r) { return r.kind == "scored"; }))
        throw DataError(file + " scores no frame of " + source);
    return rows;
}

std::vector<std::string> absentReferenceSources() {
    // A set, so each absent source is listed once and in sorted order.
    std::set<std::string> absent;
    for (const IrisReference& r : loadIrisReferences())
        if (r.usable() && !haveData(r.source)) absent.insert(r.source);
    return {absent.begin(), absent.end()};
}

std::vector<std::pair<IrisReference, cv::Mat>> loadReferenceFrames() {
    std::vector<std::pair<IrisReference, cv::Mat>> out;
    std::map<std::string, std::vector<IrisReference>> bySource;
    for (const IrisReference& r : loadIrisReferences())
        if (r.usable() && haveData(r.source)) bySource[r.source].push_back(r);
    for (auto& [source, refs] : bySource) {
        // Sorted by frame, so one forward pass through the video reaches every reference.
        std::sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; });
        // When the smallest frame is negative, the source is read as a still image and each of its
        // references gets its own copy.
        if (refs.front().frame < 0) {
            const cv::Mat still = readImage(source);
            for (const auto& r : refs) out.emplace_back(r, still.clone());
            continue;
        }
        cv::VideoCapture video(dataPath(source), cv::CAP_FFMPEG);
        if (!video.isOpened()) throw DataError(dataPath(source) + " is there but does not open as a video");
        cv::Mat frame;
        int index = -1;
        for (const auto& r : refs) {
            while (index < r.frame && video.read(frame)) ++index;
            if (index != r.frame)
                throw DataError(dataPath(source) + " ends after " + std::to_string(index + 1) +
                                " frames, before the reference frame " + std::to_string(r.frame));
            out.emplace_back(r, frame.clone());
        }
    }
    return out;
}

// Tries installed German and French locales for LC_NUMERIC first. Failing those, it builds de_DE
// with localedef under TMPDIR and points LOCPATH there. It returns true only when the decimal
// point is then a comma. The setting is global to the process and stays after the call.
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
