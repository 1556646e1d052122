#pragma once
// A hosted world kept between runs: the level's gone objects, moved bodies, data-layer states and
// the scripts' world value in one file per level, and every player's value in a file of his own.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

#include "scene/Entity.h"

namespace kx {

class BodyAccess;
class Scene;

struct PlayerRecord {
    std::string uid;     // the player's lasting identity; empty until the network knows it
    std::string name;
    glm::vec3 feet{0.0f};
    float yaw = 0.0f;
    nlohmann::json data;  // the scripts' value; null until restored or set
    bool restored = false;   // the player's file was read since the level started
};

// A connected player as persistence reads him off the network.
struct PersistPlayer {
    int32_t id = 0;
    std::string name;
    glm::vec3 feet{0.0f};
    float yaw = 0.0f;
    bool position_known = false;
};

// What persistence asks of the script host.
class PersistenceScripts {
public:
    virtual ~PersistenceScripts() = default;
    // Destroys the entity and its subtree, letting scripts know.
    virtual void DestroyEntity(entt::entity entity) = 0;
    // Calls the scripts' callback of that name with the array's elements as arguments.
    virtual void DispatchNetMessage(const char* event, const nlohmann::json& arguments) = 0;
};

// What persistence asks of the network layer.
class PersistenceNetwork {
public:
    virtual ~PersistenceNetwork() = default;
    virtual bool IsHost() const = 0;
    virtual int32_t LocalId() const = 0;
    virtual std::vector<PersistPlayer> Players() const = 0;
    virtual std::string UidOf(int32_t player) const = 0;
    virtual void Place(int32_t player, const glm::vec3& feet, std::optional<float> yaw) = 0;
    virtual entt::entity EntityOf(uint32_t id) const = 0;
    virtual std::vector<uint32_t> GoneIds() const = 0;
};

// The bytes of the text that are ASCII letters, digits, "-" or "_", at most 64.
std::string FileSafeName(const std::string& text);
// A player file's name without ".json": the uid's safe name, with "_" and the first 12 hex digits
// of the uid's FNV-1a hash appended when the safe name differs from the uid, so that two uids
// never share a file and no uid names ".json".
std::string PlayerFileStem(const std::string& uid);
// The parsed file (no comments); null when it can't be opened or parsed.
nlohmann::json ReadJsonOrNull(const std::filesystem::path& path);
// The files' text: one space a level, keys in byte order, UTF-8 as it is, no line end at the end.
std::string PersistenceText(const nlohmann::json& value);
// Writes the text to path + ".new" and renames it over the path; false, the old file kept, when
// it couldn't be written.
bool WriteJsonReplacing(const std::filesystem::path& path, const nlohmann::json& value);
// An array of exactly 3 numbers; anything else (0, 0, 0).
glm::vec3 JsonToVec3(const nlohmann::json& value);
nlohmann::json Vec3ToJson(const glm::vec3& v);

struct Persistence {
    float save_interval = 30.0f;
    nlohmann::json layers;          // the data layers' saved states, kept by the application
    uint64_t saves = 0;             // files written (world and players)
    uint64_t restores = 0;          // world and player files applied
    bool save_requested = false;    // a script asked for a save at the next update
    bool on = false;                // true while a folder is set
    std::string folder;
    std::string level;              // the running level's name
    std::map<int32_t, PlayerRecord> players;   // by network player id
    nlohmann::json world;           // the scripts' world value
    float autosave_timer = 0.0f;

    // A copy of the player's data; null when there is no record of that id.
    nlohmann::json PlayerData(int32_t id) const;
    // Replaces the data of a player with a record; an unknown id changes nothing.
    void SetPlayerData(int32_t id, const nlohmann::json& data);
    // A non-empty folder turns persistence on; an empty one turns it off (memory stays).
    void SetFolder(const std::string& f);

    std::filesystem::path WorldPath(const std::string& level_name) const;
    std::filesystem::path PlayerPath(const std::string& uid) const;
    // The "layers" of that level's world file; null when off or without one.
    nlohmann::json SavedLayers(const std::string& level_name) const;

    // Level start: takes the level, then applies its world file (gone objects, moved bodies, the
    // world value).
    void RestoreWorld(Scene& scene, BodyAccess& physics, PersistenceScripts& scripts, PersistenceNetwork& network,
                      const std::string& level_name);
    // Every frame on the host: the players' records and files, then the autosave or a requested
    // save.
    void Update(float dt, Scene& scene, BodyAccess& physics, PersistenceScripts& scripts, PersistenceNetwork& network);
    // A player left: his file once more when he was restored; his record goes.
    void SavePlayer(int32_t id, PersistenceScripts& scripts);
    // Every restored player in id order, then the world.
    void SaveAll(Scene& scene, BodyAccess& physics, PersistenceScripts& scripts, PersistenceNetwork& network);
    // The end of the run: a last save on the host, then the records are forgotten.
    void Shutdown(Scene& scene, BodyAccess& physics, PersistenceScripts& scripts, PersistenceNetwork& network);

private:
    void DestroyGone(const nlohmann::json& file, Scene& scene, PersistenceScripts& scripts,
                     PersistenceNetwork& network, int& gone) const;
    void MoveBodies(const nlohmann::json& file, Scene& scene, BodyAccess& physics, PersistenceNetwork& network,
                    int& moved) const;
    void NotePlayer(const PersistPlayer& seen, PersistenceScripts& scripts, PersistenceNetwork& network);
    void RestorePlayer(int32_t id, PlayerRecord& record, PersistenceScripts& scripts, PersistenceNetwork& network);
    void WritePlayerFile(const PlayerRecord& record);
    void SaveWorld(Scene& scene, BodyAccess& physics, PersistenceScripts& scripts, PersistenceNetwork& network);
};

} // namespace kx
