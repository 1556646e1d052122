// The scripts' save data (one JSON object per slot in the user folder) and their reading of the
// game's own files.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "base/UserFolder.h"
#include "dist/Mods.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/BindingHelpers.h"
#include "script/GameContext.h"
#include "script/ScriptHost.h"
#include "script/ScriptFiles.h"
#include "script/ScriptJson.h"

namespace kx {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxReadFileBytes = uint64_t(16) << 20;

fs::path SaveFilePath(const GameContext& context, const std::string& slot) {
    return UserFolderOf(context) / (slot.empty() ? std::string("save.json") : "save_" + slot + ".json");
}

// Letters, digits, "_" and "-" of the name, in order.
std::string CleanSlotName(const std::string& name) {
    std::string clean;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 128 && std::isalnum(u)) || c == '_' || c == '-') clean += c;
    }
    return clean;
}

// The longest slot name whose file names (the save's "save_" + name + ".json" and the ".tmp"
// it is written through) a file system still takes: 255 bytes a name.
constexpr size_t kMaxSlotNameBytes = 255 - 14;

// The slot named at `index`: a string as it is, a number as its integer's decimal text, anything
// else the empty name. A name that needed cleaning is reported; one too long for a file's name
// is refused (nothing).
std::optional<std::string> SlotArgument(lua_State* L, ScriptSystem::Impl& host, int index, const char* who) {
    std::string name;
    if (lua_type(L, index) == LUA_TSTRING)
        name = lua_tostring(L, index);
    else if (lua_type(L, index) == LUA_TNUMBER)
        name = std::to_string(static_cast<long long>(lua_tonumber(L, index)));
    const std::string clean = CleanSlotName(name);
    if (clean != name)
        host.ReportError(who, "a slot's name is letters, digits, _ and - (\"" + name + "\" is \"" + clean + "\")");
    if (clean.size() > kMaxSlotNameBytes) {
        host.ReportError(who, "a slot's name is at most " + std::to_string(kMaxSlotNameBytes) + " bytes (this one has " +
                                  std::to_string(clean.size()) + "); the slot stays as it was");
        return std::nullopt;
    }
    return clean;
}

// A script's path: a relative one joins the game's folder, then the mods' files stand in.
fs::path ScriptPath(const ScriptSystem::Impl& host, const std::string& path) {
    fs::path p(path);
    if (p.is_relative()) p = fs::path(GameFolderOf(host)) / p;
    return ResolveGamePath(p);
}

// The folders a script may read from: a mod's call reads the game's folder and its own; the
// game's also the user folder and the mods' folders.
std::vector<fs::path> ReadableFolders(const ScriptSystem::Impl& host) {
    std::vector<fs::path> folders;
    if (!GameFolderOf(host).empty()) folders.push_back(GameFolderOf(host));
    const Mods* mods = ActiveMods();
    const std::string mod = host.RunningMod();
    if (!mod.empty()) {
        if (const ModRecord* record = mods ? mods->Find(mod) : nullptr) folders.push_back(record->folder);
        return folders;
    }
    folders.push_back(UserFolderOf(*host.context));
    if (mods)
        for (const fs::path& folder : mods->options.mod_folders) folders.push_back(folder);
    if (mods && !mods->options.cache_folder.empty()) folders.push_back(mods->options.cache_folder);
    return folders;
}

bool InsideReadableFolder(const ScriptSystem::Impl& host, const fs::path& canonical) {
    for (const fs::path& folder : ReadableFolders(host)) {
        if (folder.empty()) continue;
        std::error_code ec;
        const fs::path real = fs::canonical(folder, ec);
        if (IsInsideFolder(canonical, folder, nullptr) || (!ec && IsInsideFolder(canonical, real, nullptr))) return true;
    }
    return false;
}

// The save file's object; a missing file is an empty one. A file that is there but doesn't
// parse raises: saving over it would lose what it holds.
nlohmann::json ReadSaveFile(lua_State* L, const fs::path& path) {
    nlohmann::json value;
    std::string reason;
    switch (ReadJsonFile(path, value, reason)) {
        case JsonFileResult::Read: return value;
        case JsonFileResult::Missing: return nlohmann::json::object();
        case JsonFileResult::Unreadable: break;
    }
    const std::string text = PathToUtf8(path.filename()) + " can't be read (" + reason + "); it is left as it is";
    lua::Raise(L, text.c_str());
}

int Failure(lua_State* L, const std::string& message) {
    lua_pushnil(L);
    lua_pushlstring(L, message.data(), message.size());
    return 2;
}

} // namespace

bool ResolveScriptFile(const ScriptSystem::Impl& host, const std::string& given, bool writing, fs::path& out,
                       std::string& why) {
    std::error_code ec;
    const fs::path path = ScriptPath(host, given);
    out = writing ? fs::weakly_canonical(path, ec) : fs::canonical(path, ec);
    if (ec || out.empty()) {
        why.clear();  // simply not there
        return false;
    }
    const std::string mod = host.RunningMod();
    if (writing && !mod.empty()) {
        // A mod writes only inside its own folder.
        const Mods* mods = ActiveMods();
        const ModRecord* record = mods ? mods->Find(mod) : nullptr;
        std::error_code real_ec;
        const fs::path folder = record ? fs::weakly_canonical(record->folder, real_ec) : fs::path();
        if (!folder.empty() && !real_ec && IsInsideFolder(out, folder, nullptr)) return true;
        why = given + " is outside the mod's folder";
        return false;
    }
    if (InsideReadableFolder(host, out)) return true;
    why = given + " is outside the game's folder";
    return false;
}

bool ScriptMayReadFile(const ScriptSystem::Impl& host, const fs::path& path) { return InsideReadableFolder(host, path); }

namespace api {

int SaveSlot(lua_State* L, ScriptSystem::Impl& host) {
    if (lua_gettop(L) >= 1)
        if (std::optional<std::string> slot = SlotArgument(L, host, 1, "save_slot")) host.context->save_slot = *slot;
    lua_pushlstring(L, host.context->save_slot.data(), host.context->save_slot.size());
    return 1;
}

int SaveSlots(lua_State* L, ScriptSystem::Impl& host) {
    struct Slot {
        std::string name;
        int64_t time;
    };
    std::vector<Slot> slots;
    std::error_code ec;
    for (fs::directory_iterator it(UserFolderOf(*host.context), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        if (it->path().extension() != ".json") continue;
        std::string name;
        if (file == "save.json")
            name.clear();
        else if (file.rfind("save_", 0) == 0)
            name = file.substr(5, file.size() - 5 - 5);
        else
            continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        const auto system = std::chrono::file_clock::to_sys(written);
        const int64_t seconds =
            time_ec ? 0 : std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
        slots.push_back({name, seconds});
    }
    std::stable_sort(slots.begin(), slots.end(), [](const Slot& a, const Slot& b) { return a.time > b.time; });
    lua_createtable(L, static_cast<int>(slots.size()), 0);
    for (size_t i = 0; i < slots.size(); ++i) {
        lua_createtable(L, 0, 2);
        lua_pushlstring(L, slots[i].name.data(), slots[i].name.size());
        lua_setfield(L, -2, "name");
        lua_pushinteger(L, slots[i].time);
        lua_setfield(L, -2, "time");
        lua_rawseti(L, -2, static_cast<lua_Integer>(i) + 1);
    }
    return 1;
}

int Save(lua_State* L, ScriptSystem::Impl& host) {
    const std::string key(lua::CheckString(L, 1));
    const fs::path path = SaveFilePath(*host.context, host.context->save_slot);
    nlohmann::json data = ReadSaveFile(L, path);
    if (lua_isnoneornil(L, 2)) {
        if (!data.is_object()) lua::Raise(L, ("cannot use erase() with " + std::string(data.type_name())).c_str());
        data.erase(key);
    } else {
        if (data.is_null()) data = nlohmann::json::object();
        if (!data.is_object())
            lua::Raise(L, ("cannot use operator[] with a string argument with " + std::string(data.type_name())).c_str());
        JsonNulls nulls;
        data[key] = LuaToJson(L, 2, 0, &nulls);
        if (!nulls.kinds.empty() && host.log_gate.Admit(host.RunningMod(), ScriptLogClock()))
            Log(LogLevel::Warn, "Script save(\"%s\") wrote null in place of %s", key.c_str(), nulls.Text().c_str());
    }
    // The file is read back with a size cap: what passes it would read as nothing, so it isn't
    // written and the file keeps what it held.
    if (!JsonDepthWithin(data)) {
        WriteFileAtomic(path, data);  // refused, with its own warning
        return 0;
    }
    const std::string text = data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > kMaxJsonFileBytes) {
        const std::string message = "save(\"" + key + "\"): the save file would hold " +
                                    std::to_string(text.size() / (1024 * 1024)) + " MB, over the " +
                                    std::to_string(kMaxJsonFileBytes >> 20) +
                                    " MB a save file may hold; nothing was saved";
        lua::Raise(L, message.c_str());
    }
    WriteBytesAtomic(path, text);
    return 0;
}

int Load(lua_State* L, ScriptSystem::Impl& host) {
    const std::string key(lua::CheckString(L, 1));
    const nlohmann::json data = ReadJsonFile(SaveFilePath(*host.context, host.context->save_slot));
    if (data.is_object() && data.contains(key)) {
        JsonToLua(L, data[key]);
        return 1;
    }
    lua_settop(L, 2);
    return 1;
}

// A slot named as a string is cleaned like save_slot's; anything else is the current slot.
int DeleteSave(lua_State* L, ScriptSystem::Impl& host) {
    const std::optional<std::string> slot =
        lua_type(L, 1) == LUA_TSTRING ? SlotArgument(L, host, 1, "delete_save") : host.context->save_slot;
    if (slot) RemoveFileOrEmpty(SaveFilePath(*host.context, *slot));
    return 0;
}

int FileExists(lua_State* L, ScriptSystem::Impl& host) {
    const fs::path path = ScriptPath(host, std::string(lua::CheckString(L, 1)));
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    bool exists = !ec && fs::is_regular_file(status);
    // A mod asks only about the game's files and its own.
    if (exists && !host.RunningMod().empty()) exists = InsideReadableFolder(host, fs::canonical(path, ec)) && !ec;
    lua_pushboolean(L, exists);
    return 1;
}

int ReadFile(lua_State* L, ScriptSystem::Impl& host) {
    const std::string given(lua::CheckString(L, 1));
    std::error_code ec;
    const fs::path canonical = fs::canonical(ScriptPath(host, given), ec);
    if (ec) return Failure(L, "can't read " + given);
    if (!InsideReadableFolder(host, canonical)) return Failure(L, given + " is outside the game's folder");
    std::string bytes;
    switch (ReadWholeFileChecked(canonical, bytes, kMaxReadFileBytes)) {
        case FileReadError::Ok: break;
        case FileReadError::TooBig: return Failure(L, given + " is over 16 MB");
        default: return Failure(L, "can't read " + given);
    }
    lua_pushlstring(L, bytes.data(), bytes.size());
    return 1;
}

int UserFolder(lua_State* L, ScriptSystem::Impl& host) {
    std::string text = PathToUtf8(UserFolderOf(*host.context));
    std::replace(text.begin(), text.end(), '\\', '/');
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

} // namespace api

} // namespace kx
