// The PC service tool on the unit's USB serial adapter ("/dev/ttyUSB0",
// hot-plugged): it sends requests and reads each answer on the same line.
//
// Steps beside the shared ones:
//   plug                     link the adapter and wait until the unit opened it
//   unplug                   remove the link and hang up
//   request CMD [HEX]        prints "answer CMD PAYLOAD..." (hex) or "no answer"
//   timeout MS               how long a request waits for its answer (default 10000: an
//                            answer that comes is waited for on a busy machine; a request
//                            meant to go unanswered sets a short wait before it)
#pragma once

#include <atomic>
#include <string>

#include "uartpeer/uart_peer.h"

namespace qz::sim {

class PcToolSim : public UartPeer {
public:
    explicit PcToolSim(const std::string& dev = "");
    ~PcToolSim() override;

    int step(const std::vector<std::string>& args) override;
    // Sends a request and waits for the frame of the same command: the
    // line "answer ..." or "no answer".
    std::string request(QZ_U8 cmd, const Bytes& payload);
    void set_timeout(int ms) { m_timeoutMs = ms; }

private:
    std::atomic<int> m_timeoutMs{10000};
};

}  // namespace qz::sim
