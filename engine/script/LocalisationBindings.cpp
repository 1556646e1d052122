// tr and the localisation table: texts of the string tables in the shown language with their
// placeholders filled, the language choice, more tables, display order and the glyph check.
#include <filesystem>
#include <string>

#include "base/Files.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/InputTable.h"
#include "script/LocalisationTable.h"
#include "ui/Bidi.h"
#include "ui/Localisation.h"
#include "ui/UiFonts.h"

namespace kx {

namespace {

// Answers script calls about translated text by asking the localisation service that the host's
// context may or may not hold. Without a service the calls that need it still answer, with the key
// itself, "en", false, 0 or an empty table, so scripts need no check of their own. A lookup yields
// a stored text or falls back to its key, and placeholders are then filled from a table the script
// passes. Calls on display order, direction and glyphs work on the given text alone and do not
// touch the service.
bool NameByte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

Localisation* ServiceOf(ScriptSystem::Impl& host) { return host.context ? host.context->localisation : nullptr; }

} // namespace

// Scans once from left to right and never rescans what it inserted, so a value containing "{x}"
// stays as it is. `vars_index` must be an absolute index, since values are pushed while it is in
// use.
std::string FillPlaceholders(lua_State* L, std::string_view text, int vars_index) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '{') {
            out.push_back(text[i++]);
            continue;
        }
        size_t end = i + 1;
        while (end < text.size() && NameByte(static_cast<unsigned char>(text[end]))) ++end;
        bool filled = false;
        // A name needs at least one byte and a closing brace right after it, so "{}" and "{a b}"
        // are kept literally.
        if (end < text.size() && text[end] == '}' && end > i + 1) {
            lua_pushlstring(L, text.data() + i + 1, end - i - 1);
            lua_gettable(L, vars_index);   // a table's own lookup, its __index included
            if (!lua_isnil(L, -1)) {
                // The script's own tostring, under the caller's budget; an error fills nothing.
                lua_getglobal(L, "tostring");
                // Moves the function below its argument, as `lua_pcall` expects. The call replaces
                // both with one result or one error value, so the single pop below balances either
                // way.
                lua_insert(L, -2);
                if (lua_pcall(L, 1, 1, 0) == LUA_OK) {
                    size_t n = 0;
                    const char* s = lua_tolstring(L, -1, &n);
                    if (s) out.append(s, n);
                }
                // Set even when tostring failed or gave no text: the placeholder then vanishes,
                // whereas a nil value leaves it visible.
                filled = true;
            }
            lua_pop(L, 1);
        }
        if (filled) {
            i = end + 1;
        } else {
            // Only the brace is copied and the scan resumes just after it, so a placeholder
            // further in is still found: with x = 5, "{{x}}" becomes "{5}".
            out.push_back('{');
            ++i;
        }
    }
    return out;
}

namespace api {

int Tr(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::string_view key = args[0].text;
    const Localisation* loc = ServiceOf(host);
    const std::string* found = loc ? loc->Find(key) : nullptr;
    // A key without a text is shown as itself, and its placeholders are filled too.
    const std::string_view text = found ? std::string_view(*found) : key;
    // Userdata is accepted beside tables because its `__index` can supply the values; an argument
    // of another type leaves the text unfilled.
    if (!args[1].given || (lua_type(L, args[1].index) != LUA_TTABLE && lua_type(L, args[1].index) != LUA_TUSERDATA)) {
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    }
    const std::string copy(text);   // a tostring may load a table and move the text
    const std::string filled = FillPlaceholders(L, copy, args[1].index);
    lua_pushlstring(L, filled.data(), filled.size());
    return 1;
}

int LocLanguage(lua_State* L, ScriptSystem::Impl& host) {
    const Localisation* loc = ServiceOf(host);
    const std::string shown = loc ? loc->shown : "en";
    lua_pushlstring(L, shown.data(), shown.size());
    return 1;
}

int LocSetLanguage(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Localisation* loc = ServiceOf(host);
    if (!loc) return PushNeutral(L, Neutral::False);
    const bool taken = loc->HasLanguage(std::string(args[0].text));
    host.context->settings_changed = true;
    lua_pushboolean(L, taken);
    return 1;
}

int LocLanguages(lua_State* L, ScriptSystem::Impl& host) {
    const Localisation* loc = ServiceOf(host);
    if (!loc) return PushNeutral(L, Neutral::EmptyTable);
    lua_createtable(L, static_cast<int>(loc->languages.size()), 0);
    lua_Integer n = 0;
    // Builds an array of {code, name} tables in the service's own order, with Lua indices starting
    // at 1.
    for (const auto& [code, name] : loc->languages) {
        lua_createtable(L, 0, 2);
        lua_pushlstring(L, code.data(), code.size());
        lua_setfield(L, -2, "code");
        lua_pushlstring(L, name.data(), name.size());
        lua_setfield(L, -2, "name");
        lua_rawseti(L, -2, ++n);
    }
    return 1;
}

int LocHas(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const Localisation* loc = ServiceOf(host);
    lua_pushboolean(L, loc && loc->Find(args[0].text) != nullptr);
    return 1;
}

int LocCount(lua_State* L, ScriptSystem::Impl& host) {
    const Localisation* loc = ServiceOf(host);
    lua_pushinteger(L, loc ? static_cast<lua_Integer>(loc->Count()) : 0);
    return 1;
}

// Relative paths are taken from the level's folder, and from the process's working directory when
// no folder is known. With the folder "levels/a", "texts/de.csv" is loaded from
// "levels/a/texts/de.csv".
int LocLoad(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    Localisation* loc = ServiceOf(host);
    if (!loc) return PushNeutral(L, Neutral::False);
    namespace fs = std::filesystem;
    std::string folder = host.context->scene ? host.context->scene->level_folder : std::string();
    // The level file's parent folder stands in only when a scene exists but names no folder of its
    // own.
    if (folder.empty() && host.context->scene && !host.context->level_path.empty())
        folder = PathToUtf8(fs::u8path(host.context->level_path).parent_path());
    fs::path path = fs::u8path(std::string(args[0].text));
    if (!path.is_absolute() && !folder.empty()) path = fs::u8path(folder) / path;
    // The fonts folder follows the level and not the table, so an absolute table path still gets
    // the level's "fonts".
    const std::string fonts = folder.empty() ? std::string() : PathToUtf8(fs::u8path(folder) / "fonts");
    lua_pushboolean(L, loc->LoadFile(PathToUtf8(path), fonts));
    return 1;
}

int LocVisual(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    // Three states go to the reordering: 1 for true, 0 for false, and -1 when the script gave no
    // base direction, which keeps an omitted argument apart from an explicit false.
    const int base = args[1].given ? (args[1].boolean ? 1 : 0) : -1;
    const std::string out = BidiReorder(args[0].text, base);
    lua_pushlstring(L, out.data(), out.size());
    return 1;
}

int LocRtl(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    lua_pushboolean(L, IsRightToLeft(args[0].text));
    return 1;
}

int LocHasGlyphs(lua_State* L, ScriptSystem::Impl&, const CallArgs& args) {
    lua_pushboolean(L, ui::DefaultFontHasGlyphs(args[0].text));
    return 1;
}

int LocFonts(lua_State* L, ScriptSystem::Impl& host) {
    const Localisation* loc = ServiceOf(host);
    if (!loc) return PushNeutral(L, Neutral::EmptyTable);
    std::vector<std::string> paths;
    // Only the paths are copied out, in the order the service keeps its coverage fonts.
    for (const CoverageFont& font : loc->coverage) paths.push_back(font.path);
    PushStringList(L, paths);
    return 1;
}

int LocUnfound(lua_State* L, ScriptSystem::Impl& host) {
    const Localisation* loc = ServiceOf(host);
    lua_pushinteger(L, loc ? static_cast<lua_Integer>(loc->unfound.size()) : 0);
    return 1;
}

} // namespace api

} // namespace kx
