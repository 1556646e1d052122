#pragma once
// The mod and content-pack manager: what a resolve is given, the records of the mods found, the
// load order with its checks, and the file overrides every game file goes through.
//
// Mods are found in folders and zips that anyone may have put there: every file of a mod is
// read as hostile input (see ReadModManifest, ScanModFolder, ExtractZip).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx {

// What a resolve is given; the level start fills it before every level load.
struct ModsOptions {
    std::filesystem::path game_folder;               // the game's content root
    std::vector<std::filesystem::path> mod_folders;  // in search order; the first is the game's "mods"
    std::filesystem::path packs_folder;
    std::filesystem::path cache_folder;              // where zip mods are unpacked
    std::string game_id;                             // compared with a manifest's "game"
    std::string game_version;                        // tested against a manifest's "game_version"
    std::string engine_version;                      // empty: that test is skipped
    std::string pack_key;                            // Base64 Ed25519 public key; empty: none
    nlohmann::json packs;                            // the game's own packs (array of {"id"}) or null
    nlohmann::json settings;                         // {"enabled": {id: bool}, "order": [id]} or null
};

struct RequiredMod {
    std::string id;
    std::string version;  // a version range; empty: any version
};

// One mod or pack found on disk.
struct ModRecord {
    std::string id;
    std::string name;
    std::string version;
    std::string author;
    std::string description;
    std::string game;            // the game it was made for; empty: any
    std::string game_version;    // range of the game's version it needs; empty: any
    std::string engine_version;  // range of the engine's version it needs; empty: any
    std::string url;
    std::vector<RequiredMod> requires_;  // mod.json "requires" (a keyword of C++)
    std::vector<std::string> conflicts;
    std::vector<std::string> load_after;
    std::vector<std::string> scripts;  // relative to `folder`
    std::set<std::string> permissions;
    std::filesystem::path folder;      // where its files are read from (a zip's unpacked copy)
    std::filesystem::path source;      // what was found: the folder or the zip
    bool pack = false;
    bool official = false;
    bool known = false;
    bool enabled = false;
    bool active = false;
    std::vector<std::string> errors;    // problems that keep it off
    std::vector<std::string> warnings;  // notes that don't
    std::string hash;                   // 64 lowercase hex digits; empty when not computed
    uint32_t files = 0;                 // files that went into `hash`
};

// A file that more than one active record supplies.
struct FileConflict {
    std::string path;               // relative, lower-cased, "/" separators
    std::vector<std::string> mods;  // ids in load order; the last one's file is used
};

class ModOverrides;

class Mods {
public:
    Mods();
    ~Mods();
    Mods(const Mods&) = delete;
    Mods& operator=(const Mods&) = delete;

    // Rebuilds everything from the options: finds the mods, applies the saved choices, drops
    // duplicates, orders and checks them, finds file conflicts and logs the outcome. Problems go
    // on the records and in the log, never to the caller.
    void Resolve(const ModsOptions& given);
    // The steps of a resolve, in the order it runs them after discovery.
    void OrderMods();
    void CheckRequirements();
    void FindFileConflicts();

    // The file to open for a game path: the last active mod's file at the same place, else the
    // game's own, else the path unchanged. Safe on any thread; never touches the disk when no mod
    // is active.
    std::filesystem::path Redirect(const std::filesystem::path& path) const;
    // The id of the first active mod (in load order) whose folder holds the path; empty if none.
    std::string OwnerOf(const std::filesystem::path& path) const;
    // The first record with the id, or null.
    const ModRecord* Find(const std::string& id) const;
    ModRecord* Find(const std::string& id);
    // The active records in load order.
    std::vector<const ModRecord*> Active() const;
    // The player's choices: take effect at the next resolve.
    void SetEnabled(const std::string& id, bool on);
    // Exchanges the mod with the one `delta` places away (clamped to the list); the new priority
    // holds for Redirect at once.
    void MoveInOrder(const std::string& id, int delta);
    // The "mods" member of settings.json: {"enabled": {id: bool}, "order": [id]}.
    nlohmann::json SettingsJson() const;
    // What a host sends joining players: one object per active record in load order, with
    // "id", "name", "version", "url" and "hash".
    nlohmann::json Manifest() const;

    ModsOptions options;                   // what the last resolve was given
    std::vector<ModRecord> records;        // every mod and pack found; in load order
    std::vector<FileConflict> conflicts;
    std::vector<std::string> order;        // the i-th id is records[i].id after a resolve
    std::map<std::string, bool> enabled;   // the player's on/off choice per id
    bool settings_changed = false;
    // The unpacked copies of zip mods this resolve keeps in the mod cache (by folder name), and
    // the bytes they take there.
    struct CacheUse {
        std::set<std::string> copies;
        uint64_t bytes = 0;
    } cache_use;

private:
    void ReadSavedSettings();
    void CheckPackSignatures();
    void MarkDuplicates();
    void ApplyEnabledDefaults();
    void LogOutcome() const;

    // What Redirect and OwnerOf read: an immutable table of the active mods and their files,
    // replaced whole by the resolve and MoveInOrder, so lookups on other threads never see a
    // half-made one.
    std::unique_ptr<ModOverrides> overrides_;
};

// The one mod manager of the process; null when mods are off or before they are set up.
Mods* ActiveMods();
void SetActiveMods(Mods* mods);

// The file to open for a game path: ActiveMods()->Redirect when mods are on, else the path.
std::filesystem::path ResolveGamePath(const std::filesystem::path& path);

// Whether `file` lies inside `folder` (compared as text with ASCII letters folded, then
// element by element as spelled); `relative` (when given) receives the file's path from the
// folder. An empty folder contains nothing; a folder never contains itself.
bool IsInsideFolder(const std::filesystem::path& file, const std::filesystem::path& folder,
                    std::filesystem::path* relative);

// The 26 ASCII capitals as small letters; every other byte unchanged.
std::string ToLower(std::string text);

// ---- Manifests (mod.json)

// The largest mod.json read.
constexpr uint64_t kMaxModManifestBytes = uint64_t(1) << 20;

// Reads folder/"mod.json" into `out` (assigned whole). False when there is nothing to read (the
// file is gone, or can't be opened); `out` is then untouched. True otherwise, also for a broken
// manifest, whose record carries the error.
bool ReadModManifest(const std::filesystem::path& folder, const std::filesystem::path& source, bool pack,
                     ModRecord& out);
// The key's value when it is a string, else `fallback`.
std::string JsonString(const nlohmann::json& object, const char* key, const std::string& fallback);
// Appends the string items of the key's value when it is an array.
void JsonStrings(const nlohmann::json& object, const char* key, std::vector<std::string>& list);

// ---- Joining a host

// The most host entries a comparison reads; a longer manifest's rest is left out.
constexpr size_t kMaxHostModEntries = 1024;

// How the local mods differ from a host's manifest, one sentence each: first for the host's
// entries in order ("needs the mod ..."/"needs ..."), then for the local active mods the host
// doesn't list ("has the mod ... on, which the host doesn't"). Empty when they agree.
std::vector<std::string> CompareHostMods(const Mods& local, const nlohmann::json& host);

// ---- Content-pack signatures

// What a pack's pack.sig signs: "Quillmoor pack 1\n", then the game id, the pack's id, its
// version ("0" when it has none) and its content hash, each ended by a line feed.
std::string PackSignedMessage(const std::string& game_id, const ModRecord& record);

// ---- Discovery

// Appends to mods.records a record for every mod folder and zip mod directly in `root`, in path
// order; zips are unpacked into the options' cache folder first (an unchanged zip's copy is
// reused, and all copies together take at most kMaxModCacheBytes), and recorded in cache_use.
void ScanModFolder(Mods& mods, const std::filesystem::path& root, bool pack);
// The content hash of a mod's files (see the .cpp for the text it digests); `files` receives the
// number of files listed.
std::string HashModFolder(const std::filesystem::path& folder, uint32_t* files);
// A file's SHA-256 in lowercase hex; empty when it can't be opened.
std::string Sha256File(const std::filesystem::path& path);

// ---- Versions

// Whether the version lies in the range (">=1.2, <2", "^1.5", "=1.0", "1.0", "*" or empty).
bool VersionSatisfies(const std::string& actual, const std::string& range);
// -1, 0 or 1 as version a is older than, equal to or newer than b.
int CompareVersions(const std::string& a, const std::string& b);
// The numbers of a version text ("2.0-beta" gives 2, 0; "" gives 0). Numbers too large for 64
// bits stay at the largest value.
std::vector<uint64_t> ParseVersion(const std::string& text);

} // namespace kx
