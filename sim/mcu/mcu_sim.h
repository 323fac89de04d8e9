// The front-panel MCU on its serial line ("/dev/ttyAMA2" on a transmitter,
// "/dev/ttyAMA1" on a receiver): it acknowledges the default configuration
// (80) with 80, answers the empty hardware-version question (97) with one
// byte, keeps the last payload of every command the unit sent in
// "/var/mcu_state" under the root ("51=02 00 ..." a line, by command), and
// sends the menu commands on demand.
//
// Steps beside the shared ones:
//   ack80 never | ack80 after N    acknowledge 80 never, or from the (N+1)-th on (default: the first)
//   hwver N                        the hardware-version byte (default 4)
//   pair | factory | passwd | scan | osd                       82, 87, 95, 89, 90 (empty)
//   channel N | language N | scene N | lowpower N | venc N     84, 85, 86, 92, 96 (one byte)
//   version TEXT                                               93
//   upgrade ...                    the upgrade commands' knobs (mcu_upgrade.h)
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "mcu/mcu_upgrade.h"
#include "uartpeer/uart_peer.h"

namespace qz::sim {

class McuSim : public UartPeer {
public:
    enum class Role { Tx, Rx };
    // dev "" takes the role's line.
    explicit McuSim(Role role, const std::string& dev = "");
    ~McuSim() override;

    int step(const std::vector<std::string>& args) override;

    // -1: never; else acknowledge 80 once more than n have arrived.
    void set_ack80_after(int n) { m_ack80After = n; }
    void set_hw_version(QZ_U8 v) { m_hwVersion = v; }
    // Answers a command the default handling does not (the upgrade
    // commands); runs on the reader thread.
    void add_handler(QZ_U8 cmd, std::function<void(McuSim&, const PeerFrame&)> fn);
    // The last payload of a command, or false when it never came.
    bool last_payload(QZ_U8 cmd, Bytes* out);
    // The upgrade commands 161-167, answered from the start.
    McuUpgrade& upgrade() { return *m_upgrade; }

protected:
    void on_frame(const PeerFrame& f) override;

private:
    void save_state();

    std::atomic<int> m_ack80After{0};
    std::atomic<QZ_U8> m_hwVersion{4};
    std::atomic<int> m_seen80{0};
    std::mutex m_lock;
    std::map<QZ_U8, Bytes> m_last;
    std::map<QZ_U8, std::function<void(McuSim&, const PeerFrame&)>> m_handlers;
    std::unique_ptr<McuUpgrade> m_upgrade;
};

}  // namespace qz::sim
