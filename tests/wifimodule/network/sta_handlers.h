// The station's command table behind its server in one process, over the
// stand-in tools and no network namespace (the big-endian tree runs it
// under its emulator too): a fresh root, the server on a free port, and
// the SoC's side connected.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "../main/radio_lab.h"
#include "support/temp_root.h"
#include "support/wifi_log_capture.h"
#include "wifimodule/netcomm/qz_netcomm.h"
#include "wifimodule/netcomm/qz_netcomm_sta.h"
#include "wifimodule/netcomm/qz_netcomm_upgrade.h"
#include "wifimodule/network/qz_network_sta.h"

namespace qz::test {

inline constexpr const char* kMac = "021122334455";

// The frame header as the SoC reads it: version 1, command, length
// (big-endian), type 3 and "STA_123"; the sequence number is left out.
inline Bytes sta_header(QZ_U8 cmd, QZ_U32 len) {
    return cat({{1, cmd}, be32(len), {3}, text_field("STA_123", 8)});
}

class StaHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qz_hostroot_prepare_module(root.path(), "sta"), 0);
        std::ofstream(root.at("/var/radio/knobs"), std::ios::app) << knobs();
        setenv("QZ_AIR", root.at("/var/air").c_str(), 1);
        ap = std::make_unique<ApRoot>(root.at("/var/air"));
        ASSERT_EQ(qz_network_sta_init(), 0);
        int n = 0;
        const qz_netcomm_cmd_t* table = qz_netcomm_sta_table(&n);
        qz_netcomm_cfg_t cfg{table, n, 0, 0, 0};
        ASSERT_EQ(qz_netcomm_start(&cfg), 0);
        qz_netcomm_sta_set_mac(kMac);
        ASSERT_TRUE(soc.connect("127.0.0.1", qz_netcomm_tcp_port(), 3000));
    }
    void TearDown() override {
        soc.close();
        qz_netcomm_stop();
        qz_network_sta_deinit();
        qz_upgrade_exit();
        ap.reset();
        unsetenv("QZ_AIR");
    }

    // The radio stand-in's delays: none by default.
    virtual const char* knobs() const { return "assoc_delay=0\nscan_delay=0\n"; }

    // Waits for the reply, however long a busy machine takes to run the
    // handler's tools (over 10 s has been seen); no case waits for a reply
    // that must not come.
    std::optional<Frame> request(QZ_U8 cmd, const Bytes& payload = {}, std::chrono::milliseconds within = 60s) {
        return soc.request(cmd, payload, static_cast<int>(scaled(within).count()));
    }
    int calls_of(const std::string& line) { return lines_equal(root.calls(), line); }

    TempRoot root;
    WifiLogCapture log;
    std::unique_ptr<ApRoot> ap;
    RadioClient soc{RadioClient::Role::kRx};
};

}  // namespace qz::test
