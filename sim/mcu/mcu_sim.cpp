/*
 * Plays the panel controller's end of a serial line. Each received frame comes to on_frame, which
 * stores its payload, rewrites the state file and then lets a registered handler or the built-in
 * replies answer. step() works the other way: it turns words into settings for those replies or
 * into frames sent at once. The settings are atomics, while the payload and handler maps share
 * m_lock, which is released before a handler runs.
 */
#include "mcu/mcu_sim.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/misc/qz_path.h"

namespace qz::sim {

namespace {

const QZ_U8 kDefaultConfig = 0x50;
const QZ_U8 kHardwareVersion = 0x61;

struct MenuStep {
    const char* name;
    QZ_U8 cmd;
    bool byteArg;
};
const MenuStep kMenu[] = {
    {"pair", 0x52, false},   {"factory", 0x57, false},  {"passwd", 0x5F, false}, {"scan", 0x59, false},
    {"osd", 0x5A, false},    {"channel", 0x54, true},   {"language", 0x55, true}, {"scene", 0x56, true},
    {"lowpower", 0x5C, true}, {"venc", 0x60, true},
};

}  // namespace

McuSim::McuSim(Role role, const std::string& dev)
    : UartPeer("mcu", dev.empty() ? (role == Role::Tx ? "/dev/ttyAMA2" : "/dev/ttyAMA1") : dev, true),
      m_upgrade(std::make_unique<McuUpgrade>(*this)) {}

// Unplugs while the maps, the lock and the upgrade object still exist: they are destroyed before
// the base class's destructor runs, and on_frame uses them.
McuSim::~McuSim() { unplug(); }

void McuSim::add_handler(QZ_U8 cmd, std::function<void(McuSim&, const PeerFrame&)> fn) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_handlers[cmd] = std::move(fn);
}

bool McuSim::last_payload(QZ_U8 cmd, Bytes* out) {
    std::lock_guard<std::mutex> lk(m_lock);
    auto it = m_last.find(cmd);
    if (it == m_last.end()) return false;
    if (out) *out = it->second;
    return true;
}

void McuSim::on_frame(const PeerFrame& f) {
    std::function<void(McuSim&, const PeerFrame&)> handler;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_last[f.cmd] = f.payload;
        save_state();
        auto it = m_handlers.find(f.cmd);
        // Copied out so that it runs unlocked: an upgrade answer may sleep, and last_payload()
        // would have to wait for it.
        if (it != m_handlers.end()) handler = it->second;
    }
    if (handler) {
        handler(*this, f);
        return;
    }
    if (f.cmd == kDefaultConfig) {
        const int seen = ++m_seen80;
        // With after = 2 the first two requests go unanswered and the third (seen = 3) is
        // acknowledged. A negative value acknowledges none, but the count goes on.
        const int after = m_ack80After.load();
        if (after >= 0 && seen > after) send(kDefaultConfig, {});
    } else if (f.cmd == kHardwareVersion && f.payload.empty()) {
        send(kHardwareVersion, {m_hwVersion.load()});
    }
}

// Caller holds m_lock. Written aside and renamed: readers never see half.
void McuSim::save_state() {
    const std::string path = qz_path("/var/mcu_state");
    const std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "we");
    if (!f) return;
    for (const auto& [cmd, payload] : m_last) fprintf(f, "%02x=%s\n", cmd, to_hex(payload.data(), payload.size()).c_str());
    // If the close fails the rename is skipped, and the earlier state file stays in place.
    if (fclose(f) == 0) rename(tmp.c_str(), path.c_str());
}

int McuSim::step(const std::vector<std::string>& a) {
    if (a.empty()) return 0;
    const std::string& c = a[0];
    if (c == "ack80" && a.size() == 2 && a[1] == "never") {
        set_ack80_after(-1);
        return 0;
    }
    if (c == "ack80" && a.size() == 3 && a[1] == "after") {
        set_ack80_after(atoi(a[2].c_str()));
        return 0;
    }
    if (c == "hwver" && a.size() == 2) {
        set_hw_version(static_cast<QZ_U8>(strtoul(a[1].c_str(), nullptr, 0)));
        return 0;
    }
    if (c == "upgrade") return m_upgrade->step(a);
    if (c == "version" && a.size() == 2) return send(0x5D, Bytes(a[1].begin(), a[1].end())) < 0 ? -1 : 0;
    // A menu word with the wrong number of arguments fails here and is not passed on to the shared
    // steps.
    for (const MenuStep& m : kMenu) {
        if (c != m.name) continue;
        if (m.byteArg && a.size() == 2)
            return send(m.cmd, {static_cast<QZ_U8>(strtoul(a[1].c_str(), nullptr, 0))}) < 0 ? -1 : 0;
        if (!m.byteArg && a.size() == 1) return send(m.cmd, {}) < 0 ? -1 : 0;
        return -1;
    }
    return UartPeer::step(a);
}

}  // namespace qz::sim
