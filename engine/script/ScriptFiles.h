#pragma once
// Which files a script may read: the running call's own rule (a mod reads the game's folder and
// its own; the game's scripts also the user folder and the mods' folders).
#include <filesystem>

#include "script/ScriptHost.h"

namespace kx {

// Whether the running call may read the file at `path` (absolute and normal; a canonical path
// for a file that is read, so links can't lead outside).
bool ScriptMayReadFile(const ScriptSystem::Impl& host, const std::filesystem::path& path);

} // namespace kx
