// Matroska and WebM files cut short or damaged, which FFmpeg's demuxer reads
// on without a word: the file's own structure says it (the Segment's size,
// an element's size or its index against the end of the file, never its
// Duration alone; bytes that parse as no element, a block the demuxer
// refuses, a Cluster whose CRC-32 fails), through the video file reader on
// clips FFmpeg's muxer writes, and on hand-made EBML that must neither crash
// the check nor raise a false alarm, nor cost work beyond a few times the
// file's size. Healthy files of every kind the muxers write (to a pipe too)
// are said to be whole.
#include "platform/MatroskaCheck.h"
#include "platform/VideoFileReader.h"

#include "support/TempFiles.h"

#include "encodedclip.h"
#include "labelledclip.h"

extern "C" {
#include <libavutil/crc.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

using kvelta::platform::MatroskaCheck;
using kvelta::platform::VideoFileReader;

namespace {

using Evidence = MatroskaCheck::Damage::Evidence;
using Cut = MatroskaCheck::CutEvidence;

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// ---------------------------------------------------------------------------
// EBML written by hand.

// A variable-size integer of `length` bytes (the shortest that holds it
// where 0).
std::string vint(uint64_t value, int length = 0) {
    if (length == 0) {
        length = 1;
        while (length < 8 && value >= (uint64_t{1} << (7 * length)) - 1) ++length;
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    for (int i = length - 1; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    out[0] = static_cast<char>(static_cast<uint8_t>(out[0]) | (0x80 >> (length - 1)));
    return out;
}
const std::string kUnknown = "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";

std::string id(uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((value >> shift) != 0 || !out.empty()) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}
std::string element(uint32_t elementId, const std::string& body) { return id(elementId) + vint(body.size()) + body; }
std::string uintElement(uint32_t elementId, uint64_t value) {
    std::string body;
    for (int shift = 56; shift >= 0; shift -= 8)
        if ((value >> shift) != 0 || !body.empty() || shift == 0) body += static_cast<char>((value >> shift) & 0xFF);
    return element(elementId, body);
}
std::string floatElement(uint32_t elementId, double value) {
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::string body;
    for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>((bits >> shift) & 0xFF);
    return element(elementId, body);
}
// A Cluster whose first child is a CRC-32 of the rest.
std::string crcCluster(const std::string& children) {
    const uint32_t crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE_LE), UINT32_MAX,
                                reinterpret_cast<const uint8_t*>(children.data()), children.size()) ^ UINT32_MAX;
    std::string value;
    for (int i = 0; i < 4; ++i) value += static_cast<char>((crc >> (8 * i)) & 0xFF);
    return element(0x1F43B675, element(0xBF, value) + children);
}
std::string simpleBlock(uint64_t track, int16_t time, const std::string& payload, uint8_t flags = 0x80) {
    std::string head = vint(track);
    head += static_cast<char>((static_cast<uint16_t>(time) >> 8) & 0xFF);
    head += static_cast<char>(static_cast<uint16_t>(time) & 0xFF);
    head += static_cast<char>(flags);
    return element(0xA3, head + payload);
}
std::string timestamp(uint64_t ms) { return uintElement(0xE7, ms); }

std::string ebmlHeader(const std::string& docType = "matroska") {
    return element(0x1A45DFA3, uintElement(0x4286, 1) + element(0x4282, docType));
}
std::string info(double durationMs) {
    std::string body = uintElement(0x2AD7B1, 1000000);
    if (durationMs > 0) body += floatElement(0x4489, durationMs);
    return element(0x1549A966, body);
}
// A video track 1 at 25 frames a second (or of no stated frame duration)
// and an audio track 2.
std::string tracks(bool frameDuration = true) {
    return element(0x1654AE6B, element(0xAE, uintElement(0xD7, 1) + uintElement(0x83, 1) +
                                                  (frameDuration ? uintElement(0x23E383, 40000000) : std::string())) +
                                   element(0xAE, uintElement(0xD7, 2) + uintElement(0x83, 2)));
}
// Cluster n of a clip: 25 video frames (40 ms apart) and audio between.
std::string clusterChildren(int n) {
    std::string body = timestamp(static_cast<uint64_t>(n) * 1000);
    for (int f = 0; f < 25; ++f) {
        body += simpleBlock(1, static_cast<int16_t>(f * 40), std::string(300 + f, static_cast<char>('a' + f)));
        if (f % 5 == 0) body += simpleBlock(2, static_cast<int16_t>(f * 40), std::string(64, 'x'));
    }
    return body;
}

struct HandMade {
    bool knownSize = true;             // the Segment states its size
    std::string front;                 // SeekHead, Info, Tracks
    std::vector<std::string> clusters; // in order
    std::string back;                  // after the Clusters
    // The EBML header and the Segment's, stating the size of all the rest.
    std::string head() const {
        const std::size_t size = front.size() + back.size() + clustersBytes().size();
        return ebmlHeader() + id(0x18538067) + (knownSize ? vint(size, 8) : kUnknown);
    }
    std::string clustersBytes() const {
        std::string all;
        for (const std::string& c : clusters) all += c;
        return all;
    }
    std::string bytes() const { return head() + front + clustersBytes() + back; }
    // The bytes before Cluster `n`.
    std::size_t before(std::size_t n) const {
        std::size_t at = head().size() + front.size();
        for (std::size_t i = 0; i < n; ++i) at += clusters[i].size();
        return at;
    }
};

// A clip of `clusters` seconds: a Segment of known size (or unknown), each
// Cluster with a CRC-32 (or without).
HandMade handMade(int clusters, bool crc, bool knownSizes = true, double durationMs = -1) {
    HandMade m;
    m.front = info(durationMs) + tracks();
    for (int n = 0; n < clusters; ++n) {
        const std::string children = clusterChildren(n);
        if (!knownSizes) m.clusters.push_back(id(0x1F43B675) + kUnknown + children);
        else m.clusters.push_back(crc ? crcCluster(children) : element(0x1F43B675, children));
    }
    m.knownSize = knownSizes;
    return m;
}

// Four bytes of `value`, big-endian (a position of a fixed size).
std::string be32(std::size_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}

// Cues naming a Cluster at each of `positions` (from the Segment's data).
std::string cuesNaming(const std::vector<std::size_t>& positions) {
    std::string points;
    for (std::size_t n = 0; n < positions.size(); ++n)
        points += element(0xBB, uintElement(0xB3, n * 1000) +
                                    element(0xB7, uintElement(0xF7, 1) + element(0xF1, be32(positions[n]))));
    return element(0x1C53BB6B, points);
}

// Where each Cluster of `m` starts, from the Segment's data, each moved on
// by `shifts` (none where empty).
std::vector<std::size_t> clusterPositions(const HandMade& m, const std::vector<std::size_t>& shifts = {}) {
    std::vector<std::size_t> positions;
    for (std::size_t n = 0; n < m.clusters.size(); ++n)
        positions.push_back(m.before(n) - m.head().size() + (n < shifts.size() ? shifts[n] : 0));
    return positions;
}

// `m` with Cues before its Clusters naming each one (their size is known
// before the positions are).
HandMade withCuesInFront(HandMade m, const std::vector<std::size_t>& shifts = {}) {
    m.front += cuesNaming(std::vector<std::size_t>(m.clusters.size(), 0));
    const std::string cues = cuesNaming(clusterPositions(m, shifts));
    m.front.replace(m.front.size() - cues.size(), cues.size(), cues);
    return m;
}

// Cluster `n` of a hand-made clip with one bit of its ID flipped (1F43B675
// to 1F43B674, an ID that parses), its Timestamp zeroed too where asked.
std::string idFlipped(std::string cluster, bool timestampZeroed = false) {
    cluster[3] = static_cast<char>(0x74);
    if (timestampZeroed) {
        // After the ID, the size and the CRC-32 where there is one.
        std::size_t length = 1;
        while ((static_cast<uint8_t>(cluster[4]) & (0x80 >> (length - 1))) == 0) ++length;
        std::size_t at = 4 + length;
        if (static_cast<uint8_t>(cluster[at]) == 0xBF) at += 6;
        EXPECT_EQ(static_cast<uint8_t>(cluster[at]), 0xE7);
        const std::size_t size = 2 + (static_cast<uint8_t>(cluster[at + 1]) & 0x7F);
        cluster.replace(at, size, std::string(size, '\0'));
    }
    return cluster;
}

struct Checked {
    bool opened = false;
    std::vector<MatroskaCheck::Damage> damage;
    MatroskaCheck::End end;
};

Checked check(const std::string& path) {
    Checked c;
    MatroskaCheck check;
    c.opened = check.open(path);
    c.end = check.finish();
    c.damage = check.damage();
    return c;
}

// Hand-made cases of each kind the check meets: what it must say (damage
// of which evidence, a cut of which evidence) and what it must not.
TEST(MatroskaCheck, HandMadeFilesAreSaidByTheirOwnStructureAndNothingElse) {
    hosttest::TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        bool opens = true;
        std::vector<Evidence> damage;  // the pieces, in order
        Cut cut = Cut::None;
    };
    std::vector<Case> cases;
    const auto add = [&](const std::string& name, const std::string& bytes) -> Case& {
        cases.push_back({name, bytes, true, {}, Cut::None});
        return cases.back();
    };
    // Healthy: with and without CRC-32, sizes unknown (a live recording),
    // elements of unknown ID that parse, laced blocks, a Void, Cues and a
    // SeekHead that point inside the file.
    add("healthy", handMade(4, false).bytes());
    add("healthy with CRC-32", handMade(4, true).bytes());
    add("healthy live", handMade(4, false, false).bytes());
    add("healthy live with its Duration", handMade(4, false, false, 4000).bytes());
    {
        HandMade m = handMade(3, true);
        m.front += element(0x6543, "an element of no known ID");
        m.clusters[1] = crcCluster(clusterChildren(1) + element(0x7A7A, "one of no ID a Cluster knows"));
        const std::string laced = timestamp(3000) +
                                  // Xiph: sizes 3 and 4, the last 5.
                                  simpleBlock(2, 0, std::string("\x02\x03\x04", 3) + "aaabbbbccccc", 0x82) +
                                  // EBML: sizes 3, 3+1, the last 5.
                                  simpleBlock(2, 100, std::string("\x02\x83\xC0", 3) + "aaabbbbccccc", 0x86) +
                                  // Fixed: three of 4.
                                  simpleBlock(2, 200, std::string("\x02", 1) + "aaaabbbbcccc", 0x84) +
                                  simpleBlock(1, 0, "video") + element(0xEC, std::string(10, '\0'));
        m.clusters.push_back(crcCluster(laced));
        const std::string cues = element(0x1C53BB6B, element(0xBB, uintElement(0xB3, 0) +
                                                                         element(0xB7, uintElement(0xF7, 1) +
                                                                                           uintElement(0xF1, 100))));
        m.back = cues;
        add("healthy with laces, unknown IDs, a Void and Cues", m.bytes());
    }
    {
        // Deeply nested elements of unknown ID: skipped whole.
        std::string nested = "deep";
        for (int i = 0; i < 2000; ++i) nested = element(0x4F00 + (i % 200), nested);
        HandMade m = handMade(2, true);
        m.front += nested;
        add("healthy with deep nesting", m.bytes());
    }
    {
        // Huge values where numbers are: a timescale, a Duration and times
        // at their limits.
        HandMade m = handMade(2, true);
        m.front = element(0x1549A966, uintElement(0x2AD7B1, UINT64_MAX) + floatElement(0x4489, 1e300)) + tracks();
        m.clusters.push_back(crcCluster(timestamp(UINT64_MAX) + simpleBlock(1, -32768, "v")));
        add("healthy with huge numbers", m.bytes());
    }
    // Cut short, by each evidence.
    {
        const std::string whole = handMade(4, true).bytes();
        add("cut in a Cluster, Segment size stated", whole.substr(0, whole.size() * 6 / 10)).cut = Cut::SegmentSize;
        const HandMade m = handMade(4, true);
        add("cut between Clusters, Segment size stated", m.bytes().substr(0, m.before(1))).cut = Cut::SegmentSize;
    }
    {
        const std::string live = handMade(4, false, false).bytes();
        add("live, cut in a block", live.substr(0, live.size() / 2 + 7)).cut = Cut::ElementSize;
        HandMade m = handMade(4, true);
        m.knownSize = false;
        add("no Segment size, a Cluster cut", m.bytes().substr(0, m.bytes().size() - 100)).cut = Cut::ElementSize;
    }
    {
        // The Duration a Segment of unknown size states is no evidence: a
        // muxer writing to a pipe writes the limit it was given.
        HandMade m = handMade(4, false, false, 100000);
        add("live stating a Duration past its data", m.bytes());
        add("live with its Duration, cut between Clusters: a Duration alone shows nothing",
            m.bytes().substr(0, m.before(2)));
        m = handMade(3, false, false, 3000);
        m.front = info(3000) + tracks(false);
        add("live, its last block 40 ms before its Duration, no frame duration", m.bytes());
        // Cues written before the Clusters are read where the Segment's
        // size is unknown.
        m = handMade(4, false, false);
        std::string cues;
        for (const uint64_t at : {uint64_t{100}, uint64_t{900000}})
            cues += element(0xBB, uintElement(0xB3, at) + element(0xB7, uintElement(0xF7, 1) + uintElement(0xF1, at)));
        m.front += element(0x1C53BB6B, cues);
        add("live with Cues before its Clusters past the end, cut between Clusters", m.bytes().substr(0, m.before(2)))
            .cut = Cut::Index;
        m = handMade(4, false, false);
        m.front = element(0x114D9B74, element(0x4DBB, element(0x53AB, id(0x1C53BB6B)) + uintElement(0x53AC, 900000))) +
                  m.front;
        add("live with a SeekHead past the end, cut between Clusters", m.bytes().substr(0, m.before(1))).cut =
            Cut::Index;
        m = handMade(4, false, false);
        add("live, cut between Clusters: nothing shows it", m.bytes().substr(0, m.before(2)));
    }
    // Damage.
    {
        HandMade m = handMade(4, true);
        m.clusters[2][m.clusters[2].size() / 2] ^= 0x40;
        add("a Cluster whose CRC-32 fails", m.bytes()).damage = {Evidence::BadCrc};
        m = handMade(4, false);
        for (int i = 0; i < 300; ++i) m.clusters[1][20 + static_cast<std::size_t>(i)] = static_cast<char>(0xFF - i);
        add("bytes that parse as no element", m.bytes()).damage = {Evidence::Unparsed};
        m = handMade(4, false);
        m.clusters[2] = element(0x1F43B675, timestamp(2000) + simpleBlock(7, 0, "track 7") + clusterChildren(2));
        add("a block of no listed track", m.bytes()).damage = {Evidence::BadBlock};
        m = handMade(4, false);
        m.clusters[2] = element(0x1F43B675, timestamp(2000) +
                                                simpleBlock(2, 0, std::string("\x02\xFF\x40", 3) + "short", 0x82) +
                                                clusterChildren(2));
        add("lace sizes past their block", m.bytes()).damage = {Evidence::BadBlock};
        m = handMade(4, false);
        m.clusters[1] = element(0x1F43B675, timestamp(1000) + id(0xA3) + vint(1 << 20) + "a block past its Cluster");
        add("a child past its Cluster's end", m.bytes()).damage = {Evidence::Unparsed};
        m = handMade(4, true);
        m.clusters[1] = id(0x1F43B675) + vint((uint64_t{1} << 56) - 2, 8) + clusterChildren(1);
        add("a Cluster of a huge size", m.bytes()).damage = {Evidence::Unparsed};
        m = handMade(4, true);
        m.clusters[3] = element(0x1549A966, std::string()) + id(0x1654AE6B) + kUnknown + m.clusters[3];
        add("an element of unknown size that may not have one", m.bytes()).damage = {Evidence::Unparsed};
        // The last Cluster of unknown size, its children running on past the
        // end the Segment states, then bytes that parse as nothing: the
        // Cluster ends with its Segment (the damage a child that runs past
        // it), never a piece that ends before it begins.
        m = handMade(2, true);
        const std::string last = id(0x1F43B675) + kUnknown + clusterChildren(2);
        const std::string body = m.front + m.clustersBytes() + last;
        add("a Cluster of unknown size past its Segment's end",
            ebmlHeader() + id(0x18538067) + vint(body.size() - last.size() / 2, 8) + body + clusterChildren(3) +
                std::string(64, '\0'))
            .damage = {Evidence::Unparsed};
    }
    // A Cluster whose ID has one bit flipped: an element of unknown ID the
    // demuxer skips with its frames. Said where its whole content parses as
    // a Cluster's (a CRC-32 that matches first or none, then a Timestamp and
    // blocks of listed tracks), or where the Cues name a Cluster at it or
    // inside it; nothing else of unknown ID is said.
    for (const bool crc : {true, false}) {
        const std::string with = crc ? ", CRC-32" : ", no CRC-32";
        for (const std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{3}}) {
            HandMade m = handMade(4, crc);
            m.clusters[n] = idFlipped(m.clusters[n]);
            add("Cluster " + std::to_string(n) + "'s ID flipped" + with, m.bytes()).damage = {Evidence::ClusterId};
            m = withCuesInFront(handMade(4, crc));
            m.clusters[n] = idFlipped(m.clusters[n], true);
            add("Cluster " + std::to_string(n) + "'s ID flipped, its Timestamp zeroed, Cues name it" + with, m.bytes())
                .damage = {Evidence::ClusterId};
            // Nothing shows it (README).
            m = handMade(4, crc);
            m.clusters[n] = idFlipped(m.clusters[n], true);
            add("Cluster " + std::to_string(n) + "'s ID flipped, its Timestamp zeroed, no Cues" + with, m.bytes());
        }
    }
    {
        // The Cues at the end, where the SeekHead points.
        HandMade m = handMade(4, false);
        const std::string seekHead =
            element(0x114D9B74, element(0x4DBB, element(0x53AB, id(0x1C53BB6B)) + element(0x53AC, be32(0))));
        m.front = seekHead + m.front;
        m.back = cuesNaming(clusterPositions(m));
        m.front.replace(seekHead.size() - 4, 4, be32(m.before(4) - m.head().size()));
        m.clusters[2] = idFlipped(m.clusters[2], true);
        add("Cluster 2's ID flipped, its Timestamp zeroed, the Cues at the end name it", m.bytes()).damage = {
            Evidence::ClusterId};
        // Cues naming a Cluster inside an element of unknown ID that holds
        // Clusters 1 and 2 (the demuxer skips both).
        m = handMade(4, false);
        const std::size_t firstSize = m.clusters[1].size();
        const std::string inner = m.clusters[1] + m.clusters[2];
        m.clusters[1] = element(0x6543, inner);
        m.clusters[2].clear();
        const std::size_t wrapperHead = m.clusters[1].size() - inner.size();
        add("Cues naming a Cluster inside an element of unknown ID",
            withCuesInFront(m, {0, wrapperHead + firstSize}).bytes())
            .damage = {Evidence::ClusterId};
    }
    {
        // Elements of unknown ID that are no Cluster: a Timestamp and bytes
        // that are no block; a Cluster's children, a block of a track the
        // file does not list; a Cluster's children under a CRC-32 that
        // fails (its data changed too: no Cues name it, so nothing shows).
        HandMade m = handMade(4, true);
        m.front += element(0x6543, timestamp(0) + element(0x4444, "no block"));
        m.front += element(0x6544, timestamp(0) + simpleBlock(7, 0, "track 7"));
        m.clusters[2] = idFlipped(m.clusters[2]);
        m.clusters[2][m.clusters[2].size() / 2] ^= 0x40;
        add("elements of unknown ID that are no Cluster", m.bytes());
    }
    // No Matroska file: nothing is checked.
    {
        const std::string whole = handMade(2, true).bytes();
        for (const std::size_t length : {std::size_t{0}, std::size_t{3}, std::size_t{20}, ebmlHeader().size() + 3})
            add("truncated header " + std::to_string(length), whole.substr(0, length)).opens = false;
        add("another DocType", ebmlHeader("nothing") + whole.substr(ebmlHeader().size())).opens = false;
        std::string deep = ebmlHeader();
        for (int i = 0; i < 100000; ++i) deep += id(0x18538067) + kUnknown;
        add("Segments in Segments", deep);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("case.mkv", c.bytes).string();
        const Checked got = check(path);
        EXPECT_EQ(got.opened, c.opens);
        EXPECT_EQ(got.end.cut, c.cut);
        EXPECT_EQ(got.damage.size(), c.damage.size());
        if (got.damage.size() != c.damage.size()) continue;
        for (std::size_t i = 0; i < c.damage.size(); ++i) {
            EXPECT_EQ(got.damage[i].evidence, c.damage[i]) << "piece " << i;
            EXPECT_LT(got.damage[i].begin, got.damage[i].end);
        }
    }
}

// Where the damage lies: the Cluster whose CRC-32 fails, or the bytes from
// the first that parses as nothing to the next Cluster, with the video
// track's last good block before and first good block after.
TEST(MatroskaCheck, DamageIsPlacedByBytesAndTimes) {
    hosttest::TempDir dir;
    HandMade m = handMade(5, true);
    const std::size_t before = m.before(2);
    m.clusters[2][m.clusters[2].size() - 30] ^= 1;
    Checked got = check(dir.write("crc.mkv", m.bytes()).string());
    ASSERT_EQ(got.damage.size(), 1u);
    EXPECT_EQ(got.damage[0].begin, static_cast<int64_t>(before));
    EXPECT_EQ(got.damage[0].end, static_cast<int64_t>(before + m.clusters[2].size()));
    ASSERT_TRUE(got.damage[0].hasBefore && got.damage[0].hasAfter);
    EXPECT_DOUBLE_EQ(got.damage[0].beforeMs, 1960);
    EXPECT_DOUBLE_EQ(got.damage[0].afterMs, 3000);

    m = handMade(5, false);
    // Noise from the middle of Cluster 1 into the header of Cluster 2.
    const std::size_t noiseAt = m.before(1) + m.clusters[1].size() / 2;
    std::string bytes = m.bytes();
    std::mt19937 random(3);
    const std::size_t noiseEnd = noiseAt + m.clusters[1].size() / 2 + 6;
    for (std::size_t i = noiseAt; i < noiseEnd; ++i) bytes[i] = static_cast<char>(random() & 0xFF);
    got = check(dir.write("noise.mkv", bytes).string());
    ASSERT_EQ(got.damage.size(), 1u);
    EXPECT_EQ(got.damage[0].evidence, Evidence::Unparsed);
    // From the first block header the noise took (inside a payload, without
    // a CRC-32, it shows nothing) to the first Cluster after it.
    EXPECT_GE(got.damage[0].begin, static_cast<int64_t>(noiseAt));
    EXPECT_LE(got.damage[0].begin, static_cast<int64_t>(noiseAt) + 400);
    EXPECT_EQ(got.damage[0].end, static_cast<int64_t>(m.before(3)));
    ASSERT_TRUE(got.damage[0].hasBefore && got.damage[0].hasAfter);
    EXPECT_GT(got.damage[0].beforeMs, 1000);
    EXPECT_LT(got.damage[0].beforeMs, 1960);
    EXPECT_DOUBLE_EQ(got.damage[0].afterMs, 3000);
}

// Where the data of video block `f` (0 to 24) of Cluster `n` starts in the
// bytes of `m`: the position FFmpeg's demuxer gives its packet.
int64_t videoBlockData(const HandMade& m, int n, int f) {
    const std::string bytes = m.bytes();
    const std::string payload(300 + static_cast<std::size_t>(f), static_cast<char>('a' + f));
    const std::string block = simpleBlock(1, static_cast<int16_t>(f * 40), payload);
    const std::size_t at = bytes.find(block, m.before(static_cast<std::size_t>(n)));
    EXPECT_NE(at, std::string::npos);
    // Its ID, then its size: the track, the time, the flags and the payload.
    return static_cast<int64_t>(at + 1 + vint(1 + 2 + 1 + payload.size()).size());
}

// What the walk finds past the last packet a demuxer gave: the frames of
// the video blocks there, counted by the file's own structure (those in a
// Cluster whose bytes stop parsing part way found again where blocks start,
// timed by its Timestamp; those of a Cluster whose header is gone, untimed),
// and whether bytes neither can read lie among or after them. A demuxer
// that read to the end leaves none; noise over the end is no block.
TEST(MatroskaCheck, TheVideoBlocksPastTheDemuxersLastPacketAreCountedByTheirOwnStructure) {
    hosttest::TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        int64_t lastPacket = 0;  // where the demuxer gave its last packet
        long frames = 0;         // the video frames past it, as the file was written
        bool timed = false;      // and their latest time known (3960 ms)
        bool lostBefore = false;
        bool lostAfter = false;
    };
    const HandMade m = handMade(4, true);
    const std::string whole = m.bytes();
    std::vector<Case> cases;
    // Read to the end, and stopped part way with nothing damaged.
    cases.push_back({"whole", whole, videoBlockData(m, 3, 24), 0, false, false, false});
    cases.push_back({"stopped", whole, videoBlockData(m, 2, 10), 14 + 25, true, false, false});
    // 200 bytes zeroed from video block 10 of the last Cluster on: the
    // blocks whose headers they took are lost to both, the rest found.
    {
        std::string bytes = whole;
        const auto from = static_cast<std::size_t>(videoBlockData(m, 3, 10)) - 3;
        bytes.replace(from, 200, 200, '\0');
        long after = 0;  // the video blocks whose element starts past the zeros
        for (int f = 10; f < 25; ++f) after += videoBlockData(m, 3, f) - 3 >= static_cast<int64_t>(from + 200);
        ASSERT_GT(after, 10);
        ASSERT_LT(after, 15);
        cases.push_back({"zeroed", bytes, videoBlockData(m, 3, 9), after, true, true, false});
    }
    // The last Cluster's header zeroed: its 25 blocks, of no known time.
    {
        std::string bytes = whole;
        bytes.replace(m.before(3), 8, 8, '\0');
        cases.push_back({"headless", bytes, videoBlockData(m, 2, 24), 25, false, true, false});
    }
    // Noise from video block 5 of the last Cluster to the end, a block's
    // header in it as noise may hold one by chance: no block.
    {
        std::string bytes = whole;
        std::mt19937 random(5);
        const auto from = static_cast<std::size_t>(videoBlockData(m, 3, 5)) - 3;
        for (std::size_t i = from; i < bytes.size(); ++i) bytes[i] = static_cast<char>(random() & 0xFF);
        const std::string lone = simpleBlock(1, 0, "abcd");
        bytes.replace(from + 100, lone.size(), lone);
        cases.push_back({"noise", bytes, videoBlockData(m, 3, 4), 0, false, false, true});
    }
    // The last Cluster's ID with one bit flipped (the demuxer skips it as
    // an element of unknown ID): its 25 blocks, timed by its Timestamp; and
    // with its Timestamp zeroed too, where the Cues name it: its blocks
    // found by their own structure, of no known time, the bytes before them
    // (its Timestamp) not known.
    {
        HandMade flipped = handMade(4, true);
        flipped.clusters[3] = idFlipped(flipped.clusters[3]);
        cases.push_back({"ID flipped", flipped.bytes(), videoBlockData(m, 2, 24), 25, true, false, false});
        HandMade cued = withCuesInFront(handMade(4, true));
        const int64_t lastPacket = videoBlockData(cued, 2, 24);
        cued.clusters[3] = idFlipped(cued.clusters[3], true);
        cases.push_back({"ID flipped, Timestamp zeroed, cued", cued.bytes(), lastPacket, 25, false, true, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(c.name + ".mkv", c.bytes).string();
        MatroskaCheck check;
        ASSERT_TRUE(check.open(path));
        check.damageBefore(c.lastPacket);
        check.finish();
        const MatroskaCheck::Unread unread = check.unreadVideo();
        EXPECT_EQ(unread.frames, c.frames);
        EXPECT_EQ(unread.hasLatest, c.timed);
        if (c.timed) {
            EXPECT_DOUBLE_EQ(unread.latestMs, 3960);
        }
        EXPECT_EQ(unread.lostBefore, c.lostBefore);
        EXPECT_EQ(unread.lostAfter, c.lostAfter);
    }
}

// Where the data starts in time, as the video file reader asks it when the
// first Cluster is damaged, at the demuxer's first packet (the second
// Cluster's first block), long before the walk reaches the Cues: the first
// Cluster's Timestamp, else the time of the first CuePoint of the Cues the
// SeekHead points to, never of another element it lists (a muxer that
// writes Tags after the Cues lists them after the Cues too), nor a later
// Cluster's Timestamp (a first Cluster whose ID is damaged is never walked
// as one). Four Clusters from 10 s, each with a CRC-32 or none.
TEST(MatroskaCheck, TheStartIsTheFirstClustersTimestampElseTheFirstCuePointsTime) {
    hosttest::TempDir dir;
    enum class Damaged { None, Timestamp, Id };
    enum class Listed { CuesThenTags, TagsThenCues, Nothing };
    struct Case {
        std::string name;
        Damaged damaged = Damaged::None;
        Listed listed = Listed::CuesThenTags;
        bool known = true;  // the start is known: 10 s
    };
    const std::vector<Case> cases = {
        {"whole", Damaged::None, Listed::CuesThenTags, true},
        {"Timestamp zeroed, the Cues listed before the Tags", Damaged::Timestamp, Listed::CuesThenTags, true},
        {"Timestamp zeroed, the Tags listed before the Cues", Damaged::Timestamp, Listed::TagsThenCues, true},
        {"ID zeroed", Damaged::Id, Listed::CuesThenTags, true},
        {"ID zeroed, no SeekHead", Damaged::Id, Listed::Nothing, false},
    };
    // A SeekHead entry of a fixed size, whatever the position.
    const auto seek = [](uint32_t of, std::size_t position) {
        std::string be32;
        for (int shift = 24; shift >= 0; shift -= 8) be32 += static_cast<char>((position >> shift) & 0xFF);
        return element(0x4DBB, element(0x53AB, id(of)) + element(0x53AC, be32));
    };
    for (const bool crc : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (crc ? ", CRC-32" : ", no CRC-32"));
            HandMade m;
            for (int n = 10; n < 14; ++n) {
                const std::string children = clusterChildren(n);
                m.clusters.push_back(crc ? crcCluster(children) : element(0x1F43B675, children));
            }
            std::string cuePoints;
            for (int n = 10; n < 14; ++n)
                cuePoints += element(0xBB, uintElement(0xB3, static_cast<uint64_t>(n) * 1000) +
                                               element(0xB7, uintElement(0xF7, 1) + uintElement(0xF1, 0)));
            const std::string cues = element(0x1C53BB6B, cuePoints);
            const std::string tags =
                element(0x1254C367, element(0x7373, element(0x67C8, element(0x45A3, "ENCODER") + element(0x4487, "x"))));
            m.back = cues + tags;
            // The SeekHead's size is the same whatever it lists, so the
            // positions are known before it is written.
            const std::string info = element(0x1549A966, uintElement(0x2AD7B1, 1000000));
            const std::string seekHeadSized = element(0x114D9B74, seek(0x1549A966, 0) + seek(0x1654AE6B, 0) +
                                                                      seek(0x1C53BB6B, 0) + seek(0x1254C367, 0));
            const std::size_t infoAt = c.listed == Listed::Nothing ? 0 : seekHeadSized.size();
            const std::size_t tracksAt = infoAt + info.size();
            const std::size_t cuesAt = tracksAt + tracks().size() + m.clustersBytes().size();
            const std::size_t tagsAt = cuesAt + cues.size();
            std::string entries = seek(0x1549A966, infoAt) + seek(0x1654AE6B, tracksAt);
            entries += c.listed == Listed::TagsThenCues ? seek(0x1254C367, tagsAt) + seek(0x1C53BB6B, cuesAt)
                                                        : seek(0x1C53BB6B, cuesAt) + seek(0x1254C367, tagsAt);
            m.front = (c.listed == Listed::Nothing ? std::string() : element(0x114D9B74, entries)) + info + tracks();
            ASSERT_EQ(m.front.size(), tracksAt + tracks().size());
            std::string bytes = m.bytes();
            ASSERT_EQ(bytes.compare(m.head().size() + cuesAt, cues.size(), cues), 0);
            const std::size_t first = m.before(0);
            const std::string stamp = timestamp(10000);
            const std::size_t stampAt = bytes.find(stamp, first);
            ASSERT_LT(stampAt, m.before(1));
            if (c.damaged == Damaged::Timestamp) bytes.replace(stampAt, stamp.size(), std::string(stamp.size(), '\0'));
            if (c.damaged == Damaged::Id) bytes.replace(first, 4, std::string(4, '\0'));
            const std::string path = dir.write("start.mkv", bytes).string();

            MatroskaCheck check;
            ASSERT_TRUE(check.open(path));
            check.damageBefore(videoBlockData(m, 1, 0));
            ASSERT_EQ(check.damage().size(), c.damaged == Damaged::None ? 0u : 1u);
            ASSERT_LE(check.walked(), static_cast<int64_t>(m.before(2))) << "the walk is still short of the Cues";
            double ms = -1;
            EXPECT_EQ(check.startMs(ms), c.known);
            if (c.known) {
                EXPECT_DOUBLE_EQ(ms, 10000);
            }
        }
    }
}

// Seeded changes to a hand-made file (bytes flipped, cut, copied over):
// the check neither crashes nor reads outside the file, under the address
// sanitizer.
TEST(MatroskaCheck, ChangedBytesNeverCrashTheCheck) {
    hosttest::TempDir dir;
    const std::string whole = handMade(3, true).bytes() + element(0x1C53BB6B, element(0xBB, uintElement(0xB3, 0)));
    const std::string live = handMade(3, false, false).bytes();
    // The seeds open and are walked to their end (the end of the Segment
    // that states its size) without a word: a check that refused every
    // file, or said each is damaged, would pass the rounds below.
    const std::vector<std::pair<std::string, std::size_t>> seeds = {{whole, handMade(3, true).bytes().size()},
                                                                    {live, live.size()}};
    for (const auto& [seed, segmentEnd] : seeds) {
        const std::string path = dir.write("seed.mkv", seed).string();
        MatroskaCheck check;
        ASSERT_TRUE(check.open(path));
        check.setVideoTrack(1);
        for (int64_t pos = 0; pos < static_cast<int64_t>(seed.size()); pos += 1000) EXPECT_FALSE(check.damageBefore(pos));
        const MatroskaCheck::End end = check.finish();
        EXPECT_FALSE(end.newDamage);
        EXPECT_EQ(end.cut, Cut::None);
        EXPECT_TRUE(check.damage().empty());
        EXPECT_EQ(check.walked(), static_cast<int64_t>(segmentEnd));
    }
    std::mt19937 random(11);
    for (int round = 0; round < 1500; ++round) {
        std::string bytes = round % 2 == 0 ? whole : live;
        const int changes = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < changes; ++i) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0: bytes[at] = static_cast<char>(random() & 0xFF); break;
                case 1: bytes[at] = static_cast<char>(0x01); break;  // a size of 8 bytes
                case 2: bytes[at] = static_cast<char>(0xFF); break;  // an unknown size
                default: bytes.resize(std::max<std::size_t>(at, 1)); break;
            }
        }
        const std::string path = dir.write("fuzz.mkv", bytes).string();
        MatroskaCheck check;
        if (!check.open(path)) continue;
        check.setVideoTrack(1);
        for (int64_t pos = 0; pos < static_cast<int64_t>(bytes.size()); pos += 1000) check.damageBefore(pos);
        check.finish();
        for (const MatroskaCheck::Damage& d : check.damage()) {
            ASSERT_LE(0, d.begin);
            ASSERT_LT(d.begin, d.end);
            ASSERT_LE(d.end, static_cast<int64_t>(bytes.size()));
        }
    }
}

// Clusters nested in each other, `levels` deep, after a healthy clip of one
// Cluster in a Segment of unknown size: each a CRC-32 that fails, a byte
// that parses as no element, then the next Cluster, every size running to
// the end of the file. `nestedAt` is where the first one starts.
std::string nestedClusters(int levels, std::size_t& nestedAt) {
    std::string nested;
    for (int i = 0; i < levels; ++i)
        nested = id(0x1F43B675) + vint(nested.size() + 7, 8) + element(0xBF, std::string(4, '\0')) +
                 std::string(1, '\0') + nested;
    HandMade m = handMade(1, true);
    m.knownSize = false;
    m.back = nested;
    nestedAt = m.bytes().size() - nested.size();
    return m.bytes();
}

// Each Cluster of such a file begins inside every one before it: a walk
// that checked each one's CRC-32 to the end of the file, or went back over
// what it walked after each, would do work growing with the square of the
// file's size. The walk's work stays a few times the file's size, and it
// still says the damage, from the first nested Cluster to the end.
TEST(MatroskaCheck, ClustersNestedInEachOtherAreWalkedInWorkLinearInTheFileSize) {
    hosttest::TempDir dir;
    for (const int levels : {1000, 20000}) {  // 19 and 380 kB
        SCOPED_TRACE(levels);
        std::size_t nestedAt = 0;
        const std::string bytes = nestedClusters(levels, nestedAt);
        const auto size = static_cast<int64_t>(bytes.size());
        const std::string path = dir.write("nested.mkv", bytes).string();
        MatroskaCheck check;
        ASSERT_TRUE(check.open(path));
        check.setVideoTrack(1);
        for (int64_t pos = 0; pos < size; pos += 4096) check.damageBefore(pos);
        const MatroskaCheck::End end = check.finish();
        EXPECT_EQ(end.cut, Cut::None);
        ASSERT_FALSE(check.damage().empty());
        EXPECT_EQ(check.damage().front().evidence, Evidence::BadCrc);
        EXPECT_EQ(check.damage().front().begin, static_cast<int64_t>(nestedAt));
        EXPECT_EQ(check.damage().back().end, size);
        EXPECT_EQ(check.walked(), size);
        EXPECT_LE(check.checkedBytes(), 4 * size);
    }
}

// ---------------------------------------------------------------------------
// Clips FFmpeg's muxer writes, through the video file reader.

// H.264 in Matroska and VP9 in WebM, 240 labelled pictures in Clusters of
// about two seconds.
kvtest::EncodedClip clipOf(const std::string& codec) {
    kvtest::EncodedClip clip;
    clip.codec = codec;
    clip.pictures = 240;
    clip.gop = 48;
    clip.size = {320, 240};
    return clip;
}

struct Reading {
    std::vector<int> labels;  // what each frame shows
    std::string damage;
    bool cutShort = false;
};

Reading readAll(const std::string& path) {
    Reading r;
    VideoFileReader reader;
    std::string error;
    EXPECT_TRUE(reader.open(path, error)) << error;
    VideoFileReader::Frame f;
    while (reader.read(f)) r.labels.push_back(kvtest::frameLabel(f.image));
    r.damage = reader.damage();
    r.cutShort = reader.cutShort();
    return r;
}

// The pictures FFmpeg's own tool decodes from the file, in order, with one
// decoding thread as the reader uses for frames this small. (Frame threads
// conceal a damaged block's errors differently from run to run on a busy
// machine, so a reference decoded with them is not one picture a frame.)
std::vector<int> ffmpegLabels(const std::string& path) {
    std::vector<cv::Mat> frames;
    std::string why;
    EXPECT_TRUE(kvtest::ffmpegFrames(path, kvtest::ffmpegChosenVideoSize(path), frames, why)) << why;
    std::vector<int> labels;
    for (const cv::Mat& frame : frames) labels.push_back(kvtest::frameLabel(frame));
    return labels;
}

// An element of a well-formed file read by the test: its ID, where it and
// its data start, its data's size.
struct Parsed {
    uint32_t id = 0;
    std::size_t start = 0, data = 0, size = 0;
    std::size_t end() const { return data + size; }
};
Parsed parseAt(const std::string& bytes, std::size_t pos) {
    Parsed e;
    e.start = pos;
    const auto byteAt = [&](std::size_t i) { return static_cast<uint8_t>(bytes.at(i)); };
    int length = 1;
    while ((byteAt(pos) & (0x80 >> (length - 1))) == 0) ++length;
    for (int i = 0; i < length; ++i) e.id = e.id << 8 | byteAt(pos + static_cast<std::size_t>(i));
    pos += static_cast<std::size_t>(length);
    length = 1;
    while ((byteAt(pos) & (0x80 >> (length - 1))) == 0) ++length;
    uint64_t size = byteAt(pos) & (0xFF >> length);
    for (int i = 1; i < length; ++i) size = size << 8 | byteAt(pos + static_cast<std::size_t>(i));
    e.data = pos + static_cast<std::size_t>(length);
    e.size = static_cast<std::size_t>(size);
    return e;
}

// A file FFmpeg's muxer wrote, as a live recorder writes it: the Segment
// and every Cluster of unknown size, no CRC-32, no SeekHead, Cues or Void;
// and the runs of blocks of track 2 (its audio) in one Cluster laced into
// one block, Xiph and EBML lacing in turn (`run` counts those laced).
std::string asLiveWithLaces(const std::string& bytes, int& run) {
    const Parsed ebml = parseAt(bytes, 0);
    const Parsed segment = parseAt(bytes, ebml.end());
    std::string out = bytes.substr(0, ebml.end()) + id(0x18538067) + kUnknown;
    run = 0;
    for (std::size_t pos = segment.data; pos < segment.end();) {
        const Parsed e = parseAt(bytes, pos);
        pos = e.end();
        if (e.id == 0x114D9B74 || e.id == 0x1C53BB6B || e.id == 0xEC) continue;
        if (e.id != 0x1F43B675) {
            out += bytes.substr(e.start, e.end() - e.start);
            continue;
        }
        out += id(0x1F43B675) + kUnknown;
        std::vector<std::string> laces;  // the payloads of a run of audio blocks
        std::string head;                // the first one's track, time and flags
        const auto flush = [&] {
            if (laces.size() == 1) out += element(0xA3, head + laces[0]);
            if (laces.size() > 1) {
                const bool xiph = ++run % 2 == 1;
                std::string sizes(1, static_cast<char>(laces.size() - 1));
                for (std::size_t i = 0; i + 1 < laces.size(); ++i) {
                    if (xiph) {
                        std::size_t n = laces[i].size();
                        for (; n >= 255; n -= 255) sizes += static_cast<char>(0xFF);
                        sizes += static_cast<char>(n);
                    } else if (i == 0) {
                        sizes += vint(laces[0].size());
                    } else {  // signed difference from the size before, biased
                        const int64_t difference = static_cast<int64_t>(laces[i].size()) -
                                                   static_cast<int64_t>(laces[i - 1].size());
                        sizes += vint(static_cast<uint64_t>(difference + 8191), 2);
                    }
                }
                std::string laced = head;
                laced[laced.size() - 1] = static_cast<char>(static_cast<uint8_t>(laced.back()) | (xiph ? 0x02 : 0x06));
                laced += sizes;
                for (const std::string& l : laces) laced += l;
                out += element(0xA3, laced);
            }
            laces.clear();
        };
        for (std::size_t at = e.data; at < e.end();) {
            const Parsed c = parseAt(bytes, at);
            at = c.end();
            if (c.id == 0xBF) continue;
            if (c.id == 0xA3 && static_cast<uint8_t>(bytes[c.data]) == 0x82) {  // track 2, unlaced
                if (laces.empty()) head = bytes.substr(c.data, 4);
                laces.push_back(bytes.substr(c.data + 4, c.size - 4));
                continue;
            }
            flush();
            out += bytes.substr(c.start, c.end() - c.start);
        }
        flush();
    }
    return out;
}

// Healthy files of every kind FFmpeg's muxer writes: with and without
// CRC-32, with an audio track interleaved, live (no sizes, no index, no
// Duration), the index at the front, and written to a pipe with a limit
// past their end (sizes unknown, the limit written as their Duration).
// Each reads whole, as FFmpeg decodes it, without a word of damage.
TEST(MatroskaCheck, HealthyFilesFromFFmpegsMuxerAreWhole) {
    hosttest::TempDir dir;
    struct Case {
        std::string file;
        kvtest::EncodedClip clip;
        std::string pipedAs;  // copied through a pipe by this muxer, with -t 100
    };
    std::vector<Case> cases;
    for (const std::string& container : {std::string("mkv"), std::string("webm")}) {
        const std::string codec = container == "mkv" ? "libx264" : "libvpx-vp9";
        const std::string audio = container == "mkv" ? "mp2" : "libopus";
        cases.push_back({"plain." + container, clipOf(codec), ""});
        cases.push_back({"audio." + container, clipOf(codec), ""});
        cases.back().clip.audioCodec = audio;
        cases.push_back({"live." + container, clipOf(codec), ""});
        cases.back().clip.audioCodec = audio;
        cases.back().clip.muxerOptions = {{"live", "1"}};
        cases.push_back({"front." + container, clipOf(codec), ""});
        cases.back().clip.muxerOptions = {{"cues_to_front", "1"}, {"cluster_time_limit", "500"}};
    }
    cases.push_back({"nocrc.mkv", clipOf("libx264"), ""});
    cases.back().clip.muxerOptions = {{"write_crc32", "0"}};
    // Live, its audio laced (written from audio.mkv, as the last case).
    cases.push_back({"laced.mkv", cases[1].clip, ""});
    cases.push_back({"piped.mkv", clipOf("libx264"), "matroska"});
    cases.push_back({"piped.webm", clipOf("libvpx-vp9"), "webm"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = (dir.path() / c.file).string();
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(path, c.clip, why)) << why;
        if (!c.pipedAs.empty()) {
            const std::string seed = (dir.path() / ("seed-" + c.file)).string();
            std::filesystem::rename(path, seed);
            ASSERT_TRUE(kvtest::copyThroughPipe(seed, path, c.pipedAs, 100, why)) << why;
        }
        if (c.file == "laced.mkv") {
            int lacedBlocks = 0;
            const std::string laced = asLiveWithLaces(fileBytes(path), lacedBlocks);
            ASSERT_GT(lacedBlocks, 1) << "no block laced";
            writeBytes(path, laced);
        }
        const Checked checked = check(path);
        EXPECT_TRUE(checked.opened);
        EXPECT_TRUE(checked.damage.empty());
        EXPECT_EQ(checked.end.cut, Cut::None);
        const Reading r = readAll(path);
        EXPECT_EQ(r.damage, "");
        EXPECT_FALSE(r.cutShort);
        EXPECT_EQ(r.labels.size(), 240u);
        EXPECT_EQ(r.labels, ffmpegLabels(path));
    }
}

// An MKV (H.264) and a WebM (VP9) cut at 20 and 60 % of their bytes, and
// with 20 kB of noise over their middle: a WebM (no CRC-32: the noise shows
// as bytes that parse as nothing), an H.264 MKV with an audio track
// interleaved, where the noise takes the blocks up to the next key frame's
// Cluster and the decoder sees nothing amiss, and an intra-only MKV (FFV1),
// whose lost frames no decoder can see. Each is said as cut short or
// damaged (with the frames the damage took), and every frame FFmpeg decodes
// from it is given, in its order.
TEST(MatroskaCheck, FilesCutShortOrDamagedAreSaidWithEveryFrameFFmpegDecodes) {
    hosttest::TempDir dir;
    struct Case {
        std::string file;
        kvtest::EncodedClip clip;
        int cutPercent = 0;     // cut at this share of its bytes
        unsigned noiseSeed = 0; // else noise of this seed
    };
    std::vector<Case> cases;
    for (const int percent : {20, 60}) {
        cases.push_back({"cut" + std::to_string(percent) + ".mkv", clipOf("libx264"), percent, 0});
        cases.push_back({"cut" + std::to_string(percent) + ".webm", clipOf("libvpx-vp9"), percent, 0});
    }
    for (const unsigned seed : {7u, 8u, 9u}) cases.push_back({"noise.webm", clipOf("libvpx-vp9"), 0, seed});
    kvtest::EncodedClip withAudio = clipOf("libx264");
    withAudio.size = {160, 120};
    withAudio.gop = 12;
    withAudio.audioCodec = "mp2";
    cases.push_back({"noise.mkv", withAudio, 0, 7});
    kvtest::EncodedClip intra = clipOf("ffv1");
    intra.size = {160, 120};
    intra.gop = 1;
    cases.push_back({"intra.mkv", intra, 0, 7});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.cutPercent) + "% seed " + std::to_string(c.noiseSeed));
        const std::string whole = (dir.path() / ("whole-" + c.file)).string();
        const std::string path = (dir.path() / c.file).string();
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(whole, c.clip, why)) << why;
        if (c.cutPercent > 0) {
            const std::string bytes = fileBytes(whole);
            writeBytes(path, bytes.substr(0, bytes.size() * static_cast<std::size_t>(c.cutPercent) / 100));
        } else {
            ASSERT_TRUE(kvtest::damageMiddle(whole, path, 20000, c.noiseSeed));
        }
        const Reading r = readAll(path);
        EXPECT_LT(r.labels.size(), 240u) << "the fixture lost no frame";
        EXPECT_EQ(r.labels, ffmpegLabels(path));
        EXPECT_EQ(r.cutShort, c.cutPercent > 0);
        if (c.cutPercent > 0) {
            EXPECT_NE(r.damage.find("decoding stopped at frame " + std::to_string(r.labels.size()) + " ("),
                      std::string::npos)
                << r.damage;
            EXPECT_NE(r.damage.find("the video is cut short"), std::string::npos) << r.damage;
        } else {
            // The frames the damage took, counted truthfully: the stream
            // keeps one rate, and the time the damage took held them.
            EXPECT_EQ(r.damage.rfind("about " + std::to_string(240 - r.labels.size()) + " frames of '" + path +
                                         "' were lost to damage (",
                                     0),
                      0u)
                << r.damage;
            EXPECT_NE(r.damage.find("the video is damaged"), std::string::npos) << r.damage;
        }
    }
}

// The file FFmpeg's muxer wrote (`bytes`, its Clusters without CRC-32) laid
// out as another muxer lays it out: its Tags after its Cues at the end, its
// SeekHead listing the Info, the Tracks, then the Cues and the Tags (or the
// Tags and the Cues). Every other element stays where it was (the Tags'
// old place and the SeekHead's room a Void), so every position the file
// states holds. Empty where the file is not laid out as FFmpeg's muxer lays
// it out.
std::string withTagsAfterCues(const std::string& bytes, bool cuesListedFirst) {
    const Parsed segment = parseAt(bytes, parseAt(bytes, 0).end());
    if (segment.id != 0x18538067 || segment.data < 8 || segment.end() != bytes.size()) return {};
    Parsed seekHead, tags, cues, info, tracksElement;
    std::size_t seekRoom = 0;  // the SeekHead and the Void after it
    for (std::size_t pos = segment.data; pos < segment.end();) {
        const Parsed e = parseAt(bytes, pos);
        if (e.id == 0x114D9B74 && seekHead.id == 0) seekHead = e;
        if (e.id == 0xEC && seekHead.id != 0 && e.start == seekHead.end()) seekRoom = e.end() - seekHead.start;
        if (e.id == 0x1254C367 && tags.id == 0) tags = e;
        if (e.id == 0x1C53BB6B) cues = e;
        if (e.id == 0x1549A966) info = e;
        if (e.id == 0x1654AE6B) tracksElement = e;
        pos = e.end();
    }
    if (seekHead.id == 0 || tags.id == 0 || cues.id == 0 || info.id == 0 || tracksElement.id == 0 || tags.start > cues.start)
        return {};
    if (seekRoom == 0) seekRoom = seekHead.end() - seekHead.start;
    // A Void of `total` bytes.
    const auto voidOf = [](std::size_t total) {
        return total >= 9 ? id(0xEC) + vint(total - 9, 8) + std::string(total - 9, '\0')
                          : id(0xEC) + vint(total - 2, 1) + std::string(total - 2, '\0');
    };
    const std::string tagsBytes = bytes.substr(tags.start, tags.end() - tags.start);
    std::string out = bytes;
    out.replace(tags.start, tagsBytes.size(), voidOf(tagsBytes.size()));
    const std::size_t tagsAt = out.size();
    out += tagsBytes;
    const auto seek = [&](uint32_t of, std::size_t at) {
        return element(0x4DBB, element(0x53AB, id(of)) + uintElement(0x53AC, at - segment.data));
    };
    std::string entries = seek(0x1549A966, info.start) + seek(0x1654AE6B, tracksElement.start);
    entries += cuesListedFirst ? seek(0x1C53BB6B, cues.start) + seek(0x1254C367, tagsAt)
                               : seek(0x1254C367, tagsAt) + seek(0x1C53BB6B, cues.start);
    const std::string head = element(0x114D9B74, entries);
    if (head.size() + 2 > seekRoom) return {};
    out.replace(seekHead.start, seekRoom, head + voidOf(seekRoom - head.size()));
    out.replace(segment.data - 8, 8, vint(out.size() - segment.data, 8));
    return out;
}

// H.264 MKVs whose first Cluster (their first 5 s) is damaged: from its
// start, the demuxer scans on to the next Cluster, and the frames FFmpeg
// decodes start there; or after its first block (one GOP, B-frames), where
// the decoder gives the frames after the damage before the first one. The
// frames lost are said before frame 0, with the time they took (from the
// start of the data to the first block after the damage), not as damage
// between the first frames given without the time. So they are where the
// first Cluster's ID or Timestamp alone is zeroed, and in a file laid out
// as another muxer lays it out (no CRC-32, its Tags after its Cues).
TEST(MatroskaCheck, DamageBeforeTheFirstFrameGivenIsSaidWithTheTimeItTook) {
    hosttest::TempDir dir;
    enum class Damaged {
        Noise,            // 8000 bytes of noise from the Cluster's first child
        NoiseAfterBlock,  // from after its first block
        Timestamp,        // its Timestamp zeroed
        Id,               // its ID zeroed
    };
    enum class Layout { AsWritten, TagsAfterCuesListedAfter, TagsAfterCuesListedFirst };
    struct Case {
        std::string name;
        int bFrames = 0;
        int gop = 0;
        Damaged damaged = Damaged::Noise;
        double startSeconds = 0;  // the file's times start there
        Layout layout = Layout::AsWritten;
    };
    // (Times that start at 10 s are measured from there, not from 0: the
    // first Cluster's Timestamp, or where that is damaged, the first
    // CuePoint's time.)
    const std::vector<Case> cases = {
        {"a key frame a 5 s", 0, 120, Damaged::Noise, 0},
        {"a key frame a 5 s, B-frames", 3, 120, Damaged::Noise, 0},
        {"one GOP, B-frames", 3, 240, Damaged::NoiseAfterBlock, 0},
        {"a key frame a 5 s, starting at 10 s", 0, 120, Damaged::Noise, 10},
        {"starting at 10 s, the first Cluster's Timestamp zeroed", 0, 120, Damaged::Timestamp, 10},
        {"starting at 10 s, the first Cluster's ID zeroed", 0, 120, Damaged::Id, 10},
        {"Tags after Cues, listed after them, starting at 10 s, the first Cluster's Timestamp zeroed", 0, 120,
         Damaged::Timestamp, 10, Layout::TagsAfterCuesListedAfter},
        {"Tags after Cues, listed before them, starting at 10 s, the first Cluster's Timestamp zeroed", 0, 120,
         Damaged::Timestamp, 10, Layout::TagsAfterCuesListedFirst},
        {"Tags after Cues, listed after them, starting at 10 s, the first Cluster's ID zeroed", 0, 120, Damaged::Id,
         10, Layout::TagsAfterCuesListedAfter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::EncodedClip clip = clipOf("libx264");
        clip.size = {160, 120};
        clip.bFrames = c.bFrames;
        clip.gop = c.gop;
        clip.startSeconds = c.startSeconds;
        if (c.layout != Layout::AsWritten) clip.muxerOptions = {{"write_crc32", "0"}};
        const std::string whole = (dir.path() / "whole.mkv").string();
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(whole, clip, why)) << why;
        std::string bytes = fileBytes(whole);
        if (c.layout != Layout::AsWritten) {
            bytes = withTagsAfterCues(bytes, c.layout == Layout::TagsAfterCuesListedAfter);
            ASSERT_FALSE(bytes.empty()) << "FFmpeg's muxer laid the file out otherwise";
            ASSERT_EQ(readAll(dir.write("laid-out.mkv", bytes).string()).damage, "") << "laid out whole";
        }
        const Parsed segment = parseAt(bytes, parseAt(bytes, 0).end());
        Parsed cluster = parseAt(bytes, segment.data);
        while (cluster.id != 0x1F43B675) cluster = parseAt(bytes, cluster.end());
        Parsed child = parseAt(bytes, cluster.data);
        while ((c.damaged == Damaged::NoiseAfterBlock && child.id != 0xA3) ||
               (c.damaged == Damaged::Timestamp && child.id != 0xE7))
            child = parseAt(bytes, child.end());
        if (c.damaged == Damaged::Timestamp) {
            bytes.replace(child.start, child.end() - child.start, std::string(child.end() - child.start, '\0'));
        } else if (c.damaged == Damaged::Id) {
            bytes.replace(cluster.start, 4, std::string(4, '\0'));
        } else {
            // 8000 bytes of noise in the first Cluster.
            const std::size_t from = c.damaged == Damaged::NoiseAfterBlock ? child.end() : child.start;
            ASSERT_LT(from + 8000, cluster.end());
            std::mt19937 random(5);
            for (std::size_t i = from; i < from + 8000; ++i) bytes[i] = static_cast<char>(random() & 0xFF);
        }
        const std::string path = dir.write("first.mkv", bytes).string();

        const Reading r = readAll(path);
        const std::vector<int> ffmpeg = ffmpegLabels(path);
        ASSERT_FALSE(ffmpeg.empty());
        EXPECT_EQ(r.labels, ffmpeg);
        EXPECT_FALSE(r.cutShort);
        EXPECT_NE(r.damage.find(" were lost to damage ("), std::string::npos) << r.damage;
        EXPECT_NE(r.damage.find(", the first before frame 0 (0.00 s): the video is damaged"), std::string::npos) << r.damage;
        if (c.damaged != Damaged::NoiseAfterBlock) {
            // The frames FFmpeg gives start at the picture after the loss.
            const int lost = ffmpeg.front();
            ASSERT_GT(lost, 100) << "the fixture lost no frame";
            char seconds[32] = {};
            std::snprintf(seconds, sizeof seconds, "%.2f s", lost / 24.0);
            EXPECT_EQ(r.damage.rfind("about " + std::to_string(lost) + " frames of '" + path +
                                         "' were lost to damage (" + seconds + "), the first before frame 0",
                                     0),
                      0u)
                << r.damage;
        }
    }
}

// The Clusters of a file FFmpeg's muxer wrote, in order.
std::vector<Parsed> clustersOf(const std::string& bytes) {
    const Parsed segment = parseAt(bytes, parseAt(bytes, 0).end());
    std::vector<Parsed> clusters;
    for (std::size_t pos = segment.data; pos < std::min(segment.end(), bytes.size());) {
        const Parsed e = parseAt(bytes, pos);
        if (e.id == 0x1F43B675) clusters.push_back(e);
        pos = e.end();
    }
    return clusters;
}

// The time of a Cluster's Timestamp (its first child of that ID), ms.
uint64_t clusterTimeOf(const std::string& bytes, const Parsed& cluster) {
    for (std::size_t pos = cluster.data; pos < cluster.end();) {
        const Parsed c = parseAt(bytes, pos);
        if (c.id == 0xE7) {
            uint64_t value = 0;
            for (std::size_t i = 0; i < c.size; ++i) value = value << 8 | static_cast<uint8_t>(bytes[c.data + i]);
            return value;
        }
        pos = c.end();
    }
    return 0;
}

// An H.264 MKV of 240 labelled pictures at 24 a second in Clusters of two
// seconds, each a CRC-32 first and starting at a key frame.
kvtest::EncodedClip twoSecondClusters() {
    kvtest::EncodedClip clip = clipOf("libx264");
    clip.size = {160, 120};
    clip.muxerOptions = {{"cluster_time_limit", "2000"}};
    return clip;
}

// An FFmpeg-written MKV with 64 bytes zeroed inside a block's payload, in
// its first Cluster and in a middle one: every element still parses and
// FFmpeg gives every frame, but the Cluster's CRC-32 fails. The frames of
// that Cluster, from its first, are said as decoded from damaged data, and
// this is known before any of them is handed on: a reading that stops
// inside the Cluster says it.
TEST(MatroskaCheck, TheFramesOfAClusterWhoseCrc32FailsAreSaidAsDecodedFromDamagedData) {
    hosttest::TempDir dir;
    const kvtest::EncodedClip clip = twoSecondClusters();
    const std::string whole = (dir.path() / "whole.mkv").string();
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(whole, clip, why)) << why;
    const std::string bytes = fileBytes(whole);
    const std::vector<Parsed> clusters = clustersOf(bytes);
    ASSERT_GE(clusters.size(), 4u);
    for (const std::size_t n : {std::size_t{0}, std::size_t{2}}) {
        SCOPED_TRACE("Cluster " + std::to_string(n));
        // Its largest block, zeroed in the middle of its payload.
        Parsed largest;
        for (std::size_t pos = clusters[n].data; pos < clusters[n].end();) {
            const Parsed c = parseAt(bytes, pos);
            if (c.id == 0xA3 && c.size > largest.size) largest = c;
            pos = c.end();
        }
        ASSERT_GT(largest.size, 200u);
        std::string damaged = bytes;
        damaged.replace(largest.data + largest.size / 2, 64, std::string(64, '\0'));
        const std::string path = dir.write("crc.mkv", damaged).string();
        const long first = static_cast<long>(clusterTimeOf(bytes, clusters[n]) * 24 / 1000);
        const long count = static_cast<long>(clusterTimeOf(bytes, clusters[n + 1]) * 24 / 1000) - first;
        ASSERT_GT(count, 10);

        const Reading r = readAll(path);
        EXPECT_EQ(r.labels, ffmpegLabels(path));
        EXPECT_EQ(r.labels.size(), 240u);
        char at[32] = {};
        std::snprintf(at, sizeof at, "%.2f s", static_cast<double>(first) / 24);
        EXPECT_EQ(r.damage.rfind(std::to_string(count) + " frames of '" + path +
                                     "' were decoded from damaged data, the first at frame " + std::to_string(first) +
                                     " (" + at + ")",
                                 0),
                  0u)
            << r.damage;
        // A reading that stops at the Cluster's fifth frame.
        VideoFileReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(path, error)) << error;
        VideoFileReader::Frame f;
        while (reader.read(f) && f.number < first + 4) {
        }
        EXPECT_EQ(reader.damageBelow(first + 5), "5 frames of '" + path +
                                                     "' were decoded from damaged data, the first at frame " +
                                                     std::to_string(first) + " (" + at + "): the video is damaged");
    }
}

// A Cluster whose size, damaged, runs over half of the next one: FFmpeg
// gives every frame (its demuxer ends a Cluster at the next one's ID), and
// the Cluster's CRC-32 matches its bytes up to there, so its own frames are
// whole. The damage is said where it lies: before the next Cluster's first
// frame, not a Cluster later.
TEST(MatroskaCheck, AClusterSizeThatRunsOverTheNextClusterIsSaidBeforeIt) {
    hosttest::TempDir dir;
    const kvtest::EncodedClip clip = twoSecondClusters();
    const std::string whole = (dir.path() / "whole.mkv").string();
    std::string why;
    ASSERT_TRUE(kvtest::writeEncodedClip(whole, clip, why)) << why;
    std::string bytes = fileBytes(whole);
    const std::vector<Parsed> clusters = clustersOf(bytes);
    ASSERT_GE(clusters.size(), 4u);
    const Parsed& grown = clusters[1];
    // Its size, written again in as many bytes, half the next Cluster more.
    const std::size_t sizeAt = grown.start + 4;
    const int length = static_cast<int>(grown.data - sizeAt);
    const uint64_t size = grown.size + (clusters[2].end() - clusters[2].start) / 2;
    ASSERT_LT(size, (uint64_t{1} << (7 * length)) - 1);
    bytes.replace(sizeAt, static_cast<std::size_t>(length), vint(size, length));
    const std::string path = dir.write("grown.mkv", bytes).string();

    const Reading r = readAll(path);
    EXPECT_EQ(r.labels, ffmpegLabels(path));
    EXPECT_EQ(r.labels.size(), 240u);
    const long next = static_cast<long>(clusterTimeOf(bytes, clusters[2]) * 24 / 1000);
    char between[96] = {};
    std::snprintf(between, sizeof between, "between frame %ld (%.2f s) and frame %ld (%.2f s)", next - 1,
                  static_cast<double>(next - 1) / 24, next, static_cast<double>(next) / 24);
    EXPECT_EQ(r.damage, "'" + path + "' holds damaged data, the first " + between + ": the video is damaged");
}

}  // namespace

// `bytes` with the element `e` replaced by a Void of its size: every
// position the file states still holds.
std::string voided(const std::string& bytes, const Parsed& e) {
    const std::size_t total = e.end() - e.start;
    const std::string voidElement = total >= 9 ? id(0xEC) + vint(total - 9, 8) + std::string(total - 9, '\0')
                                               : id(0xEC) + vint(total - 2, 1) + std::string(total - 2, '\0');
    std::string out = bytes;
    out.replace(e.start, total, voidElement);
    return out;
}

// The Cues of a file FFmpeg's muxer wrote (an empty element where none).
Parsed cuesOf(const std::string& bytes) {
    const Parsed segment = parseAt(bytes, parseAt(bytes, 0).end());
    for (std::size_t pos = segment.data; pos < std::min(segment.end(), bytes.size());) {
        const Parsed e = parseAt(bytes, pos);
        if (e.id == 0x1C53BB6B) return e;
        pos = e.end();
    }
    return {};
}

// Files FFmpeg's muxer wrote (H.264 MKV with a CRC-32 in each Cluster, one
// without CRC-32 with an audio track, a VP9 WebM with an audio track) whose
// first, a middle or the last Cluster has one bit of its ID flipped
// (1F43B675 to 1F43B674, an ID that parses): FFmpeg's demuxer skips it as
// an element of unknown ID, with its frames, without a word. The reader
// says the frames lost, as many as FFmpeg does not give, where they were
// lost: where the Cues name that Cluster, and where there are no Cues (the
// element's whole content parses as a Cluster's). Where its Timestamp is
// zeroed as well, the Cues alone show it.
TEST(MatroskaCheck, AClusterWhoseIdIsDamagedIsSaidWithTheFramesItHeld) {
    hosttest::TempDir dir;
    struct Clip {
        std::string file;
        kvtest::EncodedClip clip;
    };
    std::vector<Clip> clips = {{"crc.mkv", twoSecondClusters()}, {"audio.mkv", twoSecondClusters()},
                               {"audio.webm", twoSecondClusters()}};
    clips[1].clip.muxerOptions.push_back({"write_crc32", "0"});
    clips[1].clip.audioCodec = "mp2";
    clips[2].clip.codec = "libvpx-vp9";
    clips[2].clip.audioCodec = "libopus";
    enum class Where { First, Middle, Last };
    for (const Clip& c : clips) {
        const std::string whole = (dir.path() / c.file).string();
        std::string why;
        ASSERT_TRUE(kvtest::writeEncodedClip(whole, c.clip, why)) << why;
        const std::string bytes = fileBytes(whole);
        const std::vector<Parsed> clusters = clustersOf(bytes);
        ASSERT_GE(clusters.size(), 4u) << c.file;
        const Parsed cues = cuesOf(bytes);
        ASSERT_NE(cues.id, 0u) << c.file;
        // The last Cluster that holds video (track 1; one of audio alone
        // may follow it).
        const auto holdsVideo = [&](const Parsed& cluster) {
            for (std::size_t pos = cluster.data; pos < cluster.end();) {
                const Parsed child = parseAt(bytes, pos);
                if (child.id == 0xA3 && static_cast<uint8_t>(bytes[child.data]) == 0x81) return true;
                pos = child.end();
            }
            return false;
        };
        std::size_t last = clusters.size() - 1;
        while (last > 0 && !holdsVideo(clusters[last])) --last;
        ASSERT_GT(last, 2u) << c.file;
        for (const Where where : {Where::First, Where::Middle, Where::Last}) {
            for (const bool withCues : {true, false}) {
                for (const bool timestampZeroed : {false, true}) {
                    if (timestampZeroed && !withCues) continue;  // nothing shows it (README)
                    const std::size_t n = where == Where::First ? 0 : where == Where::Last ? last : 2;
                    SCOPED_TRACE(c.file + ", Cluster " + std::to_string(n) + (withCues ? ", Cues" : ", no Cues") +
                                 (timestampZeroed ? ", its Timestamp zeroed" : ""));
                    std::string damaged = withCues ? bytes : voided(bytes, cues);
                    damaged[clusters[n].start + 3] = static_cast<char>(0x74);
                    if (timestampZeroed) {
                        Parsed child = parseAt(damaged, clusters[n].data);
                        while (child.id != 0xE7) child = parseAt(damaged, child.end());
                        damaged.replace(child.start, child.end() - child.start,
                                        std::string(child.end() - child.start, '\0'));
                    }
                    const std::string path = dir.write("id-" + c.file, damaged).string();
                    const std::vector<int> theirs = ffmpegLabels(path);
                    const long given = static_cast<long>(theirs.size());
                    ASSERT_LE(given, 240 - 24) << "FFmpeg lost no Cluster: the fixture shows nothing";

                    const Reading r = readAll(path);
                    EXPECT_EQ(r.labels, theirs);
                    EXPECT_FALSE(r.cutShort);
                    // After the last frame given, the bytes around the
                    // blocks found (the zeroed Timestamp) are not known.
                    const std::string lost =
                        std::string(timestampZeroed && where == Where::Last ? "at least " : "about ") + std::to_string(240 - given) + " frames of '" + path + "' were lost to damage (";
                    EXPECT_EQ(r.damage.rfind(lost, 0), 0u) << r.damage;
                    const std::string at = where == Where::First  ? ", the first before frame 0 (0.00 s)"
                                           : where == Where::Last ? ", the first after frame " + std::to_string(given - 1) + " ("
                                                                  : ", the first between frame ";
                    EXPECT_NE(r.damage.find(at), std::string::npos) << r.damage;
                }
            }
        }
    }
}
