#pragma once
// Level scripts: the Lua text of a node (or of the level) travels inside the level, and the
// game maker keeps editing the file it came from in a "scripts" folder beside the level. The
// check here finds that file, compares it with the copy inside the level and says once per
// process when they differ. Main thread only, inside a glTF load.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "scene/Entity.h"

namespace kx {

class Loader;

// The process-wide developer flag: set by the run when it is not a player's run or was started
// with --dev. The script check reads it only to choose its message.
void SetScriptDeveloperRun(bool developer);
bool ScriptDeveloperRun();

// The text with every carriage return removed, then trailing line feeds and spaces removed.
std::string NormalizeScriptText(std::string_view text);

// The script file for `name` beside the loader's level (its folder's "scripts", the parent
// folder's "scripts", then the folder itself), or the empty text when the name or the text is
// empty, the name doesn't name a .lua file, or no candidate holds it. A name that is absolute
// or steps out of its folder ("..") is never looked up, and a candidate is used only when it
// stays inside its folder and the level's or game's folders once links are resolved. When the
// file's text and the embedded one differ (carriage returns and trailing blanks aside), the
// file is reported once per process.
std::string ScriptFileFor(const Loader& loader, const std::string& name, const std::string& text);

// The node pass's script step: when the node's kx_script is not empty, adds its kx::Script
// (name from kx_script_name, else the node's name; file from the check when the name ends with
// "(file)").
void ReadNodeScript(Loader& loader, entt::entity entity, const std::string& nodeName,
                    const nlohmann::json& extras);

} // namespace kx
