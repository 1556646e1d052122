/*
 * Turns plain data into the rows, texts and screen points the developer tools show, without
 * drawing or touching the running game. An overlay fills an input struct, a row builder here
 * returns a list of panel rows, and the overlay passes that list to the window code, so rows
 * appear in the order they are pushed. Small row makers build on one another and share one
 * printf-style formatter. Console log lines and the outside texts of a crash offer pass through a
 * UTF-8 repair. No state is kept between calls; the console's log and history position belong to
 * the caller.
 */
#include "app/DevTools.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include <glm/vec4.hpp>

#include "dist/CrashReports.h"
#include "script/BehaviourView.h"

namespace kx {

namespace {

// The attribute lets the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC doesn't accept it in this place on a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    // The measuring pass uses up `args`, so the writing pass needs a copy of its own, taken before
    // the first is read.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // vsnprintf returns a negative length on an encoding error, and the text is then empty. The
    // size passed below adds one for the terminator, which lands on the string's own closing zero.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

ui::PanelRow Line(std::string text) {
    ui::PanelRow row;
    row.text = std::move(text);
    return row;
}

ui::PanelRow Coloured(std::string text, float r, float g, float b) {
    ui::PanelRow row = Line(std::move(text));
    row.coloured = true;
    row.colour = {r, g, b, 1.0f};
    return row;
}

ui::PanelRow Separator() {
    ui::PanelRow row;
    row.separator = true;
    return row;
}

ui::PanelRow At(float x, std::string text) {
    ui::PanelRow row = Line(std::move(text));
    row.same_line = true;
    row.x = x;
    return row;
}

// A bar shares the line of the row before it, so it has to be pushed after that row's label. The
// clamp keeps a fraction above 1 from running past the full width.
ui::PanelRow Bar(float x, float fraction) {
    ui::PanelRow row = At(x, {});
    row.bar = std::clamp(fraction, 0.0f, 1.0f);
    return row;
}

// The length of the UTF-8 character starting at `p`, 0 when no whole valid one starts there.
size_t Utf8Length(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n = 0;
    uint32_t code = 0;
    if (c < 0x80) return 1;
    // The lead byte's high bits give the length, and its low bits start the code point. For C3 A9,
    // n is 2 and code starts at 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) n = 2, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, code = c & 0x07;
    else return 0;
    // A character cut off by the end of the text is refused here, before the loop could read past
    // it.
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not characters.
    static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length, so C0 80 fails: it decodes to 0, below the 0x80 that two
    // bytes must reach.
    if (code < kSmallest[n] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

} // namespace

std::string RepairUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = Utf8Length(bytes + i, text.size() - i);
        if (n == 0) {
            // These three bytes are U+FFFD, the replacement character. Moving on by only one byte
            // finds the next valid character at once: a three-byte character missing its last byte
            // gives two marks, and the text after it is kept.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.data() + i, n);
            i += n;
        }
    }
    return out;
}

// Each line becomes an entry of its own. "a\n\nb\n" adds "a", an empty entry and "b", with nothing
// for the final newline. Text without a closing newline is also a whole entry, and a later call
// doesn't continue it. Once over the limit, the oldest entries go first.
void AppendConsoleText(std::deque<std::string>& log, std::string_view text, size_t limit) {
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            log.push_back(RepairUtf8(text.substr(start)));
            break;
        }
        log.push_back(RepairUtf8(text.substr(start, end - start)));
        start = end + 1;
    }
    while (log.size() > limit) log.pop_front();
}

// An index of -1 means the user isn't browsing. With three entries, up goes from -1 to 2, 1, 0 and
// then stays at 0; down goes from 0 to 1, 2 and back to -1. Down while not browsing changes
// nothing.
int32_t StepConsoleHistory(int32_t index, int32_t count, bool up) {
    if (count <= 0) return index;
    if (up) return index == -1 ? count - 1 : std::max(index - 1, 0);
    if (index < 0) return index;
    return index + 1 >= count ? -1 : index + 1;
}

// One candidate is taken whole and leaves the listing empty. Several give the longest start they
// share, plus a listing of their last parts: "app.load" and "app.look" give the line "app.lo" and
// the listing "load  look".
ConsoleCompletion CompleteConsoleLine(const std::vector<std::string>& candidates) {
    ConsoleCompletion done;
    if (candidates.empty()) return done;
    done.replace = true;
    if (candidates.size() == 1) {
        done.line = candidates.front();
        return done;
    }
    std::string prefix = candidates.front();
    // The prefix only ever shrinks, so one pass is enough: a candidate already checked still
    // starts with the shorter prefix.
    for (size_t i = 1; i < candidates.size(); ++i)
        while (!prefix.empty() && candidates[i].compare(0, prefix.size(), prefix) != 0) prefix.pop_back();
    done.line = prefix;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const std::string& c = candidates[i];
        const size_t cut = c.find_last_of(".:( ");
        if (i) done.listing += "  ";
        done.listing += cut == std::string::npos ? c : c.substr(cut + 1);
    }
    done.listing += "\n";
    return done;
}

std::vector<std::string> GatherHintLines(const std::vector<std::string>& entries, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& entry : entries) {
        // Entries are kept whole: one that would pass the width starts the next line instead of
        // being split. The width counts bytes, not drawn characters.
        if (entry.size() + line.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        if (!line.empty()) line += "  ";
        line += entry;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

bool ProjectToDisplay(const glm::mat4& viewProjection, const glm::vec3& point, float width, float height,
                      glm::vec2& out) {
    const glm::vec4 clip = viewProjection * glm::vec4(point, 1.0f);
    // Points behind the camera or almost level with it have to go before the division, which would
    // mirror them or throw them far off.
    if (clip.w < 0.05f) return false;
    const float x = clip.x / clip.w, y = clip.y / clip.w;
    // The visible range is -1 to 1. The margin up to 1.5 keeps points just off screen, so a line
    // that crosses the edge is still drawn.
    if (std::fabs(x) > 1.5f || std::fabs(y) > 1.5f) return false;
    // Display y runs downwards, hence the flip. On an 800 by 600 display, x = y = 0.5 lands at
    // (600, 150).
    out = {(x * 0.5f + 0.5f) * width, (0.5f - y * 0.5f) * height};
    return true;
}

std::vector<ui::PanelRow> StatsRows(const StatsInputs& in) {
    std::vector<ui::PanelRow> rows;
    rows.push_back(Line("Quillmoor  |  " + in.level));
    rows.push_back(Separator());
    rows.push_back(Line(Format("%.1f FPS (%.2f ms)", static_cast<double>(in.fps), 1000.0 / static_cast<double>(in.fps))));
    rows.push_back(Line(Format("Draws %d (culled %d, %d instanced)  Lights %d (%d shadow faces)  Bodies %d", in.draws,
                               in.culled, in.instanced, in.lights, in.shadow_faces, in.bodies)));
    // The modelling tool's axes: z up.
    rows.push_back(Line(Format("Pos %.1f %.1f %.1f  %s", static_cast<double>(in.camera.x), static_cast<double>(-in.camera.z),
                               static_cast<double>(in.camera.y),
                               in.fly ? "[FLY]" : (in.on_ground ? "[ground]" : "[air]"))));
    rows.push_back(Separator());
    // Hints supplied by the game take the place of both built-in key lines; the function key line
    // below is shown in either case.
    if (in.hints.empty()) {
        rows.push_back(Line("WASD move  Space jump  Shift sprint  V fly  C camera"));
        rows.push_back(Line("E use  LMB pick up  RMB throw  R respawn"));
    } else {
        for (std::string& text : GatherHintLines(in.hints)) {
            ui::PanelRow row = Line(std::move(text));
            row.wrapped = true;
            rows.push_back(std::move(row));
        }
    }
    rows.push_back(Line("F5 reload  F1 overlay  F3 navmesh  Esc pause (rebind keys there)"));
    if (in.streams)
        rows.push_back(Line(Format("World streaming: %d of %d cells loaded, %d loading", in.cells_loaded, in.cells,
                                   in.cells_loading)));
    if (in.navmesh)
        rows.push_back(Line(Format("Navmesh: %d polygons, %d moving obstacles (%d closed)", in.polygons, in.obstacles,
                                   in.closed_obstacles)));
    if (in.live_link) rows.push_back(Coloured("Live link: Blender connected", 1.0f, 0.7f, 0.3f));
    if (in.gamepad) rows.push_back(Coloured("Gamepad connected", 0.6f, 0.8f, 1.0f));
    if (!in.flash.empty()) rows.push_back(Coloured(in.flash, 0.4f, 1.0f, 0.5f));
    return rows;
}

std::vector<ui::PanelRow> ProfilerRows(const ProfilerInputs& in) {
    std::vector<ui::PanelRow> rows;
    // The frame rate is taken as at least 1, so a rate of 0 reads as 1000 ms instead of dividing
    // by zero.
    rows.push_back(Line(Format("Profiler  %.2f ms a frame%s", 1000.0 / std::max(1.0, static_cast<double>(in.fps)),
                               in.suffix.c_str())));
    rows.push_back(Separator());
    rows.push_back(Coloured("CPU", 1.0f, 0.75f, 0.4f));
    float scale = 0.0f;
    for (const ZoneStat& z : in.zones)
        if (z.name && std::string_view(z.name) != "Frame") scale = std::max(scale, z.ms);
    for (const ZoneStat& z : in.zones) {
        if (!z.name || std::string_view(z.name) == "Frame") continue;
        rows.push_back(Line(z.name));
        rows.push_back(At(190.0f, Format("%6.2f ms", static_cast<double>(z.ms))));
        // A negative max_ms means there is no maximum to show, and the call count then moves left
        // into its column.
        const bool showMax = z.max_ms >= 0.0f;
        if (showMax) rows.push_back(At(270.0f, Format("max %5.2f", static_cast<double>(z.max_ms))));
        if (z.calls > 1) rows.push_back(At(showMax ? 350.0f : 270.0f, Format("x%d", z.calls)));
        // Bars are relative to the slowest zone: 2 ms beside a slowest of 4 ms fills half. The
        // floor of 0.01 avoids dividing by zero when no zone took measurable time.
        rows.push_back(Bar(390.0f, z.ms / std::max(0.01f, scale)));
    }
    std::vector<std::pair<std::string, float>> gpu = in.gpu;
    // Slowest first, which lets front() serve as the scale for the bars. The stable sort keeps
    // passes with equal times in the order they came.
    std::stable_sort(gpu.begin(), gpu.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (!gpu.empty()) {
        double sum = 0.0;
        // The heading sums all passes, though at most ten are listed, so it can exceed the total
        // of the rows below.
        for (const auto& entry : gpu) sum += entry.second;
        rows.push_back(Separator());
        rows.push_back(Coloured(Format("GPU  %.2f ms", sum), 0.5f, 0.8f, 1.0f));
        const float largest = gpu.front().second;
        for (size_t i = 0; i < gpu.size() && i < 10; ++i) {
            rows.push_back(Line(gpu[i].first));
            rows.push_back(At(190.0f, Format("%6.2f ms", static_cast<double>(gpu[i].second))));
            rows.push_back(Bar(390.0f, gpu[i].second / std::max(0.01f, largest)));
        }
    }
    if (in.virtual_texture) {
        // The indices follow the order in which DrawProfiler fills the array. The rows don't print
        // them in sequence: 5 stands in the first and 4 in the second.
        const int32_t* v = in.vt;
        rows.push_back(Separator());
        rows.push_back(Coloured("Virtual texture", 0.6f, 0.9f, 0.6f));
        rows.push_back(Line(Format("  pages %d / %d   baked %d (%d re-baked)   waiting %d", v[0], v[1], v[2], v[3], v[5])));
        rows.push_back(Line(Format("  asked %d   decals %d   tiles %d   recycled %d", v[4], v[6], v[7], v[8])));
    }
    return rows;
}

std::vector<ui::PanelRow> BehaviourRows(const BehaviourView& v) {
    std::vector<ui::PanelRow> rows;
    if (!v.valid) {
        rows.push_back(Line("Behaviour (F7): no agent. behaviour.debug(obj) picks one."));
        return rows;
    }
    rows.push_back(Line(v.name));
    ui::PanelRow graph = At(-1.0f, Format("%s (%s)", v.graph.c_str(), v.kind == "state_tree" ? "state tree" : "tree"));
    graph.wrapped = true;
    rows.push_back(std::move(graph));
    if (!v.state.empty()) rows.push_back(Line("now: " + v.state));
    rows.push_back(Separator());
    for (const BehaviourView::Node& node : v.nodes) {
        const char* marker = node.active ? ">" : " ";
        // A node named after its type shows the name once instead of repeating it in brackets.
        ui::PanelRow row = node.name == node.type
                               ? Line(Format("%s %s", marker, node.name.c_str()))
                               : Line(Format("%s %s  [%s]", marker, node.name.c_str(), node.type.c_str()));
        row.indent = static_cast<float>(node.depth) * 14.0f;
        row.coloured = true;
        // Being active wins over the last status, so a running node that failed earlier shows
        // yellow, not red. A status not listed here falls through to grey.
        if (node.active) row.colour = {1.0f, 0.86f, 0.25f, 1.0f};
        else if (node.status == "success") row.colour = {0.45f, 0.85f, 0.45f, 1.0f};
        else if (node.status == "failure") row.colour = {0.95f, 0.42f, 0.38f, 1.0f};
        else if (node.status == "aborted") row.colour = {0.95f, 0.62f, 0.25f, 1.0f};
        else row.colour = {0.62f, 0.62f, 0.62f, 1.0f};
        rows.push_back(std::move(row));
        if (!node.detail.empty()) {
            ui::PanelRow detail = At(-1.0f, node.detail);
            detail.wrapped = true;
            rows.push_back(std::move(detail));
        }
    }
    if (!v.blackboard.empty()) {
        rows.push_back(Separator());
        rows.push_back(Line("blackboard"));
        for (const auto& [key, value] : v.blackboard) rows.push_back(Line("  " + key + " = " + value));
    }
    rows.push_back(Separator());
    rows.push_back(Line(Format("ticks %d  aborts %d  transitions %d", v.ticks, v.aborts, v.transitions)));
    if (!v.last_transition.empty()) rows.push_back(Line("last: " + v.last_transition));
    if (!v.last_abort.empty()) rows.push_back(Line("abort: " + v.last_abort));
    for (const std::string& entry : v.history) rows.push_back(Line("  " + entry));
    return rows;
}

std::string ScriptReloadMessage(int32_t count, std::string names, bool force) {
    // An unforced check that reloaded nothing stays silent, and the empty result tells
    // HotReloadScripts not to flash. A forced one still reports when there are names.
    if (count <= 0 && !(force && !names.empty())) return {};
    while (!names.empty() && names.back() == '\n') names.pop_back();
    // The closing newlines had to go first, or the message would end in a comma. A count of 2 with
    // "a.lua\nb.lua\n" gives "Reloaded 2 scripts: a.lua,b.lua".
    std::replace(names.begin(), names.end(), '\n', ',');
    return "Reloaded " + std::to_string(count) + (count == 1 ? " script: " : " scripts: ") + names;
}

const char* CrashFileDescription(std::string_view name) {
    const auto endsWith = [&](std::string_view end) {
        // Five characters is one more than either ending, so the subtraction can't wrap below zero
        // and a file named just ".log" gets the general description.
        return name.size() >= 5 && name.substr(name.size() - end.size()) == end;
    };
    if (endsWith(".dmp")) return "a snapshot of the game's memory at the crash (its threads' stacks and what they used)";
    if (endsWith(".log")) return "the game's log of that run (the end of it)";
    return "what happened: the error and where in the program it was";
}

std::string CrashReportHost(std::string_view address) {
    const size_t scheme = address.find("://");
    if (scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
    return std::string(address.substr(0, address.find('/')));
}

ui::CrashOfferView CrashOfferTexts(const CrashReport& report, const std::string& title, const std::string& address) {
    ui::CrashOfferView view;
    // The repaired title is a temporary that lives until the whole statement ends, so its c_str()
    // is still valid while Format reads it.
    view.question = Format("%s crashed the last time it ran. Would you like to send a report about it to the game's "
                           "makers? It helps them find what went wrong.",
                           title.empty() ? "The game" : RepairUtf8(title).c_str());
    for (const CrashReportFile& file : report.files)
        view.file_lines.push_back(Format("%s (%.0f KB): %s", RepairUtf8(file.name).c_str(),
                                         static_cast<double>(file.size) / 1024.0, CrashFileDescription(file.name)));
    view.summary = RepairUtf8(report.summary);
    view.destination = "Your user name is taken out of the report and the log. It goes to " +
                       RepairUtf8(CrashReportHost(address)) +
                       ", and nothing else about you is sent. You won't be asked about this crash again.";
    return view;
}

} // namespace kx
