// Loading data-defined input actions, as a level's kx_input_actions hands them over: N actions,
// each defined and then bound to a key in one context. Time should grow with N, not N squared.
// Definitions add at most InputActions::kMaxDefinedActions actions: past that the load stops
// with its message, so the larger counts time how soon a hostile level is refused.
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

void BM_LoadActions(benchmark::State& state) {
    const nlohmann::json definitions = Definitions(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        kx::InputActions actions;
        std::string error;
        benchmark::DoNotOptimize(actions.Load(definitions, &error));
        benchmark::DoNotOptimize(actions.actions.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_LoadActions)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace
