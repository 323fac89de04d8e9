// A receiver's byte stream, cut into reads, through the transmitter's
// peer-link endpoint with an owner that answers every request: logins
// accepted or refused, one-second ticks on a seam clock, sessions closed
// and re-opened when the reader gives up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <log4cplus/logger.h>

#include "sys/netcomm/netcomm_tx.h"
#include "util/netmng/qz_netmng_priv.h"
#include "util/vxr/qz_vxr.h"

namespace {

QZ_U64 g_now = 0;
QZ_U64 now() { return g_now; }
bool g_accept = true;

int owner(void*, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len, void*) {
    switch (type) {
    case EM_NETCOMM_CTRL_WRITE_DATA:
        // A frame the endpoint writes is a whole vxr message.
        if (len < QZ_VXR_HDR_LEN || len > 2048) abort();
        return 0;
    case EM_NETCOMM_CTRL_LOGIN: {
        if (len != sizeof(qz_netcomm_logininfo_t)) abort();
        auto* r = static_cast<qz_netcomm_logininfo_t*>(data);
        memset(r, 0xA5, sizeof(*r));  // unterminated texts, huge counts
        r->u8Suc = g_accept ? 0 : 1;
        return 0;
    }
    case EM_NETCOMM_CTRL_KEELALIVE:
        memset(data, 0xA5, len);
        return 0;
    case EM_NETCOMM_CTRL_GET_TXCONNECTINFO:
        memset(data, 0x5A, len);
        return 0;
    case EM_NETCOMMOM_CTRL_GET_RXCONNECTCOUNT:
        return g_accept ? 2 : 1;
    default:
        return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        // Every message is logged; formatting would dominate the run.
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        qz_netcomm_set_clock(now);
        qz_vxr_msg_init(EM_MODULE_MANAGER);
        return true;
    }();
    (void)init;
    qz_netinfo_t* t = qz_netcomm_init(owner, nullptr);
    while (t->ps8ProtName != nullptr && strcmp(t->ps8ProtName, "tx") != 0) t++;
    qz_netinfo_t row = *t;
    // A session as the layer hands it over: only its peer address is read.
    static qz_net_session_t session;
    snprintf(session.stPeer.s8Addr, sizeof(session.stPeer.s8Addr), "192.168.218.20");

    row.pfnCallBack(nullptr, EM_NETINFO_PROTOCOL_INIT, nullptr, 0, row.pUser);
    row.pfnCallBack(&session, EM_NETINFO_ESTABLISHED, nullptr, 4, row.pUser);
    size_t i = 0;
    while (i < size) {
        uint8_t op = data[i++];
        size_t n = op & 0x7F;
        if (op & 0x80) {
            // A tick after a while, or a new login answer.
            g_now += n * 100;
            g_accept = (n & 1) == 0;
            if (row.pfnCallBack(&session, EM_NETINFO_TIMER, nullptr, 0, row.pUser) < 0) {
                row.pfnCallBack(&session, EM_NETINFO_CLOSED, nullptr, 4, row.pUser);
                row.pfnCallBack(&session, EM_NETINFO_ESTABLISHED, nullptr, 4, row.pUser);
            }
            continue;
        }
        n = n * 8 + 1;
        if (n > size - i) n = size - i;
        if (n == 0) break;
        // The layer's read buffer is handed over, writable and short-lived.
        uint8_t chunk[1024];
        memcpy(chunk, data + i, n);
        i += n;
        if (row.pfnCallBack(&session, EM_NETINFO_RECEIVE, chunk, static_cast<QZ_U32>(n), row.pUser) < 0) {
            row.pfnCallBack(&session, EM_NETINFO_CLOSED, nullptr, 4, row.pUser);
            row.pfnCallBack(&session, EM_NETINFO_ESTABLISHED, nullptr, 4, row.pUser);
        }
    }
    row.pfnCallBack(&session, EM_NETINFO_CLOSED, nullptr, 4, row.pUser);
    row.pfnCallBack(nullptr, EM_NETINFO_PROTOCOL_DESTROY, nullptr, 0, row.pUser);
    qz_netcomm_uninit();
    return 0;
}
