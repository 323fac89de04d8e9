// The receiver's outputs beside the decoder: the SDI serializer (payload
// identifier and rate-select pins, chosen from the decoder settings as a
// video-mode number) and the on-screen display process.
#pragma once

#include "core/platform/common/qz_codec_media.h"
#include "util/qz_types.h"

#define QZ_GS2972_DEV "/dev/gs2972"
#define QZ_GS2972_IOC_INSERT_PAYLOAD 0x1001
#define QZ_GS2972_IOC_GET_PAYLOAD 0x1002
#define QZ_GS2972_IOC_ENABLE 0x1003

// Rate-select pins: GPIO group 0.
#define QZ_GS2972_GPIO_GROUP 0
#define QZ_GS2972_RATE0_MASK 0x10
#define QZ_GS2972_RATE1_MASK 0x20

// SDI control flags.
#define QZ_GS2972_FLAG_1080P60 0
#define QZ_GS2972_FLAG_DECODER 2

// Device layer of the serializer: on the unit the driver's requests; on a
// host build the device is a state file under the root that records the
// last payload and each request.
int qz_hi3521d_gs2972_open(void);
int qz_hi3521d_gs2972_close(int fd);
int qz_hi3521d_insert_payload(int fd, QZ_U16 u16Mode);
// The payload read back, or -1.
int qz_hi3521d_get_payload(int fd, QZ_U16 u16Mode);
int qz_hi3521d_Gs2972SetRate(QZ_U32 ext_res);

// Video-mode number of a decoder setting (picture size, interlace, source
// rate); 0 when there is none.
QZ_U32 qz_prism3350_vimode(QZ_U32 enSize, QZ_U32 u32Interlaced, QZ_U32 u32SrcFps);
QZ_U32 qz_prism3350_Get_ViMode_of(const qz_codec_info_t* pstInfo);

// The SDI control over a descriptor kept by its owner (the manager's
// nGs2972Fd): opens the device when needed, then flag 0 sets 1080p60, flag
// 2 the mode of the decoder settings, other flags stop after the open.
int qz_gs2972_handle(int* pnFd, const qz_codec_info_t* pstInfo, int nFlag);

// The on-screen display process.
int qz_avcode_trans_check_logo(void);
int qz_avcode_trans_qt_start(void);
int qz_avcode_trans_qt_stop(void);
// Process id of the display process while it runs, else 0.
int qz_avcode_trans_qt_pid(void);
