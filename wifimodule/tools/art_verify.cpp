// art_verify: checks the radio calibration data before the radio is used,
// the file copy "/etc/artImage" and the flash partition "/dev/mtdblock5".
// A bad copy is backed up again from the partition; a good copy restores a
// bad partition. Takes no arguments, always exits with 0.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "util/misc/qz_path.h"
#include "wifimodule/util/qz_wifi_util.h"

namespace {

const char* const kArtFile = "/etc/artImage";
const char* const kArtPartition = "/dev/mtdblock5";
const char* const kStars = "**************************";

// 0 good, -1 bad, -2 cannot be opened. Good means bytes 4096 and 4097 are
// both 2; a source too short to hold them is bad (the bytes were never read).
int qz_check_file_status(const char* szPath) {
    const int fd = open(qz_path(szPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("open %s error!!\n", szPath);
        return -2;
    }
    unsigned char buf[2] = {0, 0};
    const ssize_t n = pread(fd, buf, sizeof(buf), 4096);
    close(fd);
    printf("buf[0]=%x,buf[1]=%x\n", buf[0], buf[1]);
    const bool good = n == static_cast<ssize_t>(sizeof(buf)) && buf[0] == 2 && buf[1] == 2;
    printf("%s\n%s check is %s\n%s\n", kStars, szPath, good ? "right" : "error", kStars);
    return good ? 0 : -1;
}

void art_operate(const char* szAction) {
    const char* const argv[] = {"/usr/bin/artOperate.sh", szAction, nullptr};
    CheckSystemArgv(argv, 0);
    Msleep(1000);
}

}  // namespace

int main() {
    bool backedUp = false;
    if (qz_check_file_status(kArtFile) != 0) {
        art_operate("backup");
        backedUp = true;
    }
    if (qz_check_file_status(kArtPartition) != 0 && !backedUp) art_operate("recover");
    return 0;
}
