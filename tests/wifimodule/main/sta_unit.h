// The station module's program as the receiver's SoC meets it: qz_wifi_sta
// in its namespace and root (module_unit.h). An access point for it to join
// is a hostapd stand-in in a second root sharing the air.
#pragma once

#include <fstream>

#include "module_unit.h"

namespace qz::test {

inline constexpr ModuleKind kStaKind{QZ_WIFI_STA, "sta", "02:11:22:33:44:55", RadioClient::Role::kRx,
                                     std::chrono::seconds(10), std::chrono::seconds(10),
                                     std::chrono::seconds(5), std::chrono::seconds(5)};

class StaUnit : public ModuleUnit {
public:
    static constexpr const char* kMac = kStaKind.mac;

    StaUnit() : ModuleUnit(kStaKind) {}

    bool prepare() {
        if (!ModuleUnit::prepare()) return false;
        // Stations join as soon as they see their network.
        std::ofstream(root.at("/var/radio/knobs"), std::ios::app) << "assoc_delay=0\n";
        return true;
    }
};

using StaProgram = ModuleProgram<StaUnit>;

}  // namespace qz::test
