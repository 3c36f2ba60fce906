#include "fragmentcuts.h"

#include "toolrun.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

namespace kvtest {

namespace {

struct Box {
    std::string type;
    std::size_t at = 0;
    std::size_t body = 0;
    std::size_t end = 0;
};

// The boxes inside bytes[begin, end), by their 32-bit sizes (FFmpeg's
// muxer writes no larger ones in a clip this small).
std::vector<Box> boxesIn(const std::string& bytes, std::size_t begin, std::size_t end) {
    std::vector<Box> boxes;
    for (std::size_t at = begin; at + 8 <= end;) {
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
        if (size < 8 || size > end - at) break;
        boxes.push_back({bytes.substr(at + 4, 4), at, at + 8, at + size});
        at += size;
    }
    return boxes;
}

std::vector<Box> childrenOf(const std::string& bytes, const Box& box, const std::string& type) {
    std::vector<Box> found;
    for (const Box& b : boxesIn(bytes, box.body, box.end))
        if (b.type == type) found.push_back(b);
    return found;
}

// The byte ranges ffprobe lists for each stream's packets inside
// [begin, end): the first byte and the end of the last, by stream.
struct Range {
    std::size_t from = std::numeric_limits<std::size_t>::max();
    std::size_t to = 0;
    bool empty() const { return to <= from; }
};
std::vector<Range> packetRanges(const std::string& path, std::size_t begin, std::size_t end) {
    std::vector<Range> ranges;
    std::FILE* pipe = ::popen(("ffprobe -v quiet -show_entries packet=stream_index,pos,size -of csv=p=0 " +
                               shellQuoted(path) + " 2>/dev/null")
                                  .c_str(),
                              "r");
    if (pipe == nullptr) return ranges;
    std::string out;
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    ::pclose(pipe);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "stream_index,size,pos" as ffprobe orders the fields.
        unsigned long stream = 0, size = 0, pos = 0;
        if (std::sscanf(line.c_str(), "%lu,%lu,%lu", &stream, &size, &pos) != 3 || pos < begin || pos + size > end)
            continue;
        if (ranges.size() <= stream) ranges.resize(stream + 1);
        ranges[stream].from = std::min<std::size_t>(ranges[stream].from, pos);
        ranges[stream].to = std::max<std::size_t>(ranges[stream].to, pos + size);
    }
    return ranges;
}

}  // namespace

EncodedClip fragmentedClip(const bool audio) {
    EncodedClip clip;
    clip.codec = "libx264";
    clip.pictures = 72;
    clip.gop = 12;
    clip.audioCodec = audio ? "aac" : "";
    clip.muxerOptions = {{"movflags", "frag_keyframe+empty_moov"}};
    return clip;
}

std::vector<FragmentCut> fragmentCuts(const std::string& path, std::string& why) {
    const std::string bytes = readFile(path);
    const std::vector<Box> top = boxesIn(bytes, 0, bytes.size());
    std::vector<std::size_t> moofs;
    for (std::size_t i = 0; i < top.size(); ++i)
        if (top[i].type == "moof" && i + 1 < top.size() && top[i + 1].type == "mdat") moofs.push_back(i);
    if (moofs.size() < 3) {
        why = "'" + path + "' holds " + std::to_string(moofs.size()) + " movie fragments, not three or more";
        return {};
    }
    std::vector<FragmentCut> cuts;
    const auto inHeader = [&](const std::string& place, std::size_t box, std::size_t at) {
        cuts.push_back({place, at, top[box].at, false, false});
    };
    // Inside the first fragment's header: in its first track run.
    const Box& first = top[moofs.front()];
    const std::vector<Box> firstTrafs = childrenOf(bytes, first, "traf");
    if (!firstTrafs.empty() && !childrenOf(bytes, firstTrafs.front(), "trun").empty()) {
        const Box trun = childrenOf(bytes, firstTrafs.front(), "trun").front();
        inHeader("the first fragment's track run", moofs.front(), (trun.body + trun.end) / 2);
    }
    // Inside a later one's: its mfhd, its first traf's tfhd.
    const std::size_t middle = moofs[moofs.size() / 2];
    const std::vector<Box> mfhd = childrenOf(bytes, top[middle], "mfhd");
    if (!mfhd.empty()) inHeader("a later fragment's mfhd", middle, mfhd.front().body + 4);
    const std::vector<Box> middleTrafs = childrenOf(bytes, top[middle], "traf");
    if (!middleTrafs.empty() && !childrenOf(bytes, middleTrafs.front(), "tfhd").empty())
        inHeader("a later fragment's tfhd", middle, childrenOf(bytes, middleTrafs.front(), "tfhd").front().body + 6);
    // The last fragment's: its last track fragment's last run (another
    // track's, where there is one), and its first bytes.
    const std::size_t last = moofs.back();
    const std::vector<Box> lastTrafs = childrenOf(bytes, top[last], "traf");
    if (!lastTrafs.empty() && !childrenOf(bytes, lastTrafs.back(), "trun").empty()) {
        const Box trun = childrenOf(bytes, lastTrafs.back(), "trun").back();
        inHeader(lastTrafs.size() > 1 ? "the last fragment's second track's run" : "the last fragment's track run",
                 last, (trun.body + trun.end) / 2);
    }
    inHeader("the first bytes of the last fragment's header", last, top[last].at + 4);
    // Inside the last fragment's media data: in the video's samples, and in
    // the second track's, every video sample before the cut.
    const Box& data = top[last + 1];
    const std::vector<Range> ranges = packetRanges(path, data.body, data.end);
    if (!ranges.empty() && !ranges[0].empty())
        cuts.push_back({"the last fragment's video samples", (ranges[0].from + ranges[0].to) / 2, data.at, true, false});
    if (ranges.size() > 1 && !ranges[1].empty() && ranges[1].from >= ranges[0].to && ranges[1].to - ranges[1].from >= 2)
        cuts.push_back({"the last fragment's audio samples, its video whole", (ranges[1].from + ranges[1].to) / 2,
                        data.at, true, false});
    // Inside the fragments' random access index.
    if (last + 2 < top.size() && top[last + 2].type == "mfra")
        cuts.push_back({"the fragments' random access index", (top[last + 2].at + top[last + 2].end) / 2,
                        top[last + 2].at, false, true});
    return cuts;
}

bool writeHead(const std::string& from, const std::string& to, std::size_t bytes) {
    const std::string all = readFile(from);
    if (bytes > all.size()) return false;
    std::ofstream out(to, std::ios::binary);
    out << all.substr(0, bytes);
    return static_cast<bool>(out);
}

}  // namespace kvtest
