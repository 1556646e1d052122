#pragma once
// The benchmark runner's choice of stages (the run itself is Application::RunBenchmark).
#include <string>
#include <vector>

#include "devtools/bench/BenchStages.h"

namespace kx {

// The standard list, or each ray-tracing stage as its RT-core copy (only when the GPU traces in
// hardware) and its compute copy; then those whose id or base id is `filter` (all when empty).
std::vector<bench::Stage> SelectBenchmarkStages(bool rtx, bool hardware, const std::string& filter);
// Frames measured a stage: as asked, else 600 (300 for the ray-tracing benchmark).
int BenchmarkFramesPerStage(int asked, bool rtx);

} // namespace kx
