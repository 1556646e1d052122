#pragma once
// The rule for files a script names: a relative path joins the game's folder and goes through
// the mods' overrides; the file must lie inside the game's folders (the game folder, the user
// folder, the mods' folders), and a mod's call reads only the game's folder and its own and
// writes only in its own.
#include <filesystem>
#include <string>

#include "script/ScriptHost.h"

namespace kx {

// The file the script's path names, made canonical (a file to be written may be missing; its
// folder must exist); false with the reason when it is outside what the running call may reach
// (`why` empty when the file or its folder simply isn't there).
bool ResolveScriptFile(const ScriptSystem::Impl& host, const std::string& given, bool writing,
                       std::filesystem::path& out, std::string& why);

// Whether the running call may read the file at `path` (absolute and normal; a canonical path
// for a file that is read, so links can't lead outside), for paths joined to another folder than
// the game's.
bool ScriptMayReadFile(const ScriptSystem::Impl& host, const std::filesystem::path& path);

} // namespace kx
