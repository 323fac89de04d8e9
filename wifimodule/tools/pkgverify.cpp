// pkgverify <dir>: after a module package was installed, checks that every
// file of the unpacked package tree is on the module's file system with the
// same size and modification time. The verdict is a marker file the module
// manager waits for ("/tmp/upgrade_success" or "/tmp/upgrade_fail"); the
// exit code is always 0.
//
// The package path <dir>/a/b is compared with /a/b, except that a folder
// named "qzwh" (at any depth) is installed under /opt.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "util/misc/qz_path.h"

namespace {

const char* const kSuccess = "/tmp/upgrade_success";
const char* const kFail = "/tmp/upgrade_fail";

bool g_failed = false;

bool create_marker(const char* specified) {
    FILE* f = fopen(qz_path(specified).c_str(), "w");
    if (f == nullptr) return false;
    fclose(f);
    return true;
}

void mark_failed(void) {
    if (!g_failed && !create_marker(kFail)) printf("upgrade fail and create file:%s error\n", kFail);
    g_failed = true;
}

// Both must be regular files (links are not followed) of equal size and
// modification time.
bool upgrade_cmp_file(const std::string& pkgFile, const std::string& installed) {
    struct stat a = {};
    struct stat b = {};
    if (lstat(pkgFile.c_str(), &a) != 0) {
        printf("%s get file stat error\n", pkgFile.c_str());
        return false;
    }
    if (lstat(qz_path(installed).c_str(), &b) != 0 || !S_ISREG(b.st_mode)) {
        printf("%s get file stat error\n", installed.c_str());
        return false;
    }
    if (a.st_size != b.st_size || a.st_mtime != b.st_mtime) {
        printf("%s no equal %s\n", pkgFile.c_str(), installed.c_str());
        return false;
    }
    return true;
}

// Entries are classified by lstat: a link (to "/", or back up the tree) is
// neither walked nor compared, so the walk stays inside the package. A
// folder that cannot be read is a failure: skipping it would pass a package
// nobody looked at (or a mistyped root).
void upgrade_list_dir(const std::string& pkgDir, const std::string& installedDir) {
    if (g_failed) return;
    DIR* dir = opendir(pkgDir.c_str());
    if (dir == nullptr) {
        printf("%s open dir error\n", pkgDir.c_str());
        mark_failed();
        return;
    }
    while (!g_failed) {
        struct dirent* e = readdir(dir);
        if (e == nullptr) break;
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string pkgPath = pkgDir + "/" + e->d_name;
        struct stat st = {};
        if (lstat(pkgPath.c_str(), &st) != 0) {
            printf("%s get file stat error\n", pkgPath.c_str());
            mark_failed();
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            const std::string next =
                strcmp(e->d_name, "qzwh") == 0 ? std::string("/opt/") + e->d_name : installedDir + "/" + e->d_name;
            upgrade_list_dir(pkgPath, next);
        } else if (S_ISREG(st.st_mode)) {
            if (!upgrade_cmp_file(pkgPath, installedDir + "/" + e->d_name)) mark_failed();
        }
    }
    closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        printf("Usage: pkgverify <dir>\n");
        return 0;
    }
    // A marker left by an earlier run must not stand beside this verdict.
    unlink(qz_path(kSuccess).c_str());
    unlink(qz_path(kFail).c_str());

    std::string root = argv[1];
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    upgrade_list_dir(root, "");
    if (g_failed) {
        printf("upgrade remind:fail\n");
        return 0;
    }
    if (create_marker(kSuccess)) {
        printf("upgrade remind:success\n");
    } else {
        printf("upgrade success, but create file:%s error\n", kSuccess);
    }
    return 0;
}
