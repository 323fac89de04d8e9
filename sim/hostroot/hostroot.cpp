#include "hostroot/hostroot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/misc/qz_path.h"

namespace fs = std::filesystem;

std::string qz_hostroot_simbin(void) {
    const char* env = getenv("QZ_SIM_BIN");
    return (env && *env) ? env : QZ_SIM_BIN_DIR;
}

int qz_hostroot_prepare(const std::string& root) {
    // Laying a unit out in "/" or "/tmp" would plant a /dev/mem file and
    // stand-in links in the machine's own folders.
    if (qz_sysroot_refused(root)) {
        fprintf(stderr, "%s is the machine's own root or one of its system folders; refused\n", root.c_str());
        return -1;
    }
    std::error_code ec;
    for (const char* d : {"bin", "var", "dev", "etc", "opt", "mnt", "proc", "tmp/cfgfs/param", "tmp/cfgfs/log/cfg",
                          "tmp/firmware"}) {
        fs::create_directories(fs::path(root) / d, ec);
        if (ec) return -1;
    }
    // Fixed tool paths ("/bin/fw_printenv") resolve under the root.
    for (const char* t : {"fw_printenv", "fw_setenv", "qz-standin.sh"}) {
        fs::path link = fs::path(root) / "bin" / t;
        if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(fs::path(qz_hostroot_simbin()) / t, link, ec);
    }
    fs::path env = fs::path(root) / "var/fw_env";
    if (!fs::exists(env)) {
        int fd = open(env.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        close(fd);
    }
    // The HDMI receiver's device: its host driver answers from var/hdmi_input.
    fs::path hdmi = fs::path(root) / "dev/hdmi_it6801fn";
    if (!fs::exists(hdmi)) {
        int fd = open(hdmi.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        close(fd);
    }
    fs::path mem = fs::path(root) / "dev/mem";
    int fd = open(mem.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int rc = ftruncate(fd, static_cast<off_t>(QZ_HOSTROOT_DEVMEM_SIZE));
    close(fd);
    return rc == 0 ? 0 : -1;
}
