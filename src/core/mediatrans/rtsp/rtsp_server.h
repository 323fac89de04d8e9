// RTSP server: the server object, its thread, the media callback table the
// application implements, and the allow-list of admitted addresses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/mediatrans/rtsp/rtp_packetiser.h"
#include "util/qz_list.h"
#include "core/mediatrans/rtsp/rtsp_parser.h"
#include "util/qz_types.h"

typedef enum {
    EM_RTSP_STATE_IDLE = 0,
    EM_RTSP_STATE_INIT = 1,
    EM_RTSP_STATE_START = 2,
    EM_RTSP_STATE_STOP = 3,
    EM_RTSP_STATE_UNKNOWN = 4,
} qz_svr_state_e;

typedef struct _qz_rtsp_sessionitem {
    QZ_U64 u64Id;
    QZ_S8 szIp[32];
    list_head list;
} qz_rtsp_sessionitem_t;

typedef struct _qz_rtsp_media_info {
    QZ_U32 u32PayLoadType;  // 96 H.264, 265 H.265, 97 AAC, 8 G.711 A-law, 0 mu-law
    QZ_U32 u32SampleRate;
    QZ_U32 u32MediaDataOffset;
    QZ_U64 u64MediaDataNo;
    QZ_U64 u64MediaPts;     // microseconds
    QZ_U8* pu8MediaData;
    QZ_U32 u32MediaDataLen;
    QZ_U8 u8MediaType;
    void* pUser;
    // Set by the media thread when it asks for a frame already there: the
    // frame callback then answers at once, 0 when there is none.
    QZ_U8 u8NoWait;
    QZ_U8 u8Rsv[7];
} qz_rtsp_media_info_t;

typedef struct _qz_rtsp_video_info {
    QZ_U32 u32PayLoadType;  // 96 H.264 or 265 H.265
    QZ_U32 u32BitRate;
    QZ_S8 szSdpInfo[256];
} qz_rtsp_video_sdp_info_t;

typedef struct _qz_rtsp_audio_info {
    QZ_U32 u32PayLoadeType;  // 0, 8, 23 or 97
    QZ_U32 u32BitRate;
    QZ_U32 u32Chnnels;
    QZ_S8 szSdpInfo[256];
} qz_rtsp_audio_sdp_info_t;

typedef struct _qz_rtsp_callbacks {
    int (*pfnGetMediaBefore)(QZ_U32 u32Chnl, QZ_U32 u32StreamType, qz_rtsp_media_info_t* pInfo, void* pUser);
    int (*pfnGetMediaAfter)(QZ_U32 u32Chnl, QZ_U32 u32StreamType, qz_rtsp_media_info_t* pInfo, void* pUser);
    int (*pfnGetMedia)(QZ_U32 u32Chnl, QZ_U32 u32StreamType, qz_rtsp_media_info_t* pInfo, void* pUser);
    int (*pfnGetVideoInfo)(QZ_U32 u32Chnl, QZ_U32 u32StreamType, qz_rtsp_video_sdp_info_t* pInfo, void* pUser);
    int (*pfnGetAudioInfo)(QZ_U32 u32Chnl, QZ_U32 u32StreamType, qz_rtsp_audio_sdp_info_t* pInfo, void* pUser);
    int (*pfnRequestIdr)(QZ_U32 u32Chnl, QZ_U32 u32StreamType, void* pUser);
} qz_rtsp_callbacks_t;

// Size of one frame buffer of a media thread.
#define QZ_RTSP_MEDIA_BUF_LEN 2097152
#define QZ_RTSP_MAX_POLL_SESSIONS 32

typedef struct _qz_rtsp_svr {
    std::atomic<int> status;  // qz_svr_state_e
    std::thread hthd;
    std::mutex hstatus;
    std::condition_variable hMainCond;
    std::mutex hMainMtx;
    bool bThreadEnded;
    int hsvrSock;
    QZ_U32 u32Port;
    std::mutex hSessionList;
    list_head stSessionItems;
    qz_rtsp_callbacks_t stRtspCallBacks;
    void* pUser;
    list_head sessionlist;
    // A session with no request and no RTCP for this long is torn down.
    QZ_U32 u32SessionTimeoutMs;
    // Wakes the server thread's poll when the server is stopped.
    int hWakeFd;
    // AAC parameters last seen in the stream, for the SDP.
    std::mutex hAacMtx;
    bool bAacKnown;
    qz_rtsp_aac_config_t stAac;
    // Frames cut into RTP payloads once for all the media threads.
    qz_rtp_cutcache_t stCuts;
    // Times the media threads asked the source for a frame and could have
    // waited there (their only wait), all sessions together.
    std::atomic<QZ_U64> u64MediaWakeups;
} qz_rtsp_svr_t;

enum {
    EM_SELECT_READ = 1,
    EM_SELECT_WRITE = 2,
    EM_SELECT_EXCEPT = 4,
};

int qz_rtsp_create(QZ_U16 u16Port, QZ_HANDLE* phSvr);
int qz_rtsp_set_cb(QZ_HANDLE hSvr, const qz_rtsp_callbacks_t* pCallbacks, void* pUser);
int qz_rtsp_start(QZ_HANDLE hSvr);
int qz_rtsp_stop(QZ_HANDLE hSvr);
int qz_rtsp_destroy(QZ_HANDLE hSvr);
#if defined(QZ_BUILD_TX)
int qz_rtsp_add_rtspsession(QZ_HANDLE hSvr, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len);
int qz_rtsp_del_rtspsession(QZ_HANDLE hSvr, QZ_U64 u64Id, const char* szIp, QZ_U32 u32Len);
#endif
// Times the media threads have asked the source for a frame with leave to
// wait (each a possible wake-up; at most one per frame delivered, or per
// time-out of the source, while a session plays), all sessions together.
QZ_U64 qz_rtsp_media_wakeups(QZ_HANDLE hSvr);
// Idle time after which a session is torn down (60 s unless changed).
int qz_rtsp_set_session_timeout(QZ_HANDLE hSvr, QZ_U32 u32Ms);

// Polls the sockets; returns the first ready one (event in *pEvent), 0 on
// time-out, -1 on failure. A time-out of 0 waits without limit.
int qz_select(const int* pSocks, int nCount, int nMask, QZ_U32 u32TimeoutMs, int* pEvent);
