// What the loader's key check adds to a level's load, next to what the load already does with
// the same keys: parsing a node's extras. A node of five valid keys (the common case: nothing to
// report) and one with a misspelt key (reported once, then only looked up).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "scene/Extras.h"
#include "scene/LevelKeyCheck.h"
#include "SameWork.h"

namespace {

const std::string kCrate =
    R"({"kx_body": "dynamic", "kx_shape": "box", "kx_mass": 15.0, "kx_friction": 0.5, "kx_visible": true})";
const std::string kMisspelt = R"({"kx_bdy": "dynamic", "kx_shape": "box", "kx_mass": 15.0})";

// Both go over the same keys: the engine keys the parse gives, and those the check sees a pass.
void BM_ParseNodeExtras(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(kx::ReadExtras(kCrate));
    const nlohmann::json extras = kx::ReadExtras(kCrate);
    long long keys = 0;
    for (const auto& [key, value] : extras.items()) keys += key.rfind("kx_", 0) == 0;
    bench::SameWork(state, "NodeExtras/keys", keys);
}
BENCHMARK(BM_ParseNodeExtras);

void BM_CheckNodeExtras(benchmark::State& state) {
    const nlohmann::json extras = kx::ReadExtras(kCrate);
    kx::LevelKeyCheck check;
    for (auto _ : state) check.Check(kx::KeyPlace::Node, "Crate1", extras);
    bench::SameWork(state, "NodeExtras/keys", check.EngineKeys() / static_cast<long long>(state.iterations()));
}
BENCHMARK(BM_CheckNodeExtras);

void BM_CheckMisspeltNodeExtras(benchmark::State& state) {
    const nlohmann::json extras = kx::ReadExtras(kMisspelt);
    kx::LevelKeyCheck check;
    check.Check(kx::KeyPlace::Node, "Crate1", extras);  // the one warning
    for (auto _ : state) check.Check(kx::KeyPlace::Node, "Crate2", extras);
}
BENCHMARK(BM_CheckMisspeltNodeExtras);

} // namespace
