/*
 * Ties the factory record to its JSON form and to one file store, and supplies the record's
 * built-in values. The table constructor binds JSON keys to fields of one record, including a
 * fixed-length channel array and a run of numbered keys for the peers. kDesc passes the paths,
 * group slots and defaults function to the store. The init, reload, get and set functions all use
 * the one object returned by store(). TX and RX builds keep different address fields in the device
 * group.
 */
#include "param/factory_param.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "param/param_store.h"

namespace {

const char* const kLog = "sys.factory_param";

// Works on char arrays only, as it takes the capacity from sizeof. Text that doesn't fit is cut,
// with the terminator kept.
#define COPY(field, text) snprintf((field), sizeof(field), "%s", (text))

// Rows are identified by their command type, not by their position in the record: the connect
// relation group stands second here but third in the record. Offset, size and type of a row must
// describe the same member.
const qz_param_group_slot kSlots[] = {
    {EM_USER_PARAM_INFO, offsetof(qz_param_factory_infos_t, user_param), sizeof(qz_param_userinfo_t),
     "bad parameter, user_param info!"},
    {EM_CONNECT_RELATION_PARAM_INFO, offsetof(qz_param_factory_infos_t, connect_relation_param),
     sizeof(qz_param_connected_relation_t), "bad parameter, connect relation parameter info!"},
    {EM_FACTORY_DEV_PARAM_INFO, offsetof(qz_param_factory_infos_t, dev_param), sizeof(qz_param_factory_info_t),
     "bad parameter, dev param info!"},
    {EM_SSID_PARAM_INFO, offsetof(qz_param_factory_infos_t, ssid_param), sizeof(qz_param_ssidinfo_t),
     "bad parameter, ssid param info!"},
    {EM_CHANNEL_PARAM_INFO, offsetof(qz_param_factory_infos_t, channel_param), sizeof(qz_param_chnlinfo_t),
     "bad paramter, chnnel param info!"},
};

// Filled by position. The three null pointers hold the places of message texts that this file
// leaves out; dropping one would shift every later value into the wrong field.
const qz_param_store_desc<qz_param_factory_infos_t> kDesc = {
    kLog,
    QZ_FACTORY_PARAM_FILE,
    QZ_FACTORY_PARAM_BAK_FILE,
    "already init!",
    nullptr,
    nullptr,
    nullptr,
    "bad parameter!",
    "factory device_param type no exist\n",
    kSlots,
    sizeof(kSlots) / sizeof(kSlots[0]),
    qz_factory_param_defaults,
};

using FactoryStore = qz_param_file_store<qz_param_factory_infos_t, qz_factory_param_table>;

// One store for the whole process, built on first use, so all the functions at the end work on the
// same object.
FactoryStore& store() {
    static FactoryStore s(kDesc);
    return s;
}

// One row per peer, in the order device model, device id, address, port. The constructor reads the
// columns by number, and only the last is bound as an integer.
const char* const kPeerKeys[2][4] = {
    {"devmode_0", "devid_0", "ip_0", "port_0"},
    {"devmode_1", "devid_1", "ip_1", "port_1"},
};

// The count stored in the record is computed from this list, so entries can be added freely as
// long as the list fits the 24 places that the JSON table describes.
const int kDefChannels[] = {36, 44, 52, 60, 104, 108, 116, 124, 132, 140, 149, 157, 165};

}  // namespace

// Keeps pointers into *r and, in top_, pointers to this object's own arrays. The record must
// therefore stay in place for as long as the table is used, and the table itself can't be moved.
qz_factory_param_table::qz_factory_param_table(qz_param_factory_infos_t* r) {
    qz_param_userinfo_t* u = &r->user_param;
    json_data_elem_s* e = user_;
    *e++ = qz_json_elem_str("username", u->szName);
    *e++ = qz_json_elem_str("password", u->szPassword);
    *e++ = qz_json_elem_int("language", &u->nLanguage);
    *e++ = qz_json_elem_int("defLanguage", &u->nDefLanguage);
    *e = qz_json_elem_end();

    qz_param_chnlinfo_t* c = &r->channel_param;
    // The length is the array's 24 places, not the number of channels in use. With the defaults,
    // 13 channels and 11 zeros are written, and "channel_num" tells a reader how many count.
    // channelList_ is a member because channel_ keeps its address.
    channelList_ = {JSON_INT, 24, c->anChannellist};
    e = channel_;
    *e++ = qz_json_elem_str("country", c->szCountry);
    *e++ = qz_json_elem_int("channel_num", &c->nChannelNum);
    *e++ = qz_json_elem_array("channel_list", &channelList_);
    *e = qz_json_elem_end();

    qz_param_connected_relation_t* rel = &r->connect_relation_param;
    e = relation_;
    *e++ = qz_json_elem_int("connectmode", &rel->nConnectMode);
    *e++ = qz_json_elem_int("maxconnectcount", &rel->nMaxConnectCount);
    *e++ = qz_json_elem_int("connectcount", &rel->nConnectCount);
    // Four entries per peer: 3 + 2 * 4 + 1 end mark fill the 12 places of relation_. A larger
    // QZ_PARAM_CONNECT_PEERS needs more rows in kPeerKeys and a larger relation_ array.
    for (int i = 0; i < QZ_PARAM_CONNECT_PEERS; ++i) {
        qz_param_connectinfo_t* p = &rel->stConnectInfo[i];
        *e++ = qz_json_elem_str(kPeerKeys[i][0], p->szDevModel);
        *e++ = qz_json_elem_str(kPeerKeys[i][1], p->szDevId);
        *e++ = qz_json_elem_str(kPeerKeys[i][2], p->szIpAddr);
        *e++ = qz_json_elem_int(kPeerKeys[i][3], &p->nPort);
    }
    *e = qz_json_elem_end();

    qz_param_factory_info_t* d = &r->dev_param;
    // The RX build uses all 5 places of dev_, the TX build 4.
    e = dev_;
    *e++ = qz_json_elem_str("sn", d->szSn);
    *e++ = qz_json_elem_str("dev_id", d->szDevId);
#ifdef QZ_BUILD_TX
    *e++ = qz_json_elem_str("ap_ip", d->szApIp);
#else
    *e++ = qz_json_elem_str("tx_ip", d->szTxIp);
    *e++ = qz_json_elem_str("sta_ip", d->szStaIp);
#endif
    *e = qz_json_elem_end();

    qz_param_ssidinfo_t* s = &r->ssid_param;
    // Keys are compared byte by byte on reading, so their exact spelling is part of the file
    // format. Changing one would make the entry in existing files go unrecognized.
    e = ssid_;
    *e++ = qz_json_elem_int("autoMode", &s->nAutoMode);
    *e++ = qz_json_elem_int("secutity", &s->nEncryptType);
    *e++ = qz_json_elem_str("ssid", s->szSSID);
    *e++ = qz_json_elem_str("staPassword", s->szPassword);
    *e = qz_json_elem_end();

    e = top_;
    *e++ = qz_json_elem_str("user_param_type", r->user_param_name);
    *e++ = qz_json_elem_obj("user_param", user_);
    *e++ = qz_json_elem_str("channel_param_type", r->channel_param_name);
    *e++ = qz_json_elem_obj("channel_param", channel_);
    *e++ = qz_json_elem_str("connect_relation_param_type", r->connect_relation_param_name);
    *e++ = qz_json_elem_obj("connect_relation_param", relation_);
    *e++ = qz_json_elem_str("dev_info_param_type", r->dev_param_name);
    *e++ = qz_json_elem_obj("dev_info_param", dev_);
    *e++ = qz_json_elem_str("ssid_param_type", r->ssid_param_name);
    *e++ = qz_json_elem_obj("ssid_param", ssid_);
    *e = qz_json_elem_end();
}

void qz_factory_param_defaults(qz_param_factory_infos_t* r) {
    // Everything not assigned below starts as zero or an empty string, including the unused tail
    // of the channel list.
    memset(r, 0, sizeof(*r));
    COPY(r->param_path, QZ_FACTORY_PARAM_FILE);
    COPY(r->user_param_name, "user_info");
    COPY(r->channel_param_name, "channel_info");
    COPY(r->connect_relation_param_name, "connected_relation_info");
    COPY(r->dev_param_name, "dev_info");
    COPY(r->ssid_param_name, "ssid_info");

    COPY(r->user_param.szName, QZ_PARAM_DEF_USER_NAME);
    COPY(r->user_param.szPassword, QZ_PARAM_DEF_USER_PASSWORD);
    r->user_param.nLanguage = 1;
    r->user_param.nDefLanguage = 1;

    COPY(r->channel_param.szCountry, "US");
    // Taken from the list itself, 13 here, so that count and contents can't drift apart.
    r->channel_param.nChannelNum = static_cast<QZ_S32>(sizeof(kDefChannels) / sizeof(kDefChannels[0]));
    // Copies 13 integers as raw bytes, so the array's elements must have the same size as int.
    memcpy(r->channel_param.anChannellist, kDefChannels, sizeof(kDefChannels));

    qz_param_connected_relation_t* rel = &r->connect_relation_param;
    rel->nConnectMode = 0;
    rel->nMaxConnectCount = QZ_PARAM_CONNECT_PEERS;
    rel->nConnectCount = 0;
    // Both peer entries get placeholder values although nConnectCount is 0, so the count, not the
    // contents, tells whether a peer is recorded.
    for (auto& p : rel->stConnectInfo) {
        COPY(p.szDevModel, "tvrn57092461");
        COPY(p.szDevId, QZ_PARAM_DEF_DEVID);
        COPY(p.szIpAddr, QZ_PARAM_DEF_PEER_IP);
        p.nPort = 1234;
    }

    qz_param_factory_info_t* d = &r->dev_param;
    COPY(d->szSn, QZ_PARAM_DEF_SN);
    COPY(d->szDevId, QZ_PARAM_DEF_DEVID);
#ifdef QZ_BUILD_TX
    COPY(d->szApIp, "192.168.218.100");
#else
    COPY(d->szTxIp, "192.168.218.10");
    COPY(d->szStaIp, "192.168.218.200");
#endif

    qz_param_ssidinfo_t* s = &r->ssid_param;
    s->nAutoMode = 1;
    s->nEncryptType = 2;
    COPY(s->szSSID, QZ_PARAM_DEF_SSID);
    COPY(s->szPassword, QZ_PARAM_DEF_SSID_PASSWORD);
}

int qz_factory_param_init(void) {
    return store().init();
}

int qz_factory_param_reload(void) {
    return store().reload();
}

// emType should be one of the five types in kSlots; the length is a pointer here and a plain value
// in the set function.
int qz_factory_param_get(QZ_PARAM_CMDTYPE_T emType, void* pParamInfo, int* u32InfoLen) {
    return store().get(emType, pParamInfo, u32InfoLen);
}

int qz_factory_param_set(QZ_PARAM_CMDTYPE_T emType, const void* pParamInfo, QZ_U32 u32InfoLen) {
    return store().set(emType, pParamInfo, u32InfoLen);
}
