// The access point's command table behind its server in one process, over
// the stand-in tools and no network namespace (the big-endian tree runs it
// under its emulator too): a fresh root with its air, the scan worker, the
// server on a free port, and the SoC's side connected.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../main/radio_lab.h"
#include "support/temp_root.h"
#include "support/wifi_log_capture.h"
#include "util/misc/qz_cmd.h"
#include "wifimodule/netcomm/qz_netcomm.h"
#include "wifimodule/netcomm/qz_netcomm_ap.h"
#include "wifimodule/network/qz_network.h"
#include "wifimodule/network/qz_network_ap.h"

namespace qz::test {

inline constexpr const char* kApMac = "0211223A4F01";

// The frame header as the SoC reads it: version 1, command, length
// (big-endian), type 2 and "AP_123"; the sequence number is left out.
inline Bytes ap_header(QZ_U8 cmd, QZ_U32 len) { return cat({{1, cmd}, be32(len), {2}, text_field("AP_123", 8)}); }

class ApHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qz_hostroot_prepare_module(root.path(), "ap"), 0);
        air = root.at("/var/air");
        setenv("QZ_AIR", air.c_str(), 1);
        qz_scan_manager_clear();
        qz_netcomm_ap_reset();
        ASSERT_EQ(qz_ap_scan_worker_start(), 0);
        int n = 0;
        const qz_netcomm_cmd_t* table = qz_netcomm_ap_table(&n);
        qz_netcomm_cfg_t cfg{table, n, 0, 0, 0};
        ASSERT_EQ(qz_netcomm_start(&cfg), 0);
        qz_netcomm_ap_set_mac(kApMac);
        ASSERT_TRUE(soc.connect("127.0.0.1", qz_netcomm_tcp_port(), 3000));
    }
    void TearDown() override {
        soc.close();
        qz_netcomm_stop();
        qz_ap_scan_worker_stop();
        for (int pid : holders) qz_stop_pid(pid, 0);
        qz_hostroot_stop_daemons(root.path());
        unsetenv("QZ_AIR");
    }

    // Waits for the reply, however long a busy machine takes to run the
    // handler's tools (over 10 s has been seen); no case waits for a reply
    // that must not come.
    std::optional<Frame> request(QZ_U8 cmd, const Bytes& payload = {}, std::chrono::milliseconds within = 60s) {
        return soc.request(cmd, payload, static_cast<int>(scaled(within).count()));
    }
    int calls_of(const std::string& line) { return lines_equal(root.calls(), line); }

    TempRoot root;
    std::string air;
    WifiLogCapture log;
    RadioClient soc{RadioClient::Role::kTx};
    std::vector<int> holders;
};

}  // namespace qz::test
