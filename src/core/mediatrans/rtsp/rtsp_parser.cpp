/*
 * Turns RTSP text into structs and structs back into RTSP text; it does no network I/O. Received
 * bytes are first measured for one whole message, then the request line and headers are parsed
 * into the caller's request struct, and a reply builder later reads that struct to echo the
 * sequence number and session id. Parsing moves a cursor through small word and number readers,
 * while replies grow in the caller's buffer through one bounded formatter that passes the running
 * length along. The only changeable shared state is the clock hook behind the Date header, which
 * is read without a lock.
 */
#include "core/mediatrans/rtsp/rtsp_parser.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/mediatrans/rtsp/rtsp_server.h"
#include "util/log/qz_log.h"

namespace {

const char* const kLog = "rtsp.parser";

// Clock hook for the Date header; nullptr means the system time is used.
time_t (*s_pfnNow)(void) = nullptr;

// Codes 9 to 13 are tab, LF, VT, FF and CR. These helpers compare plain ASCII codes, so the
// process locale cannot change how a message is parsed.
bool is_space(int c) { return c == ' ' || (c >= 9 && c <= 13); }
int to_upper(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int str_casecmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int d = to_upper(static_cast<unsigned char>(*a)) - to_upper(static_cast<unsigned char>(*b));
        // When d is 0 both bytes are equal, so testing only a for the terminator covers the end of
        // both strings.
        if (d != 0 || *a == '\0') return d;
    }
}

// Copies at most size - 1 bytes and always terminates; returns the source length.
size_t strlcpy_b(char* dst, const char* src, size_t size) {
    size_t n = strlen(src);
    if (size > 0) {
        // One byte is kept for the terminator. A size of 0 writes nothing, which also keeps size -
        // 1 from wrapping.
        size_t c = n < size - 1 ? n : size - 1;
        memcpy(dst, src, c);
        dst[c] = '\0';
    }
    return n;
}

// Case-insensitive prefix test; yields the rest of the text.
bool stristart(const char* s, const char* prefix, const char** rest) {
    while (*prefix != '\0' && to_upper(static_cast<unsigned char>(*prefix)) == to_upper(static_cast<unsigned char>(*s))) {
        ++prefix;
        ++s;
    }
    // On a mismatch *rest keeps its old value. The header dispatcher relies on this: it passes the
    // same pointer as input and output through a chain of tests, and a failed test must not move
    // it.
    if (*prefix == '\0' && rest != nullptr) *rest = s;
    return *prefix == '\0';
}

void skip_blank(const char** pp) {
    const char* p = *pp;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    *pp = p;
}

// Word up to white space.
void get_word(char* buf, size_t size, const char** pp) {
    skip_blank(pp);
    const char* p = *pp;
    size_t n = 0;
    while (*p != '\0' && !is_space(static_cast<unsigned char>(*p))) {
        // A word longer than the buffer is cut, but its remaining bytes are still consumed, so the
        // cursor ends behind the word and the next read does not start in its middle.
        if (n + 1 < size) buf[n++] = *p;
        ++p;
    }
    if (size > 0) buf[n] = '\0';
    *pp = p;
}

// Word up to any byte of sep.
void get_word_until(char* buf, size_t size, const char* sep, const char** pp) {
    skip_blank(pp);
    const char* p = *pp;
    size_t n = 0;
    // The separator itself is not consumed; callers look at *pp afterwards to learn which one
    // ended the word.
    while (*p != '\0' && strchr(sep, *p) == nullptr) {
        if (n + 1 < size) buf[n++] = *p;
        ++p;
    }
    if (size > 0) buf[n] = '\0';
    *pp = p;
}

void get_word_sep(char* buf, size_t size, const char* sep, const char** pp) {
    // Dropping one leading slash lets repeated calls walk a path-like value: on "RTP/AVP/TCP"
    // three calls give "RTP", "AVP" and "TCP".
    if (**pp == '/') ++*pp;
    get_word_until(buf, size, sep, pp);
}

// Bounded decimal: values past INT_MAX stick at INT_MAX.
int read_int(const char** pp) {
    // Text without digits yields 0, and the cursor stops at the first byte that is not a digit.
    const char* p = *pp;
    bool neg = false;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '-' || *p == '+') neg = *p++ == '-';
    long long v = 0;
    while (is_digit(static_cast<unsigned char>(*p))) {
        // Once v has reached INT_MAX it stops growing, so it stays below about ten times that
        // value and cannot overflow the long long. The digits are still consumed, leaving the
        // cursor behind the number.
        if (v < INT_MAX) v = v * 10 + (*p - '0');
        ++p;
    }
    if (v > INT_MAX) v = INT_MAX;
    *pp = p;
    return static_cast<int>(neg ? -v : v);
}

// Reads "a-b" or a single number: "5000-5001" gives 5000 and 5001, while "5000" gives 5000 for
// both ends. The first read stops at the dash, so the dash is not taken as the sign of the second
// number.
void rtsp_parse_range(int* pMin, int* pMax, const char** pp) {
    const char* p = *pp;
    int a = read_int(&p);
    int b = a;
    if (*p == '-') {
        ++p;
        b = read_int(&p);
    }
    *pMin = a;
    *pMax = b;
    *pp = p;
}

// Parses a comma-separated list of transports, each a protocol path followed by parameters split
// by semicolons. A parameter that is absent leaves its field as it was, so the caller must start
// from an initialised header. Protocol words are compared without regard to case, parameter names
// exactly.
void _qz_rtsp_parse_transport(qz_rtsp_header_t* h, const char* p) {
    char word[16];
    char lower[16];
    char param[16];
    char buf[256];
    h->nb_transports = 0;
    for (;;) {
        skip_blank(&p);
        if (*p == '\0') break;
        qz_rtsp_transport_field_t* th = &h->transports[h->nb_transports];
        get_word_sep(word, sizeof(word), "/", &p);
        // An empty lower transport falls through to UDP below, so "RTP/AVP;unicast" means UDP and
        // "RTP/AVP/TCP" means TCP.
        lower[0] = '\0';
        if (str_casecmp(word, "rtp") == 0 || str_casecmp(word, "raw") == 0) {
            char profile[16];
            get_word_sep(profile, sizeof(profile), "/;,", &p);
            if (*p == '/') get_word_sep(lower, sizeof(lower), ";,", &p);
            th->transport = str_casecmp(word, "rtp") == 0 ? RTSP_TRANSPORT_RTP : RTSP_TRANSPORT_RAW;
        } else if (str_casecmp(word, "x-pn-tng") == 0 || str_casecmp(word, "x-real-rdt") == 0) {
            get_word_sep(lower, sizeof(lower), "/;,", &p);
            th->transport = RTSP_TRANSPORT_RDT;
        }
        th->lower_transport = str_casecmp(lower, "TCP") == 0 ? RTSP_LOWER_TRANSPORT_TCP : RTSP_LOWER_TRANSPORT_UDP;
        if (*p == ';') ++p;
        // One parameter per round. After each, the text up to the next ';' or ',' is skipped, so
        // unknown parameters and unread values are passed over and the loop moves forward even on
        // ";;".
        while (*p != '\0' && *p != ',') {
            get_word_sep(param, sizeof(param), "=;,", &p);
            if (strcmp(param, "port") == 0) {
                if (*p == '=') { ++p; rtsp_parse_range(&th->port_min, &th->port_max, &p); }
            } else if (strcmp(param, "client_port") == 0) {
                if (*p == '=') { ++p; rtsp_parse_range(&th->client_port_min, &th->client_port_max, &p); }
            } else if (strcmp(param, "server_port") == 0) {
                if (*p == '=') { ++p; rtsp_parse_range(&th->server_port_min, &th->server_port_max, &p); }
            } else if (strcmp(param, "interleaved") == 0) {
                if (*p == '=') { ++p; rtsp_parse_range(&th->interleaved_min, &th->interleaved_max, &p); }
            } else if (strcmp(param, "multicast") == 0) {
                // Only UDP is turned into multicast; a TCP transport keeps its kind.
                if (th->lower_transport == RTSP_LOWER_TRANSPORT_UDP) th->lower_transport = RTSP_LOWER_TRANSPORT_UDP_MULTICAST;
            } else if (strcmp(param, "ttl") == 0) {
                if (*p == '=') { ++p; th->ttl = read_int(&p); }
            } else if (strcmp(param, "destination") == 0) {
                if (*p == '=') {
                    ++p;
                    get_word_sep(buf, sizeof(buf), ";,", &p);
                    sockaddr_in sin;
                    memset(&sin, 0, sizeof(sin));
                    // Only a numeric IPv4 address is stored. A host name or malformed address
                    // leaves the destination unchanged, and no name lookup is made.
                    if (inet_pton(AF_INET, buf, &sin.sin_addr) == 1) {
                        sin.sin_family = AF_INET;
                        memcpy(&th->destination, &sin, sizeof(sin));
                    }
                }
            } else if (strcmp(param, "source") == 0) {
                if (*p == '=') {
                    ++p;
                    get_word_sep(buf, sizeof(buf), ";,", &p);
                    strlcpy_b(th->source, buf, sizeof(th->source));
                }
            } else if (strcmp(param, "mode") == 0) {
                if (*p == '=') {
                    ++p;
                    get_word_sep(buf, sizeof(buf), ";, ", &p);
                    if (strcmp(buf, "record") == 0 || strcmp(buf, "receive") == 0) th->mode_record = 1;
                }
            }
            while (*p != ';' && *p != '\0' && *p != ',') ++p;
            if (*p == ';') ++p;
        }
        if (*p == ',') ++p;
        h->nb_transports++;
        // Entries after the second are ignored. The check comes right after the count is raised,
        // so the loop does not go on to take the address of a third entry.
        if (h->nb_transports >= 2) break;
    }
}

// Duration text to microseconds; false when it is not one.
bool _qz_parse_time(QZ_S64* out, const char* s) {
    bool neg = false;
    if (*s == '-') { neg = true; ++s; }
    int part[3] = {0, 0, 0};
    int nparts = 0;
    QZ_S64 whole = 0;
    const char* p = s;
    // Up to three colon-separated fields of at most two digits, or one plain number.
    const char* q = p;
    int digits = 0;
    // Looks ahead with q while p stays at the start, since only the byte after the first run of
    // digits tells which of the two forms this is.
    while (is_digit(static_cast<unsigned char>(*q))) { ++q; ++digits; }
    if (*q == ':') {
        for (;;) {
            int n = 0, v = 0;
            // A third digit is left unread; it is not a colon, so the loop ends and a later check
            // refuses the text. "123:00" fails this way with only one field read.
            while (is_digit(static_cast<unsigned char>(*p)) && n < 2) { v = v * 10 + (*p - '0'); ++p; ++n; }
            // Refuses empty fields such as "1::2", and stops a fourth field before it could be
            // written past the end of part.
            if (n == 0 || nparts >= 3) return false;
            part[nparts++] = v;
            if (*p != ':') break;
            ++p;
        }
        if (nparts < 2) return false;
        int h = nparts == 3 ? part[0] : 0;
        // With two fields the first is minutes, not hours.
        int m = nparts == 3 ? part[1] : part[0];
        int sec = nparts == 3 ? part[2] : part[1];
        if (m > 59 || sec > 59) return false;
        whole = (static_cast<QZ_S64>(h) * 3600 + m * 60 + sec);
    } else {
        if (digits == 0) return false;
        // A number of seconds whose microseconds do not fit 64 bits is not
        // a duration: refused before it can overflow.
        while (is_digit(static_cast<unsigned char>(*p))) {
            // The largest value let through is 9223372036854. With whole at 922337203685, a next
            // digit of 4 passes, because (9223372036854 - 4) / 10 equals whole, while a 5 is
            // refused.
            if (whole > (INT64_MAX / 1000000 - (*p - '0')) / 10) return false;
            whole = whole * 10 + (*p - '0');
            ++p;
        }
    }
    QZ_S64 us = whole * 1000000;
    if (*p == '.') {
        ++p;
        QZ_S64 frac = 0, scale = 100000;
        while (is_digit(static_cast<unsigned char>(*p))) {
            // Each digit is worth a tenth of the one before, starting at 100000 microseconds, so
            // ".5" adds 500000. After six digits scale is 0 and further digits are read but
            // dropped, not rounded.
            if (scale > 0) { frac += (*p - '0') * scale; scale /= 10; }
            ++p;
        }
        // Only matters at the very top of the range, where whole seconds just fit but the added
        // fraction would not.
        if (frac > INT64_MAX - us) return false;
        us += frac;
    }
    // Trailing text makes the whole value invalid, including digits left over from an overlong
    // field.
    if (*p != '\0') return false;
    *out = neg ? -us : us;
    return true;
}

void _qz_rtsp_parse_range_npt(qz_rtsp_header_t* h, const char* p) {
    // INT64_MIN marks a bound that was not given. It cannot clash with a parsed time, because the
    // most negative result of _qz_parse_time is -INT64_MAX.
    h->range_start = INT64_MIN;
    h->range_end = INT64_MIN;
    skip_blank(&p);
    if (!stristart(p, "npt=", &p)) return;
    char start[64], end[64];
    get_word_until(start, sizeof(start), "-", &p);
    QZ_S64 v;
    // A start that does not parse leaves both bounds unset. That covers "npt=now-" and also
    // "npt=-20", where the word before the dash is empty.
    if (!_qz_parse_time(&v, start)) return;
    h->range_start = v;
    if (*p == '-') {
        ++p;
        get_word(end, sizeof(end), &p);
        // An open range such as "npt=10-" is valid: the start becomes 10000000 and the end stays
        // unset.
        if (end[0] != '\0') {
            if (_qz_parse_time(&v, end)) h->range_end = v;
            else printf("[RTSP Parser]Failed to parse interval end specification '%s'\n", end);
        }
    }
}

// Handles one header line that is NUL-terminated and stripped of its line break. Names match
// without regard to case and include the colon; unknown headers are ignored. A header that occurs
// again overwrites the plain fields set by the earlier one.
void _qz_rtspparser_line(qz_rtsp_header_t* h, const char* p) {
    if (stristart(p, "Session:", &p)) {
        get_word_until(h->session_id, sizeof(h->session_id), ";", &p);
        // The timeout is recognised only directly after the session id, with no blank around the
        // semicolon.
        if (stristart(p, ";timeout=", &p)) {
            int t = read_int(&p);
            // A zero, negative or unreadable timeout keeps the value already in the header.
            if (t > 0) h->timeout = t;
        }
    } else if (stristart(p, "Content-Length:", &p)) {
        h->content_length = read_int(&p);
    } else if (stristart(p, "Transport:", &p)) {
        _qz_rtsp_parse_transport(h, p);
    } else if (stristart(p, "CSeq:", &p)) {
        h->seq = read_int(&p);
    } else if (stristart(p, "Range:", &p)) {
        _qz_rtsp_parse_range_npt(h, p);
    } else if (stristart(p, "RealChallenge1:", &p)) {
        skip_blank(&p);
        strlcpy_b(h->real_challenge, p, sizeof(h->real_challenge));
    } else if (stristart(p, "Server:", &p)) {
        skip_blank(&p);
        strlcpy_b(h->server, p, sizeof(h->server));
    } else if (stristart(p, "Notice:", &p) || stristart(p, "X-Notice:", &p)) {
        h->notice = read_int(&p);
    } else if (stristart(p, "Location:", &p)) {
        skip_blank(&p);
        strlcpy_b(h->location, p, sizeof(h->location));
    } else if (stristart(p, "Content-Type:", &p)) {
        skip_blank(&p);
        strlcpy_b(h->content_type, p, sizeof(h->content_type));
    }
}

// Declared separately to carry the format attribute, which lets the compiler check the arguments
// from the fifth on against fmt.
int append(char* buf, QZ_U32 size, int len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Formats at offset len and returns the new length, so calls can be chained by feeding each result
// into the next. With size 10, len 8 and five more characters, one character fits and the result
// is 9; further calls then add nothing. A result of size - 1 can therefore mean that the text was
// cut.
int append(char* buf, QZ_U32 size, int len, const char* fmt, ...) {
    if (len < 0 || static_cast<QZ_U32>(len) >= size) return len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n < 0) return len;
    len += n;
    // Cut text: the length is what actually sits in the buffer.
    return static_cast<QZ_U32>(len) >= size ? static_cast<int>(size - 1) : len;
}

// Writes the status line, CSeq and Date, but not the empty line that ends the headers: each caller
// adds its own headers and that line. The buffer must hold at least one byte, since it is written
// before any check.
int _qz_rtsp_replay_header(char* buf, QZ_U32 size, int code, int seq) {
    time_t now = s_pfnNow != nullptr ? s_pfnNow() : time(nullptr);
    struct tm tmv;
    // The header says GMT, so the time is broken down as UTC; the reentrant call keeps the result
    // in a local struct.
    gmtime_r(&now, &tmv);
    char date[64];
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S", &tmv);
    buf[0] = '\0';
    return append(buf, size, 0, "RTSP/1.0 %d %s\r\nCSeq: %d\r\nDate: %s GMT\r\n", code, qz_rtspparser_status_text(code), seq,
                  date);
}

// Builds the session description with an optional video and an optional audio section; a null
// pointer leaves that section out. Returns the text length, or -1 on bad arguments.
int _prepare_sdp_description(const qz_rtsp_request_t* req, char* buf, QZ_U32 size, const qz_rtsp_video_sdp_info_t* v,
                             const qz_rtsp_audio_sdp_info_t* a, const qz_rtsp_aac_config_t* aac) {
    if (req == nullptr || buf == nullptr || size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] bad param!!!");
        return -1;
    }
    buf[0] = '\0';
    int len = append(buf, size, 0, "%s",
                     "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=ruzireruruzor\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\na=control:*\r\n"
                     "a=range:npt=0-\r\n");
    // Numbers only the sections really written: with video and audio they are track0 and track1,
    // while audio alone is track0.
    int track = 0;
    if (v != nullptr) {
        char info[sizeof(v->szSdpInfo)];
        strlcpy_b(info, v->szSdpInfo, sizeof(info));
        // The H.264 info text is appended directly after "packetization-mode=1", so it has to
        // bring its own leading separator when it is not empty.
        if (v->u32PayLoadType == 96) {
            len = append(buf, size, len,
                         "m=video 0 RTP/AVP 96\r\nb=AS:%u\r\na=rtpmap:96 h264/90000\r\na=fmtp:96 packetization-mode=1%s\r\n",
                         v->u32BitRate / 8, info);
            // The control name is what a client adds to the base URL to set up this one track.
            len = append(buf, size, len, "a=control:track%d\r\n", track++);
        } else if (v->u32PayLoadType == 265) {
            len = append(buf, size, len, "m=video 0 RTP/AVP 96\r\nb=AS: %u\r\na=rtpmap:96 h265/90000\r\na=fmtp:96 %s\r\n",
                         v->u32BitRate / 8, info);
            len = append(buf, size, len, "a=control:track%d\r\n", track++);
        } else {
            // An unsupported video type drops just the video section; the audio part below still
            // runs.
            QZ_LOG(kLog, QZ_LOG_ERROR, "no found payload type!");
        }
    }
    if (a != nullptr) {
        unsigned kbps = a->u32BitRate / 1000;
        switch (a->u32PayLoadeType) {
        case 0: len = append(buf, size, len, "m=audio 0 RTP/AVP 0\r\nb=AS:%u\r\na=rtpmap:0 PCMU/8000\r\n", kbps); break;
        case 8: len = append(buf, size, len, "m=audio 0 RTP/AVP 8\r\nb=AS:%u\r\na=rtpmap:8 PCMA/8000\r\n", kbps); break;
        case 23: len = append(buf, size, len, "m=audio 0 RTP/AVP 23\r\nb=AS:%u\r\na=rtpmap:23 PCM/8000\r\n", kbps); break;
        case 97: {
            // Used when the caller gives no AAC settings. The config value is printed as four hex
            // digits, here "1190", and has to agree with the sample rate and channel count, so
            // change the three together.
            qz_rtsp_aac_config_t def = {48000, 2, 0x1190};
            if (aac == nullptr) aac = &def;
            len = append(buf, size, len,
                         "m=audio 0 RTP/AVP 97\r\nb=AS:%u\r\na=rtpmap:97 mpeg4-generic/%u/%u\r\n"
                         "a=fmtp:97 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
                         "indexdeltalength=3;config=%04x\r\n",
                         kbps, aac->u32SampleRate, aac->u32Channels, aac->u16Config);
            break;
        }
        default:
            QZ_LOG(kLog, QZ_LOG_ERROR, "no found payload type!");
            // Returns before the control line, so an unsupported audio type leaves no stray track
            // behind the sections already written.
            return len;
        }
        len = append(buf, size, len, "a=control:track%d\r\n", track);
    }
    return len;
}

}  // namespace

// The bound is explicit, so adding a row means raising it. Raising it without a row would leave a
// zeroed entry with a null text that a lookup of code 0 would return.
const qz_status_map_t rtsp_status_strings[44] = {
    {RTSP_STATUS_CONTINUE, "Continue"},
    {RTSP_STATUS_OK, "OK"},
    {RTSP_STATUS_CREATED, "Created"},
    {RTSP_STATUS_LOW_ON_STORAGE_SPACE, "Low on Storage Space"},
    {RTSP_STATUS_MULTIPLE_CHOICES, "Multiple Choices"},
    {RTSP_STATUS_MOVED_PERMANENTLY, "Moved Permanently"},
    {RTSP_STATUS_MOVED_TEMPORARILY, "Moved Temporarily"},
    {RTSP_STATUS_SEE_OTHER, "See Other"},
    {RTSP_STATUS_NOT_MODIFIED, "Not Modified"},
    {RTSP_STATUS_USE_PROXY, "Use Proxy"},
    {RTSP_STATUS_BAD_REQUEST, "Bad Request"},
    {RTSP_STATUS_UNAUTHORIZED, "Unauthorized"},
    {RTSP_STATUS_PAYMENT_REQUIRED, "Payment Required"},
    {RTSP_STATUS_FORBIDDEN, "Forbidden"},
    {RTSP_STATUS_NOT_FOUND, "Not Found"},
    {RTSP_STATUS_METHOD, "Method Not Allowed"},
    {RTSP_STATUS_NOT_ACCEPTABLE, "Not Acceptable"},
    {RTSP_STATUS_PROXY_AUTH_REQUIRED, "Proxy Authentication Required"},
    {RTSP_STATUS_REQ_TIME_OUT, "Request Time-out"},
    {RTSP_STATUS_GONE, "Gone"},
    {RTSP_STATUS_LENGTH_REQUIRED, "Length Required"},
    {RTSP_STATUS_PRECONDITION_FAILED, "Precondition Failed"},
    {RTSP_STATUS_REQ_ENTITY_2LARGE, "Request Entity Too Large"},
    {RTSP_STATUS_REQ_URI_2LARGE, "Request URI Too Large"},
    {RTSP_STATUS_UNSUPPORTED_MTYPE, "Unsupported Media Type"},
    {RTSP_STATUS_PARAM_NOT_UNDERSTOOD, "Parameter Not Understood"},
    {RTSP_STATUS_CONFERENCE_NOT_FOUND, "Conference Not Found"},
    {RTSP_STATUS_BANDWIDTH, "Not Enough Bandwidth"},
    {RTSP_STATUS_SESSION, "Session Not Found"},
    {RTSP_STATUS_STATE, "Method Not Valid in This State"},
    {RTSP_STATUS_INVALID_HEADER_FIELD, "Header Field Not Valid for Resource"},
    {RTSP_STATUS_INVALID_RANGE, "Invalid Range"},
    {RTSP_STATUS_RONLY_PARAMETER, "Parameter Is Read-Only"},
    {RTSP_STATUS_AGGREGATE, "Aggregate Operation no Allowed"},
    {RTSP_STATUS_ONLY_AGGREGATE, "Only Aggregate Operation Allowed"},
    {RTSP_STATUS_TRANSPORT, "Unsupported Transport"},
    {RTSP_STATUS_UNREACHABLE, "Destination Unreachable"},
    {RTSP_STATUS_INTERNAL, "Internal Server Error"},
    {RTSP_STATUS_NOT_IMPLEMENTED, "Not Implemented"},
    {RTSP_STATUS_BAD_GATEWAY, "Bad Gateway"},
    {RTSP_STATUS_SERVICE, "Service Unavailable"},
    {RTSP_STATUS_GATEWAY_TIME_OUT, "Gateway Time-out"},
    {RTSP_STATUS_VERSION, "RTSP Version not Supported"},
    {RTSP_STATUS_UNSUPPORTED_OPTION, "Option not supported"},
};

// Linear search of the table. The result points to static text and is not null for unlisted codes
// either, so it can go straight into a format string.
const char* qz_rtspparser_status_text(int nCode) {
    for (const auto& row : rtsp_status_strings) {
        if (row.code == nCode) return row.status;
    }
    return "Unknown Error";
}

// Replaces the time source for later replies; passing nullptr restores the system clock.
void qz_rtspparser_set_clock(time_t (*pfnNow)(void)) { s_pfnNow = pfnNow; }

// Measures the first message in the buffer. A positive result is its full length with body, 0
// means that no whole message can be reported yet, and -1 means the data starts with a line break.
// "OPTIONS * RTSP/1.0" followed by CR LF CR LF gives 18 + 4 = 22.
int qz_rtspparser_msglen(const QZ_S8* pBuf, QZ_U32 u32Len) {
    if (pBuf == nullptr || u32Len == 0) return 0;
    // A leading NUL makes the whole buffer count as one unit, so the caller gets a length covering
    // all of it.
    if (pBuf[0] == '\0') return static_cast<int>(u32Len);
    if (pBuf[0] == '\r' || pBuf[0] == '\n') return -1;
    QZ_U32 pos = 0;
    QZ_U64 body = 0;
    bool seenLength = false;
    int line = 0;
    // Each round takes one line and then the run of line breaks behind it; that run decides
    // whether the headers end here.
    for (;;) {
        QZ_U32 start = pos;
        while (pos < u32Len && pBuf[pos] != '\r' && pBuf[pos] != '\n') ++pos;
        if (pos >= u32Len) return 0;
        if (line > 0 && !seenLength) {
            // The line is not terminated by NUL: compare within its own bytes.
            static const char kCl[] = "Content-Length:";
            QZ_U32 n = sizeof(kCl) - 1;
            if (pos - start >= n) {
                QZ_U32 i = 0;
                while (i < n && to_upper(static_cast<unsigned char>(pBuf[start + i])) == to_upper(kCl[i])) ++i;
                if (i == n) {
                    seenLength = true;
                    QZ_U32 k = start + n;
                    while (k < pos && (pBuf[k] == ' ' || pBuf[k] == '\t')) ++k;
                    while (k < pos && is_digit(static_cast<unsigned char>(pBuf[k]))) {
                        // Stops growing at the int limit, so a long run of digits cannot overflow
                        // the 64-bit value; such a body then fails the total check below.
                        if (body < 0x7fffffff) body = body * 10 + (pBuf[k] - '0');
                        ++k;
                    }
                }
            }
        }
        ++line;
        int breaks = 0;
        char first = 0, second = 0;
        while (pos < u32Len) {
            char c = pBuf[pos];
            if (c == '\r' || c == '\n') {
                // The first two break bytes are remembered to tell one CR LF from two bare line
                // ends.
                if (breaks == 0) first = c;
                else if (breaks == 1) second = c;
                ++breaks;
            } else if ((c == ' ' || c == '\t') && breaks <= 2) {
                // folded header line
            } else {
                break;
            }
            ++pos;
            if (breaks > 2) {
                // CR LF CR LF: the last LF belongs to the header block too.
                if (c == '\r' && pos < u32Len && pBuf[pos] == '\n') ++pos;
                break;
            }
        }
        // CR LF gives two different bytes and is a single line end, so scanning goes on. LF LF
        // gives two equal bytes, which is an empty line, and more than two breaks also include
        // one.
        if (breaks > 2 || (breaks == 2 && first == second)) {
            QZ_U64 total = static_cast<QZ_U64>(pos) + body;
            // The result is an int, so a larger total cannot be returned as a length.
            if (total > 0x7fffffff) return 0;
            // The headers are complete here, but the body may still be arriving; then the answer
            // is 0 and the caller can ask again with more data.
            return total <= u32Len ? static_cast<int>(total) : 0;
        }
        if (pos >= u32Len) return 0;
    }
}

// Returns 0 if the buffer holds at least one whole message and -1 if not. Unlike the length
// function it does not tell an unfinished message from a bad one.
int qz_rtspparser_full_msgvalid(const QZ_S8* pBuf, QZ_U32 u32Len) {
    if (pBuf == nullptr || u32Len == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] msg not valid!!\n");
        return -1;
    }
    // Interleaved binary frames carry their own length and no header lines, so they are handled
    // before the text scan.
    if (pBuf[0] == '$') {
        if (u32Len < 4) return -1;
        // Whole with its 4-byte prefix ('$', channel, length) and body.
        QZ_U32 body = (static_cast<QZ_U8>(pBuf[2]) << 8) | static_cast<QZ_U8>(pBuf[3]);
        // The length is big-endian: bytes 1 and 2 give 258, so 262 bytes are needed. The casts to
        // unsigned keep a byte of 128 or more from becoming negative.
        return u32Len >= body + 4 ? 0 : -1;
    }
    int n = qz_rtspparser_msglen(pBuf, u32Len);
    if (n < 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "not found eof!!!");
        return -1;
    }
    if (n == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "errrrr");
        return -1;
    }
    return 0;
}

// Parses the request line and headers into pReq and returns 0, or -1 on failure. pReply is written
// only for an unsupported method or version; on other failures it is left untouched. Headers that
// are absent keep what pReq held before, and the body is not read.
int qz_rtspparser_request(qz_rtsp_request_t* pReq, const QZ_S8* pBuf, QZ_U32 u32Len, QZ_S8* pReply, QZ_U32 u32Size) {
    if (pReq == nullptr || pBuf == nullptr || u32Len == 0 || pReply == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] bad param");
        return -1;
    }
    // Work on a terminated copy of the request line so no read passes u32Len.
    char lineBuf[2048];
    QZ_U32 lineEnd = 0;
    while (lineEnd < u32Len && pBuf[lineEnd] != '\n' && pBuf[lineEnd] != '\0') ++lineEnd;
    {
        QZ_U32 n = lineEnd < sizeof(lineBuf) - 1 ? lineEnd : sizeof(lineBuf) - 1;
        memcpy(lineBuf, pBuf, n);
        lineBuf[n] = '\0';
    }
    const char* p = lineBuf;
    char method[32], url[1024], ver[32];
    // White space includes CR, so the version word comes out without the CR of a CR LF line end.
    // Missing words become empty strings.
    get_word(method, sizeof(method), &p);
    get_word(url, sizeof(url), &p);
    get_word(ver, sizeof(ver), &p);

    static const struct {
        const char* name;
        qz_rtsp_method_e m;
    } kMethods[] = {
        {"SETUP", EM_RTSP_MT_SETUP},       {"REDIRECT", EM_RTSP_MT_REDIRECT},
        {"PLAY", EM_RTSP_MT_PLAY},         {"PAUSE", EM_RTSP_MT_PAUSE},
        {"RECORD", EM_RTSP_MT_RECORD},     {"OPTIONS", EM_RTSP_MT_OPTIONS},
        {"DESCRIBE", EM_RTSP_MT_DESCRIBE}, {"GET_PARAMETER", EM_RTSP_MT_GETPARAM},
        {"SET_PARAMETER", EM_RTSP_MT_SETPARAM}, {"TEARDOWN", EM_RTSP_MT_TEARDOWN},
    };
    qz_rtsp_method_e m = EM_RTSP_MT_INVALID;
    for (const auto& k : kMethods) {
        // This is a prefix test and the first hit wins. No name in the table is a prefix of
        // another, so the order does not matter now; a new name that breaks this would have to
        // stand before the shorter one.
        if (stristart(method, k.name, nullptr)) {
            m = k.m;
            break;
        }
    }
    pReq->request_line.emMethod = m;
    strlcpy_b(pReq->request_line.s8Url, url, sizeof(pReq->request_line.s8Url));
    strlcpy_b(pReq->request_line.s8Ver, ver, sizeof(pReq->request_line.s8Ver));
    pReq->general_header.status_code = RTSP_STATUS_OK;

    // Header lines: each ending in LF within the received bytes, up to the
    // first empty line.
    QZ_U32 pos = lineEnd < u32Len ? lineEnd + 1 : u32Len;
    while (pos < u32Len) {
        QZ_U32 end = pos;
        while (end < u32Len && pBuf[end] != '\n') ++end;
        // A last line without its LF may be incomplete, so it is not parsed.
        if (end >= u32Len) break;
        QZ_U32 n = end - pos;
        // Removing the CR lets a line holding only CR LF count as empty, which ends the headers.
        if (n > 0 && pBuf[end - 1] == '\r') --n;
        if (n == 0) break;
        char hdr[1024];
        // A longer line is cut to 1023 bytes for parsing, but the next round still starts behind
        // its real end.
        if (n > sizeof(hdr) - 1) n = sizeof(hdr) - 1;
        memcpy(hdr, pBuf + pos, n);
        hdr[n] = '\0';
        _qz_rtspparser_line(&pReq->general_header, hdr);
        pos = end + 1;
    }

    // A readable request line with a method we do not serve still gets an
    // answer, so the client knows and the connection stays usable.
    if (m == EM_RTSP_MT_INVALID) {
        // Text that does not look like an RTSP request gets no reply. The check stands after the
        // header loop so that the answer can carry the CSeq of the request.
        if (method[0] != '\0' && url[0] != '\0' && strncmp(ver, "RTSP/", 5) == 0) {
            pReq->general_header.status_code = RTSP_STATUS_NOT_IMPLEMENTED;
            qz_rtspparser_replay_error(pReply, u32Size, RTSP_STATUS_NOT_IMPLEMENTED, pReq->general_header.seq);
        }
        return -1;
    }
    // The match is exact, so "RTSP/2.0" is answered with the version status. An unknown method is
    // handled earlier and takes precedence over a wrong version.
    if (strcmp(ver, "RTSP/1.0") != 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] rtsp version !!!");
        pReq->general_header.status_code = RTSP_STATUS_VERSION;
        qz_rtspparser_replay_error(pReply, u32Size, RTSP_STATUS_VERSION, pReq->general_header.seq);
        return -1;
    }
    return 0;
}

// Writes a complete reply without a body. It returns 0 on success rather than a length, unlike the
// other reply builders, so the caller has to measure the terminated text.
int qz_rtspparser_replay_error(QZ_S8* pBuf, QZ_U32 u32Size, int nCode, int nSeq) {
    if (pBuf == nullptr || u32Size == 0) return -1;
    int len = _qz_rtsp_replay_header(pBuf, u32Size, nCode, nSeq);
    append(pBuf, u32Size, len, "\r\n");
    return 0;
}

int qz_rtspparser_options(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size) {
    if (pReq == nullptr || pBuf == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] bad param!!");
        return -1;
    }
    pBuf[0] = '\0';
    // The Public list is fixed text, separate from the method table of the request parser, which
    // also recognises PAUSE, RECORD and REDIRECT. A change in what is served has to be made here
    // as well.
    return append(pBuf, u32Size, 0, "RTSP/1.0 %d %s\r\nCSeq: %d\r\nPublic: %s\r\n\r\n", 200, "OK",
                  pReq->general_header.seq, "OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, GET_PARAMETER, SET_PARAMETER");
}

int qz_rtspparser_describe(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size,
                           const qz_rtsp_video_sdp_info_t* pVideo, const qz_rtsp_audio_sdp_info_t* pAudio,
                           const qz_rtsp_aac_config_t* pAac) {
    if (pReq == nullptr || pBuf == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser]bad param!!");
        return -1;
    }
    char sdp[1024];
    // The description is built first because its length must stand in the headers before it. If it
    // does not fit in sdp, the length returned is that of the cut text, so the two still agree.
    int sdpLen = _prepare_sdp_description(pReq, sdp, sizeof(sdp), pVideo, pAudio, pAac);
    if (sdpLen < 0) return -1;
    int len = _qz_rtsp_replay_header(pBuf, u32Size, 200, pReq->general_header.seq);
    // The slash after the base URL makes a relative name such as "track0" resolve below the stream
    // URL instead of replacing its last part.
    return append(pBuf, u32Size, len, "Content-Base: %s/\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n%s",
                  pReq->request_line.s8Url, sdpLen, sdp);
}

// Confirms the transport the caller chose. The session id is read from pReq, so it must be in
// place before this call; pu16ServerPorts, when given, must point to two ports.
int qz_rtspparser_setup(const qz_rtsp_request_t* pReq, const qz_rtsp_transport_field_t* pTransport,
                        const QZ_U16* pu16ServerPorts, QZ_S8* pBuf, QZ_U32 u32Size) {
    if (pReq == nullptr || pTransport == nullptr || pBuf == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] bad parameter!!");
        return -1;
    }
    int len = _qz_rtsp_replay_header(pBuf, u32Size, 200, pReq->general_header.seq);
    len = append(pBuf, u32Size, len, "Session: %s;timeout=%d\r\n", pReq->general_header.session_id,
                 QZ_RTSP_SESSION_TIMEOUT_S);
    // Over TCP the media shares the RTSP connection, so channel numbers are returned in place of
    // ports.
    if (pTransport->lower_transport == RTSP_LOWER_TRANSPORT_TCP) {
        len = append(pBuf, u32Size, len, "Transport:RTP/AVP/TCP;interleaved=%d-%d\r\n\r\n", pTransport->interleaved_min,
                     pTransport->interleaved_max);
    } else {
        // Without server ports the reply shows 0-0. With client ports 5000-5001 and server ports
        // 6000 and 6001 it reads "client_port=5000-5001;server_port=6000-6001".
        QZ_U16 a = pu16ServerPorts != nullptr ? pu16ServerPorts[0] : 0;
        QZ_U16 b = pu16ServerPorts != nullptr ? pu16ServerPorts[1] : 0;
        len = append(pBuf, u32Size, len, "Transport:RTP/AVP/UDP;unicast;client_port=%d-%d;server_port=%hu-%hu\r\n\r\n",
                     pTransport->client_port_min, pTransport->client_port_max, a, b);
    }
    return len;
}

// Common success reply that echoes the session id and has no body. It checks nothing itself, so
// each caller must test its pointers and size first.
static int session_reply(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size) {
    int len = _qz_rtsp_replay_header(pBuf, u32Size, 200, pReq->general_header.seq);
    return append(pBuf, u32Size, len, "Session: %s\r\n\r\n", pReq->general_header.session_id);
}

// Only writes the answer; starting the media is up to the caller.
int qz_rtspparser_play(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size) {
    if (pReq == nullptr || pBuf == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] bad parameter!!\n");
        return -1;
    }
    return session_reply(pReq, pBuf, u32Size);
}

// The session id is read from pReq here, so the request must stay intact until this reply is
// built.
int qz_rtspparser_teardown(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size) {
    if (pReq == nullptr || pBuf == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] bad parameter!!");
        return -1;
    }
    return session_reply(pReq, pBuf, u32Size);
}

// Acknowledges the request without returning any parameter values.
int qz_rtspparser_parameter(const qz_rtsp_request_t* pReq, QZ_S8* pBuf, QZ_U32 u32Size) {
    if (pReq == nullptr || pBuf == nullptr || u32Size == 0) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "[RTSP Parser] bad parameter!!");
        return -1;
    }
    return session_reply(pReq, pBuf, u32Size);
}
