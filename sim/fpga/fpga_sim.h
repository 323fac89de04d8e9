// The transmitter's FPGA on its serial line ("/dev/ttyAMA1"): every period
// (100 ms) one 13-byte input record built from the HDMI input state file
// ("/var/hdmi_input"), so one file drives the capture, the HDMI receiver and
// the FPGA.
//
// Steps beside the shared ones (knobs for a misbehaving FPGA):
//   silence on|off        stop sending / send again
//   badsum N              the next N records with wrong sums
//   odd N                 the next N records with another format (720 lines, or 1080 when the input has 720)
//   bytewise on|off       write each byte on its own
//   pairs on|off          two records in one write
//   garbage on|off        three stray bytes written after each record
//   period MS             0: send only on "once"
//   once                  one round now
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "uartpeer/uart_peer.h"

namespace qz::sim {

class FpgaSim : public UartPeer {
public:
    explicit FpgaSim(const std::string& dev = "");
    ~FpgaSim() override;

    // Plugs the line and starts sending.
    int start();
    int step(const std::vector<std::string>& args) override;
    // One round now, whatever the period; -1 when silent or not plugged.
    int send_round();
    QZ_U64 records_sent() const { return m_sent.load(); }

    std::atomic<bool> silence{false};
    std::atomic<int> badSums{0};
    std::atomic<int> odd{0};
    std::atomic<bool> bytewise{false};
    std::atomic<bool> pairs{false};
    std::atomic<bool> garbage{false};
    void set_period(int ms);

private:
    Bytes record();
    void sender();

    std::atomic<QZ_U64> m_sent{0};
    std::mutex m_lock;
    std::condition_variable m_wake;
    int m_periodMs = 100;
    bool m_stop = false;
    std::thread m_sender;
    std::mutex m_roundLock;
};

}  // namespace qz::sim
