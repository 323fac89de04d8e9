// Arbitrary 328-byte login requests at the transmitter's login handler,
// against a relation, a pairing state and a slot table chosen by the first
// byte: an accepted login always holds the slot it answers with, in the
// relation entry of its own id; a refused one (refused, or refused as not
// paired) holds none; the count matches
// the slots held; reply texts stay terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../fuzz_unit_root.h"
#include "sys/pair/qz_pair.h"
#include "sysmanager/ipc/sysmng_ipc.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "sysmanager/net/sysmng_peerlink.h"
#include "sysmanager/net/sysmng_rxslot.h"
#include "util/ipc/qz_ipc.h"

namespace {

QZ_HANDLE g_engine = nullptr;
int g_tag[2];
qz_net_session_t* session(int i) { return reinterpret_cast<qz_net_session_t*>(&g_tag[i]); }

const char* const kIds[] = {QZ_PARAM_DEF_DEVID, "", "AABBCCDDEE01", "AABBCCDDEE02"};

void set_relation(QZ_U8 flags) {
    qz_param_connected_relation_t rel{};
    int len = 0;
    qz_param_get(EM_CONNECT_RELATION_PARAM_INFO, &rel, &len);
    rel.nMaxConnectCount = flags & 3;
    for (int i = 0; i < 2; i++) {
        memset(rel.stConnectInfo[i].szDevId, 0, sizeof(rel.stConnectInfo[i].szDevId));
        strcpy(rel.stConnectInfo[i].szDevId, kIds[(flags >> (2 + 2 * i)) & 3]);
    }
    qz_param_set(EM_CONNECT_RELATION_PARAM_INFO, &rel, sizeof(rel));
}

void clear_slots() {
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    qz_sysmngnet_record()->tx_mng = qz_conn_status_t{};
}

bool terminated(const QZ_U8* p, size_t n) { return memchr(p, 0, n) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qz_fuzz_unit_root();
    qz_sysmngnet_param_init(&qz_sysmngnet_record()->stDevInfo);
    // A media engine that takes 81 and 82 and drops them.
    g_engine = qz_ipc_create(EM_MODULE_APP, QZ_IPC_APP_PORT);
    qz_ipc_register(g_engine, [](void*, int, void*) { return 0; }, nullptr);
    qz_ipc_start(g_engine);
    if (qz_sysmngipc_init() != 0) abort();
    atexit([] {
        qz_sysmngipc_uninit();
        qz_ipc_stop(g_engine);
        qz_ipc_destroy(g_engine);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const QZ_U8 flags = data[0];
    clear_slots();
    set_relation(flags);
    qz_set_pair_status(flags & 0x40 ? PAIR_STATUS_ING : PAIR_STATUS_OFF);
    qz_net_svr_t* rec = qz_sysmngnet_record();
    if (flags & 0x80) {
        // A receiver already linked in slot 0.
        qz_sysmngnet_add_connect(rec, session(0), 0, "192.168.218.30", kIds[2]);
    }
    qz_netcomm_logininfo_t req{};
    memcpy(&req, data + 1, std::min(size - 1, sizeof(req)));
    req.u8Suc = 1;  // the peer link's preset
    const std::string id = qz_wifi_text(req.au8DevMac);
    if (qz_netcomm_cb(session(1), EM_NETCOMM_CTRL_LOGIN, &req, sizeof(req), rec) != 0) abort();

    const int slot = qz_sysmngnet_connected_idx(rec, session(1));
    if (req.u8Suc == 0) {
        if (slot < 0 || slot != req.u8DevNum) abort();
        if (!terminated(req.au8DevMac, sizeof(req.au8DevMac)) || !terminated(req.au8DevIp, sizeof(req.au8DevIp)) ||
            !terminated(req.stApInfo.au8Passwd, sizeof(req.stApInfo.au8Passwd)))
            abort();
        qz_param_connected_relation_t rel{};
        int len = 0;
        qz_param_get(EM_CONNECT_RELATION_PARAM_INFO, &rel, &len);
        if (qz_wifi_text(rel.stConnectInfo[slot].szDevId) != id) abort();
    } else if ((req.u8Suc != QZ_NETCOMM_LOGIN_REFUSED && req.u8Suc != QZ_NETCOMM_LOGIN_NOT_PAIRED) || slot >= 0) {
        abort();
    }
    int held = 0;
    for (int i = 0; i < 2; i++) held += qz_sysmngnet_get_connstatus(i);
    if (held != qz_sysmngnet_get_rx_conncount() || held > 2) abort();
    qz_netcomm_cb(session(1), EM_NETCOMM_CTRL_LOGOUT, nullptr, 0, rec);
    qz_netcomm_cb(session(0), EM_NETCOMM_CTRL_LOGOUT, nullptr, 0, rec);
    return 0;
}
