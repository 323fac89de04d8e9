// The receiver's notices to the MCU and the PC tool, and the two fields of
// its display state that the link manager and network configuration feed
// (logged in to a transmitter, br0 up). No thread; callable from any.
#pragma once

#include "util/qz_types.h"

#if QZ_BUILD_RX
// 1 while logged in to a transmitter over the peer link.
void qz_uart_mng_set_loginstatus(QZ_U8 u8Value);
QZ_U8 qz_uart_mng_get_loginstatus(void);
// The bridge interface state network configuration reports (1 up).
void qz_uart_mng_set_br0status(QZ_U8 u8Value);
QZ_U8 qz_uart_mng_get_br0status(void);
// The channel list (a 104-byte channel parameter record) to the MCU
// (SET_CHANNEL_LIST_CMD); 0 or -1.
int qz_uart_set_mcu_chnList(const void* pstChnList, QZ_U32 u32Len);
// A channel scan as the radio module reported it to the MCU
// (GET_CHANNEL_SCAN_CMD); 0 or -1.
int qz_sysmnguart_set_chnscan(const void* pData, QZ_U32 u32Len);
// The radio module's verdict on the PC tool's network name, one byte, to
// the USB port (PC_PAIR_CMD); 0.
int qz_sysmnguart_pc_pair_res(int nStatus);
#endif
