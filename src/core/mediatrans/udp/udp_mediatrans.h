// Unit-to-unit UDP media transfer service. A sender (transmitter) keeps a
// list of receivers, each with its own send thread that pulls frames through
// the read callbacks and cuts them into datagrams; a receiver binds the port
// and hands every datagram from its transmitter to the write callbacks.
#pragma once

#include "core/mediatrans/udp/udp_media_wire.h"
#include "util/qz_types.h"

// Control codes of qz_udp_mediatrans_io_ctrl.
typedef enum {
    ADD_MEDIATRANS_USER = 1,
    DEL_MEDIATRANS_USER = 2,
    GET_MEDIATRANS_USER_NUMBER = 3,
    GET_QOS_LEVEL = 4,
    GET_MEDIATRANS_STATICS = 5,
} io_type_e;

#define QZ_UDP_DEV_SENDER 0
#define QZ_UDP_DEV_RECEIVER 1

// One receiver of the stream (24 bytes on the 32-bit target; callers pass
// sizeof, never the literal).
typedef struct udp_user_info_s {
    QZ_S8 dst_ip[16];  // dotted IPv4 text
    QZ_U16 port;
    QZ_U8 u8Chnl;  // 1 main stream, 2 sub stream
    void* pUser;   // the application's per-receiver handle
} udp_user_info_t;

typedef struct qz_udp_packinfo_s {
    QZ_U8* pu8DataPtr;
    QZ_U32 u32Offset;
    QZ_U32 u32DataLen;
} qz_udp_packinfo_t;

// Records holding pointers have their fixed sizes on the 32-bit target only.
#if defined(QZ_TARGET_32)
static_assert(sizeof(udp_user_info_t) == 24, "udp_user_info_t is 24 bytes on the target");
static_assert(sizeof(qz_udp_packinfo_t) == 12, "qz_udp_packinfo_t is 12 bytes on the target");
#endif

// Callback table, copied into the service at init. Every callback gets the
// receiver record of its session first and the service's user pointer last;
// a NULL slot is skipped.
typedef struct udp_transmit_func_s {
    QZ_U8 dev_type;  // QZ_UDP_DEV_SENDER or QZ_UDP_DEV_RECEIVER
    QZ_U16 port;     // the service port
    QZ_S32 (*read_before)(udp_user_info_t* user, media_head_t* head, QZ_U8* data, QZ_U32 length, QZ_U32 channel,
                          void* pUser);
    // Fills head and up to length bytes at data: the frame length, 0 when no
    // frame is ready, negative on a fatal error.
    QZ_S32 (*read)(udp_user_info_t* user, media_head_t* head, QZ_U8* data, QZ_U32 length, void* pUser);
    QZ_S32 (*read_after)(udp_user_info_t* user, media_head_t* head, QZ_U8* data, QZ_U32 length, void* pUser);
    QZ_S32 (*write_before)(udp_user_info_t* user, media_head_t* head, QZ_U8* data, QZ_U32 length, void* pUser);
    QZ_S32 (*write)(udp_user_info_t* user, media_head_t* head, QZ_U8* data, QZ_U32 length, void* pUser);
    QZ_S32 (*writev)(udp_user_info_t* user, media_head_t* head, qz_udp_packinfo_t* pieces, QZ_U32 count,
                     void* pUser);
    // Every datagram the receiver accepts, heads included.
    QZ_S32 (*writev_test)(udp_user_info_t* user, QZ_U8* datagram, QZ_U32 length, void* pUser);
    QZ_S32 (*write_after)(udp_user_info_t* user, media_head_t* head, QZ_U8* data, QZ_U32 length, void* pUser);
    QZ_S32 (*qos_venc_set)(QZ_U32 value1, QZ_U32 value2, void* pUser);
} udp_transmit_ctx_t;

typedef enum {
    UDP_MEDIATRANS_STATE_IDLE = 0,
    UDP_MEDIATRANS_STATE_INIT = 1,
    UDP_MEDIATRANS_STATE_START = 2,
    UDP_MEDIATRANS_STATE_STOP = 3,
    UDP_MEDIATRANS_STATE_UNINIT = 4,
} udp_svc_state_e;

typedef enum {
    UDP_MEDIATRANS_SESSION_INIT = 0,
    UDP_MEDIATRANS_STATE_DATA = 1,
} udp_session_state_e;

// The receiver accepts datagrams only from this transmitter address until
// qz_udp_mediatrans_set_peer names another (the factory record's address).
#define QZ_UDP_DEFAULT_TX_IP "192.168.218.10"

int qz_udp_mediatrans_init(QZ_HANDLE* ppHandler, const udp_transmit_ctx_t* pUdpCtx, void* pUser);
int qz_udp_mediatrans_start(QZ_HANDLE pHandler);
int qz_udp_mediatrans_stop(QZ_HANDLE pHandler);
int qz_udp_mediatrans_uninit(QZ_HANDLE pHandler);
// Receiver: the only source address whose datagrams are passed on; may be
// changed at any time.
int qz_udp_mediatrans_set_peer(QZ_HANDLE pHandler, const QZ_S8* szIp);
// Sender: adds (ADD_MEDIATRANS_USER) or deletes (DEL_MEDIATRANS_USER) the
// receiver in msg, a udp_user_info_t of length sizeof(udp_user_info_t).
// -1 when the request is refused.
int qz_udp_mediatrans_io_ctrl(QZ_HANDLE pHandler, int type, QZ_U8* msg, QZ_S32 length);
