// The benchmark runner's selection: the ray-tracing copies with and without hardware, and the
// filter by id or base id.
#include <gtest/gtest.h>

#include "app/BenchmarkRun.h"

namespace kx {
namespace {

// Checks which benchmark stages a run gets from the ray-tracing switch, the hardware flag and a
// filter, and how many frames a stage lasts. Stages are reduced to their ids so that one
// comparison covers both choice and order.
std::vector<std::string> Ids(const std::vector<bench::Stage>& stages) {
    std::vector<std::string> ids;
    for (const bench::Stage& s : stages) ids.push_back(s.id);
    return ids;
}

TEST(BenchmarkStages, CopiesAndFilters) {
    const struct {
        bool rtx, hardware;
        std::string filter;
        std::vector<std::string> ids;
    } cases[] = {
        {false, false, "lights", {"lights"}},
        {false, true, "", {"instancing", "drawcalls", "lights", "physics", "ai", "particles"}},
        {true, true, "rt_gi", {"rt_gi_rtcores", "rt_gi_compute"}},
        {true, false, "rt_gi", {"rt_gi_compute"}},
        {true, true, "rt_all_compute", {"rt_all_compute"}},
        {false, false, "nowhere", {}},
    };
    // A base id such as "rt_gi" picks its copies, a full id picks one, and an unknown name gives
    // an empty list.
    for (const auto& c : cases) EXPECT_EQ(Ids(SelectBenchmarkStages(c.rtx, c.hardware, c.filter)), c.ids) << c.filter;
    EXPECT_EQ(SelectBenchmarkStages(true, true, "").size(), 10u);
    EXPECT_EQ(SelectBenchmarkStages(true, false, "").size(), 5u);
    // The hardware copy comes first, and the shared group still links both.
    const std::vector<bench::Stage> copies = SelectBenchmarkStages(true, true, "rt_reflections");
    EXPECT_EQ(copies[0].title, "Ray-traced reflections (RT cores)");
    EXPECT_EQ(copies[0].ray_tracer, 1);
    EXPECT_EQ(copies[1].title, "Ray-traced reflections (compute)");
    EXPECT_EQ(copies[1].ray_tracer, 0);
    EXPECT_EQ(copies[1].group, "rt_reflections");
}

TEST(BenchmarkStages, FramesAStage) {
    EXPECT_EQ(BenchmarkFramesPerStage(0, false), 600);
    EXPECT_EQ(BenchmarkFramesPerStage(0, true), 300);
    // Zero and negative counts mean the default; 45 is kept.
    EXPECT_EQ(BenchmarkFramesPerStage(-3, true), 300);
    EXPECT_EQ(BenchmarkFramesPerStage(45, true), 45);
}

} // namespace
} // namespace kx
