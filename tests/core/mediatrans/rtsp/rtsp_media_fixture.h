// Test media for the RTSP server: clips made with ffmpeg at test time, cut
// into access units, served through the server's callbacks as one live
// stream at real-time pace, which every reader joins where it is (as the
// media engine's readers take the encoder's stream). The frames may come
// over a modelled link: each one then turns up when its bytes have passed
// at the link's rate, behind those before it (a receiver's reassembled
// frames, a slow key-frame encode).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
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

// Microseconds of the monotonic clock.
inline QZ_U64 mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<QZ_U64>(ts.tv_sec) * 1000000u + static_cast<QZ_U64>(ts.tv_nsec) / 1000u;
}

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

// A looped clip played once in real time, on one timeline for every reader.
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
    // Calls of the frame callback that had to wait for a frame to fall
    // due: each is a wake-up of the reading thread.
    std::atomic<int> waits{0};
    // Frames handed out, all readers together.
    std::atomic<int> servedVideo{0}, servedAudio{0};
    const std::vector<MediaFrame>& frames() const { return frames_; }
    struct Served {
        QZ_U32 payload;
        QZ_U64 pts;  // as handed to the server
    };
    // Every frame handed out, in order, when `log` was set before the
    // readers started.
    std::atomic<bool> log{false};
    std::vector<Served> served() {
        std::lock_guard<std::mutex> g(mtx_);
        return served_;
    }
    // Frames come over a link of this rate (kbit/s), 0: each when it falls
    // due. Set before the first reader.
    QZ_U64 linkKbps = 0;
    // When `stamp` is set, when each frame turned up (mono_us), by its kind
    // and its pts as handed to the server.
    std::atomic<bool> stamp{false};
    bool arrival_us(bool audio, QZ_U64 pts, QZ_U64* us) {
        std::lock_guard<std::mutex> g(mtx_);
        auto it = arrivals_.find({audio, pts});
        if (it == arrivals_.end()) return false;
        *us = it->second;
        return true;
    }
    // When set before the first reader: each reader's first key frame
    // comes with a sound frame of its time, there already when the reader
    // asks next (an encoder that hands both over at once).
    bool soundWithFirstKey = false;
    // When the timeline started (mono_us): a frame of pts p falls due at
    // origin_us() + p - 1 s.
    QZ_U64 origin_us() {
        std::lock_guard<std::mutex> g(mtx_);
        return originUs_;
    }

private:
    struct Reader {
        QZ_U64 seq = 0;  // next frame of the timeline to hand out
        bool keySeen = false;
        QZ_U64 soundPts = 0;  // a sound frame to hand out next (soundWithFirstKey), 0: none
    };
    // One frame of the timeline: which frame of the clip, when it falls due.
    struct Live {
        size_t clip;
        QZ_U64 pts;  // microseconds of the timeline
    };
    // When a frame of the timeline turns up (mono_us): when it falls due,
    // or over the link when its bytes have passed, behind the frames before.
    QZ_U64 arrives_us(const Live& l) const {
        const QZ_U64 due = originUs_ + l.pts;
        if (linkKbps == 0) return due;
        return std::max(due, linkFreeUs_) + frames_[l.clip].data.size() * 8000 / linkKbps;
    }
    static constexpr size_t kKept = 512;  // frames a reader may lag behind

    QZ_U64 clip_time(size_t i, QZ_U64 loop) const { return loop * duration_ + frames_[i].pts; }
    // The timeline's next frame, with the encoder's answer to a key-frame
    // request applied: the next picture is a key frame, in the place of
    // the frame that was next (the time stamps run on).
    Live peek() {
        if (idrPending_) {
            idrPending_ = false;
            size_t k = next_;
            QZ_U64 loop = loop_;
            while (!frames_[k].key) {
                if (++k == frames_.size()) {
                    k = 0;
                    ++loop;
                }
            }
            shift_ -= static_cast<long long>(clip_time(k, loop) - clip_time(next_, loop_));
            next_ = k;
            loop_ = loop;
        }
        return {next_, static_cast<QZ_U64>(static_cast<long long>(clip_time(next_, loop_)) + shift_)};
    }
    // Adds every frame there by now (mono_us) to the timeline; the caller
    // holds mtx_.
    void advance(QZ_U64 now) {
        for (;;) {
            Live l = peek();
            const QZ_U64 at = arrives_us(l);
            if (at > now) return;
            linkFreeUs_ = at;
            if (stamp) {
                if (arrivals_.size() > 100000) arrivals_.clear();
                arrivals_[{frames_[l.clip].payload == 97, l.pts + 1000000}] = at;
            }
            live_.push_back(l);
            if (live_.size() > kKept) {
                live_.pop_front();
                ++firstSeq_;
            }
            if (++next_ == frames_.size()) {
                next_ = 0;
                ++loop_;
            }
        }
    }

    static int before(QZ_U32, QZ_U32, qz_rtsp_media_info_t* info, void* user) {
        auto* self = static_cast<MediaSource*>(user);
        auto* r = new Reader();
        {
            std::lock_guard<std::mutex> g(self->mtx_);
            // The timeline starts with its first reader and runs on.
            if (!self->running_) {
                self->running_ = true;
                self->originUs_ = mono_us();
                self->linkFreeUs_ = self->originUs_;
            }
            self->advance(mono_us());
            r->seq = self->firstSeq_ + self->live_.size();
        }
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
        auto* self = static_cast<MediaSource*>(user);
        std::lock_guard<std::mutex> g(self->mtx_);
        self->idrPending_ = true;
        self->idrRequests++;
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
    // The reader's next frame of the timeline, waiting at most 100 ms for
    // it to turn up, like the media engine's callback; asked not to wait,
    // it answers at once.
    static int get(QZ_U32, QZ_U32, qz_rtsp_media_info_t* info, void* user) {
        auto* self = static_cast<MediaSource*>(user);
        auto* r = static_cast<Reader*>(info->pUser);
        if (r == nullptr) return 0;
        Live l{};
        if (r->soundPts != 0) {
            // The sound frame that came with the key frame.
            auto a = std::find_if(self->frames_.begin(), self->frames_.end(),
                                  [](const MediaFrame& f) { return f.payload == 97; });
            l = {static_cast<size_t>(a - self->frames_.begin()), r->soundPts - 1000000};
            r->soundPts = 0;
        } else {
            for (int tries = 0;; ++tries) {
                QZ_U64 wait = 0;
                {
                    std::lock_guard<std::mutex> g(self->mtx_);
                    QZ_U64 now = mono_us();
                    self->advance(now);
                    // A reader too far behind loses the oldest frames.
                    if (r->seq < self->firstSeq_) r->seq = self->firstSeq_;
                    if (r->seq < self->firstSeq_ + self->live_.size()) {
                        l = self->live_[r->seq - self->firstSeq_];
                        r->seq++;
                        if (self->log) self->served_.push_back({self->frames_[l.clip].payload, l.pts + 1000000});
                        break;
                    }
                    if (tries > 0 || info->u8NoWait != 0) return 0;
                    wait = std::min<QZ_U64>(self->arrives_us(self->peek()) - now, 100000);
                }
                self->waits++;
                std::this_thread::sleep_for(std::chrono::microseconds(wait));
            }
        }
        const MediaFrame& f = self->frames_[l.clip];
        if (f.key && !r->keySeen) {
            r->keySeen = true;
            if (self->soundWithFirstKey) r->soundPts = l.pts + 1000000;
        }
        if (f.data.size() > info->u32MediaDataLen) return 0;
        memcpy(info->pu8MediaData, f.data.data(), f.data.size());
        info->u32PayLoadType = f.payload;
        info->u32MediaDataOffset = 0;
        info->u64MediaPts = l.pts + 1000000;  // never 0: 0 means "no frame yet" to the H.265 clock
        info->u8MediaType = f.payload == 97 ? 2 : (f.key ? 1 : 0);
        (f.payload == 97 ? self->servedAudio : self->servedVideo)++;
        return static_cast<int>(f.data.size());
    }

    std::mutex mtx_;
    bool running_ = false, idrPending_ = false;
    QZ_U64 originUs_ = 0;
    QZ_U64 linkFreeUs_ = 0;  // when the link has passed the last frame on it
    std::map<std::pair<bool, QZ_U64>, QZ_U64> arrivals_;
    size_t next_ = 0;    // clip frame the timeline plays next
    QZ_U64 loop_ = 0;    // times the clip has played through
    long long shift_ = 0;  // timeline minus clip time, moved by key-frame requests
    std::deque<Live> live_;
    QZ_U64 firstSeq_ = 0;  // timeline number of live_.front()
    std::vector<Served> served_;

    ClipSpec spec_;
    std::vector<MediaFrame> frames_;
    QZ_U64 duration_ = 0;
};

}  // namespace qz::test
