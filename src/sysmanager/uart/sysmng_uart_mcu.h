// The front-panel MCU's commands (port type 0): one table of command ->
// handler, the smallest payload it reads and the check a payload must pass
// first ("param error!" otherwise). Handlers change the parameter
// store, the radio and the media engine; a failed request gets no answer.
// Runs on the UART reader thread.
#pragma once

#include "sys/uart/qz_uart_cmd.h"
#include "util/qz_types.h"

// The MCU table; 0 whatever the handler did, except -1 when the
// acknowledgement of the default configuration cannot be followed up.
int qz_uart_mng_mcu(QZ_U8 u8Type, QZ_UART_CMD_T enCmd, const QZ_U8* pData, QZ_U32 u32Len);
