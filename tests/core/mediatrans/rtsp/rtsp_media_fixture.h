// Test media for the RTSP server: clips made with ffmpeg at test time, cut
// into access units, served through the server's callbacks at real-time
// pace.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/mediatrans/rtsp/rtsp_server.h"
#include "util/misc/qz_time.h"

namespace qz::test {

struct MediaFrame {
    std::vector<QZ_U8> data;
    QZ_U64 pts;  // microseconds
    QZ_U32 payload;
    bool key;
};

inline std::vector<QZ_U8> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<QZ_U8>(std::istreambuf_iterator<char>(f), {});
}

// Runs argv and waits; the exit status, or -1.
inline int run_argv(const std::vector<std::string>& args, const std::string& out = "", const std::string& err = "") {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (!out.empty()) freopen(out.c_str(), "w", stdout);
        if (!err.empty()) freopen(err.c_str(), "w", stderr);
        freopen("/dev/null", "r", stdin);
        std::vector<char*> v;
        for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Annex B access units: a new unit starts at a parameter set, SEI or AUD
// after a picture, or at the first slice of a new picture.
inline std::vector<std::vector<QZ_U8>> split_access_units(const std::vector<QZ_U8>& es, bool h265) {
    std::vector<std::pair<size_t, size_t>> nals;
    size_t i = 0, n = es.size();
    size_t start = SIZE_MAX;
    while (i + 3 <= n) {
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) {
            if (start != SIZE_MAX) {
                size_t end = i;
                while (end > start && es[end - 1] == 0) --end;
                nals.push_back({start, end});
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < n) nals.push_back({start, n});
    std::vector<std::vector<QZ_U8>> aus;
    std::vector<QZ_U8> cur;
    bool hasVcl = false;
    for (auto [a, b] : nals) {
        const QZ_U8* p = es.data() + a;
        size_t len = b - a;
        if (len < 3) continue;
        bool vcl, first = false, prefix;
        if (h265) {
            int t = (p[0] >> 1) & 0x3F;
            vcl = t < 32;
            first = vcl && (p[2] & 0x80);
            prefix = !vcl && t != 40;
        } else {
            int t = p[0] & 0x1F;
            vcl = t >= 1 && t <= 5;
            first = vcl && (p[1] & 0x80);
            prefix = !vcl;
        }
        if (hasVcl && (prefix || first)) {
            aus.push_back(cur);
            cur.clear();
            hasVcl = false;
        }
        static const QZ_U8 sc[4] = {0, 0, 0, 1};
        cur.insert(cur.end(), sc, sc + 4);
        cur.insert(cur.end(), p, p + len);
        hasVcl = hasVcl || vcl;
    }
    if (!cur.empty()) aus.push_back(cur);
    return aus;
}

inline std::vector<std::vector<QZ_U8>> split_adts(const std::vector<QZ_U8>& es) {
    std::vector<std::vector<QZ_U8>> out;
    size_t i = 0;
    while (i + 7 <= es.size() && es[i] == 0xFF && (es[i + 1] & 0xF0) == 0xF0) {
        size_t len = ((es[i + 3] & 3) << 11) | (es[i + 4] << 3) | (es[i + 5] >> 5);
        if (len < 7 || i + len > es.size()) break;
        out.emplace_back(es.begin() + i, es.begin() + i + len);
        i += len;
    }
    return out;
}

inline bool is_key(const std::vector<QZ_U8>& au, bool h265) {
    for (size_t i = 0; i + 4 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            QZ_U8 b = au[i + 3];
            if (h265 ? (((b >> 1) & 0x3F) >= 16 && ((b >> 1) & 0x3F) <= 21) : ((b & 0x1F) == 5)) return true;
        }
    }
    return false;
}

struct ClipSpec {
    bool h265 = false;
    int width = 320, height = 240, fps = 25, gop = 10;
    double seconds = 2;
    std::string bitrate;  // e.g. "12M"; empty: quality-based
    std::string vfilter;  // e.g. noise, so a bit rate is really reached
};

// A looped clip served to every reader in real time.
class MediaSource {
public:
    // The cases of a test binary serve a few clips between them: each is
    // made once (ffmpeg takes seconds on a loaded machine).
    bool make(const ClipSpec& spec, const std::string& dir) {
        spec_ = spec;
        static std::map<std::string, std::pair<std::vector<MediaFrame>, QZ_U64>> made;
        const std::string key = std::to_string(spec.h265) + " " + std::to_string(spec.width) + "x" +
                                std::to_string(spec.height) + " " + std::to_string(spec.fps) + " " +
                                std::to_string(spec.gop) + " " + std::to_string(spec.seconds) + " " + spec.bitrate +
                                " " + spec.vfilter;
        auto it = made.find(key);
        if (it == made.end()) {
            if (!encode(dir)) return false;
            it = made.emplace(key, std::make_pair(frames_, duration_)).first;
        }
        frames_ = it->second.first;
        duration_ = it->second.second;
        return true;
    }

private:
    bool encode(const std::string& dir) {
        const ClipSpec& spec = spec_;
        frames_.clear();
        std::string v = dir + (spec.h265 ? "/clip.hevc" : "/clip.h264");
        std::string a = dir + "/clip.aac";
        char size[32], vsrc[128], asrc[128];
        snprintf(size, sizeof(size), "%dx%d", spec.width, spec.height);
        snprintf(vsrc, sizeof(vsrc), "testsrc=size=%s:rate=%d:duration=%g", size, spec.fps, spec.seconds);
        snprintf(asrc, sizeof(asrc), "sine=frequency=440:sample_rate=48000:duration=%g", spec.seconds);
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", vsrc,
                                         "-f", "lavfi", "-i", asrc, "-map", "0:v", "-pix_fmt", "yuv420p", "-preset", "veryfast"};
        if (!spec.vfilter.empty()) args.insert(args.end(), {"-vf", spec.vfilter});
        std::string g = std::to_string(spec.gop);
        if (spec.h265) {
            args.insert(args.end(), {"-c:v", "libx265", "-x265-params",
                                     "bframes=0:keyint=" + g + ":min-keyint=" + g + ":repeat-headers=1:log-level=error"});
        } else {
            args.insert(args.end(), {"-c:v", "libx264", "-bf", "0", "-g", g, "-keyint_min", g, "-x264-params",
                                     "repeat-headers=1"});
        }
        if (!spec.bitrate.empty()) {
            args.insert(args.end(), {"-b:v", spec.bitrate, "-maxrate", spec.bitrate, "-bufsize", spec.bitrate});
        } else {
            args.insert(args.end(), {"-crf", "18"});
        }
        args.insert(args.end(), {"-f", spec.h265 ? "hevc" : "h264", v, "-map", "1:a", "-c:a", "aac", "-ac", "2", "-b:a",
                                 "64k", "-f", "adts", a});
        if (run_argv(args) != 0) return false;
        auto aus = split_access_units(read_file(v), spec.h265);
        auto aacs = split_adts(read_file(a));
        if (aus.empty() || aacs.empty()) return false;
        QZ_U64 vstep = 1000000ull / static_cast<QZ_U64>(spec.fps);
        for (size_t i = 0; i < aus.size(); ++i) {
            bool key = is_key(aus[i], spec.h265);
            frames_.push_back({aus[i], i * vstep, spec.h265 ? 265u : 96u, key});
        }
        for (size_t i = 0; i < aacs.size(); ++i) frames_.push_back({aacs[i], i * 1024ull * 1000000ull / 48000ull, 97u, false});
        std::stable_sort(frames_.begin(), frames_.end(), [](const MediaFrame& x, const MediaFrame& y) { return x.pts < y.pts; });
        duration_ = aus.size() * vstep;
        return true;
    }

public:
    qz_rtsp_callbacks_t callbacks() const {
        qz_rtsp_callbacks_t cb;
        cb.pfnGetMediaBefore = &MediaSource::before;
        cb.pfnGetMediaAfter = &MediaSource::after;
        cb.pfnGetMedia = &MediaSource::get;
        cb.pfnGetVideoInfo = &MediaSource::video;
        cb.pfnGetAudioInfo = &MediaSource::audio;
        cb.pfnRequestIdr = &MediaSource::idr;
        return cb;
    }

    std::atomic<int> opened{0}, closed{0}, idrRequests{0};
    const std::vector<MediaFrame>& frames() const { return frames_; }

private:
    struct Reader {
        size_t index = 0;
        QZ_U64 loopBase = 0;   // pts added for each completed loop
        QZ_U64 startMs = 0;    // wall clock of pts 0
        int idrSeen = 0;
        bool delivered = false;
    };

    static int before(QZ_U32, QZ_U32, qz_rtsp_media_info_t* info, void* user) {
        auto* self = static_cast<MediaSource*>(user);
        auto* r = new Reader();
        r->startMs = qz_gettimeofsystem();
        r->idrSeen = self->idrRequests.load();
        info->pUser = r;
        self->opened++;
        return 0;
    }
    static int after(QZ_U32, QZ_U32, qz_rtsp_media_info_t* info, void* user) {
        delete static_cast<Reader*>(info->pUser);
        info->pUser = nullptr;
        static_cast<MediaSource*>(user)->closed++;
        return 0;
    }
    static int idr(QZ_U32, QZ_U32, void* user) {
        static_cast<MediaSource*>(user)->idrRequests++;
        return 0;
    }
    static int video(QZ_U32, QZ_U32, qz_rtsp_video_sdp_info_t* v, void* user) {
        auto* self = static_cast<MediaSource*>(user);
        v->u32PayLoadType = self->spec_.h265 ? 265 : 96;
        v->u32BitRate = 8192;
        return 0;
    }
    static int audio(QZ_U32, QZ_U32, qz_rtsp_audio_sdp_info_t* a, void*) {
        a->u32PayLoadeType = 97;
        a->u32BitRate = 48000;
        a->u32Chnnels = 1;
        return 0;
    }
    // Waits at most 100 ms for the next frame to fall due, like the media
    // engine's callback.
    static int get(QZ_U32, QZ_U32, qz_rtsp_media_info_t* info, void* user) {
        auto* self = static_cast<MediaSource*>(user);
        auto* r = static_cast<Reader*>(info->pUser);
        if (r == nullptr) return 0;
        const auto& fr = self->frames_;
        int idr = self->idrRequests.load();
        if (idr != r->idrSeen && r->delivered) r->idrSeen = idr;
        if (idr != r->idrSeen) {
            // The encoder's answer to a key-frame request: the next picture
            // is a key frame, due now. Viewers already watching just go on.
            r->idrSeen = idr;
            size_t k = r->index;
            while (k < fr.size() && !(fr[k].key)) ++k;
            if (k == fr.size()) {
                k = 0;
                r->loopBase += self->duration_;
            }
            r->index = k;
            r->startMs = qz_gettimeofsystem() - (r->loopBase + fr[k].pts) / 1000;
        }
        if (r->index >= fr.size()) {
            r->index = 0;
            r->loopBase += self->duration_;
        }
        const MediaFrame& f = fr[r->index];
        QZ_U64 pts = r->loopBase + f.pts;
        QZ_U64 due = r->startMs + pts / 1000;
        QZ_U64 now = qz_gettimeofsystem();
        if (due > now) {
            QZ_U64 wait = std::min<QZ_U64>(due - now, 100);
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            if (due > now + wait) return 0;
        }
        if (f.data.size() > info->u32MediaDataLen) return 0;
        memcpy(info->pu8MediaData, f.data.data(), f.data.size());
        info->u32PayLoadType = f.payload;
        info->u32MediaDataOffset = 0;
        info->u64MediaPts = pts + 1000000;  // never 0: 0 means "no frame yet" to the H.265 clock
        info->u8MediaType = f.payload == 97 ? 2 : (f.key ? 1 : 0);
        r->index++;
        r->delivered = true;
        return static_cast<int>(f.data.size());
    }

    ClipSpec spec_;
    std::vector<MediaFrame> frames_;
    QZ_U64 duration_ = 0;
};

}  // namespace qz::test
