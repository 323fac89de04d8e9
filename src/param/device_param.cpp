/*
 * Ties the device record to its JSON form and to one file store, and supplies the record's
 * built-in values. The table constructor pairs each JSON key with the address of a field in one
 * record, so the same table serves for writing and for reading. kDesc gives the store its file
 * paths, group slots, log texts and the defaults function. The init, reload, get and set functions
 * all go through the single object returned by store(), so they share its state. TX and RX builds
 * differ in some keys and defaults.
 */
#include "param/device_param.h"

#include <cstddef>
#include <cstring>

#include "param/param_store.h"

namespace {

const char* const kLog = "sys.device_param";

// Rows are channels, columns are fields. The columns must keep the order of fields[] in the table
// constructor, which pairs the two by index alone; swapping two keys here would file one setting
// under the other's name.
const char* const kVideoKeys[3][8] = {
    {"chn0_video_encode_type", "chn0_resolution", "chn0_frame_rate", "chn0_bit_rate", "chn0_rc_mode",
     "chn0_quality_level", "chn0_gop", "chn0_qos_flag"},
    {"chn1_video_encode_type", "chn1_resolution", "chn1_frame_rate", "chn1_bit_rate", "chn1_rc_mode",
     "chn1_quality_level", "chn1_gop", "chn1_qos_flag"},
    {"chn2_video_encode_type", "chn2_resolution", "chn2_frame_rate", "chn2_bit_rate", "chn2_rc_mode",
     "chn2_quality_level", "chn2_gop", "chn2_qos_flag"},
};

#ifdef QZ_BUILD_TX
#define QZ_DEVICE_DEF_IP "192.168.218.10"
#else
#define QZ_DEVICE_DEF_IP "192.168.218.20"
#endif

// Sets the eight fields that the JSON table lists for a channel. Only resolution, frame rate, bit
// rate and gop vary between the default channels; the rest are the same for all three.
void set_video(qz_param_videoinfo_t* v, int res, int fps, int bitrate, int gop) {
    v->emEncType = EM_PARAM_H264;
    v->emResolution = static_cast<QZ_PARAM_VIDEO_RESOLUTION_T>(res);
    v->nFrameRate = fps;
    v->nBitRate = bitrate;
    v->emRcMode = EM_PARAM_CBR;
    v->emQualityLevel = EM_PARAM_AUTO;
    v->nGop = gop;
    v->nQosFlag = 0;
}

// The field must be a char array, since sizeof of a pointer would give the pointer's size and not
// the capacity. Longer text is cut but still terminated: a 32-byte name takes at most 31
// characters.
#define COPY(field, text) snprintf((field), sizeof(field), "%s", (text))

// Each slot ties a command type to the place and size of its group inside the record. The offset
// comes from the member and the size from the type, so a member whose type changes needs both
// updated.
const qz_param_group_slot kSlots[] = {
    {EM_AVCODEC_INFO, offsetof(qz_param_deviceinfos_t, avcodec_param), sizeof(qz_param_avcodec_info_t),
     "bad parameter, avcodec info!"},
    {EM_DEBUG_PARAM_INFO, offsetof(qz_param_deviceinfos_t, debug_param), sizeof(qz_param_debug_info_t),
     "bad parameter, debug param info!"},
    {EM_WIRELESS_WORK_PARAM_INFO, offsetof(qz_param_deviceinfos_t, wireless_network_param),
     sizeof(qz_param_wireless_net_t), "bad parameter, wireless param info!"},
    {EM_VERSION_PARAM_INFO, offsetof(qz_param_deviceinfos_t, version_param), sizeof(qz_param_versioninfo_t),
     "bad parameter, version param info!"},
};

// Values are matched to the descriptor's fields by position, so the order matters, above all among
// the neighbouring message strings, where a swap would still compile. The slot count is computed,
// so a new row in kSlots needs no change here.
const qz_param_store_desc<qz_param_deviceinfos_t> kDesc = {
    kLog,
    QZ_DEVICE_PARAM_FILE,
    QZ_DEVICE_PARAM_BAK_FILE,
    "already inited!",
    "file:%s exist!!!!",
    "file:%s not exist!!!!",
    "default dev param !!!!",
    "bad paramerter!",
    "device_param type no exist\n",
    kSlots,
    sizeof(kSlots) / sizeof(kSlots[0]),
    qz_device_param_defaults,
};

using DeviceStore = qz_param_file_store<qz_param_deviceinfos_t, qz_device_param_table>;

// The store is built on the first call and lives until the program exits. C++ makes that first
// construction happen once even if several threads arrive together.
DeviceStore& store() {
    static DeviceStore s(kDesc);
    return s;
}

}  // namespace

// Stores addresses inside *r, so the record must outlive the table and stay where it is. top_ also
// points at the sibling arrays of this object, which is why the class forbids copying. The arrays
// have fixed sizes: avcodec_ needs 3 * 8 video entries, 5 more and the end mark, exactly 30.
qz_device_param_table::qz_device_param_table(qz_param_deviceinfos_t* r) {
    json_data_elem_s* e = avcodec_;
    for (int c = 0; c < 3; ++c) {
        qz_param_videoinfo_t* v = &r->avcodec_param.astVideoParam[c];
        void* fields[8] = {&v->emEncType, &v->emResolution, &v->nFrameRate,     &v->nBitRate,
                           &v->emRcMode,  &v->emQualityLevel, &v->nGop, &v->nQosFlag};
        // The shared index f joins key and field. For c = 1 and f = 2, "chn1_frame_rate" is bound
        // to astVideoParam[1].nFrameRate and lands in avcodec_[10].
        for (int f = 0; f < 8; ++f) *e++ = qz_json_elem_int(kVideoKeys[c][f], fields[f]);
    }
    qz_param_audioinfo_t* a = &r->avcodec_param.stAudioParam;
    *e++ = qz_json_elem_int("audio_encode_type", &a->emEncType);
    *e++ = qz_json_elem_int("audio_bit_width", &a->nBitWidth);
    *e++ = qz_json_elem_int("audio_sample_rate", &a->emSampleRate);
    *e++ = qz_json_elem_int("audio_sound_mode", &a->emAudioMode);
    *e++ = qz_json_elem_int("media_send_type", &r->avcodec_param.emStreamSendType);
    *e = qz_json_elem_end();

    qz_param_wireless_net_t* w = &r->wireless_network_param;
    e = wireless_;
    *e++ = qz_json_elem_int("ipmode", &w->nIpMode);
    *e++ = qz_json_elem_str("ip", w->stuStaticIp.strIpAddr);
    *e++ = qz_json_elem_str("subnetmask", w->stuStaticIp.strSubnetMask);
    *e++ = qz_json_elem_str("defaultgateway", w->stuStaticIp.strDefaultGateway);
    *e++ = qz_json_elem_int("wifi_channel", &w->nWifiChannel);
    *e = qz_json_elem_end();

    qz_param_debug_info_t* d = &r->debug_param;
    // The RX build fills all 7 places, end mark included; a TX build uses 5. A new key for RX
    // needs a larger debug_ array in the header.
    e = debug_;
    *e++ = qz_json_elem_int("networkmode", &d->nNetworkMode);
    *e++ = qz_json_elem_str("dev_mode", d->szDevMode);
#ifdef QZ_BUILD_RX
    *e++ = qz_json_elem_int("LostFrame_onoff", &d->nLostFrameOnOff);
    *e++ = qz_json_elem_int("LostFrame_tm", &d->nLostFrameTm);
#endif
    *e++ = qz_json_elem_int("LostFrame_mode", &d->nLostFrameMode);
    *e++ = qz_json_elem_int("clearLastFrame", &d->nClearLastFrame);
    *e = qz_json_elem_end();

    qz_param_versioninfo_t* v = &r->version_param;
    // "dev_mode" also occurs in the debug table. The two don't clash, because keys are looked up
    // only within the table of their own JSON object.
    e = version_;
    *e++ = qz_json_elem_str("dev_mode", v->szDevMode);
    *e++ = qz_json_elem_str("dev_version", v->szDevVersion);
#ifdef QZ_BUILD_RX
    *e++ = qz_json_elem_str("logo_version", v->szLogoVersion);
#endif
    *e++ = qz_json_elem_str("hiapp_version", v->szAppVersion);
    *e++ = qz_json_elem_str("wifiapp_version", v->szWifiAppVersion);
    *e++ = qz_json_elem_str("mcu_version", v->szMcuVersion);
    *e++ = qz_json_elem_str("kernel_version", v->szKernelVersion);
    *e++ = qz_json_elem_str("hardware_version", v->szHardWareVersion);
    *e = qz_json_elem_end();

    // Each group takes two entries, a type string and the nested object. The sub-tables are
    // referred to by address and must each have an end mark before the table is walked.
    e = top_;
    *e++ = qz_json_elem_str("avcodec_type", r->avcodec_param_name);
    *e++ = qz_json_elem_obj("avcodec_param", avcodec_);
    *e++ = qz_json_elem_str("wireless_network_type", r->wireless_network_param_name);
    *e++ = qz_json_elem_obj("wireless_network_param", wireless_);
    *e++ = qz_json_elem_str("debug_param_type", r->debug_param_name);
    *e++ = qz_json_elem_obj("debug_param", debug_);
    *e++ = qz_json_elem_str("version_param_type", r->version_param_name);
    *e++ = qz_json_elem_obj("version_param", version_);
    *e = qz_json_elem_end();
}

void qz_device_param_defaults(qz_param_deviceinfos_t* r) {
    // Clearing first gives every field not set below a known value: in a TX build the logo version
    // stays empty and the lost-frame switch and time stay 0.
    memset(r, 0, sizeof(*r));
    // param_path has no entry in the JSON table, so it exists only in memory.
    COPY(r->param_path, QZ_DEVICE_PARAM_FILE);
    COPY(r->avcodec_param_name, "avcodec_info");
    COPY(r->wireless_network_param_name, "wirelessnetwork_info");
    COPY(r->debug_param_name, "debugparam_info");
    COPY(r->version_param_name, "versioninfo_info");

    qz_param_avcodec_info_t* av = &r->avcodec_param;
    // The arguments are resolution, frame rate, bit rate and gop. In all three channels gop equals
    // the frame rate, so a group of pictures spans one second, for example 60 frames at 60 per
    // second.
    set_video(&av->astVideoParam[0], EM_PARAM_1080P, 60, 8000, 60);
    set_video(&av->astVideoParam[1], EM_PARAM_1080P, 30, 3000, 30);
    set_video(&av->astVideoParam[2], EM_PARAM_720P, 60, 1024, 60);
    av->stAudioParam.emEncType = EM_PARAM_AAC;
    av->stAudioParam.nBitWidth = 8;
    av->stAudioParam.emSampleRate = EM_PARAM_SAMPLE_RATE_44100;
    av->stAudioParam.emAudioMode = EM_PARAM_AUDIO_STEREO;
    av->emStreamSendType = EM_PARAM_UNICAST_UDP;

    qz_param_wireless_net_t* w = &r->wireless_network_param;
    w->nIpMode = 0;
    COPY(w->stuStaticIp.strIpAddr, QZ_DEVICE_DEF_IP);
    COPY(w->stuStaticIp.strSubnetMask, "255.255.255.0");
    COPY(w->stuStaticIp.strDefaultGateway, "192.168.218.1");
    w->nWifiChannel = 36;

    qz_param_debug_info_t* d = &r->debug_param;
#ifdef QZ_BUILD_TX
    d->nNetworkMode = 0;
    COPY(d->szDevMode, "M47f_tx");
#else
    d->nNetworkMode = 1;
    COPY(d->szDevMode, "M47f_rx");
    d->nLostFrameOnOff = 1;
    d->nLostFrameTm = 250;
#endif
    d->nLostFrameMode = 0;
    d->nClearLastFrame = 1;

    qz_param_versioninfo_t* v = &r->version_param;
#ifdef QZ_BUILD_TX
    COPY(v->szDevMode, "ZEZ_E_TX");
    COPY(v->szDevVersion, "v1.0.0.0");
#else
    COPY(v->szDevMode, "ZEZ_E_RX");
    COPY(v->szDevVersion, "v0.0.0.1");
    COPY(v->szLogoVersion, "v1.0.0.0");
#endif
    COPY(v->szAppVersion, "v1.0.0.0");
    COPY(v->szWifiAppVersion, "v1.0.0.0");
    COPY(v->szMcuVersion, "v1.0.0.0");
    COPY(v->szKernelVersion, "v4.9.37.0");
    COPY(v->szHardWareVersion, "v1.0.0.1");
}

int qz_device_param_init(void) {
    return store().init();
}

int qz_device_param_reload(void) {
    return store().reload();
}

// emType should be one of the four types in kSlots. The length is passed by pointer here but by
// value in the set function.
int qz_device_param_get(QZ_PARAM_CMDTYPE_T emType, void* pParamInfo, int* u32InfoLen) {
    return store().get(emType, pParamInfo, u32InfoLen);
}

int qz_device_param_set(QZ_PARAM_CMDTYPE_T emType, const void* pParamInfo, QZ_U32 u32InfoLen) {
    return store().set(emType, pParamInfo, u32InfoLen);
}
