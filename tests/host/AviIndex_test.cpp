// An AVI file's own index read beside FFmpeg's demuxer: idx1 (its offsets
// from the movi list or from the file's start) and the OpenDML index (a super
// index naming standard indexes, in one RIFF list or spread over several),
// every chunk of the video at the position and size written, chunks of no
// size kept as places that hold no frame; an index that is damaged, hostile
// or not of this file is not taken; and the places of a reading by it: the
// chunks the demuxer passed over (lost) and each frame's place.
#include "platform/AviIndex.h"

#include "support/TempFiles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

using kvelta::platform::AviChunk;
using kvelta::platform::AviIndex;
using kvelta::platform::AviPlaces;

namespace {

// ---------------------------------------------------------------------------
// AVI files written byte by byte.

std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }
std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

std::string chunk(const std::string& id, const std::string& data) {
    std::string c = id + le32(static_cast<uint32_t>(data.size())) + data;
    if (data.size() % 2 == 1) c += '\0';
    return c;
}
std::string list(const std::string& id, const std::string& type, const std::string& body) {
    return id + le32(static_cast<uint32_t>(body.size() + 4)) + type + body;
}

void put32(std::string& bytes, std::size_t at, uint32_t v) { bytes.replace(at, 4, le32(v)); }
uint32_t get32(const std::string& bytes, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

enum class Index { Idx1FromMovi, Idx1FromStart, OpenDml, OpenDmlTwoRiffs, None };

struct Made {
    std::string bytes;
    std::vector<AviChunk> video;  // where each video chunk's data was written, and its size
    std::size_t idx1 = 0;         // where idx1's entries start (0: none)
    std::size_t strh = 0;         // where the video's stream header's data starts
    std::size_t indx = 0;         // where its super index's data starts (0: none)
    std::vector<std::size_t> ix;  // where each standard index chunk starts
    std::size_t hdrl = 0;         // where the header list starts
};

// An AVI file of one video stream (and, where `audio`, an audio stream
// interleaved with it, its chunks first) whose video chunks have `sizes`
// (0: a chunk that holds no frame), indexed as `index`.
Made makeAvi(const std::vector<uint32_t>& sizes, Index index, bool audio = false) {
    Made m;
    const bool odml = index == Index::OpenDml || index == Index::OpenDmlTwoRiffs;
    constexpr std::size_t kSuperSlots = 4;
    std::string strh = "vids" + std::string("MJPG") + std::string(12, '\0') + le32(1) + le32(24) + le32(0) +
                       le32(static_cast<uint32_t>(sizes.size())) + le32(0) + le32(0) + le32(0) + std::string(8, '\0');
    std::string videoStrl = chunk("strh", strh) + chunk("strf", std::string(40, '\0'));
    if (odml) videoStrl += chunk("indx", std::string(24 + 16 * kSuperSlots, '\0'));
    std::string strls = list("LIST", "strl", videoStrl);
    if (audio) {
        const std::string ah = "auds" + std::string(16, '\0') + le32(1) + le32(8000) + std::string(16, '\0') +
                               le32(2) + std::string(8, '\0');
        strls += list("LIST", "strl", chunk("strh", ah) + chunk("strf", std::string(18, '\0')));
    }
    const std::string hdrl = list("LIST", "hdrl", chunk("avih", std::string(56, '\0')) + strls);
    m.hdrl = 12;
    m.strh = 12 + 12 + 8 + 56 + 12 + 8;
    if (odml) m.indx = m.strh + 56 + 8 + 40 + 8;

    std::string out = "RIFF" + le32(0) + "AVI " + hdrl + chunk("JUNK", std::string(30, '\0'));
    // The movi lists: one, or two RIFF lists' worth for the OpenDML file.
    const std::size_t split = index == Index::OpenDmlTwoRiffs ? sizes.size() / 2 : sizes.size();
    std::vector<std::pair<uint64_t, uint32_t>> supers;  // standard indexes: where, how long
    std::vector<std::string> idx1;
    std::size_t firstMovi = 0;
    const auto movi = [&](std::size_t from, std::size_t to) {
        const std::size_t listAt = out.size();
        out += "LIST" + le32(0) + "movi";
        if (firstMovi == 0) firstMovi = listAt + 8;
        const std::size_t base = listAt + 8;
        std::string entries;
        for (std::size_t k = from; k < to; ++k) {
            if (audio) {
                idx1.push_back("01wb" + le32(0x10) + le32(static_cast<uint32_t>(out.size() - firstMovi)) + le32(16));
                out += chunk("01wb", std::string(16, 'a'));
            }
            const std::size_t header = out.size();
            m.video.push_back({static_cast<int64_t>(header + 8), sizes[k]});
            idx1.push_back("00dc" + le32(0x10) + le32(static_cast<uint32_t>(header - firstMovi)) + le32(sizes[k]));
            out += chunk("00dc", std::string(sizes[k], static_cast<char>('A' + k % 26)));
            entries += le32(static_cast<uint32_t>(header + 8 - base)) + le32(sizes[k]);
        }
        if (odml) {
            m.ix.push_back(out.size());
            const std::string body = le16(2) + std::string(1, '\0') + std::string(1, '\1') +
                                     le32(static_cast<uint32_t>(to - from)) + "00dc" + le64(base) + le32(0) + entries;
            supers.emplace_back(out.size(), static_cast<uint32_t>(body.size() + 8));
            out += chunk("ix00", body);
        }
        put32(out, listAt + 4, static_cast<uint32_t>(out.size() - listAt - 8));
    };
    movi(0, split);
    if (index == Index::Idx1FromMovi || index == Index::Idx1FromStart) {
        std::string entries;
        for (std::string e : idx1) {
            if (index == Index::Idx1FromStart) put32(e, 8, static_cast<uint32_t>(firstMovi) + get32(e, 8));
            entries += e;
        }
        m.idx1 = out.size() + 8;
        out += chunk("idx1", entries);
    }
    put32(out, 4, static_cast<uint32_t>(out.size() - 8));
    if (split < sizes.size()) {
        const std::size_t riff = out.size();
        out += "RIFF" + le32(0) + "AVIX";
        movi(split, sizes.size());
        put32(out, riff + 4, static_cast<uint32_t>(out.size() - riff - 8));
    }
    if (odml) {
        std::string super = le16(4) + std::string(1, '\0') + std::string(1, '\0') +
                            le32(static_cast<uint32_t>(supers.size())) + "00dc" + std::string(12, '\0');
        for (const auto& [at, size] : supers) super += le64(at) + le32(size) + le32(0);
        out.replace(m.indx, super.size(), super);
    }
    m.bytes = out;
    return m;
}

AviIndex readIndex(const hosttest::TempDir& dir, const std::string& bytes, int stream = 0) {
    return AviIndex::read(dir.write("x.avi", bytes).string(), stream);
}

const std::vector<uint32_t> kSizes = {900, 0, 350, 351, 0, 0, 128, 4000, 77, 1};

// ---------------------------------------------------------------------------

// Every kind of index a writer makes lists each video chunk where it was
// written, chunks of no size included (places that hold no frame), another
// stream's chunks left out; a packet's position finds its chunk, any other
// position none.
TEST(AviIndex, EveryKindOfIndexListsEachChunkWhereItWasWritten) {
    hosttest::TempDir dir;
    struct Case {
        const char* name;
        Index index;
        bool audio;
        AviIndex::Source source;
    };
    for (const Case& c : {Case{"idx1 from movi", Index::Idx1FromMovi, false, AviIndex::Source::Idx1},
                          Case{"idx1 from movi, audio", Index::Idx1FromMovi, true, AviIndex::Source::Idx1},
                          Case{"idx1 from the file's start", Index::Idx1FromStart, true, AviIndex::Source::Idx1},
                          Case{"OpenDML", Index::OpenDml, true, AviIndex::Source::OpenDml},
                          Case{"OpenDML, two RIFF lists", Index::OpenDmlTwoRiffs, true, AviIndex::Source::OpenDml}}) {
        SCOPED_TRACE(c.name);
        const Made m = makeAvi(kSizes, c.index, c.audio);
        const AviIndex index = readIndex(dir, m.bytes);
        ASSERT_TRUE(index.whole()) << index.why();
        EXPECT_EQ(index.source(), c.source);
        ASSERT_EQ(index.chunks().size(), kSizes.size());
        for (std::size_t k = 0; k < kSizes.size(); ++k) {
            EXPECT_EQ(index.chunks()[k].data, m.video[k].data) << "chunk " << k;
            EXPECT_EQ(index.chunks()[k].size, kSizes[k]) << "chunk " << k;
            EXPECT_EQ(index.placeAt(m.video[k].data), static_cast<long>(k));
            // (An empty chunk's data starts where the next chunk's header does.)
            const bool emptyBefore = k > 0 && !c.audio && kSizes[k - 1] == 0;
            if (!emptyBefore) {
                EXPECT_EQ(index.placeAt(m.video[k].data - 8), -1) << "a chunk's header is not its data";
            }
        }
        EXPECT_EQ(index.held(), 7);
        if (c.audio) {
            EXPECT_FALSE(AviIndex::read((dir.path() / "x.avi").string(), 1).whole()) << "audio is no video";
        }
    }
}

// An index that is damaged, not of this file, or of something other than a
// video stored a frame a chunk is not taken, with its reason; so is a file
// without one. A placeholder RIFF size (a recorder's, until it finishes)
// hides nothing.
TEST(AviIndex, AnIndexThatIsDamagedOrNotOfThisFileIsNotTaken) {
    hosttest::TempDir dir;
    struct Case {
        const char* name;
        Index index;
        std::function<void(Made&)> change;
        bool whole;
    };
    // The idx1 entry of video chunk k (each after its audio chunk's).
    const auto entry = [](const Made& m, std::size_t k) { return m.idx1 + 16 * (2 * k + 1); };
    const auto superEntry = [](const Made& m, std::size_t k) { return m.indx + 24 + 16 * k; };
    const std::vector<Case> cases = {
        {"healthy, RIFF size 0", Index::Idx1FromMovi, [](Made& m) { put32(m.bytes, 4, 0); }, true},
        {"healthy, RIFF size past the end", Index::Idx1FromMovi, [](Made& m) { put32(m.bytes, 4, 0xFFFFFFF0u); },
         true},
        {"no index", Index::None, [](Made&) {}, false},
        {"idx1 entry zeroed", Index::Idx1FromMovi,
         [&](Made& m) { m.bytes.replace(entry(m, 3), 16, std::string(16, '\0')); }, false},
        {"idx1 entry of a stream the file lacks", Index::Idx1FromMovi,
         [&](Made& m) { m.bytes.replace(entry(m, 3), 4, "05dc"); }, false},
        {"idx1 entries swapped", Index::Idx1FromMovi,
         [&](Made& m) {
             const std::string a = m.bytes.substr(entry(m, 2), 16);
             m.bytes.replace(entry(m, 2), 16, m.bytes.substr(entry(m, 3), 16));
             m.bytes.replace(entry(m, 3), 16, a);
         },
         false},
        {"idx1 entry overlapping the next", Index::Idx1FromMovi, [&](Made& m) { put32(m.bytes, entry(m, 2) + 12, 400); },
         false},
        {"idx1 entry past the end", Index::Idx1FromMovi,
         [&](Made& m) { put32(m.bytes, entry(m, 9) + 8, 0x7FFFFFF0u); }, false},
        {"idx1 of no whole entries", Index::Idx1FromMovi,
         [&](Made& m) { put32(m.bytes, m.idx1 - 4, static_cast<uint32_t>(32 * kSizes.size() - 8)); }, false},
        {"idx1 offsets from neither the movi list nor the start", Index::Idx1FromMovi,
         [&](Made& m) {
             for (std::size_t k = 0; k < kSizes.size(); ++k)
                 put32(m.bytes, entry(m, k) + 8, get32(m.bytes, entry(m, k) + 8) + 2);
         },
         false},
        {"header list damaged", Index::Idx1FromMovi, [](Made& m) { m.bytes.replace(m.hdrl, 4, "LYST"); }, false},
        {"video stored by samples", Index::Idx1FromMovi, [](Made& m) { put32(m.bytes, m.strh + 44, 4); }, false},
        {"super index names an index past the end", Index::OpenDml,
         [&](Made& m) { m.bytes.replace(superEntry(m, 0), 8, le64(uint64_t{1} << 40)); }, false},
        {"super index names one index twice", Index::OpenDmlTwoRiffs,
         [&](Made& m) { m.bytes.replace(superEntry(m, 1), 16, m.bytes.substr(superEntry(m, 0), 16)); }, false},
        {"super index claims more entries than it holds", Index::OpenDml,
         [](Made& m) { put32(m.bytes, m.indx + 4, 0xFFFFFFFFu); }, false},
        {"super index of another type", Index::OpenDml, [](Made& m) { m.bytes[m.indx + 3] = 2; }, false},
        {"standard index of another stream", Index::OpenDml, [](Made& m) { m.bytes.replace(m.ix[0], 4, "ix01"); },
         false},
        {"standard index claims more entries than it holds", Index::OpenDml,
         [](Made& m) { put32(m.bytes, m.ix[0] + 8 + 4, 0x7FFFFFFFu); }, false},
        {"standard index zeroed", Index::OpenDmlTwoRiffs,
         [](Made& m) { m.bytes.replace(m.ix[1] + 8 + 24, 16, std::string(16, '\0')); }, false},
        {"standard index's base moved", Index::OpenDmlTwoRiffs,
         [](Made& m) { m.bytes.replace(m.ix[1] + 8 + 12, 8, le64(get32(m.bytes, m.ix[1] + 8 + 12) + 2)); }, false},
        {"standard index's base past the end", Index::OpenDml,
         [](Made& m) { m.bytes.replace(m.ix[0] + 8 + 12, 8, le64(uint64_t{1} << 62)); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Made m = makeAvi(kSizes, c.index, true);
        c.change(m);
        const AviIndex index = readIndex(dir, m.bytes);
        EXPECT_EQ(index.whole(), c.whole) << index.why();
        if (!c.whole) {
            EXPECT_FALSE(index.why().empty());
            EXPECT_TRUE(index.chunks().empty());
        }
    }
}

// Damaged chunk data leaves the index whole (it is the chunks the demuxer
// loses that the index places); so do a few of the chunks sampled failing,
// while an index most of whose chunks are elsewhere than it says is not of
// this file. Files crafted to cost work (a quarter of a million tiny chunks
// before the data, an index entry count far past its size) are read in one
// pass.
TEST(AviIndex, DamagedDataLeavesTheIndexWholeAndCraftedFilesCostOnePass) {
    hosttest::TempDir dir;
    std::vector<uint32_t> many(64, 100);
    {
        Made m = makeAvi(many, Index::Idx1FromMovi);
        // Two chunks' headers and data zeroed, as a lost sector leaves them.
        for (const std::size_t k : {std::size_t{10}, std::size_t{40}})
            m.bytes.replace(static_cast<std::size_t>(m.video[k].data) - 8, 108, std::string(108, '\0'));
        const AviIndex index = readIndex(dir, m.bytes);
        ASSERT_TRUE(index.whole()) << index.why();
        EXPECT_EQ(index.chunks().size(), many.size());
    }
    {
        Made m = makeAvi(many, Index::Idx1FromMovi);
        for (std::size_t k = 0; k < many.size(); k += 2)
            m.bytes.replace(static_cast<std::size_t>(m.video[k].data) - 8, 8, std::string(8, '\0'));
        m.bytes.replace(static_cast<std::size_t>(m.video[1].data) - 8, 8, std::string(8, '\0'));
        EXPECT_FALSE(readIndex(dir, m.bytes).whole()) << "most chunks are not where the index says";
    }
    {
        // A quarter of a million empty JUNK chunks before the movi list.
        Made m = makeAvi(kSizes, Index::Idx1FromMovi);
        const std::size_t at = m.bytes.find("JUNK");
        std::string junk;
        for (int i = 0; i < 250'000; ++i) junk += "JUNK" + le32(0);
        m.bytes.insert(at, junk);
        put32(m.bytes, 4, static_cast<uint32_t>(m.bytes.size() - 8));
        const AviIndex index = readIndex(dir, m.bytes);
        ASSERT_TRUE(index.whole()) << index.why();
        EXPECT_EQ(index.chunks()[0].data, m.video[0].data + static_cast<int64_t>(junk.size()));
    }
}

// ---------------------------------------------------------------------------
// The places of a reading.

AviIndex indexOf(const hosttest::TempDir& dir, const Made& m) {
    AviIndex index = readIndex(dir, m.bytes);
    EXPECT_TRUE(index.whole()) << index.why();
    return index;
}

// The chunks the demuxer passes over are lost, those of no size never: a
// loss is found as a packet comes after it, before the first packet read
// and after the last one at the end; a packet read again loses nothing.
// Once the demuxer reads a position the index does not list (its own
// reading gone astray), the packets go on by FFmpeg's count from the last
// place and no chunk is said lost any more.
TEST(AviPlaces, TheChunksHoldingFramesThatThePacketsPassOverAreLost) {
    hosttest::TempDir dir;
    const Made m = makeAvi(kSizes, Index::Idx1FromMovi);  // holding: 0 2 3 6 7 8 9
    constexpr int64_t kNone = INT64_MIN;
    AviPlaces places(indexOf(dir, m));
    const auto read = [&](AviPlaces& p, int64_t position, int64_t dts, int64_t place, long lostPlace,
                          long lostCount) {
        AviPlaces::Lost lost;
        EXPECT_EQ(p.packetRead(position, dts, kNone, lost), place) << "packet at " << position;
        EXPECT_EQ(lost.count, lostCount) << "packet at " << position;
        if (lostCount > 0) {
            EXPECT_EQ(lost.place, lostPlace) << "packet at " << position;
        }
    };
    // FFmpeg's count falls short after each loss; the places do not.
    read(places, m.video[2].data, 0, 2, 0, 1);  // chunk 0 lost before the first packet (1 holds no frame)
    read(places, m.video[3].data, 1, 3, 0, 0);
    read(places, m.video[7].data, 2, 7, 6, 1);  // 4 and 5 hold none, 6 lost
    read(places, m.video[7].data, 2, 7, 0, 0);  // read again
    AviPlaces::Lost lost = places.atEnd();      // 8 and 9 never came
    EXPECT_EQ(lost.place, 8);
    EXPECT_EQ(lost.count, 2);
    EXPECT_EQ(places.atEnd().count, 0) << "the end is counted once";

    AviPlaces none(indexOf(dir, m));
    lost = none.atEnd();
    EXPECT_EQ(lost.count, 7) << "no packet came: every chunk holding a frame is lost";
    EXPECT_EQ(lost.place, 0);

    AviPlaces astray(indexOf(dir, m));
    read(astray, m.video[0].data, 0, 0, 0, 0);
    read(astray, m.video[2].data, 2, 2, 0, 0);
    read(astray, m.video[3].data + 5, 4, 4, 0, 0) ;  // unlisted: FFmpeg's step on
    read(astray, m.video[7].data, 5, 5, 0, 0);       // listed, but the reading has gone astray
    read(astray, m.video[8].data + 1, kNone, 6, 0, 0);
    EXPECT_EQ(astray.atEnd().count, 0);
}

// A stream with B-frames, as FFmpeg's decoder gives it from an AVI file: in
// the order shown, each frame timed by the decoding time of the packet fed
// when it comes out (the first one frame after its own chunk, the last ones,
// drained, with no time). On the healthy file every frame comes at the
// place it is shown at; where FFmpeg's time for the first frame comes late
// (a chunk after it lost) the first stays at its own chunk's place one frame
// on; a frame FFmpeg gives no later time than the frame before comes at the
// next place holding a frame.
TEST(AviPlaces, FramesComeAtThePlacesTheyAreShownAt) {
    hosttest::TempDir dir;
    // I0 P3 B1 B2 P6 B4 B5 (decoding order), a place of no frame between
    // each: frame k shown at place 2k + 2 (the decoder holds one back).
    const std::vector<uint32_t> sizes = {500, 0, 300, 0, 100, 0, 100, 0, 300, 0, 100, 0, 100};
    const Made m = makeAvi(sizes, Index::Idx1FromMovi);
    const std::vector<std::size_t> ownChunk = {0, 4, 6, 2, 10, 12, 8};  // in the order shown
    constexpr int64_t kNone = INT64_MIN;
    {
        AviPlaces places(indexOf(dir, m));
        // FFmpeg's times: the packet fed when each frame came out, then none.
        const std::vector<int64_t> stamps = {2, 4, 6, 8, 10, 12, kNone};
        for (std::size_t k = 0; k < ownChunk.size(); ++k)
            EXPECT_EQ(places.framePlace(m.video[ownChunk[k]].data, stamps[k], kNone, 1), static_cast<int64_t>(2 * k + 2))
                << "frame " << k;
    }
    {
        // P3's chunk lost: I0 comes out only when P6 is fed, B1 and B2 are
        // not decoded.
        AviPlaces places(indexOf(dir, m));
        EXPECT_EQ(places.framePlace(m.video[0].data, 8, kNone, 1), 2) << "one frame after its own chunk";
        EXPECT_EQ(places.framePlace(m.video[10].data, 10, kNone, 1), 10);
        EXPECT_EQ(places.framePlace(m.video[12].data, 10, kNone, 1), 12) << "never at the place before";
        EXPECT_EQ(places.framePlace(m.video[8].data, kNone, kNone, 1), 14) << "past the last: its step on";
    }
}

// Near a loss FFmpeg's time for a frame the decoder held counts every packet
// fed meanwhile: a reference frame decoded before lost chunks comes out
// only when the next reference after them is fed. It comes no later than
// this stream's decoder held any frame back away from losses (a P-frame of
// I P B B: its own chunk, then two B-frames and itself), which is its place.
TEST(AviPlaces, AFrameHeldAcrossALossComesNoLaterThanTheStreamHoldsFrames) {
    hosttest::TempDir dir;
    // Decoding order I0 P3 B1 B2 P6 B4 B5 ...: picture d shown at place d+1.
    constexpr int kPictures = 60;
    const Made m = makeAvi(std::vector<uint32_t>(kPictures, 100), Index::Idx1FromMovi);
    const auto own = [](int d) { return d == 0 ? 0 : d % 3 == 0 ? d - 2 : d + 1; };
    constexpr int64_t kNone = INT64_MIN;
    AviPlaces places(indexOf(dir, m));
    long read = -1;
    AviPlaces::Lost lost;
    const auto feed = [&](long upTo, const std::set<long>& passedOver) {
        for (; read < upTo; ++read)
            if (passedOver.count(read + 1) == 0) places.packetRead(m.video[static_cast<std::size_t>(read + 1)].data, read + 1, kNone, lost);
    };
    // Healthy: FFmpeg's time is the place each picture is shown at.
    for (int d = 0; d < 30; ++d) {
        feed(d + 1, {});
        EXPECT_EQ(places.framePlace(m.video[static_cast<std::size_t>(own(d))].data, d + 1, kNone, 1), d + 1)
            << "picture " << d;
    }
    // Chunks 31 to 33 (P33, B31, B32) passed over: P30 comes out when P36
    // (chunk 34) is fed.
    feed(34, {31, 32, 33});
    EXPECT_EQ(places.framePlace(m.video[static_cast<std::size_t>(own(30))].data, 34, kNone, 1), 31) << "picture 30";
    feed(35, {});
    EXPECT_EQ(places.framePlace(m.video[static_cast<std::size_t>(own(34))].data, 35, kNone, 1), 35) << "picture 34";
    feed(36, {});
    EXPECT_EQ(places.framePlace(m.video[static_cast<std::size_t>(own(35))].data, 36, kNone, 1), 36) << "picture 35";
    feed(37, {});
    EXPECT_EQ(places.framePlace(m.video[static_cast<std::size_t>(own(36))].data, 37, kNone, 1), 37) << "picture 36";
}

}  // namespace
