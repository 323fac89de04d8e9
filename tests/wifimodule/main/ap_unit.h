// The access-point module's program as the transmitter's SoC meets it:
// qz_wifi_ap in its namespace and root (module_unit.h).
#pragma once

#include "module_unit.h"

namespace qz::test {

// Start-up runs a dozen tools before the server listens, and a hostapd
// restart some ten more: generous on a loaded machine.
inline constexpr ModuleKind kApKind{QZ_WIFI_AP, "ap", "02:11:22:3a:4f:01", RadioClient::Role::kTx,
                                    std::chrono::seconds(30), std::chrono::seconds(15),
                                    std::chrono::seconds(20), std::chrono::seconds(10)};

class ApUnit : public ModuleUnit {
public:
    static constexpr const char* kMac = kApKind.mac;
    static constexpr const char* kDefaultSsid = "ZEZ_B3A4F01";

    ApUnit() : ModuleUnit(kApKind) {}
};

using ApProgram = ModuleProgram<ApUnit>;

}  // namespace qz::test
