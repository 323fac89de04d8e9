// The fake module's side of a module upgrade: commands 5, 6, 7 and 9.
#include <chrono>
#include <cstring>

#include "support/fake_radio/fake_radio.h"

namespace qz::test {

// The flag is set under m so that a thread about to wait on cv cannot miss it. The lock is given
// up before the join, because the delayed END thread needs m to leave its wait; once stopped, it
// ends without sending its reply.
FakeRadio::Upgrade::~Upgrade() {
    {
        std::lock_guard<std::mutex> g(m);
        stop = true;
    }
    cv.notify_all();
    if (delayed.joinable()) delayed.join();
}

// Takes upg_.m itself, and std::mutex is not recursive, so a caller must have released it first.
void FakeRadio::upgrade_reply(QZ_U8 cmd, QZ_U32 seq, QZ_U8 suc) {
    bool huge;
    {
        std::lock_guard<std::mutex> g(upg_.m);
        huge = upg_.huge;
    }
    if (huge) {
        qz_wifimsg_hdr_t h{};
        h.u8Version = QZ_WIFIMSG_VERSION;
        h.u8Cmd = cmd;
        h.u32Len = QZ_WIFIMSG_DATA_MAX;  // packed as 1460, then raised on the wire
        h.u8DevType = type_;
        // Only the header goes out; the length it announces has no data behind it.
        std::vector<QZ_U8> raw(QZ_WIFIMSG_HDR_LEN);
        qz_wifimsg_pack_hdr(&h, raw.data(), raw.size(), QZ_WIFI_ORDER_BE);
        raw[2] = 0x00, raw[3] = 0x01, raw[4] = 0x00, raw[5] = 0x00;  // 65536
        send_raw(raw);
        return;
    }
    qz_vxr_upgrade_reply_t r{};
    r.seq = seq;
    r.suc = suc;
    QZ_U8 out[sizeof(r)];
    qz_vxr_upgrade_reply_pack(&r, out, sizeof(out));
    reply(cmd, out, sizeof(out));
}

void FakeRadio::handle_upgrade(const qz_wifimsg_hdr_t& h, const QZ_U8* d) {
    switch (h.u8Cmd) {
    case VXR_WIFI_UPGRADE_START: {
        {
            std::unique_lock<std::mutex> g(upg_.m);
            const int busy = upg_.startDelayMs;
            // The wait gives up upg_.m, so the setters and getters still work during the delay,
            // and stop cuts it short. The reset comes afterwards, so the previous image stays
            // readable until then.
            if (busy > 0) upg_.cv.wait_for(g, std::chrono::milliseconds(busy), [this] { return upg_.stop; });
            upg_.expect = 1;
            upg_.sum = 0;
            upg_.image.clear();
            upg_.lens.clear();
        }
        upgrade_reply(VXR_WIFI_UPGRADE_START, 0, 0);
        break;
    }
    case VXR_WIFI_UPGRADE_FIRMWARE: {
        qz_vxr_upgrade_firmware_t b{};
        const bool whole = qz_vxr_upgrade_firmware_unpack(d, h.u32Len, &b) == 0;
        QZ_U32 expect;
        QZ_U8 suc = 1;
        {
            std::lock_guard<std::mutex> g(upg_.m);
            // Blocks are taken strictly in order from 1, and a refused one changes nothing. The
            // reply carries the number wanted next: block 1 taken gives 2 with suc 0, and block 3
            // sent then gives 2 with suc 1.
            if (whole && b.seq == upg_.expect && b.len <= QZ_VXR_UPGRADE_BLOCK && b.seq != upg_.failBlock) {
                // The checksum is a running XOR over the accepted bytes, so 0x12 then 0x34 gives
                // 0x26.
                for (QZ_U32 i = 0; i < b.len; i++) upg_.sum ^= b.data[i];
                upg_.image.insert(upg_.image.end(), b.data, b.data + b.len);
                upg_.lens.push_back(b.len);
                upg_.expect++;
                suc = 0;
            }
            expect = upg_.expect;
        }
        upgrade_reply(VXR_WIFI_UPGRADE_FIRMWARE, expect, suc);
        break;
    }
    case VXR_WIFI_UPGRADE_END: {
        qz_vxr_upgrade_endinfo_t e{};
        const bool whole = qz_vxr_upgrade_endinfo_unpack(d, h.u32Len, &e) == 0;
        int delay;
        QZ_U8 suc;
        std::thread earlier;
        {
            std::lock_guard<std::mutex> g(upg_.m);
            upg_.ends++;
            suc = whole && e.checkSum == upg_.sum ? 0 : 1;
            delay = upg_.endDelayMs;
            // Assigning to a std::thread that is still joinable terminates the program, so the
            // earlier one is moved out here and joined below. That join runs without upg_.m, which
            // the thread needs to finish.
            earlier = std::move(upg_.delayed);
        }
        if (earlier.joinable()) earlier.join();
        if (delay <= 0) {
            upgrade_reply(VXR_WIFI_UPGRADE_END, 0, suc);
            break;
        }
        std::lock_guard<std::mutex> g(upg_.m);
        upg_.delayed = std::thread([this, delay, suc] {
            std::unique_lock<std::mutex> l(upg_.m);
            if (upg_.cv.wait_for(l, std::chrono::milliseconds(delay), [this] { return upg_.stop; })) return;
            // upgrade_reply locks upg_.m again, so it must be free here.
            l.unlock();
            upgrade_reply(VXR_WIFI_UPGRADE_END, 0, suc);
        });
        break;
    }
    case VXR_WIFI_REBOOT: {
        {
            std::lock_guard<std::mutex> g(upg_.m);
            upg_.reboots++;
        }
        reply_status(VXR_WIFI_REBOOT, 33);
        break;
    }
    default: break;
    }
}

// The block is refused however often it is sent, so retries fail too until another number is set.
void FakeRadio::set_fail_block(QZ_U32 seq) {
    std::lock_guard<std::mutex> g(upg_.m);
    upg_.failBlock = seq;
}

void FakeRadio::set_end_delay(int ms) {
    std::lock_guard<std::mutex> g(upg_.m);
    upg_.endDelayMs = ms;
}

void FakeRadio::set_start_delay(int ms) {
    std::lock_guard<std::mutex> g(upg_.m);
    upg_.startDelayMs = ms;
}

void FakeRadio::set_huge_reply(bool on) {
    std::lock_guard<std::mutex> g(upg_.m);
    upg_.huge = on;
}

std::vector<QZ_U8> FakeRadio::upgrade_image() {
    std::lock_guard<std::mutex> g(upg_.m);
    return upg_.image;
}

std::vector<QZ_U32> FakeRadio::upgrade_lens() {
    std::lock_guard<std::mutex> g(upg_.m);
    return upg_.lens;
}

int FakeRadio::upgrade_ends() {
    std::lock_guard<std::mutex> g(upg_.m);
    return upg_.ends;
}

int FakeRadio::reboots() {
    std::lock_guard<std::mutex> g(upg_.m);
    return upg_.reboots;
}

}  // namespace qz::test
