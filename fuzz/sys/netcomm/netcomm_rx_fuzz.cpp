// A transmitter's byte stream, cut into reads of any size, through the
// receiver's peer-link client, with connects, ticks on a seam clock and
// disconnects in between. The owner checks what reaches it: whole frames,
// terminated texts, bounded counts, checked addresses and settings.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <log4cplus/logger.h>

#include "sys/netcomm/netcomm_rx.h"
#include "util/vxr/qz_vxr.h"
#include "util/vxr/qz_vxr_wifi.h"

namespace {

// Drives the "rx" entry of the protocol table with a sequence of session events and received
// chunks decoded from the input. Each op byte either raises an event and advances the clock, or
// announces a chunk of the bytes that follow. The client's requests arrive at owner, which aborts
// on malformed data and supplies canned answers. The clock is never reset, so time carries over
// from one input to the next.
QZ_U64 g_now = 0;
QZ_U64 now() { return g_now; }

// Looks for a zero byte within the field's own width, so a text that runs on into the next field
// is caught.
void terminated(const void* field, size_t width) {
    if (memchr(field, 0, width) == nullptr) abort();
}

int owner(void*, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len, void*) {
    switch (type) {
    case EM_NETCOMM_CTRL_WRITE_DATA:
        if (len < QZ_VXR_HDR_LEN || len > 2048) abort();
        return 0;
    case EM_NETCOMM_CTRL_GET_WIFISTATUS:
        *static_cast<QZ_U8*>(data) = 2;
        return 0;
    case EM_NETCOMM_CTRL_GET_LOGIN_PARAM:
        memset(data, 0xA5, len);  // unterminated texts
        return 0;
    case EM_NETCOMM_CTRL_LOGIN: {
        if (len != sizeof(qz_netcomm_logininfo_t)) abort();
        auto* r = static_cast<qz_netcomm_logininfo_t*>(data);
        terminated(r->au8DevIp, sizeof(r->au8DevIp));
        terminated(r->au8DevMac, sizeof(r->au8DevMac));
        terminated(r->au8TxSn, sizeof(r->au8TxSn));
        terminated(r->stApInfo.au8Ssid, sizeof(r->stApInfo.au8Ssid));
        terminated(r->stApInfo.au8Passwd, sizeof(r->stApInfo.au8Passwd));
        terminated(r->stChnlList.au8Country, sizeof(r->stChnlList.au8Country));
        if (r->stChnlList.u32ChannelNum > 24) abort();
        return 0;
    }
    case EM_NETCOMM_CTRL_KEELALIVE: {
        if (len != sizeof(qz_netcomm_keepalive_info_t)) abort();
        auto* k = static_cast<qz_netcomm_keepalive_info_t*>(data);
        if (k->stChnlList.u32ChannelNum > 24) abort();
        terminated(k->stChnlList.au8Country, sizeof(k->stChnlList.au8Country));
        return 0;
    }
    case EM_NETCOMM_CTRL_SET_SSID: {
        auto* a = static_cast<qz_netcomm_apssid_t*>(data);
        // The size is compared first, so the short-circuit keeps the texts from being read out of
        // a block of the wrong length.
        if (len != sizeof(*a) || !qz_wifi_ssid_valid(qz_wifi_text(a->au8Ssid)) ||
            !qz_wifi_password_valid(qz_wifi_text(a->au8Passwd)))
            abort();
        return 0;
    }
    case EM_NETCOMM_CTRL_SET_PASSWD:
        if (len != 32 || !qz_wifi_password_valid(qz_wifi_text(data, 32))) abort();
        return 0;
    case EM_NETCOMM_CTRL_CHANGE_LOCAL_IP: {
        if (len != 16) abort();
        // Must come before inet_pton, which reads up to a zero byte and has no length to stop it.
        terminated(data, 16);
        in_addr a;
        if (inet_pton(AF_INET, static_cast<const char*>(data), &a) != 1) abort();
        return 0;
    }
    case EM_NETCOMM_CTRL_SET_VIDEOINFO:
        if (len != sizeof(qz_netcomm_videoinfo_t)) abort();
        return 0;
    default:
        return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The static initializer runs once per process, so the log level and clock hook stay in place
    // for later inputs.
    static bool init = [] {
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        qz_netcomm_set_clock(now);
        qz_vxr_msg_init(EM_MODULE_MANAGER);
        return true;
    }();
    (void)init;
    qz_netinfo_t* t = qz_netcomm_init(owner, nullptr);
    while (t->ps8ProtName != nullptr && strcmp(t->ps8ProtName, "rx") != 0) t++;
    const qz_netinfo_t row = *t;
    // The client never reaches into the session: any handle will do.
    auto* h = reinterpret_cast<qz_net_session_t*>(0x1000);
    // Binds the fixed handle and the entry's pUser; the defaults let a plain event be raised by
    // its type alone.
    auto ev = [&](QZ_U8 type, QZ_U8* d = nullptr, QZ_U32 n = 0) { return row.pfnCallBack(h, type, d, n, row.pUser); };

    ev(EM_NETINFO_CLIENT_CONNECT);
    size_t i = 0;
    while (i < size) {
        uint8_t op = data[i++];
        // The low seven bits serve both kinds of op. For 0x8D, n is 13: the clock gains (13 >> 2)
        // * 250 = 750 and 13 & 3 = 1 selects CONNECTING.
        size_t n = op & 0x7F;
        if (op & 0x80) {
            // An event of the session layer after a while.
            g_now += (n >> 2) * 250;
            QZ_U8 answer = 0;
            switch (n & 3) {
            case 0:
                // A negative answer ends the session, and no connect follows here; the client
                // stays disconnected until a later op takes the default case, so chunks can also
                // arrive in that state.
                if (ev(EM_NETINFO_TIMER) < 0) ev(EM_NETINFO_CLIENT_DISCONNECT);
                break;
            case 1: ev(EM_NETINFO_CLIENT_CONNECTING); break;
            case 2: ev(EM_NETINFO_CLIENT_GET_RECONNECT, &answer, 0); break;
            default:
                ev(EM_NETINFO_CLIENT_DISCONNECT);
                ev(EM_NETINFO_CLIENT_CONNECT);
                break;
            }
            continue;
        }
        // Gives sizes from 1 to 127 * 24 + 1 = 3049, which fits the 3072-byte chunk, before the
        // cut to what is left of the input.
        n = n * 24 + 1;
        if (n > size - i) n = size - i;
        if (n == 0) break;
        // The layer's read buffer is handed over, writable and short-lived.
        uint8_t chunk[3072];
        memcpy(chunk, data + i, n);
        i += n;
        // The result is not looked at, so the stream carries on whatever the client returns.
        ev(EM_NETINFO_RECEIVE, chunk, static_cast<QZ_U32>(n));
    }
    // Sent before the uninit call, while what qz_netcomm_init set up still exists; the next input
    // then begins with a new init.
    ev(EM_NETINFO_NETSESSION_DESTROY);
    qz_netcomm_uninit();
    return 0;
}
