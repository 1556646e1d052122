// Persistence: file names, the text form and the replacing write, restoring the world from a file
// with faults in it, the players' records and files on the host, and the saves.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "../base/TempFolder.h"
#include "FakeBodies.h"
#include "scene/Persistence.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Transform.h"
#include "scene/components/World.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These tests drive Persistence against a temporary folder, with fakes in place of the network,
// the scripts and the physics bodies. KeptWorld ties the fakes to one scene and one store.
// RestoreWorld applies a level's file, Update then restores players and makes the saves that are
// due, and the fakes record what was asked of them. The expected results come from those records,
// from the scene and from the files on disk. Tests set the public fields of this fake network
// directly to stage players joining, leaving or still lacking a uid.
struct FakeNetwork : PersistenceNetwork {
    bool host = true;
    int32_t local = 1;
    std::vector<PersistPlayer> players;
    std::map<int32_t, std::string> uids;
    std::map<uint32_t, entt::entity> ids;
    std::vector<uint32_t> gone;
    // The requests to move a player, in order; the players list itself is not changed by them.
    std::vector<std::tuple<int32_t, glm::vec3, std::optional<float>>> placed;

    bool IsHost() const override { return host; }
    int32_t LocalId() const override { return local; }
    std::vector<PersistPlayer> Players() const override { return players; }
    std::string UidOf(int32_t player) const override {
        const auto found = uids.find(player);
        // An empty uid means not known yet, which the store has to tell from a real one.
        return found == uids.end() ? std::string() : found->second;
    }
    void Place(int32_t player, const glm::vec3& feet, std::optional<float> yaw) override {
        placed.emplace_back(player, feet, yaw);
    }
    entt::entity EntityOf(uint32_t id) const override {
        const auto found = ids.find(id);
        // Null for an unknown id, as happens when a world file names an object the level no longer
        // has.
        return found == ids.end() ? entt::entity{entt::null} : found->second;
    }
    std::vector<uint32_t> GoneIds() const override { return gone; }
};

// Stands in for the script side: keeps the events and destroyed entities in order and can run a
// callback the way a script's handler would.
struct FakeScripts : PersistenceScripts {
    // Must be set before DestroyEntity is called; KeptWorld does it in its constructor.
    Scene* scene = nullptr;
    std::vector<std::pair<std::string, json>> events;
    std::vector<entt::entity> destroyed;
    std::function<void(const std::string&)> on_event;

    void DestroyEntity(entt::entity e) override {
        destroyed.push_back(e);
        // The entity is really destroyed, so that tests can ask the registry whether it is still
        // valid.
        scene->registry.destroy(e);
    }
    void DispatchNetMessage(const char* event, const json& arguments) override {
        events.emplace_back(event, arguments);
        // Runs inside the dispatch, so a test can change the store's data before the store goes
        // on.
        if (on_event) on_event(event);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : events) names.push_back(e.first);
        return names;
    }
};

// Gives an empty folder under one parent per process. It is the parent that is handed over for
// removal, so the folders of one process go together.
fs::path FreshFolder(const std::string& name) {
    const fs::path folder = fs::temp_directory_path() / ("kx_persist_" + std::to_string(getpid())) / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    coretest::RemoveWhenTestPasses(folder.parent_path());
    return folder;
}

void WriteText(const fs::path& path, const std::string& text) {
    // Lets a test put a file into "players" before the store has made that folder.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be opened reads as an empty string, so callers that go on to parse check for
// that first.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One scene with its fakes and its store. Restore and Update return what the store logged, so
// tests can check messages without noise in the output.
struct KeptWorld {
    Scene scene;
    FakeBodies bodies;
    FakeNetwork network;
    FakeScripts scripts;
    Persistence store;
    fs::path folder;

    // The folder is emptied on construction, so a test may build the same world name again in a
    // loop.
    explicit KeptWorld(const std::string& name) : folder(FreshFolder(name)) {
        scripts.scene = &scene;
        ::testing::internal::CaptureStderr();
        store.SetFolder(folder.string());
        ::testing::internal::GetCapturedStderr();
    }
    entt::entity Object(const std::string& name, uint32_t id, glm::vec3 at = glm::vec3(0.0f)) {
        Transform t;
        t.position = at;
        const entt::entity e = scene.CreateEntity(name, t);
        // The id goes into two places: on the entity, where a save can find it, and into the fake
        // network, where a restore looks it up. With one missing, an object would be saved but not
        // found, or the reverse.
        scene.registry.emplace<Replicated>(e).id = static_cast<int32_t>(id);
        network.ids[id] = e;
        return e;
    }
    std::string Restore(const std::string& level) {
        ::testing::internal::CaptureStderr();
        store.RestoreWorld(scene, bodies, scripts, network, level);
        return ::testing::internal::GetCapturedStderr();
    }
    std::string Update(float dt) {
        ::testing::internal::CaptureStderr();
        store.Update(dt, scene, bodies, scripts, network);
        return ::testing::internal::GetCapturedStderr();
    }
};

// Names that lose characters could collide, so the stem of such a uid gets a suffix that tells it
// apart.
TEST(Persistence, FileNamesKeepSafeBytesAndTellUnsafeUidsApart) {
    // The space and the "!" go; letters, digits, "-" and "_" stay.
    EXPECT_EQ(FileSafeName("Forest level-2_b!"), "Forestlevel-2_b");
    EXPECT_EQ(FileSafeName(std::string(100, 'a')).size(), 64u);
    // Bytes outside ASCII are dropped too, which can leave nothing at all.
    EXPECT_EQ(FileSafeName("日本"), "");

    // Made of safe letters but longer than the limit of 64, so it is cut and needs the suffix just
    // the same.
    const std::string long_uid(100, 'k');
    const struct {
        std::string uid;
        std::string prefix;
        bool suffixed;
    } cases[] = {
        {"steam-1234_x", "steam-1234_x", false},           // already safe: the old name stays
        {"%%%", "", true},                                  // symbols only: never ".json"
        {"a b", "ab", true},
        {"ab", "ab", false},
        {long_uid, std::string(64, 'k'), true},
    };
    for (const auto& c : cases) {
        const std::string stem = PlayerFileStem(c.uid);
        EXPECT_EQ(stem.substr(0, c.prefix.size()), c.prefix) << c.uid;
        // The suffix is 13 characters, an underscore and 12 hex digits: "a b" gives 2 + 13 = 15,
        // and the long uid 64 + 13 = 77.
        EXPECT_EQ(stem.size(), c.prefix.size() + (c.suffixed ? 13u : 0u)) << c.uid;
        if (c.suffixed) {
            EXPECT_EQ(stem[c.prefix.size()], '_') << c.uid;
            EXPECT_EQ(stem.find_first_not_of("0123456789abcdef", c.prefix.size() + 1), std::string::npos) << stem;
        }
    }
    EXPECT_NE(PlayerFileStem("a b"), PlayerFileStem("a.b"));
    // Both lose every character, so only the suffix keeps their files apart.
    EXPECT_NE(PlayerFileStem("%%%"), PlayerFileStem("$$$"));
    // "a b" shortens to "ab", which is also a valid uid with a plain name; without the suffix the
    // two players would share a file.
    EXPECT_NE(PlayerFileStem("a b"), PlayerFileStem("ab"));
}

// A fixed text form means that the same data gives the same bytes.
TEST(Persistence, TextFormIsSortedOneSpaceIndentedUtf8WithoutAFinalLineEnd) {
    // Keys are sorted by byte, so "A" comes before "b". The 0.1f is widened to a double and shows
    // the digits of the float.
    const json value = {{"name", "Åsa"}, {"b", {{"z", 1}, {"a", 0.1f}}}, {"A", json::array({1, 2})}};
    EXPECT_EQ(PersistenceText(value),
              "{\n \"A\": [\n  1,\n  2\n ],\n \"b\": {\n  \"a\": 0.10000000149011612,\n  \"z\": 1\n },\n \"name\": \"Åsa\"\n}");
    EXPECT_EQ(JsonToVec3(json{1, 2, 3}), glm::vec3(1, 2, 3));
    // A wrong length, text, null or one wrong element all give the zero vector; no part of the
    // list is used.
    for (const json& other : {json{1, 2}, json{1, 2, 3, 4}, json("1,2,3"), json(), json{1, "2", 3}})
        EXPECT_EQ(JsonToVec3(other), glm::vec3(0.0f)) << other.dump();
}

// The new text goes to a ".new" file that then takes the place of the old one, so a failed write
// can't damage what was there.
TEST(Persistence, ReplacingWriteKeepsTheOldFileWhenItCannotWrite) {
    const fs::path folder = FreshFolder("write");
    const fs::path path = folder / "deep" / "world.json";
    // The folder "deep" does not exist yet; the write makes it.
    ASSERT_TRUE(WriteJsonReplacing(path, json{{"a", 1}}));
    EXPECT_EQ(ReadText(path), "{\n \"a\": 1\n}");
    EXPECT_FALSE(fs::exists(folder / "deep" / "world.json.new"));
    // What an interrupted write leaves behind must not block the next one or end up in the result.
    WriteText(folder / "deep" / "world.json.new", "stale");
    ASSERT_TRUE(WriteJsonReplacing(path, json{{"a", 2}}));
    EXPECT_EQ(ReadJsonOrNull(path), json({{"a", 2}}));
    EXPECT_FALSE(fs::exists(folder / "deep" / "world.json.new"));

    // A folder where the new file must go: nothing is written and the old text stays.
    fs::create_directories(folder / "deep" / "world.json.new");
    EXPECT_FALSE(WriteJsonReplacing(path, json{{"a", 3}}));
    EXPECT_EQ(ReadJsonOrNull(path), json({{"a", 2}}));

    WriteText(folder / "broken.json", "{\"a\": ");
    // Comments are not accepted: such a file counts as unreadable and gives null, like a cut-off
    // or missing one.
    WriteText(folder / "comment.json", "// no\n{}");
    for (const char* name : {"broken.json", "comment.json", "missing.json"})
        EXPECT_TRUE(ReadJsonOrNull(folder / name).is_null()) << name;
}

// One file mixes good entries with faults. A bad entry has to be skipped alone, without stopping
// the ones after it.
TEST(Persistence, WorldFileDestroysGoneObjectsMovesBodiesAndSkipsFaults) {
    KeptWorld w("restore");
    const entt::entity seven = w.Object("Seven", 7);
    const entt::entity eight = w.Object("Eight", 8);
    const entt::entity crate = w.Object("Crate", 10);
    const entt::entity flat = w.Object("Flat", 11);
    const entt::entity origin = w.Object("Origin", 12, glm::vec3(5.0f));
    const entt::entity skipped = w.Object("Skipped", 13, glm::vec3(1.0f, 2.0f, 3.0f));
    const entt::entity statue = w.Object("Statue", 14);
    // The statue has no body, so it is moved through its transform; its uneven scale shows whether
    // the new placement keeps it.
    w.scene.registry.get<Transform>(statue).scale = glm::vec3(2.0f, 3.0f, 4.0f);
    // These four are moved through the physics body rather than the transform.
    for (entt::entity e : {crate, flat, origin, skipped}) w.bodies.bodies[e].dynamic = true;

    // The file of "level a" is named after its file-safe form.
    WriteText(w.folder / "world_levela.json", R"({
        "level": "level a", "gone": [7, -3, "8", 99, 2.5],
        "bodies": {
            "10": {"p": [6, 0.5, 2], "q": [0, 0, 2, 0]},
            "11": {"p": [1, 1, 1], "q": [0, 0, 0, 0]},
            "12": {"q": [0, 0, 0, 1]},
            "13": {"p": [9, 9, 9], "q": [0, 0, 1]},
            "abc": {"p": [9, 9, 9]},
            "10x": {"p": [9, 9, 9]},
            "99": {"p": [9, 9, 9]},
            "13 ": {"p": [9, 9, 9]},
            "14": {"p": [3, 0, 0], "q": [0, 0, 0, 1]}},
        "data": {"score": 7, "name": "Ann"}, "layers": {"Bridge": "unloaded"}, "saved": 5})");
    // Set beforehand to show that loading a world clears it, so that players are restored anew for
    // that world.
    w.store.players[4].restored = true;
    const std::string log = w.Restore("level a");

    // Gone counts id 7 alone: -3, "8" and 2.5 are not ids, and 99 has no object. Moved counts 10,
    // 11, 12 and 14.
    EXPECT_NE(log.find("info  Persistence: the world restored (1 objects gone, 4 moved)"), std::string::npos) << log;
    EXPECT_FALSE(w.scene.registry.valid(seven));
    // The "8" in the list is text, and text is not taken for an id.
    EXPECT_TRUE(w.scene.registry.valid(eight));
    EXPECT_EQ(w.scripts.destroyed, std::vector<entt::entity>{seven});
    // Were "10x" read as 10, that later entry would have put the crate at (9, 9, 9).
    EXPECT_EQ(w.bodies.bodies[crate].at, glm::vec3(6.0f, 0.5f, 2.0f));
    // The file holds x, y, z, w, so the 2 is z, and scaling to length 1 makes it 1.
    EXPECT_NEAR(w.bodies.bodies[crate].rotation.z, 1.0f, 1e-6f);   // normalised
    // A rotation of length zero can't be normalised and becomes the identity; glm's constructor
    // takes w first.
    EXPECT_EQ(w.bodies.bodies[flat].rotation, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    // The entry has a rotation but no "p": the body goes to the origin, not to the object's own 5.
    EXPECT_EQ(w.bodies.bodies[origin].at, glm::vec3(0.0f));
    // A faulty "q" voids the entry, its valid position included.
    EXPECT_EQ(w.bodies.bodies[skipped].at, glm::vec3(0.0f));   // three numbers for "q": untouched
    const glm::mat4 placed = w.scene.WorldMatrix(statue);
    EXPECT_EQ(glm::vec3(placed[3]), glm::vec3(3.0f, 0.0f, 0.0f));
    // Position and rotation are replaced, but the scale of 2, 3, 4 must survive, as the file does
    // not store one.
    const glm::vec3 scale = MatrixScale(placed);
    EXPECT_NEAR(scale.x, 2.0f, 1e-5f);
    EXPECT_NEAR(scale.y, 3.0f, 1e-5f);
    EXPECT_NEAR(scale.z, 4.0f, 1e-5f);

    EXPECT_EQ(w.store.world, json({{"score", 7}, {"name", "Ann"}}));
    EXPECT_EQ(w.store.level, "level a");
    EXPECT_FALSE(w.store.players[4].restored);
    EXPECT_EQ(w.store.restores, 1u);
    ASSERT_EQ(w.scripts.Names(), std::vector<std::string>{"on_world_restored"});
    // The event has one argument, the whole data object.
    EXPECT_EQ(w.scripts.events[0].second, json::array({{{"score", 7}, {"name", "Ann"}}}));
    EXPECT_EQ(w.store.SavedLayers("level a"), json({{"Bridge", "unloaded"}}));
    // Layers belong to a level: one without a file gives null, not the layers of the level just
    // loaded.
    EXPECT_TRUE(w.store.SavedLayers("other").is_null());
}

// A file that is broken or not an object counts as no file. An object whose parts have wrong types
// is still used for what can be read.
TEST(Persistence, UnreadableWorldFilesApplyNothing) {
    for (const char* text : {"", "[1, 2]", "{\"gone\": [", "{\"gone\": 7, \"bodies\": [1], \"data\": 3}"}) {
        KeptWorld w("unreadable");
        const entt::entity seven = w.Object("Seven", 7);
        // The empty text stands for the case without a file.
        if (*text) WriteText(w.folder / "world_L.json", text);
        // Data from an earlier world, which must not leak into a level that has none of its own.
        w.store.world = json{{"old", true}};
        const std::string log = w.Restore("L");
        EXPECT_TRUE(w.scene.registry.valid(seven)) << text;
        // Only the last text parses as an object; its "gone" and "bodies" are ignored for their
        // types, while "data" may be any JSON, here the number 3.
        const bool object = std::string(text).find("\"data\": 3") != std::string::npos;
        EXPECT_EQ(w.scripts.events.size(), object ? 1u : 0u) << text;
        // The old data is replaced even when nothing could be read, and is then null.
        EXPECT_EQ(w.store.world, object ? json(3) : json()) << text;
    }
}

TEST(Persistence, OffOrNotHostingNothingIsKept) {
    KeptWorld off("off");
    // An empty folder name switches persistence off.
    off.store.SetFolder("");
    // The file is there, so the empty results below are due to the switch and not to a missing
    // file.
    WriteText(off.folder / "world_L.json", R"({"data": 1})");
    off.Restore("L");
    EXPECT_TRUE(off.scripts.events.empty());
    EXPECT_TRUE(off.store.SavedLayers("L").is_null());
    off.store.save_requested = true;
    // 100 seconds are well past the autosave interval and a save is requested as well; neither may
    // write.
    off.Update(100.0f);
    EXPECT_FALSE(fs::exists(off.folder / "world_L.json.new"));
    EXPECT_EQ(off.store.saves, 0u);

    // A client applies the world file but never restores players nor saves.
    KeptWorld client("client");
    client.network.host = false;
    client.network.players = {{2, "Bo", glm::vec3(1.0f), 0.0f, true}};
    client.network.uids[2] = "bo";
    WriteText(client.folder / "world_L.json", R"({"data": {"x": 1}})");
    client.Restore("L");
    EXPECT_EQ(client.store.world, json({{"x", 1}}));
    client.store.save_requested = true;
    client.Update(100.0f);
    EXPECT_TRUE(client.store.players.empty());
    EXPECT_EQ(client.store.saves, 0u);
    // The file still holds just what the test wrote: a save would have added the level, bodies and
    // the rest.
    EXPECT_EQ(ReadJsonOrNull(client.folder / "world_L.json"), json({{"data", {{"x", 1}}}}));
}

// Restoring a player waits for the uid, then happens once. The saved place counts only if it was
// saved on the level now running.
TEST(Persistence, PlayersAreRestoredOnceWithTheirPlaceOnlyOnTheirLevel) {
    KeptWorld w("players");
    WriteText(w.folder / "players" / "ann.json",
              R"({"uid": "ann", "level": "a", "feet": [1, 2, 3], "yaw": 90, "data": {"gold": 5}})");
    WriteText(w.folder / "players" / "bo.json", R"({"uid": "bo", "level": "b", "feet": [4, 5, 6], "data": 8})");
    w.network.players = {{1, "Host", glm::vec3(0.0f), 0.0f, true},   // the local player is never kept
                         {2, "Ann", glm::vec3(7.0f), 10.0f, true},
                         {3, "Bo", glm::vec3(8.0f), 20.0f, true},
                         {4, "", glm::vec3(0.0f), 0.0f, false}};
    w.network.uids = {{2, "ann"}, {3, "bo"}};
    // Sets the running level to "a"; the players themselves are dealt with in the Update below.
    w.Restore("a");
    const std::string log = w.Update(0.1f);

    EXPECT_EQ(w.store.players.count(1), 0u);
    // Player 4 has a record too, although without a uid he can't be restored yet.
    ASSERT_EQ(w.store.players.size(), 3u);
    EXPECT_EQ(w.store.PlayerData(2), json({{"gold", 5}}));
    // The place from the file wins over the live (7, 7, 7).
    EXPECT_EQ(w.store.players[2].feet, glm::vec3(1, 2, 3));
    EXPECT_EQ(w.store.PlayerData(3), json(8));   // another level: the data only
    // Bo's file is from level "b", so he keeps the live position and, as the next check shows, is
    // not moved.
    EXPECT_EQ(w.store.players[3].feet, glm::vec3(8.0f));
    ASSERT_EQ(w.network.placed.size(), 1u);
    EXPECT_EQ(std::get<0>(w.network.placed[0]), 2);
    EXPECT_EQ(std::get<1>(w.network.placed[0]), glm::vec3(1, 2, 3));
    EXPECT_EQ(std::get<2>(w.network.placed[0]), 90.0f);
    EXPECT_NE(log.find("Persistence: player 2 (ann) restored"), std::string::npos) << log;
    EXPECT_NE(log.find("Persistence: player 3 (bo) restored"), std::string::npos) << log;
    // Counts the two players; level "a" has no world file, so the world adds nothing.
    EXPECT_EQ(w.store.restores, 2u);
    EXPECT_EQ(w.scripts.Names(), (std::vector<std::string>{"on_player_restored", "on_player_restored"}));
    // The arguments are the player's id and then his data.
    EXPECT_EQ(w.scripts.events[0].second, json::array({2, {{"gold", 5}}}));
    EXPECT_FALSE(w.store.players[4].restored);   // no uid yet: tried again next frame

    // The next frame reads no file again; the uid arrives for player 4, who has no file.
    w.network.uids[4] = "cy";
    w.scripts.events.clear();
    w.Update(0.1f);
    // Players 2 and 3 are marked as restored, so a single event comes, for player 4.
    ASSERT_EQ(w.scripts.events.size(), 1u);
    // A player without a file is still announced, with null data, so that scripts can treat him as
    // new.
    EXPECT_EQ(w.scripts.events[0].second, json::array({4, nullptr}));
    EXPECT_TRUE(w.store.players[4].restored);
    // Unchanged, since no file was read for him.
    EXPECT_EQ(w.store.restores, 2u);
}

// A leaving player is written from his last record, so the record must follow the live state and
// outlast his stay by one call.
TEST(Persistence, LeavingPlayersAreSavedOnlyOnceKnown) {
    KeptWorld w("leaving");
    w.network.players = {{2, "Ann", glm::vec3(1.0f), 0.0f, true}, {5, "Nobody", glm::vec3(0.0f), 0.0f, true}};
    w.network.uids = {{2, "ann"}};
    w.Restore("a");
    // Makes the records; SetPlayerData below then has one to fill.
    w.Update(0.1f);
    w.store.SetPlayerData(2, json{{"gold", 9}});

    // Player 5 never got a uid: he goes with the first frame without him, and no file.
    w.network.players = {{2, "Ann", glm::vec3(3.0f), 45.0f, true}};
    // Takes the new place (3, 3, 3) and yaw 45 into Ann's record, which is what the file must show
    // later.
    w.Update(0.1f);
    EXPECT_EQ(w.store.players.count(5), 0u);
    w.scripts.events.clear();
    w.store.SavePlayer(2, w.scripts);
    // The event comes before the write, which gives scripts a last chance to change the player's
    // data.
    EXPECT_EQ(w.scripts.Names(), std::vector<std::string>{"on_save_player"});
    // Saving a player who leaves also drops his record.
    EXPECT_EQ(w.store.players.count(2), 0u);
    const json file = ReadJsonOrNull(w.folder / "players" / "ann.json");
    EXPECT_EQ(file["data"], json({{"gold", 9}}));
    EXPECT_EQ(file["name"], "Ann");
    EXPECT_EQ(file["level"], "a");
    EXPECT_EQ(file["feet"], json({3.0, 3.0, 3.0}));
    EXPECT_EQ(file["yaw"], 45.0);
    EXPECT_TRUE(file["saved"].is_number_integer());
    // One entry in the folder: no file for player 5, and no ".new" file left over.
    EXPECT_EQ(std::distance(fs::directory_iterator(w.folder / "players"), fs::directory_iterator()), 1);
    w.store.SavePlayer(9, w.scripts);   // no record: nothing
    EXPECT_EQ(w.scripts.events.size(), 1u);
}

// A request only sets a flag and the save happens in the next Update. Of the objects, just those
// with a moving body belong in the file.
TEST(Persistence, SaveComesInTheNextUpdateWithTheWorldsMovingBodies) {
    KeptWorld w("save");
    const entt::entity crate = w.Object("Crate", 3, glm::vec3(6.0f, 0.5f, 2.0f));
    const entt::entity wall = w.Object("Wall", 4, glm::vec3(1.0f));
    // Has a moving body like the crate, but its id of 1048576 lies in a range that the file must
    // not contain.
    const entt::entity spawned = w.Object("Spawned", 1u << 20, glm::vec3(2.0f));
    const entt::entity loose = w.Object("Loose", 5);
    w.bodies.bodies[crate].dynamic = true;
    // A body that does not move stays where the level puts it, so it is not written.
    w.bodies.bodies[wall].dynamic = false;
    w.bodies.bodies[spawned].dynamic = true;
    (void)loose;
    w.network.gone = {9, 2};
    w.network.players = {{2, "Ann", glm::vec3(1.0f), 0.0f, true}};
    w.network.uids = {{2, "ann"}};
    w.Restore("level");
    w.store.layers = json{{"Bridge", "unloaded"}};
    w.scripts.on_event = [&](const std::string& event) {
        // Plays a script that fills in the data at the last moment; the file below must hold it,
        // so the event has to come before the world is gathered.
        if (event == "on_save_world") w.store.world = json{{"score", 7}};
    };
    w.Update(1.0f);
    // One second without a request is no reason to save.
    EXPECT_FALSE(fs::exists(w.folder / "world_level.json"));
    w.store.save_requested = true;   // what persist.save() does
    w.scripts.events.clear();
    w.Update(1.0f);
    // Players are saved first, then the world.
    EXPECT_EQ(w.scripts.Names(), (std::vector<std::string>{"on_save_player", "on_save_world"}));
    EXPECT_FALSE(w.store.save_requested);
    // A requested save restarts the autosave interval, so the two do not follow closely on each
    // other.
    EXPECT_EQ(w.store.autosave_timer, 0.0f);
    // One for Ann's file and one for the world's.
    EXPECT_EQ(w.store.saves, 2u);
    const std::string text = ReadText(w.folder / "world_level.json");
    // Stops the test here, because back() on an empty string is undefined.
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    const json file = json::parse(text);
    // Parsing and writing again gives the same bytes, so the file is in the fixed text form.
    EXPECT_EQ(text, PersistenceText(file));
    EXPECT_EQ(file["level"], "level");
    // The order in which the objects went is kept, not sorted.
    EXPECT_EQ(file["gone"], json({9, 2}));
    // Crate 3 alone is written. The rotation is stored x, y, z, w, so the identity ends in 1.
    EXPECT_EQ(file["bodies"], json({{"3", {{"p", {6.0, 0.5, 2.0}}, {"q", {0.0, 0.0, 0.0, 1.0}}}}}));
    EXPECT_EQ(file["data"], json({{"score", 7}}));
    EXPECT_EQ(file["layers"], json({{"Bridge", "unloaded"}}));

    // The autosave: 30 s of frames after the last save.
    w.scripts.events.clear();
    // The timer stood at 0 after the save: 29 seconds are too few, and one more makes the 30.
    w.Update(29.0f);
    EXPECT_TRUE(w.scripts.events.empty());
    w.Update(1.0f);
    EXPECT_EQ(w.scripts.Names(), (std::vector<std::string>{"on_save_player", "on_save_world"}));
}

// A failed write must be reported and not counted, and must not keep later saves from working.
TEST(Persistence, AFailedWorldSaveIsOneWarningAndShutdownForgetsThePlayers) {
    KeptWorld w("failing");
    w.Restore("level");
    // A folder with the temporary file's name makes the write fail on purpose.
    fs::create_directories(w.folder / "world_level.json.new");
    ::testing::internal::CaptureStderr();
    w.store.SaveAll(w.scene, w.bodies, w.scripts, w.network);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("warn  Persistence: couldn't save the world " + (w.folder / "world_level.json").string()),
              std::string::npos)
        << log;
    EXPECT_EQ(w.store.saves, 0u);

    fs::remove_all(w.folder / "world_level.json.new");
    w.network.players = {{2, "Ann", glm::vec3(1.0f), 0.0f, true}};
    w.network.uids = {{2, "ann"}};
    // Gives the player a record; without one Shutdown would have nobody to save.
    w.Update(0.1f);
    // Shutdown saves without a request or the timer, and only then clears the records.
    w.store.Shutdown(w.scene, w.bodies, w.scripts, w.network);
    EXPECT_TRUE(w.store.players.empty());
    EXPECT_TRUE(fs::exists(w.folder / "world_level.json"));
    EXPECT_TRUE(fs::exists(w.folder / "players" / "ann.json"));
    // The player and the world; the failed attempt before added nothing.
    EXPECT_EQ(w.store.saves, 2u);
}

} // namespace
} // namespace kx
