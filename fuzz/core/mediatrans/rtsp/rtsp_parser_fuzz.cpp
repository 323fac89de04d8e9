// Request parsing and message completeness over arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/mediatrans/rtsp/rtsp_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    // An exact-size copy, so ASan sees any read past the received bytes.
    std::unique_ptr<char[]> buf(new char[size > 0 ? size : 1]);
    if (size > 0) memcpy(buf.get(), data, size);
    auto len = static_cast<QZ_U32>(size);
    qz_rtspparser_full_msgvalid(buf.get(), len);
    int n = qz_rtspparser_msglen(buf.get(), len);
    if (n > static_cast<int>(len)) __builtin_trap();
    static qz_rtsp_request_t req;  // kept across inputs, as a session keeps it
    char reply[4096];
    if (size > 0) qz_rtspparser_request(&req, buf.get(), len, reply, sizeof(reply));
    qz_rtsp_transport_field_t t = req.general_header.transports[0];
    QZ_U16 ports[2] = {18888, 18889};
    qz_rtspparser_setup(&req, &t, ports, reply, sizeof(reply));
    qz_rtspparser_play(&req, reply, sizeof(reply));
    qz_rtspparser_describe(&req, reply, sizeof(reply), nullptr, nullptr, nullptr);
    return 0;
}
