/*
 * Routes each parameter group to the device or the factory store, after checking the arguments and
 * the group number. The serial number and device id helpers build on this: they read the whole
 * factory record through qz_param_get, and the two setters replace one text in it and hand the
 * whole record to qz_param_set. No parameter values are kept here; the one shared object is the
 * edit lock, which callers hold from a read to the store that follows.
 */
#include "param/qz_param.h"

#include <algorithm>
#include <cstring>

#include "param/device_param.h"
#include "param/factory_param.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "sys.param";

// Groups 0, 6, 7 and 8 belong to the device file. Other numbers, even 9 or -1, would be routed to
// the factory store, so is_known_group has to be asked first.
bool is_device_group(int emType) {
    return emType == EM_AVCODEC_INFO || emType == EM_DEBUG_PARAM_INFO || emType == EM_WIRELESS_WORK_PARAM_INFO ||
           emType == EM_VERSION_PARAM_INFO;
}

bool is_known_group(int emType) {
    return emType >= 0 && emType < QZ_PARAM_GROUP_COUNT;
}

// Replaces a text field: cleared, at most size-1 bytes copied (never past
// the caller's terminator), always terminated.
template <size_t N>
void put_text(QZ_S8 (&field)[N], const QZ_U8* text, QZ_U32 len) {
    // With a 32-byte field and len 40 the limit is 31, so byte 31 stays zero. The whole field is
    // cleared because the store compares groups byte by byte: leftovers behind a shorter text
    // would count as a change.
    size_t n = strnlen(reinterpret_cast<const char*>(text), std::min<size_t>(len, N - 1));
    memset(field, 0, N);
    memcpy(field, text, n);
}

}  // namespace

int qz_param_init(QZ_PARAM_FILETYPE_T emFileType) {
    QZ_LOG(kLog, QZ_LOG_TRACE, "enter param init");
    switch (emFileType) {
    case EM_DEVICE_FILE_PARAM: qz_device_param_init(); break;
    case EM_FACTORY_FILE_PARAM: qz_factory_param_init(); break;
    default: QZ_LOG(kLog, QZ_LOG_DEBUG, "param data type error\n"); break;
    }
    return 0;
}

int qz_param_reload(QZ_PARAM_FILETYPE_T emFileType) {
    switch (emFileType) {
    case EM_DEVICE_FILE_PARAM: return qz_device_param_reload();
    case EM_FACTORY_FILE_PARAM: return qz_factory_param_reload();
    default: QZ_LOG(kLog, QZ_LOG_ERROR, "param data type error\n"); return -1;
    }
}

int qz_param_get(QZ_PARAM_CMDTYPE_T emType, void* pParamInfo, int* u32InfoLen) {
    if (pParamInfo == nullptr || u32InfoLen == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    if (!is_known_group(emType)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "no find get param file type error\n");
        return -1;
    }
    if (is_device_group(emType)) return qz_device_param_get(emType, pParamInfo, u32InfoLen);
    return qz_factory_param_get(emType, pParamInfo, u32InfoLen);
}

int qz_param_set(QZ_PARAM_CMDTYPE_T emType, const void* pParamInfo, QZ_U32 u32InfoLen) {
    if (pParamInfo == nullptr || u32InfoLen == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter!");
        return -1;
    }
    // A refused group or length is only logged: callers check the length.
    if (!is_known_group(emType)) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "no find get param file type error\n");
        return 0;
    }
    if (is_device_group(emType)) {
        qz_device_param_set(emType, pParamInfo, u32InfoLen);
    } else {
        qz_factory_param_set(emType, pParamInfo, u32InfoLen);
    }
    return 0;
}

int qz_param_get_sn(QZ_U8* pu8Sn, QZ_U32 u32SnLen) {
    if (pu8Sn == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error!");
        return -1;
    }
    qz_param_factory_info_t info;
    int len = 0;
    if (qz_param_get(EM_FACTORY_DEV_PARAM_INFO, &info, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_FACTORY_DEV_PARAM_INFO get error!");
        return -1;
    }
    // Copies raw bytes: u32SnLen 64 fills 32 bytes and leaves the rest of the buffer untouched, 16
    // copies the first 16 and adds no terminator.
    memcpy(pu8Sn, info.szSn, std::min<size_t>(u32SnLen, sizeof(info.szSn)));
    return 0;
}

// The read and the store are separate steps with no lock held across them here, so a caller that
// shares the factory group with other threads holds qz_param_edit_lock around the call.
int qz_param_set_sn(const QZ_U8* pu8Sn, QZ_U32 u32SnLen) {
    if (pu8Sn == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "param error!");
        return -1;
    }
    qz_param_factory_info_t info;
    int len = 0;
    if (qz_param_get(EM_FACTORY_DEV_PARAM_INFO, &info, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_FACTORY_DEV_PARAM_INFO get error!");
        return -1;
    }
    put_text(info.szSn, pu8Sn, u32SnLen);
    QZ_LOG(kLog, QZ_LOG_DEBUG, "param %s", info.szSn);
    return qz_param_set(EM_FACTORY_DEV_PARAM_INFO, &info, sizeof(info));
}

int qz_param_set_devid(const QZ_U8* pu8DevId, QZ_U32 u32DevIdLen) {
    if (pu8DevId == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "bad parameter");
        return -1;
    }
    qz_param_factory_info_t info;
    int len = 0;
    if (qz_param_get(EM_FACTORY_DEV_PARAM_INFO, &info, &len) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_FACTORY_DEV_PARAM_INFO get error!");
        return -1;
    }
    // The other texts of the record go back as they were read, because a group is stored only at
    // its full size.
    put_text(info.szDevId, pu8DevId, u32DevIdLen);
    if (qz_param_set(EM_FACTORY_DEV_PARAM_INFO, &info, sizeof(info)) != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "EM_FACTORY_DEV_PARAM_INFO set error!");
        return -1;
    }
    return 0;
}

std::recursive_mutex& qz_param_edit_lock(void) {
    // Constructed on the first call, which C++ makes safe among threads; later calls return the
    // same mutex.
    static std::recursive_mutex m;
    return m;
}
