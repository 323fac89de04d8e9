/*
 * Turns the two wire heads into bytes and back, field by field at fixed little-endian offsets, and
 * splits a message into datagrams. A sender packs the media head in front of its frame data and
 * passes both as one message to the cutter, which packs a message head for each chunk and gives
 * the pair to a callback. Nothing is kept between calls.
 */
#include "core/mediatrans/udp/udp_media_wire.h"
#include "util/misc/qz_bytes.h"

int qz_udp_msghead_pack(const msg_head_t* head, QZ_U8* out) {
    out[0] = head->version;
    out[1] = head->flag;
    out[2] = head->type_id;
    qz_put_le16(out + 3, head->length);
    qz_put_le16(out + 5, head->sequence);
    qz_put_le16(out + 7, head->package_id);
    return QZ_UDP_MSGHEAD_LEN;
}

int qz_udp_msghead_unpack(const QZ_U8* in, QZ_U32 len, msg_head_t* head) {
    // Bytes beyond the head are allowed, since they are the payload. The field values are not
    // judged here; that is left to the caller.
    if (in == nullptr || head == nullptr || len < QZ_UDP_MSGHEAD_LEN) return -1;
    head->version = in[0];
    head->flag = in[1];
    head->type_id = in[2];
    head->length = qz_get_le16(in + 3);
    head->sequence = qz_get_le16(in + 5);
    head->package_id = qz_get_le16(in + 7);
    return 0;
}

int qz_udp_mediahead_pack(const media_head_t* head, QZ_U8* out) {
    qz_put_le32(out + 0, head->encodetype);
    qz_put_le32(out + 4, head->framelen);
    qz_put_le32(out + 8, head->resolution);
    qz_put_le32(out + 12, head->fps);
    qz_put_le64(out + 16, head->pts);
    qz_put_le32(out + 24, head->u32Gop);
    qz_put_le32(out + 28, head->u32FrameOfGop);
    qz_put_le32(out + 32, head->u32GopSeq);
    return QZ_UDP_MEDIAHEAD_LEN;
}

int qz_udp_mediahead_unpack(const QZ_U8* in, QZ_U32 len, media_head_t* head) {
    if (in == nullptr || head == nullptr || len < QZ_UDP_MEDIAHEAD_LEN) return -1;
    head->encodetype = qz_get_le32(in + 0);
    head->framelen = qz_get_le32(in + 4);
    head->resolution = qz_get_le32(in + 8);
    head->fps = qz_get_le32(in + 12);
    head->pts = qz_get_le64(in + 16);
    head->u32Gop = qz_get_le32(in + 24);
    head->u32FrameOfGop = qz_get_le32(in + 28);
    head->u32GopSeq = qz_get_le32(in + 32);
    return 0;
}

// A message of 3000 bytes gives (3000 + 1462) / 1463 = 3 datagrams with chunks of 1463, 1463 and
// 74 bytes and flags 0x80, 0 and 0x40. A message that fits one datagram carries both bits, 0xC0.
QZ_U32 qz_udp_media_cut(const QZ_U8* msg, QZ_U32 msgLen, QZ_U8 typeId, QZ_U16 sequence, qz_udp_dgram_emit emit,
                        void* user) {
    if (msg == nullptr || emit == nullptr) return 0;
    QZ_U32 count = qz_udp_media_dgram_count(msgLen);
    for (QZ_U32 k = 0; k < count; k++) {
        QZ_U32 off = k * QZ_UDP_CHUNK_MAX;
        QZ_U32 chunk = msgLen - off < QZ_UDP_CHUNK_MAX ? msgLen - off : QZ_UDP_CHUNK_MAX;
        msg_head_t h;
        h.version = QZ_UDP_MSG_VERSION;
        h.flag = static_cast<QZ_U8>((k == 0 ? QZ_UDP_FLAG_START : 0) | (k + 1 == count ? QZ_UDP_FLAG_FINAL : 0));
        h.type_id = typeId;
        h.length = static_cast<QZ_U16>(QZ_UDP_MSGHEAD_LEN + chunk);
        h.sequence = sequence;
        h.package_id = static_cast<QZ_U16>(k);
        // This buffer is gone after each round, so emit must copy or send the head before it
        // returns.
        QZ_U8 head[QZ_UDP_MSGHEAD_LEN];
        qz_udp_msghead_pack(&h, head);
        emit(head, msg + off, chunk, user);
    }
    return count;
}
