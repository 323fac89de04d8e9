// Command numbers carried in UART frames, on the MCU line, the PC-tool line
// and during an MCU upgrade. One number can mean different things on
// different lines (80 is the MCU's default configuration and the PC tool's
// device-information request); a reply uses the request's number.
#pragma once

typedef enum {
    // MCU line
    SET_DEFAULT_CONFIG_CMD = 0x50,   // SoC -> MCU until acknowledged; MCU -> SoC as the acknowledgement
    REPORT_DISPLAY_INFO_CMD = 0x51,  // SoC -> MCU each second after the acknowledgement
    SET_PAIR_CMD = 0x52,
    SET_PIAR_STATUS_CMD = 0x53,
    SET_CHANNEL_CMD = 0x54,
    SET_LANGUAGE_CMD = 0x55,
    SET_SCENE_MODE_CMD = 0x56,  // transmitter only
    SET_DEFAULT_CMD = 0x57,
    SET_RESET_CMD = 0x58,  // declared, not used
    GET_CHANNEL_SCAN_CMD = 0x59,  // receiver
    SET_OSD_ONOFF_CMD = 0x5A,     // receiver only
    SET_CHANNEL_LIST_CMD = 0x5B,
    SET_LOW_POWER_CMD = 0x5C,
    GET_VERSION_CMD = 0x5D,
    WIFI_ERR_WARNING_CMD = 0x5E,
    GET_WIFI_PASSWD_CMD = 0x5F,
    SET_VENC_MODE_CMD = 0x60,     // transmitter only
    SET_HARDWARE_VERSION = 0x61,  // SoC -> MCU empty (a question); MCU -> SoC one byte

    // PC-tool line
    GET_DEV_MSG_CMD = 0x50,
    TEST_POWER_CMD = 0x60,
    SET_AP_SSID = 0x61,
    PC_PAIR_CMD = 0x62,
    SET_COUNTRY_CH_CMD = 0x63,
    GET_COUNTRY_CH_CMD = 0x64,
    GET_AP_SSID = 0x65,
    SET_FAN_TYPE = 0x66,  // also forwarded SoC -> MCU
    SET_HARDWARE_VERSION_TYPE = 0x68,
    SET_logo_TYPE = 0x69,

    // MCU upgrade
    MCU_UPGRADE_EXIT = 0xA0,  // declared, not used
    MCU_UPGRADE_START = 0xA1,
    MCU_UPGRADE_SIZE = 0xA2,
    MCU_UPGRADE_FIRMWARE = 0xA3,
    MCU_UPGRADE_MCU_RESET = 0xA4,   // declared, not used
    MCU_UPGRADE_MCU_RESEND = 0xA5,  // declared, not used
    MCU_UPGRADE_STATUS_CMD = 0xA6,
    MCU_UPGRADE_VERSION_CMD = 0xA7,
} QZ_UART_CMD_T;

static_assert(sizeof(QZ_UART_CMD_T) == 4, "UART command enum is 4 bytes");
