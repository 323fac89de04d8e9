/*
 * Speaks a framed command protocol to a radio module over TCP, with a one-shot UDP probe beside
 * it. Requests are framed and written on the caller's thread, while a reader thread feeds received
 * bytes to an assembler that queues whole frames. Waiting calls take frames from that queue, which
 * shares a mutex and condition variable with the closed flag. A connection has to be made before
 * anything is sent, and closing wakes and joins the reader before the descriptors go. The firmware
 * upgrade is built on the same request and wait pair, and a formatter turns a frame into one line
 * of text.
 */
#include "radioctl/radio_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace qz::radio {

namespace {

// Takes a numeric IPv4 address only: inet_pton resolves no host names, so "localhost" gives false.
bool make_addr(const std::string& host, QZ_U16 port, sockaddr_in* a) {
    memset(a, 0, sizeof(*a));
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL turns a broken connection
// into a false return instead of a SIGPIPE. The descriptor has to be in blocking mode, since a
// full socket buffer would otherwise count as a failure.
bool write_all(int fd, const QZ_U8* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

struct Name {
    int cmd;
    const char* name;
};
// Searched in both directions, by number for printing and by name for parsing. Number 4 has no
// entry and so prints as "unknown".
const Name kNames[] = {
    {0, "channel"},     {1, "keepalive"}, {2, "scanap"},   {3, "connect"},   {5, "upgrade_start"},
    {6, "upgrade_block"}, {7, "upgrade_end"}, {8, "power"},  {9, "reboot"},    {10, "scanchannel"},
    {11, "ssid"},       {12, "ip"},       {13, "chlist"},  {14, "setparam"}, {15, "getparam"},
    {16, "wps"},        {17, "version"},  {18, "getssid"}, {19, "error"},    {20, "probe"},
    {21, "passwd"},     {22, "mac"},      {23, "rcscan"},
};

const char* name_of(int cmd) {
    for (const Name& n : kNames) {
        if (n.cmd == cmd) return n.name;
    }
    return "unknown";
}

// Two digits a byte, with "..." added when bytes were left out: 70 bytes give 128 digits and the
// dots.
std::string hex(const Bytes& b, size_t max = 64) {
    std::string s;
    char x[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        snprintf(x, sizeof(x), "%02X", b[i]);
        s += x;
    }
    if (b.size() > max) s += "...";
    return s;
}

}  // namespace

RadioClient::RadioClient(Role role) {
    // The two directions differ in byte order: requests are built with the LE setting, received
    // frames are parsed with BE.
    qz_wifimsg_sender_init(&sender_, role == Role::kTx ? DEV_M47F_TX : DEV_M47F_RX, nullptr, QZ_WIFI_ORDER_LE);
    qz_wifimsg_asm_init(&asm_, QZ_WIFI_ORDER_BE);
}

// The reader must be joined here, as destroying a std::thread that is still joinable ends the
// program.
RadioClient::~RadioClient() { close(); }

// Drops an earlier connection first, so it can be called again on the same object. The socket
// starts non-blocking so that timeout_ms, not the system's own limit, bounds the wait.
bool RadioClient::connect(const std::string& host, QZ_U16 port, int timeout_ms) {
    close();
    sockaddr_in a;
    if (!make_addr(host, port, &a)) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = -1;
        socklen_t l = sizeof(err);
        // A socket also turns writable when the connection attempt fails, so SO_ERROR has to be
        // read to tell the two apart.
        if (poll(&p, 1, timeout_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 && err == 0) rc = 0;
    }
    // The wake pipe is made only once the connection stands, so a failed attempt leaves no pipe
    // behind.
    if (rc != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    // Back to blocking mode, which write_all relies on; the reader polls before each recv.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    fd_ = fd;
    // A frame cut off on the previous connection would otherwise be joined to the first bytes of
    // this one.
    qz_wifimsg_asm_reset(&asm_);
    {
        // Has to come before the thread starts: a reader that ends at once sets closed_, and
        // clearing it afterwards would hide that.
        std::lock_guard<std::mutex> g(m_);
        closed_ = false;
        got_.clear();
    }
    thread_ = std::thread(&RadioClient::reader, this);
    return true;
}

// May be called repeatedly or without a connection. Queued frames stay, so await can still hand
// them out afterwards.
void RadioClient::close() {
    if (thread_.joinable()) {
        // The reader polls without a timeout, so this byte is what ends it on a quiet connection.
        ssize_t w = write(wake_[1], "x", 1);
        (void)w;
        // Joined before the descriptors are closed, so that the reader never polls a number the
        // system has already given to something else.
        thread_.join();
    }
    for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
}

bool RadioClient::connected() {
    std::lock_guard<std::mutex> g(m_);
    return !closed_;
}

// True once the reader has ended, for whatever reason; false when the time runs out first.
bool RadioClient::wait_closed(int timeout_ms) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return closed_; });
}

// Called by the assembler on the reader thread. The data is copied because the frame outlives the
// receive buffer. The raw copy steps back from data by the header length, so it relies on header
// and payload lying next to each other in memory.
int RadioClient::on_frame(const qz_wifimsg_hdr_t* hdr, const QZ_U8* data, void* user) {
    auto* self = static_cast<RadioClient*>(user);
    Frame f;
    f.hdr = *hdr;
    f.data.assign(data, data + hdr->u32Len);
    f.raw.assign(data - QZ_WIFIMSG_HDR_LEN, data + hdr->u32Len);
    std::lock_guard<std::mutex> g(self->m_);
    self->got_.push_back(std::move(f));
    self->cv_.notify_all();
    return 0;
}

void RadioClient::reader() {
    QZ_U8 buf[4096];
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked ahead of the socket, so a close wins over bytes still waiting to be read.
        if (p[1].revents) break;
        ssize_t n = recv(fd_, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean the peer has closed. A stream the assembler rejects ends the reader as
        // well.
        if (n <= 0 || qz_wifimsg_asm_feed(&asm_, buf, static_cast<QZ_U32>(n), on_frame, this) != 0) break;
    }
    // Each way out of the loop arrives here, so threads in await or wait_closed wake at once
    // instead of sitting out their timeout.
    std::lock_guard<std::mutex> g(m_);
    closed_ = true;
    cv_.notify_all();
}

// An empty result means failure; a good frame has at least its header, even without payload.
Bytes RadioClient::frame(QZ_U8 cmd, const Bytes& payload) {
    Bytes out(QZ_WIFIMSG_HDR_LEN + payload.size());
    int n = qz_wifimsg_make(&sender_, cmd, payload.data(), static_cast<QZ_U32>(payload.size()), out.data(),
                            static_cast<QZ_U32>(out.size()));
    if (n < 0) return {};
    return out;
}

bool RadioClient::send(QZ_U8 cmd, const Bytes& payload) {
    Bytes f = frame(cmd, payload);
    return !f.empty() && send_raw(f);
}

// A piece of 0 means all in one write, and also keeps the loop from standing still. 10 bytes with
// piece 4 go out as 4, 4 and 2, with a pause before the second and third.
bool RadioClient::send_raw(const Bytes& bytes, size_t piece, int pause_ms) {
    if (fd_ < 0) return false;
    if (piece == 0) piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (at > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        if (!write_all(fd_, bytes.data() + at, std::min(piece, bytes.size() - at))) return false;
    }
    return true;
}

// Takes the oldest queued frame with this command, or the oldest of all when cmd is negative;
// other frames keep their place. With a timeout of 0 it only looks at what is queued.
std::optional<Frame> RadioClient::await(int cmd, int timeout_ms) {
    std::unique_lock<std::mutex> lk(m_);
    std::optional<Frame> out;
    // The predicate itself removes the frame, which works because the wait ends as soon as it
    // returns true. The queue is searched before closed_ is looked at, so frames that came in
    // before the end are still delivered.
    cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
        for (auto it = got_.begin(); it != got_.end(); ++it) {
            if (cmd < 0 || it->hdr.u8Cmd == cmd) {
                out = std::move(*it);
                got_.erase(it);
                return true;
            }
        }
        // Nothing more can come on a closed connection.
        return closed_;
    });
    return out;
}

std::vector<Frame> RadioClient::pending() {
    std::lock_guard<std::mutex> g(m_);
    return std::vector<Frame>(got_.begin(), got_.end());
}

// The reply is matched by command number alone, so a frame of that command already in the queue is
// taken as the answer.
std::optional<Frame> RadioClient::request(QZ_U8 cmd, const Bytes& payload, int timeout_ms) {
    if (!send(cmd, payload)) return std::nullopt;
    return await(cmd, timeout_ms);
}

Bytes RadioClient::keepalive_payload() {
    qz_vxr_wifi_keep_alive_t ka;
    memset(&ka, 0, sizeof(ka));
    ka.u8DevType = sender_.u8DevType;
    Bytes out(sizeof(ka));
    qz_vxr_wifi_keep_alive_pack(&ka, out.data(), static_cast<QZ_U32>(out.size()));
    return out;
}

// Runs start, blocks and end in lockstep: each request waits for its reply, and the first bad one
// stops the upgrade with -1 and a reason. The end step has its own timeout.
int RadioClient::upgrade(const Bytes& image, std::string* why, int end_timeout_ms) {
    std::string sink;
    std::string& reason = why ? *why : sink;
    // A reply passes only with suc 0 and the expected seq. "no reply" also covers a request that
    // could not be sent.
    auto reply_ok = [&](const std::optional<Frame>& r, const char* step, QZ_U32 expect_seq) {
        qz_vxr_upgrade_reply_t rep;
        if (!r) {
            reason = std::string(step) + ": no reply";
            return false;
        }
        if (qz_vxr_upgrade_reply_unpack(r->data.data(), static_cast<QZ_U32>(r->data.size()), &rep) != 0) {
            reason = std::string(step) + ": short reply";
            return false;
        }
        if (rep.suc != 0 || rep.seq != expect_seq) {
            reason = std::string(step) + ": refused, seq " + std::to_string(rep.seq);
            return false;
        }
        return true;
    };
    if (!reply_ok(request(VXR_WIFI_UPGRADE_START, {}, 5000), "start", 0)) return -1;
    QZ_U8 sum = 0;
    // Blocks count from 1 and each reply names the next block: block 1 is answered with 2, block 2
    // with 3. The start and end replies carry 0.
    QZ_U32 seq = 1;
    for (size_t at = 0; at < image.size(); at += QZ_VXR_UPGRADE_BLOCK, seq++) {
        qz_vxr_upgrade_firmware_t blk;
        memset(&blk, 0, sizeof(blk));
        blk.seq = seq;
        // Only the last block can be short. An image one byte longer than a block makes two, the
        // second with len 1 and the rest zeros from the memset.
        blk.len = static_cast<QZ_U32>(std::min<size_t>(QZ_VXR_UPGRADE_BLOCK, image.size() - at));
        memcpy(blk.data, image.data() + at, blk.len);
        // XOR over the image bytes alone, without the padding: 0x12 and 0x34 give 0x26.
        for (QZ_U32 i = 0; i < blk.len; i++) sum ^= blk.data[i];
        Bytes p(sizeof(blk));
        qz_vxr_upgrade_firmware_pack(&blk, p.data(), static_cast<QZ_U32>(p.size()));
        if (!reply_ok(request(VXR_WIFI_UPGRADE_FIRMWARE, p, 5000), "block", seq + 1)) return -1;
    }
    qz_vxr_upgrade_endinfo_t end;
    memset(&end, 0, sizeof(end));
    end.checkSum = sum;
    Bytes p(sizeof(end));
    qz_vxr_upgrade_endinfo_pack(&end, p.data(), static_cast<QZ_U32>(p.size()));
    if (!reply_ok(request(VXR_WIFI_UPGRADE_END, p, end_timeout_ms), "end", 0)) return -1;
    return 0;
}

// Needs no connection, as it uses a socket of its own. Sends the caller's raw bytes, or else a
// bare header, and judges only the first datagram that comes back; one that does not decode gives
// an empty result.
std::optional<Frame> RadioClient::probe(const std::string& host, QZ_U16 port, int timeout_ms, const Bytes* raw) {
    sockaddr_in a;
    if (!make_addr(host, port, &a)) return std::nullopt;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    Bytes out;
    if (raw) {
        out = *raw;
    } else {
        qz_wifimsg_sender_t s;
        qz_wifimsg_sender_init(&s, DEV_M47F_RX, nullptr, QZ_WIFI_ORDER_LE);
        out.resize(QZ_WIFIMSG_HDR_LEN);
        qz_wifimsg_make(&s, VXR_WIFI_PROBE_STAIP, nullptr, 0, out.data(), static_cast<QZ_U32>(out.size()));
    }
    std::optional<Frame> got;
    if (sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
        static_cast<ssize_t>(out.size())) {
        pollfd p{fd, POLLIN, 0};
        QZ_U8 buf[2048];
        if (poll(&p, 1, timeout_ms) == 1) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            qz_wifimsg_hdr_t h;
            const QZ_U8* data = nullptr;
            if (n > 0 && qz_wifimsg_decode_whole(buf, static_cast<QZ_U32>(n), &h, &data, QZ_WIFI_ORDER_BE) == 0) {
                Frame f;
                f.hdr = h;
                f.data.assign(data, data + h.u32Len);
                f.raw.assign(buf, buf + n);
                got = std::move(f);
            }
        }
    }
    ::close(fd);
    return got;
}

// The match is exact. Callers have to check for -1 before passing it on, because await reads a
// negative command as any frame.
int command_of(const std::string& name) {
    for (const Name& n : kNames) {
        if (name == n.name) return n.cmd;
    }
    return -1;
}

// A payload that does not unpack leaves out its fields, but the head of the line and the length
// are still printed.
std::string describe(const Frame& f) {
    std::ostringstream s;
    const int cmd = f.hdr.u8Cmd;
    const QZ_U8* d = f.data.data();
    const QZ_U32 n = static_cast<QZ_U32>(f.data.size());
    s << "reply " << cmd << ' ' << name_of(cmd) << " type=" << int(f.hdr.u8DevType) << " id=" << f.hdr.as8DevId;
    switch (cmd) {
    case VXR_WIFI_SET_CHANNEL: {
        qz_vxr_wifi_channel_t r;
        if (qz_vxr_wifi_channel_unpack(d, n, &r) == 0) s << " fail=" << int(r.u8Status) << " channel=" << r.u32Channel;
        break;
    }
    case VXR_WIFI_KEEP_ALIVE: {
        qz_vxr_wifi_keep_alive_t r;
        if (qz_vxr_wifi_keep_alive_unpack(d, n, &r) != 0) break;
        s << " devtype=" << int(r.u8DevType) << " channel=" << r.u32Chnl << " mcs=" << r.u32Mcs
          << " mac=" << qz_wifi_text(r.au8DevMac) << " status=" << r.stWirelessInfo.s32ConnectStatus
          << " link=" << r.stWirelessInfo.s32Link << " level=" << r.stWirelessInfo.s32Level
          << " noise=" << r.stWirelessInfo.s32Noise << " nodes=" << r.stRateInfo.s32Node_num;
        // The count comes from the module, so the array size bounds the loop too; the lists below
        // do the same.
        for (int i = 0; i < r.stRateInfo.s32Node_num && i < QZ_VXR_WIFIRATE_NODES; i++) {
            const qz_vxr_node_info_t& nd = r.stRateInfo.node[i];
            s << ' ' << qz_wifi_text(nd.u8DevMac, 12) << '/' << nd.s32Rate << '/' << nd.s32Per;
        }
        break;
    }
    case VXR_WIFI_SCAN_AP: {
        qz_vxr_scanapinfo_t r;
        if (qz_vxr_scanapinfo_unpack(d, n, &r) != 0) break;
        s << " fail=" << int(r.u8Status) << " count=" << r.stScanInfo.u32ScanNum;
        for (QZ_U32 i = 0; i < r.stScanInfo.u32ScanNum && i < QZ_VXR_APLIST_MAX; i++)
            s << (i ? "," : " ssids=") << qz_wifi_text(r.stScanInfo.astApList[i].acSSID);
        break;
    }
    case VXR_WIFI_UPGRADE_START:
    case VXR_WIFI_UPGRADE_FIRMWARE:
    case VXR_WIFI_UPGRADE_END: {
        qz_vxr_upgrade_reply_t r;
        if (qz_vxr_upgrade_reply_unpack(d, n, &r) == 0) s << " seq=" << r.seq << " suc=" << int(r.suc);
        break;
    }
    case VXR_WIFI_SCAN_CHANNEL: {
        qz_vxr_scan_chnlinfo_t r;
        if (qz_vxr_scan_chnlinfo_unpack(d, n, &r) != 0) break;
        s << " fail=" << int(r.u8Status) << " ranking=";
        for (int i = 0; i < QZ_VXR_CHNL_MAX; i++) {
            const qz_vxr_chnlinfo_t& c = r.astScanChlInfo[i];
            s << (i ? "," : "") << int(c.u8Channel) << ':' << int(c.u8Bad) << ':' << int(c.u8SignalLevel);
        }
        break;
    }
    case VXR_WIFI_GET_VERSION: {
        qz_vxr_wifiver_info_t r;
        if (qz_vxr_wifiver_info_unpack(d, n, &r) == 0) s << " version=" << qz_wifi_text(r.au8WifiVer);
        break;
    }
    case VXR_WIFI_GET_SSID: {
        qz_vxr_apssid_info_t r;
        // The password is masked, showing only whether one is set.
        if (qz_vxr_apssid_info_unpack(d, n, &r) == 0)
            s << " fail=" << int(r.u8Status) << " ssid=" << qz_wifi_text(r.as8Ssid)
              << " passwd=" << (r.as8Pwd[0] ? "***" : "");
        break;
    }
    case VXR_WIFI_RC_SCAN: {
        qz_vxr_rc_scan_result_t r;
        if (qz_vxr_rc_scan_result_unpack(d, n, &r) != 0) break;
        s << " count=" << r.u32Count;
        for (QZ_U32 i = 0; i < r.u32Count && i < QZ_VXR_CHNL_MAX; i++)
            s << (i ? "," : " loads=") << r.astLoad[i].u32Channel << ':' << r.astLoad[i].u32Load;
        break;
    }
    case VXR_WIFI_SET_ERR:
    case VXR_WIFI_PROBE_STAIP: break;
    default:
        // The replies that are a fail flag and zeros (3, 8, 9, 11, 12, 13, 16, 21).
        if (n > 0 && cmd <= QZ_WIFI_CMD_MAX) {
            s << " fail=" << int(d[0]);
        } else if (n > 0) {
            s << " data=" << hex(f.data);
        }
        break;
    }
    s << " len=" << n;
    return s.str();
}

}  // namespace qz::radio
