// RadioClient's module upgrade against a server whose table plays the
// module's side of it: blocks of 512 bytes numbered from 1, the XOR of the
// data at the end, and a refused block ending the transfer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "radioctl/radio_client.h"
#include "wifimodule/netcomm/qz_netcomm.h"

namespace {

using qz::radio::Bytes;
using qz::radio::RadioClient;

// Runs RadioClient's upgrade over loopback against a command server whose handlers play the
// receiving side. The start request resets the shared g_mod, accepted blocks are added to it in
// order, and the end request compares the client's checksum with the sum gathered there. The test
// looks at g_mod.lens only after upgrade has returned.
struct Module {
    QZ_U32 expect = 1;
    QZ_U8 sum = 0;
    QZ_U32 refuse = 0;  // block number to refuse
    std::vector<QZ_U32> lens;
} g_mod;

// A suc of 0 accepts and 1 refuses. The send call's positive result is turned into the 0 a handler
// returns, anything else into -1.
int reply(int client, QZ_U8 cmd, QZ_U32 seq, QZ_U8 suc) {
    qz_vxr_upgrade_reply_t r{};
    r.seq = seq;
    r.suc = suc;
    QZ_U8 out[sizeof(r)];
    qz_vxr_upgrade_reply_pack(&r, out, sizeof(out));
    return qz_vxrCmdTcp_api(qz_netcomm_send_handle(), client, out, sizeof(out), cmd) > 0 ? 0 : -1;
}

int on_start(int client, const qz_netcomm_frame_t*) {
    g_mod.expect = 1;
    g_mod.sum = 0;
    g_mod.lens.clear();
    return reply(client, VXR_WIFI_UPGRADE_START, 0, 0);
}

int on_block(int client, const qz_netcomm_frame_t* f) {
    qz_vxr_upgrade_firmware_t b;
    qz_vxr_upgrade_firmware_unpack(f->pu8Data, f->stHdr.u32Len, &b);
    // A refusal repeats the number still expected and leaves sum and lens as they were; an
    // accepted block is answered with the next number, so block 1 yields 2.
    if (b.seq != g_mod.expect || b.len > QZ_VXR_UPGRADE_BLOCK || b.seq == g_mod.refuse)
        return reply(client, VXR_WIFI_UPGRADE_FIRMWARE, g_mod.expect, 1);
    for (QZ_U32 i = 0; i < b.len; i++) g_mod.sum ^= b.data[i];
    g_mod.lens.push_back(b.len);
    return reply(client, VXR_WIFI_UPGRADE_FIRMWARE, ++g_mod.expect, 0);
}

int on_end(int client, const qz_netcomm_frame_t* f) {
    return reply(client, VXR_WIFI_UPGRADE_END, 0, f->pu8Data[0] == g_mod.sum ? 0 : 1);
}

const qz_netcomm_cmd_t kTable[] = {
    {VXR_WIFI_UPGRADE_START, 0, on_start},
    {VXR_WIFI_UPGRADE_FIRMWARE, sizeof(qz_vxr_upgrade_firmware_t), on_block},
    {VXR_WIFI_UPGRADE_END, sizeof(qz_vxr_upgrade_endinfo_t), on_end},
};

TEST(RadioClientUpgrade, BlocksChecksumAndARefusedBlock) {
    qz_netcomm_cfg_t cfg{kTable, 3, 0, 0, 0};
    ASSERT_EQ(qz_netcomm_start(&cfg), 0);
    Bytes image(1025);
    // 1025 bytes make two full blocks and one of a single byte, which covers the short last block.
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<QZ_U8>(i * 7 + 3);
    RadioClient c(RadioClient::Role::kRx);
    ASSERT_TRUE(c.connect("127.0.0.1", qz_netcomm_tcp_port()));
    std::string why;
    EXPECT_EQ(c.upgrade(image, &why, 5000), 0) << why;
    EXPECT_EQ(g_mod.lens, (std::vector<QZ_U32>{512, 512, 1}));

    // on_start does not reset refuse, so it lasts through the second upgrade: block 1 is taken,
    // then block 2 is refused with seq 2, the number in the message.
    g_mod.refuse = 2;
    EXPECT_EQ(c.upgrade(image, &why, 5000), -1);
    EXPECT_EQ(why, "block: refused, seq 2");
    qz_netcomm_stop();
}

}  // namespace
