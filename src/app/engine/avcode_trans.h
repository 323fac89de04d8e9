// The codec transport manager: owns the codec description the platform
// layer runs from, the engine's buffer-channel handles, the RTSP server and
// the UDP media transfer, and starts and stops them in a fixed order.
#pragma once

#include <atomic>
#include <mutex>

#include "app/avcodec_trans_udp.h"
#include "core/platform/common/qz_codec_media.h"
#include "util/qz_types.h"
#include "util/vxr/qz_vxr_ipc.h"

#define QZ_AVCODE_RTSP_PORT 5554
#define QZ_AVCODE_PARAMSET_LEN 128

typedef struct _qz_avcode_trans_mng {
    // First member: the record is handed to the codec facade as the codec
    // description.
    qz_codec_info_t pstCodecInfo;
    QZ_HANDLE hRtsp;
    std::mutex hRtspLock;
    QZ_U8 u8RtspStatus;  // 0 none, 1 created, 2 started
    QZ_HANDLE hUdp;
    std::mutex hUdpLock;
    QZ_U8 u8UdpStatus;
    std::mutex hCodecLock;  // the codec state is stUdp.u8CodecStatus
    // Guards pstCodecInfo between the control worker, which replaces it, and
    // the RTSP threads that read it (SDP, relay rate); copies only, never
    // held with another lock.
    std::mutex hInfoLock;
    char szVps[QZ_AVCODE_PARAMSET_LEN];
    char szSps[QZ_AVCODE_PARAMSET_LEN];
    char szPps[QZ_AVCODE_PARAMSET_LEN];
    int nGs2972Fd;
    // Receiver: the RTSP relay's frame skipping, shared by its sessions.
    std::atomic<QZ_U32> u32VLCLostFrameCount;
    std::atomic<QZ_U64> u64LastFrameTime;
    std::atomic<QZ_U64> u64CurFrameTime;
    // Channel handles, callbacks, codec state, the receiver's reassembly
    // thread and drop state: the user pointer of the UDP service and the
    // encoder streams.
    qz_avcode_trans_udp_t stUdp;
} qz_avcode_trans_mng_t;

int qz_avcode_trans_init(int nBufChanCnt, char** szBufChanName, qz_avcode_trans_callback pfnCallBack,
                         qz_avcode_info_callback pfnCallback_codestatus);
int qz_avcode_trans_deinit(void);
int qz_avcode_trans_avcodec_start(void);
int qz_avcode_trans_avcodec_stop(void);
// Copy the whole description in / out under the manager's description lock.
int qz_avcode_trans_setcodecinfo(const qz_codec_info_t* pstCodecInfo);
int qz_avcode_trans_getcodecinfo(qz_codec_info_t* pstCodecInfo);
// One video entry of the description, copied under the lock (RTSP threads):
// the encoder's stream u32Index, or the decoder's when bDecoder.
qz_codec_video_info_t qz_avcode_trans_videoinfo(bool bDecoder, QZ_U32 u32Index);
int qz_avcode_trans_size2resolution(QZ_U32 u32Width, QZ_U32 u32Height, QZ_PIC_SIZE_E* penSize);
int qz_avcode_trans_add_udpsession(const _qz_addudp_info_t* pstAddudpInfo, QZ_U32 u32AddrLen);
int qz_avcode_trans_del_udpsession(const QZ_S8* s8Addr, QZ_U32 u32AddrLen);
int qz_avcode_trans_set_bitrate(QZ_U32 u32rtspcnt);
int qz_avcode_trans_trans_start(void);
int qz_avcode_trans_trans_stop(void);
#if QZ_BUILD_TX
int qz_avcode_trans_add_rtspsession(QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len);
int qz_avcode_trans_del_rtspsession(QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len);
#endif
// The SDI control (receiver), over the manager's descriptor and decoder
// settings.
int qz_avcode_trans_gs2972_handle(int nFlag);

// Internal steps, public for the settings switch and the RTSP part.
int qz_avcode_trans_codec_start(void);
int qz_avcode_trans_codec_stop(void);
int qz_avcode_trans_rtsp_init(qz_avcode_trans_mng_t* pstMng);
int qz_avcode_trans_rtsp_start(qz_avcode_trans_mng_t* pstMng);
int qz_avcode_trans_rtsp_stop(qz_avcode_trans_mng_t* pstMng);
int qz_avcode_trans_rtsp_uninit(qz_avcode_trans_mng_t* pstMng);

// For tests and the engine's reports: the manager record, its state bytes.
qz_avcode_trans_mng_t* qz_avcode_trans_get(void);
int qz_avcode_trans_inited(void);
QZ_U8 qz_avcode_trans_codec_status(void);
