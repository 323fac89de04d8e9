// Wire format of the unit-to-unit media transfer on UDP 40004: the 9-byte
// message head of every datagram, the 36-byte media head at the start of
// every frame, and the rule that cuts a frame into datagrams.
#pragma once

#include "util/qz_types.h"

#define QZ_UDP_MEDIA_PORT 40004
#define QZ_UDP_MSGHEAD_LEN 9
#define QZ_UDP_MEDIAHEAD_LEN 36
// First datagram of a frame: message head + media head, then frame data.
#define QZ_UDP_START_HEAD_LEN (QZ_UDP_MSGHEAD_LEN + QZ_UDP_MEDIAHEAD_LEN)
#define QZ_UDP_CHUNK_MAX 1463
#define QZ_UDP_DGRAM_MAX (QZ_UDP_MSGHEAD_LEN + QZ_UDP_CHUNK_MAX)
#define QZ_UDP_MSG_VERSION 1

// Bits of msg_head_t.flag.
#define QZ_UDP_FLAG_START 0x80
#define QZ_UDP_FLAG_FINAL 0x40

// msg_head_t.type_id
#define QZ_UDP_TYPE_VIDEO 1
#define QZ_UDP_TYPE_AUDIO 2

typedef enum {
    MEDIA_STREAM_H264 = 0,
    MEDIA_STREAM_AAC = 1,
    MEDIA_STREAM_H265 = 2,
} media_encodetype_e;

// In memory exactly as on the wire (little-endian target); code that reads
// or writes datagrams goes through the pack/unpack functions below.
typedef struct __attribute__((packed)) media_head_s {
    QZ_U32 encodetype;  // media_encodetype_e
    QZ_U32 framelen;
    QZ_U32 resolution;  // transmitter: frame-type byte of the encoded frame
    QZ_U32 fps;
    QZ_U64 pts;  // microseconds
    QZ_U32 u32Gop;
    QZ_U32 u32FrameOfGop;
    QZ_U32 u32GopSeq;
} media_head_t;
static_assert(sizeof(media_head_t) == QZ_UDP_MEDIAHEAD_LEN, "media_head_t is 36 bytes on the wire");

typedef struct __attribute__((packed)) msg_head_s {
    QZ_U8 version;  // always 1
    QZ_U8 flag;     // QZ_UDP_FLAG_START | QZ_UDP_FLAG_FINAL, other bits zero
    QZ_U8 type_id;  // QZ_UDP_TYPE_VIDEO or QZ_UDP_TYPE_AUDIO
    QZ_U16 length;  // whole datagram, this head included
    QZ_U16 sequence;  // frame number, the same in every datagram of a frame
    QZ_U16 package_id;  // datagram index within the frame, from 0
} msg_head_t;
static_assert(sizeof(msg_head_t) == QZ_UDP_MSGHEAD_LEN, "msg_head_t is 9 bytes on the wire");

// Writes the 9 bytes at out; returns 9.
int qz_udp_msghead_pack(const msg_head_t* head, QZ_U8* out);
// 0, or -1 when fewer than 9 bytes are given.
int qz_udp_msghead_unpack(const QZ_U8* in, QZ_U32 len, msg_head_t* head);
// Writes the 36 bytes at out; returns 36.
int qz_udp_mediahead_pack(const media_head_t* head, QZ_U8* out);
// 0, or -1 when fewer than 36 bytes are given.
int qz_udp_mediahead_unpack(const QZ_U8* in, QZ_U32 len, media_head_t* head);

// One datagram: its 9-byte head and its chunk of the message, to be sent
// back to back (the chunk points into the caller's message: no copy).
typedef int (*qz_udp_dgram_emit)(const QZ_U8* head, const QZ_U8* chunk, QZ_U32 chunkLen, void* user);

// Cuts the message (media head + frame bytes, msgLen bytes at msg) into
// chunks of at most 1463 bytes and hands each, with its head, to emit in
// order. Returns the number of datagrams, 0 for an empty message.
QZ_U32 qz_udp_media_cut(const QZ_U8* msg, QZ_U32 msgLen, QZ_U8 typeId, QZ_U16 sequence, qz_udp_dgram_emit emit,
                        void* user);

// Number of datagrams a message of msgLen bytes takes.
static inline QZ_U32 qz_udp_media_dgram_count(QZ_U32 msgLen) {
    return (msgLen + QZ_UDP_CHUNK_MAX - 1) / QZ_UDP_CHUNK_MAX;
}
