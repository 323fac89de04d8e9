/*
 * Turns the text printed by radio tools into fixed-size records and adds up a score for the
 * positions of a channel list. The readers search for fixed markers, convert the numbers behind
 * them with read_int, and cut text and entry counts to what the record holds. For a ranking,
 * qz_parse_iwlist_scan and qz_parse_chload fill two lists with weights, and qz_rank_channels adds
 * these up at the place qz_channel_position gives. Nothing is kept between calls: results live in
 * the caller's records, which the list readers clear before they look at the text.
 */
#include "wifimodule/network/qz_network_parse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "wifimodule/util/qz_wifi_log.h"

namespace {

// A decimal number at p (blanks and a sign allowed, as strtol reads it),
// clamped to int. False when there is no digit.
bool read_int(const char* p, const char** end, int* out) {
    // strtol leaves e at p when it finds no digit, which tells a missing number from a real 0. The
    // clamp matters where long is wider than int: 3000000000 becomes INT_MAX instead of a wrapped
    // negative.
    char* e = nullptr;
    errno = 0;
    long v = strtol(p, &e, 10);
    if (e == p) return false;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *out = static_cast<int>(v);
    if (end) *end = e;
    return true;
}

// The number of "channel:%d channel_load:%d" at the start of a line.
bool read_load_line(const char* line, int* channel, int* load) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    // read_int moves p behind the channel number, so the second marker is looked for right there.
    // On false, channel may already be written, so callers must ignore both values.
    if (strncmp(p, "channel:", 8) != 0 || !read_int(p + 8, &p, channel)) return false;
    while (*p == ' ' || *p == '\t') p++;
    return strncmp(p, "channel_load:", 13) == 0 && read_int(p + 13, nullptr, load);
}

// Calls fn(line) for each line of the text (the newline not included, the
// line's bytes copied into a bounded buffer); stops when fn returns false.
template <class F>
void each_line(const char* text, F fn) {
    // A line longer than 255 bytes is cut for fn, but the loop still moves on to the real newline,
    // so the rest of it is not taken for a new line. A last line without a newline is delivered
    // too.
    char line[256];
    while (text && *text) {
        const char* nl = strchr(text, '\n');
        size_t n = nl ? static_cast<size_t>(nl - text) : strlen(text);
        size_t k = n < sizeof(line) - 1 ? n : sizeof(line) - 1;
        memcpy(line, text, k);
        line[k] = '\0';
        if (!fn(line)) return;
        if (!nl) return;
        text = nl + 1;
    }
}

}  // namespace

void qz_parse_first_line(const char* szText, char* pOut, size_t size) {
    if (pOut == nullptr || size == 0) return;
    pOut[0] = '\0';
    if (szText == nullptr) return;
    size_t n = strcspn(szText, "\n");
    if (n > size - 1) n = size - 1;
    memcpy(pOut, szText, n);
    pOut[n] = '\0';
}

int qz_parse_current_channel(const char* szText, QZ_U32* pu32Channel) {
    if (pu32Channel == nullptr) return -1;
    *pu32Channel = 0;
    // The 8 below is the length of "Channel ". A negative number is refused before the conversion
    // to unsigned, where it would turn into a huge channel.
    const char* p = szText ? strstr(szText, "Channel ") : nullptr;
    int ch = 0;
    if (p == nullptr || !read_int(p + 8, nullptr, &ch) || ch < 0) return -1;
    *pu32Channel = static_cast<QZ_U32>(ch);
    return 0;
}

int qz_parse_quoted(const char* szText, char* pOut, size_t size) {
    if (pOut == nullptr || size == 0) return -1;
    pOut[0] = '\0';
    if (szText == nullptr) return -1;
    size_t lineLen = strcspn(szText, "\n");
    // Both searches end at the first newline, so a quote on a later line cannot close the pair.
    // For ssid="abc" the quotes lie 4 apart and n is 3.
    const char* q1 = static_cast<const char*>(memchr(szText, '"', lineLen));
    if (q1 == nullptr) return -1;
    const char* q2 = static_cast<const char*>(memchr(q1 + 1, '"', lineLen - static_cast<size_t>(q1 + 1 - szText)));
    if (q2 == nullptr) return -1;
    size_t n = static_cast<size_t>(q2 - q1 - 1);
    if (n > size - 1) n = size - 1;
    memcpy(pOut, q1 + 1, n);
    pOut[n] = '\0';
    return 0;
}

int qz_parse_wireless(const char* szText, int* pnStatus, qz_vxr_connect_info_t* pstInfo) {
    if (szText == nullptr || pnStatus == nullptr || pstInfo == nullptr) return -1;
    const char* p = strstr(szText, "ath0:");
    if (p == nullptr) return -1;
    p += 5;
    int v[4];
    // read_int moves p along, so the fields are taken in order: "0001   70.  -40.  -95." gives 1,
    // 70, -40, -95. They are gathered in v first, so a missing field leaves the caller's values
    // untouched.
    for (int i = 0; i < 4; i++) {
        if (!read_int(p, &p, &v[i])) return -1;
        // Link, level and noise end with a dot.
        if (i > 0 && i < 3) {
            if (*p != '.') return -1;
            p++;
        } else if (i == 3 && *p == '.') {
            p++;
        }
    }
    *pnStatus = v[0];
    pstInfo->s32Link = v[1];
    pstInfo->s32Level = v[2];
    pstInfo->s32Noise = v[3];
    return 0;
}

bool qz_parse_wpa_completed(const char* szText) {
    return szText != nullptr && strncmp(szText, "wpa_state=COMPLETED", 19) == 0;
}

int qz_scan_weight(int nLevel) {
    if (nLevel <= 65) return QZ_SCAN_WEIGHT_STRONG;
    if (nLevel <= 75) return QZ_SCAN_WEIGHT_MEDIUM;
    return QZ_SCAN_WEIGHT_WEAK;
}

int qz_parse_iwlist_scan(const char* szText, qz_vxr_apinfo_list_t* pstList) {
    if (pstList == nullptr) return -1;
    memset(pstList, 0, sizeof(*pstList));
    if (szText == nullptr || strstr(szText, "Channel") == nullptr) {
        QZ_WLOG("scan Channel fail!\n");
        return -1;
    }
    const char* p = szText;
    // Takes the channel first, then the next signal level behind its bracket: "Channel 149)"
    // followed by "Signal level=-60 dBm" gives channel 149 with weight 21. The minus belongs to
    // the marker, so the level is read as the positive 60 that qz_scan_weight expects.
    while ((p = strstr(p, "Channel ")) != nullptr) {
        p += 8;
        const char* close = strchr(p, ')');
        if (close == nullptr) {
            QZ_WLOG("parse scan info error\n");
            return -1;
        }
        int channel = 0;
        read_int(p, nullptr, &channel);
        const char* lv = strstr(close, "Signal level=-");
        if (lv == nullptr) break;
        lv += 14;
        const char* dbm = strstr(lv, " dBm");
        if (dbm == nullptr) {
            QZ_WLOG("parse scan info error\n");
            return -1;
        }
        int level = 0;
        read_int(lv, nullptr, &level);
        // When the list is full, further networks are still parsed, so a malformed one among them
        // still gives -1.
        if (pstList->u32ScanNum < QZ_VXR_APLIST_MAX) {
            qz_vxr_apinfo_t& e = pstList->astApList[pstList->u32ScanNum++];
            e.nChannel = channel;
            e.nSignalLevel = qz_scan_weight(level);
            QZ_WLOG("channel: %d, signalLevel: %d\n", channel, level);
        }
        p = dbm;
    }
    return 0;
}

int qz_parse_essid_scan(const char* szText, qz_vxr_apinfo_list_t* pstList) {
    if (pstList == nullptr) return -1;
    memset(pstList, 0, sizeof(*pstList));
    // No network in range is an answer too: an empty list.
    if (szText == nullptr || strstr(szText, "ESSID") == nullptr) {
        QZ_WLOG("scan AP fail!\n");
        return 0;
    }
    const char* p = szText;
    while (pstList->u32ScanNum < QZ_VXR_APLIST_MAX) {
        const char* q1 = strchr(p, '"');
        if (q1 == nullptr) break;
        const char* q2 = strchr(q1 + 1, '"');
        if (q2 == nullptr) {
            QZ_WLOG("parse scan info error\n");
            return -1;
        }
        qz_vxr_apinfo_t& e = pstList->astApList[pstList->u32ScanNum];
        size_t n = static_cast<size_t>(q2 - q1 - 1);
        // The record was zeroed above, so leaving out the last byte keeps the name terminated.
        if (n > sizeof(e.acSSID) - 1) n = sizeof(e.acSSID) - 1;
        memcpy(e.acSSID, q1 + 1, n);
        QZ_WLOG("ssid[%u]: %s\n", pstList->u32ScanNum, e.acSSID);
        pstList->u32ScanNum++;
        p = q2 + 1;
    }
    return 0;
}

QZ_U32 qz_chload_limit(int nRssi) {
    if (nRssi >= -40) return 50000;
    if (nRssi >= -55) return 55000;
    if (nRssi >= -70) return 60000;
    // With a limit of 0 no unsigned load is below it, so qz_parse_chload returns an empty list.
    return 0;
}

int qz_parse_chload(const char* szText, QZ_U32 u32Limit, qz_vxr_rc_scan_result_t* pstOut) {
    if (pstOut == nullptr) return -1;
    memset(pstOut, 0, sizeof(*pstOut));
    each_line(szText, [&](const char* line) {
        int ch = 0, load = 0;
        if (!read_load_line(line, &ch, &load)) return true;
        QZ_WLOG("channel:%d load:%d\n", ch, load);
        if (load >= 0 && static_cast<QZ_U32>(load) < u32Limit && pstOut->u32Count < QZ_VXR_CHNL_MAX) {
            qz_vxr_rc_chnl_load_t& e = pstOut->astLoad[pstOut->u32Count++];
            e.u32Channel = static_cast<QZ_U32>(ch);
            // The entry holds a fixed weight of 21, not the load. As that is above
            // QZ_RANK_BAD_SCORE (20), one such entry is enough to mark a listed channel bad.
            e.u32Load = QZ_SCAN_WEIGHT_STRONG;
        }
        return ch != 165;
    });
    QZ_WLOG("scanNum:%u\n", pstOut->u32Count);
    return 0;
}

int qz_parse_rc_loads(const char* szText, const qz_vxr_channel_info_t* pstChannels, qz_vxr_rc_scan_result_t* pstOut) {
    if (pstOut == nullptr) return -1;
    memset(pstOut, 0, sizeof(*pstOut));
    if (pstChannels == nullptr) return 0;
    int n = pstChannels->s32ChannelNum;
    if (n < 0) n = 0;
    if (n > QZ_VXR_CHNL_MAX) n = QZ_VXR_CHNL_MAX;
    each_line(szText, [&](const char* line) {
        int ch = 0, load = 0;
        if (!read_load_line(line, &ch, &load)) return true;
        QZ_WLOG("channel:%d load:%d\n", ch, load);
        // A channel listed twice gives two entries, so the search goes on after a match.
        for (int i = 0; i < n && pstOut->u32Count < QZ_VXR_CHNL_MAX; i++) {
            if (pstChannels->as32Channellist[i] != ch) continue;
            qz_vxr_rc_chnl_load_t& e = pstOut->astLoad[pstOut->u32Count++];
            e.u32Channel = static_cast<QZ_U32>(ch);
            e.u32Load = static_cast<QZ_U32>(load);
        }
        return true;
    });
    return 0;
}

int qz_channel_position(const qz_vxr_channel_info_t* pstChannels, QZ_S64 s64Channel) {
    if (pstChannels == nullptr) return 0;
    int n = pstChannels->s32ChannelNum;
    if (n > QZ_VXR_CHNL_MAX) n = QZ_VXR_CHNL_MAX;
    for (int i = 0; i < n; i++) {
        // The position is one more than the index, which keeps 0 free for "not listed": in 36, 40,
        // 149 channel 149 is at 3. Of duplicates the first counts.
        if (pstChannels->as32Channellist[i] == s64Channel) return i + 1;
    }
    return 0;
}

void qz_rank_channels(const qz_vxr_channel_info_t* pstChannels, const qz_vxr_apinfo_list_t* pstScan,
                      const qz_vxr_rc_scan_result_t* pstLoad, qz_vxr_chnlinfo_t astRanking[QZ_VXR_CHNL_MAX]) {
    QZ_U32 score[QZ_VXR_CHNL_MAX] = {};
    auto add = [&](QZ_S64 channel, QZ_U32 weight) {
        int pos = qz_channel_position(pstChannels, channel);
        if (pos == 0) return;
        // The 64-bit sum cannot wrap before it is capped. Thirteen networks of weight 21 make 273,
        // which would be 17 in the byte field below and pass as good.
        const QZ_U64 sum = static_cast<QZ_U64>(score[pos - 1]) + weight;
        score[pos - 1] = sum > 255 ? 255 : static_cast<QZ_U32>(sum);
    };
    if (pstScan != nullptr) {
        QZ_U32 n = pstScan->u32ScanNum < QZ_VXR_APLIST_MAX ? pstScan->u32ScanNum : QZ_VXR_APLIST_MAX;
        // An entry with a channel below 1 ends the list, and a negative weight counts as 0.
        for (QZ_U32 i = 0; i < n && pstScan->astApList[i].nChannel >= 1; i++) {
            const QZ_S32 w = pstScan->astApList[i].nSignalLevel;
            add(pstScan->astApList[i].nChannel, w > 0 ? static_cast<QZ_U32>(w) : 0);
        }
    }
    if (pstLoad != nullptr) {
        QZ_U32 n = pstLoad->u32Count < QZ_VXR_CHNL_MAX ? pstLoad->u32Count : QZ_VXR_CHNL_MAX;
        for (QZ_U32 i = 0; i < n; i++) add(pstLoad->astLoad[i].u32Channel, pstLoad->astLoad[i].u32Load);
    }
    for (int i = 0; i < QZ_VXR_CHNL_MAX; i++) {
        // u8Channel holds the position in the channel list, not the channel number. All entries
        // are written, so positions past the end of a shorter list read as good with score 0.
        astRanking[i].u8Channel = static_cast<QZ_U8>(i + 1);
        astRanking[i].u8SignalLevel = static_cast<QZ_U8>(score[i]);
        astRanking[i].u8Bad = score[i] > QZ_RANK_BAD_SCORE ? 1 : 0;
    }
}
