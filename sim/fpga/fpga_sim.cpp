/*
 * Sends the simulated input records from a background thread that waits out the period on a
 * condition variable and then runs a round. A round builds its records afresh from the input state
 * file, applies the misbehaviour knobs and writes them to the line. Knobs are atomics set directly
 * or through text steps, so a change takes effect without a lock. m_lock guards the period and
 * stop flag, while m_roundLock keeps timed and requested rounds from mixing their bytes.
 */
#include "fpga/fpga_sim.h"

#include <chrono>
#include <cstdlib>

#include "hdmi_input/hdmi_input.h"
#include "sysmanager/uart/fpga_record.h"

namespace qz::sim {

FpgaSim::FpgaSim(const std::string& dev) : UartPeer("fpga", dev.empty() ? "/dev/ttyAMA1" : dev, false) {}

FpgaSim::~FpgaSim() {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_stop = true;
    }
    // Wakes the sender from either wait; joining it before unplugging means no timed round is
    // still using the line.
    m_wake.notify_all();
    if (m_sender.joinable()) m_sender.join();
    unplug();
}

int FpgaSim::start() {
    if (plug() != 0) return -1;
    // A repeated start keeps the running thread, since assigning over a joinable std::thread
    // terminates the program.
    if (!m_sender.joinable()) m_sender = std::thread(&FpgaSim::sender, this);
    return 0;
}

void FpgaSim::set_period(int ms) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_periodMs = ms < 0 ? 0 : ms;
    }
    m_wake.notify_all();
}

Bytes FpgaSim::record() {
    qz_hdmi_input_t in;
    qz_hdmi_input_read(&in);
    qz_fpga_info_t info{in.u32Width, in.u32Height, in.u32Fps, in.u32Interlace, in.u32Present};
    if (odd.load() > 0) {
        --odd;
        const bool is720 = info.u32Height == 720;
        info.u32Width = is720 ? 1920 : 1280;
        info.u32Height = is720 ? 1080 : 720;
    }
    Bytes rec(QZ_FPGA_RECORD_LEN);
    qz_fpga_record_pack(&info, rec.data(), static_cast<QZ_U32>(rec.size()));
    if (badSums.load() > 0) {
        --badSums;
        rec[QZ_FPGA_RECORD_LEN - 1] ^= 0xFF;
    }
    return rec;
}

int FpgaSim::send_round() {
    std::lock_guard<std::mutex> lk(m_roundLock);
    // Returning before record() leaves the odd and badsum counts untouched by a silent round.
    if (silence.load() || !plugged()) return -1;
    Bytes out = record();
    int records = 1;
    if (pairs.load()) {
        const Bytes second = record();
        out.insert(out.end(), second.begin(), second.end());
        records = 2;
    }
    int rc = 0;
    if (bytewise.load()) {
        // As a slow line delivers them: the unit's reads see single bytes.
        for (QZ_U8 b : out) {
            if (send_raw({b}) < 0) rc = -1;
            nap(1);
        }
    } else {
        rc = send_raw(out) < 0 ? -1 : 0;
    }
    if (rc == 0) m_sent += records;
    if (garbage.load()) send_raw({0x00, 0x55, 0xFF});
    return rc;
}

void FpgaSim::sender() {
    std::unique_lock<std::mutex> lk(m_lock);
    while (!m_stop) {
        if (m_periodMs == 0) {
            m_wake.wait(lk);
            continue;
        }
        // A wake before the timeout means a new period, a stop or a spurious wake, so the loop
        // checks its state again and starts a full wait.
        if (m_wake.wait_for(lk, std::chrono::milliseconds(m_periodMs)) == std::cv_status::no_timeout) continue;
        // Released for the round so that set_period() need not wait for a slow bytewise write.
        lk.unlock();
        send_round();
        lk.lock();
    }
}

int FpgaSim::step(const std::vector<std::string>& a) {
    if (a.empty()) return 0;
    const std::string& c = a[0];
    auto onoff = [&](std::atomic<bool>& knob) {
        if (a.size() != 2 || (a[1] != "on" && a[1] != "off")) return -1;
        knob = a[1] == "on";
        return 0;
    };
    if (c == "silence") return onoff(silence);
    if (c == "bytewise") return onoff(bytewise);
    if (c == "pairs") return onoff(pairs);
    if (c == "garbage") return onoff(garbage);
    if ((c == "badsum" || c == "odd" || c == "period") && a.size() == 2) {
        const int n = atoi(a[1].c_str());
        if (c == "badsum") badSums = n;
        if (c == "odd") odd = n;
        if (c == "period") set_period(n);
        return 0;
    }
    if (c == "once" && a.size() == 1) return send_round();
    return UartPeer::step(a);
}

}  // namespace qz::sim
