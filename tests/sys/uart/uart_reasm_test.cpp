// UART service reassembly, calling the port callback directly: a table of
// byte streams, each fed whole, split at every point and byte by byte, and
// the exact frames the owner receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_root.h"
#include "sys/uart/qz_uart_service.h"
#include "util/serial/qz_uartprot.h"

namespace {

using Bytes = std::vector<QZ_U8>;

// One delivery to the owner callback, compared field by field. Comparing whole vectors of these
// checks the order and the number of deliveries too, so a duplicate or lost frame fails the test.
struct Got {
    QZ_U8 type;
    int cmd;
    Bytes payload;
    bool operator==(const Got&) const = default;
};

// Global because the callback's user pointer already carries the port record. Tests read it right
// after qz_uart_callback returns, so delivery has to happen inside that call.
std::vector<Got> g_got;

int owner(QZ_U8 type, QZ_UART_CMD_T cmd, const QZ_U8* data, QZ_U32 len, void* user) {
    // Every payload lies inside the port's buffer (or the FPGA chunk).
    auto* info = static_cast<qz_uart_info_t*>(user);
    // FPGA chunks are exempt because they are passed on from the caller's memory. The fixture
    // registers the MCU record as user for every line, so its buffer bounds mean nothing for them.
    if (info != nullptr && type != TYPE_UART_FPGA) {
        const QZ_U8* b = info->stAsm.buffer();
        EXPECT_TRUE(data >= b && data + len <= b + info->stAsm.capacity());
    }
    // The payload is copied because data points into memory that is only borrowed for the call,
    // while g_got is compared later.
    g_got.push_back({type, cmd, Bytes(data, data + len)});
    return 0;
}

// Builds a complete frame around the payload, by default with the tag the parser accepts;
// QZ_UART_TAG_SOC gives the echo case. Sizes are cast to 16 bits, so payload plus overhead must
// stay below 65536.
Bytes frame(QZ_U8 cmd, const Bytes& payload, const QZ_U8* tag = QZ_UART_TAG_PEER) {
    Bytes out(payload.size() + QZ_UART_FRAME_OVERHEAD);
    qz_uart_prot_pack_tag(out.data(), static_cast<QZ_U16>(out.size()), tag, cmd, payload.data(),
                          static_cast<QZ_U16>(payload.size()));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The check byte is the last one of the frame. XOR with a nonzero value changes it whatever it
// was, so the result is wrong for any payload.
Bytes bad_check(Bytes f) {
    f.back() ^= 0x5A;
    return f;
}

class UartReasm : public qz::test::RootTest {
protected:
    void SetUp() override {
        // Init has to come before the port lookup, which returns null until the service is
        // initialised.
        ASSERT_EQ(qz_uart_srv_init(), 0);
        mcu = qz_uart_srv_port(TYPE_UART_MCU);
        ASSERT_NE(mcu, nullptr);
        // The owner's user pointer is the port record, so the callback can
        // check where payloads lie.
        ASSERT_EQ(qz_uart_srv_register_callback(owner, mcu), 0);
        g_got.clear();
    }
    void TearDown() override { qz_uart_srv_uninit(); }

    // Feeds the stream in the given pieces to a fresh parser; what came out.
    std::vector<Got> run(const Bytes& in, const std::vector<size_t>& cuts, QZ_U32* badChecks) {
        // Drops any partial frame left by the previous stream, so that runs don't influence each
        // other.
        mcu->stAsm.reset();
        // The counter is reported as a difference, so bad frames from earlier runs don't add to
        // this one.
        const QZ_U32 before = mcu->stAsm.u32BadCheck;
        g_got.clear();
        size_t from = 0;
        // Cuts are ascending offsets into the stream: {3} on 10 bytes gives a piece of 3 and then
        // one of 7. Empty pieces are skipped because the callback refuses length 0.
        for (size_t to : cuts) {
            if (to > from) qz_uart_callback(TYPE_UART_MCU, const_cast<QZ_U8*>(in.data()) + from, to - from, mcu);
            from = to;
        }
        if (in.size() > from) qz_uart_callback(TYPE_UART_MCU, const_cast<QZ_U8*>(in.data()) + from, in.size() - from, mcu);
        *badChecks = mcu->stAsm.u32BadCheck - before;
        return g_got;
    }

    qz_uart_info_t* mcu = nullptr;
};

}  // namespace

TEST_F(UartReasm, StreamsWholeSplitAndByteByByte) {
    // The longest payload that is still delivered; one byte more is the refused length below.
    const Bytes big(QZ_UART_SRV_MSG_MAX, 0x3C);
    // Announces 2043 payload bytes: a frame that cannot fit the buffer.
    const Bytes tooLong = {0xAA, 0xDD, 0x54, 0xFB, 0x07};
    // Each row lists the deliveries wanted and the number of check faults. Refused echoes and
    // oversized lengths count as no check fault, while a frame with a wrong check byte is both
    // counted and delivered.
    struct Row {
        const char* what;
        Bytes in;
        std::vector<Got> want;
        QZ_U32 badChecks;
    } rows[] = {
        {"garbage before a frame", cat({{0x00, 0xAA, 0x00, 0xDD, 0xAA, 0xAA, 0x13}, frame(0x54, {2})}),
         {{0, 0x54, {2}}}, 0},
        {"lone 0xAA last", cat({{0x11, 0xAA}, frame(0x55, {1})}), {{0, 0x55, {1}}}, 0},
        {"two frames", cat({frame(0x50, {}), frame(0x5D, {'v', '1', '.', '2'})}),
         {{0, 0x50, {}}, {0, 0x5D, {'v', '1', '.', '2'}}}, 0},
        {"empty payload", frame(0x52, {}), {{0, 0x52, {}}}, 0},
        {"own echo refused", cat({frame(0x61, {}, QZ_UART_TAG_SOC), frame(0x61, {4})}), {{0, 0x61, {4}}}, 0},
        {"wrong check byte still delivered", cat({bad_check(frame(0x5C, {1})), frame(0x5C, {0})}),
         {{0, 0x5C, {1}}, {0, 0x5C, {0}}}, 1},
        {"length 2043 then a good frame", cat({tooLong, frame(0x56, {3})}), {{0, 0x56, {3}}}, 0},
        {"2042-byte payload", cat({frame(0x5B, big), frame(0x50, {})}), {{0, 0x5B, big}, {0, 0x50, {}}}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        QZ_U32 bad = 0;
        EXPECT_EQ(run(r.in, {}, &bad), r.want);
        EXPECT_EQ(bad, r.badChecks);
        for (size_t k = 1; k < r.in.size(); ++k) {
            auto got = run(r.in, {k}, &bad);
            if (got != r.want || bad != r.badChecks) {
                ADD_FAILURE() << "split at " << k;
                // One report per row is enough; the row with the largest payload alone has over
                // 2000 split points.
                break;
            }
        }
        std::vector<size_t> each;
        // Cuts at 1 to size - 1 make every piece one byte long; run() feeds the last byte after
        // its loop.
        for (size_t k = 1; k < r.in.size(); ++k) each.push_back(k);
        EXPECT_EQ(run(r.in, each, &bad), r.want) << "byte by byte";
        EXPECT_EQ(bad, r.badChecks);
    }
}

TEST_F(UartReasm, FrameOverThreeChunksDeliveredOnceAtItsCheckByte) {
    const Bytes f = frame(0x5D, {'m', 'c', 'u', '-', '1', '.', '0'});
    QZ_U8* p = const_cast<QZ_U8*>(f.data());
    qz_uart_callback(TYPE_UART_MCU, p, 3, mcu);
    // Offsets 0, 3, 9 and size - 1 cover the frame without gap or overlap, so everything but the
    // check byte has arrived before the last call and nothing may be delivered yet.
    qz_uart_callback(TYPE_UART_MCU, p + 3, 6, mcu);
    EXPECT_TRUE(g_got.empty());
    qz_uart_callback(TYPE_UART_MCU, p + 9, f.size() - 10, mcu);
    EXPECT_TRUE(g_got.empty());
    qz_uart_callback(TYPE_UART_MCU, p + f.size() - 1, 1, mcu);
    EXPECT_EQ(g_got, (std::vector<Got>{{0, 0x5D, {'m', 'c', 'u', '-', '1', '.', '0'}}}));
}

TEST_F(UartReasm, FpgaChunksGoOnRawAndBadInputIsRefused) {
    qz_uart_info_t* fpga = qz_uart_srv_port(TYPE_UART_FPGA);
#if QZ_BUILD_TX
    ASSERT_NE(fpga, nullptr);
    // Bytes that look like a frame are not parsed on this line.
    Bytes chunk = cat({frame(0x50, {}), {0x55, 0xAA, 0, 7, 7, 0x80, 4, 0x38, 60, 0, 1}});
    EXPECT_EQ(qz_uart_callback(TYPE_UART_FPGA, chunk.data(), chunk.size(), fpga), 0);
    // The chunk arrives whole, as type 3 with command 0, including the valid frame at its start.
    EXPECT_EQ(g_got, (std::vector<Got>{{3, 0, chunk}}));
#else
    EXPECT_EQ(fpga, nullptr);
#endif
    qz::test::LogCapture log("sys.uartsrv");
    QZ_U8 b = 0xAA;
    EXPECT_EQ(qz_uart_callback(TYPE_UART_MCU, nullptr, 1, mcu), -1);
    EXPECT_EQ(qz_uart_callback(TYPE_UART_MCU, &b, 0, mcu), -1);
    EXPECT_EQ(log.count("bad msg data!"), 2);
}

TEST_F(UartReasm, CheckByteFaultsLoggedAtMostOnceASecond) {
    qz::test::LogCapture log("sys.uartsrv");
    Bytes bad = bad_check(frame(0x55, {1}));
    // Each of the 50 faults is delivered and counted, but they share one log line. That count
    // relies on the loop finishing within the logging interval.
    for (int i = 0; i < 50; ++i) qz_uart_callback(TYPE_UART_MCU, bad.data(), bad.size(), mcu);
    EXPECT_EQ(g_got.size(), 50u);
    EXPECT_EQ(mcu->stAsm.u32BadCheck, 50u);
    EXPECT_EQ(log.count("wrong check bytes"), 1);
}

// Uses no fixture because it needs the service before its first init. Stop and uninit succeed when
// there is nothing to do, whereas register, start and notify are refused.
TEST(UartService, Lifecycle) {
    qz::test::TempRoot root;
    qz::test::LogCapture log("sys.uartsrv");
    const QZ_U8 one = 1;
    EXPECT_EQ(qz_uart_srv_register_callback(owner, nullptr), -1);
    EXPECT_EQ(qz_uart_srv_start(), -1);
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_PAIR_CMD, &one, 1), -1);
    EXPECT_EQ(qz_uart_srv_stop(), 0);
    EXPECT_EQ(qz_uart_srv_uninit(), 0);
    EXPECT_EQ(qz_uart_srv_port(TYPE_UART_MCU), nullptr);

    ASSERT_EQ(qz_uart_srv_init(), 0);
    EXPECT_EQ(qz_uart_srv_init(), 0);
    EXPECT_EQ(qz_uart_srv_register_callback(owner, nullptr), 0);
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_PAIR_CMD, &one, 1), -1);
    // The capture also covers the notify before init, so a count of 1 shows that only the call on
    // an initialised but stopped service logs this text.
    EXPECT_EQ(log.count("not started!"), 1);
    EXPECT_EQ(qz_uart_srv_port(TYPE_UART_PC), nullptr);
    EXPECT_NE(qz_uart_srv_port(TYPE_UART_USB2PC), nullptr);
    // Started with no device present: nothing to write to.
    ASSERT_EQ(qz_uart_srv_start(), 0);
    EXPECT_EQ(qz_uart_srv_start(), 0);
    // Start succeeds without a device, so a started service does not mean that a notify can be
    // sent.
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_PAIR_CMD, &one, 1), -1);
    EXPECT_EQ(qz_uart_srv_notify(TYPE_UART_MCU, SET_PAIR_CMD, nullptr, 1), -1);
    EXPECT_EQ(qz_uart_srv_stop(), 0);
    EXPECT_EQ(qz_uart_srv_stop(), 0);
    // Uninit while started stops first; init works again after.
    ASSERT_EQ(qz_uart_srv_start(), 0);
    EXPECT_EQ(qz_uart_srv_uninit(), 0);
    EXPECT_EQ(qz_uart_srv_uninit(), 0);
    ASSERT_EQ(qz_uart_srv_init(), 0);
    EXPECT_EQ(qz_uart_srv_uninit(), 0);
}
