// What a host tells a joining player about its mods, and the sentences the player reads about
// how its own mods differ.
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "dist/Mods.h"

namespace kx {

namespace {

// A host entry's member as text; missing or of another type reads as empty.
std::string MemberText(const nlohmann::json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Quoted(const std::string& id) { return "\"" + id + "\""; }

// The last local record (in load order) with the id, active or not; null when none.
const ModRecord* LastWithId(const Mods& mods, const std::string& id) {
    const ModRecord* last = nullptr;
    for (const ModRecord& record : mods.records)
        if (record.id == id) last = &record;
    return last;
}

// The sentence for one host entry, or empty when the local mod matches it.
std::string DifferenceFrom(const Mods& mods, const std::string& id, const std::string& version, const std::string& hash) {
    const ModRecord* local = LastWithId(mods, id);
    if (!local) return "needs the mod " + Quoted(id) + " " + version + " (not installed here)";
    if (!local->active) return "needs the mod " + Quoted(id) + " " + version + " turned on";
    if (local->version != version) return "needs " + Quoted(id) + " " + version + " (this has " + local->version + ")";
    if (local->hash != hash) return "needs " + Quoted(id) + " " + version + " as the host has it (its files differ)";
    return {};
}

} // namespace

nlohmann::json Mods::Manifest() const {
    nlohmann::json manifest = nlohmann::json::array();
    for (const ModRecord* record : Active())
        manifest.push_back({{"id", record->id},
                            {"name", record->name},
                            {"version", record->version},
                            {"url", record->url},
                            {"hash", record->hash}});
    return manifest;
}

std::vector<std::string> CompareHostMods(const Mods& local, const nlohmann::json& host) {
    std::vector<std::string> differences;
    std::unordered_set<std::string> listed;
    if (host.is_array()) {
        size_t taken = 0;
        for (const nlohmann::json& entry : host) {
            if (taken == kMaxHostModEntries) break;
            ++taken;
            if (!entry.is_object()) continue;
            const std::string id = MemberText(entry, "id");
            listed.insert(id);
            std::string sentence = DifferenceFrom(local, id, MemberText(entry, "version"), MemberText(entry, "hash"));
            if (!sentence.empty()) differences.push_back(std::move(sentence));
        }
    }
    for (const ModRecord* record : local.Active())
        if (!listed.count(record->id)) differences.push_back("has the mod " + Quoted(record->id) + " on, which the host doesn't");
    return differences;
}

} // namespace kx
