#include "support/temp_root.h"

#include "support/test_guard.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hostroot/hostroot.h"
#include "util/misc/qz_path.h"

namespace qz::test {

TempRoot::TempRoot() {
    // Named after the test process: its guard removes it if the test ends
    // before this root's destructor runs (support/test_guard.h).
    root_ = make_guarded_dir();
    setenv("QZ_SYSROOT", root_.c_str(), 1);
    qz_sysroot_reload();
    if (qz_hostroot_prepare(root_) != 0) throw std::runtime_error("cannot prepare root " + root_);
}

TempRoot::~TempRoot() {
    // Daemons a stand-in started for this root (wpa_supplicant, hostapd).
    qz_hostroot_stop_daemons(root_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    unsetenv("QZ_SYSROOT");
    qz_sysroot_reload();
}

std::string TempRoot::read(const std::string& specified) const {
    std::ifstream in(at(specified), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void TempRoot::write(const std::string& specified, const std::string& text) const {
    std::filesystem::path p(at(specified));
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace qz::test
