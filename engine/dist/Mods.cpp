// Resolution: which of the mods found are in effect for a level, in which order.
#include "dist/Mods.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "dist/ModCache.h"
#include "dist/ModFiles.h"
#include "dist/ModOverrides.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

// A load_after cycle never settles; this ends it.
constexpr int kMaxDependencyPasses = 32;

// The first record (in the current order) with the id, or null.
const ModRecord* FirstWithId(const std::vector<ModRecord>& records, const std::string& id) {
    for (const ModRecord& record : records)
        if (record.id == id) return &record;
    return nullptr;
}

// " <range>" when there is one.
std::string RangeSuffix(const RequiredMod& required) {
    return required.version.empty() ? std::string() : " " + required.version;
}

// Moves the first record that must follow a later one to just after it; false when none must.
bool MoveOneAfterItsDependency(std::vector<ModRecord>& records) {
    for (size_t d = 0; d < records.size(); ++d) {
        // Both lists count as things to load after, so a required mod is ordered like one named in
        // load_after.
        std::vector<std::string> dependencies = records[d].load_after;
        for (const RequiredMod& required : records[d].requires_) dependencies.push_back(required.id);
        for (const std::string& dependency : dependencies) {
            // Only records after d are searched: a dependency that is absent or already earlier
            // asks for no move.
            for (size_t later = d + 1; later < records.size(); ++later) {
                if (records[later].id != dependency) continue;
                ModRecord moved = std::move(records[d]);
                records.erase(records.begin() + static_cast<std::ptrdiff_t>(d));
                // The erase shifts the dependency down to later - 1, so inserting at later lands
                // directly behind it. With [A, B, C] and A after C, d is 0 and later is 2: the
                // erase leaves [B, C] and the insert gives [B, C, A].
                records.insert(records.begin() + static_cast<std::ptrdiff_t>(later), std::move(moved));
                return true;
            }
        }
    }
    return false;
}

// Files that say nothing about the game's content: the manifest, the signature, read-mes.
bool IsModOwnFile(const std::string& key) {
    // The key is the whole relative path with ASCII letters folded, so this matches names at the
    // mod's top level in either case; docs/readme.txt still counts as content.
    return key == "mod.json" || key == "pack.sig" || key.rfind("readme", 0) == 0;
}

} // namespace

Mods::Mods() : overrides_(std::make_unique<ModOverrides>()) {}
// Defined here because Mods.h only forward-declares ModOverrides, and unique_ptr needs the
// complete type to delete it.
Mods::~Mods() = default;

void Mods::Resolve(const ModsOptions& given) {
    // Stored before the scans, which read the cache folder from options rather than from a
    // parameter.
    options = given;
    records.clear();
    conflicts.clear();
    order.clear();
    // Choices held in memory but absent from the given settings end here: order and enabled are
    // refilled from options.settings alone.
    enabled.clear();
    settings_changed = false;
    cache_use = {};
    try {
        ReadSavedSettings();
        for (const fs::path& folder : options.mod_folders) ScanModFolder(*this, folder, false);
        // Packs are scanned after the mod folders, so when a mod and a pack share an id, the pack
        // is the one MarkDuplicates reports.
        ScanModFolder(*this, options.packs_folder, true);
        PruneModCache(*this);
        CheckPackSignatures();
        // Must run before OrderMods, while records are still in discovery order, since that order
        // decides which of two equal ids is kept.
        MarkDuplicates();
        ApplyEnabledDefaults();
        OrderMods();
        CheckRequirements();
        FindFileConflicts();
    } catch (const std::exception& e) {
        // Nothing here should throw; if something does (memory, a file-system error), this level
        // loads without mods rather than not at all.
        Log(LogLevel::Warn, "Mods: the resolve stopped (%s): no mod is on for this level", e.what());
        for (ModRecord& record : records) record.active = false;
        conflicts.clear();
        // Without an empty table here, lookups would go on using the mods of the previous resolve.
        overrides_->Publish(std::make_shared<const OverrideTable>(options.game_folder, std::vector<OverrideTable::Mod>{}));
    }
    LogOutcome();
}

void Mods::ReadSavedSettings() {
    const nlohmann::json& saved = options.settings;
    // Null settings leave order and enabled empty, so the defaults decide. Below, an entry of the
    // wrong type is skipped alone and the rest still count.
    if (!saved.is_object()) return;
    if (auto it = saved.find("order"); it != saved.end() && it->is_array())
        for (const nlohmann::json& id : *it)
            if (id.is_string()) order.push_back(id.get<std::string>());
    if (auto it = saved.find("enabled"); it != saved.end() && it->is_object())
        for (const auto& [id, flag] : it->items())
            if (flag.is_boolean()) enabled[id] = flag.get<bool>();
}

void Mods::MarkDuplicates() {
    std::unordered_set<std::string> seen;
    for (ModRecord& record : records)
        if (!seen.insert(record.id).second)
            record.errors.push_back("another mod has the id \"" + record.id + "\": this one's left out");
}

// A choice the player made holds; otherwise packs and the mods the game ships in its own mods
// folder are on, and mods added by the player (user folder, --mods) are off until turned on.
void Mods::ApplyEnabledDefaults() {
    // The test uses source, not folder, because a zip's folder is its unpacked copy in the cache
    // and wouldn't show where the zip was found.
    for (ModRecord& record : records) {
        if (auto it = enabled.find(record.id); it != enabled.end())
            record.enabled = it->second;
        else
            record.enabled = record.pack ||
                             (!options.mod_folders.empty() && IsInsideFolder(record.source, options.mod_folders.front(), nullptr));
    }
}

void Mods::OrderMods() {
    // The saved order first, each id taking the first record not yet taken.
    std::vector<ModRecord> ordered;
    // Marks the records already moved from; the loops below test it first, so an emptied record is
    // never compared or moved twice.
    std::vector<bool> taken(records.size(), false);
    for (const std::string& id : order) {
        if (id.empty()) continue;
        for (size_t i = 0; i < records.size(); ++i)
            if (!taken[i] && records[i].id == id) {
                taken[i] = true;
                ordered.push_back(std::move(records[i]));
                break;
            }
    }
    // The rest: packs before mods, then by id.
    std::vector<ModRecord> rest;
    for (size_t i = 0; i < records.size(); ++i)
        if (!taken[i]) rest.push_back(std::move(records[i]));
    // Stable, so records with equal ids keep their discovery order. Pack z with mods b and a comes
    // out as z, a, b.
    std::stable_sort(rest.begin(), rest.end(), [](const ModRecord& a, const ModRecord& b) {
        if (a.pack != b.pack) return a.pack;
        return a.id < b.id;
    });
    for (ModRecord& record : rest) ordered.push_back(std::move(record));

    // Each pass moves at most one record, so this allows 32 moves in all. If A and B each load
    // after the other, [A, B] flips to [B, A] and back until the passes run out, and the order
    // reached then stands.
    for (int pass = 0; pass < kMaxDependencyPasses; ++pass)
        if (!MoveOneAfterItsDependency(ordered)) break;

    records = std::move(ordered);
    // Rebuilt from the records, so ids with no record drop out and newly found ones join, one
    // entry per record.
    order.clear();
    for (const ModRecord& record : records) order.push_back(record.id);
}

void Mods::CheckRequirements() {
    for (ModRecord& record : records) {
        // These checks depend on nothing that changes in the passes below, so they run once, ahead
        // of them.
        for (const RequiredMod& required : record.requires_)
            if (!FirstWithId(records, required.id))
                record.errors.push_back("it needs the mod \"" + required.id + "\"" + RangeSuffix(required) + " (not installed)");
        if (!record.game.empty() && !options.game_id.empty() && record.game != options.game_id)
            record.errors.push_back("it's for the game \"" + record.game + "\", not this one");
        if (!record.game_version.empty() && !options.game_version.empty() &&
            !VersionSatisfies(options.game_version, record.game_version))
            record.errors.push_back("it needs the game's version " + record.game_version + " (this is " +
                                    options.game_version + ")");
        if (!record.engine_version.empty() && !options.engine_version.empty() &&
            !VersionSatisfies(options.engine_version, record.engine_version))
            record.errors.push_back("it needs the engine's version " + record.engine_version + " (this is " +
                                    options.engine_version + ")");
    }

    // Errors only accumulate, so the passes end.
    for (bool changed = true; changed;) {
        // Tracking active is enough: after the first pass every enabled record without errors is
        // active, so a new error always flips one. With [A, B, C], A requiring B, B requiring C
        // and C off, pass one turns A on and fails B, pass two fails A, and pass three changes
        // nothing.
        changed = false;
        for (ModRecord& record : records) {
            bool active = false;
            // A record with errors isn't checked again, which keeps later passes from repeating
            // its messages.
            if (record.enabled && record.errors.empty()) {
                // Collected apart from record.errors, so a record that names itself isn't judged
                // by errors found halfway through its own check.
                std::vector<std::string> found;
                for (const RequiredMod& required : record.requires_) {
                    const ModRecord* needed = FirstWithId(records, required.id);
                    // A missing mod was already reported by the first loop.
                    if (!needed) continue;
                    if (!needed->enabled || !needed->errors.empty())
                        found.push_back("it needs the mod \"" + required.id + "\"" + RangeSuffix(required) +
                                        " (turned off or not working)");
                    else if (!required.version.empty() && !VersionSatisfies(needed->version, required.version))
                        found.push_back("it needs \"" + required.id + "\" " + required.version + " (" + needed->version +
                                        " is installed)");
                }
                // When two mods name each other, the earlier in load order gets the error; the
                // later then finds its rival not working and stays on. When only one names the
                // other, the one that names it goes off.
                for (const std::string& other : record.conflicts) {
                    const ModRecord* rival = FirstWithId(records, other);
                    if (rival && rival->enabled && rival->errors.empty() && rival->id != record.id)
                        found.push_back("it doesn't work with \"" + other + "\" (both turned on)");
                }
                record.errors.insert(record.errors.end(), found.begin(), found.end());
                active = record.errors.empty();
            }
            if (active != record.active) changed = true;
            record.active = active;
        }
    }
}

void Mods::FindFileConflicts() {
    std::vector<OverrideTable::Mod> active;
    std::vector<std::string> paths;  // in the order first met
    // Its iteration order is unspecified, which is why paths keeps the order separately.
    std::unordered_map<std::string, std::vector<std::string>> suppliers;
    for (const ModRecord& record : records) {
        if (!record.active) continue;
        for (const ModFile& file : ListModFiles(record.folder)) {
            if (file.folder) continue;
            const std::string key = OverrideKey(file.relative);
            if (IsModOwnFile(key)) continue;
            std::vector<std::string>& ids = suppliers[key];
            if (ids.empty()) paths.push_back(key);
            // Names differing only in ASCII case share a key, so one mod can meet it twice. Its
            // files are handled in one run, so comparing with the last id is enough to list it
            // once.
            if (ids.empty() || ids.back() != record.id) ids.push_back(record.id);
        }
        active.push_back({record.id, record.folder});
    }
    for (const std::string& path : paths) {
        const std::vector<std::string>& ids = suppliers[path];
        if (ids.size() < 2) continue;
        conflicts.push_back({path, ids});
        // Every supplier but the last is warned: if A, B and C carry one path, A and B are each
        // told that C overrides it.
        for (size_t i = 0; i + 1 < ids.size(); ++i)
            if (ModRecord* loser = Find(ids[i]))
                loser->warnings.push_back("its " + path + " is overridden by \"" + ids.back() + "\"");
    }
    // Published even when no mod is active, so that the previous table is replaced. The vector
    // keeps load order, which decides whose file wins.
    overrides_->Publish(std::make_shared<const OverrideTable>(options.game_folder, std::move(active)));
}

void Mods::LogOutcome() const {
    if (records.empty()) return;
    size_t active = 0;
    for (const ModRecord& record : records) active += record.active ? 1 : 0;
    Log(LogLevel::Info, "Mods: %d found, %d active, %d file conflicts", static_cast<int>(records.size()),
        static_cast<int>(active), static_cast<int>(conflicts.size()));
    // Errors of mods that are turned off are logged too; warnings stay on the records.
    for (const ModRecord& record : records)
        for (const std::string& error : record.errors) Log(LogLevel::Warn, "Mod %s: %s", record.id.c_str(), error.c_str());
}

} // namespace kx
