// Phone app frames and sessions, shared by the control channel (TCP 60007)
// and the upgrade and log channel (TCP 60008): the 19-byte phone frame
// header, the frame-length check every reader of it uses, the phone
// session record and the channels' session lists, and the frame writer.
//
// Wire order: every multi-byte field of the phone protocols is little-endian
// and is read and written only through the helpers below. (The radio-module
// frame has the same 19-byte shape with a big-endian length; it has its own
// codec in util/vxr/qz_vxr_wifi.h.)
#pragma once

#include <memory>
#include <vector>

#include "sys/netcomm/qz_netcomm.h"
#include "util/qz_types.h"
#include "util/misc/qz_bytes.h"

#define QZ_PHONE_CTRL_PORT 60007
#define QZ_PHONE_UPGRADE_PORT 60008

#define QZ_VXRNET_VERSION 1
#define QZ_VXRNET_HDR_LEN 19
#define QZ_VXRNET_DEVID_LEN 8
// The unit sends at most one 2048-byte frame at a time.
#define QZ_VXRNET_FRAME_MAX 2048
#define QZ_VXRNET_PAYLOAD_MAX (QZ_VXRNET_FRAME_MAX - QZ_VXRNET_HDR_LEN)

// Receive buffer of a phone session; no frame may be longer.
#define QZ_PHONE_BUF_LEN 8192
#define QZ_VXRNET_LENGTH_MAX (QZ_PHONE_BUF_LEN - QZ_VXRNET_HDR_LEN)

// Session list types.
#define QZ_PHONE_LIST_CTRL 0
#define QZ_PHONE_LIST_UPGRADE 1

// How often a phone session's timer checks it, and the silences that end a
// session: a logged-in control session without a whole frame, a control
// session that never logged in, an upgrade-channel session without data.
#define QZ_PHONE_TIMER_MS 2000
#define QZ_PHONE_KEEPALIVE_MS 5000
#define QZ_PHONE_LOGIN_MS 30000
#define QZ_PHONE_IDLE_MS 30000

// Header of a phone frame (wire image, 19 bytes; the payload of `length`
// bytes follows at offset 19). Code reads it only through
// qz_vxrnet_unpack_hdr, and writes it through qz_vxrnet_pack_hdr.
typedef struct __attribute__((packed)) _qz_vxrnet_frame {
    QZ_U8 version;  // 1 on 60007/60008, 2 in the discovery reply; not examined
    QZ_U8 command;  // VXR_APP_*
    QZ_U32 length;  // payload bytes
    QZ_U8 dev_type;                       // 0 from the unit; not examined
    QZ_U8 dev_id[QZ_VXRNET_DEVID_LEN];    // not examined
    QZ_S32 seq;                           // not examined
} qz_vxrnet_frame_t;
static_assert(sizeof(qz_vxrnet_frame_t) == QZ_VXRNET_HDR_LEN, "phone frame header is 19 bytes");


// Writes the 19 header bytes; 19, or -1 for a NULL argument or a short output.
int qz_vxrnet_pack_hdr(const qz_vxrnet_frame_t* pstHdr, QZ_U8* pu8Out, QZ_U32 u32OutLen);
// Reads the 19 header bytes without judging them; 0, or -1 under 19 bytes.
int qz_vxrnet_unpack_hdr(const QZ_U8* pu8In, QZ_U32 u32Len, qz_vxrnet_frame_t* pstHdr);
// A whole frame into pu8Out: header (dev_id: the first 8 bytes of
// pu8DevId, NUL-padded) and payload. 19 + u32DataLen, or -1 when it does not
// fit the output or data is missing for a non-zero length.
int qz_vxrnet_build(QZ_U8* pu8Out, QZ_U32 u32OutLen, QZ_U8 u8Version, QZ_U8 u8Command, QZ_U8 u8DevType,
                    const QZ_U8* pu8DevId, QZ_S32 s32Seq, const void* pData, QZ_U32 u32DataLen);

typedef enum {
    QZ_VXRNET_TOO_LONG = -1,  // the announced length can never fit the buffer
    QZ_VXRNET_MORE = 0,       // no whole frame held yet
    QZ_VXRNET_WHOLE = 1,      // a whole frame of *pu32FrameLen bytes is held
} QZ_VXRNET_CHECK_T;
// The one frame check of every phone-frame reader: looks at the frame that
// starts pu8Buf, of which u32Held bytes are held in a buffer of u32BufCap
// bytes. *pu32FrameLen gets 19 + length once the header is held. The sum is
// taken in 64 bits, so a huge length never wraps to a small frame.
QZ_VXRNET_CHECK_T qz_vxrnet_check(const QZ_U8* pu8Buf, QZ_U32 u32Held, QZ_U32 u32BufCap, QZ_U32* pu32FrameLen);

// The next sequence number of the unit's phone frames (from 0, one per
// frame, process-wide, any thread).
QZ_S32 qz_vxrnet_next_seq(void);

// One phone connection (60007 or 60008). Created at ESTABLISHED, freed at
// CLOSED; only the session layer's thread touches it.
typedef struct _qz_netphone_session {
    qz_net_session_t* pHandle = nullptr;
    QZ_U8 u8status = 0;         // parser state of the upgrade channel
    QZ_U64 u64LastTime = 0;     // last whole frame (60008: whole and checked)
    QZ_U16 u16ParseOffset = 0;  // upgrade channel: bytes of the frame parsed
    std::unique_ptr<QZ_U8[]> pu8Buffer;
    QZ_U32 u32BufferLen = 0;     // QZ_PHONE_BUF_LEN
    const QZ_U8* u8MsgData = nullptr;  // payload of the upgrade frame being parsed
    QZ_U16 u16MsgLen = 0;
    QZ_U32 u32RealLen = 0;  // bytes held
    QZ_U64 u64ConnectTime = 0;
    // Control channel: set once the owner admitted this session's login.
    bool bLoggedIn = false;
    // Control channel: the admitted login's reply, held until the owner
    // releases it; nothing behind it is handled meanwhile, so the phone's
    // replies keep the order of its requests.
    bool bReplyHeld = false;
    std::vector<QZ_U8> vHeldReply;
    // Control channel: the stream cannot be read on; the session ends at
    // its timer, armed at once.
    bool bDrop = false;
    // Upgrade channel: what the session layer was last told (an upload or
    // log transfer of this session runs).
    bool bEstablished = false;
} qz_netphone_session_t;

// A channel's session list.
typedef struct _qz_netphone_ctrl {
    std::vector<std::unique_ptr<qz_netphone_session_t>> sessions;
} qz_netphone_ctrl_t;

// The list of type 0 (control) or 1 (upgrade and log), created empty on the
// first call; NULL for another type.
qz_netphone_ctrl_t* qz_phone_mng_get(int nType);
// Releases the list of that type with its sessions; 0.
int qz_phone_mng_free(int nType);
// 0, or -1 for bad arguments or no memory. The session starts with its last
// time and connect time at now.
int qz_phone_add_session(const qz_netcomm_ctrl_t* pstCtrl, qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle);
// Removes every session with that handle; 0, or -1 for bad arguments.
int qz_phone_del_session(qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle);
// The first session with that handle, or NULL.
qz_netphone_session_t* qz_phone_get_session(qz_netphone_ctrl_t* pstList, qz_net_session_t* pHandle);

// A channel's parser: handles the whole frames the session holds and
// removes them; -1 when the stream can never be read on (the session ends).
typedef int (*qz_phone_parse_fn)(void* pCtx, qz_netphone_session_t* pstSession);
// Appends a received block to the session's buffer and runs the parser. A
// block longer than the free room is taken piece by piece (every frame fits
// the buffer, so parsing frees room), never dropped. 0, or -1 when the
// parser gives up or frees no room.
int qz_phone_session_feed(qz_netphone_session_t* pstSession, const QZ_U8* pu8Data, QZ_U32 u32DataLen,
                          qz_phone_parse_fn pfnParse, void* pCtx);
// Removes the first u32Len bytes held.
void qz_phone_session_consume(qz_netphone_session_t* pstSession, QZ_U32 u32Len);

// Builds one phone frame (version 1, dev_type 0, the unit's id, the next
// sequence number) and hands it to the owner with WRITE_DATA. Any thread.
// 0; -1 for a payload over QZ_VXRNET_PAYLOAD_MAX (refused, never cut), bad
// arguments, or when the owner's write fails.
int qz_phone_write_callback(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_U8 u8Command, const void* pData,
                            QZ_U32 u32DataLen);

// Asks the owner to arm the session's one-shot timer.
int qz_phone_set_timer(const qz_netcomm_ctrl_t* pstCtrl, void* pHandle, QZ_S64 s64Ms);
