// Loading data-defined input actions, as a level's kx_input_actions hands them over: N actions,
// each defined and then bound to a key in one context. Time should grow with N, not N squared.
// A level's definitions are taken whole (only scripts' are capped), so every count loads them all.
//   bench_InputActionsBench        1,000, 10,000 and 100,000 actions
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "input/InputActions.h"

namespace {

nlohmann::json Definitions(int count) {
    nlohmann::json actions = nlohmann::json::object(), bindings = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
        const std::string name = "action_" + std::to_string(i);
        actions[name] = {{"type", "button"}};
        bindings[name] = "key:E";
    }
    return {{"actions", actions}, {"contexts", {{"play", {{"actions", bindings}}}}}};
}

// Every action defined, or the run timed other work.
void CheckLoaded(benchmark::State& state, const nlohmann::json& definitions) {
    const size_t count = static_cast<size_t>(state.range(0));
    kx::InputActions actions;
    std::string error;
    if (!actions.Load(definitions, &error) || actions.actions.size() != count)
        state.SkipWithError(("the load of " + std::to_string(count) + " actions gave " +
                             std::to_string(actions.actions.size()) + ": " + error).c_str());
}

void BM_LoadActions(benchmark::State& state) {
    const nlohmann::json definitions = Definitions(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kx::InputActions actions;
        std::string error;
        benchmark::DoNotOptimize(actions.Load(definitions, &error));
        benchmark::DoNotOptimize(actions.actions.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    CheckLoaded(state, definitions);
}
BENCHMARK(BM_LoadActions)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
