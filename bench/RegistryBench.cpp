// The registry against plain arrays: view iteration, get and emplace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "scene/Registry.h"

namespace {

struct Pos {
    float x = 0, y = 0, z = 0;
};
struct Vel {
    float x = 1, y = 0, z = 0;
};

void FillRegistry(kx::Registry& r, std::int64_t n, std::vector<entt::entity>* out = nullptr) {
    for (std::int64_t i = 0; i < n; ++i) {
        const auto e = r.create();
        r.emplace<Pos>(e);
        if (i % 2 == 0) r.emplace<Vel>(e);
        if (out) out->push_back(e);
    }
}

void BM_ArrayIterate(benchmark::State& state) {
    const auto n = state.range(0);
    std::vector<Pos> pos(static_cast<std::size_t>(n));
    std::vector<Vel> vel(static_cast<std::size_t>(n / 2 + 1));
    for (auto _ : state) {
        for (std::size_t i = 0; i < vel.size() && 2 * i < pos.size(); ++i) pos[2 * i].x += vel[i].x;
        benchmark::DoNotOptimize(pos.data());
    }
    state.SetItemsProcessed(state.iterations() * (n / 2));
}

void BM_ViewIterate(benchmark::State& state) {
    kx::Registry r;
    FillRegistry(r, state.range(0));
    for (auto _ : state) {
        r.view<Pos, Vel>().each([](Pos& p, Vel& v) { p.x += v.x; });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * (state.range(0) / 2));
}

void BM_ArrayGet(benchmark::State& state) {
    const auto n = state.range(0);
    std::vector<Pos> pos(static_cast<std::size_t>(n));
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < n; ++i) order.push_back((i * 2654435761u) % static_cast<std::uint32_t>(n));
    for (auto _ : state) {
        float sum = 0;
        for (std::uint32_t i : order) sum += pos[i].x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_RegistryGet(benchmark::State& state) {
    kx::Registry r;
    std::vector<entt::entity> all;
    FillRegistry(r, state.range(0), &all);
    std::vector<entt::entity> order;
    const auto n = static_cast<std::uint32_t>(all.size());
    for (std::uint32_t i = 0; i < n; ++i) order.push_back(all[(i * 2654435761u) % n]);
    for (auto _ : state) {
        float sum = 0;
        for (entt::entity e : order) sum += r.get<Pos>(e).x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ArrayPushBack(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Pos> pos;
        for (std::int64_t i = 0; i < state.range(0); ++i) pos.push_back(Pos{});
        benchmark::DoNotOptimize(pos.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RegistryEmplace(benchmark::State& state) {
    for (auto _ : state) {
        kx::Registry r;
        for (std::int64_t i = 0; i < state.range(0); ++i) r.emplace<Pos>(r.create());
        benchmark::DoNotOptimize(&r);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ArrayIterate)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_ViewIterate)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_ArrayGet)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_RegistryGet)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_ArrayPushBack)->Arg(1 << 10)->Arg(1 << 16);
BENCHMARK(BM_RegistryEmplace)->Arg(1 << 10)->Arg(1 << 16);

} // namespace
