/*
 * Turns a client's byte stream into handler calls. Init copies the build's rows into an array
 * indexed by command; feed then passes received bytes to the assembler, which calls on_frame for
 * each complete frame. Unknown commands and short payloads are logged and skipped, while a bad
 * frame length makes feed return -1 so that the caller closes the connection. Datagrams bypass all
 * this and are only classified.
 */
#include "wifimodule/netcomm/qz_netcomm_dispatch.h"

#include <cstring>

#include "wifimodule/util/qz_wifi_log.h"

namespace {

struct FeedCtx {
    const qz_netcomm_dispatch_t* disp;
    int client;
    void (*seen)(void);
};

int on_frame(const qz_wifimsg_hdr_t* pstHdr, const QZ_U8* pu8Data, void* pUser) {
    const auto* ctx = static_cast<const FeedCtx*>(pUser);
    // Comes before every check, so even an unknown or short frame counts as a sign of life.
    if (ctx->seen != nullptr) ctx->seen();
    const QZ_U8 cmd = pstHdr->u8Cmd;
    // The range is checked before indexing; commands without a row have a NULL handler from the
    // memset in init.
    const qz_netcomm_cmd_t* row = cmd <= QZ_WIFI_CMD_MAX ? &ctx->disp->astRows[cmd] : nullptr;
    if (row == nullptr || row->pfnHandler == nullptr) {
#if defined(QZ_BUILD_AP)
        QZ_WLOG("unknown netClientVxrMsg Command(%#x)\n", cmd);
#else
        QZ_WLOG("unknown netClientVxrMsgCommand\n");
#endif
        return 0;
    }
    // A short record would be read past its end.
    if (pstHdr->u32Len < row->u32MinLen) {
        QZ_WLOG("command %d: payload %u bytes, needs %u, dropped\n", cmd, pstHdr->u32Len, row->u32MinLen);
        return 0;
    }
    qz_netcomm_frame_t frame;
    frame.stHdr = *pstHdr;
    frame.pu8Data = pu8Data;
    // Steps back over the header, so the assembler must deliver the payload directly behind it in
    // one buffer.
    frame.pu8Frame = pu8Data - QZ_WIFIMSG_HDR_LEN;
    // The result is ignored: a failing handler does not close the connection.
    row->pfnHandler(ctx->client, &frame);
    return 0;
}

}  // namespace

int qz_netcomm_dispatch_init(qz_netcomm_dispatch_t* pstDisp, const qz_netcomm_cmd_t* pstTable, int nTableLen) {
    if (pstDisp == nullptr || pstTable == nullptr || nTableLen < 0) return -1;
    memset(pstDisp, 0, sizeof(*pstDisp));
    for (int i = 0; i < nTableLen; i++) {
        const qz_netcomm_cmd_t& r = pstTable[i];
        // Refuses a command out of range, a missing handler or a second row for a command, and
        // wipes the rows copied so far so that no partial table remains.
        if (r.u8Cmd > QZ_WIFI_CMD_MAX || r.pfnHandler == nullptr || pstDisp->astRows[r.u8Cmd].pfnHandler != nullptr) {
            memset(pstDisp, 0, sizeof(*pstDisp));
            return -1;
        }
        pstDisp->astRows[r.u8Cmd] = r;
    }
    return 0;
}

int qz_netcomm_dispatch_feed(const qz_netcomm_dispatch_t* pstDisp, qz_wifimsg_asm_t* pstAsm, int nClient,
                             const QZ_U8* pu8Data, QZ_U32 u32Len, void (*pfnSeen)(void)) {
    if (pstDisp == nullptr || pstAsm == nullptr) return -1;
    FeedCtx ctx{pstDisp, nClient, pfnSeen};
    if (qz_wifimsg_asm_feed(pstAsm, pu8Data, u32Len, on_frame, &ctx) != 0) {
        // Nothing after a length this protocol never sends can be trusted.
        QZ_WLOG("client %d: frame length over %d, closing\n", nClient, QZ_WIFIMSG_DATA_MAX);
        return -1;
    }
    return 0;
}

// Gives 0 for the probe, 1 for any other valid frame and -1 for the rest. The header is decoded as
// little-endian here, whereas vxr_makeHead writes its sequence big-endian.
int qz_netcomm_udp_classify(const QZ_U8* pu8Data, QZ_U32 u32Len) {
    qz_wifimsg_hdr_t h;
    const QZ_U8* data = nullptr;
    if (pu8Data == nullptr ||
        qz_wifimsg_decode_whole(pu8Data, u32Len, &h, &data, QZ_WIFI_ORDER_LE) != 0 || h.u8Version != QZ_WIFIMSG_VERSION)
        return -1;
    return h.u8Cmd == VXR_WIFI_PROBE_STAIP ? 0 : 1;
}
