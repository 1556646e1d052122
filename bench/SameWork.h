#pragma once
// The check that both sides of a pair did the same work. Each side, after its timed loop, reports
// what its work produced (a count, a checksum of positions, samples or pixels) under the pair's
// name; the side that reports second compares it with the first's (every repetition, in whatever
// order they run), and when they differ its run fails with both results instead of giving a time,
// so a ratio never compares different work.
// A side run on its own (a filter naming one side) has nothing to compare with and passes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace bench {

// Reports one side's result for `pair`; false (and the run failed) when the other side reported a
// different one.
inline bool SameWork(benchmark::State& state, const std::string& pair, const std::string& result) {
    static std::mutex mutex;
    static std::map<std::string, std::string> first;
    std::lock_guard<std::mutex> lock(mutex);
    const auto [it, inserted] = first.emplace(pair, result);
    if (inserted || it->second == result) return true;
    const std::string why = pair + ": the two sides did different work (" + it->second + " against " + result + ")";
    state.SkipWithError(why.c_str());
    return false;
}

inline bool SameWork(benchmark::State& state, const std::string& pair, long long result) {
    return SameWork(state, pair, std::to_string(result));
}

// A numeric result (a sum of positions or samples) that the two sides may reach in another order
// or precision: the same when within `tolerance` of each other, relative to the larger.
inline bool SameWork(benchmark::State& state, const std::string& pair, double result, double tolerance) {
    static std::mutex mutex;
    static std::map<std::string, double> first;
    std::lock_guard<std::mutex> lock(mutex);
    const auto [it, inserted] = first.emplace(pair, result);
    const double scale = std::max({1.0, std::fabs(it->second), std::fabs(result)});
    if (inserted || std::fabs(it->second - result) <= tolerance * scale) return true;
    const std::string why = pair + ": the two sides did different work (" + std::to_string(it->second) +
                            " against " + std::to_string(result) + ")";
    state.SkipWithError(why.c_str());
    return false;
}

// A running FNV-1a digest of exact results (bytes, counts, code points), for a side to report as one
// string.
struct Digest {
    std::uint64_t h = 1469598103934665603ull;
    void Bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    template <typename T> void Add(const T& value) { Bytes(&value, sizeof value); }
    void Add(const std::string& text) { Add(text.size()); Bytes(text.data(), text.size()); }
    std::string Hex() const {
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
        return text;
    }
};

// A sum of many reals (coordinates, samples) for the tolerant check, each weighted by a fixed
// pseudo-random factor in [-1, 1] so that the total stays small beside the values summed and one value
// out of place shows.
struct Mix {
    double sum = 0.0;
    std::uint64_t n = 0;
    void Add(double value) { sum += value * std::sin(static_cast<double>(++n)); }
};

} // namespace bench
