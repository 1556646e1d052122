#include "scene/LevelScripts.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "scene/Extras.h"
#include "scene/GltfParse.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

bool gDeveloperRun = false;

// Script files already reported as differing from the copy inside their level (process-wide,
// only grows).
std::vector<std::string>& ReportedScripts() {
    static std::vector<std::string> reported;
    return reported;
}

// Longest script file read for the comparison; a longer one compares as unreadable (empty).
constexpr uintmax_t kMaxScriptFileBytes = uintmax_t(64) << 20;

fs::path PathFromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
std::string Utf8FromPath(const fs::path& path) {
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

// A script name may only name a file below the folder it is looked up in: relative, without a
// root, and without ".." steps.
bool IsPlainRelativeName(const fs::path& name) {
    if (name.empty() || name.has_root_name() || name.has_root_directory() || name.is_absolute()) return false;
    for (const fs::path& part : name)
        if (part == "..") return false;
    return true;
}

// The whole file, or false when it can't be opened (unreadable content gives an empty text).
bool OpenScript(const fs::path& file, std::string& text) {
    text.clear();
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxScriptFileBytes) return true;
    text.resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(text.data(), static_cast<std::streamsize>(size))) text.clear();
    return true;
}

} // namespace

void SetScriptDeveloperRun(bool developer) { gDeveloperRun = developer; }
bool ScriptDeveloperRun() { return gDeveloperRun; }

std::string NormalizeScriptText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out.push_back(c);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string ScriptFileFor(const Loader& loader, const std::string& name, const std::string& text) {
    if (name.empty() || text.empty()) return {};
    if (name.size() < 4 || name.find(".lua") == std::string::npos) return {};
    const fs::path relative = PathFromUtf8(name);
    if (!IsPlainRelativeName(relative)) return {};

    const fs::path folder = PathFromUtf8(loader.folder);
    const fs::path candidates[] = {folder / "scripts", folder.parent_path() / "scripts", folder};
    std::string fileText;
    fs::path found;
    for (const fs::path& candidate : candidates) {
        fs::path file = (candidate / relative).lexically_normal();
        // A link inside the folder must not lead out of it.
        if (!IsPathInside(file, candidate)) continue;
        if (OpenScript(file, fileText)) {
            found = file;
            break;
        }
    }
    if (found.empty()) return {};

    const std::string path = Utf8FromPath(found);
    if (NormalizeScriptText(text) != NormalizeScriptText(fileText)) {
        std::vector<std::string>& reported = ReportedScripts();
        if (std::find(reported.begin(), reported.end(), path) == reported.end()) {
            reported.push_back(path);
            if (gDeveloperRun)
                Log(LogLevel::Info, "%s is newer than the copy inside the level: running the file (a developer's run)",
                    path.c_str());
            else
                Log(LogLevel::Warn,
                    "%s has changed since this file was exported: the game runs the older copy inside it. "
                    "Export it again from Blender to use the new one.",
                    path.c_str());
        }
    }
    return path;
}

namespace {

// A linked file that isn't there ("Door (dor.lua)" for door.lua): the object runs the copy inside
// the level, and edits to the file meant are never picked up. Said once a file in a developer's
// run (a packaged game may ship its levels without their script files).
void WarnMissingScriptFile(const Loader& loader, const std::string& object, const std::string& file) {
    if (!gDeveloperRun || file.size() < 4 || file.find(".lua") == std::string::npos) return;
    std::error_code ec;
    const fs::path given = PathFromUtf8(loader.folder.empty() ? "." : loader.folder);
    const fs::path folder = fs::absolute(given, ec).lexically_normal();
    const std::string scripts = Utf8FromPath((ec ? given : folder) / "scripts");
    const std::string key = "missing " + scripts + "/" + file;
    std::vector<std::string>& reported = ReportedScripts();
    if (std::find(reported.begin(), reported.end(), key) != reported.end()) return;
    reported.push_back(key);
    Log(LogLevel::Warn,
        "%s: kx_script_name links %s, but there is no such file in %s: the object runs the copy inside the "
        "level, and edits to a file of another name aren't picked up",
        object.c_str(), file.c_str(), scripts.c_str());
}

} // namespace

void ReadNodeScript(Loader& loader, entt::entity entity, const std::string& nodeName, const nlohmann::json& extras) {
    std::string source = ReadString(extras, "kx_script", "");
    if (source.empty()) return;
    Script script;
    script.name = ReadString(extras, "kx_script_name", nodeName);
    const size_t open = script.name.rfind('(');
    if (open != std::string::npos && script.name.size() >= 2 && script.name.back() == ')' &&
        open + 1 < script.name.size()) {
        const size_t close = script.name.size() - 1;
        std::string file = script.name.substr(open + 1, close - open - 1);
        script.file = ScriptFileFor(loader, file, source);
        if (script.file.empty()) WarnMissingScriptFile(loader, nodeName, file);
    }
    script.source = std::move(source);
    loader.scene->registry.emplace_or_replace<Script>(entity, std::move(script));
}

} // namespace kx
