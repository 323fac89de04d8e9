// A unit with its network part (fake radio module, fake media engine) and
// its serial peers: the simulated MCU on its line, on the transmitter the
// FPGA (sending only when told), and the PC tool's adapter, unplugged until
// a test plugs it. The UART command manager runs with short report periods.
#pragma once

#include <memory>
#include <string>

#include "fpga/fpga_sim.h"
#include "mcu/mcu_sim.h"
#include "pctool/pctool_sim.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/uart/sysmng_uart_display.h"
#include "sysmanager/uart/sysmng_uart_report.h"

namespace uart_test {

using qz::sim::Bytes;
using sysmng_test::scaled;

#if QZ_BUILD_TX
const auto kMcuRole = qz::sim::McuSim::Role::Tx;
#else
const auto kMcuRole = qz::sim::McuSim::Role::Rx;
#endif

// The report period the tests run with (the unit's is 1 s).
constexpr QZ_U32 kDisplayMs = 50;

class UartUnit : public sysmng_test::NetPart {
protected:
    void SetUp() override {
        NetPart::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        mcu = std::make_unique<qz::sim::McuSim>(kMcuRole);
        ASSERT_EQ(mcu->plug(), 0);
#if QZ_BUILD_TX
        fpga = std::make_unique<qz::sim::FpgaSim>();
        fpga->set_period(0);
        ASSERT_EQ(fpga->start(), 0);
#endif
        pctool = std::make_unique<qz::sim::PcToolSim>();
        up();
        qz_sysmnguart_set_timing(0, kDisplayMs, 0);
        before_start();
        ASSERT_EQ(qz_sysmnguart_init(nullptr), 0);
        ASSERT_TRUE(sysmng_test::eventually([&] { return mcu->wait_configured(50); }, 5000));
    }
    virtual void before_start() {}
    // Waits until the start has run its course: the module's SSID and
    // version reports are stored and the MCU's hardware version, asked
    // after its acknowledgement, too. Parameters change only on the test's request
    // from then on.
    void settle() {
        const std::string reported = sysmng_test::kTx ? "ZEZ_7654321" : "lab-link";
        ASSERT_TRUE(sysmng_test::eventually(
            [&] {
                auto ssid = sysmng_test::group<qz_param_ssidinfo_t>(EM_SSID_PARAM_INFO);
                auto ver = sysmng_test::group<qz_param_versioninfo_t>(EM_VERSION_PARAM_INFO);
                return qz_wifi_text(ssid.szSSID) == reported && qz_wifi_text(ver.szHardWareVersion) == "v1.0.0.2" &&
                       qz_wifi_text(ver.szWifiAppVersion) == "WIFI_V1.0.0";
            },
            5000));
    }
    // The MCU answers no further hardware-version question, and every
    // answer it gave before has been taken by the unit: a default
    // configuration still under way at the acknowledgement is acknowledged
    // too, and its late answer would overwrite what a test stores. The
    // barrier runs through the MCU's reader (a pairing notice answered with
    // a language command), so it follows every answer already sent.
    void quiet_mcu() {
        mcu->add_handler(SET_HARDWARE_VERSION, [](qz::sim::McuSim&, const qz::sim::PeerFrame&) {});
        mcu->add_handler(SET_PIAR_STATUS_CMD,
                         [](qz::sim::McuSim& m, const qz::sim::PeerFrame&) { m.send(SET_LANGUAGE_CMD, {9}); });
        qz_sysmnguart_set_pairstatus(1);
        ASSERT_TRUE(sysmng_test::eventually(
            [] { return sysmng_test::group<qz_param_userinfo_t>(EM_USER_PARAM_INFO).nLanguage == 9; }, 5000));
    }
    // Both parameter files as they are now.
    std::string param_files() {
        return root.read("/tmp/cfgfs/param/devParam.json") + root.read("/tmp/cfgfs/param/factoryParam.json");
    }
    void TearDown() override {
        qz_sysmnguart_uninit();
        qz_sysmnguart_set_timing(1000, 0, 0);
        qz_sysmnguart_set_menureplay(0);
        pctool.reset();
        fpga.reset();
        mcu.reset();
        NetPart::TearDown();
    }
    // The MCU's first frame of that command from index `from` on.
    bool mcu_got(QZ_U8 cmd, size_t from, qz::sim::PeerFrame* out = nullptr) {
        qz::sim::PeerFrame f;
        const bool ok = sysmng_test::eventually([&] { return mcu->wait_command(cmd, from, 50, &f); }, 3000);
        if (ok && out != nullptr) *out = f;
        return ok;
    }
    // Plugs the PC tool's adapter and waits until the unit opened it.
    void plug_pctool() {
        ASSERT_EQ(pctool->plug(), 0);
        ASSERT_TRUE(pctool->wait_configured(scaled(5000)));
    }

    std::unique_ptr<qz::sim::McuSim> mcu;
    std::unique_ptr<qz::sim::FpgaSim> fpga;
    std::unique_ptr<qz::sim::PcToolSim> pctool;
};

}  // namespace uart_test
