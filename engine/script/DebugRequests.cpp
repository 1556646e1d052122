// The debugger's Lua side: the chunks the host loaded, breakpoints and the index that finds them
// from a running line, the line hook, the pause on errors, and the protocol's requests.
#include <algorithm>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "script/LuaBinding.h"
#include "script/ModBudget.h"
#include "script/ScriptDebugger.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

using nlohmann::json;

// The most Lua levels a stack trace lists, so runaway recursion doesn't produce an enormous
// answer.
constexpr int kMaxStackFrames = 200;

// ---- reading a request: a missing field, or one of another JSON type, takes its default

const json& ObjectField(const json& object, const char* key) {
    // The result is a reference, either into `object` or to this static, so a missing field can be
    // read like an empty one without a dangling temporary. The caller must keep `object` alive
    // while using it.
    static const json empty = json::object();
    if (!object.is_object()) return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : empty;
}

const json& ArrayField(const json& object, const char* key) {
    static const json empty = json::array();
    if (!object.is_object()) return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

std::string TextField(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// True only for a whole number that fits in 32 bits; 3.0 is stored as a float and doesn't count.
bool HasInteger(const json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    // Unsigned values are compared as unsigned. Read as int64_t, one above INT64_MAX would turn
    // negative and could pass the range test below.
    if (it->is_number_unsigned()) return it->get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX);
    const int64_t v = it->get<int64_t>();
    return v >= INT32_MIN && v <= INT32_MAX;
}

int32_t IntField(const json& object, const char* key, int32_t fallback) {
    return HasInteger(object, key) ? static_cast<int32_t>(object.at(key).get<int64_t>()) : fallback;
}

// `atoi`'s reading: white space, an optional sign, digits up to the first other byte.
int32_t LeadingInteger(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    int64_t value = 0;
    // Holding the value at 2^32 after each digit keeps the multiplication from overflowing however
    // long the text is, and is still beyond the 32-bit range. So "99999999999" ends as INT32_MAX
    // and, with a minus sign, as INT32_MIN.
    for (; *text >= '0' && *text <= '9'; ++text) value = std::min<int64_t>(value * 10 + (*text - '0'), INT64_C(1) << 32);
    value = negative ? -value : value;
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The file name at the end of a path-like text ("" for a bare root).
std::string FileNamePart(const std::string& path) {
    // Both kinds of slash separate, so "mods\door.lua" gives "door.lua". A path that ends in a
    // slash gives an empty name.
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash == std::string::npos && name.size() == 2 && name[1] == ':') return {};  // a drive alone
    return name;
}

// The first name under which a table at `table` holds the function at `function` (string keys,
// raw equality; the last one found).
void NameFromEnvironment(lua_State* L, int function, std::string& name) {
    // `function` must be an absolute stack index, because values are pushed above it here. `name`
    // is left as it was when no entry matches, so the caller's fallback stands.
    for (int n = 1;; ++n) {
        const char* upvalue = lua_getupvalue(L, function, n);
        if (!upvalue) return;
        if (std::strcmp(upvalue, "_ENV") == 0 && lua_istable(L, -1)) {
            const int env = lua_gettop(L);
            lua_pushnil(L);
            while (lua_next(L, env)) {
                // The key's type is tested before lua_tostring, which would convert a number key
                // in place and confuse lua_next. Popping only the value leaves the key for the
                // next step.
                if (lua_type(L, -2) == LUA_TSTRING && lua_rawequal(L, -1, function)) name = lua_tostring(L, -2);
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
}

// What the front end is told it may use. The filter name "errors" is the word that
// setExceptionBreakpoints looks for in HandleRequest, so the two must stay the same.
json Capabilities() {
    return json{{"supportsConfigurationDoneRequest", true},
                {"supportsConditionalBreakpoints", true},
                {"supportsHitConditionalBreakpoints", true},
                {"supportsLogPoints", true},
                {"supportsEvaluateForHovers", true},
                {"exceptionBreakpointFilters", json::array({{{"filter", "errors"}, {"label", "Lua errors"}, {"default", true}}})}};
}

} // namespace

// Makes paths comparable as map keys: "C:\Mods\Door.lua" becomes "c:/mods/door.lua". Only the
// letters A to Z are lowered; bytes of other characters stay as they are. Breakpoint sets and
// chunk paths must both go through this or they won't meet.
std::string NormaliseSourcePath(const std::string& path) {
    std::string out = path;
    for (char& c : out) {
        if (c == '\\') c = '/';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Decides whether a breakpoint's hit count satisfies its condition. ">= 3" holds from the third
// hit on, "%3" at hits 3, 6, 9, and "5" or "==5" at the fifth hit alone.
bool HitConditionHolds(const std::string& condition, int32_t hits) {
    std::string text;
    for (char c : condition)
        if (c != ' ') text += c;
    const char* t = text.c_str();
    // ">=" must be tried before ">": otherwise ">=3" would be read as ">" followed by "=3", whose
    // number is 0, and would hold from the first hit.
    if (text.rfind(">=", 0) == 0) return hits >= LeadingInteger(t + 2);
    if (text.rfind('>', 0) == 0) return hits > LeadingInteger(t + 1);
    if (text.rfind('%', 0) == 0) {
        const int32_t n = LeadingInteger(t + 1);
        // The test for n > 0 comes first, so "%0" or a "%" without a number doesn't divide by
        // zero; such a condition doesn't hold.
        return n > 0 && hits % n == 0;
    }
    if (text.rfind("==", 0) == 0) t += 2;
    return hits == LeadingInteger(t);
}

// ---- the state and its chunks

void ScriptDebugger::Attach(lua_State* L) {
    state_ = L;
    // The references are dropped without being released, since there is no longer a state to
    // release them in. Detach, which still has its state, releases them properly.
    variable_refs_.clear();  // they belonged to the previous state, which is gone
    chunks_.clear();
    RebuildBreakpointIndex();
    UpdateHook();
}

void ScriptDebugger::Detach() {
    // Releasing references and taking the hook off both need the state, so they come before
    // `state_` is cleared. The breakpoint sets are kept, so chunks registered after a later Attach
    // find their breakpoints again.
    if (state_) {
        ReleaseReferences();
        SetDebuggerLineHook(state_, &OnHook, false);
    }
    state_ = nullptr;
    chunks_.clear();
    breakpoint_index_.clear();
    breakpoint_lines_.clear();
}

void ScriptDebugger::RegisterChunk(const std::string& chunk, const std::string& path, const std::string& source) {
    DebugChunk& entry = chunks_[chunk];
    entry.path = path;
    entry.content = source;
    // A chunk registered again under the same name takes the new path and text but keeps its
    // reference, so one the front end already holds stays good.
    if (entry.source_reference == 0) entry.source_reference = next_source_reference_++;
    // Breakpoints may have been set before this chunk was loaded, so the index has to be worked
    // out again, and with it whether the hook is needed.
    RebuildBreakpointIndex();
    UpdateHook();
}

void ScriptDebugger::UpdateHook() {
    if (!state_) return;
    // The line hook runs for each line of Lua, so it is on only while a front end is attached and
    // there is a breakpoint line or a step to watch for. Code that changes the breakpoints or
    // starts a pause calls this afterwards.
    const bool wanted = attached_ && (!breakpoint_lines_.empty() || step_mode_ != kStepNone);
    SetDebuggerLineHook(state_, &OnHook, wanted);
}

int ScriptDebugger::StackDepth(lua_State* L) { return lua::StackDepth(L); }

// ---- breakpoints

void ScriptDebugger::RebuildBreakpointIndex() {
    // The index holds pointers into the vectors of breakpoint_sets_. It must be rebuilt after a
    // set is changed or removed and before the hook runs again, or the pointers dangle.
    breakpoint_index_.clear();
    breakpoint_lines_.clear();
    for (const auto& [name, chunk] : chunks_) {
        // A chunk takes one set: the one for its path first, then the one for its source
        // reference, and, for a chunk without a path, one matched by file name.
        BreakpointSet* applies = nullptr;
        if (!chunk.path.empty()) {
            const auto it = breakpoint_sets_.find(NormaliseSourcePath(chunk.path));
            if (it != breakpoint_sets_.end()) applies = &it->second;
        }
        if (!applies) {
            const auto it = breakpoint_sets_.find("ref:" + std::to_string(chunk.source_reference));
            if (it != breakpoint_sets_.end()) applies = &it->second;
        }
        if (!applies && chunk.path.empty()) {
            // A chunk of built-in or level text: any set whose file name its name holds.
            const std::string lowered = NormaliseSourcePath(name);
            for (auto& [key, set] : breakpoint_sets_) {
                if (key.rfind("ref:", 0) == 0) continue;
                const std::string file = FileNamePart(key);
                // The search runs on after a match, so the last matching set wins. A set for
                // "c:/mods/door.lua" applies to a chunk without a path named "level/door.lua",
                // because that name holds "door.lua".
                if (!file.empty() && lowered.find(file) != std::string::npos) applies = &set;
            }
        }
        if (!applies) continue;
        std::vector<Breakpoint*>& entry = breakpoint_index_[name];
        for (Breakpoint& b : applies->breakpoints) {
            entry.push_back(&b);
            // The lines of all chunks together, which lets LineHook dismiss most lines with one
            // lookup.
            breakpoint_lines_.insert(b.line);
        }
    }
}

std::vector<int32_t> ScriptDebugger::BreakpointLines(const std::string& chunk) const {
    std::vector<int32_t> lines;
    const auto it = breakpoint_index_.find(chunk);
    if (it != breakpoint_index_.end())
        for (const Breakpoint* b : it->second) lines.push_back(b->line);
    return lines;
}

// The request carries a source's complete list, so the old set is replaced, and an empty list
// removes its breakpoints. Each one gets a new id, and hit counts don't carry over. It is answered
// as verified even when no loaded chunk matches yet; RegisterChunk links it up later.
void ScriptDebugger::SetBreakpoints(const json& request, const json& arguments) {
    const json& source = ObjectField(arguments, "source");
    std::string key;
    if (source.contains("path") && source["path"].is_string())
        key = NormaliseSourcePath(source["path"].get<std::string>());
    else if (HasInteger(source, "sourceReference"))
        key = "ref:" + std::to_string(IntField(source, "sourceReference", 0));
    BreakpointSet& set = breakpoint_sets_[key];
    set.key = key;
    set.breakpoints.clear();
    json answered = json::array();
    for (const json& wanted : ArrayField(arguments, "breakpoints")) {
        Breakpoint b;
        b.line = IntField(wanted, "line", 0);
        b.condition = TextField(wanted, "condition");
        b.hit_condition = TextField(wanted, "hitCondition");
        b.log_message = TextField(wanted, "logMessage");
        b.id = next_breakpoint_id_++;
        answered.push_back({{"id", b.id}, {"verified", true}, {"line", b.line}});
        set.breakpoints.push_back(std::move(b));
    }
    RebuildBreakpointIndex();
    UpdateHook();
    Respond(request, true, json{{"breakpoints", std::move(answered)}}, "");
}

// ---- the hook

void ScriptDebugger::LineHook(lua_State* L, lua_Debug* ar) {
    // Steps are judged before breakpoints. From depth 3, "next" stops at depth 3 or less, so lines
    // in a called function at depth 4 are passed over, and "step out" stops at 2 or less. A step
    // that doesn't stop here falls through, so breakpoints inside a called function still work.
    switch (step_mode_) {
    case kStepPause:
        Break(L, "pause", "");
        return;
    case kStepIn:
        Break(L, "step", "");
        return;
    case kStepNext:
        if (StackDepth(L) <= step_depth_) {
            Break(L, "step", "");
            return;
        }
        break;
    case kStepOut:
        if (StackDepth(L) < step_depth_) {
            Break(L, "step", "");
            return;
        }
        break;
    default:
        break;
    }
    const int32_t line = ar->currentline;
    // The cheap test comes first: lua_getinfo runs only when some chunk has a breakpoint on this
    // line number.
    if (breakpoint_lines_.find(line) == breakpoint_lines_.end()) return;
    // Chunk names are matched without their leading '@', the form in which RegisterChunk receives
    // them. Sources of other kinds have no breakpoints.
    if (!lua_getinfo(L, "S", ar) || !ar->source || ar->source[0] != '@') return;
    const auto it = breakpoint_index_.find(std::string_view(ar->source + 1));
    if (it == breakpoint_index_.end()) return;
    for (Breakpoint* b : it->second) {
        if (b->line != line) continue;
        busy_ = true;
        // A condition that fails to evaluate counts as true: its error is shown and the breakpoint
        // still acts, so a typing mistake doesn't silently disable it.
        bool holds = true;
        if (!b->condition.empty()) {
            std::string error;
            if (Evaluate(L, 0, b->condition, error)) {
                holds = lua_toboolean(L, -1);
                lua_pop(L, 1);
            } else {
                SendOutput("breakpoint condition: " + error + "\n", "stderr");
            }
        }
        if (!holds) {
            busy_ = false;
            continue;
        }
        // Hits are counted only when the condition held, so "%3" means each third time it was
        // true. The count stops at INT32_MAX instead of overflowing.
        if (b->hits < INT32_MAX) ++b->hits;
        if (!b->hit_condition.empty() && !HitConditionHolds(b->hit_condition, b->hits)) {
            busy_ = false;
            continue;
        }
        const bool log_point = !b->log_message.empty();
        // A log point writes its message and the loop goes on, so another breakpoint on the same
        // line can still pause.
        if (log_point) SendOutput(FormatLogMessage(L, b->log_message) + "\n", "console");
        busy_ = false;
        if (!log_point) {
            Break(L, "breakpoint", "");
            return;  // a line pauses once; the index may have changed in the pause
        }
    }
}

// ---- requests

void ScriptDebugger::ForgetFrontEnd() {
    breakpoint_sets_.clear();
    break_on_errors_ = false;
    step_mode_ = kStepNone;
    resume_ = true;
    RebuildBreakpointIndex();
    UpdateHook();
}

// Answers one request. `paused` is the stopped Lua state, or null while the game runs; stepping
// needs it, and a stack trace without it is empty. A value that isn't an object, or has no
// command, is dropped without an answer.
void ScriptDebugger::HandleRequest(const json& request, lua_State* paused) {
    if (!request.is_object()) return;
    const std::string command = TextField(request, "command");
    const json& arguments = ObjectField(request, "arguments");
    if (command.empty()) return;
    const json empty = json::object();

    if (command == "initialize") {
        Respond(request, true, Capabilities(), "");
        SendEvent("initialized", empty);
    } else if (command == "attach" || command == "launch" || command == "configurationDone") {
        Respond(request, true, empty, "");
    } else if (command == "setExceptionBreakpoints") {
        // The list replaces the earlier choice: if "errors" isn't in it, pausing on errors is
        // turned off.
        bool errors = false;
        for (const json& filter : ArrayField(arguments, "filters"))
            if (filter.is_string() && filter.get_ref<const std::string&>() == "errors") errors = true;
        break_on_errors_ = errors;
        Respond(request, true, json{{"breakpoints", json::array()}}, "");
    } else if (command == "setBreakpoints") {
        SetBreakpoints(request, arguments);
    } else if (command == "threads") {
        Respond(request, true, json{{"threads", json::array({{{"id", 1}, {"name", "Lua (the game's thread)"}}})}}, "");
    } else if (command == "pause") {
        if (!stopped_) step_mode_ = kStepPause;
        // The step mode alone makes the hook necessary, so the pause takes effect at the next Lua
        // line even when there are no breakpoints.
        UpdateHook();
        Respond(request, true, empty, "");
    } else if (command == "continue" || command == "next" || command == "stepIn" || command == "stepOut") {
        if (!paused) {
            Respond(request, false, nullptr, "not stopped");
            return;
        }
        step_mode_ = command == "continue" ? kStepNone : command == "next" ? kStepNext : command == "stepIn" ? kStepIn : kStepOut;
        // The depth at this moment is what LineHook compares with for "next" and "step out", so it
        // must be taken from the paused state before it resumes.
        step_depth_ = StackDepth(paused);
        resume_ = true;
        Respond(request, true, command == "continue" ? json{{"allThreadsContinued", true}} : empty, "");
    } else if (command == "stackTrace") {
        Respond(request, true, paused ? StackTrace(paused) : json{{"stackFrames", json::array()}, {"totalFrames", 0}}, "");
    } else if (command == "scopes") {
        Respond(request, true, Scopes(arguments, paused), "");
    } else if (command == "variables") {
        Respond(request, true, Variables(arguments, paused), "");
    } else if (command == "evaluate") {
        EvaluateRequest(request, arguments, paused);
    } else if (command == "source") {
        // Serves the text of chunks that StackTrace described by a reference because they have no
        // path to open.
        const int32_t reference = IntField(arguments, "sourceReference", 0);
        for (const auto& [name, chunk] : chunks_) {
            if (chunk.source_reference != reference) continue;
            Respond(request, true, json{{"content", chunk.content}, {"mimeType", "text/x-lua"}}, "");
            return;
        }
        Respond(request, false, nullptr, "no such source");
    } else if (command == "disconnect" || command == "terminate") {
        // Only what the front end set up ends; the game goes on.
        ForgetFrontEnd();
        Respond(request, true, empty, "");
    } else if (command == "__gone") {
        // Does the same cleaning up as "disconnect", but sends no answer.
        ForgetFrontEnd();
    } else {
        Respond(request, false, nullptr, "not supported: " + command);
    }
}

json ScriptDebugger::StackTrace(lua_State* L) {
    json frames = json::array();
    lua_Debug ar;
    for (int level = 0; level < kMaxStackFrames && lua_getstack(L, level, &ar); ++level) {
        // The 'f' pushes the running function onto the stack, where NameFromEnvironment needs it.
        // The lua_settop below takes it off again, so the stack doesn't grow with each level.
        lua_getinfo(L, "Slnf", &ar);
        const int function = lua_gettop(L);
        const bool written_in_lua = std::strcmp(ar.what, "C") != 0;
        std::string name = ar.name ? ar.name : std::strcmp(ar.what, "main") == 0 ? "(the script)" : "?";
        // Called from the engine, a function has no name from Lua: a global one is found under
        // its global name.
        if (written_in_lua && !ar.name) NameFromEnvironment(L, function, name);
        lua_settop(L, function - 1);

        // Frame ids are the level plus 1, so level 0 has id 1. Lua reports line -1 when it knows
        // none, and that is sent as 0.
        json frame{{"id", level + 1}, {"line", ar.currentline < 0 ? 0 : ar.currentline}, {"column", 1}};
        if (written_in_lua && ar.source && ar.source[0] == '@') {
            const std::string chunk = ar.source + 1;
            json source{{"name", FileNamePart(chunk)}};
            if (const auto it = chunks_.find(chunk); it != chunks_.end()) {
                // With a path the front end can open the file itself; otherwise it gets the number
                // to use in a "source" request.
                if (!it->second.path.empty())
                    source["path"] = it->second.path;
                else
                    source["sourceReference"] = it->second.source_reference;
            }
            frame["name"] = name;
            frame["source"] = std::move(source);
        } else {
            frame["name"] = "[C] " + name;
            frame["presentationHint"] = "subtle";
        }
        frames.push_back(std::move(frame));
    }
    // The behaviour and the engine call in progress follow as labels under ids of their own, since
    // they aren't Lua levels. They are added only when there is something to show, and come on top
    // of the 200 levels.
    const std::string where = BehaviourWhere(L);
    if (!where.empty())
        frames.push_back({{"id", kBehaviourFrameId}, {"name", "behaviour: " + where}, {"line", 0}, {"column", 0},
                          {"presentationHint", "label"}});
    if (!current_call_.empty())
        frames.push_back({{"id", kEngineFrameId}, {"name", "engine: " + current_call_}, {"line", 0}, {"column", 0},
                          {"presentationHint", "label"}});
    // Counted before the frames are moved into the answer, which leaves the array without them.
    const size_t count = frames.size();
    return json{{"stackFrames", std::move(frames)}, {"totalFrames", count}};
}

} // namespace kx
