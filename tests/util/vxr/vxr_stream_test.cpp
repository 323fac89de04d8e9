// Stream assembler: whole messages only, in order, however the bytes are cut;
// refusal of foreign headers, impossible lengths and overflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/vxr/qz_vxr_stream.h"

namespace {

using Bytes = std::vector<QZ_U8>;

// Builds a message of header plus len payload bytes, all set to fill. The header is packed after
// the fill because it overwrites the front, and the length is then written by hand at bytes 12 and
// 13, low byte first: 291 is 0x0123, stored as 0x23, 0x01. This lets a test announce any length.
Bytes msg(QZ_U16 no, QZ_U16 len, QZ_U8 fill) {
    Bytes b(QZ_VXR_HDR_LEN + len, fill);
    qz_vxr_msg_pack_hdr(b.data(), static_cast<QZ_U16>(b.size()), EM_MODULE_BULT, 0, no, nullptr);
    b[12] = static_cast<QZ_U8>(len);
    b[13] = static_cast<QZ_U8>(len >> 8);
    return b;
}

// n must not exceed b.size().
Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every whole message taken so far, as "number:length:first payload byte".
struct Taker {
    // Zero-initialised state is a valid empty stream; the tests push into it without any other
    // setup.
    qz_vxr_stream_t st{};
    std::vector<std::string> got;
    // Drains the stream until next returns something other than a message, and hands that code
    // back: MORE when it needs further bytes, BAD when it refused them. An empty payload is
    // recorded as -1, since no byte behind the header belongs to it.
    int take() {
        qz_vxr_msghdr_t h;
        QZ_U8* m = nullptr;
        int rc;
        while ((rc = qz_vxr_stream_next(&st, &h, &m)) == QZ_VXR_STREAM_MSG) {
            EXPECT_EQ(m[0], QZ_VXR_MAGIC0);
            got.push_back(std::to_string(h.u16MsgNo) + ":" + std::to_string(h.u16MsgLen) + ":" +
                          std::to_string(h.u16MsgLen ? m[QZ_VXR_HDR_LEN] : -1));
        }
        return rc;
    }
};

TEST(VxrStream, WholeMessagesInOrderWhereverTheStreamIsCut) {
    // 3 headers of 32 bytes plus 291 and 220 make 607 bytes, so the cuts fall inside headers,
    // inside payloads and on the borders. Cuts 0 and 607 also push an empty chunk, which must
    // succeed.
    const Bytes stream = cat({msg(33, 291, 7), msg(36, 0, 0), msg(34, 220, 9)});
    const std::vector<std::string> want = {"33:291:7", "36:0:-1", "34:220:9"};
    // One chunk, then two chunks cut at every position.
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        Taker t;
        ASSERT_EQ(qz_vxr_stream_push(&t.st, stream.data(), static_cast<QZ_U32>(cut)), 0);
        ASSERT_EQ(t.take(), QZ_VXR_STREAM_MORE) << cut;
        ASSERT_EQ(qz_vxr_stream_push(&t.st, stream.data() + cut, static_cast<QZ_U32>(stream.size() - cut)), 0);
        ASSERT_EQ(t.take(), QZ_VXR_STREAM_MORE) << cut;
        ASSERT_EQ(t.got, want) << "cut at " << cut;
        EXPECT_EQ(qz_vxr_stream_pending(&t.st), 0u);
    }
}

TEST(VxrStream, HeaderWaitsForItsPayload) {
    Taker t;
    Bytes m = msg(37, 37, 5);
    ASSERT_EQ(qz_vxr_stream_push(&t.st, m.data(), 32), 0);
    EXPECT_EQ(t.take(), QZ_VXR_STREAM_MORE);
    EXPECT_TRUE(t.got.empty());
    // A header whose payload is missing is not consumed; all 32 bytes stay pending, and the next
    // 37 complete the message.
    EXPECT_EQ(qz_vxr_stream_pending(&t.st), 32u);
    ASSERT_EQ(qz_vxr_stream_push(&t.st, m.data() + 32, 37), 0);
    EXPECT_EQ(t.take(), QZ_VXR_STREAM_MORE);
    EXPECT_EQ(t.got, std::vector<std::string>{"37:37:5"});
}

// The buffer holds 2048 bytes, so the longest payload is 2048 - 32 = 2016. A length of 2017 is
// refused from the header alone, with just 40 bytes pushed, since waiting could never complete it.
TEST(VxrStream, RefusesWhatCanNeverMakeAMessage) {
    struct Row {
        const char* name;
        Bytes first;  // pushed, must be accepted
        Bytes second; // pushed after taking
        int pushRc;
        int takeRc;
    };
    Bytes badMagic = msg(34, 4, 0);
    badMagic[0] = 'X';
    Bytes badVersion = msg(34, 4, 0);
    badVersion[2] = 2;
    // 48 bytes short of a whole message, so taking leaves all 2000 pending. Another 48 bytes fill
    // the buffer exactly, while 49 would make 2049 and the push returns -1.
    Bytes partial2000 = head(msg(40, 2016, 1), 2000);
    const Row rows[] = {
        {"length 2016 fills the buffer", msg(40, 2016, 1), {}, 0, QZ_VXR_STREAM_MORE},
        {"length 2017 never fits", head(msg(40, 2017, 1), 40), {}, 0,
         QZ_VXR_STREAM_BAD},
        {"bad magic", badMagic, {}, 0, QZ_VXR_STREAM_BAD},
        {"bad version", badVersion, {}, 0, QZ_VXR_STREAM_BAD},
        {"2049 bytes pending", partial2000, Bytes(49, 0), -1, QZ_VXR_STREAM_MORE},
        {"2048 bytes pending", partial2000, Bytes(48, 0), 0, QZ_VXR_STREAM_MORE},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Taker t;
        ASSERT_EQ(qz_vxr_stream_push(&t.st, r.first.data(), static_cast<QZ_U32>(r.first.size())), 0);
        int rc = t.take();
        // Rows without a second chunk are judged on the first take, and their pushRc is not used.
        if (!r.second.empty()) {
            ASSERT_EQ(rc, QZ_VXR_STREAM_MORE);
            EXPECT_EQ(qz_vxr_stream_push(&t.st, r.second.data(), static_cast<QZ_U32>(r.second.size())), r.pushRc);
            rc = t.take();
        }
        EXPECT_EQ(rc, r.takeRc);
        if (rc == QZ_VXR_STREAM_BAD) {
            // A refusal also discards whatever was pending.
            EXPECT_EQ(qz_vxr_stream_pending(&t.st), 0u);
        }
    }
    // A whole 2048-byte message comes out whole.
    Taker t;
    Bytes m = msg(40, 2016, 3);
    ASSERT_EQ(qz_vxr_stream_push(&t.st, m.data(), 2048), 0);
    t.take();
    EXPECT_EQ(t.got, std::vector<std::string>{"40:2016:3"});
}

// Messages handed out free their room; the rest moves to the front intact.
TEST(VxrStream, TakenMessagesFreeTheirRoom) {
    Taker t;
    Bytes a = msg(34, 1000, 1), b = msg(34, 1000, 2);
    Bytes first = cat({a, head(b, 500)});
    ASSERT_EQ(qz_vxr_stream_push(&t.st, first.data(), static_cast<QZ_U32>(first.size())), 0);
    t.take();
    // Each message is 1032 bytes. The first push brings 1532 and this one 532, together 2064,
    // which is over the 2048 limit. It fits only because the take in between removed the first
    // message and left 500 bytes.
    ASSERT_EQ(qz_vxr_stream_push(&t.st, b.data() + 500, static_cast<QZ_U32>(b.size() - 500)), 0);
    t.take();
    EXPECT_EQ(t.got, (std::vector<std::string>{"34:1000:1", "34:1000:2"}));
}

}  // namespace
