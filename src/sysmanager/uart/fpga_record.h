// The FPGA's input record: 13 unframed bytes on the FPGA line.
//   0x55 0xAA, one byte not read, data count 7, width (2, big-endian),
//   height (2, big-endian, full frame), frame rate, interlaced flag,
//   status (1 = signal), sum h, sum of sums l
// h and l run over the data bytes: h = h + b, then l = l + h (mod 256).
#pragma once

#include "util/qz_types.h"

#define QZ_FPGA_RECORD_LEN 13
#define QZ_FPGA_RECORD_DATA_LEN 7

typedef struct _qz_fpga_info {
    QZ_U32 u32Width;
    QZ_U32 u32Height;
    QZ_U32 u32Framerate;
    QZ_U32 u32Interlaced;
    QZ_U32 u32Status;
} qz_fpga_info_t;

// Why a record was refused.
typedef enum {
    QZ_FPGA_REC_OK = 0,
    QZ_FPGA_REC_BAD_SIZE = -1,   // not 13 bytes
    QZ_FPGA_REC_BAD_TAG = -2,    // not starting 0x55 0xAA
    QZ_FPGA_REC_BAD_COUNT = -3,  // a data count other than 7 would run the sums past the data
    QZ_FPGA_REC_BAD_SUM = -4,
} QZ_FPGA_REC_RESULT_T;

// h and l over u32Count bytes.
void qz_fpga_record_sums(const QZ_U8* pData, QZ_U32 u32Count, QZ_U8* pu8H, QZ_U8* pu8L);
// Writes the 13 bytes; values wider than their field are cut. 13, or -1 for
// a NULL argument or a buffer under 13 bytes.
int qz_fpga_record_pack(const qz_fpga_info_t* pstInfo, QZ_U8* pOut, QZ_U32 u32OutLen);
// Decodes a record; QZ_FPGA_REC_OK, or why it was refused (pstInfo untouched).
int qz_fpga_record_unpack(const QZ_U8* pRec, QZ_U32 u32Len, qz_fpga_info_t* pstInfo);
