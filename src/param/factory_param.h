// The factory file "factoryParam.json": user, channel list, paired peers,
// device identity and SSID records (groups 1 to 5).
#pragma once

#include "param/json_transfer.h"
#include "param/qz_param.h"

#define QZ_FACTORY_PARAM_FILE "/tmp/cfgfs/param/factoryParam.json"
#define QZ_FACTORY_PARAM_BAK_FILE "/opt/factoryParam_bak.json"

// The factory file record; its mutex is held by the store beside it.
typedef struct _qz_param_factory_infos {
    char param_path[128];
    char user_param_name[32];
    qz_param_userinfo_t user_param;
    char channel_param_name[32];
    qz_param_chnlinfo_t channel_param;
    char connect_relation_param_name[32];
    qz_param_connected_relation_t connect_relation_param;
    char dev_param_name[32];
    qz_param_factory_info_t dev_param;
    char ssid_param_name[32];
    qz_param_ssidinfo_t ssid_param;
} qz_param_factory_infos_t;

// The element tables of the factory file, bound to one record.
class qz_factory_param_table {
public:
    explicit qz_factory_param_table(qz_param_factory_infos_t* rec);
    qz_factory_param_table(const qz_factory_param_table&) = delete;
    qz_factory_param_table& operator=(const qz_factory_param_table&) = delete;
    const json_data_elem_s* root() const { return top_; }

private:
    json_data_elem_s top_[11];
    json_data_elem_s user_[5];
    json_data_elem_s channel_[4];
    json_array_data_s channelList_;
    json_data_elem_s relation_[12];
    json_data_elem_s dev_[5];
    json_data_elem_s ssid_[5];
};

// The compiled defaults of this build.
void qz_factory_param_defaults(qz_param_factory_infos_t* rec);

int qz_factory_param_init(void);
int qz_factory_param_reload(void);
int qz_factory_param_get(QZ_PARAM_CMDTYPE_T emType, void* pParamInfo, int* u32InfoLen);
int qz_factory_param_set(QZ_PARAM_CMDTYPE_T emType, const void* pParamInfo, QZ_U32 u32InfoLen);
