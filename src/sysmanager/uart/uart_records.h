// Payload records of the MCU and PC-tool lines, each with its one pack and
// unpack. The in-memory records are the wire images (packed, texts
// NUL-padded in their fields) except for integers, which are in host order
// in memory and little-endian on the line.
#pragma once

#include "util/qz_types.h"
#include "util/vxr/qz_vxr_wifi.h"

// The channel list (104 bytes): byte for byte the channel parameter group,
// the same record the radio codec and the peer link carry.
typedef qz_vxr_channel_info_t qz_chnnelinfo_t;
#define QZ_CHNNELINFO_LEN 104

// Default configuration to the MCU (SET_DEFAULT_CONFIG_CMD).
typedef struct __attribute__((packed)) _qz_device_cfg {
    QZ_U8 language;
    QZ_U8 scene_mode;
    char devId[16];
    char version[16];
    qz_chnnelinfo_t channelList;
} qz_device_cfg_t;
static_assert(sizeof(qz_device_cfg_t) == 138, "qz_device_cfg_t is 138 bytes");

// Display information to the MCU (REPORT_DISPLAY_INFO_CMD); two-byte fields
// hold one byte per receiver slot.
typedef struct __attribute__((packed)) _qz_report_display_info {
    QZ_U8 connect_status[2];  // 2 linked, 0 not
    QZ_U8 resolution;         // video mode while the input has a signal
    QZ_U8 channel_type;
    QZ_U8 channel;            // 1-based position in the channel list; 0 no link
    QZ_U8 signal[2];          // level 1-4 while linked
    QZ_U8 scene_mode;
    QZ_U8 usb_plugIn;
    QZ_U8 devNum;
    char devId[16];
    char ssid[32];
    QZ_U8 br0status;
} qz_report_display_info_t;
static_assert(sizeof(qz_report_display_info_t) == 59, "qz_report_display_info_t is 59 bytes");
typedef qz_report_display_info_t qz_report_display_info;  // the record's plain name

// Answer to the PC tool's GET_DEV_MSG_CMD.
typedef struct __attribute__((packed)) _qz_deviceinfo {
    char dev_model[32];
    char dev_id[32];
    char dev_version[16];
    char wifi_version[16];
} qz_deviceinfo_t;
static_assert(sizeof(qz_deviceinfo_t) == 96, "qz_deviceinfo_t is 96 bytes");

// The PC tool's pairing list (PC_PAIR_CMD): the device ids of receiver 1
// and 2; an empty id leaves that slot free.
typedef struct __attribute__((packed)) _qz_devIdInfo {
    char devId[2][16];
} qz_devIdInfo_t;
static_assert(sizeof(qz_devIdInfo_t) == 32, "qz_devIdInfo_t is 32 bytes");

// pack: the record's size, or -1 for a NULL argument or a short buffer.
// unpack: 0, or -1 for a NULL argument or fewer bytes than the record.
int qz_chnnelinfo_pack(const qz_chnnelinfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_chnnelinfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_chnnelinfo_t* pstRec);
int qz_device_cfg_pack(const qz_device_cfg_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_device_cfg_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_device_cfg_t* pstRec);
int qz_report_display_info_pack(const qz_report_display_info_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_report_display_info_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_report_display_info_t* pstRec);
int qz_deviceinfo_pack(const qz_deviceinfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_deviceinfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_deviceinfo_t* pstRec);
int qz_devIdInfo_pack(const qz_devIdInfo_t* pstRec, QZ_U8* pu8Out, QZ_U32 u32OutLen);
int qz_devIdInfo_unpack(const QZ_U8* pu8In, QZ_U32 u32Len, qz_devIdInfo_t* pstRec);
