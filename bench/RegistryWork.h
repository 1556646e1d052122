/*
 * Holds one set of six timed operations as a template over the registry type, so both halves
 * compile from the same source. Register gives the operations their names and entity counts; each
 * one times its loop, then hands a text summary of a finished registry to Check. Filled builds the
 * starting registry, while Alive and Positions turn an end state into text. The results that are
 * compared come from a known number of passes, never from however many iterations the timer chose.
 * Everything sits in an unnamed namespace, so each source file that includes it gets its own copy.
 */
#pragma once
// The registry benchmarks, written once over any registry with the usual ECS vocabulary
// (create, destroy, get, emplace, view(...).each), so that the engine's registry and its peer
// run exactly the same work. Each registry registers its set under its own label; the pairs
// differ only in that label ("registry/<operation>/<label>/<entities>").
#include <benchmark/benchmark.h>

#include "SameWork.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct BenchPos {
    float x = 0, y = 0, z = 0;
};
struct BenchVel {
    float x = 1, y = 0, z = 0;
};

// Reg must be default constructible and offer create, destroy, valid, emplace, get and view; the
// entity type is whatever create() returns.
template <typename Reg>
struct RegistryWork {
    using Entity = decltype(std::declval<Reg&>().create());

    // Every entity gets a position (x counting up to 1,023 and over again); every other one a
    // velocity too.
    static std::unique_ptr<Reg> Filled(std::int64_t n, std::vector<Entity>* made = nullptr) {
        // Held by pointer so that a caller can end the registry's life with reset() while its
        // timer is paused.
        auto r = std::make_unique<Reg>();
        for (std::int64_t i = 0; i < n; ++i) {
            const Entity e = r->create();
            // emplace returns a reference to the new component, written before anything else is
            // added. The `template` keyword is needed because r's type depends on Reg.
            r->template emplace<BenchPos>(e).x = static_cast<float>(i % 1024);
            if (i % 2 == 0) r->template emplace<BenchVel>(e);
            if (made) made->push_back(e);
        }
        return r;
    }

    // Both registries must end each operation with the same result (`what` names the operation).
    static void Check(benchmark::State& state, const char* what, const std::string& result) {
        // The key leaves the label out, as in "registry/create/65536", so both registries report
        // under one name.
        bench::SameWork(state, std::string("registry/") + what + "/" + std::to_string(state.range(0)), result);
    }

    // The entities of `made` still alive, and the positions' count and sum of x.
    static std::string Alive(Reg& r, const std::vector<Entity>& made) {
        std::size_t alive = 0;
        for (Entity e : made) alive += r.valid(e);
        return std::to_string(alive) + " alive";
    }
    static std::string Positions(Reg& r) {
        double sum = 0;
        std::size_t count = 0;
        // With 65,536 entities fresh from Filled, x runs through 0 to 1,023 64 times: 64 * 523,776
        // = 33,521,664.
        r.template view<BenchPos>().each([&](BenchPos& p) { sum += p.x, ++count; });
        return std::to_string(count) + " positions, x summing to " + std::to_string(sum);
    }

    static void Create(benchmark::State& state) {
        for (auto _ : state) {
            // The registry is built and torn down inside the timed loop, so both count along with
            // the creates.
            Reg r;
            for (std::int64_t i = 0; i < state.range(0); ++i) benchmark::DoNotOptimize(r.create());
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
        // The timed registries are gone by now, so an untimed one supplies the result.
        Reg r;
        std::vector<Entity> made;
        for (std::int64_t i = 0; i < state.range(0); ++i) made.push_back(r.create());
        Check(state, "create", Alive(r, made));
    }

    static void Destroy(benchmark::State& state) {
        std::string left;
        for (auto _ : state) {
            // Each iteration needs a full registry to empty; filling it, counting survivors and
            // tearing it down stay outside the timing.
            state.PauseTiming();
            std::vector<Entity> made;
            std::unique_ptr<Reg> r = Filled(state.range(0), &made);
            state.ResumeTiming();
            for (Entity e : made) r->destroy(e);
            state.PauseTiming();
            left = Alive(*r, made);
            r.reset();
            state.ResumeTiming();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
        Check(state, "destroy", left);
    }

    static void Get(benchmark::State& state) {
        std::vector<Entity> made;
        std::unique_ptr<Reg> r = Filled(state.range(0), &made);
        // A scattered order, the same for both registries.
        std::vector<Entity> order;
        const auto n = static_cast<std::uint32_t>(made.size());
        // The unsigned product wraps at 2^32. For 65,536 entities the odd factor visits each one
        // once, starting 0, 31153, 62306, 27923; for 1,000,000 some may come up twice and others
        // not at all.
        for (std::uint32_t i = 0; i < n; ++i) order.push_back(made[(i * 2654435761u) % n]);
        float sum = 0;
        for (auto _ : state) {
            // Starts from zero each pass, so the sum doesn't depend on the iteration count. It
            // outgrows the whole numbers a float holds exactly, so the shared order matters to the
            // rounding too.
            sum = 0;
            for (Entity e : order) sum += r->template get<BenchPos>(e).x;
            benchmark::DoNotOptimize(sum);
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
        Check(state, "get", std::to_string(sum));
    }

    static void Emplace(benchmark::State& state) {
        std::string placed;
        for (auto _ : state) {
            state.PauseTiming();
            // A new registry each time, because the entities must not have a position yet when the
            // timed emplaces run.
            auto r = std::make_unique<Reg>();
            std::vector<Entity> made;
            for (std::int64_t i = 0; i < state.range(0); ++i) made.push_back(r->create());
            state.ResumeTiming();
            for (Entity e : made) r->template emplace<BenchPos>(e);
            state.PauseTiming();
            placed = Positions(*r);
            r.reset();
            state.ResumeTiming();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
        Check(state, "emplace", placed);
    }

    static void ViewOne(benchmark::State& state) {
        std::unique_ptr<Reg> r = Filled(state.range(0));
        for (auto _ : state) {
            r->template view<BenchPos>().each([](BenchPos& p) { p.x += 1.0f; });
            benchmark::ClobberMemory();
        }
        state.SetItemsProcessed(state.iterations() * state.range(0));
        // The timed passes have raised x once per iteration, a number that varies between runs. A
        // refilled registry with one pass gives a fixed sum: 33,521,664 + 65,536 at the smaller
        // size.
        r = Filled(state.range(0));
        r->template view<BenchPos>().each([](BenchPos& p) { p.x += 1.0f; });
        Check(state, "view1", Positions(*r));
    }

    static void ViewTwo(benchmark::State& state) {
        std::unique_ptr<Reg> r = Filled(state.range(0));
        for (auto _ : state) {
            r->template view<BenchPos, BenchVel>().each([](BenchPos& p, BenchVel& v) { p.x += v.x; });
            benchmark::ClobberMemory();
        }
        // Only entities with an even index have a velocity, so a pass handles half of them.
        state.SetItemsProcessed(state.iterations() * (state.range(0) / 2));
        r = Filled(state.range(0));
        // The default velocity has x = 1, so one pass adds 32,768 to the sum at 65,536 entities.
        r->template view<BenchPos, BenchVel>().each([](BenchPos& p, BenchVel& v) { p.x += v.x; });
        Check(state, "view2", Positions(*r));
    }

    // Returns a value only so that a namespace-scope constant can be initialised with it, which
    // registers the set before main runs.
    static int Register(const char* label) {
        const std::pair<const char*, void (*)(benchmark::State&)> operations[] = {
            {"create", &Create}, {"destroy", &Destroy}, {"get", &Get},
            {"emplace", &Emplace}, {"view1", &ViewOne}, {"view2", &ViewTwo},
        };
        for (const auto& [name, run] : operations) {
            const std::string full = std::string("registry/") + name + "/" + label;
            benchmark::RegisterBenchmark(full.c_str(), run)->Arg(1 << 16)->Arg(1000000)->Unit(benchmark::kMicrosecond);
        }
        return 0;
    }
};

} // namespace
