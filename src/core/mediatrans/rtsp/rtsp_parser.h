// RTSP message layer: completeness of received bytes, request parsing,
// reply builders, the status table and the session description.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include "util/qz_types.h"

typedef enum {
    EM_RTSP_MT_INVALID = 0,
    EM_RTSP_MT_DESCRIBE = 1,
    EM_RTSP_MT_ANNOUNCE = 2,
    EM_RTSP_MT_GETPARAM = 3,
    EM_RTSP_MT_OPTIONS = 4,
    EM_RTSP_MT_PAUSE = 5,
    EM_RTSP_MT_PLAY = 6,
    EM_RTSP_MT_RECORD = 7,
    EM_RTSP_MT_REDIRECT = 8,
    EM_RTSP_MT_SETUP = 9,
    EM_RTSP_MT_SETPARAM = 10,
    EM_RTSP_MT_TEARDOWN = 11,
} qz_rtsp_method_e;

typedef enum {
    RTSP_TRANSPORT_RTP = 0,
    RTSP_TRANSPORT_RDT = 1,
    RTSP_TRANSPORT_RAW = 2,
    RTSP_TRANSPORT_NB = 3,
} qz_rtsp_transport_e;

typedef enum {
    RTSP_LOWER_TRANSPORT_UDP = 0,
    RTSP_LOWER_TRANSPORT_TCP = 1,
    RTSP_LOWER_TRANSPORT_UDP_MULTICAST = 2,
    RTSP_LOWER_TRANSPORT_NB = 3,
    RTSP_LOWER_TRANSPORT_HTTP = 8,
    RTSP_LOWER_TRANSPORT_CUSTOM = 16,
} qz_rtsp_lower_transport_e;

typedef enum {
    RTSP_STATUS_CONTINUE = 100,
    RTSP_STATUS_OK = 200,
    RTSP_STATUS_CREATED = 201,
    RTSP_STATUS_LOW_ON_STORAGE_SPACE = 250,
    RTSP_STATUS_MULTIPLE_CHOICES = 300,
    RTSP_STATUS_MOVED_PERMANENTLY = 301,
    RTSP_STATUS_MOVED_TEMPORARILY = 302,
    RTSP_STATUS_SEE_OTHER = 303,
    RTSP_STATUS_NOT_MODIFIED = 304,
    RTSP_STATUS_USE_PROXY = 305,
    RTSP_STATUS_BAD_REQUEST = 400,
    RTSP_STATUS_UNAUTHORIZED = 401,
    RTSP_STATUS_PAYMENT_REQUIRED = 402,
    RTSP_STATUS_FORBIDDEN = 403,
    RTSP_STATUS_NOT_FOUND = 404,
    RTSP_STATUS_METHOD = 405,
    RTSP_STATUS_NOT_ACCEPTABLE = 406,
    RTSP_STATUS_PROXY_AUTH_REQUIRED = 407,
    RTSP_STATUS_REQ_TIME_OUT = 408,
    RTSP_STATUS_GONE = 410,
    RTSP_STATUS_LENGTH_REQUIRED = 411,
    RTSP_STATUS_PRECONDITION_FAILED = 412,
    RTSP_STATUS_REQ_ENTITY_2LARGE = 413,
    RTSP_STATUS_REQ_URI_2LARGE = 414,
    RTSP_STATUS_UNSUPPORTED_MTYPE = 415,
    RTSP_STATUS_PARAM_NOT_UNDERSTOOD = 451,
    RTSP_STATUS_CONFERENCE_NOT_FOUND = 452,
    RTSP_STATUS_BANDWIDTH = 453,
    RTSP_STATUS_SESSION = 454,
    RTSP_STATUS_STATE = 455,
    RTSP_STATUS_INVALID_HEADER_FIELD = 456,
    RTSP_STATUS_INVALID_RANGE = 457,
    RTSP_STATUS_RONLY_PARAMETER = 458,
    RTSP_STATUS_AGGREGATE = 459,
    RTSP_STATUS_ONLY_AGGREGATE = 460,
    RTSP_STATUS_TRANSPORT = 461,
    RTSP_STATUS_UNREACHABLE = 462,
    RTSP_STATUS_INTERNAL = 500,
    RTSP_STATUS_NOT_IMPLEMENTED = 501,
    RTSP_STATUS_BAD_GATEWAY = 502,
    RTSP_STATUS_SERVICE = 503,
    RTSP_STATUS_GATEWAY_TIME_OUT = 504,
    RTSP_STATUS_VERSION = 505,
    RTSP_STATUS_UNSUPPORTED_OPTION = 551,
} qz_rtsp_status_code_e;

typedef struct _qz_rtsp_request_line {
    qz_rtsp_method_e emMethod;
    QZ_S8 s8Url[1024];
    QZ_S8 s8Ver[32];
} qz_rtsp_request_line_t;

typedef struct _qz_rtsp_transport_field {
    QZ_S32 interleaved_min, interleaved_max;
    QZ_S32 port_min, port_max;
    QZ_S32 client_port_min, client_port_max;
    QZ_S32 server_port_min, server_port_max;
    QZ_S32 ttl;
    QZ_S32 mode_record;
    struct sockaddr_storage destination;
    QZ_S8 source[47];
    qz_rtsp_transport_e transport;
    qz_rtsp_lower_transport_e lower_transport;
} qz_rtsp_transport_field_t;

typedef struct _qz_rtsp_header {
    QZ_S32 content_length;
    qz_rtsp_status_code_e status_code;
    QZ_S32 nb_transports;
    QZ_S64 range_start, range_end;
    QZ_S32 seq;
    qz_rtsp_transport_field_t transports[2];
    QZ_S8 session_id[64];
    QZ_S8 location[4096];
    QZ_S8 real_challenge[64];
    QZ_S8 server[64];
    QZ_S32 timeout;
    QZ_S32 notice;
    QZ_S8 reason[256];
    QZ_S8 content_type[64];
} qz_rtsp_header_t;

typedef struct _qz_rtsp_request {
    qz_rtsp_request_line_t request_line;
    qz_rtsp_header_t general_header;
} qz_rtsp_request_t;

typedef struct _qz_status_map {
    qz_rtsp_status_code_e code;
    QZ_S8 status[128];
} qz_status_map_t;

extern const qz_status_map_t rtsp_status_strings[44];

struct _qz_rtsp_video_info;
struct _qz_rtsp_audio_info;

// What the audio section announces, taken from the stream's own ADTS header.
typedef struct _qz_rtsp_aac_config {
    QZ_U32 u32SampleRate;
    QZ_U32 u32Channels;
    QZ_U16 u16Config;  // AudioSpecificConfig: object type, rate index, channels
} qz_rtsp_aac_config_t;

// Session time-out announced in the Session header, in seconds.
#define QZ_RTSP_SESSION_TIMEOUT_S 60

// 0 when the bytes hold one complete message (or an interleaved frame),
// -1 otherwise.
int qz_rtspparser_full_msgvalid(const QZ_S8* pBuf, QZ_U32 u32Len);
// Length of the first complete message in the bytes: > 0 complete, 0 not
// complete yet, -1 never a message (starts with a line break).
int qz_rtspparser_msglen(const QZ_S8* pBuf, QZ_U32 u32Len);

// Parses one request; -1 on failure. When the request line was readable but
// the method is unknown (501) or the version wrong (505), that error reply is
// left in the reply buffer and its code in general_header.status_code.
int qz_rtspparser_request(qz_rtsp_request_t* pReq, const QZ_S8* pBuf, QZ_U32 u32Len, QZ_S8* pReply, QZ_U32 u32Size);

int qz_rtspparser_replay_error(QZ_S8* pBuf, QZ_U32 u32Size, int nCode, int nSeq);
int qz_rtspparser_options(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size);
// pAac NULL announces 48000 Hz stereo AAC LC.
int qz_rtspparser_describe(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size,
                           const struct _qz_rtsp_video_info* pVideo, const struct _qz_rtsp_audio_info* pAudio,
                           const qz_rtsp_aac_config_t* pAac);
int qz_rtspparser_setup(const qz_rtsp_request_t* pReq, const qz_rtsp_transport_field_t* pTransport,
                        const QZ_U16* pu16ServerPorts, QZ_S8* pBuf, QZ_U32 u32Size);
int qz_rtspparser_play(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size);
int qz_rtspparser_teardown(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size);
// 200 with CSeq and Session, for GET_PARAMETER and SET_PARAMETER.
int qz_rtspparser_parameter(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size);

const char* qz_rtspparser_status_text(int nCode);
// Clock behind the Date lines; NULL restores time().
void qz_rtspparser_set_clock(time_t (*pfnNow)(void));
