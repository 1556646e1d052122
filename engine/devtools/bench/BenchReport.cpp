/*
 * Turns raw frame times into figures for each stage and writes them out three ways: to the log, as
 * JSON and as Markdown. Summarize makes three passes over a stage's samples, the averages first
 * because the spread is measured about them. Score folds the stages' average frame rates into one
 * number. WriteResults works out the machine text and the score once and hands the same values to
 * the three writers, so the reports agree. Nothing is kept between calls.
 */
#include "devtools/bench/BenchReport.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/Window.h"
#include "devtools/bench/BenchStages.h"
#include "platform/Platform.h"

namespace kx::bench {

namespace {

// The values of GL_RENDERER and GL_VERSION in the OpenGL headers; SystemDescription asks for both
// through GlString.
constexpr unsigned kGlRenderer = 0x1F01;
constexpr unsigned kGlVersion = 0x1F02;

// The attribute lets the compiler check the arguments against the format, as it does for printf.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Holds 1023 characters and the closing zero; vsnprintf cuts longer text there instead of
    // writing past the end.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// Means of the six fields, summed in double precision.
void AverageFields(const std::vector<FrameSample>& samples, StageResult& r) {
    double sums[6] = {};
    for (const FrameSample& s : samples) {
        // The order here must match the order in which the sums are read below: sums[1] is the GPU
        // time because s.gpu stands second.
        const float fields[6] = {s.frame, s.gpu, s.physics, s.nav, s.scene, s.submit};
        for (int i = 0; i < 6; ++i) sums[i] += fields[i];
    }
    const double n = static_cast<double>(samples.size());
    r.avg_ms = static_cast<float>(sums[0] / n);
    r.gpu_ms = static_cast<float>(sums[1] / n);
    r.physics_ms = static_cast<float>(sums[2] / n);
    r.nav_ms = static_cast<float>(sums[3] / n);
    r.scene_ms = static_cast<float>(sums[4] / n);
    r.submit_ms = static_cast<float>(sums[5] / n);
    // The rate comes from the mean frame time, not from the mean of each frame's rate. Frames of
    // 10 and 30 ms average 20 ms, which is 50 fps, while their own rates of 100 and 33 would
    // average 67.
    r.avg_fps = 1000.0f / r.avg_ms;
}

// Reads the figures off a sorted copy of the frame times, so the samples keep their order. Like
// AverageFields it needs at least one sample: n - 1 would wrap round for none.
void FramePercentiles(const std::vector<FrameSample>& samples, StageResult& r) {
    std::vector<float> s;
    s.reserve(samples.size());
    for (const FrameSample& f : samples) s.push_back(f.frame);
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    // For an even count this is the upper of the two middle values: index 2 of 4.
    r.p50_ms = s[n / 2];
    // With 250 frames the index is floor(247.5) = 247, so two frames are slower. The min keeps the
    // index within the array whatever the rounding does.
    r.p99_ms = s[std::min(static_cast<size_t>(std::floor(n * 0.99)), n - 1)];
    r.max_ms = s[n - 1];
    // The slowest hundredth of the frames, at least one: 250 frames give k = 2, the last two of
    // the sorted times. Fewer than 200 frames leave a single frame to decide the 1% low.
    const size_t k = std::max<size_t>(1, n / 100);
    double slowest = 0.0;
    for (size_t i = n - k; i < n; ++i) slowest += s[i];
    // The rate of the mean of those slow frames. Two frames of 40 and 60 ms give 50 ms, a 1% low
    // of 20 fps.
    r.low1_fps = static_cast<float>(1000.0 / (slowest / static_cast<double>(k)));
}

// The frame times' standard deviation about their mean, in double precision.
void FrameSpread(const std::vector<FrameSample>& samples, StageResult& r) {
    // Reads r.avg_ms, so AverageFields must have run. It divides by the full count, not one less:
    // 10 and 30 ms lie 10 from their mean, 200 / 2 = 100, a deviation of 10 ms.
    double squares = 0.0;
    for (const FrameSample& f : samples) {
        const double off = f.frame - static_cast<double>(r.avg_ms);
        squares += off * off;
    }
    r.sd_ms = static_cast<float>(std::sqrt(squares / static_cast<double>(samples.size())));
}

// The column widths of the heading and of the rows belong together: the time columns take 6 digits
// plus "ms" to fill the 8 characters of their headings.
void LogTable(const std::vector<StageResult>& results, std::int32_t width, std::int32_t height,
              const std::string& text, float score) {
    Log(LogLevel::Info, "==================== BENCHMARK RESULTS (%dx%d) ====================", width, height);
    std::istringstream lines(text);
    // The machine text has several lines, and each is logged by itself to get the indent. It goes
    // in as an argument, so a percent sign in it isn't read as a format.
    for (std::string line; std::getline(lines, line);) Log(LogLevel::Info, "  %s", line.c_str());
    Log(LogLevel::Info, "  %-12s %8s %8s %8s %8s %8s %8s %8s %8s", "stage", "avg fps", "1% low", "frame", "gpu",
        "physics", "nav", "scene", "submit");
    for (const StageResult& r : results)
        Log(LogLevel::Info, "  %-12s %8.1f %8.1f %6.2fms %6.2fms %6.2fms %6.2fms %6.2fms %6.2fms", r.id.c_str(),
            r.avg_fps, r.low1_fps, r.avg_ms, r.gpu_ms, r.physics_ms, r.nav_ms, r.scene_ms, r.submit_ms);
    Log(LogLevel::Info, "  SCORE %.0f  (geometric mean of average FPS)", score);
}

// Two keys differ from their fields: "name" holds the title and "render_submit_ms" holds
// submit_ms. Readers of results.json depend on these names.
nlohmann::json StageJson(const StageResult& r) {
    // Started as an array so that a stage without passes gives [] and not null. Each pass becomes
    // a pair such as ["shadows", 1.25], which keeps their order.
    nlohmann::json passes = nlohmann::json::array();
    for (const auto& [name, ms] : r.gpu_passes) passes.push_back({name, ms});
    return {{"agents", r.agents},         {"avg_fps", r.avg_fps},      {"avg_ms", r.avg_ms},
            {"bodies", r.bodies},         {"description", r.description}, {"draw_calls", r.draw_calls},
            {"entities", r.entities},     {"frames", r.frames},       {"gpu_ms", r.gpu_ms},
            {"gpu_passes", passes},       {"id", r.id},               {"lights", r.lights},
            {"low1_fps", r.low1_fps},      {"max_ms", r.max_ms},        {"name", r.title},
            {"nav_ms", r.nav_ms},          {"p50_ms", r.p50_ms},        {"p99_ms", r.p99_ms},
            {"particles", r.particles},   {"physics_ms", r.physics_ms}, {"render_submit_ms", r.submit_ms},
            {"scene_ms", r.scene_ms},      {"screenshot", r.screenshot}, {"sd_ms", r.sd_ms},
            {"shadow_faces", r.shadow_faces}, {"shadowed_lamps", r.shadowed_lamps}};
}

void WriteJson(const std::filesystem::path& file, const std::vector<StageResult>& results, std::int32_t width,
               std::int32_t height, const std::string& engine, const std::string& text, float score) {
    // The inner braces with two numbers become a JSON array, so the resolution reads [1920, 1080].
    nlohmann::json report = {{"engine", engine}, {"resolution", {width, height}}, {"score", score}, {"system", text}};
    // With no results the "stages" key is left out altogether.
    if (!results.empty()) {
        nlohmann::json stages = nlohmann::json::array();
        for (const StageResult& r : results) stages.push_back(StageJson(r));
        report["stages"] = std::move(stages);
    }
    // The temporary stream is flushed and closed at the end of this statement.
    std::ofstream(file) << report.dump(2);
}

// One table row with ten cells, in the order of the heading in WriteMarkdown; a column added there
// needs its cell here.
std::string StageRow(const StageResult& r) {
    std::string row = Format("| %s | %s | %.0f | %.0f | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms |\n",
                             r.title.c_str(), r.description.c_str(), r.avg_fps, r.low1_fps, r.avg_ms, r.gpu_ms,
                             r.physics_ms, r.nav_ms, r.scene_ms, r.submit_ms);
    if (row.size() > 511) row.resize(511);
    return row;
}

// Shadowed lamps that drew no shadow face: the renderer keeps lamp shadows off on this machine.
bool LampShadowsOff(const StageResult& r) { return r.shadowed_lamps > 0 && r.shadow_faces == 0; }

// One list item with the stage's counts. Eight shadowed lamps with 0 shadow faces add the note
// about shadows; a stage with no shadowed lamps has 0 faces too but gets no note.
std::string CountsLine(const StageResult& r) {
    return "- **" + r.title + ":** " + std::to_string(r.draw_calls) + " draw calls, " + std::to_string(r.lights) +
           " lights, " + std::to_string(r.shadowed_lamps) + " shadowed lamps, " + std::to_string(r.shadow_faces) +
           " shadow faces" + (LampShadowsOff(r) ? " (shadows off at this tier)" : "") + ", " + std::to_string(r.bodies) +
           " physics bodies, " + std::to_string(r.agents) + " agents, " + std::to_string(r.particles) +
           " particles, " + std::to_string(r.entities) + " entities\n";
}

// How the measured frames spread: median, 99th percentile, slowest and standard deviation.
std::string SpreadTable(const std::vector<StageResult>& results) {
    if (results.empty()) return {};
    std::string md = "\n### Frame times (ms)\n\n| Stage | Median | 99th percentile | Slowest | Standard deviation |\n"
                     "|---|---:|---:|---:|---:|\n";
    // The share of the mean is worked out only for a mean above zero, since a stage without frames
    // has 0 there. A deviation of 2 ms about a mean of 20 ms shows as 10.0%.
    for (const StageResult& r : results)
        md += Format("| %s | %.2f | %.2f | %.2f | %.2f (%.1f%% of the mean) |\n", r.title.c_str(), r.p50_ms, r.p99_ms,
                     r.max_ms, r.sd_ms, r.avg_ms > 0.0f ? 100.0f * r.sd_ms / r.avg_ms : 0.0f);
    return md;
}

// The per-pass table: pass names in first-seen order over the results, a column a stage.
std::string PassTable(const std::vector<StageResult>& results) {
    // If one stage has passes A and B and the next B and C, the rows are A, B, C, and the second
    // stage shows a dash in row A. A pass listed twice in a stage shows its first time.
    std::vector<std::string> names;
    for (const StageResult& r : results)
        for (const auto& pass : r.gpu_passes)
            if (std::find(names.begin(), names.end(), pass.first) == names.end()) names.push_back(pass.first);
    if (names.empty()) return {};
    std::string md = "\n### GPU time per pass (ms)\n\n| Pass |";
    for (const StageResult& r : results) md += " " + r.title + " |";
    md += "\n|---|";
    // One rule cell for each stage, matching the heading above, or the table wouldn't be read as
    // one.
    for (size_t i = 0; i < results.size(); ++i) md += "---:|";
    md += "\n";
    for (const std::string& name : names) {
        md += "| " + name + " |";
        for (const StageResult& r : results) {
            const auto it = std::find_if(r.gpu_passes.begin(), r.gpu_passes.end(),
                                         [&](const auto& pass) { return pass.first == name; });
            md += it == r.gpu_passes.end() ? " - |" : Format(" %.2f |", it->second);
        }
        md += "\n";
    }
    return md;
}

void WriteMarkdown(const std::filesystem::path& file, const std::vector<StageResult>& results, std::int32_t width,
                   std::int32_t height, const std::string& engine, const std::string& text, float score,
                   const std::string& extra) {
    // The machine text stands in a code fence, which keeps its line breaks. The score is rounded
    // here, while the JSON keeps it as it is.
    std::string md = "# " + engine + " benchmark\n\n**Score: " + std::to_string(std::lround(score)) +
                     "** (geometric mean of average FPS across stages) at " + std::to_string(width) + "x" +
                     std::to_string(height) + ".\n\n```\n" + text + "\n```\n\n" +
                     "| Stage | What it stresses | Avg FPS | 1% low | Frame | GPU | Physics | Nav | Scene | Submit |\n" +
                     "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const StageResult& r : results) md += StageRow(r);
    md += "\nGPU is the time from the start to the end of the scene render on the GPU (timestamp queries); when the "
          "CPU is the bottleneck it includes time the GPU spends waiting for commands. Physics, Nav and Scene "
          "(animation, transforms, particles) are CPU time on the main thread; Submit is the CPU time spent issuing "
          "the render.\n\n";
    // The counts, the spread and the pass table follow the explanation; the last two add nothing,
    // not even a heading, when they have no rows. The caller's extra Markdown goes in unchanged at
    // the end.
    for (const StageResult& r : results) md += CountsLine(r);
    md += SpreadTable(results);
    md += PassTable(results);
    md += extra;
    std::ofstream(file) << md;
}

} // namespace

StageResult Summarize(const Stage& stage, std::vector<FrameSample> samples) {
    StageResult r;
    r.id = stage.id;
    r.title = stage.title;
    r.description = stage.description;
    // Set before the early return, so a stage without samples reports 0 frames, with its names
    // filled in and its times left at 0.
    r.frames = static_cast<std::int32_t>(samples.size());
    if (samples.empty()) return r;
    AverageFields(samples, r);
    FramePercentiles(samples, r);
    FrameSpread(samples, r);
    return r;
}

float Score(const std::vector<StageResult>& results) {
    if (results.empty()) return 0.0f;
    double sum = 0.0;
    // The floor keeps the logarithm finite: a stage without frames enters at 0.01 fps and pulls
    // the score far down. Stages of 100 and 25 fps score 50, the root of their product, so
    // doubling the rate of one stage helps the same whichever it is.
    for (const StageResult& r : results) sum += std::log(std::max(0.01f, r.avg_fps));
    return static_cast<float>(std::exp(sum / static_cast<double>(results.size())));
}

std::string GlString(unsigned name) {
    const std::string text = CurrentGlString(name);
    return text.empty() ? "?" : text;
}

std::string SystemDescription(const std::string& gpu_name) {
    const platform::SystemFacts facts = platform::ReadSystemFacts();
    // With a GPU name given the OpenGL strings aren't asked for at all.
    if (!gpu_name.empty())
        return Format("CPU: %s (%u threads)\nRAM: %.0f GB\nGPU: %s\nGraphics API: Vulkan 1.3\nOS: %s", facts.cpu.c_str(),
                      facts.threads, facts.ram_gb, gpu_name.c_str(), facts.os.c_str());
    const std::string renderer = GlString(kGlRenderer), version = GlString(kGlVersion);
    return Format("CPU: %s (%u threads)\nRAM: %.0f GB\nGPU: %s\nOpenGL: %s\nOS: %s", facts.cpu.c_str(), facts.threads,
                  facts.ram_gb, renderer.c_str(), version.c_str(), facts.os.c_str());
}

void WriteResults(const std::filesystem::path& folder, const std::vector<StageResult>& results, std::int32_t width,
                  std::int32_t height, const std::string& engine, const std::string& gpu_name,
                  const std::string& extra_markdown, float score) {
    // Comes first because opening a file for writing doesn't make its folder.
    std::filesystem::create_directories(folder);
    // Settled before the writers run, so the log, the JSON and the Markdown show one score.
    if (score < 0.0f) score = Score(results);
    const std::string text = SystemDescription(gpu_name);
    LogTable(results, width, height, text, score);
    WriteJson(folder / "results.json", results, width, height, engine, text, score);
    WriteMarkdown(folder / "results.md", results, width, height, engine, text, score, extra_markdown);
    Log(LogLevel::Info, "  Report written to %s", std::filesystem::absolute(folder).string().c_str());
}

} // namespace kx::bench
