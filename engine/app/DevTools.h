#pragma once
// The developer tools' rules that don't need a window: the console's log, history and
// completion, the overlays' rows, the navmesh lines' projection, the reload messages and the
// crash offer's texts. The application's drawing calls these each frame.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "base/Profiler.h"
#include "ui/DevWindows.h"

namespace kx {

struct BehaviourView;
struct CrashReport;

constexpr size_t kConsoleLogLines = 400;

// Text as valid UTF-8: each byte that starts no whole character becomes U+FFFD.
std::string RepairUtf8(std::string_view text);
// The console log's append: a line per piece between breaks (a final break adds no empty line,
// an empty text nothing), then the oldest lines go until at most `limit` are left.
void AppendConsoleText(std::deque<std::string>& log, std::string_view text, size_t limit = kConsoleLogLines);
// The history index after Up or Down over `count` entries (-1: a new line).
int32_t StepConsoleHistory(int32_t index, int32_t count, bool up);

// What Tab does with the completions of a line: nothing (none), the one candidate, or the
// candidates' common prefix with their short names to print.
struct ConsoleCompletion {
    bool replace = false;
    std::string line;
    std::string listing;   // "position  pose\n"; empty unless there were several
};
ConsoleCompletion CompleteConsoleLine(const std::vector<std::string>& candidates);

// The control hints gathered into lines of at most 60 characters, the two separating spaces
// not counted; an entry that would pass the limit starts a new line (after an empty one when it
// is the first).
std::vector<std::string> GatherHintLines(const std::vector<std::string>& entries, size_t width = 60);

// A world point on the display; false when it is behind the camera (clip w below 0.05) or
// far outside the view (|ndc| beyond 1.5).
bool ProjectToDisplay(const glm::mat4& view_projection, const glm::vec3& point, float width, float height,
                      glm::vec2& out);

// What the statistics overlay shows.
struct StatsInputs {
    std::string level;
    float fps = 0.0f;
    int32_t draws = 0, culled = 0, instanced = 0, lights = 0, shadow_faces = 0, bodies = 0;
    glm::vec3 camera{0.0f};
    bool fly = false, on_ground = false;
    std::vector<std::string> hints;   // "control label" each
    bool streams = false;
    int32_t cells_loaded = 0, cells = 0, cells_loading = 0;
    bool navmesh = false;
    int32_t polygons = 0, obstacles = 0, closed_obstacles = 0;
    bool live_link = false, gamepad = false;
    std::string flash;   // the status message while it shows
};
std::vector<ui::PanelRow> StatsRows(const StatsInputs& in);

// What the profiler overlay shows: the frame rate, the CPU zones (largest first), the GPU
// timings and the virtual-texture counters.
struct ProfilerInputs {
    float fps = 0.0f;
    std::string suffix;   // an external profiler's state; empty without one
    std::vector<ZoneStat> zones;
    std::vector<std::pair<std::string, float>> gpu;
    bool virtual_texture = false;
    int32_t vt[9] = {};   // pages in use, pages, baked, re-baked, asked, waiting, decals, tiles, recycled
};
std::vector<ui::PanelRow> ProfilerRows(const ProfilerInputs& in);

// The behaviour view's rows: no agent, or the graph, its nodes, blackboard and history.
std::vector<ui::PanelRow> BehaviourRows(const BehaviourView& view);

// "Reloaded 2 scripts: a,b" from HotReload's count and names; empty when there is nothing to say.
std::string ScriptReloadMessage(int32_t count, std::string names, bool force);

// What a crash report's file is, by its name's ending; the host a crash-report address names.
const char* CrashFileDescription(std::string_view name);
std::string CrashReportHost(std::string_view address);
// The offer's texts for a report, the game's title and the address.
ui::CrashOfferView CrashOfferTexts(const CrashReport& report, const std::string& title, const std::string& address);

} // namespace kx
