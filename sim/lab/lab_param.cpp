// qz_lab_param_tx|rx [--sn N] [--devid HEX12] [--module ADDR] [--codec h264|h265]
// Gives a unit root ($QZ_SYSROOT) the factory record of one unit of the lab
// (serial number, device id, its radio module's address) and the stored
// coding type, through the unit's own parameter store, so that the files
// are exactly what the programs read.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "param/qz_param.h"
#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

namespace {

int usage() {
    fprintf(stderr, "usage: qz_lab_param_%s [--sn N] [--devid HEX12] [--module ADDR] [--codec h264|h265]\n",
#if QZ_BUILD_TX
            "tx"
#else
            "rx"
#endif
    );
    return 2;
}

template <size_t N>
bool set_text(QZ_S8 (&field)[N], const char* text) {
    if (strlen(text) >= N) return false;
    memset(field, 0, N);
    memcpy(field, text, strlen(text));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* root = getenv("QZ_SYSROOT");
    if (root == nullptr || *root == '\0') {
        fprintf(stderr, "QZ_SYSROOT names the unit root to write\n");
        return 2;
    }
    std::string sn, devid, module, codec;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--sn") sn = argv[++i];
        else if (a == "--devid") devid = argv[++i];
        else if (a == "--module") module = argv[++i];
        else if (a == "--codec") codec = argv[++i];
        else return usage();
    }
    if (!codec.empty() && codec != "h264" && codec != "h265") return usage();
    // The store's fallback log lands in the current folder: keep it in the root.
    if (chdir(root) != 0) {
        perror(root);
        return 1;
    }
    qz_log_init(qz_path("/var/lab_param.cfg").c_str());
    qz_param_init(EM_FACTORY_FILE_PARAM);
    qz_param_init(EM_DEVICE_FILE_PARAM);

    qz_param_factory_info_t f{};
    int len = sizeof(f);
    if (qz_param_get(EM_FACTORY_DEV_PARAM_INFO, &f, &len) != 0 || len != static_cast<int>(sizeof(f))) {
        fprintf(stderr, "cannot read the factory record\n");
        return 1;
    }
    bool ok = true;
    if (!sn.empty()) ok = ok && set_text(f.szSn, sn.c_str());
    if (!devid.empty()) ok = ok && set_text(f.szDevId, devid.c_str());
#if QZ_BUILD_TX
    if (!module.empty()) ok = ok && set_text(f.szApIp, module.c_str());
#else
    if (!module.empty()) ok = ok && set_text(f.szStaIp, module.c_str());
#endif
    if (!ok) {
        fprintf(stderr, "a value does not fit its field\n");
        return 1;
    }
    qz_param_set(EM_FACTORY_DEV_PARAM_INFO, &f, sizeof(f));

    if (!codec.empty()) {
        qz_param_avcodec_info_t av{};
        len = sizeof(av);
        if (qz_param_get(EM_AVCODEC_INFO, &av, &len) != 0) {
            fprintf(stderr, "cannot read the codec record\n");
            return 1;
        }
        av.astVideoParam[0].emEncType = codec == "h265" ? EM_PARAM_H265 : EM_PARAM_H264;
        qz_param_set(EM_AVCODEC_INFO, &av, sizeof(av));
    }

    // Read back what a program starting now would read.
    qz_param_reload(EM_FACTORY_FILE_PARAM);
    qz_param_factory_info_t back{};
    len = sizeof(back);
    qz_param_get(EM_FACTORY_DEV_PARAM_INFO, &back, &len);
    qz_log_uninit();
    if (memcmp(&back, &f, sizeof(f)) != 0) {
        fprintf(stderr, "the factory record was not stored\n");
        return 1;
    }
    printf("sn=%s devid=%s\n", back.szSn, back.szDevId);
    return 0;
}
