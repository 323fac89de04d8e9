// The readers of the radio tools' output on arbitrary text: scan results
// carry names and numbers that any access point on the air chooses. Every
// reader runs on the same text, cut at the limit its tool's output is read
// with, then the ranking on what the scans found. Checks: counts stay
// within their records, names end inside their fields, scores never wrap
// and the bad flag follows the score.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wifimodule/network/qz_network_parse.h"
#include "wifimodule/util/qz_wifi_log.h"

namespace {

void quiet(const char*, void*) {}

void check(bool ok) {
    if (!ok) abort();
}

void check_names(const qz_vxr_apinfo_list_t& l) {
    check(l.u32ScanNum <= QZ_VXR_APLIST_MAX);
    for (const auto& e : l.astApList) check(memchr(e.acSSID, '\0', sizeof(e.acSSID)) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qz_wifi_log_set_sink(quiet, nullptr);
    if (size > 8192) return 0;
    const std::string all(reinterpret_cast<const char*>(data), size);
    auto cut = [&](size_t limit) { return all.substr(0, limit); };

    char line[256];
    qz_parse_first_line(all.c_str(), line, sizeof(line));
    check(strlen(line) < sizeof(line));
    QZ_U32 ch = 7;
    if (qz_parse_current_channel(cut(63).c_str(), &ch) != 0) check(ch == 0);
    char quoted[32];
    qz_parse_quoted(line, quoted, sizeof(quoted));
    check(strlen(quoted) < sizeof(quoted));
    int status = 0;
    qz_vxr_connect_info_t info;
    qz_parse_wireless(line, &status, &info);
    qz_parse_wpa_completed(line);

    qz_vxr_apinfo_list_t scan, names;
    qz_parse_iwlist_scan(cut(4096).c_str(), &scan);
    check_names(scan);
    for (QZ_U32 i = 0; i < scan.u32ScanNum; i++) {
        const int w = scan.astApList[i].nSignalLevel;
        check(w == QZ_SCAN_WEIGHT_STRONG || w == QZ_SCAN_WEIGHT_MEDIUM || w == QZ_SCAN_WEIGHT_WEAK);
    }
    qz_parse_essid_scan(cut(1024).c_str(), &names);
    check_names(names);

    qz_vxr_rc_scan_result_t loads, rc;
    qz_parse_chload(cut(2048).c_str(), qz_chload_limit(-45), &loads);
    check(loads.u32Count <= QZ_VXR_CHNL_MAX);
    // A list with a channel twice: the load scan reports each position.
    qz_vxr_channel_info_t list;
    memset(&list, 0, sizeof(list));
    const int channels[] = {1, 6, 11, 36, 40, 44, 149, 165, 36};
    list.s32ChannelNum = sizeof(channels) / sizeof(channels[0]);
    memcpy(list.as32Channellist, channels, sizeof(channels));
    qz_parse_rc_loads(cut(2048).c_str(), &list, &rc);
    check(rc.u32Count <= QZ_VXR_CHNL_MAX);

    qz_vxr_chnlinfo_t ranking[QZ_VXR_CHNL_MAX];
    qz_rank_channels(&list, &scan, &loads, ranking);
    for (int i = 0; i < QZ_VXR_CHNL_MAX; i++) {
        check(ranking[i].u8Channel == i + 1);
        check(ranking[i].u8Bad == (ranking[i].u8SignalLevel > QZ_RANK_BAD_SCORE ? 1 : 0));
        // Positions past the list's end never score.
        if (i >= list.s32ChannelNum) check(ranking[i].u8SignalLevel == 0);
    }
    return 0;
}
