// The MCU's side of an upgrade run (commands 161-167 from the unit): it
// answers 161 from the n-th request on, 162 with the firmware length, each
// 163 block (the image kept in order, also in "/var/mcu_image" under the
// root), 166 status and 167 progress, each answer a frame of the request's
// command carrying one byte 1. Knobs make it misbehave before each answer:
// noise bytes, a frame header announcing 65535 bytes, a frame of another
// command, a wrong check byte, no answer at all to a command, or an answer
// that comes late (as from an MCU, or a simulator, that is slow to get to it).
//
// Steps of the simulator ("upgrade KNOB ..."):
//   upgrade start-after N          answer 161 from the N-th request on (default 1)
//   upgrade silent CMD on|off      never answer CMD
//   upgrade late MS                each answer MS late, what follows it too (default 0)
//   upgrade noise|oversize|stray|badcheck on|off
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "uartpeer/uart_peer.h"

namespace qz::sim {

class McuSim;

class McuUpgrade {
public:
    explicit McuUpgrade(McuSim& mcu);

    int step(const std::vector<std::string>& args);

    void set_start_after(int n);
    void set_silent(QZ_U8 cmd, bool on);
    void set_late_ms(int ms);
    void set_noise(bool on) { set(m_noise, on); }
    void set_oversize(bool on) { set(m_oversize, on); }
    void set_stray(bool on) { set(m_stray, on); }
    void set_bad_check(bool on) { set(m_badCheck, on); }

    // What arrived: the length of 162, the 163 blocks' numbers and their
    // 1024-byte bodies in order, and the count of 161 requests.
    QZ_U32 declared_size();
    std::vector<int> block_numbers();
    Bytes image();
    int start_requests();

private:
    void on_command(McuSim& mcu, const PeerFrame& f);
    void answer(McuSim& mcu, QZ_U8 cmd);
    void set(bool& knob, bool on);

    std::mutex m_lock;
    int m_startAfter = 1;
    int m_starts = 0;
    std::set<QZ_U8> m_silent;
    int m_lateMs = 0;
    bool m_noise = false;
    bool m_oversize = false;
    bool m_stray = false;
    bool m_badCheck = false;
    QZ_U32 m_size = 0;
    std::vector<int> m_blocks;
    Bytes m_image;
};

}  // namespace qz::sim
