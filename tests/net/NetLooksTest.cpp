// Looks, names and morphs: the two wire forms with their limits, the look files a peer may name,
// this player's setters and what they send, and the other players' looks on their bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>

#include "NetPeers.h"
#include "render_data/RenderFlags.h"
#include "scene/Scene.h"

using kx::BodyClipMap;
using kx::Network;
using nettest::RawEnd;
using nettest::StepAll;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A game folder with a level folder, a characters folder and a file outside the game.
struct GameFolders {
    fs::path root = fs::temp_directory_path() / ("kx_netlooks_" + std::to_string(::getpid()));
    fs::path game = root / "game";
    fs::path levels = game / "levels";
    GameFolders() {
        fs::create_directories(levels);
        fs::create_directories(game / "characters");
        for (const fs::path& file : {game / "characters" / "bob.glb", levels / "bob.GLTF", root / "other.glb",
                                     game / "rogue.glb", root / "outside.glb"})
            std::ofstream(file) << "x";
    }
    ~GameFolders() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

struct WithScene {
    kx::Scene scene;
    Network net;
    Network::Impl& impl = net.impl();
    WithScene() {
        kx::GlRendererActive = false;
        impl.scene = &scene;
    }
};

// Every JSON message of the type the end received, in order.
std::vector<json> MessagesOf(const RawEnd& end, const std::string& type) {
    std::vector<json> found;
    for (const nettest::Packet& p : end.received)
        if (const json j = p.Json(); j.is_object() && j.value("t", "") == type) found.push_back(j);
    return found;
}

} // namespace

TEST(NetLooks, LookClipsAreReadWithinTheirLimits) {
    const struct {
        json given;
        BodyClipMap expected;
    } cases[] = {
        {{{"scale", 50}}, {{}, {}, 0.0f, 20.0f}},
        {{{"scale", 0.001}}, {{}, {}, 0.0f, 0.05f}},
        {{{"speeds", {{"walk", 0.1}, {"run", 500}, {"idle", 3}}}}, {{}, {{"walk", 0.3f}, {"run", 100.0f}}, 0.0f, 1.0f}},
        {{{"sprint_from", "fast"}}, {}},
        {{{"sprint_from", 300}}, {{}, {}, 200.0f, 1.0f}},
        {{{"scale", kNaN}, {"sprint_from", kInf}}, {{}, {}, 0.0f, 0.05f}},
        {{{"clips", {{"walk", "Walk"}, {"dance", "Dance"}, {"run", 3}, {"idle", std::string(65, 'a')}}}},
         {{{"walk", "Walk"}}, {}, 0.0f, 1.0f}},
        {{{"clips", {{"idle", std::string(64, 'a')}}}}, {{{"idle", std::string(64, 'a')}}, {}, 0.0f, 1.0f}},
        {json::array({1, 2}), {}},
        {"walk", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(kx::ReadLookClips(c.given), c.expected) << c.given.dump();
}

TEST(NetLooks, LookClipsWriteOnlyWhatDiffersFromTheEmptyMap) {
    EXPECT_EQ(kx::WriteLookClips({}), json::object());
    EXPECT_EQ(kx::WriteLookClips({{}, {}, 0.0f, 1.0f}), json::object());
    const BodyClipMap full{{{"walk", "Walk"}}, {{"run", 4.0f}}, 6.0f, 2.0f};
    EXPECT_EQ(kx::WriteLookClips(full),
              json({{"clips", {{"walk", "Walk"}}}, {"speeds", {{"run", 4.0}}}, {"sprint_from", 6.0}, {"scale", 2.0}}));
    EXPECT_EQ(kx::ReadLookClips(kx::WriteLookClips(full)), full);
}

TEST(NetLooks, MorphsKeepTheFirst32InKeyOrderClamped) {
    json many = json::object();
    for (int i = 0; i < 40; ++i) many["m" + std::to_string(100 + i)] = 0.5;
    const std::map<std::string, float> read = kx::ReadMorphs(many);
    ASSERT_EQ(read.size(), 32u);
    EXPECT_EQ(read.begin()->first, "m100");
    EXPECT_EQ(read.rbegin()->first, "m131");
    const std::map<std::string, float> odd =
        kx::ReadMorphs({{"big", 3}, {"low", -7}, {"nan", kNaN}, {"text", "x"}, {std::string(33, 'n'), 0.2}});
    EXPECT_EQ(odd, (std::map<std::string, float>{{"big", 1.0f}, {"low", -1.0f}, {"nan", 0.0f}}));
    EXPECT_TRUE(kx::ReadMorphs(json::array({1})).empty());
    EXPECT_EQ(kx::WriteMorphs({{"a", 0.25f}}), json({{"a", 0.25}}));
}

TEST(NetLooks, ALookFileMustBeAGameModelNearTheLevel) {
    GameFolders folders;
    WithScene t;
    t.scene.level_folder = folders.levels.string();
    const struct {
        std::string file;
        bool acceptable;
    } cases[] = {
        {"", true},
        {"../../other.glb", false},
        {"../characters/bob.glb", true},
        {"../characters/missing.glb", false},
        {"C:/bob.glb", false},
        {"/bob.glb", false},
        {"\\bob.glb", false},
        {"bob.GLTF", true},
        {"../characters/bob.txt", false},
        {std::string(190, 'a') + "/../bob.GLTF", false},   // over 200 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(t.impl.IsAcceptableLookFile(c.file), c.acceptable) << c.file;
    t.impl.scene = nullptr;
    EXPECT_FALSE(t.impl.IsAcceptableLookFile("bob.GLTF"));
}

// A level in the game's own folder has the game's parent above it: the game's folders bound it.
TEST(NetLooks, ALookOutsideTheGamesFoldersIsRefused) {
    GameFolders folders;
    WithScene t;
    t.scene.level_folder = folders.game.string();
    EXPECT_TRUE(t.impl.IsAcceptableLookFile("../outside.glb"));
    t.net.SetLookFolders({folders.game.string()});
    EXPECT_FALSE(t.impl.IsAcceptableLookFile("../outside.glb"));
    EXPECT_TRUE(t.impl.IsAcceptableLookFile("rogue.glb"));
    EXPECT_TRUE(t.impl.IsAcceptableLookFile("characters/bob.glb"));
}

TEST(NetLooks, TheNameIsCutTo32BytesAndSentOnlyWhenItChanges) {
    Network host;
    RawEnd raw = RawEnd::Client(nettest::HostAnywhere(host));
    ASSERT_TRUE(StepAll({&host}, {&raw}, [&] { return !raw.Message("welcome").is_null(); }));
    const std::string forty(40, 'n');
    host.SetPlayerName(forty);
    host.SetPlayerName(forty);
    host.SetPlayerName("");
    ASSERT_TRUE(StepAll({&host}, {&raw}, [&] { return !raw.Message("name").is_null(); }));
    int rounds = 0;   // a second message, had one gone, arrives behind the first
    StepAll({&host}, {&raw}, [&] { return ++rounds > 40; });
    const std::vector<json> names = MessagesOf(raw, "name");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0]["id"], 1);
    EXPECT_EQ(names[0]["name"], std::string(32, 'n'));
    EXPECT_FALSE(names[0].contains("morphs"));
    EXPECT_EQ(host.PlayerName(), std::string(32, 'n'));
}

TEST(NetLooks, TheHostsMorphsTravelInItsNameMessage) {
    Network host;
    RawEnd raw = RawEnd::Client(nettest::HostAnywhere(host));
    ASSERT_TRUE(StepAll({&host}, {&raw}, [&] { return !raw.Message("welcome").is_null(); }));
    host.SetMorphs({{"belly", 2.0f}});
    ASSERT_TRUE(StepAll({&host}, {&raw}, [&] { return !raw.Message("name").is_null(); }));
    EXPECT_EQ(raw.Message("name")["morphs"], json({{"belly", 1.0}}));
    EXPECT_EQ(host.LocalMorphs(), (std::map<std::string, float>{{"belly", 1.0f}}));
}

TEST(NetLooks, ALookSetOfflineTravelsInTheJoinHello) {
    RawEnd fake = RawEnd::Host();
    Network client;
    client.SendHello("bob.glb", {{{"walk", "Walk"}, {"dance", "Dance"}}, {}, 0.0f, 1.0f});
    client.SendHello("", {{{"walk", "Walk"}}, {}, 0.0f, 1.0f});
    client.SendHello("bob.glb", {{{"walk", "Walk"}}, {}, 0.0f, 30.0f});
    EXPECT_EQ(client.LookClips(), (BodyClipMap{{{"walk", "Walk"}}, {}, 0.0f, 20.0f}));
    ASSERT_TRUE(client.Join("127.0.0.1", fake.Port()));
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return fake.connected; }));
    EXPECT_TRUE(fake.received.empty());   // nothing went before the welcome
    fake.SendJson({{"t", "welcome"}, {"proto", 2}, {"id", 2}, {"level", ""}, {"players", {1, 2}}});
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return !fake.Message("hello").is_null(); }));
    const json hello = fake.Message("hello");
    EXPECT_EQ(hello["look"], "bob.glb");
    EXPECT_EQ(hello["lookclips"], json({{"clips", {{"walk", "Walk"}}}, {"scale", 20.0}}));
    EXPECT_EQ(hello["morphs"], json::object());
    // Once connected a change goes as a hello update; an empty look carries no clips.
    client.SendHello("", {{{"walk", "Walk"}}, {}, 0.0f, 1.0f});
    ASSERT_TRUE(StepAll({&client}, {&fake}, [&] { return MessagesOf(fake, "hello").size() == 2; }));
    const json update = MessagesOf(fake, "hello")[1];
    EXPECT_EQ(update["look"], "");
    EXPECT_EQ(update["lookclips"], json::object());
    EXPECT_FALSE(update.contains("morphs"));
}

TEST(NetLooks, ARemoteLookIsCheckedStoredAndEmptiedBackToTheDefault) {
    GameFolders folders;
    WithScene t;
    t.scene.level_folder = folders.levels.string();
    t.net.SetLook("../characters/bob.glb", {{{"idle", "Idle"}}, {}, 0.0f, 1.0f});
    Network::Impl::Remote& remote = t.impl.remotes[3];
    const json clips = {{"clips", {{"walk", "Walk"}}}, {"scale", 99}};
    t.impl.ApplyRemoteLook(3, "../../other.glb", &clips);
    EXPECT_EQ(remote.look, "");
    EXPECT_EQ(remote.look_clips, BodyClipMap{});
    t.impl.ApplyRemoteLook(3, "bob.GLTF", &clips);
    EXPECT_EQ(remote.look, "bob.GLTF");
    EXPECT_EQ(remote.look_clips, (BodyClipMap{{{"walk", "Walk"}}, {}, 0.0f, 20.0f}));
    t.impl.ApplyRemoteLook(3, "bob.GLTF", nullptr);   // no clips given: the current ones stay
    EXPECT_EQ(remote.look_clips.scale, 20.0f);
    t.impl.ApplyRemoteLook(3, "", &clips);
    EXPECT_EQ(remote.look, "");
    EXPECT_EQ(remote.look_clips, BodyClipMap{});
    EXPECT_EQ(t.impl.AvatarModelPath(remote), (folders.levels / "../characters/bob.glb").string());
    t.impl.ApplyRemoteLook(9, "bob.GLTF", &clips);   // no such player
    EXPECT_EQ(t.impl.remotes.count(9), 0u);
}

TEST(NetLooks, RemoteMorphsAreReadAndStored) {
    WithScene t;
    t.impl.remotes[2];
    t.impl.ApplyRemoteMorphs(2, {{"chin", 5}, {"nose", "x"}});
    EXPECT_EQ(t.impl.remotes[2].morphs, (std::map<std::string, float>{{"chin", 1.0f}}));
    t.impl.ApplyRemoteMorphs(2, json::array());   // not an object: unchanged
    EXPECT_EQ(t.impl.remotes[2].morphs.size(), 1u);
}

// A peer changing looks without end would grow this machine's clip list: one remake a second,
// sixteen a level, the newest look kept.
TEST(NetLooks, LookChangesAreShownAtMostOnceASecondAndSixteenTimesALevel) {
    GameFolders folders;
    WithScene t;
    t.scene.level_folder = folders.levels.string();
    t.scene.environment.player = true;
    t.impl.headless = true;
    t.impl.EnsureRemote(2);
    Network::Impl::Remote& remote = t.impl.remotes[2];
    ASSERT_NE(remote.avatar, entt::null);
    t.impl.ApplyRemoteLook(2, "bob.GLTF", nullptr);
    EXPECT_EQ(remote.look_remakes, 1);
    const entt::entity shown = remote.avatar;
    t.impl.ApplyRemoteLook(2, "../characters/bob.glb", nullptr);
    EXPECT_EQ(remote.avatar, shown);   // within the second: waits
    EXPECT_TRUE(remote.look_waiting);
    EXPECT_EQ(remote.look, "../characters/bob.glb");
    remote.look_shown_at -= 2.0;
    t.impl.ShowWaitingLooks();
    EXPECT_NE(remote.avatar, shown);
    EXPECT_EQ(remote.look_remakes, 2);
    remote.look_remakes = Network::Impl::kLookRemakesPerLevel;
    remote.look_shown_at -= 2.0;
    testing::internal::CaptureStderr();
    t.impl.ApplyRemoteLook(2, "bob.GLTF", nullptr);
    t.impl.ApplyRemoteLook(2, "../characters/bob.glb", nullptr);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(remote.look, "../characters/bob.glb");
    EXPECT_FALSE(remote.look_waiting);
    EXPECT_EQ(log.find("changed looks too often"), log.rfind("changed looks too often"));
    EXPECT_NE(log.find("changed looks too often"), std::string::npos);
}
