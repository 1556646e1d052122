// Script instances: a chunk run once in an environment of its own, whose callbacks the engine
// then calls; and the order in which a level's scripts start.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/Files.h"
#include "script/GameContext.h"
#include "script/ScriptCallbacks.h"
#include "base/Log.h"
#include "base/NearestName.h"
#include "dist/Mods.h"
#include "platform/Platform.h"
#include "scene/NodeExtras.h"
#include "scene/Scene.h"
#include "script/ScriptDebugger.h"
#include "script/ScriptHost.h"
#include "script/SystemCalls.h"
#include "scripts/PopulationScript.h"
#include "scene/components/Physics.h"
#include "scene/components/World.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

// The marker of a built-in script's instance name: "Title (name.lua, built in)".
constexpr std::string_view kBuiltInMarker = ".lua, built in)";

constexpr const char* kCallbackNames[] = {"on_start", "on_update", "on_trigger_enter", "on_trigger_exit",
                                          "on_interact"};

// A bare file name: no folder, no root or drive, not "." or "..".
bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of("/\\:") == std::string::npos;
}

std::string AbsoluteNormalPath(const std::string& path) {
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec);
    return (ec ? fs::path(path) : full).lexically_normal().string();
}

} // namespace

int64_t ScriptFileWriteTime(const std::string& path) {
    std::error_code ec;
    const auto time = fs::last_write_time(path, ec);
    return ec ? 0 : static_cast<int64_t>(time.time_since_epoch().count());
}

// ---- a level's scripts, in their starting order

// The collector is held while a level's scripts start. What the chunks make (their prototypes,
// environments and callbacks) lives as long as the level, and a collection then only walks the
// whole heap to find it all alive: with the collector's usual pace, one full walk for every
// doubling of the heap, which made a start of many scripts cost far more than its count. A start
// whose chunks leave more garbage than kStartHeapSlackKb lets the collector go on as usual.
// Either way it resumes when the start is over.
class HeldCollector {
public:
    HeldCollector(lua_State* L, HeldCollector*& slot)
        : L_(L), slot_(slot), held_(lua_gc(L, LUA_GCISRUNNING) != 0) {
        slot_ = this;
        if (!held_) return;
        lua_gc(L_, LUA_GCSTOP);
        limit_kb_ = lua_gc(L_, LUA_GCCOUNT) + kStartHeapSlackKb;
    }
    ~HeldCollector() {
        Release();
        slot_ = nullptr;
    }
    HeldCollector(const HeldCollector&) = delete;
    HeldCollector& operator=(const HeldCollector&) = delete;
    // Between two scripts: past the slack, the collector runs again.
    void Check() {
        if (held_ && lua_gc(L_, LUA_GCCOUNT) > limit_kb_) Release();
    }
    // A mod's code is someone else's: while it runs, the collector does, so the garbage it makes
    // is collected as it would be after the start (and its memory budget sees what it keeps).
    class ForMod {
    public:
        ForMod(HeldCollector* hold, bool mod) : hold_(hold && mod && hold->held_ ? hold : nullptr) {
            if (hold_) lua_gc(hold_->L_, LUA_GCRESTART);
        }
        ~ForMod() {
            if (hold_ && hold_->held_) lua_gc(hold_->L_, LUA_GCSTOP);
        }
        ForMod(const ForMod&) = delete;
        ForMod& operator=(const ForMod&) = delete;

    private:
        HeldCollector* hold_;
    };

private:
    static constexpr int kStartHeapSlackKb = 1 << 20;  // 1 GB
    void Release() {
        if (!held_) return;
        held_ = false;
        lua_gc(L_, LUA_GCRESTART);
    }
    lua_State* L_;
    HeldCollector*& slot_;  // the host's pointer to the start's collector hold
    bool held_;
    int limit_kb_ = 0;
};

void ScriptSystem::Impl::StartLevelScripts() {
    HeldCollector collector(L(), held_collector);
    mistyped_callbacks_said.clear();
    off_trigger_callbacks_said.clear();
    StartLivingWorldScript();
    FindLevelMod();
    StartSceneScript();
    StartPluginScripts();
    StartModScripts();
    StartStartupScripts();
    StartObjectScripts();
    CallPendingOnStarts();
}

void ScriptSystem::Impl::StartLivingWorldScript() {
    std::string source = BuiltInPopulationScript();
    std::string file;
    const std::optional<std::string> chosen = platform::GetEnv("KX_POPULATION_SCRIPT");
    if (chosen && !chosen->empty()) {
        file = *chosen;
        std::string text;
        if (ReadWholeFile(file, text)) source = std::move(text);
    } else {
        file = EngineScriptsFolder(kPopulationScriptFile);
    }
    StartInstance(entt::null, kPopulationScriptName, std::move(source), std::move(file), "");
}

void ScriptSystem::Impl::FindLevelMod() {
    mod_sandboxes.clear();
    mod_copies.clear();
    mod_module_caches.clear();
    chunk_mods.clear();
    level_mod.clear();
    const Scene* s = scene();
    if (!ActiveMods() || !s || s->level_path.empty()) return;
    level_mod = ModOwnerOf((fs::path(s->level_path) / "level").string());
}

void ScriptSystem::Impl::StartSceneScript() {
    const Scene* s = scene();
    if (!s || s->scene_script.empty()) return;
    StartInstance(entt::null, "Scene script", s->scene_script, s->scene_script_name, "?");
}

// Each active mod's scripts in its order, named "<id> (<script>)". A name must stay inside the
// mod's folder: a mod can't run a file of someone else's through its list.
void ScriptSystem::Impl::StartModScripts() {
    const Mods* mods = ActiveMods();
    if (!mods) return;
    for (const ModRecord* record : mods->Active()) {
        for (const std::string& script : record->scripts) {
            const fs::path relative = fs::path(script).lexically_normal();
            bool inside = !script.empty() && relative.is_relative() && script.find(':') == std::string::npos;
            for (const fs::path& part : relative)
                if (part == "..") inside = false;
            const fs::path file = record->folder / relative;
            std::string source;
            std::error_code ec;
            if (!inside || !fs::is_regular_file(file, ec) || !ReadWholeFile(file, source)) {
                ReportError("mod " + record->id, "no script " + script);
                continue;
            }
            const HeldCollector::ForMod collecting(held_collector, !record->official);
            StartInstance(entt::null, record->id + " (" + script + ")", std::move(source), file.string(),
                          record->official ? "" : record->id);
        }
    }
}

// A start-up script that doesn't run, or whose error later escapes its code, is noted in the
// context: a test run ends on it.
void ScriptSystem::Impl::StartStartupScripts() {
    startup_chunks.clear();
    for (const auto& script : context->extra_scripts) startup_chunks.insert("@" + script.first);
    for (size_t i = 0; i < context->extra_scripts.size(); ++i) {
        const auto& [name, source] = context->extra_scripts[i];
        const std::string file = i < context->extra_script_paths.size() ? context->extra_script_paths[i] : "";
        if (!StartInstance(entt::null, name, source, file, "") && context->startup_script_failed.empty())
            context->startup_script_failed = name;
    }
}

// Objects with a script and no template tag, the most recently added script first. The list is
// taken before any chunk runs, since a chunk may add or remove objects.
void ScriptSystem::Impl::StartObjectScripts() {
    Scene* s = scene();
    if (!s) return;
    std::vector<entt::entity> scripted;
    for (entt::entity e : s->registry.view<Script>())
        if (!s->registry.all_of<Template>(e)) scripted.push_back(e);
    for (entt::entity e : scripted) {
        if (!s->registry.valid(e) || FindInstance(e)) continue;
        const Script* script = s->registry.try_get<Script>(e);
        if (!script) continue;
        const Script copy = *script;
        StartInstance(e, copy.name, copy.source, copy.file, "?");
        if (held_collector) held_collector->Check();
    }
}

void ScriptSystem::Impl::CallPendingOnStarts() {
    for (size_t i = 0; i < instances.size(); ++i) {
        {
            const HeldCollector::ForMod collecting(held_collector, !instances[i].mod.empty());
            CallOnStart(instances[i]);
        }
        if (held_collector) held_collector->Check();
    }
}

// ---- one instance

std::string ScriptSystem::Impl::ResolveMod(const std::string& mod, const std::string& file) const {
    if (mod != "?") return mod;
    // The file's mod (a mod's file standing in for the game's counts as that mod's), else the
    // level's. What a mod's request starts (a spawn, a clone) comes with that mod instead.
    std::string owner;
    if (ActiveMods() && !file.empty()) owner = ModOwnerOf(ResolveGamePath(file).string());
    if (!owner.empty() && ModIsOfficial(owner)) return {};
    return owner.empty() ? level_mod : owner;
}

std::string ScriptSystem::Impl::BuiltInScriptFile(const std::string& name) const {
    const size_t marker = name.find(kBuiltInMarker);
    if (marker == std::string::npos) return {};
    const size_t open = name.rfind('(', marker);
    if (open == std::string::npos) return {};
    const std::string file = name.substr(open + 1, marker + 4 - (open + 1));  // up to and with ".lua"
    if (!IsPlainFileName(file)) return {};
    return EngineScriptsFolder(file);
}

std::string ScriptSystem::Impl::EngineScriptsFolder(const std::string& file) const {
    if (!context || !context->script_files) return {};
    const fs::path joined = fs::path(KX_ENGINE_SCRIPTS_DIR) / file;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(joined, ec)) || ec) return {};
    return joined.string();
}

bool ScriptSystem::Impl::StartInstance(entt::entity entity, const std::string& name, std::string source,
                                       std::string file, const std::string& mod) {
    lua_State* L = this->L();
    const int top = lua_gettop(L);
    ScriptInstance instance;
    instance.entity = entity;
    instance.name = name;
    instance.chunk_name = name;
    instance.mod = ResolveMod(mod, file);

    // Its own table, reading the globals (or its mod's sandbox) through __index.
    lua_newtable(L);
    const int env = lua_gettop(L);
    lua_createtable(L, 0, 1);
    if (instance.mod.empty())
        lua_pushglobaltable(L);
    else
        MakeSandbox(instance.mod).Push(L);
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, env);

    if (file.empty()) file = BuiltInScriptFile(name);
    if (context->script_files && !file.empty()) {
        const std::string resolved = ResolveGamePath(file).string();
        std::error_code ec;
        if (fs::exists(resolved, ec)) {
            std::string text;
            if (ReadWholeFile(resolved, text) && !text.empty()) source = std::move(text);
            instance.path = AbsoluteNormalPath(resolved);
            instance.write_time = ScriptFileWriteTime(instance.path);
        }
    }
    RegisterChunkWithDebugger(name, instance.path, source);
    RegisterModChunk(name, instance.mod);

    bool ran = false;
    if (instance.mod.empty()) {
        ran = chunk_cache.Load(L, source, name) == LUA_OK;
        if (ran) lua::SetChunkEnvironment(L, -1, env);
    } else {
        ran = LoadModChunk(source, name, instance.mod, env, true) == LUA_OK;
    }
    if (ran) ran = RunChunk(instance.mod, 0, 0) == LUA_OK;
    if (!ran) {
        const std::string prefix = instance.mod.empty() ? "" : "mod " + instance.mod + ": ";
        ReportError(name, prefix + lua::ErrorText(L, -1));
        lua_settop(L, top);
        return false;
    }

    instance.env = lua::Ref(L, env);
    TakeCallbacks(instance);
    WarnMistypedCallbacks(name, env);
    if (entity != entt::null) {
        WarnTriggerCallbacksOffTrigger(instance);
        // Set after the chunk ran: top-level code sees no self, every callback does.
        lua_pushliteral(L, "self");
        EntityObject(L, entity);
        lua_rawset(L, env);
        instance_index.Set(entity, instances.size());
    }
    lua_settop(L, top);
    instance.slot = instances.size();
    update_slots.resize(instances.size() + 1);
    instances.push_back(std::move(instance));
    RefreshUpdateSlot(instances.back());
    return true;
}

void ScriptSystem::Impl::TakeCallbacks(ScriptInstance& instance) {
    lua_State* L = this->L();
    lua::ProtectedFunction* callbacks[] = {&instance.on_start, &instance.on_update, &instance.on_trigger_enter,
                                           &instance.on_trigger_exit, &instance.on_interact};
    instance.env.Push(L);
    for (size_t i = 0; i < std::size(callbacks); ++i) {
        lua_pushstring(L, kCallbackNames[i]);
        lua_rawget(L, -2);
        *callbacks[i] = lua::MakeProtected(L, -1);
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    RefreshUpdateSlot(instance);
}

void ScriptSystem::Impl::RefreshUpdateSlot(const ScriptInstance& instance) {
    if (instance.slot >= update_slots.size()) return;
    const bool callable = Callable(instance, instance.on_update);
    update_slots[instance.slot] = {instance.entity, callable ? instance.on_update.function.id() : LUA_NOREF,
                                   !instance.mod.empty()};
}

// A function the chunk defined whose name reads as a callback's but that the engine never calls
// (on_trigger_entr): said once a level, with the callback meant.
void ScriptSystem::Impl::WarnMistypedCallbacks(const std::string& script, int env) {
    lua_State* L = this->L();
    std::vector<const char*> callbacks;
    for (const ScriptCallback& callback : ScriptCallbacks()) callbacks.push_back(callback.name);
    lua_pushnil(L);
    while (lua_next(L, env) != 0) {
        if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TFUNCTION) {
            const std::string name = lua_tostring(L, -2);
            const bool known = std::find_if(callbacks.begin(), callbacks.end(), [&](const char* callback) {
                                   return name == callback;
                               }) != callbacks.end();
            if (name.rfind("on_", 0) == 0 && !known && mistyped_callbacks_said.insert(name).second) {
                const std::string meant = NearestName(name, callbacks, AllowedEdits(name.size() - 3));
                if (meant.empty())
                    Log(LogLevel::Warn, "%s: %s is not a callback the engine calls", script.c_str(), name.c_str());
                else
                    Log(LogLevel::Warn, "%s: %s is not a callback the engine calls (%s?)", script.c_str(), name.c_str(),
                        meant.c_str());
            }
        }
        lua_pop(L, 1);
    }
}

// The trigger callbacks are called only for a trigger's own script: on an object whose body is
// something else they never run, which reads like a trigger that never fires.
void ScriptSystem::Impl::WarnTriggerCallbacksOffTrigger(const ScriptInstance& instance) {
    Scene* s = scene();
    if (!s || !s->registry.valid(instance.entity)) return;
    const PhysicsBody* body = s->registry.try_get<PhysicsBody>(instance.entity);
    if (body && body->motion == BodyMotion::Trigger) return;
    const std::string object = s->NameOf(instance.entity);
    for (const auto& [callback, name] : {std::pair{&instance.on_trigger_enter, "on_trigger_enter"},
                                         std::pair{&instance.on_trigger_exit, "on_trigger_exit"}}) {
        if (callback->Empty() || !off_trigger_callbacks_said.insert(std::string(name) + " " + object).second) continue;
        Log(LogLevel::Warn, "%s on %s, which isn't a trigger: set kx_body to trigger", name, object.c_str());
    }
}

ScriptInstance* ScriptSystem::Impl::FindInstance(entt::entity entity) {
    const size_t* place = instance_index.Find(entity);
    return place ? &instances[*place] : nullptr;
}

void ScriptSystem::Impl::CallFailed(ScriptInstance& instance) {
    lua_State* L = this->L();
    const std::string message = lua::ErrorText(L, -1);
    lua_pop(L, 1);
    if (instance.mod.empty()) {
        ReportError(instance.name, message);
    } else {
        ReportError(instance.name, "mod " + instance.mod + ": " + message);
        ++stopped_count;
    }
    instance.stopped = true;
    RefreshUpdateSlot(instance);
}

void ScriptSystem::Impl::CallWithSelf(ScriptInstance& instance, const lua::ProtectedFunction& function) {
    if (!Callable(instance, function)) return;
    if (instance.entity == entt::null) {
        CallScript(instance, function, 0);
        return;
    }
    EntityObject(L(), instance.entity);
    CallScript(instance, function, 1);
}

void ScriptSystem::Impl::CallOnStart(ScriptInstance& instance) {
    if (instance.started) return;
    instance.started = true;
    CallWithSelf(instance, instance.on_start);
}

void ScriptSystem::Impl::AttachScript(entt::entity entity, const std::string& owner) {
    Scene* s = scene();
    if (!L() || !s || FindInstance(entity)) return;
    const Script* script = s->registry.try_get<Script>(entity);
    if (!script) return;
    const Script copy = *script;
    if (!StartInstance(entity, copy.name, copy.source, copy.file, owner.empty() ? "?" : owner)) return;
    if (ScriptInstance* instance = FindInstance(entity)) CallOnStart(*instance);
}

void ScriptSystem::Impl::RegisterChunkWithDebugger(const std::string& chunk, const std::string& path,
                                                   const std::string& source) {
    ScriptDebugger* debugger = context ? context->script_debugger : nullptr;
    if (!debugger) return;
    std::string file = path;
    if (!path.empty()) {
        std::error_code ec;
        const fs::path full = fs::absolute(path, ec);
        if (!ec) file = full.lexically_normal().string();
    }
    debugger->RegisterChunk(chunk, file, source);
}

} // namespace kx
