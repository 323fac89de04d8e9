/*
 * Gathers time stamps in memory under one lock and appends them to a text file under another, so a
 * thread that marks a stage does not wait for the disk. The first call of a public function reads
 * the environment and, if marking is on, builds the one collector and starts its writer thread; a
 * later change of the variable has no effect.
 */
#include "util/misc/qz_stage_stats.h"

#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/log/qz_log.h"
#include "util/misc/qz_path.h"

namespace {

const char* kLog = "stage_stats";

struct Mark {
    const char* stage;
    QZ_U64 capUs;
    QZ_U64 nowUs;
    QZ_U32 tag;
};

// Never destroyed: the writer thread may still run while statics go away
// at exit.
struct Collector {
    std::mutex m;
    std::vector<Mark> pending;
    std::mutex fileLock;
    std::string path;
};

QZ_U64 mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<QZ_U64>(ts.tv_sec) * 1000000u + static_cast<QZ_U64>(ts.tv_nsec) / 1000u;
}

// The swap empties the shared list under m alone, and the disk work runs after m is released;
// fileLock keeps the writer thread and a flush from mixing their lines. A batch whose file cannot
// be opened is dropped, and the next batch tries the open again.
void write_pending(Collector* c) {
    std::vector<Mark> marks;
    {
        std::lock_guard<std::mutex> lk(c->m);
        marks.swap(c->pending);
    }
    if (marks.empty()) return;
    std::lock_guard<std::mutex> lk(c->fileLock);
    FILE* f = fopen(c->path.c_str(), "a");
    if (f == nullptr) {
        QZ_LOG(kLog, QZ_LOG_ERROR, "cannot open %s\n", c->path.c_str());
        return;
    }
    for (const Mark& m : marks)
        fprintf(f, "%s %llu %llu %u\n", m.stage, static_cast<unsigned long long>(m.capUs),
                static_cast<unsigned long long>(m.nowUs), m.tag);
    fclose(f);
}

Collector* collector() {
    // A function-local static is initialised once even when threads race here, so there is one
    // collector and one writer thread; a null result is kept as well.
    static Collector* c = [] () -> Collector* {
        const char* env = getenv(QZ_STAGE_STATS_ENV);
        if (env == nullptr || env[0] == '\0' || strcmp(env, "0") == 0) return nullptr;
        auto* col = new Collector;
        col->path = qz_path(QZ_STAGE_STATS_FILE);
        std::thread([col] {
            pthread_setname_np(pthread_self(), "stage_stats");
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                write_pending(col);
            }
        }).detach();
        return col;
    }();
    return c;
}

}  // namespace

bool qz_stage_stats_enabled(void) { return collector() != nullptr; }

void qz_stage_mark(const char* stage, QZ_U64 u64CaptureUs, QZ_U32 u32Tag) {
    Collector* c = collector();
    if (c == nullptr) return;
    // The time is taken before the lock, so waiting for the lock does not shift the mark.
    Mark m{stage, u64CaptureUs, mono_us(), u32Tag};
    std::lock_guard<std::mutex> lk(c->m);
    // A stalled writer must not grow the process without bound.
    if (c->pending.size() < 100000) c->pending.push_back(m);
}

void qz_stage_stats_flush(void) {
    if (Collector* c = collector()) write_pending(c);
}
