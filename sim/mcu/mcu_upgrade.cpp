/*
 * Receives a firmware image block by block and answers each request with a one-byte frame,
 * optionally spoiled in the ways the knobs select. Frames arrive through handlers registered with
 * the simulator; on_command records what came and decides whether to reply, and answer() builds
 * the reply. The knobs and the record share m_lock, since steps and getters may run on another
 * thread than the line's reader.
 */
#include "mcu/mcu_upgrade.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mcu/mcu_sim.h"
#include "util/misc/qz_path.h"

namespace qz::sim {

namespace {

const QZ_U8 kStart = 0xA1;
const QZ_U8 kSize = 0xA2;
const QZ_U8 kFirmware = 0xA3;
const QZ_U8 kStatus = 0xA6;
const QZ_U8 kVersion = 0xA7;
const size_t kBlock = 1024;

// A lone first tag byte among the noise: the unit must skip it too.
const Bytes kNoise = {0x00, 0x13, 0xAA, 0x37, 0xDD, 0xFE};
// The MCU's own version notice, a command the upgrade does not wait for.
const QZ_U8 kStrayCmd = 0x5D;

}  // namespace

McuUpgrade::McuUpgrade(McuSim& mcu) {
    // The handlers keep a bare pointer to this object, so it must outlive their last call. McuSim
    // declares its handler map before m_upgrade, so the map is ready when this constructor fills
    // it.
    for (QZ_U8 cmd : {kStart, kSize, kFirmware, kStatus, kVersion})
        mcu.add_handler(cmd, [this](McuSim& m, const PeerFrame& f) { on_command(m, f); });
}

void McuUpgrade::set(bool& knob, bool on) {
    std::lock_guard<std::mutex> lk(m_lock);
    knob = on;
}

void McuUpgrade::set_start_after(int n) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_startAfter = n;
}

void McuUpgrade::set_late_ms(int ms) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_lateMs = ms;
}

void McuUpgrade::set_silent(QZ_U8 cmd, bool on) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (on)
        m_silent.insert(cmd);
    else
        m_silent.erase(cmd);
}

QZ_U32 McuUpgrade::declared_size() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_size;
}

std::vector<int> McuUpgrade::block_numbers() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_blocks;
}

Bytes McuUpgrade::image() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_image;
}

int McuUpgrade::start_requests() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_starts;
}

void McuUpgrade::on_command(McuSim& mcu, const PeerFrame& f) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // With start-after 3, requests 1 and 2 return here and the third is answered. The count is
        // not reset by a new run or a changed setting.
        if (f.cmd == kStart && ++m_starts < m_startAfter) return;
        if (f.cmd == kSize && f.payload.size() == 5) {
            // Byte 0 is skipped and the next four are the length, high byte first: 00 00 10 00
            // gives 4096. A new length starts a new image, so the blocks, the bytes and the file
            // of the previous run go.
            m_size = (QZ_U32{f.payload[1]} << 24) | (QZ_U32{f.payload[2]} << 16) | (QZ_U32{f.payload[3]} << 8) |
                     f.payload[4];
            m_blocks.clear();
            m_image.clear();
            remove(qz_path("/var/mcu_image").c_str());
        }
        // Blocks of another size are not stored but are still answered. A block sent twice is
        // stored twice, and its number is one byte, so it stays within 0 to 255.
        if (f.cmd == kFirmware && f.payload.size() == 2 + kBlock) {
            m_blocks.push_back(f.payload[1]);
            m_image.insert(m_image.end(), f.payload.begin() + 2, f.payload.end());
            if (FILE* out = fopen(qz_path("/var/mcu_image").c_str(), "ae")) {
                fwrite(f.payload.data() + 2, 1, kBlock, out);
                fclose(out);
            }
        }
        // Checked after the recording: a silenced command still leaves its data and counts.
        if (m_silent.count(f.cmd) != 0) return;
    }
    // Called with the lock released, because answer() takes the same non-recursive mutex.
    answer(mcu, f.cmd);
}

void McuUpgrade::answer(McuSim& mcu, QZ_U8 cmd) {
    bool noise, oversize, stray, badCheck;
    int lateMs;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        noise = m_noise;
        oversize = m_oversize;
        stray = m_stray;
        badCheck = m_badCheck;
        lateMs = m_lateMs;
    }
    // Late on the line's reader: the requests behind this one wait too.
    if (lateMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
    if (noise) mcu.send_raw(kNoise);
    // Just the header goes out, with none of the announced bytes behind it; the real answer
    // follows directly.
    if (oversize) mcu.send_raw({0xAA, 0xDD, cmd, 0xFF, 0xFF});
    if (stray) mcu.send(kStrayCmd, {0x01});
    Bytes frame = peer_frame(cmd, {0x01});
    // XOR with a non-zero mask changes the last byte whatever it was.
    if (badCheck) frame.back() ^= 0x5A;
    mcu.send_raw(frame);
}

int McuUpgrade::step(const std::vector<std::string>& a) {
    if (a.size() == 3 && a[1] == "start-after") {
        set_start_after(atoi(a[2].c_str()));
        return 0;
    }
    if (a.size() == 3 && a[1] == "late") {
        set_late_ms(atoi(a[2].c_str()));
        return 0;
    }
    if (a.size() == 4 && a[1] == "silent" && (a[3] == "on" || a[3] == "off")) {
        set_silent(static_cast<QZ_U8>(strtoul(a[2].c_str(), nullptr, 0)), a[3] == "on");
        return 0;
    }
    if (a.size() != 3 || (a[2] != "on" && a[2] != "off")) return -1;
    const bool on = a[2] == "on";
    if (a[1] == "noise")
        set_noise(on);
    else if (a[1] == "oversize")
        set_oversize(on);
    else if (a[1] == "stray")
        set_stray(on);
    else if (a[1] == "badcheck")
        set_bad_check(on);
    else
        return -1;
    return 0;
}

}  // namespace qz::sim
