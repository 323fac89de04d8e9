// Peer-link payload records: each field at its offset, little-endian, and
// unpack(pack(x)) == x.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sys/netcomm/netcomm_peer.h"

namespace {

using Bytes = std::vector<QZ_U8>;

// Assembles the value byte by byte, so the result does not depend on the host's byte order: 44 33
// 22 11 gives 0x11223344. The top byte is cast first because a byte promotes to signed int, where
// a value such as 0xA1 shifted by 24 would not fit. There is no bounds check, so off + 3 must lie
// inside the buffer.
QZ_U32 le32(const Bytes& b, size_t off) {
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<QZ_U32>(b[off + 3]) << 24);
}
// Stops at the first zero byte, not at the field's width, so test texts must be shorter than their
// field. "7654321" fills seven of the eight bytes at 67; an eighth character would run on into the
// SSID at 75.
std::string str(const Bytes& b, size_t off) { return std::string(reinterpret_cast<const char*>(&b[off])); }

template <class T>
Bytes pack(const T& rec, int (*fn)(const T*, QZ_U8*, QZ_U32)) {
    // The 0xEE fill exposes bytes the packer leaves unwritten, since they then differ from the
    // expected values. Sizing by sizeof(T) also requires the struct to be exactly as long as its
    // packed form.
    Bytes b(sizeof(T), 0xEE);
    EXPECT_EQ(fn(&rec, b.data(), static_cast<QZ_U32>(b.size())), static_cast<int>(sizeof(T)));
    // This call gets the same buffer that is returned, so a refused pack that spoiled the bytes
    // would fail the caller's checks.
    EXPECT_EQ(fn(&rec, b.data(), static_cast<QZ_U32>(b.size() - 1)), -1);  // short output
    return b;
}

template <class T>
void round_trip(const T& rec, const Bytes& b, int (*fn)(const QZ_U8*, QZ_U32, T*)) {
    T back;
    // A nonzero fill, so a field that unpack skips cannot pass as a correctly read zero.
    memset(&back, 0x5A, sizeof(back));
    // On failure this leaves only the helper; the calling test carries on.
    ASSERT_EQ(fn(b.data(), static_cast<QZ_U32>(b.size()), &back), 0);
    EXPECT_EQ(0, memcmp(&back, &rec, sizeof(T)));
    EXPECT_EQ(fn(b.data(), static_cast<QZ_U32>(b.size() - 1), &back), -1);  // short input
}

// Fills two channel slots and leaves the rest alone, so the caller must zero the record first;
// that also terminates the country text.
void set_chnl(qz_vxr_channel_info_t* c) {
    memcpy(c->as8Country, "JP", 2);
    c->s32ChannelNum = 2;
    c->as32Channellist[0] = 36;
    c->as32Channellist[1] = 149;
}

TEST(PeerRecords, Login291) {
    qz_vxr_logininfo_t r{};
    r.u8Suc = 1;
    r.u8DevType = 14;
    r.u8DevNum = 1;
    memcpy(r.au8DevIp, "192.168.218.20", 14);
    memcpy(r.au8DevMac, "AABBCCDDEE01", 12);
    memcpy(r.au8RelMac, "112233445566", 12);
    memcpy(r.au8TxSn, "7654321", 7);
    memcpy(r.as8Ssid, "ZEZ_7654321", 11);
    memcpy(r.as8Pwd, "pw", 2);
    r.u32HdmiStatus = 0x11223344;
    r.u32ViMode = 57;
    r.u32RxPairStatus = 2;
    r.u32StartStreamFlag = 0xA1B2C3D4;
    set_chnl(&r.stChnlList);
    // The last reserved byte is the record's last byte: 259 + 31 = 290.
    r.au8Rsv[31] = 0x77;
    Bytes b = pack(r, qz_vxr_logininfo_pack);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[1], 14);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(str(b, 3), "192.168.218.20");
    EXPECT_EQ(str(b, 35), "AABBCCDDEE01");
    EXPECT_EQ(str(b, 51), "112233445566");
    EXPECT_EQ(str(b, 67), "7654321");
    EXPECT_EQ(str(b, 75), "ZEZ_7654321");
    EXPECT_EQ(str(b, 107), "pw");
    // Compared as single bytes, so the byte order is proved without relying on le32.
    EXPECT_EQ((Bytes{b[139], b[140], b[141], b[142]}), (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(le32(b, 143), 57u);
    EXPECT_EQ(le32(b, 147), 2u);
    EXPECT_EQ(le32(b, 151), 0xA1B2C3D4u);
    EXPECT_EQ(str(b, 155), "JP");
    EXPECT_EQ(le32(b, 159), 2u);
    EXPECT_EQ(le32(b, 163), 36u);
    EXPECT_EQ(le32(b, 167), 149u);
    // Slot 23 starts at 163 + 23 * 4 = 255; unused slots must be packed as zeros too.
    EXPECT_EQ(le32(b, 255), 0u);  // last channel slot
    EXPECT_EQ(b[290], 0x77);
    round_trip(r, b, qz_vxr_logininfo_unpack);
}

TEST(PeerRecords, KeepAlive220WithQosAt124) {
    qz_vxr_keepalive_info_t r{};
    r.u32HdmiStatus = 1;
    r.u32Channel = 149;
    r.u32SceneMode = 2;
    r.u32VideoMode = 34;
    r.u32Mcs = 7;
    set_chnl(&r.stChnlList);
    memcpy(r.stQosInfo.au8IpRx, "10.1.2.3", 8);
    r.stQosInfo.u32RecvPackNum = 100;
    r.stQosInfo.u32RecvFrameNum = 101;
    r.stQosInfo.u32LossPackNum = 102;
    r.stQosInfo.u32AllLossPackNum = 103;
    r.stQosInfo.fLossRate = 0.5f;
    r.stQosInfo.s32WifiSignal = -47;
    r.stQosInfo.s32Mjitter = -2;
    r.stQosInfo.s32Mode = 3;
    r.au8Rsv[0] = 0x99;
    Bytes b = pack(r, qz_vxr_keepalive_info_pack);
    EXPECT_EQ(le32(b, 0), 1u);
    EXPECT_EQ(le32(b, 4), 149u);
    EXPECT_EQ(le32(b, 8), 2u);
    EXPECT_EQ(le32(b, 12), 34u);
    EXPECT_EQ(le32(b, 16), 7u);
    EXPECT_EQ(str(b, 20), "JP");
    EXPECT_EQ(le32(b, 24), 2u);
    EXPECT_EQ(le32(b, 28), 36u);
    EXPECT_EQ(str(b, QZ_VXR_KEEPALIVE_QOS_OFFSET), "10.1.2.3");
    EXPECT_EQ(le32(b, 156), 100u);
    EXPECT_EQ(le32(b, 168), 103u);
    EXPECT_EQ(le32(b, 172), 0x3F000000u);  // 0.5f
    // le32 returns 0xFFFFFFD1 here; the cast brings back -47.
    EXPECT_EQ(static_cast<QZ_S32>(le32(b, QZ_VXR_KEEPALIVE_SIGNAL_OFFSET)), -47);
    EXPECT_EQ(static_cast<QZ_S32>(le32(b, 180)), -2);
    EXPECT_EQ(le32(b, 184), 3u);
    EXPECT_EQ(b[188], 0x99);
    round_trip(r, b, qz_vxr_keepalive_info_unpack);

    qz_vxr_mediaqos_t q = r.stQosInfo;
    Bytes qb = pack(q, qz_vxr_mediaqos_pack);
    // The QoS record packed alone must equal the 64 bytes embedded in the keepalive, 124 up to
    // 188.
    EXPECT_EQ(qb, Bytes(b.begin() + 124, b.begin() + 188));
    round_trip(q, qb, qz_vxr_mediaqos_unpack);
}

TEST(PeerRecords, SceneLanguageRelationVideo) {
    qz_vxr_scenemodeinfo_t sc{};
    sc.u8Suc = 1;
    sc.u32SceneMode = 0x03020100;
    Bytes b = pack(sc, qz_vxr_scenemodeinfo_pack);
    // The scene mode follows the one-byte status directly, at unaligned offset 1.
    EXPECT_EQ((Bytes{b[0], b[1], b[2], b[3], b[4], b[5]}), (Bytes{1, 0, 1, 2, 3, 0}));
    round_trip(sc, b, qz_vxr_scenemodeinfo_unpack);

    qz_vxr_default_language_t lang{};
    lang.u32DefaultLanguage = 2;
    b = pack(lang, qz_vxr_default_language_pack);
    EXPECT_EQ(b, (Bytes{0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    round_trip(lang, b, qz_vxr_default_language_unpack);

    qz_vxr_connect_relation_t rel{};
    rel.nConnectMode = 1;
    rel.nMaxConnectCount = 2;
    rel.nConnectCount = 1;
    memcpy(rel.stConnectInfo[0].szDevModel, "tvrn57092461", 12);
    memcpy(rel.stConnectInfo[0].szDevId, "AABBCCDDEE01", 12);
    memcpy(rel.stConnectInfo[0].szIpAddr, "192.168.218.20", 14);
    rel.stConnectInfo[0].nPort = 1234;
    // The second entry is filled although nConnectCount is 1: entries are packed whatever the
    // count says.
    memcpy(rel.stConnectInfo[1].szDevId, "112233445566", 12);
    rel.stConnectInfo[1].nPort = -1;
    b = pack(rel, qz_vxr_connect_relation_pack);
    EXPECT_EQ(le32(b, 0), 1u);
    EXPECT_EQ(le32(b, 4), 2u);
    EXPECT_EQ(le32(b, 8), 1u);
    EXPECT_EQ(str(b, 12), "tvrn57092461");
    EXPECT_EQ(str(b, 44), "AABBCCDDEE01");
    EXPECT_EQ(str(b, 76), "192.168.218.20");
    EXPECT_EQ(le32(b, 92), 1234u);
    // Entries are 84 bytes apart (32 + 32 + 16 + 4), so the second starts at 96, with its id at 96
    // + 32 and its port at 96 + 80.
    EXPECT_EQ(str(b, 128), "112233445566");
    EXPECT_EQ(le32(b, 176), 0xFFFFFFFFu);
    round_trip(rel, b, qz_vxr_connect_relation_unpack);

    // Seven different values, so two swapped fields would show.
    qz_netcomm_videoinfo_t v{1, 2, 3, 4, 5, 6, 7};
    b = pack(v, qz_netcomm_videoinfo_pack);
    EXPECT_EQ(b, (Bytes{1, 2, 3, 4, 5, 6, 7}));
    round_trip(v, b, qz_netcomm_videoinfo_unpack);
}

}  // namespace
