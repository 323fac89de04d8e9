#include "hostroot/hostroot.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "lab/pid_signal.h"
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

namespace {

// Writes a file unless it exists (a prepared root is completed, never reset).
bool write_new(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::none) {
    if (fs::exists(fs::symlink_status(p))) return true;
    std::ofstream out(p, std::ios::binary);
    out << text;
    out.close();
    if (!out) return false;
    if (mode != fs::perms::none) {
        std::error_code ec;
        fs::permissions(p, mode, ec);
    }
    return true;
}

}  // namespace

int qz_hostroot_prepare_module(const std::string& root, const std::string& role) {
    if (role != "sta" && role != "ap") return -1;
    if (qz_hostroot_prepare(root) != 0) return -1;
    std::error_code ec;
    for (const char* d : {"etc/qz_info", "etc/wpa2", "proc/net", "proc/simple_config", "usr/bin", "var/run",
                          "var/radio", "tmp"}) {
        fs::create_directories(fs::path(root) / d, ec);
        if (ec) return -1;
    }
    fs::path r(root);
    // A MAC of this root's own (locally administered), so two roots in one
    // lab tell their radios apart.
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : root + role) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char mac[32];
    snprintf(mac, sizeof(mac), "02:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(h & 0xFF),
             static_cast<unsigned>((h >> 8) & 0xFF), static_cast<unsigned>((h >> 16) & 0xFF),
             static_cast<unsigned>((h >> 24) & 0xFF), static_cast<unsigned>((h >> 32) & 0xFF));
    std::string project = role == "sta" ? "WIFI_STA" : "WIFI_AP";
    bool ok = write_new(r / "etc/qz_info/project", project + "\n") &&
              write_new(r / "etc/qz_info/version", "V1.0.0\n") &&
              write_new(r / "var/radio/knobs", std::string("mac=") + mac + "\n") &&
              write_new(r / "proc/net/wireless",
                        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
                        "  ath0: 0000    0.    0.    0.       0      0      0      0      0        0\n") &&
              // The program runs it by its fixed path; the stand-in finds its
              // helpers next to itself.
              write_new(r / "usr/bin/artOperate.sh",
                        "#!/bin/sh\nexec \"" + qz_hostroot_simbin() + "/artOperate.sh\" \"$@\"\n",
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
    return ok ? 0 : -1;
}

int qz_hostroot_stop_daemons(const std::string& root) {
    std::error_code ec;
    fs::path run = fs::path(root) / "var/run";
    if (!fs::is_directory(run, ec)) return 0;
    const std::string mark = "QZ_SYSROOT=" + root;
    int stopped = 0;
    for (const auto& e : fs::directory_iterator(run, ec)) {
        if (e.path().extension() != ".pid") continue;
        std::ifstream in(e.path());
        long pid = 0;
        if (!(in >> pid) || pid <= 1) continue;
        // Only a process that runs for this root: a pid file outlives its
        // daemon, and the number may belong to anything by now.
        auto ours = [&](pid_t p) { return qz::lab::environ_holds(p, mark); };
        if (qz::lab::signal_if(static_cast<pid_t>(pid), SIGKILL, ours)) stopped++;
    }
    return stopped;
}
