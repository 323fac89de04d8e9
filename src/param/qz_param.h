// Parameter store: the unit's settings by parameter group, kept in the
// device and factory JSON files. Several groups differ between the
// transmitter and receiver builds, so every user is built for one role
// (QZ_BUILD_TX or QZ_BUILD_RX, set by the qz_param_tx / qz_param_rx
// libraries).
#pragma once

#include <mutex>

#include "param/boot_env.h"
#include "util/qz_types.h"

#if defined(QZ_BUILD_TX) == defined(QZ_BUILD_RX)
#error "the parameter records differ per role: build with exactly one of QZ_BUILD_TX or QZ_BUILD_RX"
#endif

typedef enum _QZ_PARAM_FILETYPE : QZ_S32 {
    EM_DEVICE_FILE_PARAM = 0,
    EM_FACTORY_FILE_PARAM = 1,
} QZ_PARAM_FILETYPE_T;

typedef enum _QZ_PARAM_CMDTYPE : QZ_S32 {
    EM_AVCODEC_INFO = 0,
    EM_USER_PARAM_INFO = 1,
    EM_CONNECT_RELATION_PARAM_INFO = 2,
    EM_FACTORY_DEV_PARAM_INFO = 3,
    EM_SSID_PARAM_INFO = 4,
    EM_CHANNEL_PARAM_INFO = 5,
    EM_DEBUG_PARAM_INFO = 6,
    EM_WIRELESS_WORK_PARAM_INFO = 7,
    EM_VERSION_PARAM_INFO = 8,
} QZ_PARAM_CMDTYPE_T;

// Number of parameter groups; any group number from here on is unknown.
#define QZ_PARAM_GROUP_COUNT 9

// The enums below carry a fixed 32-bit underlying type: the values come from
// files and peers, and any 32-bit value must be representable.
typedef enum _QZ_PARAM_VIDEO_ENCTYPE : QZ_S32 {
    EM_PARAM_H264 = 1,
    EM_PARAM_H265 = 2,
} QZ_PARAM_VIDEO_ENCTYPE_T;

typedef enum _QZ_PARAM_VIDEO_RESOLUTION : QZ_S32 {
    EM_PARAM_1080P = 1,
    EM_PARAM_720P = 2,
    EM_PARAM_CIF = 3,
    EM_PARAM_800x600 = 4,
    EM_PARAM_720x576_P = 5,
    EM_PARAM_720x480_P = 6,
    EM_PARAM_1024x768 = 7,
    EM_PARAM_1280x800 = 8,
    EM_PARAM_1280x1024 = 9,
    EM_PARAM_1360x768 = 10,
    EM_PARAM_1366x768 = 11,
    EM_PARAM_1440x900 = 12,
    EM_PARAM_1600x1200 = 13,
    EM_PARAM_1680x1050 = 14,
    EM_PARAM_1080I = 15,
    EM_PARAM_720x480_I = 16,
    EM_PARAM_720x576_I = 17,
    EM_PARAM_640x480 = 18,
    EM_PARAM_1600x900 = 19,
} QZ_PARAM_VIDEO_RESOLUTION_T;

typedef enum _QZ_PARAM_VIDEO_RCMODE : QZ_S32 {
    EM_PARAM_CBR = 1,
    EM_PARAM_VBR = 2,
} QZ_PARAM_VIDEO_RCMODE_T;

typedef enum _QZ_PARAM_QUALITY_LEVEL : QZ_S32 {
    EM_PARAM_AUTO = 0,
    EM_PARAM_HIGH = 1,
    EM_PARAM_MIDDLE = 2,
    EM_PARAM_LOW = 3,
} QZ_PARAM_QUALITY_LEVEL_T;

typedef enum _QZ_PARAM_AUDIO_ENCTYPE : QZ_S32 {
    EM_PARAM_AAC = 1,
} QZ_PARAM_AUDIO_ENCTYPE_T;

typedef enum _QZ_PARAM_AUDIO_SAMPLERATE : QZ_S32 {
    EM_PARAM_SAMPLE_RATE_8000 = 1,
    EM_PARAM_SAMPLE_RATE_12000 = 2,
    EM_PARAM_SAMPLE_RATE_11025 = 3,
    EM_PARAM_SAMPLE_RATE_16000 = 4,
    EM_PARAM_SAMPLE_RATE_22050 = 5,
    EM_PARAM_SAMPLE_RATE_24000 = 6,
    EM_PARAM_SAMPLE_RATE_32000 = 7,
    EM_PARAM_SAMPLE_RATE_44100 = 8,
    EM_PARAM_SAMPLE_RATE_48000 = 9,
    EM_PARAM_SAMPLE_RATE_64000 = 10,
    EM_PARAM_SAMPLE_RATE_96000 = 11,
} QZ_PARAM_AUDIO_SAMPLERATE_T;

typedef enum _QZ_PARAM_AUDIO_MODE : QZ_S32 {
    EM_PARAM_AUDIO_STEREO = 1,
    EM_PARAM_AUDIO_MONO = 2,
} QZ_PARAM_AUDIO_MODE_T;

typedef enum _QZ_PARAM_MEDIA_SENDTYPE : QZ_S32 {
    EM_PARAM_MEDIA_SEND_AUTO = 0,
    EM_PARAM_UNICAST_UDP = 1,
    EM_PARAM_UNICAST_TCP = 2,
    EM_PARAM_MULTICAST = 3,
} QZ_PARAM_MEDIA_SENDTYPE_T;

typedef struct _qz_param_videoinfo {
    QZ_PARAM_VIDEO_ENCTYPE_T emEncType;
    QZ_PARAM_VIDEO_RESOLUTION_T emResolution;
    QZ_S32 nFrameRate;
    QZ_S32 nBitRate;
    QZ_PARAM_VIDEO_RCMODE_T emRcMode;
    QZ_PARAM_QUALITY_LEVEL_T emQualityLevel;
    QZ_S32 nGop;
    QZ_S32 nQosFlag;
} qz_param_videoinfo_t;

typedef struct _qz_param_audioinfo {
    QZ_PARAM_AUDIO_ENCTYPE_T emEncType;
    QZ_S32 nBitWidth;
    QZ_PARAM_AUDIO_SAMPLERATE_T emSampleRate;
    QZ_PARAM_AUDIO_MODE_T emAudioMode;
} qz_param_audioinfo_t;

// Group 0: main, sub and third video channel, audio, send type.
typedef struct _qz_param_avcodec_info {
    qz_param_videoinfo_t astVideoParam[3];
    qz_param_audioinfo_t stAudioParam;
    QZ_PARAM_MEDIA_SENDTYPE_T emStreamSendType;
} qz_param_avcodec_info_t;

typedef struct _qz_param_staticip {
    QZ_S8 strIpAddr[16];
    QZ_S8 strSubnetMask[16];
    QZ_S8 strDefaultGateway[16];
} qz_param_staticip_t;

// Group 7.
typedef struct _qz_param_wireless_net {
    QZ_S32 nIpMode;
    qz_param_staticip_t stuStaticIp;
    QZ_S32 nWifiChannel;
} qz_param_wireless_net_t;

// Group 6.
typedef struct _qz_param_debug_info {
    QZ_S32 nNetworkMode;
    QZ_S8 szDevMode[32];
#ifdef QZ_BUILD_RX
    QZ_S32 nLostFrameOnOff;
    QZ_S32 nLostFrameTm;
#endif
    QZ_S32 nLostFrameMode;
    QZ_S32 nClearLastFrame;
} qz_param_debug_info_t;

// Group 8.
typedef struct _qz_param_versioninfo {
    QZ_S8 szDevMode[12];
    QZ_S8 szDevVersion[12];
#ifdef QZ_BUILD_RX
    QZ_S8 szLogoVersion[12];
#endif
    QZ_S8 szAppVersion[12];
    QZ_S8 szWifiAppVersion[12];
    QZ_S8 szMcuVersion[12];
    QZ_S8 szKernelVersion[12];
    QZ_S8 szHardWareVersion[12];
} qz_param_versioninfo_t;

// Group 1.
typedef struct _qz_param_userinfo {
    QZ_S8 szName[16];
    QZ_S8 szPassword[16];
    QZ_S32 nLanguage;
    QZ_S32 nDefLanguage;
} qz_param_userinfo_t;

// Group 5.
typedef struct _qz_param_chnlinfo {
    QZ_S8 szCountry[4];
    QZ_S32 nChannelNum;
    QZ_S32 anChannellist[24];
} qz_param_chnlinfo_t;

// One paired peer.
typedef struct _qz_param_connectinfo {
    QZ_S8 szDevModel[32];
    QZ_S8 szDevId[32];
    QZ_S8 szIpAddr[16];
    QZ_S32 nPort;
} qz_param_connectinfo_t;

#ifdef QZ_BUILD_TX
#define QZ_PARAM_CONNECT_PEERS 2
#else
#define QZ_PARAM_CONNECT_PEERS 1
#endif

// Group 2.
typedef struct _qz_param_connected_relation {
    QZ_S32 nConnectMode;
    QZ_S32 nMaxConnectCount;
    QZ_S32 nConnectCount;
    qz_param_connectinfo_t stConnectInfo[QZ_PARAM_CONNECT_PEERS];
} qz_param_connected_relation_t;

// Group 3.
typedef struct _qz_param_factory_info {
    QZ_S8 szSn[32];
    QZ_S8 szDevId[32];
#ifdef QZ_BUILD_TX
    QZ_S8 szApIp[16];
#else
    QZ_S8 szTxIp[16];
    QZ_S8 szStaIp[16];
#endif
} qz_param_factory_info_t;

// Group 4.
typedef struct _qz_param_ssidinfo {
    QZ_S32 nAutoMode;
    QZ_S32 nEncryptType;
    QZ_S8 szSSID[32];
    QZ_S8 szPassword[32];
} qz_param_ssidinfo_t;

static_assert(sizeof(qz_param_videoinfo_t) == 32);
static_assert(sizeof(qz_param_audioinfo_t) == 16);
static_assert(sizeof(qz_param_avcodec_info_t) == 116);
static_assert(sizeof(qz_param_wireless_net_t) == 56);
static_assert(sizeof(qz_param_userinfo_t) == 40);
static_assert(sizeof(qz_param_chnlinfo_t) == 104);
static_assert(sizeof(qz_param_connectinfo_t) == 84);
static_assert(sizeof(qz_param_ssidinfo_t) == 72);
#ifdef QZ_BUILD_TX
static_assert(sizeof(qz_param_debug_info_t) == 44);
static_assert(sizeof(qz_param_versioninfo_t) == 84);
static_assert(sizeof(qz_param_connected_relation_t) == 180);
static_assert(sizeof(qz_param_factory_info_t) == 80);
#else
static_assert(sizeof(qz_param_debug_info_t) == 52);
static_assert(sizeof(qz_param_versioninfo_t) == 96);
static_assert(sizeof(qz_param_connected_relation_t) == 96);
static_assert(sizeof(qz_param_factory_info_t) == 96);
#endif

// Built-in credentials of the factory records: the values a unit leaves the
// factory with. Defined here once; nothing else spells them out.
#define QZ_PARAM_DEF_USER_NAME "user0"
#define QZ_PARAM_DEF_USER_PASSWORD "709382"
#define QZ_PARAM_DEF_SSID "velmorand-001"
#define QZ_PARAM_DEF_SSID_PASSWORD "40617293"
// Placeholder serial number of the factory record: a unit whose serial still
// reads this was never given one.
#define QZ_PARAM_DEF_SN "1234567"
// Placeholder device id of the factory record and of every pairing-relation
// entry; an entry holding it was never paired.
#define QZ_PARAM_DEF_DEVID "112233445566"
// The address the factory file gives every pairing entry: no receiver's.
#define QZ_PARAM_DEF_PEER_IP "192.168.9.2"

// Loads the device (0) or factory (1) file store once; later calls only log
// "already". Always 0.
int qz_param_init(QZ_PARAM_FILETYPE_T emFileType);
// Re-reads a file store from disk, as a fresh start of the program would
// (compiled defaults, then the main file, else its backup). 0, or -1 for an
// unknown file type.
int qz_param_reload(QZ_PARAM_FILETYPE_T emFileType);
// Copies a group's record into pParamInfo (which must hold the whole record)
// and stores the record size in *u32InfoLen. 0, or -1 for a NULL argument or
// an unknown group.
int qz_param_get(QZ_PARAM_CMDTYPE_T emType, void* pParamInfo, int* u32InfoLen);
// Stores a group; the file is rewritten only when the group changed (a store
// that was never initialised is loaded first). -1 only
// for a NULL buffer or a zero length: a wrong length or an unknown group is
// logged and refused but still gives 0, so callers that must know compare
// u32InfoLen with the record size themselves.
int qz_param_set(QZ_PARAM_CMDTYPE_T emType, const void* pParamInfo, QZ_U32 u32InfoLen);

// Serial number and device id of the factory record (group 3).
int qz_param_get_sn(QZ_U8* pu8Sn, QZ_U32 u32SnLen);
int qz_param_set_sn(const QZ_U8* pu8Sn, QZ_U32 u32SnLen);
int qz_param_set_devid(const QZ_U8* pu8DevId, QZ_U32 u32DevIdLen);

// Serialises a read-change-store of groups among the threads of one program
// (UART handlers, session-loop handlers): hold it from the first read to the
// last store, so no thread's update is lost between another's read and
// store. Recursive, so helpers that edit a group may nest; never hold it
// across a wait or a call into another module.
std::recursive_mutex& qz_param_edit_lock(void);
