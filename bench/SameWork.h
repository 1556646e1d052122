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

} // namespace bench
