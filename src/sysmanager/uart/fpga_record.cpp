/*
 * Converts between qz_fpga_info_t and the byte record, in both directions with the same offsets
 * and the same running sums. Packing fills the data bytes first and sums them where they lie;
 * unpacking checks size, tag, count and sums in that order and only then writes the result.
 */
#include "sysmanager/uart/fpga_record.h"

namespace {

const QZ_U8 kTag[2] = {0x55, 0xAA};
const QZ_U32 kDataAt = 4;
// 4 + 7 = 11, so the two sums fill bytes 11 and 12 of the 13.
const QZ_U32 kSumAt = kDataAt + QZ_FPGA_RECORD_DATA_LEN;

}  // namespace

void qz_fpga_record_sums(const QZ_U8* pData, QZ_U32 u32Count, QZ_U8* pu8H, QZ_U8* pu8L) {
    QZ_U8 h = 0;
    QZ_U8 l = 0;
    for (QZ_U32 i = 0; i < u32Count; ++i) {
        h = static_cast<QZ_U8>(h + pData[i]);
        // Adding the updated h makes l depend on byte order: 1, 2, 3 gives h = 6, l = 10, while 3,
        // 2, 1 gives h = 6, l = 14.
        l = static_cast<QZ_U8>(l + h);
    }
    if (pu8H != nullptr) *pu8H = h;
    if (pu8L != nullptr) *pu8L = l;
}

int qz_fpga_record_pack(const qz_fpga_info_t* pstInfo, QZ_U8* pOut, QZ_U32 u32OutLen) {
    if (pstInfo == nullptr || pOut == nullptr || u32OutLen < QZ_FPGA_RECORD_LEN) return -1;
    pOut[0] = kTag[0];
    pOut[1] = kTag[1];
    pOut[2] = 0;
    pOut[3] = QZ_FPGA_RECORD_DATA_LEN;
    // High byte first: 1920 is 0x0780 and goes out as 0x07, 0x80.
    pOut[4] = static_cast<QZ_U8>(pstInfo->u32Width >> 8);
    pOut[5] = static_cast<QZ_U8>(pstInfo->u32Width);
    pOut[6] = static_cast<QZ_U8>(pstInfo->u32Height >> 8);
    pOut[7] = static_cast<QZ_U8>(pstInfo->u32Height);
    pOut[8] = static_cast<QZ_U8>(pstInfo->u32Framerate);
    pOut[9] = static_cast<QZ_U8>(pstInfo->u32Interlaced);
    pOut[10] = static_cast<QZ_U8>(pstInfo->u32Status);
    qz_fpga_record_sums(pOut + kDataAt, QZ_FPGA_RECORD_DATA_LEN, &pOut[kSumAt], &pOut[kSumAt + 1]);
    return QZ_FPGA_RECORD_LEN;
}

int qz_fpga_record_unpack(const QZ_U8* pRec, QZ_U32 u32Len, qz_fpga_info_t* pstInfo) {
    // The length is tested before a byte is read, so the fixed offsets below stay inside the
    // record.
    if (pRec == nullptr || pstInfo == nullptr || u32Len != QZ_FPGA_RECORD_LEN) return QZ_FPGA_REC_BAD_SIZE;
    if (pRec[0] != kTag[0] || pRec[1] != kTag[1]) return QZ_FPGA_REC_BAD_TAG;
    if (pRec[3] != QZ_FPGA_RECORD_DATA_LEN) return QZ_FPGA_REC_BAD_COUNT;
    QZ_U8 h = 0;
    QZ_U8 l = 0;
    qz_fpga_record_sums(pRec + kDataAt, QZ_FPGA_RECORD_DATA_LEN, &h, &l);
    if (pRec[kSumAt] != h || pRec[kSumAt + 1] != l) return QZ_FPGA_REC_BAD_SUM;
    pstInfo->u32Width = static_cast<QZ_U32>(pRec[4] << 8 | pRec[5]);
    pstInfo->u32Height = static_cast<QZ_U32>(pRec[6] << 8 | pRec[7]);
    pstInfo->u32Framerate = pRec[8];
    pstInfo->u32Interlaced = pRec[9];
    pstInfo->u32Status = pRec[10];
    return QZ_FPGA_REC_OK;
}
