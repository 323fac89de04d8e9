/*
 * Tracks connected receivers in parallel arrays indexed by slot, with a count beside them; a null
 * session pointer marks a free slot. qz_sysmngnet_unconnected_idx finds an index for
 * qz_sysmngnet_add_connect to fill, and qz_sysmngnet_del_connect finds the slot again by session
 * pointer and clears it. Those two keep the count equal to the number of non-null sessions, so the
 * count getter need not scan.
 */
#include "sysmanager/net/sysmng_rxslot.h"

#if QZ_BUILD_TX

#include <cstdio>
#include <cstring>

#include "sysmanager/net/sysmng_phoneapp.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "sys.sysmng_net";

qz_conn_status_t& slots(qz_net_svr_t* rec) { return rec->tx_mng; }

// Call with the table lock held, as the suffix says; it takes none itself.
int rx_count_locked(qz_net_svr_t* rec) { return slots(rec).rx_connect_count; }

}  // namespace

int qz_sysmngnet_get_rx_conncount(void) {
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    return rx_count_locked(qz_sysmngnet_record());
}

// Call without the table lock: the receiver count takes it, and one thread cannot lock a
// std::mutex twice. The two counts are not one snapshot.
int qz_sysmngnet_get_conncount(void) { return qz_sysmngnet_get_rx_conncount() + qz_sysmngnet_get_app_conncount(); }

int qz_sysmngnet_get_connstatus(QZ_U32 u32Idx) {
    // The index is unsigned, so a caller's -1 arrives as a huge value and is refused by this one
    // test.
    if (u32Idx >= QZ_SYSMNG_RX_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad u32Idx:%d", static_cast<int>(u32Idx));
        return 0;
    }
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    return slots(qz_sysmngnet_record()).rx_connect_status[u32Idx];
}

int qz_sysmngnet_get_wifisignal(QZ_U32 u32Idx) {
    if (u32Idx >= QZ_SYSMNG_RX_MAX) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad u32Idx:%d", static_cast<int>(u32Idx));
        return 0;
    }
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    return slots(qz_sysmngnet_record()).wifiSignal[u32Idx];
}

int qz_sysmngnet_unconnected_idx(qz_net_svr_t* pstNetSvr) {
    if (pstNetSvr == nullptr) return -1;
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    for (int i = 0; i < QZ_SYSMNG_RX_MAX; i++)
        if (slots(pstNetSvr).rx_handle[i] == nullptr) return i;
    return -1;
}

int qz_sysmngnet_connected_idx(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle) {
    if (pstNetSvr == nullptr || pHandle == nullptr) return -1;
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    for (int i = 0; i < QZ_SYSMNG_RX_MAX; i++)
        if (slots(pstNetSvr).rx_handle[i] == pHandle) return i;
    return -1;
}

int qz_sysmngnet_add_connect(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle, int nIdx, const char* ps8Ip,
                             const char* ps8Id) {
    if (pstNetSvr == nullptr || pHandle == nullptr || nIdx < 0 || nIdx >= QZ_SYSMNG_RX_MAX || ps8Ip == nullptr ||
        ps8Id == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!!!");
        return -1;
    }
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    qz_conn_status_t& t = slots(pstNetSvr);
    // Only a free slot raises the count. Putting a new session into an occupied slot replaces the
    // old one and leaves the count as it was.
    if (t.rx_handle[nIdx] == nullptr) t.rx_connect_count++;
    t.rx_handle[nIdx] = pHandle;
    t.rx_connect_status[nIdx] = 1;
    snprintf(t.rx_ip[nIdx], sizeof(t.rx_ip[nIdx]), "%.31s", ps8Ip);
    snprintf(t.rx_mac[nIdx], sizeof(t.rx_mac[nIdx]), "%.31s", ps8Id);
    return nIdx;
}

int qz_sysmngnet_del_connect(qz_net_svr_t* pstNetSvr, qz_net_session_t* pHandle, char* ps8IpOut) {
    if (pstNetSvr == nullptr || pHandle == nullptr) return -1;
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    qz_conn_status_t& t = slots(pstNetSvr);
    for (int i = 0; i < QZ_SYSMNG_RX_MAX; i++) {
        if (t.rx_handle[i] != pHandle) continue;
        // The address must be copied out before the slot is cleared below.
        if (ps8IpOut != nullptr) memcpy(ps8IpOut, t.rx_ip[i], sizeof(t.rx_ip[i]));
        t.rx_handle[i] = nullptr;
        t.rx_connect_status[i] = 0;
        t.rx_connect_count--;
        memset(t.rx_ip[i], 0, sizeof(t.rx_ip[i]));
        memset(t.rx_mac[i], 0, sizeof(t.rx_mac[i]));
        return i;
    }
    // A session already removed ends here, so a second call cannot lower the count twice.
    return -1;
}

int qz_sysmngnet_rx_handles(qz_net_svr_t* pstNetSvr, qz_net_session_t* apHandles[QZ_SYSMNG_RX_MAX]) {
    if (pstNetSvr == nullptr || apHandles == nullptr) return 0;
    std::lock_guard<std::mutex> g(qz_sysmngnet_table_lock());
    int n = 0;
    for (int i = 0; i < QZ_SYSMNG_RX_MAX; i++) {
        const qz_conn_status_t& t = slots(pstNetSvr);
        // The output is packed: with slot 0 free and slot 1 connected, apHandles[0] gets slot 1's
        // session and 1 is returned. Entries past the returned number are not written.
        if (t.rx_handle[i] != nullptr && t.rx_connect_status[i] == 1) apHandles[n++] = t.rx_handle[i];
    }
    return n;
}

#endif
