// A byte stream cut into reads ([length byte][bytes]...) through the vxr
// stream assembler. What it yields must be exactly what a reader of the
// whole stream at once finds, up to an overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/vxr/qz_vxr_stream.h"

namespace {

struct Msg {
    QZ_U16 no;
    std::vector<QZ_U8> bytes;
    bool operator==(const Msg& o) const { return no == o.no && bytes == o.bytes; }
};

// The whole stream at once: messages in order, and whether it then holds a
// header that can never make a message.
std::vector<Msg> whole(const std::vector<QZ_U8>& s, bool* bad) {
    std::vector<Msg> out;
    size_t pos = 0;
    *bad = false;
    while (s.size() - pos >= QZ_VXR_HDR_LEN) {
        qz_vxr_msghdr_t h;
        if (qz_vxr_msg_decode(s.data() + pos, QZ_VXR_HDR_LEN, &h) != 0 || h.u16MsgLen > QZ_VXR_STREAM_MAX_PAYLOAD) {
            *bad = true;
            break;
        }
        size_t n = QZ_VXR_HDR_LEN + h.u16MsgLen;
        if (s.size() - pos < n) break;
        out.push_back({h.u16MsgNo, std::vector<QZ_U8>(s.begin() + pos, s.begin() + pos + n)});
        pos += n;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qz_vxr_stream_t st;
    qz_vxr_stream_reset(&st);
    std::vector<QZ_U8> stream;
    std::vector<Msg> got;
    bool overflow = false, bad = false;
    size_t i = 0;
    while (i < size && !overflow && !bad) {
        size_t n = data[i++] * 9u;  // reads of 0 to 2295 bytes
        if (n > size - i) n = size - i;
        if (qz_vxr_stream_push(&st, data + i, static_cast<QZ_U32>(n)) != 0) {
            overflow = true;
            break;
        }
        stream.insert(stream.end(), data + i, data + i + n);
        i += n;
        for (;;) {
            qz_vxr_msghdr_t h;
            QZ_U8* m = nullptr;
            int rc = qz_vxr_stream_next(&st, &h, &m);
            if (rc == QZ_VXR_STREAM_MORE) break;
            if (rc == QZ_VXR_STREAM_BAD) {
                bad = true;
                if (qz_vxr_stream_pending(&st) != 0) abort();
                break;
            }
            if (h.u16MsgLen > QZ_VXR_STREAM_MAX_PAYLOAD) abort();
            got.push_back({h.u16MsgNo, std::vector<QZ_U8>(m, m + QZ_VXR_HDR_LEN + h.u16MsgLen)});
        }
        if (qz_vxr_stream_pending(&st) > QZ_VXR_STREAM_BUF) abort();
    }
    bool wholeBad = false;
    std::vector<Msg> want = whole(stream, &wholeBad);
    if (got.size() > want.size() || !std::equal(got.begin(), got.end(), want.begin())) abort();
    if (!overflow && (bad != wholeBad || (!bad && got.size() != want.size()))) abort();
    return 0;
}
