// Arbitrary datagrams at the media engine's control endpoint: the receive
// callback's checks, then the control worker's dispatch and the handlers'
// payload checks, with the manager down (handlers refuse without effect).
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/engine/app_ipc.h"
#include "fuzz_root.h"
#include "util/dataqueue/qz_dataqueue.h"
#include "util/ipc/qz_ipc.h"
#include "util/vxr/qz_vxr.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qz_fuzz::make_root("app");
    qz_app_ctrl_reset();
    qz_dataqueue_create(QZ_IPC_MSG_MAX, 5, &qz_app_ctrl()->hQueue);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz_app_ipc_ctrl_t* ctrl = qz_app_ctrl();
    if (size > QZ_IPC_MSG_MAX) size = QZ_IPC_MSG_MAX;
    // As received: only whole messages of the system manager are queued.
    QZ_U8 dgram[QZ_IPC_MSG_MAX];
    memcpy(dgram, data, size);
    qz_app_ipc_callback(dgram, static_cast<int>(size), ctrl);
    QZ_U8 item[QZ_IPC_MSG_MAX];
    while (qz_dataqueue_receive(ctrl->hQueue, item, sizeof(item), 0) == static_cast<int>(sizeof(item)))
        qz_app_ipc_dispatch(ctrl, item, sizeof(item));
    // A well-formed header around the same bytes reaches every handler.
    if (size >= 1) {
        QZ_U8 msg[QZ_IPC_MSG_MAX] = {};
        QZ_U16 no = 80 + data[0] % 70;
        qz_vxr_msg_pack_hdr(msg, sizeof(msg), EM_MODULE_APP, 0, no, nullptr);
        qz_vxr_msg_pack_data(msg, sizeof(msg), data + 1, static_cast<QZ_U16>(size - 1 > 2016 ? 2016 : size - 1));
        qz_app_ipc_dispatch(ctrl, msg, sizeof(msg));
    }
    return 0;
}
