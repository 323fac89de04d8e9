// A command server on free loopback ports with a table that records every
// frame it dispatches and answers each with the same command and payload.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "radioctl/radio_client.h"
#include "support/wifi_log_capture.h"
#include "util/vxr/qz_vxr_wifi.h"
#include "wifimodule/netcomm/qz_netcomm.h"

namespace qz::test {

struct Seen {
    int client;
    QZ_U8 cmd;
    std::vector<QZ_U8> data;
};

class Recorder {
public:
    static Recorder& get() {
        static Recorder r;
        return r;
    }
    void clear() {
        std::lock_guard<std::mutex> g(m_);
        seen_.clear();
        held_ = false;
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> g(m_);
        return seen_;
    }
    bool wait(size_t n, int ms = 3000) {
        std::unique_lock<std::mutex> lk(m_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return seen_.size() >= n; });
    }
    // Echo: the same command and payload back to the sender; keep-alive
    // (1) also marks the client connected.
    // While held, a reboot (9) keeps the server thread once recorded, as a
    // slow radio tool would.
    static int handler(int client, const qz_netcomm_frame_t* f) {
        if (f->stHdr.u8Cmd == VXR_WIFI_KEEP_ALIVE) qz_netcomm_set_connected();
        Recorder& r = get();
        {
            std::unique_lock<std::mutex> lk(r.m_);
            r.seen_.push_back({client, f->stHdr.u8Cmd, std::vector<QZ_U8>(f->pu8Data, f->pu8Data + f->stHdr.u32Len)});
            r.cv_.notify_all();
            if (f->stHdr.u8Cmd == VXR_WIFI_REBOOT) r.cv_.wait(lk, [&] { return !r.held_; });
        }
        return qz_vxrCmdTcp_api(qz_netcomm_send_handle(), client, f->pu8Data, f->stHdr.u32Len, f->stHdr.u8Cmd) > 0 ? 0
                                                                                                                   : -1;
    }

    void hold(bool on) {
        std::lock_guard<std::mutex> g(m_);
        held_ = on;
        cv_.notify_all();
    }

private:
    bool held_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Seen> seen_;
};

// Commands 0 (37 bytes at least), 1 (193), 2 and 9 (none) are served;
// the others are unknown.
inline const qz_netcomm_cmd_t kRecordingTable[] = {
    {VXR_WIFI_SET_CHANNEL, 37, Recorder::handler},
    {VXR_WIFI_KEEP_ALIVE, 193, Recorder::handler},
    {VXR_WIFI_SCAN_AP, 0, Recorder::handler},
    {VXR_WIFI_REBOOT, 0, Recorder::handler},
};

// The server's clock for the time of the last frame, stepped by the test.
inline std::atomic<QZ_U64> g_fake_ms{1000000};
inline QZ_U64 fake_now() { return g_fake_ms.load(); }

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::get().clear();
        qz_netcomm_set_clock(fake_now);
        qz_netcomm_cfg_t cfg{kRecordingTable, 4, 0, probe_, 0};
        ASSERT_EQ(qz_netcomm_start(&cfg), 0);
        port_ = qz_netcomm_tcp_port();
    }
    void TearDown() override {
        qz_netcomm_stop();
        qz_netcomm_set_clock(nullptr);
    }
    bool connect(radio::RadioClient& c) { return c.connect("127.0.0.1", port_); }
    // Waits until the log holds `n` lines with the text.
    bool wait_log(const std::string& text, int n = 1, int ms = 3000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (log.count(text) < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    WifiLogCapture log;
    QZ_U16 port_ = 0;
    int probe_ = 0;
};

}  // namespace qz::test
