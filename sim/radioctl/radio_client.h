// Plays a unit's SoC towards its radio module's command server (TCP 11112)
// and probes the station on UDP 11111: any command, raw bytes, frames cut
// into pieces, replies awaited by command. Used by tests and qz_radioctl.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/vxr/qz_vxr_wifi.h"

namespace qz::radio {

using Bytes = std::vector<QZ_U8>;

struct Frame {
    qz_wifimsg_hdr_t hdr;
    Bytes data;  // the payload
    Bytes raw;   // header and payload as received
};

class RadioClient {
public:
    // The SoC whose frames it sends: the transmitter (type 1, "TX_123") or
    // the receiver (type 0, "RX_123"); sequence little-endian.
    enum class Role { kTx, kRx };
    explicit RadioClient(Role role = Role::kTx);
    ~RadioClient();
    RadioClient(const RadioClient&) = delete;
    RadioClient& operator=(const RadioClient&) = delete;

    bool connect(const std::string& host, QZ_U16 port = QZ_WIFI_CMD_PORT, int timeout_ms = 3000);
    void close();
    // False once the server closed the connection (or before a connect).
    bool connected();
    // Waits until the server closes the connection.
    bool wait_closed(int timeout_ms);

    // One frame with this client's identity and next sequence number.
    Bytes frame(QZ_U8 cmd, const Bytes& payload = {});
    bool send(QZ_U8 cmd, const Bytes& payload = {});
    // Bytes as given, in pieces of `piece` bytes (0: one write), pause_ms
    // apart (split frames, several frames per write, broken frames).
    bool send_raw(const Bytes& bytes, size_t piece = 0, int pause_ms = 0);

    // The oldest received frame with command cmd (-1: any), waiting up to
    // timeout_ms or until the connection is closed; frames of other
    // commands stay queued.
    std::optional<Frame> await(int cmd, int timeout_ms);
    // Frames received and not yet taken by await.
    std::vector<Frame> pending();
    // Sends and awaits the reply of the same command.
    std::optional<Frame> request(QZ_U8 cmd, const Bytes& payload, int timeout_ms);

    // Keep-alive request: this SoC's device type, zeros elsewhere.
    Bytes keepalive_payload();

    // Sends an image as the upgrade service does (5, blocks of 512 bytes,
    // 7 with the XOR of the data) and waits for each reply; 0 when the
    // module accepted it, else -1 with the reason in *why.
    int upgrade(const Bytes& image, std::string* why, int end_timeout_ms = 120000);

    // The station's probe: a frame (command 20 unless raw is given) from a
    // fresh UDP socket, and the reply from the module.
    static std::optional<Frame> probe(const std::string& host, QZ_U16 port = QZ_WIFI_PROBE_PORT, int timeout_ms = 5000,
                                      const Bytes* raw = nullptr);

private:
    static int on_frame(const qz_wifimsg_hdr_t* hdr, const QZ_U8* data, void* user);
    void reader();

    qz_wifimsg_sender_t sender_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Frame> got_;
    bool closed_ = true;
    qz_wifimsg_asm_t asm_;
};

// One line for a received frame: command, name and decoded fields (the
// password of a get-SSID reply shows as "***").
std::string describe(const Frame& f);
// Command number of a name used by describe and qz_radioctl ("keepalive"),
// -1 when unknown.
int command_of(const std::string& name);

}  // namespace qz::radio
