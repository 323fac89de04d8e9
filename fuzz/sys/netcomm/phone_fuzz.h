// Shared by the phone channel fuzz targets: a temporary unit root, an owner
// that admits everything and keeps the unit's frames, and a driver that
// feeds one stream to a fresh session of a channel, whole or in pieces.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "fuzz_root.h"
#include "sys/netcomm/phone_frame.h"
#include "sys/netcomm/qz_netcomm.h"

namespace phone_fuzz {

using Bytes = std::vector<QZ_U8>;
using Cb = QZ_S32 (*)(qz_net_session_t*, QZ_U8, QZ_U8*, QZ_U32, void*);

inline void make_root(const char* tag) { qz_fuzz::make_root(tag, {"var", "tmp/firmware"}); }

// Keeps what the unit wrote; answers every request with success.
struct Owner {
    std::mutex m;
    Bytes out;
    static int cb(void*, QZ_NETCOMM_PARAM_T type, void* data, QZ_U32 len, void* user) {
        auto* o = static_cast<Owner*>(user);
        if (type == EM_NETCOMM_CTRL_WRITE_DATA) {
            std::lock_guard<std::mutex> g(o->m);
            const QZ_U8* p = static_cast<const QZ_U8*>(data);
            o->out.insert(o->out.end(), p, p + len);
        }
        return 0;
    }
};

struct Run {
    Bytes out;
    int verdict = 0;  // first negative RECEIVE result
};

// Feeds stream to a new session; cuts: 0 for one block, else a seed for
// pieces of 1-97 bytes.
inline Run feed(Cb cb, const QZ_U8* stream, size_t size, unsigned cuts) {
    Owner owner;
    Run r;
    if (qz_netcomm_init(Owner::cb, &owner) == nullptr) abort();
    qz_netcomm_ctrl_t* ctrl = qz_netcomm_get_ctrl();
    cb(nullptr, EM_NETINFO_PROTOCOL_INIT, nullptr, 0, ctrl);
    static char session;
    auto* h = reinterpret_cast<qz_net_session_t*>(&session);
    cb(h, EM_NETINFO_ESTABLISHED, nullptr, 4, ctrl);
    size_t off = 0;
    while (off < size && r.verdict >= 0) {
        size_t n = size - off;
        if (cuts != 0) {
            cuts = cuts * 1103515245u + 12345u;
            n = std::min<size_t>(n, 1 + (cuts >> 16) % 97);
        }
        r.verdict = cb(h, EM_NETINFO_RECEIVE, const_cast<QZ_U8*>(stream + off), static_cast<QZ_U32>(n), ctrl);
        off += n;
    }
    cb(h, EM_NETINFO_CLOSED, nullptr, 4, ctrl);
    cb(nullptr, EM_NETINFO_PROTOCOL_DESTROY, nullptr, 0, ctrl);
    qz_netcomm_uninit();
    std::lock_guard<std::mutex> g(owner.m);
    r.out = owner.out;
    return r;
}

}  // namespace phone_fuzz
