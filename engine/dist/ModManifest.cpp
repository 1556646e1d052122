// mod.json: one mod's manifest read into its record.
#include <string>

#include <nlohmann/json.hpp>

#include "dist/ModFiles.h"
#include "dist/Mods.h"
#include "platform/Platform.h"

namespace kx {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Plain ASCII ranges, so the locale has no say. Each byte of a multi-byte UTF-8 character is 0x80
// or above and fails, which refuses an id with accented letters.
bool IsIdByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// Ids name folders and files (a mod sent to a player is zipped under its id), so the names
// that mean "here" and "the folder above", and no name at all, are refused with the rest.
bool IsGoodId(const std::string& id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (unsigned char c : id)
        if (!IsIdByte(c)) return false;
    return true;
}

// A script path that could leave the mod's folder: absolute, with a drive, or with a "..".
bool LeavesFolder(const std::string& script) {
    if (script.empty()) return false;
    // Both separators and the drive form are tested on every platform, so a manifest gets the same
    // answer wherever it is read.
    if (script[0] == '/' || script[0] == '\\' || (script.size() >= 2 && script[1] == ':')) return true;
    size_t start = 0;
    while (start <= script.size()) {
        size_t end = script.find_first_of("/\\", start);
        if (end == std::string::npos) end = script.size();
        // Only an element that is exactly ".." counts. For "a/../b" the elements are "a" (0 to 1)
        // and ".." (2 to 4), so it is refused although it would end up inside again; "..a" has
        // three characters and passes.
        if (script.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// Takes two spellings: "base" becomes the id "base" with an empty version, and {"id": "base",
// "version": "2"} fills both. Items of another type are skipped, and without an array `out` stays
// as it was.
void ReadRequires(const json& object, std::vector<RequiredMod>& out) {
    auto it = object.find("requires");
    if (it == object.end() || !it->is_array()) return;
    for (const json& item : *it) {
        if (item.is_string()) {
            out.push_back({item.get<std::string>(), std::string()});
        } else if (item.is_object()) {
            // Present but not text: the item can't be understood and is left out.
            auto id = item.find("id");
            auto version = item.find("version");
            if ((id != item.end() && !id->is_string()) || (version != item.end() && !version->is_string())) continue;
            out.push_back({JsonString(item, "id", ""), JsonString(item, "version", "")});
        }
    }
}

void ReadScripts(const json& object, ModRecord& record) {
    std::vector<std::string> scripts;
    JsonStrings(object, "scripts", scripts);
    for (std::string& script : scripts) {
        if (LeavesFolder(script)) {
            // A warning, not an error: the mod loses this one script and the rest of its manifest
            // still counts.
            record.warnings.push_back("its script " + script + " lies outside it: left out");
            continue;
        }
        record.scripts.push_back(std::move(script));
    }
}

void ReadFields(const json& object, ModRecord& record) {
    record.id = JsonString(object, "id", record.id);
    // The id has to be read first, because a mod without a name is shown under its id.
    record.name = JsonString(object, "name", record.id);
    // A value of the wrong type counts as absent: "version": 2 is a number, so the version becomes
    // "0", while "version": "2" is kept.
    record.version = JsonString(object, "version", "0");
    record.author = JsonString(object, "author", "");
    record.description = JsonString(object, "description", "");
    record.game = JsonString(object, "game", "");
    record.game_version = JsonString(object, "game_version", "");
    record.engine_version = JsonString(object, "engine_version", "");
    record.url = JsonString(object, "url", "");
    JsonStrings(object, "conflicts", record.conflicts);
    JsonStrings(object, "load_after", record.load_after);
    ReadScripts(object, record);
    std::vector<std::string> permissions;
    JsonStrings(object, "permissions", permissions);
    record.permissions.insert(permissions.begin(), permissions.end());
    ReadRequires(object, record.requires_);
}

} // namespace

std::string JsonString(const json& object, const char* key, const std::string& fallback) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Appends to `list` without clearing it and passes over items that aren't text, so ["a", 5, "b"]
// adds "a" and "b".
void JsonStrings(const json& object, const char* key, std::vector<std::string>& list) {
    if (!object.is_object()) return;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return;
    for (const json& item : *it)
        if (item.is_string()) list.push_back(item.get<std::string>());
}

// False means there is no manifest to speak of, and `out` is untouched. True means only that a
// record was made: a manifest that is too big, malformed or has a bad id still returns true, with
// the reason in the record's errors, so callers must look there too.
bool ReadModManifest(const fs::path& folder, const fs::path& source, bool pack, ModRecord& out) {
    std::string text;
    const platform::ReadStatus status = platform::ReadRegularFile(folder / "mod.json", kMaxModManifestBytes, text);
    if (status == platform::ReadStatus::Missing || status == platform::ReadStatus::Failed) return false;

    ModRecord record;
    record.folder = folder;
    record.source = source;
    record.pack = pack;
    // Set before parsing, so that a record with a broken manifest still has an id; a source named
    // maps.zip gives "maps". ReadFields replaces it only when the manifest has an id that is text.
    record.id = Utf8Text(source.stem());
    if (status == platform::ReadStatus::NotRegular) {
        record.errors.push_back("its mod.json isn't a file");
    } else if (status == platform::ReadStatus::TooBig) {
        record.errors.push_back("its mod.json is over 1 MiB");
    } else {
        // With exceptions off, bad text yields a discarded value, which isn't an object. Broken
        // JSON and valid JSON of another kind, such as [1], therefore take the same branch.
        const json object = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
        if (!object.is_object()) {
            record.errors.push_back("its mod.json isn't JSON");
        } else {
            ReadFields(object, record);
            // Checked after ReadFields so that an id taken from the source's name has to pass as
            // well: "my mod.zip" without an id in its manifest fails on the space.
            if (!IsGoodId(record.id))
                record.errors.push_back("its id \"" + record.id + "\" has characters other than letters, digits, - _ .");
        }
    }
    out = std::move(record);
    return true;
}

} // namespace kx
