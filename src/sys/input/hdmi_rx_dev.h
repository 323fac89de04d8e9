// The driver of the IT6801FN HDMI receiver: its device and the five requests
// input detection makes, each filling one int. On a host build the device
// is a regular file under the unit root and the requests are answered from
// the HDMI input state file ("/var/hdmi_input"), whose "fail" key makes
// chosen requests fail.
#pragma once

#define HDMI_CTL_DEV "/dev/hdmi_it6801fn"

enum {
    HDMI_IOCTL_CMD_GET_FRAMERATE = 256,    // frames or fields per second
    HDMI_IOCTL_CMD_GET_FRAME_WIDTH = 257,  // active width
    HDMI_IOCTL_CMD_GET_FRAME_HIGTH = 258,  // active height, field height when interlaced
    HDMI_IOCTL_CMD_GET_HDMI_STATE = 259,   // 1 = signal present
    HDMI_IOCTL_CMD_GET_INTERLACED = 260,   // 1 interlaced, 0 progressive
};

// Opens the device read-write; the descriptor, or -1.
int qz_hdmi_rx_open(void);
// One request; 0 with *pnValue set, or the driver's failing result.
int qz_hdmi_rx_request(int nFd, unsigned long ulRequest, int* pnValue);
int qz_hdmi_rx_close(int nFd);
