// The persistence files: names, the text form and the replacing write, restoring the world and
// the players at level start and on the host, and saving them.
#include "scene/Persistence.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/Log.h"
#include "scene/DataLayers.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ids of the level's objects that world files name: 1 to 2^20 - 1.
constexpr uint32_t kLastWorldId = (1u << 20) - 1u;

// The order of xor, then multiply is what makes this the 1a variant. The bytes are read as
// unsigned char, because a signed char above 127 would sign-extend and change the hash, and with
// it the file names built from it.
uint64_t Fnv1a64(const std::string& text) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

int64_t SecondsSinceEpoch() { return static_cast<int64_t>(std::time(nullptr)); }

// A key of "bodies": decimal digits only, within 32 bits.
bool ReadDecimalId(const std::string& key, uint32_t& id) {
    // Ten digits are enough for 4294967295, the largest 32-bit value, and keep the sum below far
    // from overflowing 64 bits. "4294967296" passes here and is refused by the range check after
    // the loop; "007" is accepted as 7.
    if (key.empty() || key.size() > 10) return false;
    uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFull) return false;
    id = static_cast<uint32_t>(value);
    return true;
}

// True for an empty array as well, so callers check the size themselves before they index.
bool AllNumbers(const json& array) {
    for (const json& v : array)
        if (!v.is_number()) return false;
    return true;
}

// A body member's rotation: [0, 0, 0, 1] when missing; false unless exactly four numbers. Made
// unit length; identity when it has no length.
bool ReadRotation(const json& body, glm::quat& q) {
    const auto found = body.find("q");
    if (found == body.end()) {
        q = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        return true;
    }
    if (!found->is_array() || found->size() != 4 || !AllNumbers(*found)) return false;
    const json& v = *found;
    // The file holds x, y, z, w, while the glm constructor takes w first: [0, 0, 0, 1] becomes
    // quat(1, 0, 0, 0), the identity.
    q = glm::quat(v[3].get<float>(), v[0].get<float>(), v[1].get<float>(), v[2].get<float>());
    const float length = glm::length(q);
    // [0, 0, 0, 2] has length 2 and becomes [0, 0, 0, 1]. The finite test also catches numbers too
    // large for a float, which would otherwise spread infinities or NaN into the object's matrix.
    q = length > 0.0f && std::isfinite(length) ? q / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return true;
}

// A body member's position: JsonToVec3, but three values that aren't all numbers refuse it.
bool ReadPosition(const json& body, glm::vec3& p) {
    const auto found = body.find("p");
    if (found == body.end()) {
        p = glm::vec3(0.0f);
        return true;
    }
    // [1, "a", 3] is refused here, so the object stays where it is. A value of another shape, such
    // as [1, 2], goes on to JsonToVec3 and gives the origin.
    if (found->is_array() && found->size() == 3 && !AllNumbers(*found)) return false;
    p = JsonToVec3(*found);
    return true;
}

// The level is stored beside the feet and yaw because they only make sense there; RestorePlayer
// compares it before it places the player.
json PlayerObject(const PlayerRecord& record, const std::string& level) {
    return json{{"uid", record.uid},   {"name", record.name},   {"feet", Vec3ToJson(record.feet)},
                {"yaw", record.yaw},   {"level", level},        {"data", record.data},
                {"saved", SecondsSinceEpoch()}};
}

// Moving bodies of the level's replicated objects, by id.
json MovingBodies(Scene& scene, BodyAccess& physics) {
    // Starts as an object rather than null, so a level without moving bodies writes {} and
    // MoveBodies still finds the type it expects.
    json bodies = json::object();
    for (entt::entity e : scene.registry.view<Replicated>()) {
        const int32_t id = scene.registry.get<Replicated>(e).id;
        // The sign is tested first: a negative id cast to unsigned would turn into a huge number.
        if (id < 1 || static_cast<uint32_t>(id) > kLastWorldId) continue;
        if (!physics.HasBody(e) || !physics.IsDynamic(e)) continue;
        // World space, not relative to a parent, which is how MoveBodies applies it again. Column
        // 3 of the matrix is the translation. The scale isn't saved.
        const glm::mat4 m = scene.WorldMatrix(e);
        const glm::quat q = MatrixRotation(m);
        bodies[std::to_string(id)] = json{{"p", Vec3ToJson(glm::vec3(m[3]))}, {"q", json{q.x, q.y, q.z, q.w}}};
    }
    return bodies;
}

} // namespace

std::string FileSafeName(const std::string& text) {
    std::string safe;
    for (char c : text) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (letter || digit || c == '-' || c == '_') safe.push_back(c);
        // Tested after each byte, so the result stops at exactly 64. Bytes outside the accepted
        // set don't count towards the limit; "a b/c" gives "abc".
        if (safe.size() == 64) break;
    }
    return safe;
}

std::string PlayerFileStem(const std::string& uid) {
    std::string stem = FileSafeName(uid);
    // A uid that survives unchanged is its own file name. A uid with dropped characters, one over
    // 64 bytes or an empty one gets the hash part: "a.b" becomes "ab_" and 12 hex digits, which
    // keeps it apart from the uid "ab".
    if (stem == uid && !stem.empty()) return stem;
    // Room for 16 hex digits and the terminating zero. The zero padding in the format guarantees
    // that 12 digits are there to take.
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(Fnv1a64(uid)));
    return stem + "_" + std::string(hex, 12);
}

json ReadJsonOrNull(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text comes back as a discarded value, which is turned
    // into null below. An empty file ends the same way, so callers need just one is_object() test
    // for every kind of failure.
    json parsed = json::parse(text.str(), nullptr, false, false);
    return parsed.is_discarded() ? json() : parsed;
}

std::string PersistenceText(const json& value) {
    // The replace handler writes U+FFFD for invalid UTF-8, for instance in a player's name. The
    // library's default handler would throw in the middle of a save.
    return value.dump(1, ' ', false, json::error_handler_t::replace);
}

bool WriteJsonReplacing(const fs::path& path, const json& value) {
    std::error_code ec;
    // An error here isn't looked at: if the folder is missing, opening the temporary file fails
    // and reports it.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    fs::path temporary = path;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        const std::string text = PersistenceText(value);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        // Closing flushes the buffer, so a full disk may show up only now. The stream is therefore
        // tested after the close, and the target isn't touched until the whole text has been
        // written.
        out.close();
        if (!out) {
            fs::remove(temporary, ec);
            return false;
        }
    }
    fs::rename(temporary, path, ec);
    if (!ec) return true;
    fs::remove(path, ec);
    ec.clear();
    fs::rename(temporary, path, ec);
    if (ec) fs::remove(temporary, ec);
    return !ec;
}

glm::vec3 JsonToVec3(const json& value) {
    if (!value.is_array() || value.size() != 3 || !AllNumbers(value)) return glm::vec3(0.0f);
    return glm::vec3(value[0].get<float>(), value[1].get<float>(), value[2].get<float>());
}

json Vec3ToJson(const glm::vec3& v) { return json{v.x, v.y, v.z}; }

json Persistence::PlayerData(int32_t id) const {
    const auto found = players.find(id);
    return found == players.end() ? json() : found->second.data;
}

void Persistence::SetPlayerData(int32_t id, const json& data) {
    const auto found = players.find(id);
    if (found != players.end()) found->second.data = data;
}

void Persistence::SetFolder(const std::string& f) {
    folder = f;
    // The saving and loading methods test this flag, not the folder, so the folder has to be
    // changed through this method for the two to agree.
    on = !folder.empty();
    if (on) Log(LogLevel::Info, "Persistence: players and the world kept in %s", folder.c_str());
}

fs::path Persistence::WorldPath(const std::string& level_name) const {
    return fs::path(folder) / ("world_" + FileSafeName(level_name) + ".json");
}

fs::path Persistence::PlayerPath(const std::string& uid) const {
    return fs::path(folder) / "players" / (PlayerFileStem(uid) + ".json");
}

// Reads the file by the given name and doesn't use the current level, so it can be called before
// RestoreWorld has set that.
json Persistence::SavedLayers(const std::string& level_name) const {
    if (!on) return nullptr;
    const json file = ReadJsonOrNull(WorldPath(level_name));
    if (!file.is_object()) return nullptr;
    const auto found = file.find("layers");
    return found == file.end() ? json() : *found;
}

// ---- the level start

void Persistence::DestroyGone(const json& file, Scene& scene, PersistenceScripts& scripts,
                              PersistenceNetwork& network, int& gone) const {
    const auto list = file.find("gone");
    if (list == file.end() || !list->is_array()) return;
    for (const json& element : *list) {
        if (!element.is_number_unsigned()) continue;   // negative, fractional or not a number
        const uint64_t id = element.get<uint64_t>();
        // Checked before narrowing: 4294967297 would otherwise wrap to 1 and destroy an unrelated
        // object.
        if (id > 0xFFFFFFFFull) continue;
        const entt::entity e = network.EntityOf(static_cast<uint32_t>(id));
        // Destroying an entity takes its subtree along, so a later id in the list may belong to
        // something that is already dead.
        if (e == entt::null || !scene.registry.valid(e)) continue;
        scripts.DestroyEntity(e);
        ++gone;
    }
}

void Persistence::MoveBodies(const json& file, Scene& scene, BodyAccess& physics, PersistenceNetwork& network,
                             int& moved) const {
    const auto bodies = file.find("bodies");
    if (bodies == file.end() || !bodies->is_object()) return;
    for (auto it = bodies->begin(); it != bodies->end(); ++it) {
        uint32_t id = 0;
        if (!ReadDecimalId(it.key(), id) || !it.value().is_object()) continue;
        const entt::entity e = network.EntityOf(id);
        if (e == entt::null || !scene.registry.valid(e)) continue;
        glm::quat q;
        glm::vec3 p;
        // Both values are read before anything is applied, so a bad entry leaves its object
        // untouched and the loop goes on with the next one.
        if (!ReadRotation(it.value(), q) || !ReadPosition(it.value(), p)) continue;
        if (physics.HasBody(e)) {
            physics.Teleport(e, p, q);
        } else {
            // Without a body the matrix is written directly. The file has no scale, so the present
            // world scale is taken first and put back into the new matrix.
            const glm::vec3 scale = MatrixScale(scene.WorldMatrix(e));
            Transform placed;
            placed.position = p;
            placed.rotation = q;
            placed.scale = scale;
            scene.SetWorldMatrix(e, placed.Matrix());
        }
        ++moved;
    }
}

void Persistence::RestoreWorld(Scene& scene, BodyAccess& physics, PersistenceScripts& scripts,
                               PersistenceNetwork& network, const std::string& level_name) {
    level = level_name;
    world = nullptr;
    autosave_timer = 0.0f;
    // Makes NotePlayer read every player's file again for this level, even for players who stayed
    // connected. This and the resets above happen with persistence off too.
    for (auto& [id, record] : players) record.restored = false;
    if (!on) return;
    const json file = ReadJsonOrNull(WorldPath(level));
    if (!file.is_object()) return;
    int gone = 0, moved = 0;
    // Gone objects go first: their entities then fail the validity check in MoveBodies and aren't
    // moved.
    DestroyGone(file, scene, scripts, network, gone);
    MoveBodies(file, scene, physics, network, moved);
    const auto data = file.find("data");
    world = data == file.end() ? json() : *data;
    ++restores;
    Log(LogLevel::Info, "Persistence: the world restored (%d objects gone, %d moved)", gone, moved);
    // Sent last, when the objects and the world value are in place, and only if a world file was
    // read. The extra array keeps a world value that is itself an array as one argument.
    scripts.DispatchNetMessage("on_world_restored", json::array({world}));
}

// ---- every frame on the host

void Persistence::RestorePlayer(int32_t id, PlayerRecord& record, PersistenceScripts& scripts,
                                PersistenceNetwork& network) {
    // Set before the file is read and whatever comes of it. A newcomer without a file is thus not
    // looked up again every frame, and counts as restored, which lets his first save happen.
    record.restored = true;
    const json file = ReadJsonOrNull(PlayerPath(record.uid));
    if (file.is_object()) {
        const auto saved_level = file.find("level");
        const std::string on_level =
            saved_level != file.end() && saved_level->is_string() ? saved_level->get<std::string>() : std::string();
        const auto feet = file.find("feet");
        // The position is used only on the level it was saved on, while the data below applies on
        // every level. A player saved in "caves" who joins in "harbor" keeps his data but isn't
        // moved.
        if (on_level == level && feet != file.end()) {
            record.feet = JsonToVec3(*feet);
            const auto yaw = file.find("yaw");
            record.yaw = yaw != file.end() && yaw->is_number() ? yaw->get<float>() : 0.0f;
            network.Place(id, record.feet, record.yaw);
        }
        const auto data = file.find("data");
        record.data = data == file.end() ? json() : *data;
        ++restores;
        Log(LogLevel::Info, "Persistence: player %d (%s) restored", id, record.uid.c_str());
    }
    // Also sent when there was no file, so scripts can set up a new player; his data is then null
    // unless it was set before.
    scripts.DispatchNetMessage("on_player_restored", json::array({id, record.data}));
}

void Persistence::NotePlayer(const PersistPlayer& seen, PersistenceScripts& scripts, PersistenceNetwork& network) {
    // Creates the record the first time an id is seen. Empty names and unknown positions leave the
    // last known values in place.
    PlayerRecord& record = players[seen.id];
    if (!seen.name.empty()) record.name = seen.name;
    if (seen.position_known) {
        record.feet = seen.feet;
        record.yaw = seen.yaw;
    }
    if (record.uid.empty()) record.uid = network.UidOf(seen.id);   // may stay empty: tried again
    // Comes after the network's position was copied, so that a restored position replaces it and
    // not the other way round.
    if (on && !record.uid.empty() && !record.restored) RestorePlayer(seen.id, record, scripts, network);
}

void Persistence::Update(float dt, Scene& scene, BodyAccess& physics, PersistenceScripts& scripts,
                         PersistenceNetwork& network) {
    if (!network.IsHost()) return;
    std::vector<int32_t> present;
    for (const PersistPlayer& seen : network.Players()) {
        if (seen.id == network.LocalId()) continue;   // this process's own player is never kept
        present.push_back(seen.id);
        NotePlayer(seen, scripts, network);
    }
    // Drops records of players who left before their uid was known, since no file could be named
    // for them. Records with a uid stay until SavePlayer removes them.
    std::erase_if(players, [&](const auto& entry) {
        return entry.second.uid.empty() && std::find(present.begin(), present.end(), entry.first) == present.end();
    });
    if (!on) return;
    autosave_timer += dt;
    if (autosave_timer < save_interval && !save_requested) return;
    // Cleared before saving, so a request that a script makes from within a save callback is kept
    // for the next update.
    save_requested = false;
    autosave_timer = 0.0f;
    SaveAll(scene, physics, scripts, network);
}

// ---- saving

void Persistence::WritePlayerFile(const PlayerRecord& record) {
    if (!on || record.uid.empty()) return;
    if (WriteJsonReplacing(PlayerPath(record.uid), PlayerObject(record, level)))
        ++saves;
    else
        Log(LogLevel::Warn, "Persistence: couldn't save player %s", record.uid.c_str());
}

void Persistence::SavePlayer(int32_t id, PersistenceScripts& scripts) {
    const auto found = players.find(id);
    if (found == players.end()) return;
    // A record whose file was never read isn't written: its data may still be null and would
    // replace the saved value.
    if (on && found->second.restored) {
        scripts.DispatchNetMessage("on_save_player", json::array({id}));
        WritePlayerFile(found->second);
    }
    players.erase(id);
}

void Persistence::SaveWorld(Scene& scene, BodyAccess& physics, PersistenceScripts& scripts,
                            PersistenceNetwork& network) {
    if (!on || level.empty()) return;
    // Scripts are called before the file's contents are gathered, so a world value they set in the
    // callback is part of this save.
    scripts.DispatchNetMessage("on_save_world", json::array());
    json gone = json::array();
    for (uint32_t id : network.GoneIds()) gone.push_back(id);
    const json file = {{"level", level}, {"gone", gone},     {"bodies", MovingBodies(scene, physics)},
                       {"data", world},  {"layers", layers}, {"saved", SecondsSinceEpoch()}};
    const fs::path path = WorldPath(level);
    if (WriteJsonReplacing(path, file))
        ++saves;
    else
        Log(LogLevel::Warn, "Persistence: couldn't save the world %s", path.string().c_str());
}

void Persistence::SaveAll(Scene& scene, BodyAccess& physics, PersistenceScripts& scripts, PersistenceNetwork& network) {
    if (!on) return;
    // The map keeps its ids in ascending order; a script may add or drop records meanwhile.
    std::vector<int32_t> ids;
    for (const auto& [id, record] : players)
        if (record.restored) ids.push_back(id);
    for (int32_t id : ids) {
        scripts.DispatchNetMessage("on_save_player", json::array({id}));
        // Looked up again after the callback, because a pointer or iterator taken before it could
        // refer to a dropped record.
        const auto found = players.find(id);
        if (found != players.end()) WritePlayerFile(found->second);
    }
    // The world comes last, so changes that scripts make to it while the players are saved are
    // still written.
    SaveWorld(scene, physics, scripts, network);
}

void Persistence::Shutdown(Scene& scene, BodyAccess& physics, PersistenceScripts& scripts,
                           PersistenceNetwork& network) {
    // Must run while the scene, scripts and network still work, as saving calls all of them. Only
    // the records are cleared; the level and the world value stay.
    if (on && network.IsHost()) SaveAll(scene, physics, scripts, network);
    players.clear();
}

} // namespace kx
