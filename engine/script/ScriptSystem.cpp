// The script host: the level's Lua state from Start to Stop, and the host's one error path.
#include "script/ScriptSystem.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "script/GameContext.h"
#include "base/Log.h"
#include "scene/Scene.h"
#include "script/BindingHelpers.h"
#include "script/ScriptDebugger.h"
#include "script/ScriptHost.h"
#include "script/ScriptJson.h"
#include "script/SystemCalls.h"

namespace kx {

namespace {

// ReportContainedError drops the oldest error past this number: the seventh pushes out the first.
constexpr size_t kKeptScriptErrors = 6;

// An error outside every protected call: the host keeps all its Lua work protected, so this
// ends the host's work instead of the process.
int Panic(lua_State* L) {
    const std::string text = lua::ErrorText(L, -1);
    Log(LogLevel::Error, "Scripts: a Lua error outside a protected call: %s", text.c_str());
    // Lua aborts the process when a panic function returns, so this one leaves by an exception
    // that passes up to whoever called into Lua.
    throw std::runtime_error(text);
}

} // namespace

// ---- the Lua state

LuaState::LuaState() : L(lua_newstate(&CountingAlloc, &budget)) {
    if (!L) return;
    lua_atpanic(L, &Panic);
    // Coroutines copy the main thread's extra space, so every thread finds this record.
    *static_cast<LuaState**>(lua_getextraspace(L)) = this;
}

LuaState::~LuaState() {
    // Closing runs the remaining __gc handlers and frees memory through CountingAlloc. The budget
    // it counts in is still alive here, since members are destroyed only after this body.
    if (L) lua_close(L);
}

// ---- the host

Scene* ScriptSystem::Impl::scene() const { return context ? context->scene : nullptr; }

namespace {

void SayDropped(const std::string& source, int64_t dropped) {
    const std::string name = source.empty() ? std::string("the game's scripts") : "mod " + source;
    Log(LogLevel::Warn, "Script lines of %s: %lld more in one second were left out", name.c_str(),
        static_cast<long long>(dropped));
}

// The mod a report is about: the one whose call runs, else the one its text names first.
std::string ReportSource(const std::string& running, const std::string& message) {
    if (!running.empty()) return running;
    if (message.rfind("mod ", 0) != 0) return {};
    const size_t end = message.find(": ", 4);
    // "mod foo: bad" gives "foo": the name begins at 4 and ends at the ": " found at 7. Without
    // that mark the source is empty, which SayDropped words as the game's scripts.
    return end == std::string::npos ? std::string() : message.substr(4, end - 4);
}

} // namespace

double ScriptLogClock() {
    // Seconds on the steady clock, which doesn't jump when the system time is set. The zero point
    // has no meaning of its own, so use only differences.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ScriptLogGate::Admit(const std::string& source, double now) {
    // Each source has its own window, so a noisy mod can't use up the lines of another.
    Source& s = sources[source];
    // A window opens with the first line after the old one ran out. If it started at 10.0, a line
    // at 10.9 still counts against its limit; one at 11.0 reports what was dropped and becomes the
    // first line of a new window.
    if (now - s.window_start >= 1.0) {
        if (s.dropped > 0) SayDropped(source, s.dropped);
        s = Source{now, 0, 0};
    }
    if (s.lines < kScriptLinesPerSecond) {
        ++s.lines;
        return true;
    }
    ++s.dropped;
    return false;
}

void ScriptLogGate::Flush(double now) {
    for (auto& [source, s] : sources) {
        // Admit reports dropped lines only when the same source logs again; this does it for
        // sources that have gone quiet. A window still open is left alone, so its count is
        // reported once, when its second is over.
        if (s.dropped == 0 || now - s.window_start < 1.0) continue;
        SayDropped(source, s.dropped);
        s = Source{now, 0, 0};
    }
}

// Besides logging and keeping the error, this may mark a startup script as failed;
// ReportContainedError alone never does.
void ScriptSystem::Impl::ReportError(const std::string& who, const std::string& message) {
    ReportContainedError(who, message);
    NoteStartupScriptError(message);
}

void ScriptSystem::Impl::ReportContainedError(const std::string& who, const std::string& message) {
    const std::string text = who + ": " + message;
    // Only the log line passes through the gate. The error is kept in the context either way, even
    // in a second whose log lines are used up.
    if (log_gate.Admit(ReportSource(RunningMod(), message), ScriptLogClock())) Log(LogLevel::Error, "Script %s", text.c_str());
    if (!context) return;
    std::vector<std::string>& errors = context->script_errors;
    errors.push_back(text);
    if (errors.size() > kKeptScriptErrors) errors.erase(errors.begin());
}

void ScriptSystem::Impl::NoteStartupScriptError(const std::string& message) {
    // The first failed startup script is the one kept: once a name is set, later errors leave it
    // alone.
    if (!context || !context->startup_script_failed.empty() || startup_chunks.empty() || !L()) return;
    const std::string origin = lua::ErrorOrigin(L(), message);
    if (startup_chunks.count(origin)) context->startup_script_failed = origin.substr(1);  // the name, without "@"
}

// A Lua error ends this piece of work, is reported under who and comes back as false; the state
// stays open for the next piece. Without a state the answer is false too, with no report.
bool ScriptSystem::Impl::RunHostWork(const char* who, const std::function<void(lua_State*)>& work) {
    if (!L()) return false;
    std::string error;
    if (lua::RunProtected(L(), work, &error)) return true;
    ReportError(who, error);
    return false;
}

ScriptSystem::ScriptSystem() : impl_(std::make_unique<Impl>()) {}

ScriptSystem::~ScriptSystem() {
    // Comes before impl_ is destroyed, because StopLevel works on it and releases what scripts
    // hold while the Lua state is still open.
    Stop();
    impl_.reset();
}

// True from the moment the state is made, so also while Start is still registering the API.
bool ScriptSystem::Running() const { return impl_ && impl_->lua; }

void ScriptSystem::Start(GameContext& context) {
    // A level that is still running is taken down first, so two states never overlap in one host.
    Stop();
    Impl& s = *impl_;
    s.context = &context;
    s.lua = std::make_unique<LuaState>();
    if (!s.lua->L) {
        // Running tests only the pointer, so a LuaState without an L would count as running if it
        // stayed.
        s.lua.reset();
        Log(LogLevel::Error, "Scripts: no Lua state could be made (out of memory)");
        return;
    }
    s.owner = this;
    s.modules.clear();

    std::string error;
    // A failure here ends the start: Stop takes down the state with its half-registered API. An
    // error in StartLevelScripts below is only reported, and the host keeps running.
    if (!lua::RunProtected(s.L(), [&](lua_State*) { s.RegisterApi(); }, &error)) {
        Log(LogLevel::Error, "Scripts: the script API couldn't be registered: %s", error.c_str());
        Stop();
        return;
    }
    s.RunHostWork("level start", [&](lua_State*) { s.StartLevelScripts(); });
    Log(LogLevel::Info, "Scripts: %zu running", s.instances.size());
}

void ScriptSystem::Stop() {
    if (impl_) impl_->StopLevel();
}

void ScriptSystem::Update(float dt) {
    Impl& s = *impl_;
    if (!s.L() || !s.scene()) return;
    // An error that gets this far ends the rest of this call's work; the host stays up and the
    // next call tries again.
    s.RunHostWork("update", [&](lua_State*) { s.Update(dt); });
}

void ScriptSystem::UpdateLayerBindings(float dt) {
    Impl& s = *impl_;
    if (!s.L() || !s.scene()) return;
    s.RunHostWork("layer bindings", [&](lua_State*) { s.UpdateLayerBindings(dt); });
}

void ScriptSystem::SpawnScriptedLayer(const std::string& layer) {
    Impl& s = *impl_;
    if (!s.L() || !s.scene()) return;
    s.SpawnLayer(layer);
}

void ScriptSystem::SetInactive(entt::entity entity, bool inactive) {
    if (inactive)
        impl_->inactive_entities.insert(entity);
    else
        impl_->inactive_entities.erase(entity);
}

bool ScriptSystem::IsInactive(entt::entity entity) const { return impl_->inactive_entities.count(entity) != 0; }

int ScriptSystem::HotReload(bool force, std::string* log) {
    Impl& s = *impl_;
    // Stays 0 without a state, and also when an error cuts the reload short, since the count is
    // assigned only once HotReload returns.
    int count = 0;
    s.RunHostWork("hot reload", [&](lua_State*) { count = s.HotReload(force, log); });
    return count;
}

void ScriptSystem::AttachScriptFile(entt::entity entity) {
    Impl& s = *impl_;
    s.RunHostWork("attach", [&](lua_State*) { s.AttachScript(entity); });
}

std::string ScriptSystem::GameStateJson() {
    Impl& s = *impl_;
    std::string text;
    // LuaToJson raises a Lua error for a table key such as 1.5, so it has to run protected; the
    // error is then reported and the text stays empty. It is empty as well when there is no global
    // game, and SetStartGlobals takes an empty state as nothing to restore.
    s.RunHostWork("game", [&](lua_State* L) {
        lua_getglobal(L, "game");
        // Bytes that aren't valid UTF-8 are replaced in the output; with the default handler dump
        // would throw on them.
        if (!lua_isnil(L, -1))
            text = LuaToJson(L, -1).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        lua_pop(L, 1);
    });
    return text;
}

UiTheme& ScriptSystem::UiTheme() { return impl_->ui_theme; }

ThemeContext& ScriptSystem::UiThemeContext() { return impl_->ThemeHost(); }

void ScriptSystem::ApplySimulatedInput() {
    // A reference, so the clear below empties the queue itself and no event is applied twice.
    std::vector<ui::SimulatedEvent>& queue = impl_->ui_simulation_queue;
    if (queue.empty()) return;
    ui::ApplySimulatedInput(queue);
    queue.clear();
}

// StopLevel empties updates_paused, so a suspension doesn't last into the next level.
void ScriptSystem::SetScriptSuspended(entt::entity entity, bool suspended) {
    if (suspended)
        impl_->updates_paused.insert(entity);
    else
        impl_->updates_paused.erase(entity);
}

void ScriptSystem::SetBehaviourDebugOpen(bool open) {
    // The kx:: is needed: inside the class the plain name finds this method, not the free
    // function.
    if (impl_->L()) kx::SetBehaviourDebugOpen(impl_->L(), open);
}

bool ScriptSystem::BehaviourDebugOpen() const { return impl_->L() && BehaviourDebugIsOpen(impl_->L()); }

void ScriptSystem::ShowBehaviourView(bool shown) {
    // Kept in the host, not in the Lua state, so the choice outlives Stop. The Lua side is told
    // only when a state is open at this moment.
    behaviour_view_shown_ = shown;
    SetBehaviourDebugOpen(shown);
}

// Either side is enough: the host's own flag, or the Lua side having the view open. That is why
// ShowBehaviourView passes its value to both.
bool ScriptSystem::BehaviourViewShown() const { return behaviour_view_shown_ || BehaviourDebugOpen(); }

BehaviourView ScriptSystem::BehaviourDebugView(entt::entity entity) const {
    if (!impl_->L()) return {};
    return ReadBehaviourView(impl_->L(), entity, &ScriptSystem::Impl::EntityObject);
}

// ---- Start's registration steps

void ScriptSystem::Impl::RegisterApi() {
    lua_State* L = this->L();
    InstallMessageHandler();
    ui_theme = kx::UiTheme{};
    // Emptied before BindCaptureScripts and BindStripScripts are given it, so a new level doesn't
    // begin with the hooks of the last one.
    frame_hooks.clear();
    Bind();
    BindCaptureScripts(L, *context, frame_hooks);
    // Seeded before LoadAbilitiesScript and the level's own scripts, so the numbers they draw
    // follow the seed.
    SeedRandom();
    BindNet();
    BindVr();
    BindPlugins();
    BindPopulation();

    const BindingConverters converters = Converters();
    BindAudioScripts(L, *context, converters);
    BindVoiceScripts(L, *context, converters);
    BindWorldScripts(L, *context, converters);
    BindWeatherScripts(L, *context, converters);
    BindGroundScripts(L, *context, converters);
    BindVegetationScripts(L, *context, converters);
    BindEffectsScripts(L, *context, converters);
    BindFilmScripts(L, *context, converters);
    BindStripScripts(L, *context, converters, frame_hooks);
    BindRenderTargetScripts(L, *context, converters);

    BindEntityTextureMembers();

    BindToolScripts(L, *context, converters);
    BindCombatScripts(L, *context, converters);
    BindBehaviourOwners();
    BindBehaviourScripts(L, *context, converters);
    LoadAbilitiesScript(L, *context, converters);
    BindSpeechScripts(L, *context, converters);
    BindEntitySpeechMembers();
    BindFaceScripts(L, *context, converters);
    BindBody();

    // Comes last, so the player object and the restored game table are made in a state whose
    // binding steps have all run.
    SetStartGlobals();
}

void ScriptSystem::Impl::InstallMessageHandler() {
    lua_State* L = this->L();
    ScriptDebugger* debugger = context->script_debugger;
    // With a debugger present, its error handler becomes the default in place of the plain
    // traceback.
    lua_pushcfunction(L, debugger ? &ScriptDebugger::OnLuaError : &lua::TracebackHandler);
    lua::SetDefaultHandler(L, -1);
    lua_pop(L, 1);
    if (!debugger) return;
    debugger->Attach(L);
    // Both callbacks hold this Impl by a bare pointer, so they are good only while it lives.
    debugger->describe_userdata = [this](lua_State* state, int index) { return DescribeValue(state, index, *this); };
    debugger->inspect_userdata = [this](lua_State* state, int index) { return InspectEntity(state, index); };
}

// The level's seed drives both the host's generator and Lua's own math.random, so a level
// repeats its random numbers when the seed repeats (replays, peers given one seed).
void ScriptSystem::Impl::SeedRandom() {
    // Both generators get the same 32-bit value, so they can't disagree when level_seed is wider.
    const uint32_t seed = static_cast<uint32_t>(context->level_seed);
    rng.seed(seed);
    lua_State* L = this->L();
    const std::string text = "math.randomseed(" + std::to_string(seed) + ")";
    // A failed load and a failed call each leave one message on the stack, which is read and then
    // popped. Success leaves nothing, as the call asks for no results.
    if (lua::LoadText(L, text, "randomseed") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK) {
        ReportError("math.randomseed", lua::ErrorText(L, -1));
        lua_pop(L, 1);
    }
}

void ScriptSystem::Impl::SetStartGlobals() {
    lua_State* L = this->L();
    lua_newtable(L);
    // Pop takes the table off the stack and keeps it by reference; StopLevel drops it, so each
    // start gets a fresh one.
    props_tables = lua::Ref::Pop(L);

    EntityObject(L, context->player_entity);
    lua_setglobal(L, "player");

    if (context->game_state.empty()) return;
    // The last argument turns parse exceptions off: bad text gives a discarded value. In that
    // case, and for JSON that isn't an object, the global game isn't set here.
    const nlohmann::json state = nlohmann::json::parse(context->game_state, nullptr, false);
    if (state.is_discarded() || !state.is_object()) return;
    JsonToLua(L, state);
    lua_setglobal(L, "game");
}

// ---- Stop

void ScriptSystem::Impl::StopLevel() {
    // Nothing runs: the last stop let everything go already (and at the application's end the
    // context may be gone before the host).
    if (!lua) return;
    // From here to the last line the Lua state must stay open: what is let go below can hold
    // references into it, and these have to be released before it closes.
    StopPluginHook();
    loaded_modules.Reset();
    instances.clear();
    update_slots.clear();
    instance_index.Clear();
    chunk_cache.Clear();

    timers.clear();
    mod_entities.clear();
    frame_hooks.clear();
    follow_up_animations.clear();
    net_handlers.clear();
    report_second = -1.0;
    reports_in_second = 0;
    report_warned = false;
    pending_loads.clear();
    async_budget_said.clear();
    record_done.Reset();
    terrain = TerrainState{};
    rope_options.clear();
    engine_draw_rope.Reset();
    pause_buttons.clear();
    action_subscriptions.clear();

    ropes.clear();
    DestroyDrawnRopes();

    // The context belongs to the caller of Start, so what scripts left in it has to be taken back
    // by hand. script_errors and startup_script_failed aren't touched here and can still be read
    // after the level has stopped.
    if (context) {
        ResetScriptActions(*context);
        context->pause_button_labels.clear();
        context->pause_button_pressed = -1;
    }

    deferred_entities.clear();
    updates_paused.clear();
    queued_slices.clear();
    cut_pieces.clear();
    knife_cuts.clear();
    volume_cache.clear();
    entity_redirects.clear();
    depth_cache.clear();
    slice_groups.clear();
    layer_bind_functions.clear();
    layer_values.clear();
    layer_spawners.clear();
    mod_sandboxes.clear();
    mod_copies.clear();
    mod_module_caches.clear();
    chunk_mods.clear();

    props_tables.Reset();

    // These three take the state itself, so they can't move below lua.reset().
    if (L()) {
        ResetSpeechBindings(L());
        ResetFaceBindings(L());
        DropCombatScripts(L());
    }
    // The debugger was attached to this state in InstallMessageHandler, so it lets go before the
    // state closes.
    if (context && context->script_debugger) context->script_debugger->Detach();

    console_env.Reset();
    modules.clear();

    // With lua gone, the guard at the top makes a further StopLevel return at once, which is why
    // Start, its failure path and the destructor can all call Stop freely.
    lua.reset();
}


} // namespace kx
