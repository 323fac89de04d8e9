// Helpers of the audio tests: running ffmpeg tools, reading files, and the
// strongest frequency of a stretch of samples.
#pragma once

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util/qz_types.h"

namespace qz::test {

inline std::string run_output(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline std::vector<QZ_U8> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<QZ_U8>(std::istreambuf_iterator<char>(in), {});
}

// Value of key in ffprobe's "flat" output (key="value" lines).
inline std::string flat_value(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    size_t b = at + key.size() + 1;
    size_t e = text.find('\n', b);
    std::string v = text.substr(b, e - b);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// Strongest frequency between lo and hi Hz (Goertzel, 5 Hz steps).
inline double dominant_hz(const std::vector<double>& x, double rate, double lo = 100, double hi = 6000) {
    double best = 0, bestPower = -1;
    for (double f = lo; f <= hi; f += 5) {
        double w = 2 * M_PI * f / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
        for (double v : x) {
            double s0 = v + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            best = f;
        }
    }
    return best;
}

}  // namespace qz::test
