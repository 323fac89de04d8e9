// The media engine's side of the UDP media transfer. Transmitter: the
// encoder output into the buffer channels and the read callbacks of the
// send threads. Receiver: the write callbacks that store every datagram,
// and the reassembly thread that rebuilds frames, keeps the decoder's
// backlog short and feeds the decoders.
#pragma once

#include <atomic>
#include <thread>

#include "core/mediatrans/udp/udp_mediatrans.h"
#include "core/platform/common/qz_codec_media.h"
#include "util/qz_types.h"

#define QZ_AVCODE_BUFCHAN_MAX 3
#define QZ_AVCODE_BUFCHAN_NAME_LEN 128
// Frame area of a send thread's datagram buffer.
#define QZ_UDP_SEND_FRAME_MAX 1048576

// Called once per frame the receiver drops (with three zeros).
typedef int (*qz_avcode_trans_callback)(QZ_U32 u32Type, void* pData, QZ_U32 u32Len);
// Transmitter's encoder-running report: a QZ_U32 status and its length 4.
typedef int (*qz_avcode_info_callback)(void* pData, QZ_U32 u32Len);

// What the reassembly thread feeds; a NULL entry goes to the codec facade
// (video and audio decoder channel 0).
typedef struct _qz_udp_decoder_ops {
    int (*pfnSendVideo)(QZ_U8* pu8Data, QZ_U32 u32Len, QZ_U64 u64Pts, void* pUser);
    int (*pfnSendAudio)(QZ_U8* pu8Data, QZ_U32 u32Len, QZ_U64 u64Pts, void* pUser);
    // Frames queued in the video decoder, -1 on error.
    int (*pfnQueryBacklog)(void* pUser);
    void* pUser;
} qz_udp_decoder_ops_t;

// The part of the codec transport manager these callbacks use; the manager
// keeps one and passes it as the user pointer of the UDP service table and
// of the encoder streams.
typedef struct _qz_avcode_trans_udp {
    std::atomic<QZ_U8> u8CodecStatus{0};  // 2 while the codec runs
    int nBufChanCnt = 0;
    char szBufChanName[QZ_AVCODE_BUFCHAN_MAX][QZ_AVCODE_BUFCHAN_NAME_LEN] = {};
    void* w_handle[QZ_AVCODE_BUFCHAN_MAX] = {};  // transmitter: writers (mode 4)
    void* r_handle[QZ_AVCODE_BUFCHAN_MAX] = {};  // receiver: readers (mode 2)
    qz_avcode_trans_callback pfnCallback = nullptr;
    qz_avcode_info_callback pfnCallback_codestatus = nullptr;
    // Receiver: reassembly thread and drop state.
    std::thread hReadProc;
    std::atomic<QZ_U8> u8ReadStatus{0};
    std::atomic<QZ_U8> u8ReadFlag{0};
    QZ_U8 u8CheckStatus = 0;
    QZ_U64 u64QueryTime = 0;
    QZ_S32 s32LostFrameCount = 0;
    QZ_U32 u32CurFrameCaches = 0;
    QZ_U8 u8SkipToKey = 0;  // dropping up to the next key frame
    qz_udp_decoder_ops_t stDecOps{};
} qz_avcode_trans_udp_t;

// Fills the service table of this build (sender or receiver, port 40004)
// with the callbacks below.
int qz_avcode_trans_udp_table(udp_transmit_ctx_t* pstTable);

#if QZ_BUILD_TX
QZ_S32 qz_write_media_data(QZ_U32 u32Chnl, EM_STREAM_TYPE_T enType, qz_frame_info_t* pstFrame, void* pUser);
QZ_S32 qz_udp_read_before(udp_user_info_t* pstUserInfo, media_head_t* head, QZ_U8* data, QZ_U32 length,
                          QZ_U32 u32Chnl, void* pUser);
QZ_S32 qz_udp_read(udp_user_info_t* pstUserInfo, media_head_t* head, QZ_U8* data, QZ_U32 length, void* pUser);
QZ_S32 qz_udp_read_after(udp_user_info_t* pstUserInfo, media_head_t* head, QZ_U8* data, QZ_U32 length,
                         void* pUser);
#endif

#if QZ_BUILD_RX
QZ_S32 qz_udp_write_before(udp_user_info_t* pstUserInfo, media_head_t* head_info, QZ_U8* data, QZ_U32 length,
                           void* pUser);
QZ_S32 qz_udp_writev_test(udp_user_info_t* pUserInfo, QZ_U8* pu8Data, QZ_U32 u32DataLen, void* pUser);
QZ_S32 qz_udp_write_after(udp_user_info_t* pstUserInfo, media_head_t* head_info, QZ_U8* data, QZ_U32 length,
                          void* pUser);
QZ_S32 qz_udp_write(udp_user_info_t* pUserInfo, media_head_t* pstHdrInfo, QZ_U8* pu8Data, QZ_U32 u32Length,
                    void* pUser);

// The reassembly thread's body; pUser is the qz_avcode_trans_udp_t.
void* qz_udp_read_proc_test(void* pUser);
// Starts the thread and waits (at most 1 s) until it has placed its reader;
// stop clears the run flag and joins it. Both idempotent.
int qz_udp_read_proc_start(qz_avcode_trans_udp_t* pstCtx);
int qz_udp_read_proc_stop(qz_avcode_trans_udp_t* pstCtx);

int qz_udp_lostframe_init(qz_avcode_trans_udp_t* pstCtx);
int qz_udp_lostframe_uninit(qz_avcode_trans_udp_t* pstCtx);
// The video decoder's backlog, asked at most once per 100 ms.
int qz_udp_lostframe_query_sync(qz_avcode_trans_udp_t* pstCtx);
// 0 to deliver the video frame, -1 to drop it.
int qz_udp_lostframe_handle(qz_avcode_trans_udp_t* pstCtx, const media_head_t* pMediaInfo);
#endif
