// A 512 x 512 liquid film (3 mm cells) lying flat with a spreading pour in its middle, one
// frame of 1/60 s an iteration: the film's update (its substeps on the job pool over the tiles
// near moving liquid) against a hand-written single-threaded five-point stencil over float
// arrays of the same size, run over the same tiles for the same number of substeps (a flux pass
// between neighbours, then an update pass), so the two times compare per active cell. Every 120
// frames the film is poured again from the start, outside the timing, and the stencil replays the
// film's own trace of tiles and substeps.
//
//   flock /tmp/bench.lock bench/ratios.py build/bench/bench_FilmsBench quillmoor stencil --repetitions 5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "SameWork.h"
#include "gameplay/LiquidFilm.h"

namespace {

constexpr int kCells = 512;
constexpr float kCell = 0.003f;
constexpr int kCycle = 120;  // frames of one pour
constexpr float kFrame = 1.0f / 60.0f;
const glm::vec3 kFlat{0.0f, 0.0f, -9.81f};

kx::LiquidFilmParams Params() {
    kx::LiquidFilmParams p;
    p.size = {kCells * kCell, kCells * kCell};
    p.cell = kCell;
    p.dry = 1e9f;
    return p;
}

void Pour(kx::LiquidFilm& film) {
    film.Clear();
    film.Add({0.0f, 0.0f}, 0.12f, 4.0f, {0.0f, 0.0f});
}

// What one frame of the film processed: its substeps and, for each, its tiles.
struct FrameTrace {
    int substeps = 0;
    std::vector<int32_t> tiles;  // the tiles of its substeps (the same within a frame, near enough)
};

std::vector<FrameTrace> TraceOnePour() {
    kx::LiquidFilm film(Params(), false);
    Pour(film);
    std::vector<FrameTrace> trace(kCycle);
    for (FrameTrace& frame : trace) {
        film.Update(kFrame, kFlat);
        frame.substeps = film.substeps;
        frame.tiles = film.tile_list;
    }
    return trace;
}

const std::vector<FrameTrace>& Trace() {
    static const std::vector<FrameTrace> trace = TraceOnePour();
    return trace;
}

int64_t ActiveCellSteps(const FrameTrace& frame) {
    return static_cast<int64_t>(frame.tiles.size()) * 256 * frame.substeps;
}

void BM_FilmEngine(benchmark::State& state) {
    kx::LiquidFilm film(Params(), false);
    int frame = 0;
    int64_t cells = 0;
    for (auto _ : state) {
        if (frame == kCycle) frame = 0;
        if (frame == 0) {
            state.PauseTiming();
            Pour(film);
            state.ResumeTiming();
        }
        film.Update(kFrame, kFlat);
        cells += static_cast<int64_t>(film.tile_list.size()) * 256 * film.substeps;
        ++frame;
    }
    state.counters["active_cells"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
    // The check: the cells a fresh film steps over one pour, frame by frame, as the stencil does.
    kx::LiquidFilm fresh(Params(), false);
    Pour(fresh);
    bench::Digest steps;
    for (int f = 0; f < kCycle; ++f) {
        fresh.Update(kFrame, kFlat);
        steps.Add(static_cast<int64_t>(fresh.tile_list.size()) * 256 * fresh.substeps);
    }
    bench::SameWork(state, "FilmSpread", steps.Hex());
}

// The floor: a diffusing height field with fluxes on the faces, over the traced tiles.
class Stencil {
public:
    Stencil() : h_(kCells * kCells, 0.0f), fx_(h_.size(), 0.0f), fy_(h_.size(), 0.0f) { Pour(); }

    void Pour() {
        std::fill(h_.begin(), h_.end(), 0.0f);
        for (int y = 0; y < kCells; ++y)
            for (int x = 0; x < kCells; ++x) {
                const float dx = (x - kCells / 2 + 0.5f) * kCell, dy = (y - kCells / 2 + 0.5f) * kCell;
                const float w = 1.0f - (dx * dx + dy * dy) / (0.12f * 0.12f);
                if (w > 0.0f) h_[static_cast<size_t>(y * kCells + x)] = 0.004f * w;
            }
    }

    void Step(const std::vector<int32_t>& tiles) {
        for (int32_t t : tiles) Fluxes(t);
        for (int32_t t : tiles) Update(t);
    }

private:
    static constexpr float kRate = 0.2f;
    void Fluxes(int32_t tile) {
        const int x0 = (tile % 32) * 16, y0 = (tile / 32) * 16;
        for (int y = y0; y < y0 + 16; ++y)
            for (int x = x0; x < x0 + 16; ++x) {
                const size_t i = static_cast<size_t>(y * kCells + x);
                if (x + 1 < kCells) fx_[i] = kRate * (h_[i] - h_[i + 1]);
                if (y + 1 < kCells) fy_[i] = kRate * (h_[i] - h_[i + kCells]);
            }
    }
    void Update(int32_t tile) {
        const int x0 = (tile % 32) * 16, y0 = (tile / 32) * 16;
        for (int y = y0; y < y0 + 16; ++y)
            for (int x = x0; x < x0 + 16; ++x) {
                const size_t i = static_cast<size_t>(y * kCells + x);
                float in = 0.0f;
                if (x > 0) in += fx_[i - 1];
                if (x + 1 < kCells) in -= fx_[i];
                if (y > 0) in += fy_[i - kCells];
                if (y + 1 < kCells) in -= fy_[i];
                h_[i] = std::max(0.0f, h_[i] + in);
            }
    }

    std::vector<float> h_, fx_, fy_;
};

void BM_FilmStencil(benchmark::State& state) {
    const std::vector<FrameTrace>& trace = Trace();
    Stencil stencil;
    int frame = 0;
    int64_t cells = 0;
    for (auto _ : state) {
        if (frame == kCycle) frame = 0;
        if (frame == 0) {
            state.PauseTiming();
            stencil.Pour();
            state.ResumeTiming();
        }
        const FrameTrace& f = trace[static_cast<size_t>(frame)];
        for (int s = 0; s < f.substeps; ++s) stencil.Step(f.tiles);
        cells += ActiveCellSteps(f);
        ++frame;
    }
    state.counters["active_cells"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
    bench::Digest steps;
    for (const FrameTrace& f : trace) steps.Add(ActiveCellSteps(f));
    bench::SameWork(state, "FilmSpread", steps.Hex());
}

} // namespace

BENCHMARK(BM_FilmEngine)->Name("FilmSpread/quillmoor")->Unit(benchmark::kMicrosecond)->Iterations(1200);
BENCHMARK(BM_FilmStencil)->Name("FilmSpread/stencil")->Unit(benchmark::kMicrosecond)->Iterations(1200);
