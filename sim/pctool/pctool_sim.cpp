#include "pctool/pctool_sim.h"

#include <cstdio>
#include <cstdlib>

namespace qz::sim {

namespace {

// How long "plug" waits for the unit to open the adapter: a busy machine's
// unit may take its time, and a unit that does not is told at once anyway.
const int kOpenWaitMs = 20000;

}  // namespace

PcToolSim::PcToolSim(const std::string& dev) : UartPeer("pctool", dev.empty() ? "/dev/ttyUSB0" : dev, true) {}

PcToolSim::~PcToolSim() { unplug(); }

std::string PcToolSim::request(QZ_U8 cmd, const Bytes& payload) {
    const size_t from = received().size();
    if (send(cmd, payload) < 0) return "no answer";
    PeerFrame answer;
    if (!wait_command(cmd, from, m_timeoutMs.load(), &answer)) return "no answer";
    char head[16];
    snprintf(head, sizeof(head), "answer %02x", cmd);
    std::string line = head;
    if (!answer.payload.empty()) line += " " + to_hex(answer.payload.data(), answer.payload.size());
    if (!answer.checkOk) line += " bad-check";
    return line;
}

int PcToolSim::step(const std::vector<std::string>& a) {
    if (a.empty()) return 0;
    const std::string& c = a[0];
    if (c == "plug" && a.size() == 1) {
        if (plug() != 0) return -1;
        print(wait_configured(kOpenWaitMs) ? "plugged" : "plugged, not opened by the unit");
        return 0;
    }
    if (c == "timeout" && a.size() == 2) {
        set_timeout(atoi(a[1].c_str()));
        return 0;
    }
    if (c == "request" && (a.size() == 2 || a.size() == 3)) {
        Bytes payload;
        if (a.size() == 3 && !parse_hex(a[2], &payload)) return -1;
        print(request(static_cast<QZ_U8>(strtoul(a[1].c_str(), nullptr, 0)), payload));
        return 0;
    }
    return UartPeer::step(a);
}

}  // namespace qz::sim
