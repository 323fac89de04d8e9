// The device file "devParam.json": codec settings, wireless network, debug
// and version records (groups 0, 6, 7, 8).
#pragma once

#include "param/json_transfer.h"
#include "param/qz_param.h"

#define QZ_DEVICE_PARAM_FILE "/tmp/cfgfs/param/devParam.json"
#define QZ_DEVICE_PARAM_BAK_FILE "/tmp/cfgfs/param/devParam_bak.json"

// The device file record; its mutex is held by the store beside it.
typedef struct _qz_param_deviceinfos {
    char param_path[128];
    char avcodec_param_name[32];
    qz_param_avcodec_info_t avcodec_param;
    char wireless_network_param_name[32];
    qz_param_wireless_net_t wireless_network_param;
    char debug_param_name[32];
    qz_param_debug_info_t debug_param;
    char version_param_name[32];
    qz_param_versioninfo_t version_param;
} qz_param_deviceinfos_t;

// The element tables of the device file, bound to one record.
class qz_device_param_table {
public:
    explicit qz_device_param_table(qz_param_deviceinfos_t* rec);
    qz_device_param_table(const qz_device_param_table&) = delete;
    qz_device_param_table& operator=(const qz_device_param_table&) = delete;
    const json_data_elem_s* root() const { return top_; }

private:
    json_data_elem_s top_[9];
    json_data_elem_s avcodec_[30];
    json_data_elem_s wireless_[6];
    json_data_elem_s debug_[7];
    json_data_elem_s version_[9];
};

// The compiled defaults of this build.
void qz_device_param_defaults(qz_param_deviceinfos_t* rec);

int qz_device_param_init(void);
int qz_device_param_reload(void);
int qz_device_param_get(QZ_PARAM_CMDTYPE_T emType, void* pParamInfo, int* u32InfoLen);
int qz_device_param_set(QZ_PARAM_CMDTYPE_T emType, const void* pParamInfo, QZ_U32 u32InfoLen);
