// Handlers on the UART reader thread and on the session loop that change a
// parameter group read it, change it and store it under the one edit lock:
// while another thread holds that lock none of them stores anything, so no
// thread's update is lost between another's read and store (transmitter):
// the MCU and PC tool, the receivers, the phones and the radio module.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "sys/pair/qz_pair.h"
#include "sys/uart/qz_uart_service.h"
#include "sysmanager/net/sysmng_dispatch.h"
#include "sysmanager/net/sysmng_phoneapp.h"
#include "sysmanager/net/sysmng_fixture.h"
#include "sysmanager/uart/sysmng_uart_mcu.h"
#include "sysmanager/uart/sysmng_uart_pc.h"

class ParamEdits : public sysmng_test::UnitRoot {
protected:
    void SetUp() override {
        UnitRoot::SetUp();
        ASSERT_EQ(qz_sysmngipc_init(), 0);
        engine = std::make_unique<qz::test::FakeEngine>();
    }
    void TearDown() override {
        engine.reset();
        qz_sysmngipc_uninit();
    }
    std::unique_ptr<qz::test::FakeEngine> engine;
    std::string files() {
        return root.read("/tmp/cfgfs/param/devParam.json") + root.read("/tmp/cfgfs/param/factoryParam.json");
    }
};

TEST_F(ParamEdits, EveryGroupChangeWaitsForTheEditLock) {
    auto mcu = [](QZ_U8 cmd, std::vector<QZ_U8> p) {
        return [cmd, p] { qz_uart_mng_mcu(TYPE_UART_MCU, static_cast<QZ_UART_CMD_T>(cmd), p.data(), p.size()); };
    };
    auto pc = [](QZ_U8 cmd, std::vector<QZ_U8> p) {
        return [cmd, p] { qz_uart_mng_pc(TYPE_UART_USB2PC, static_cast<QZ_UART_CMD_T>(cmd), p.data(), p.size()); };
    };
    auto peer = [](QZ_NETCOMM_PARAM_T type, std::vector<QZ_U8> p) {
        return [type, p]() mutable { qz_netcomm_cb(nullptr, type, p.data(), p.size(), nullptr); };
    };
    using PhoneFn = int (*)(qz_phone_handle_t, void*, QZ_U32, qz_net_svr_t*);
    auto phone = [](PhoneFn fn, std::vector<QZ_U8> p) {
        return [fn, p]() mutable { fn(nullptr, p.data(), static_cast<QZ_U32>(p.size()), qz_sysmngnet_record()); };
    };
    auto module = [](QZ_S32 type, std::vector<QZ_U8> p) {
        return [type, p]() mutable { qz_netcfg_cb(nullptr, type, p.data(), static_cast<QZ_U32>(p.size()), nullptr); };
    };
    // The network configuration's wireless record: a channel, a module
    // address, or (both empty) the module's SSID report.
    auto wireless = [](QZ_U32 channel, const char* moduleIp, const char* ssid, const char* localIp = "") {
        qz_netcfg_wireless_info_t w{};
        w.u32WifiChnl = channel;
        snprintf(w.u8WifiIp, sizeof(w.u8WifiIp), "%s", moduleIp);
        snprintf(w.stSsid.szSSID, sizeof(w.stSsid.szSSID), "%s", ssid);
        snprintf(w.stSsid.szWifiPassword, sizeof(w.stSsid.szWifiPassword), "%s", "pass-word-3");
        snprintf(w.stStaticIp.u8IpAddr, sizeof(w.stStaticIp.u8IpAddr), "%s", localIp);
        std::vector<QZ_U8> b(sizeof(w));
        memcpy(b.data(), &w, sizeof(w));
        return b;
    };
    std::vector<QZ_U8> phonePwd(sizeof(qz_netcomm_wifipasswd_t), 0);
    memcpy(phonePwd.data(), "phone-88", 8);
    std::vector<QZ_U8> channels(sizeof(qz_netcomm_channelinfo_t), 0);
    channels[1] = 3;
    channels[2] = 36;
    channels[3] = 40;
    channels[4] = 44;
    std::vector<QZ_U8> ids(32, 0);
    memcpy(ids.data(), "AABBCCDDEE01", 12);
    std::vector<QZ_U8> ssid(64, 0);
    memcpy(ssid.data(), "ZEZ_7777777", 11);
    std::vector<QZ_U8> pwd(32, 0);
    memcpy(pwd.data(), "pass-word-2", 11);
    struct Row {
        const char* name;
        std::function<void()> edit;
    } rows[] = {
        {"MCU language", mcu(SET_LANGUAGE_CMD, {7})},
        {"MCU scene mode", mcu(SET_SCENE_MODE_CMD, {3})},
        {"MCU encoder type", mcu(SET_VENC_MODE_CMD, {2})},
        {"MCU version", mcu(GET_VERSION_CMD, {'M', '2'})},
        {"MCU hardware version", mcu(SET_HARDWARE_VERSION, {9})},
        {"MCU factory default", mcu(SET_DEFAULT_CMD, {})},
        {"PC pairing list", pc(PC_PAIR_CMD, ids)},
        {"PC logo", pc(SET_logo_TYPE, {1})},
        {"receiver's default language", peer(EM_NETCOMM_CTRL_SET_DEFAULT_LANGUAGE, {9, 0, 0, 0})},
        {"receiver's SSID", peer(EM_NETCOMM_CTRL_SET_SSID, ssid)},
        {"receiver's password", peer(EM_NETCOMM_CTRL_SET_PASSWD, pwd)},
        {"phone's Wi-Fi password", phone(qz_sysmngnet_phoneapp_set_wifipasswd, phonePwd)},
        {"phone's channel list", phone(qz_sysmngnet_phoneapp_set_channellist, channels)},
        {"module's channel", module(EM_NETCFG_SET_WIRELESSINFO, wireless(149, "", ""))},
        {"module's address", module(EM_NETCFG_SET_WIRELESSINFO, wireless(0, "192.168.218.101", ""))},
        {"module's SSID report", module(EM_NETCFG_SET_WIRELESSINFO, wireless(0, "", "lab-net-4"))},
        {"module's local address", module(EM_NETCFG_SET_LOCALIP, wireless(157, "", "", "192.168.218.12"))},
        {"module's version", module(EM_NETCFG_GET_WIFI_VERSION, {'W', '9', '.', '1'})},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string before = files();
        std::thread t;
        {
            std::lock_guard<std::recursive_mutex> held(qz_param_edit_lock());
            t = std::thread(r.edit);
            // Nothing may be stored while the lock is held; a handler that
            // does not take it stores within this time.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(files() == before);
        }
        t.join();
        EXPECT_FALSE(files() == before);
    }
}
