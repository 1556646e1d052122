#pragma once
// The benchmark's statistics and report: a stage's frames summarised, one score for the run
// (the geometric mean of the stages' average frame rates), the machine described, and the
// table in the log with results.json and results.md in the output folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kx::bench {

struct Stage;

// One measured frame, milliseconds.
struct FrameSample {
    float frame = 0.0f;    // wall clock from the end of the previous frame to the end of this one
    float gpu = 0.0f;      // the scene render on the GPU, from timestamp queries
    float physics = 0.0f;  // CPU time of the physics step
    float nav = 0.0f;      // CPU time of the navigation update
    float scene = 0.0f;    // CPU time of the scene update and world transforms
    float submit = 0.0f;   // CPU time spent issuing the render
};

struct StageResult {
    std::string id, title, description;
    std::int32_t frames = 0;
    float avg_fps = 0.0f, low1_fps = 0.0f;
    float avg_ms = 0.0f, p50_ms = 0.0f, p99_ms = 0.0f, max_ms = 0.0f;
    float gpu_ms = 0.0f, physics_ms = 0.0f, nav_ms = 0.0f, scene_ms = 0.0f, submit_ms = 0.0f;
    float sd_ms = 0.0f;  // the frame times' standard deviation: how much they spread about the mean
    // Filled by the runner.
    std::int32_t draw_calls = 0, lights = 0, shadow_faces = 0, bodies = 0, agents = 0, particles = 0, entities = 0;
    std::int32_t shadowed_lamps = 0;  // lamps (not the sun) that cast shadows
    std::string screenshot;
    std::vector<std::pair<std::string, float>> gpu_passes;
};

StageResult Summarize(const Stage& stage, std::vector<FrameSample> samples);
float Score(const std::vector<StageResult>& results);
// The machine as text; an empty GPU name means the OpenGL renderer is running.
std::string SystemDescription(const std::string& gpu_name);
// The OpenGL driver's string of that name, "?" when it gives none.
std::string GlString(unsigned name);
// Logs the table and writes results.json and results.md into `folder` (made with its parents).
// A negative score is worked out from the results. Throws std::filesystem::filesystem_error when
// the folder can't be made or its absolute path formed.
void WriteResults(const std::filesystem::path& folder, const std::vector<StageResult>& results, std::int32_t width,
                  std::int32_t height, const std::string& engine, const std::string& gpu_name,
                  const std::string& extra_markdown, float score);

} // namespace kx::bench
