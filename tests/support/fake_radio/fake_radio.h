// A radio module's command server for tests: listens on TCP (the module's
// port 11112, or any free port), serves one client at a time over the shared
// frame codec and answers each command as the access-point or station module
// does, with knobs to misbehave: fall silent, answer with a wrong device
// type or short records, cut frames into pieces or send several in one
// write, report a module error after every keep-alive reply.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "util/vxr/qz_vxr_wifi.h"

namespace qz::test {

struct RadioFrame {
    QZ_U8 cmd;
    QZ_U8 devType;
    std::string devId;
    std::vector<QZ_U8> data;
    QZ_U64 ms;  // arrival, monotonic milliseconds
};

class FakeRadio {
public:
    // devType: DEV_AR9342_AP (the transmitter's module) or DEV_AR9342_STA.
    // port 0 takes any free port (see port()).
    explicit FakeRadio(QZ_U8 devType = DEV_AR9342_AP, const std::string& addr = "127.0.0.1", int port = 0);
    ~FakeRadio();
    FakeRadio(const FakeRadio&) = delete;
    FakeRadio& operator=(const FakeRadio&) = delete;

    bool listening() const { return lsn_ >= 0; }
    int port() const { return port_; }

    // ---- script (any thread, any time)
    void set_silent(bool on) { silent_ = on; }  // reads, answers nothing
    void set_keepalive_devtype(QZ_U8 t) { kaType_ = t; }
    // Replies to cmd carry only their first len bytes (-1: whole).
    void set_reply_len(QZ_U8 cmd, int len);
    // Whether cmd is answered at all / answered with the fail flag set.
    void set_answer(QZ_U8 cmd, bool on);
    void set_fail(QZ_U8 cmd, bool on);
    // Every reply frame is written in pieces of these sizes (the rest as one
    // more piece), 30 ms apart; empty: whole.
    void set_split(std::vector<size_t> pieces);
    // Replies are held and written n at a time in one write (1: at once).
    void set_join(int n);
    // Sends 19 after every keep-alive reply until the SoC acknowledges it.
    void set_error_marker(bool on) { errorMarker_ = on; }
    void set_channel(QZ_U32 ch) { channel_ = ch; }
    void set_mcs(QZ_U32 mcs) { mcs_ = mcs; }
    void set_link(const qz_vxr_connect_info_t& link);
    void set_version(const std::string& v);
    void set_stored_ssid(const std::string& ssid, const std::string& pwd);
    // Raw bytes or a frame of this module, written to the client now.
    void send_raw(const std::vector<QZ_U8>& bytes);
    void send_frame(QZ_U8 cmd, const std::vector<QZ_U8>& payload);
    // Closes the current client's connection.
    void drop_client();

    // ---- what the module saw
    std::vector<RadioFrame> received();
    size_t count(QZ_U8 cmd);
    int connections() const { return accepted_; }
    bool connected() const { return cli_.load() >= 0; }
    // Waits (up to ms) until pred holds (pred may call the getters).
    bool wait_until(const std::function<bool()>& pred, int ms);
    bool wait_count(QZ_U8 cmd, size_t n, int ms);
    std::string ssid();
    std::string password();
    QZ_U32 channel() const { return channel_; }
    qz_vxr_channel_info_t channel_list();
    set_ap_mac_info_t receivers();
    int acknowledged_errors() const { return acks_; }

    // ---- module upgrade (5, 6, 7, 9; fake_radio_upgrade.cpp): blocks are
    // taken in order from 1, the image and its XOR kept; replies carry suc
    // and the block expected next.
    // A block with this number is refused (suc 1); 0: none.
    void set_fail_block(QZ_U32 seq);
    // The verdict on 7 comes this long after the request.
    void set_end_delay(int ms);
    // Busy for ms before it reads the start (5): nothing else is served.
    void set_start_delay(int ms);
    // Upgrade replies go out as a header announcing 65536 bytes.
    void set_huge_reply(bool on);
    std::vector<QZ_U8> upgrade_image();
    std::vector<QZ_U32> upgrade_lens();  // len of each accepted block
    int upgrade_ends();                   // 7 received
    int reboots();                        // 9 received

private:
    void loop();
    static int on_frame_cb(const qz_wifimsg_hdr_t* h, const QZ_U8* d, void* u);
    void on_frame(const qz_wifimsg_hdr_t& h, const QZ_U8* d);
    void handle(const qz_wifimsg_hdr_t& h, const QZ_U8* d);
    void reply(QZ_U8 cmd, const QZ_U8* payload, QZ_U32 len);
    void reply_status(QZ_U8 cmd, QZ_U32 size);
    void write_out(const std::vector<QZ_U8>& bytes, bool split);
    void close_client();
    void wake();

    QZ_U8 type_;
    int lsn_ = -1;
    int port_ = 0;
    int wakeFd_ = -1;
    std::atomic<int> cli_{-1};
    std::atomic<bool> run_{true};
    std::thread thread_;
    qz_wifimsg_sender_t sender_;
    qz_wifimsg_asm_t asm_;

    std::atomic<bool> silent_{false};
    std::atomic<QZ_U8> kaType_;
    std::atomic<bool> errorMarker_{false};
    std::atomic<QZ_U32> channel_{149};
    std::atomic<QZ_U32> mcs_{7};
    std::atomic<int> accepted_{0};
    std::atomic<int> acks_{0};

    std::mutex m_;  // everything below
    std::condition_variable cv_;
    std::vector<RadioFrame> got_;
    int replyLen_[256];
    std::set<QZ_U8> mute_;
    std::set<QZ_U8> fail_;
    std::vector<size_t> split_;
    int join_ = 1;
    std::vector<QZ_U8> held_;
    int heldCount_ = 0;
    qz_vxr_connect_info_t link_{1, 1, -40, -95};
    std::string version_ = "WIFI_V1.0.0";
    std::string ssid_;
    std::string pwd_;
    std::string mac_ = "A0B1C2D3E4F5";
    qz_vxr_channel_info_t list_{};
    set_ap_mac_info_t receivers_{};

    std::mutex wm_;  // one writer at a time on the client socket

    // ---- module upgrade
    void handle_upgrade(const qz_wifimsg_hdr_t& h, const QZ_U8* d);
    void upgrade_reply(QZ_U8 cmd, QZ_U32 seq, QZ_U8 suc);
    struct Upgrade {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
        QZ_U32 expect = 1;
        QZ_U8 sum = 0;
        std::vector<QZ_U8> image;
        std::vector<QZ_U32> lens;
        QZ_U32 failBlock = 0;
        int endDelayMs = 0;
        int startDelayMs = 0;
        bool huge = false;
        int ends = 0;
        int reboots = 0;
        std::thread delayed;  // a late verdict on 7
        ~Upgrade();
    };
    Upgrade upg_;  // last: its late verdict ends before anything it uses
};

}  // namespace qz::test
