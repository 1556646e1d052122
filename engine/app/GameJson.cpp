/*
 * Turns a game.json into start-up options by two routes: a player's run reads the game's folder
 * and may also fill the launcher's record, while a developer's run takes fewer keys from the
 * working folder. Both load the file whole, parse it, and leave the options untouched unless the
 * top level is an object. A Reader over the parsed document then hands out values by type, with a
 * fallback for a missing key or a wrong type, and the key table serves to warn about unknown keys.
 * Values go into the options as they are read, so for some keys the earlier contents act as the
 * default, and later steps copy what earlier ones stored.
 */
#include "app/GameJson.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "base/NearestName.h"
#include "app/ProgramMain.h"

namespace kx {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads game.json whole: a regular file of at most kMaxJsonFileBytes (a FIFO, a device or a
// folder is refused without waiting on it). False when it is missing; an unreadable one also
// says why, once, naming the file.
bool ReadManifest(const fs::path& path, std::string& text) {
    std::string reason;
    switch (ReadWholeFileChecked(path, text, kMaxJsonFileBytes, &reason)) {
    case FileReadError::Ok: return true;
    case FileReadError::Missing: return false;
    default:
        Log(LogLevel::Error, "%s can't be read (%s): the game's settings are ignored", path.string().c_str(), reason.c_str());
        return false;
    }
}

// Typed reads with a default. A value of another JSON type is warned about and the default kept,
// so a hand-edited manifest can't stop the game from starting.
class Reader {
public:
    // Keeps a reference to the parsed object, so the document must outlive the Reader; the file
    // name, used in warnings, is its own copy.
    Reader(const json& object, std::string file) : object_(object), file_(std::move(file)) {}

    // Looks at presence alone, not at the type: "title": 5 counts as present, although Text then
    // returns the fallback.
    bool Has(const char* key) const { return object_.contains(key); }

    std::string Text(const char* key, const std::string& fallback) const {
        auto it = object_.find(key);
        if (it == object_.end()) return fallback;
        if (!it->is_string()) {
            WrongType(key, "a text");
            return fallback;
        }
        return it->get<std::string>();
    }

    bool Flag(const char* key, bool fallback) const {
        auto it = object_.find(key);
        if (it == object_.end()) return fallback;
        if (!it->is_boolean()) {
            WrongType(key, "true or false");
            return fallback;
        }
        return it->get<bool>();
    }

    // Takes whole numbers and fractions that fit an int. A fraction loses its decimals, so 1280.9
    // gives 1280; 3000000000 doesn't fit and gives the fallback with a warning.
    int Int(const char* key, int fallback) const {
        auto it = object_.find(key);
        if (it == object_.end()) return fallback;
        // A double holds both int limits exactly, so the range check on fractions is exact.
        constexpr double lo = std::numeric_limits<int>::min();
        constexpr double hi = std::numeric_limits<int>::max();
        if (it->is_number_integer()) {
            // The JSON library stores parsed whole numbers as unsigned unless they are negative.
            // Each kind is compared in its own 64-bit type before it is narrowed, so nothing wraps
            // on the way: 900 takes this branch, -5 the other.
            if (it->is_number_unsigned()) {
                std::uint64_t v = it->get<std::uint64_t>();
                if (v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
                    return static_cast<int>(v);
            } else {
                std::int64_t v = it->get<std::int64_t>();
                if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                    return static_cast<int>(v);
            }
        } else if (it->is_number_float()) {
            double v = it->get<double>();
            // The range is checked before the cast, because converting a double that doesn't fit
            // an int is undefined.
            if (std::isfinite(v) && v >= lo && v <= hi) return static_cast<int>(v);
        } else {
            WrongType(key, "a number");
            return fallback;
        }
        // Only numbers that failed their range check get here; other types returned above with
        // their own message.
        WrongType(key, "a whole number in range");
        return fallback;
    }

private:
    void WrongType(const char* key, const char* wanted) const {
        Log(LogLevel::Warn, "%s: \"%s\" should be %s: its default is used", file_.c_str(), key, wanted);
    }

    const json& object_;
    std::string file_;
};

std::string JoinNarrow(const fs::path& folder, const std::string& value) {
    // A relative value is appended: "levels/one.glb" in /games/moor gives
    // /games/moor/levels/one.glb. An absolute value replaces the folder altogether.
    return (folder / fs::path(value)).string();
}

// Only ever turns the lock on. A missing, empty or unknown value leaves lock_first_person as it
// was, and the unknown one is logged.
void ReadLockViewFrom(AppOptions& options, const Reader& reader) {
    std::string view = reader.Text("lock_view", "");
    if (view == "first") {
        options.lock_first_person = true;
    } else if (!view.empty()) {
        Log(LogLevel::Error, "game.json: \"lock_view\" is \"first\" (or left out), not \"%s\"",
            view.c_str());
    }
}

// "width" and "height": a size below 1 pixel is refused (the window library can't open one)
// and the window keeps the size it had.
void ReadWindowSize(AppOptions& options, const Reader& reader, const fs::path& file) {
    const int width = reader.Int("width", options.width);
    const int height = reader.Int("height", options.height);
    // One bad side refuses the pair: if the window was 1600 x 900, a width of 0 with a height of
    // 720 leaves 1600 x 900, not 1600 x 720.
    if (width < 1 || height < 1) {
        Log(LogLevel::Warn, "%s: Invalid window size %d x %d: the window stays %d x %d", file.string().c_str(), width,
            height, options.width, options.height);
        return;
    }
    options.width = width;
    options.height = height;
}

// A key added to a reader needs a row here too, or WarnUnknownKeys reports it as unknown. The
// fallback column is only wording: the defaults in force are the ones passed to the Reader calls
// or already in the options, so change both together.
constexpr GameJsonKey kGameJsonKeys[] = {
    {"title", "text", "\"Quillmoor\"", "the game's name: the window's title and its user folder's name", true},
    {"scene", "file", "none (the built-in test scene)", "the first level, relative to the game's folder", true},
    {"lock_view", "text", "\"\"", "\"first\" keeps the camera in first person", true},
    {"fullscreen", "true/false", "false", "start in full screen", false},
    {"width", "whole number", "1600", "window width, pixels", false},
    {"height", "whole number", "900", "window height, pixels", false},
    {"vr", "true/false", "false", "play in a VR headset", false},
    {"version", "text", "\"\"", "the game's version (crash reports, --version)", false},
    {"id", "text", "\"\"", "the game's id (the launcher, mods)", false},
    {"splash", "file", "\"\"", "a picture shown while the game starts", false},
    {"splash_text", "text", "\"\"", "a line under it", false},
    {"icon", "file", "\"\"", "the window's icon", false},
    {"default_body", "text", "\"male\"", "the player's body model: \"male\" or \"female\"", false},
    {"launcher", "true/false", "true", "show the launcher (play, OpenGL, VR, quit) before a player's run", false},
    {"lobby", "text", "\"\"", "the lobby server for games over the internet, address[:port]", false},
    {"allow_debugger", "true/false", "false", "a player's run may open the Lua debugger port", false},
    {"crash_reports", "true/false", "true", "offer the previous run's crash report", false},
    {"crash_report_url", "text", "\"\"", "where crash reports are sent", false},
    {"packs", "any", "none", "the content packs the game ships with", false},
    {"pack_key", "text", "\"\"", "the public key official content packs are signed with", false},
    {"update_feed", "text", "\"\"", "the launcher's update feed (an https address)", false},
    {"update_key", "text", "\"\"", "the public key update feeds are signed with", false},
};

// Keys game.json doesn't have, each with the nearest one it has: a mistyped key is otherwise
// left out without a word.
void WarnUnknownKeys(const json& doc, const fs::path& file) {
    std::vector<const char*> known;
    for (const GameJsonKey& key : kGameJsonKeys) known.push_back(key.key);
    // Only top-level keys are checked; what lies inside a value such as "packs" is not looked at.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        // Compares text, not pointers, because the key searched for is a std::string.
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        // How far a suggestion may differ depends on the key's length; an empty answer means no
        // known key is near enough to suggest.
        const std::string nearest = NearestName(key, known, AllowedEdits(key.size()));
        if (nearest.empty())
            Log(LogLevel::Warn, "%s: \"%s\" is not a key the engine reads", file.string().c_str(), key.c_str());
        else
            Log(LogLevel::Warn, "%s: \"%s\" is not a key the engine reads (\"%s\"?)", file.string().c_str(), key.c_str(),
                nearest.c_str());
    }
}

} // namespace

// The table is static, so the span stays valid for the whole run.
std::span<const GameJsonKey> GameJsonKeys() { return kGameJsonKeys; }

void ReadLockView(AppOptions& options, const nlohmann::json& object) {
    // Looking up keys needs an object; for any other JSON value the options stay unchanged.
    if (!object.is_object()) return;
    ReadLockViewFrom(options, Reader(object, "game.json"));
}

namespace {

// The game's id and its own packs with the key they are signed with: a dev run of the game's
// folder checks its packs as a player's run does.
void ReadGameIdentity(AppOptions& options, const Reader& r, const json& doc) {
    // A missing key empties the id and the pack key, whatever the options held before.
    options.game_id = r.Text("id", "");
    options.pack_key = r.Text("pack_key", "");
    // Any JSON type is accepted and kept as compact text on one line: [ "a", "b" ] becomes
    // ["a","b"]. The replace handler matters because dump would otherwise throw on invalid UTF-8.
    // Without the key, options.packs keeps its value.
    if (auto it = doc.find("packs"); it != doc.end())
        options.packs = it->dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
}

} // namespace

bool ReadGameJson(AppOptions& options, launcher::Game& game, const fs::path& folder) {
    const fs::path file = folder / "game.json";
    std::string text;
    if (!ReadManifest(file, text)) return false;

    // Set beforehand for text that is valid JSON but not an object, such as [1, 2], where there is
    // no syntax error to describe.
    std::string reason = "its top level is not an object";
    json doc = ParseJsonText(text, /*allowComments=*/true, &reason);
    if (!doc.is_object()) {
        Log(LogLevel::Error, "%s is not valid JSON: the game's settings are ignored\n%s", file.string().c_str(),
            reason.c_str());
        return false;
    }
    const Reader r(doc, file.string());
    WarnUnknownKeys(doc, file);

    // Set only once the file has proved usable, so a failed read doesn't turn the run into a
    // player's run.
    options.player_run = true;
    options.title = r.Text("title", options.title);
    options.title_given = r.Has("title");
    // Unlike the title, window size and lobby, which fall back on what the options already hold,
    // these two go to false when their key is missing. A value that should win over the file has
    // to be set after this call.
    options.fullscreen = r.Flag("fullscreen", false);
    options.vr = r.Flag("vr", false);
    ReadWindowSize(options, r, file);
    options.lobby = r.Text("lobby", options.lobby);
    ReadLockViewFrom(options, r);
    options.game_version = r.Text("version", "");
    // Joined only when there is a name: folder / "" would give the folder itself, and the option
    // would no longer be empty.
    if (std::string splash = r.Text("splash", ""); !splash.empty())
        options.splash = JoinNarrow(folder, splash);
    options.splash_text = r.Text("splash_text", "");
    if (std::string icon = r.Text("icon", ""); !icon.empty())
        options.icon = JoinNarrow(folder, icon);
    ReadGameIdentity(options, r, doc);
    options.game_folder = folder.string();
    // Every text other than exactly "female" picks the male body, without a warning.
    GameDefaultBody = r.Text("default_body", "male") == "female" ? "default_girl.glb"
                                                                 : "default_guy.glb";
    // Copied after the choice above, so the body in use starts as the game's own default.
    DefaultBody = GameDefaultBody;
    options.allow_debugger = r.Flag("allow_debugger", false);
    options.crash_report_url = r.Text("crash_report_url", "");
    options.crash_reports = r.Flag("crash_reports", true);
    // Without a scene, options.level is not touched.
    if (std::string scene = r.Text("scene", ""); !scene.empty()) {
        options.level = JoinNarrow(folder, scene);
    } else {
        Log(LogLevel::Error, "%s names no \"scene\" (the first level): the test scene instead",
            file.string().c_str());
    }
    // Comes last because it copies the title, VR flag and joined icon path settled above. With
    // "launcher": false the record stays as the caller passed it, and the result is still true.
    if (r.Flag("launcher", true)) {
        game.title = options.title;
        game.id = r.Text("id", "");
        game.version = r.Text("version", "");
        game.update_feed = r.Text("update_feed", "");
        game.update_key = r.Text("update_key", "");
        game.vr = options.vr;
        game.icon = options.icon;
        game.folder = ExecutableFolder();
        game.exe = ExecutablePath();
    }
    return true;
}

void ReadWorkingFolderGameJson(AppOptions& options, const fs::path& workingFolder,
                               const fs::path& dataFolder) {
    std::error_code ec;
    // Compares the folders themselves, not their spelling, so a symbolic link to the data folder
    // counts as the same one. If the comparison fails, the answer is false and reading goes on.
    if (fs::equivalent(workingFolder, dataFolder, ec)) return;

    const fs::path file = workingFolder / "game.json";
    std::string text;
    if (!ReadManifest(file, text)) return;

    std::string reason = "its top level is not an object";
    // Strict JSON here, unlike ReadGameJson: a file with comments is refused and the options stay
    // as they were.
    json doc = ParseJsonText(text, /*allowComments=*/false, &reason);
    if (!doc.is_object()) {
        Log(LogLevel::Error, "game.json in the working folder is not valid JSON\n%s", reason.c_str());
        return;
    }
    const Reader r(doc, file.string());
    // Checks against the full table, so keys only a player's run uses, such as "fullscreen", pass
    // without a warning although they have no effect here.
    WarnUnknownKeys(doc, file);
    options.title = r.Text("title", options.title);
    options.title_given = r.Has("title");
    ReadLockViewFrom(options, r);
    ReadGameIdentity(options, r, doc);
    if (std::string scene = r.Text("scene", ""); !scene.empty()) {
        options.level = JoinNarrow(workingFolder, scene);
        Log(LogLevel::Info, "game.json in the working folder: level %s (a dev run: no launcher, debug tools on)",
            options.level.c_str());
    } else {
        Log(LogLevel::Warn, "%s names no \"scene\" (the first level): without a level on the command line, the test scene "
            "instead", file.string().c_str());
    }
}

void ReadWorkingFolderGameJson(AppOptions& options) {
    std::error_code ec;
    fs::path working = fs::current_path(ec);
    // The current folder can't always be found, for instance after it was deleted; then there is
    // nothing to read.
    if (ec) return;
    ReadWorkingFolderGameJson(options, working, DataFolder());
}

} // namespace kx
