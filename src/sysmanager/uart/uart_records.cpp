/*
 * Turns the line's records into bytes and back. Records made of bytes only pass through two
 * templates that check pointers and length and then copy. The channel list goes to the radio codec
 * in little-endian order, and the device configuration combines both ways. A buffer may be longer
 * than its record; the extra bytes are left alone.
 */
#include "sysmanager/uart/uart_records.h"

#include <cstddef>
#include <cstring>

namespace {

// Bytes ahead of the list: 1 + 1 + 16 + 16 = 34, so the list fills bytes 34 to 137 of the 138.
constexpr size_t kCfgList = offsetof(qz_device_cfg_t, channelList);

// Records without integers: the image is the wire form.
template <class T>
int pack_bytes(const T* rec, QZ_U8* out, QZ_U32 outLen) {
    if (rec == nullptr || out == nullptr || outLen < sizeof(T)) return -1;
    memcpy(out, rec, sizeof(T));
    return static_cast<int>(sizeof(T));
}

template <class T>
int unpack_bytes(const QZ_U8* in, QZ_U32 len, T* rec) {
    // Text fields are copied as they are: an id that fills all 16 bytes comes out without a
    // terminator.
    if (in == nullptr || rec == nullptr || len < sizeof(T)) return -1;
    memcpy(rec, in, sizeof(T));
    return 0;
}

}  // namespace

int qz_chnnelinfo_pack(const qz_chnnelinfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    return qz_vxr_channel_info_pack(pstRec, pu8Out, u32OutLen, QZ_WIFI_ORDER_LE);
}

int qz_chnnelinfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_chnnelinfo_t* pstRec) {
    return qz_vxr_channel_info_unpack(pu8In, u32Len, pstRec, QZ_WIFI_ORDER_LE);
}

int qz_device_cfg_pack(const qz_device_cfg_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    if (pstRec == nullptr || pu8Out == nullptr || u32OutLen < sizeof(qz_device_cfg_t)) return -1;
    memcpy(pu8Out, pstRec, kCfgList);
    qz_chnnelinfo_t list;
    // In the packed record the list starts at offset 34, which need not suit its integers, so the
    // codec works on an aligned copy.
    memcpy(&list, &pstRec->channelList, sizeof(list));
    if (qz_chnnelinfo_pack(&list, pu8Out + kCfgList, sizeof(list)) < 0) return -1;
    return static_cast<int>(sizeof(qz_device_cfg_t));
}

int qz_device_cfg_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_device_cfg_t* pstRec) {
    if (pu8In == nullptr || pstRec == nullptr || u32Len < sizeof(qz_device_cfg_t)) return -1;
    qz_chnnelinfo_t list;
    // The list is decoded into a local first, so a failure here leaves the caller's record
    // untouched.
    if (qz_chnnelinfo_unpack(pu8In + kCfgList, sizeof(list), &list) != 0) return -1;
    memcpy(pstRec, pu8In, kCfgList);
    memcpy(&pstRec->channelList, &list, sizeof(list));
    return 0;
}

int qz_report_display_info_pack(const qz_report_display_info_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    return pack_bytes(pstRec, pu8Out, u32OutLen);
}

int qz_report_display_info_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_report_display_info_t* pstRec) {
    return unpack_bytes(pu8In, u32Len, pstRec);
}

int qz_deviceinfo_pack(const qz_deviceinfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    return pack_bytes(pstRec, pu8Out, u32OutLen);
}

int qz_deviceinfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_deviceinfo_t* pstRec) {
    return unpack_bytes(pu8In, u32Len, pstRec);
}

int qz_devIdInfo_pack(const qz_devIdInfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen) {
    return pack_bytes(pstRec, pu8Out, u32OutLen);
}

int qz_devIdInfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_devIdInfo_t* pstRec) {
    return unpack_bytes(pu8In, u32Len, pstRec);
}
