/*
 * Converts Wi-Fi records to and from their wire bytes, and builds and takes apart the frames that
 * carry them. A record's codec comes from a list of its 4-byte integers; all other bytes are
 * copied unchanged. A frame's payload length is big-endian, while the caller chooses the order of
 * its sequence number. Sending goes through a sender set up once and then qz_wifimsg_make.
 * Receiving goes through an assembler that keeps a partial frame between calls and gives whole
 * frames to a callback. The sender's counter is atomic, but the assembler has no lock, so feed it
 * from one thread at a time.
 */
#include "util/vxr/qz_vxr_wifi.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "util/misc/qz_bytes.h"

namespace {

// Only QZ_WIFI_ORDER_BE is tested for; any other order value means little-endian, here and in
// get32.
void put32(QZ_U8* p, QZ_U32 v, qz_wifi_order_t o) {
    if (o == QZ_WIFI_ORDER_BE)
        qz_put_be32(p, v);
    else
        qz_put_le32(p, v);
}

QZ_U32 get32(const QZ_U8* p, qz_wifi_order_t o) { return o == QZ_WIFI_ORDER_BE ? qz_get_be32(p) : qz_get_le32(p); }

// Where a record keeps its 4-byte integers: count of them from offset off,
// stride bytes apart. A record's in-memory image equals its wire image
// except for these integers, which are in host order in memory.
struct Ints {
    // Ints{0, 4, 4} names the integers at offsets 0, 4, 8 and 12. With a count of 1 the stride is
    // never used and is given as 0.
    size_t off;
    size_t count;
    size_t stride;
};

// Copies the whole record first, then rewrites each listed integer in place in the wire order. An
// integer missing from the list would go out in host order. Returns the record size, which may be
// less than outLen.
template <class T>
int pack_rec(const T* rec, QZ_U8* out, QZ_U32 outLen, std::initializer_list<Ints> ints, qz_wifi_order_t o) {
    if (rec == nullptr || out == nullptr || outLen < sizeof(T)) return -1;
    memcpy(out, rec, sizeof(T));
    for (const Ints& f : ints) {
        for (size_t k = 0; k < f.count; k++) {
            QZ_U8* p = out + f.off + k * f.stride;
            QZ_U32 v;
            // memcpy, because a packed record can put the integer at an unaligned address. The
            // bits pass unchanged, so -60 goes out big-endian as FF FF FF C4 and comes back as
            // -60.
            memcpy(&v, p, 4);
            put32(p, v, o);
        }
    }
    return static_cast<int>(sizeof(T));
}

// The reverse of pack_rec. Input longer than the record is accepted and the rest ignored; on -1
// the record is untouched. Text fields arrive as raw bytes, perhaps without a terminator, so read
// them with qz_wifi_text.
template <class T>
int unpack_rec(const QZ_U8* in, QZ_U32 len, T* rec, std::initializer_list<Ints> ints, qz_wifi_order_t o) {
    if (in == nullptr || rec == nullptr || len < sizeof(T)) return -1;
    QZ_U8* img = reinterpret_cast<QZ_U8*>(rec);
    memcpy(img, in, sizeof(T));
    for (const Ints& f : ints) {
        for (size_t k = 0; k < f.count; k++) {
            const size_t at = f.off + k * f.stride;
            const QZ_U32 v = get32(in + at, o);
            memcpy(img + at, &v, 4);
        }
    }
    return 0;
}

// Takes the record name without its _t, the same form that QZ_RECORD_CODEC takes.
#define QZ_OFF(rec, field) offsetof(rec##_t, field)

// The integers of each record, nested records spelled out.
constexpr size_t kKaLink = QZ_OFF(qz_vxr_wifi_keep_alive, stWirelessInfo);
// Start of the nested rate record, passed as base to QZ_RATE_INTS so that its inner offsets count
// from the keep-alive record.
constexpr size_t kKaRate = QZ_OFF(qz_vxr_wifi_keep_alive, stRateInfo);
constexpr size_t kRateNode = QZ_OFF(qz_vxr_wifirate_info, node);
constexpr size_t kListAp = QZ_OFF(qz_vxr_apinfo_list, astApList);
constexpr size_t kScanList = QZ_OFF(qz_vxr_scanapinfo, stScanInfo);
constexpr size_t kChnlList = QZ_OFF(qz_vxr_chnllist_info, stChnlList);
constexpr size_t kLoad = QZ_OFF(qz_vxr_rc_scan_result, astLoad);

// These list macros expand to several Ints, so a nested record can reuse the list of the record
// standing alone: base is 0 for the latter and the nested offset otherwise. The whole channel
// array is converted, whatever s32ChannelNum says.
#define QZ_CHANNEL_INTS(base)                                                                              \
    Ints{(base) + QZ_OFF(qz_vxr_channel_info, s32ChannelNum), 1, 0},                                     \
        Ints{(base) + QZ_OFF(qz_vxr_channel_info, as32Channellist), QZ_VXR_CHNL_MAX, 4}
// The nodes hold two integers each, so each integer gets its own walk over the array, one node
// size per step.
#define QZ_RATE_INTS(base)                                                                                 \
    Ints{(base) + QZ_OFF(qz_vxr_wifirate_info, s32Node_num), 1, 0},                                      \
        Ints{(base) + kRateNode + QZ_OFF(qz_vxr_node_info, s32Per), QZ_VXR_WIFIRATE_NODES,                \
             sizeof(qz_vxr_node_info_t)},                                                                 \
        Ints{(base) + kRateNode + QZ_OFF(qz_vxr_node_info, s32Rate), QZ_VXR_WIFIRATE_NODES,               \
             sizeof(qz_vxr_node_info_t)}
// All QZ_VXR_APLIST_MAX entries are converted, not just the u32ScanNum in use.
#define QZ_APLIST_INTS(base)                                                                               \
    Ints{(base) + QZ_OFF(qz_vxr_apinfo_list, u32ScanNum), 1, 0},                                         \
        Ints{(base) + kListAp + QZ_OFF(qz_vxr_apinfo, nChannel), QZ_VXR_APLIST_MAX, sizeof(qz_vxr_apinfo_t)}, \
        Ints{(base) + kListAp + QZ_OFF(qz_vxr_apinfo, nSignalLevel), QZ_VXR_APLIST_MAX, sizeof(qz_vxr_apinfo_t)}

// Payload sizes per command: {request, reply}; -1 none defined.
struct CmdLens {
    // 0 means a frame with a header and no payload; -1 means no such frame is defined.
    QZ_S32 req;
    QZ_S32 reply;
};
// Indexed by command number, so the order of the rows matters. If QZ_WIFI_CMD_MAX grows without a
// new row, the missing one reads as {0, 0}, an empty payload, and not as undefined.
constexpr CmdLens kCmdLens[QZ_WIFI_CMD_MAX + 1] = {
    {37, 37},    // 0 set channel
    {193, 193},  // 1 keep-alive
    {0, 1317},   // 2 scan AP
    {42, 74},    // 3 connect AP
    {-1, -1},    // 4 unused
    {0, 37},     // 5 upgrade start
    {552, 37},   // 6 upgrade block
    {33, 37},    // 7 upgrade end
    {37, 37},    // 8 test power
    {0, 33},     // 9 reboot
    {0, 105},    // 10 scan channel
    {97, 97},    // 11 set SSID
    {49, 49},    // 12 set station IP
    {137, 137},  // 13 set channel list
    {7, 1},      // 14 set parameters
    {0, 7},      // 15 get parameters
    {0, 33},     // 16 WPS match
    {0, 48},     // 17 get version
    {0, 97},     // 18 get SSID
    {0, 1},      // 19 module error (from the module), acknowledge
    {0, 0},      // 20 probe (UDP)
    {65, 65},    // 21 set password
    {67, -1},    // 22 linked receivers, no reply
    {0, 196},    // 23 channel-load scan
};

// Accepts printable ASCII except the four characters that keep a special meaning inside double
// quotes in a shell. Bytes from 0x80 up fail whether char is signed (below 0x20) or unsigned
// (above 0x7E). Empty text passes, so callers check the length themselves.
bool text_chars_ok(std::string_view s) {
    for (char c : s) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '$' || c == '`') return false;
    }
    return true;
}

}  // namespace

// One pack and one unpack per record; a record only names its integers.
#define QZ_RECORD_CODEC(rec, ...)                                                                          \
    int rec##_pack(const rec##_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen, qz_wifi_order_t emOrder) {     \
        return pack_rec(pstRec, pu8Out, u32OutLen, {__VA_ARGS__}, emOrder);                               \
    }                                                                                                      \
    int rec##_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, rec##_t* pstRec, qz_wifi_order_t emOrder) {       \
        return unpack_rec(pu8In, u32Len, pstRec, {__VA_ARGS__}, emOrder);                                 \
    }

// A record listed without any Ints is copied byte for byte, and its order argument has no effect.
// When a record gains a 4-byte integer, add it here or its byte order will be wrong on the wire.
QZ_RECORD_CODEC(qz_vxr_wifi_channel, Ints{QZ_OFF(qz_vxr_wifi_channel, u32Channel), 1, 0})
QZ_RECORD_CODEC(qz_vxr_test_power_info, Ints{QZ_OFF(qz_vxr_test_power_info, u32Channel), 1, 0})
QZ_RECORD_CODEC(qz_vxr_upgrade_reply, Ints{QZ_OFF(qz_vxr_upgrade_reply, seq), 1, 0})
QZ_RECORD_CODEC(qz_vxr_connect_info, Ints{0, 4, 4})
QZ_RECORD_CODEC(qz_vxr_node_info, Ints{QZ_OFF(qz_vxr_node_info, s32Per), 1, 0},
                Ints{QZ_OFF(qz_vxr_node_info, s32Rate), 1, 0})
QZ_RECORD_CODEC(qz_vxr_wifirate_info, QZ_RATE_INTS(0))
QZ_RECORD_CODEC(qz_vxr_wifi_keep_alive, Ints{QZ_OFF(qz_vxr_wifi_keep_alive, u32Chnl), 1, 0},
                Ints{QZ_OFF(qz_vxr_wifi_keep_alive, u32Mcs), 1, 0}, Ints{kKaLink, 4, 4}, QZ_RATE_INTS(kKaRate))
QZ_RECORD_CODEC(qz_vxr_apinfo, Ints{QZ_OFF(qz_vxr_apinfo, nChannel), 1, 0},
                Ints{QZ_OFF(qz_vxr_apinfo, nSignalLevel), 1, 0})
QZ_RECORD_CODEC(qz_vxr_apinfo_list, QZ_APLIST_INTS(0))
QZ_RECORD_CODEC(qz_vxr_scanapinfo, QZ_APLIST_INTS(kScanList))
QZ_RECORD_CODEC(qz_vxr_connect_req)
QZ_RECORD_CODEC(qz_vxr_connect_reply)
QZ_RECORD_CODEC(qz_vxr_chnlinfo)
QZ_RECORD_CODEC(qz_vxr_scan_chnlinfo)
QZ_RECORD_CODEC(qz_vxr_apssid_info)
QZ_RECORD_CODEC(qz_vxr_staip)
QZ_RECORD_CODEC(qz_vxr_channel_info, QZ_CHANNEL_INTS(0))
QZ_RECORD_CODEC(qz_vxr_chnllist_info, QZ_CHANNEL_INTS(kChnlList))
QZ_RECORD_CODEC(qz_vxr_wifiparam_info)
QZ_RECORD_CODEC(qz_vxr_ap_passwd)
QZ_RECORD_CODEC(qz_vxr_wifiver_info)
QZ_RECORD_CODEC(qz_vxr_upgrade_firmware, Ints{QZ_OFF(qz_vxr_upgrade_firmware, seq), 1, 0},
                Ints{QZ_OFF(qz_vxr_upgrade_firmware, len), 1, 0})
QZ_RECORD_CODEC(qz_vxr_upgrade_endinfo)
QZ_RECORD_CODEC(connect_sta_info)
QZ_RECORD_CODEC(set_ap_mac_info)
QZ_RECORD_CODEC(qz_vxr_rc_chnl_load, Ints{0, 2, 4})
QZ_RECORD_CODEC(qz_vxr_rc_scan_result, Ints{QZ_OFF(qz_vxr_rc_scan_result, u32Count), 1, 0},
                Ints{kLoad, 2 * QZ_VXR_CHNL_MAX, 4})

const char* qz_wifi_devid(QZ_U8 u8DevType) {
    // The names are constants that the caller must not free. An unknown type gives null, which
    // qz_wifimsg_sender_init turns into an id of zeros.
    switch (u8DevType) {
    case DEV_M47F_RX: return "RX_123";
    case DEV_M47F_TX: return "TX_123";
    case DEV_AR9342_AP: return "AP_123";
    case DEV_AR9342_STA: return "STA_123";
    default: return nullptr;
    }
}

// Layout: version at 0, command at 1, payload length at 2, device type at 6, device id from 7,
// sequence number at 15. A length of 300 is written as 00 00 01 2C whatever emSeqOrder is.
int qz_wifimsg_pack_hdr(const qz_wifimsg_hdr_t* pstHdr, QZ_U8* pu8Out, QZ_U32 u32OutLen, qz_wifi_order_t emSeqOrder) {
    if (pstHdr == nullptr || pu8Out == nullptr || u32OutLen < QZ_WIFIMSG_HDR_LEN) return -1;
    if (pstHdr->u32Len > QZ_WIFIMSG_DATA_MAX) return -1;
    pu8Out[0] = pstHdr->u8Version;
    pu8Out[1] = pstHdr->u8Cmd;
    put32(pu8Out + 2, pstHdr->u32Len, QZ_WIFI_ORDER_BE);
    pu8Out[6] = pstHdr->u8DevType;
    memset(pu8Out + 7, 0, QZ_WIFIMSG_DEVID_LEN);
    // Stops at the first NUL or the field's end, so a full-width id goes out without a terminator
    // and a shorter one is padded with zeros.
    memcpy(pu8Out + 7, pstHdr->as8DevId, strnlen(pstHdr->as8DevId, QZ_WIFIMSG_DEVID_LEN));
    put32(pu8Out + 15, pstHdr->u32Seq, emSeqOrder);
    return QZ_WIFIMSG_HDR_LEN;
}

// Does not judge the announced payload length, which may be any 32-bit value; callers compare it
// with QZ_WIFIMSG_DATA_MAX before using it.
int qz_wifimsg_unpack_hdr(const QZ_U8* pu8In, QZ_U32 u32Len, qz_wifimsg_hdr_t* pstHdr, qz_wifi_order_t emSeqOrder) {
    if (pu8In == nullptr || pstHdr == nullptr || u32Len < QZ_WIFIMSG_HDR_LEN) return -1;
    pstHdr->u8Version = pu8In[0];
    pstHdr->u8Cmd = pu8In[1];
    pstHdr->u32Len = get32(pu8In + 2, QZ_WIFI_ORDER_BE);
    pstHdr->u8DevType = pu8In[6];
    memcpy(pstHdr->as8DevId, pu8In + 7, QZ_WIFIMSG_DEVID_LEN);
    // The record has one byte more than the wire field, so even a full-width id ends in a NUL.
    pstHdr->as8DevId[QZ_WIFIMSG_DEVID_LEN] = '\0';
    pstHdr->u32Seq = get32(pu8In + 15, emSeqOrder);
    return 0;
}

int qz_wifimsg_build(QZ_U8* pu8Out, QZ_U32 u32OutLen, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32DataLen,
                     QZ_U8 u8DevType, const char* ps8DevId, QZ_U32 u32Seq, qz_wifi_order_t emSeqOrder) {
    // A long payload is refused whole: cutting it under a header that keeps
    // the long length would put the stream out of step.
    if (u32DataLen > QZ_WIFIMSG_DATA_MAX || (pData == nullptr && u32DataLen != 0)) return -1;
    // The payload length is already bounded by the check above, which keeps this sum from
    // wrapping.
    if (pu8Out == nullptr || u32OutLen < QZ_WIFIMSG_HDR_LEN + u32DataLen) return -1;
    qz_wifimsg_hdr_t hdr{};
    hdr.u8Version = QZ_WIFIMSG_VERSION;
    hdr.u8Cmd = u8Cmd;
    hdr.u32Len = u32DataLen;
    hdr.u8DevType = u8DevType;
    if (ps8DevId != nullptr) strncpy(hdr.as8DevId, ps8DevId, QZ_WIFIMSG_DEVID_LEN);
    hdr.u32Seq = u32Seq;
    // The result can be ignored: every case this call refuses has been ruled out above.
    qz_wifimsg_pack_hdr(&hdr, pu8Out, u32OutLen, emSeqOrder);
    if (u32DataLen != 0) memcpy(pu8Out + QZ_WIFIMSG_HDR_LEN, pData, u32DataLen);
    return static_cast<int>(QZ_WIFIMSG_HDR_LEN + u32DataLen);
}

// Must run before the first qz_wifimsg_make and not at the same time as one, since all fields but
// the counter are plain. Calling it again restarts the numbering at 0. A null id falls back to the
// fixed name for the device type.
void qz_wifimsg_sender_init(qz_wifimsg_sender_t* pstSender, QZ_U8 u8DevType, const char* ps8DevId,
                            qz_wifi_order_t emSeqOrder) {
    if (pstSender == nullptr) return;
    pstSender->u8DevType = u8DevType;
    if (ps8DevId == nullptr) ps8DevId = qz_wifi_devid(u8DevType);
    memset(pstSender->as8DevId, 0, sizeof(pstSender->as8DevId));
    if (ps8DevId != nullptr) strncpy(pstSender->as8DevId, ps8DevId, QZ_WIFIMSG_DEVID_LEN);
    pstSender->emSeqOrder = emSeqOrder;
    pstSender->u32Seq.store(0);
}

// Builds the frame with number 0 and then writes the real number over it. A refused frame between
// two good ones leaves no gap: they still get, say, 4 and 5.
int qz_wifimsg_make(qz_wifimsg_sender_t* pstSender, QZ_U8 u8Cmd, const void* pData, QZ_U32 u32DataLen, QZ_U8* pu8Out,
                    QZ_U32 u32OutLen) {
    if (pstSender == nullptr) return -1;
    // Check first so that a refused frame takes no sequence number.
    if (qz_wifimsg_build(pu8Out, u32OutLen, u8Cmd, pData, u32DataLen, pstSender->u8DevType, pstSender->as8DevId, 0,
                         pstSender->emSeqOrder) < 0)
        return -1;
    // Threads sharing a sender get different numbers, but nothing here makes their frames leave in
    // that order. Each needs its own output buffer.
    const QZ_U32 seq = pstSender->u32Seq.fetch_add(1, std::memory_order_relaxed);
    put32(pu8Out + 15, seq, pstSender->emSeqOrder);
    return static_cast<int>(QZ_WIFIMSG_HDR_LEN + u32DataLen);
}

// Accepts only a buffer that holds exactly one frame, neither cut short nor followed by more
// bytes. Either output may be null, and neither is written on -1. The payload pointer refers into
// pu8In.
int qz_wifimsg_decode_whole(const QZ_U8* pu8In, QZ_U32 u32Len, qz_wifimsg_hdr_t* pstHdr, const QZ_U8** ppu8Data,
                            qz_wifi_order_t emSeqOrder) {
    qz_wifimsg_hdr_t hdr;
    if (qz_wifimsg_unpack_hdr(pu8In, u32Len, &hdr, emSeqOrder) != 0) return -1;
    // The limit is tested first: an announced 0xFFFFFFFF would wrap the sum to a small number that
    // could match.
    if (hdr.u32Len > QZ_WIFIMSG_DATA_MAX || u32Len != QZ_WIFIMSG_HDR_LEN + hdr.u32Len) return -1;
    if (pstHdr != nullptr) *pstHdr = hdr;
    if (ppu8Data != nullptr) *ppu8Data = pu8In + QZ_WIFIMSG_HDR_LEN;
    return 0;
}

// Command 3 gives 42 here and 74 for its reply. The range test keeps command bytes above the table
// from reading past it; they give -1, just as undefined frames do.
QZ_S32 qz_wifimsg_request_len(QZ_U8 u8Cmd) {
    return u8Cmd <= QZ_WIFI_CMD_MAX ? kCmdLens[u8Cmd].req : -1;
}

// Command 22 gives -1 because it has no reply, whereas command 20 gives 0, a reply with an empty
// payload.
QZ_S32 qz_wifimsg_reply_len(QZ_U8 u8Cmd) {
    return u8Cmd <= QZ_WIFI_CMD_MAX ? kCmdLens[u8Cmd].reply : -1;
}

// The buffer needs no clearing, as u32Have says how much of it counts. The order affects only the
// sequence number, so a wrong one does not disturb where frames begin and end.
void qz_wifimsg_asm_init(qz_wifimsg_asm_t* pstAsm, qz_wifi_order_t emPeerSeqOrder) {
    if (pstAsm == nullptr) return;
    pstAsm->u32Have = 0;
    pstAsm->emSeqOrder = emPeerSeqOrder;
}

// Drops a partial frame but keeps the peer's order. Use it when the byte stream starts anew, or
// the old bytes would be joined to the new ones.
void qz_wifimsg_asm_reset(qz_wifimsg_asm_t* pstAsm) {
    if (pstAsm != nullptr) pstAsm->u32Have = 0;
}

// Returns 0 when the whole block was used, including a tail kept for the next call. After a bad
// length or a negative callback result the rest of the block is dropped and nothing is held, so
// the position in the stream is lost.
int qz_wifimsg_asm_feed(qz_wifimsg_asm_t* pstAsm, const QZ_U8* pu8Data, QZ_U32 u32Len, qz_wifimsg_frame_cb pfnFrame,
                        void* pUser) {
    if (pstAsm == nullptr || (pu8Data == nullptr && u32Len != 0)) return -1;
    qz_wifimsg_hdr_t hdr;
    while (u32Len > 0) {
        const QZ_U8* frame;
        if (pstAsm->u32Have == 0 && u32Len >= QZ_WIFIMSG_HDR_LEN) {
            // Common case: whole frames straight from the caller's block.
            qz_wifimsg_unpack_hdr(pu8Data, u32Len, &hdr, pstAsm->emSeqOrder);
            // Checked before anything is added to or copied by this length.
            if (hdr.u32Len > QZ_WIFIMSG_DATA_MAX) return -1;
            const QZ_U32 total = QZ_WIFIMSG_HDR_LEN + hdr.u32Len;
            if (u32Len < total) {
                // The partial frame is stored from its header on, so the next call continues in
                // the other branch.
                memcpy(pstAsm->au8Buf, pu8Data, u32Len);
                pstAsm->u32Have = u32Len;
                return 0;
            }
            frame = pu8Data;
            pu8Data += total;
            u32Len -= total;
        } else {
            // A partial frame is held: complete its header, then its payload.
            QZ_U32 need = QZ_WIFIMSG_HDR_LEN;
            if (pstAsm->u32Have >= QZ_WIFIMSG_HDR_LEN) {
                // Decoded again from the held bytes because hdr is local and does not last between
                // calls. Its length was already judged when the header was completed.
                qz_wifimsg_unpack_hdr(pstAsm->au8Buf, pstAsm->u32Have, &hdr, pstAsm->emSeqOrder);
                need += hdr.u32Len;
            }
            // Never takes more than this frame needs. With 50 of 56 bytes held and a block of 20,
            // 6 are taken and the other 14 are left for the next round.
            const QZ_U32 take = std::min(need - pstAsm->u32Have, u32Len);
            memcpy(pstAsm->au8Buf + pstAsm->u32Have, pu8Data, take);
            pstAsm->u32Have += take;
            pu8Data += take;
            u32Len -= take;
            if (pstAsm->u32Have < need) return 0;
            // True only when this round began with an incomplete header.
            if (need == QZ_WIFIMSG_HDR_LEN) {
                // Header just completed: judge its length before taking payload.
                qz_wifimsg_unpack_hdr(pstAsm->au8Buf, pstAsm->u32Have, &hdr, pstAsm->emSeqOrder);
                if (hdr.u32Len > QZ_WIFIMSG_DATA_MAX) {
                    pstAsm->u32Have = 0;
                    return -1;
                }
                // Go round again for the payload; a frame without one is already whole and is
                // delivered now.
                if (hdr.u32Len != 0) continue;
            }
            frame = pstAsm->au8Buf;
            // Marks the buffer free, but the bytes stay in place until the callback has returned.
            pstAsm->u32Have = 0;
        }
        // The header and payload are valid only during the callback. With no callback, frames are
        // consumed and dropped.
        const int rc = pfnFrame != nullptr ? pfnFrame(&hdr, frame + QZ_WIFIMSG_HDR_LEN, pUser) : 0;
        if (rc < 0) {
            pstAsm->u32Have = 0;
            return rc;
        }
    }
    return 0;
}

// Makes a reply whose first byte is the status and whose other bytes are zero: size 37 gives the
// status, then 36 zeros. Size 0 is refused because the status would not fit.
int qz_vxr_wifi_status_pack(QZ_U8 u8Status, QZ_U32 u32Size, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pu8Out == nullptr || u32Size == 0 || u32OutLen < u32Size) return -1;
    memset(pu8Out, 0, u32Size);
    pu8Out[0] = u8Status;
    return static_cast<int>(u32Size);
}

std::string qz_wifi_text(const void* pField, QZ_U32 u32Size) {
    if (pField == nullptr) return std::string();
    const char* p = static_cast<const char*>(pField);
    // A field filled to its end without a NUL gives all u32Size characters and is not read beyond.
    return std::string(p, strnlen(p, u32Size));
}

void qz_wifi_set_text(void* pField, QZ_U32 u32Size, std::string_view sText) {
    if (pField == nullptr || u32Size == 0) return;
    char* p = static_cast<char*>(pField);
    // One byte is kept for the terminator: 40 characters put into a 32-byte field keep the first
    // 31. Text that fills the field is cut without any sign to the caller.
    const size_t n = std::min<size_t>(sText.size(), u32Size - 1);
    // Clears old content behind a shorter text. sText must not point into this field, as it would
    // be wiped before the copy.
    memset(p, 0, u32Size);
    memcpy(p, sText.data(), n);
    // An embedded NUL ends the text as a receiver would read it.
}

// 31 characters are the most that qz_wifi_set_text keeps in a 32-byte field.
bool qz_wifi_ssid_valid(std::string_view sSsid) {
    return !sSsid.empty() && sSsid.size() <= 31 && text_chars_ok(sSsid);
}

// Eight characters is the minimum for a WPA passphrase.
bool qz_wifi_password_valid(std::string_view sPassword) {
    return sPassword.size() >= 8 && sPassword.size() <= 31 && text_chars_ok(sPassword);
}

// Checks the form only: "US" passes, "us" and "USA" do not. The size test must stay first, as it
// guards the indexing.
bool qz_wifi_country_valid(std::string_view sCountry) {
    return sCountry.size() == 2 && sCountry[0] >= 'A' && sCountry[0] <= 'Z' && sCountry[1] >= 'A' &&
           sCountry[1] <= 'Z';
}

// Zero is valid, meaning an empty list. The 64-bit argument lets a caller test a number before
// narrowing it: 4294967297 would otherwise become 1.
bool qz_wifi_chnl_count_valid(QZ_S64 s64Count) {
    return s64Count >= 0 && s64Count <= QZ_VXR_CHNL_MAX;
}

// A plain range test; numbers in between that are no real channel pass as well.
bool qz_wifi_chnl_valid(QZ_S64 s64Channel) { return s64Channel >= 1 && s64Channel <= 196; }
