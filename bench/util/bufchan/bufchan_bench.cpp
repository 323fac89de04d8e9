// Buffer channel cost: one writer and 1 to 3 readers, records of a media
// datagram (1476 bytes) and of a video frame (60 KB), against copying each
// record in and out with memcpy; and how soon a waiting reader wakes.
//
// BM_Bufchan (writer and reader threads, the writer as fast as it can):
// ns_per_record is the wall time until every reader has the record,
// cpu_ns_per_rec_reader the CPU time of all threads per record and reader,
// x_memcpy that over the memcpy in+out cost measured in the same run.
// BM_BufchanSequential: the same calls from one thread (x_memcpy per record
// and reader). BM_BufchanWake: wake_p50_us / wake_p99_us / wake_max_us.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "util/bufchan/qz_bufchan.h"

namespace {

double cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// Copying a record into a ring-sized area and out again, as the channel
// does for one reader.
double memcpy_in_out_ns(size_t size, size_t ringBytes) {
    std::vector<char> src(size, 1), ring(ringBytes + size), out(size);
    size_t pos = 0, n = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto until = t0 + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 64; i++, n++) {
            memcpy(ring.data() + pos, src.data(), size);
            memcpy(out.data(), ring.data() + pos, size);
            benchmark::DoNotOptimize(out.data());
            pos += size + 4;
            if (pos + size > ringBytes) pos = 0;
        }
    }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
    return took.count() / static_cast<double>(n);
}

void BM_Bufchan(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    // A batch always fits in the ring, so readers see every record; it is
    // large enough that the two wake-ups per batch (readers, then writer)
    // do not count against the per-record cost.
    const int batch = size < 4096 ? 4096 : 128;
    const int ring = static_cast<int>(batch * (size + 4) + 65536);
    const std::string name = "bench" + std::to_string(readers) + "_" + std::to_string(size);
    qz_bufchan_mkfifo(name.c_str(), ring);
    void* w = qz_bufchan_open(name.c_str(), QZ_BUFCHAN_WRITE);
    const double copyNs = memcpy_in_out_ns(size, static_cast<size_t>(ring));

    std::atomic<bool> stop{false};
    std::atomic<long> target{0};
    std::atomic<int> arrived{0};
    std::vector<std::thread> ts;
    std::vector<void*> rs;
    for (int i = 0; i < readers; i++) {
        void* r = qz_bufchan_open(name.c_str(), QZ_BUFCHAN_READ_LIVE);
        rs.push_back(r);
        ts.emplace_back([&, r] {
            std::vector<char> out(size);
            iovec v{out.data(), size};
            long got = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (qz_bufchan_readv(r, &v, 1, 100) > 0 && ++got == target.load()) {
                    arrived.fetch_add(1);
                    arrived.notify_one();
                }
            }
        });
    }
    std::vector<char> rec(size, 7);
    iovec v{rec.data(), size};
    long written = 0;
    double cpu0 = cpu_ns();
    for (auto _ : state) {
        arrived.store(0);
        target.store(written + batch);
        for (int i = 0; i < batch; i++) qz_bufchan_writev(w, &v, 1);
        written += batch;
        for (int a = arrived.load(); a < readers; a = arrived.load()) arrived.wait(a);
    }
    double cpu = cpu_ns() - cpu0;
    stop = true;
    for (auto& t : ts) t.join();
    for (void* r : rs) qz_bufchan_close(r);
    qz_bufchan_close(w);
    qz_bufchan_unlink(name.c_str());

    const double records = static_cast<double>(written);
    state.SetItemsProcessed(written);
    state.SetBytesProcessed(static_cast<int64_t>(written * size));
    state.counters["ns_per_record"] =
        benchmark::Counter(records, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["cpu_ns_per_rec_reader"] = cpu / records / readers;
    state.counters["memcpy_in_out_ns"] = copyNs;
    state.counters["x_memcpy"] = cpu / records / readers / copyNs;
}
BENCHMARK(BM_Bufchan)
    ->ArgsProduct({{1, 2, 3}, {1476, 60 * 1024}})
    ->ArgNames({"readers", "bytes"})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same calls from one thread: the cost of the channel itself (lock,
// record header, two-piece copies) without cross-core traffic or wake-ups,
// as when the writer runs at media rate and readers are waiting.
void BM_BufchanSequential(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    const size_t size = static_cast<size_t>(state.range(1));
    const int batch = size < 4096 ? 4096 : 128;
    const int ring = static_cast<int>(batch * (size + 4) + 65536);
    const std::string name = "seq" + std::to_string(readers) + "_" + std::to_string(size);
    qz_bufchan_mkfifo(name.c_str(), ring);
    void* w = qz_bufchan_open(name.c_str(), QZ_BUFCHAN_WRITE);
    std::vector<void*> rs;
    for (int i = 0; i < readers; i++) rs.push_back(qz_bufchan_open(name.c_str(), QZ_BUFCHAN_READ_LIVE));
    const double copyNs = memcpy_in_out_ns(size, static_cast<size_t>(ring));
    std::vector<char> rec(size, 7), out(size);
    iovec in{rec.data(), size}, o{out.data(), size};
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        qz_bufchan_writev(w, &in, 1);
        for (void* r : rs) benchmark::DoNotOptimize(qz_bufchan_readv(r, &o, 1, 0));
    }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
    for (void* r : rs) qz_bufchan_close(r);
    qz_bufchan_close(w);
    qz_bufchan_unlink(name.c_str());
    const double records = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
    // The writer's copy in is shared by the readers.
    const double perReader = took.count() / records / readers;
    state.counters["ns_per_rec_reader"] = perReader;
    state.counters["memcpy_in_out_ns"] = copyNs;
    state.counters["x_memcpy"] = perReader / copyNs;
}
BENCHMARK(BM_BufchanSequential)
    ->ArgsProduct({{1, 2, 3}, {1476, 60 * 1024}})
    ->ArgNames({"readers", "bytes"})
    ->Unit(benchmark::kNanosecond);

// A reader blocked in its timed read, one record at a time: time from just
// before the write to the reader's return.
void BM_BufchanWake(benchmark::State& state) {
    qz_bufchan_mkfifo("wake", 1 << 20);
    void* w = qz_bufchan_open("wake", QZ_BUFCHAN_WRITE);
    void* r = qz_bufchan_open("wake", QZ_BUFCHAN_READ_LIVE);
    std::atomic<bool> stop{false};
    std::atomic<int> acks{0};
    std::vector<double> lat;
    lat.reserve(100000);
    std::thread reader([&] {
        std::chrono::steady_clock::time_point sent;
        iovec v{&sent, sizeof(sent)};
        while (!stop.load()) {
            if (qz_bufchan_readv(r, &v, 1, 100) == sizeof(sent)) {
                std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - sent;
                lat.push_back(d.count());
                acks.fetch_add(1);
                acks.notify_one();
            }
        }
    });
    for (auto _ : state) {
        // Let the reader get back into its wait first.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        int a = acks.load();
        auto now = std::chrono::steady_clock::now();
        iovec v{&now, sizeof(now)};
        qz_bufchan_writev(w, &v, 1);
        while (acks.load() == a) acks.wait(a);
    }
    stop = true;
    reader.join();
    qz_bufchan_close(r);
    qz_bufchan_close(w);
    qz_bufchan_unlink("wake");
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
        state.counters["wake_p50_us"] = lat[lat.size() / 2];
        state.counters["wake_p99_us"] = lat[lat.size() * 99 / 100];
        state.counters["wake_max_us"] = lat.back();
    }
}
BENCHMARK(BM_BufchanWake)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
