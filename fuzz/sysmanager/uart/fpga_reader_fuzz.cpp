// The FPGA line's byte stream, cut into reads by its own bytes, through the
// record cutter: every candidate is 13 bytes starting 0x55 0xAA, nothing is
// kept beyond the buffer, and the records found do not depend on how the
// stream was cut. The same reads then go through the unit's reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <log4cplus/logger.h>

#include "sys/uart/qz_uart_service.h"
#include "sysmanager/uart/sysmng_uart_report.h"

namespace {

struct Found {
    std::vector<QZ_U8> bytes;
    int rc;
    bool operator==(const Found&) const = default;
};

void check(const QZ_U8* rec, int rc, const qz_fpga_info_t& info, std::vector<Found>* out) {
    if (rec[0] != 0x55 || rec[1] != 0xAA) abort();
    if (rc == QZ_FPGA_REC_OK && (info.u32Width > 0xFFFF || info.u32Height > 0xFFFF || info.u32Status > 0xFF)) abort();
    out->push_back({std::vector<QZ_U8>(rec, rec + QZ_FPGA_RECORD_LEN), rc});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool init = [] {
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)init;
    std::vector<Found> whole, cut;
    qz::sysmng::FpgaRecordReader a, b;
    a.feed(data, static_cast<QZ_U32>(size),
           [&](const QZ_U8* r, int rc, const qz_fpga_info_t& i) { check(r, rc, i, &whole); });
    // Read sizes 1-32, taken from the stream itself.
    for (size_t off = 0; off < size;) {
        const size_t n = std::min<size_t>(size - off, (data[off] & 31) + 1);
        b.feed(data + off, static_cast<QZ_U32>(n),
               [&](const QZ_U8* r, int rc, const qz_fpga_info_t& i) { check(r, rc, i, &cut); });
        qz_fpga_mng(TYPE_UART_FPGA, static_cast<QZ_UART_CMD_T>(0), data + off, static_cast<QZ_U32>(n));
        if (b.pending() >= 4 * QZ_FPGA_RECORD_LEN) abort();
        off += n;
    }
    if (whole != cut || a.pending() != b.pending()) abort();
    return 0;
}
