// Frame rebuilding from crafted datagram sequences, and the first-frame rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/udp_frame_reasm.h"

namespace {

using Dgram = std::vector<QZ_U8>;

// The bytes depend on nothing but the sequence number and the index, so the test can rebuild the
// expected frame from what was delivered. For sequence 2 they run 62, 69, 76; a piece that came
// from frame 4 would run from 124 and show up as a mismatch.
std::vector<QZ_U8> payload(QZ_U32 len, QZ_U16 seq) {
    std::vector<QZ_U8> p(len);
    for (QZ_U32 i = 0; i < len; i++) p[i] = static_cast<QZ_U8>(seq * 31 + i * 7);
    return p;
}

// Callback for qz_udp_media_cut. The 9-byte head and the data come as two pieces; joining them
// gives the datagram as the receiver would read it. The bytes are copied, so the list outlives the
// buffer that cut() built.
int collect(const QZ_U8* head, const QZ_U8* chunk, QZ_U32 n, void* user) {
    Dgram d(head, head + 9);
    d.insert(d.end(), chunk, chunk + n);
    static_cast<std::vector<Dgram>*>(user)->push_back(std::move(d));
    return 0;
}

// The datagrams the sender makes of one frame.
std::vector<Dgram> cut(QZ_U16 seq, QZ_U32 len, QZ_U32 framelenField = ~0u) {
    // Layout: 9 bytes in front, the 36-byte media head, then the payload from offset 45. The
    // cutter is given offset 9 and a length that leaves those first 9 bytes out.
    std::vector<QZ_U8> buf(9 + 36 + len);
    media_head_t h{};
    h.encodetype = MEDIA_STREAM_H264;
    // The default ~0u stands for the true length. A case that passes 2999 for a 3000-byte frame
    // gets a head that contradicts the data behind it.
    h.framelen = framelenField == ~0u ? len : framelenField;
    h.pts = 1000u * seq;
    qz_udp_mediahead_pack(&h, buf.data() + 9);
    auto p = payload(len, seq);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (len) memcpy(buf.data() + 45, p.data(), len);
    std::vector<Dgram> out;
    qz_udp_media_cut(buf.data() + 9, 36 + len, 1, seq, collect, &out);
    return out;
}

struct Delivered {
    QZ_U16 seq;
    bool intact;
};

struct Case {
    std::string name;
    std::vector<Dgram> dgrams;
    std::vector<QZ_U16> expect;  // sequences delivered, in order
    QZ_U64 lost;                 // frames counted lost: never seen, broken, too big
};

std::vector<Dgram> operator+(std::vector<Dgram> a, const std::vector<Dgram>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The index must exist: erasing at end() is undefined. The vector is taken by value, so the
// caller's list stays whole for the next case.
std::vector<Dgram> without(std::vector<Dgram> v, size_t i) {
    v.erase(v.begin() + static_cast<long>(i));
    return v;
}

std::vector<Dgram> only(const std::vector<Dgram>& v, size_t i) { return {v[i]}; }

Dgram edited(Dgram d, size_t at, QZ_U8 value) {
    d[at] = value;
    return d;
}

std::vector<Case> cases() {
    // Index 0 is the start, 1 the middle and 2 the final datagram; the cases below pick them by
    // these indexes.
    auto three = cut(2, 3000);  // 3 datagrams
    // The payload alone is as long as the limit given to qz_udp_reasm_create, and the 36-byte
    // media head comes on top.
    auto big = cut(5, QZ_UDP_REASM_FRAME_MAX);  // cannot fit the buffer
    // One byte less than the 9-byte message head and the 36-byte media head need together. The
    // head carries the matching length 44, so the missing byte is what gets it dropped.
    Dgram shortStart(44, 0);
    msg_head_t sh{1, 0xC0, 1, 44, 9, 0};
    qz_udp_msghead_pack(&sh, shortStart.data());
    // A gap is counted against an earlier sequence number. Dropped datagrams with a bad version or
    // length set none, so frame 6 after them costs 0. Frame 1 with a wrong frame length does set
    // one: itself broken plus 2, 3, 4 and 5 missing gives 5. A repeated middle datagram breaks its
    // frame, while a repeated start begins the frame again at no cost.
    return {
        {"single datagram", cut(1, 1427), {1}, 0},
        {"empty frame", cut(1, 0), {1}, 0},
        {"multi datagram", cut(1, 10000), {1}, 0},
        {"lost middle", without(three, 1) + cut(3, 100), {3}, 1},
        // Joined in the middle of a frame: not a loss of the link.
        {"lost start", without(three, 0) + cut(3, 100), {3}, 0},
        {"lost start after a frame", cut(1, 100) + without(three, 0) + cut(3, 100), {1, 3}, 1},
        {"lost final then next start", without(three, 2) + cut(3, 100), {3}, 1},
        // 2 broken, 3 never seen, 4 without its start, 5 never seen.
        {"another frame's final", only(three, 0) + only(three, 1) + only(cut(4, 3000), 2) + cut(6, 10), {6}, 4},
        {"another frame's middle", only(three, 0) + only(cut(4, 3000), 1) + only(three, 2) + cut(6, 10), {6}, 4},
        {"duplicated datagram", only(three, 0) + only(three, 1) + only(three, 1) + only(three, 2) + cut(3, 5), {3}, 1},
        {"start again", only(three, 0) + only(three, 1) + three + cut(3, 5), {2, 3}, 0},
        {"over 2 MiB", big + cut(6, 10), {6}, 1},
        {"start under 45 bytes", std::vector<Dgram>{shortStart} + cut(6, 10), {6}, 0},
        {"wrong version", std::vector<Dgram>{edited(cut(1, 10)[0], 0, 2)} + cut(6, 10), {6}, 0},
        {"length field disagrees", std::vector<Dgram>{edited(cut(1, 10)[0], 3, 20)} + cut(6, 10), {6}, 0},
        {"frame length field disagrees", cut(1, 3000, 2999) + cut(6, 10), {6}, 5},
        {"sequence wraps", cut(65535, 2000) + cut(0, 2000) + cut(1, 2000), {65535, 0, 1}, 0},
        {"frames skipped", cut(10, 100) + cut(14, 100) + cut(15, 100), {10, 14, 15}, 3},
        // The sender started again: no frames were lost.
        {"sender restarted", cut(40000, 100) + cut(1, 100) + cut(2, 100), {40000, 1, 2}, 0},
        {"sender restarted lower", cut(500, 100) + cut(1, 100) + cut(3, 100), {500, 1, 3}, 1},
    };
}

TEST(UdpFrameReasm, DeliversOnlyWholeFrames) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A new reassembler for each case, because the last sequence number and the counters carry
        // over from one push to the next.
        qz_udp_reasm_t* r = qz_udp_reasm_create(QZ_UDP_REASM_FRAME_MAX);
        ASSERT_NE(r, nullptr);
        std::vector<QZ_U16> got;
        for (const Dgram& d : c.dgrams) {
            qz_udp_frame_t f{};
            // A return of 1 means that this datagram completed a frame, now described by f; other
            // results deliver nothing.
            if (qz_udp_reasm_push(r, d.data(), static_cast<QZ_U32>(d.size()), &f) == 1) {
                got.push_back(f.u16Seq);
                // Rebuilt from the length in the delivered head, so the size check below also
                // proves that the head and the data agree.
                auto want = payload(f.stHead.framelen, f.u16Seq);
                ASSERT_EQ(f.u32Len, want.size());
                EXPECT_TRUE(f.u32Len == 0 || memcmp(f.pu8Data, want.data(), f.u32Len) == 0);
                EXPECT_EQ(f.stHead.pts, 1000u * f.u16Seq);
            }
        }
        EXPECT_EQ(got, c.expect);
        qz_udp_reasm_stats_t st{};
        qz_udp_reasm_get_stats(r, &st);
        // Only the sum is compared, so a case does not tell which counter took the frame.
        // CountsWhatItDrops checks them one by one.
        EXPECT_EQ(st.u64Lost + st.u64Broken + st.u64Oversize, c.lost);
        qz_udp_reasm_destroy(r);
    }
}

TEST(UdpFrameReasm, CountsWhatItDrops) {
    qz_udp_reasm_t* r = qz_udp_reasm_create(QZ_UDP_REASM_FRAME_MAX);
    // Frame 2 lacks its middle and is broken, 5 is too big, and 7 is the one delivered.
    auto seq = without(cut(2, 3000), 1) + cut(5, QZ_UDP_REASM_FRAME_MAX) + cut(7, 10);
    // Five bytes cannot hold the 9-byte head, so this counts as a bad datagram and not as a lost
    // frame.
    Dgram tiny(5, 1);
    seq.push_back(tiny);
    qz_udp_frame_t f{};
    for (const Dgram& d : seq) qz_udp_reasm_push(r, d.data(), static_cast<QZ_U32>(d.size()), &f);
    qz_udp_reasm_stats_t st{};
    qz_udp_reasm_get_stats(r, &st);
    EXPECT_EQ(st.u64Frames, 1u);
    EXPECT_EQ(st.u64Broken, 1u);
    EXPECT_EQ(st.u64Oversize, 1u);
    EXPECT_EQ(st.u64BadDgrams, 1u);
    EXPECT_EQ(st.u64Lost, 3u);  // 3, 4 and 6 never came
    qz_udp_reasm_destroy(r);
}

TEST(UdpFrameReasm, StartFrameRulePerCodec) {
    struct Rule {
        QZ_U32 enc;
        std::vector<QZ_U8> head;
        int start;
    };
    // For H.264 the type is the low five bits after the start code: 0x67 and 0x27 both give 7. For
    // H.265 it is the six bits above the lowest: 0x26 gives 19, 0x2A gives 21. A PPS alone does
    // not start a stream in either codec.
    const std::vector<Rule> rules = {
        {MEDIA_STREAM_H264, {0, 0, 0, 1, 0x67}, 1},  // SPS
        {MEDIA_STREAM_H264, {0, 0, 0, 1, 0x65}, 1},  // IDR slice
        {MEDIA_STREAM_H264, {0, 0, 0, 1, 0x27}, 1},  // SPS with another ref idc
        {MEDIA_STREAM_H264, {0, 0, 1, 0x65}, 1},     // 3-byte start code
        {MEDIA_STREAM_H264, {0, 0, 0, 1, 0x41}, 0},  // P slice
        {MEDIA_STREAM_H264, {0, 0, 0, 1, 0x68}, 0},  // PPS
        {MEDIA_STREAM_H264, {0x67, 0, 0, 1, 0x67}, 0},  // no start code
        {MEDIA_STREAM_H265, {0, 0, 0, 1, 0x40, 1}, 1},  // VPS
        {MEDIA_STREAM_H265, {0, 0, 0, 1, 0x42, 1}, 1},  // SPS
        {MEDIA_STREAM_H265, {0, 0, 0, 1, 0x26, 1}, 1},  // IDR_W_RADL
        {MEDIA_STREAM_H265, {0, 0, 0, 1, 0x28, 1}, 1},  // IDR_N_LP
        {MEDIA_STREAM_H265, {0, 0, 0, 1, 0x2A, 1}, 1},  // CRA
        {MEDIA_STREAM_H265, {0, 0, 0, 1, 0x02, 1}, 0},  // TRAIL_R
        {MEDIA_STREAM_H265, {0, 0, 0, 1, 0x44, 1}, 0},  // PPS
        {MEDIA_STREAM_H265, {0, 0, 0, 1, 0x67}, 0},     // an H.264 SPS byte means nothing here
        {MEDIA_STREAM_AAC, {0, 0, 0, 1, 0x67}, 0},
        {MEDIA_STREAM_H264, {0, 0, 0, 1}, 0},  // start code only
    };
    for (size_t i = 0; i < rules.size(); i++)
        EXPECT_EQ(qz_udp_is_start_frame(rules[i].enc, rules[i].head.data(), rules[i].head.size()), rules[i].start)
            << "rule " << i;
}

}  // namespace
