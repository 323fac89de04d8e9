/*
 * Packs display messages into bytes at fixed offsets, unpacks them again, and sends them to the
 * display over TCP. A sender gets a connected socket from qz_socket_open, packs a record with one
 * of the pack functions and passes those bytes to qz_send_to_qt, which puts the header in front.
 * The pack functions return the number of bytes written, or 0 when refused; the unpack functions
 * return 0, or -1 when refused.
 */
#include "sys/gui/gui_net.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "util/log/qz_log.h"
#include "util/net/qz_socket.h"
#include "util/vxr/qz_vxr_ipc.h"

namespace {

const char* const kLog = "sys.gui";

void put_text(QZ_U8* out, const QZ_S8* text, size_t width) {
    // Stopping at width - 1 leaves at least one byte for the memset, so the text is always
    // terminated and no stale bytes follow it.
    size_t n = strnlen(text, width - 1);
    memcpy(out, text, n);
    memset(out + n, 0, width - n);
}

void get_text(QZ_S8* text, const QZ_U8* in, size_t width) {
    memcpy(text, in, width);
    // The sender may have filled the whole field without a terminator; the last byte is given up
    // for one.
    text[width - 1] = '\0';
}

// Copies the bit pattern without converting the value: an IEEE 1.0 becomes 0x3F800000, and
// bits_float reverses it. memcpy avoids the aliasing rules that a pointer cast would break.
QZ_U32 float_bits(QZ_FLOAT f) {
    QZ_U32 u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

QZ_FLOAT bits_float(QZ_U32 u) {
    QZ_FLOAT f;
    memcpy(&f, &u, sizeof(f));
    return f;
}

bool known_type(int nType) {
    return nType == QT_EVEN_OPEN_SEARCH_PAGE || nType == QT_EVEN_CLOSE_SEARCH_PAGE ||
           nType == QT_EVEN_SHOW_DEVICE_INFO_PAGE2 || nType == QT_EVEN_CLOSE_DEVICE_INFO_PAGE2;
}

}  // namespace

size_t qz_gui_head_pack(const qtSocketHead_t* pstHead, QZ_U8* pu8Out, size_t outLen) {
    if (pstHead == nullptr || pu8Out == nullptr || outLen < QZ_GUI_HEAD_LEN) return 0;
    pu8Out[0] = pstHead->Magic;
    pu8Out[1] = pstHead->Reserved;
    // Low byte first: a Length of 300 (0x012C) is written as 0x2C, 0x01.
    pu8Out[2] = static_cast<QZ_U8>(pstHead->Length);
    pu8Out[3] = static_cast<QZ_U8>(pstHead->Length >> 8);
    qz_vxr_pack_u32(pu8Out + 4, pstHead->Type);
    return QZ_GUI_HEAD_LEN;
}

// Only the pointers and the input size are checked; Magic, Length and Type are handed over as
// read, for the caller to judge.
int qz_gui_head_unpack(const QZ_U8* pu8In, size_t inLen, qtSocketHead_t* pstHead) {
    if (pu8In == nullptr || pstHead == nullptr || inLen < QZ_GUI_HEAD_LEN) return -1;
    pstHead->Magic = pu8In[0];
    pstHead->Reserved = pu8In[1];
    pstHead->Length = static_cast<QZ_U16>(pu8In[2] | (pu8In[3] << 8));
    pstHead->Type = qz_vxr_unpack_u32(pu8In + 4);
    return 0;
}

// The struct size doubles as the packed size, which holds only while the struct has no padding and
// text starts at byte 8. A new field means new offsets here and in the unpack function.
size_t qz_gui_osdinfo_pack(const osd_Info_t* pstInfo, QZ_U8* pu8Out, size_t outLen) {
    if (pstInfo == nullptr || pu8Out == nullptr || outLen < sizeof(osd_Info_t)) return 0;
    qz_vxr_pack_u32(pu8Out, pstInfo->cmd);
    qz_vxr_pack_u32(pu8Out + 4, pstInfo->logo_flag);
    put_text(pu8Out + 8, pstInfo->text, sizeof(pstInfo->text));
    return sizeof(osd_Info_t);
}

int qz_gui_osdinfo_unpack(const QZ_U8* pu8In, size_t inLen, osd_Info_t* pstInfo) {
    if (pu8In == nullptr || pstInfo == nullptr || inLen < sizeof(osd_Info_t)) return -1;
    pstInfo->cmd = qz_vxr_unpack_u32(pu8In);
    pstInfo->logo_flag = qz_vxr_unpack_u32(pu8In + 4);
    get_text(pstInfo->text, pu8In + 8, sizeof(pstInfo->text));
    return 0;
}

size_t qz_gui_devinfo_pack(const device_info_t* pstInfo, QZ_U8* pu8Out, size_t outLen) {
    if (pstInfo == nullptr || pu8Out == nullptr || outLen < sizeof(device_info_t)) return 0;
    qz_vxr_pack_u32(pu8Out, pstInfo->wifiChannel);
    // Signed values travel as their two's complement bits: -60 is packed as 0xFFFFFFC4, and the
    // cast in the unpack function brings -60 back.
    qz_vxr_pack_u32(pu8Out + 4, static_cast<QZ_U32>(pstInfo->wifiSignal));
    qz_vxr_pack_u32(pu8Out + 8, static_cast<QZ_U32>(pstInfo->wifiMcs));
    qz_vxr_pack_u32(pu8Out + 12, float_bits(pstInfo->lostRate));
    qz_vxr_pack_u32(pu8Out + 16, pstInfo->lostPkg);
    qz_vxr_pack_u32(pu8Out + 20, pstInfo->lostFrame);
    put_text(pu8Out + 24, pstInfo->ssid, sizeof(pstInfo->ssid));
    // The ssid takes bytes 24 to 55, so its width fixes this offset; both sides must change
    // together.
    put_text(pu8Out + 56, pstInfo->version, sizeof(pstInfo->version));
    return sizeof(device_info_t);
}

int qz_gui_devinfo_unpack(const QZ_U8* pu8In, size_t inLen, device_info_t* pstInfo) {
    if (pu8In == nullptr || pstInfo == nullptr || inLen < sizeof(device_info_t)) return -1;
    pstInfo->wifiChannel = qz_vxr_unpack_u32(pu8In);
    pstInfo->wifiSignal = static_cast<QZ_S32>(qz_vxr_unpack_u32(pu8In + 4));
    pstInfo->wifiMcs = static_cast<QZ_S32>(qz_vxr_unpack_u32(pu8In + 8));
    pstInfo->lostRate = bits_float(qz_vxr_unpack_u32(pu8In + 12));
    pstInfo->lostPkg = qz_vxr_unpack_u32(pu8In + 16);
    pstInfo->lostFrame = qz_vxr_unpack_u32(pu8In + 20);
    get_text(pstInfo->ssid, pu8In + 24, sizeof(pstInfo->ssid));
    get_text(pstInfo->version, pu8In + 56, sizeof(pstInfo->version));
    return 0;
}

// The payload is copied as it stands, so records must already be packed. Descriptor 0 is refused
// along with negative ones, an unlisted type goes out as QT_EVEN_INIT, and a zero length sends the
// header alone.
int qz_send_to_qt(int nSocket, int nType, const void* pPayload, int nLength) {
    if (nSocket <= 0) return -1;
    // One message is one 512-byte buffer; a longer payload would be cut under
    // a header that announces all of it.
    if (nLength < 0 || nLength > QZ_GUI_PAYLOAD_MAX || (nLength > 0 && pPayload == nullptr)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad payload length %d", nLength);
        return -1;
    }
    if (!known_type(nType)) {
        printf("error type!\n");
        nType = QT_EVEN_INIT;
    }
    QZ_U8 buf[QZ_GUI_MSG_MAX] = {0};
    // The range check above is what lets nLength fit the 16-bit Length field.
    qtSocketHead_t head{QZ_GUI_MAGIC, 0, static_cast<QZ_U16>(nLength), static_cast<QZ_U32>(nType)};
    qz_gui_head_pack(&head, buf, sizeof(buf));
    if (nLength > 0) memcpy(buf + QZ_GUI_HEAD_LEN, pPayload, static_cast<size_t>(nLength));
    int n = qz_tcp_block_send(nSocket, buf, static_cast<QZ_U32>(QZ_GUI_HEAD_LEN + nLength));
    if (n < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "--- qz_tcp_noblock_send error");
        return -1;
    }
    return n;
}

int qz_socket_open(const std::atomic<int>* pnRunFlag) {
    int fd = qz_socket(EM_TCP_SOCK);
    // Retries every 5 ms while the run flag is 1; with a null flag there is a single attempt. Only
    // creating the socket is repeated, not the connect.
    while (fd < 0 && pnRunFlag != nullptr && pnRunFlag->load() == 1) {
        usleep(5 * 1000);
        fd = qz_socket(EM_TCP_SOCK);
    }
    if (fd < 0) return -1;
    // Bounds the connect to a display that does not accept, and every send
    // to one that stopped reading: the reminder thread must never hang.
    timeval tv{QZ_GUI_SEND_TIMEOUT_MS / 1000, (QZ_GUI_SEND_TIMEOUT_MS % 1000) * 1000};
    // The timeout has to be set before the connect to bound it too. For 1500 ms the split gives 1
    // s and 500000 us. If setting it fails, no connect is tried.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
        qz_block_connect(fd, QZ_GUI_HOST, QZ_GUI_PORT) != 0) {
        // Closed here because the caller owns the descriptor only on success.
        qz_close(fd);
        printf("connect gui failure\n");
        return -1;
    }
    return fd;
}
