// The model viewer's end of the live link over a real loopback connection: the tool's poses put
// on the shown rig, the files it may open, the viewer's pose sent back at its rate, the linked
// script's one run and the clip editor's action.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "../devtools/LivePeer.h"
#include "../devtools/PoseRig.h"
#include "../devtools/ScratchFolder.h"
#include "devtools/PoseEditor.h"
#include "viewer/ViewerLink.h"
#include "scene/AnimSidecar.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LiveLinkRig;
using test::LivePeer;

class ViewerLink : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes gtest skip the test's body, so a port that couldn't be opened
    // or a rig with the wrong number of bones shows up here and not as a string of odd failures
    // later.
    void SetUp() override {
        ASSERT_TRUE(rig.listening);
        rig.server.keep_messages = true;  // as the viewer sets it
        test::AddPoseRig(rig.scene);
        pose.Attach(rig.scene, scratch.path / "hero.glb");
        ASSERT_EQ(pose.bones.size(), static_cast<size_t>(test::kPoseRigBones));
    }
    // Builds a new frame for each call, as the callbacks and flags belong to one frame, while
    // everything that must last (link, pose, opened, scripts, clip_status) lives in the fixture.
    // opening_busy is left unset, so tests that need it add their own.
    ViewerLinkFrame Frame() {
        ViewerLinkFrame frame{rig.server, rig.scene, rig.physics, pose};
        frame.models_root = scratch.path / "models";
        frame.user_files = scratch.path / "home";
        frame.start_posing = [this] { ++posingsStarted; };
        frame.open = [this](const fs::path& path) { opened.push_back(path); };
        frame.run_pose_script = [this](const std::string& script) { scripts.push_back(script); };
        frame.clip_status = &clip_status;
        return frame;
    }
    // Frames at `now` until the server has taken what the peer sent (and accepted it).
    void Run(double now, int frames = 5) {
        // The clock given to the link is the test's own `now`, the same for all the frames here,
        // while the short sleeps give the real socket time to deliver. Timing rules can thus be
        // tested to the hundredth of a second without waiting for them.
        for (int i = 0; i < frames; ++i) {
            ViewerLinkFrame frame = Frame();
            RunViewerLink(link, frame, now);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // The lines a peer got that are of that op.
    static std::vector<json> Received(LivePeer& peer, const char* op) {
        // Goes through all 20 rounds, about 40 ms, even after a match, so that a message sent
        // twice is counted twice. Lines with another op are read and dropped, so a later call for
        // that op won't find them. The parse is told not to throw; a bad line gives a value that
        // is not an object and is passed over.
        std::vector<json> found;
        for (int i = 0; i < 20; ++i) {
            for (const std::string& line : peer.Lines()) {
                const json message = json::parse(line, nullptr, false);
                if (message.is_object() && message.value("op", "") == op) found.push_back(message);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return found;
    }
    Transform& Local(const char* bone) { return rig.scene.registry.get<Transform>(rig.scene.FindEntity(bone)); }
    // The link's rotation is written x, y, z, w, while glm's quaternion constructor takes w first.
    // For 40 degrees about z this gives roughly [0, 0, 0.342, 0.940].
    static json TurnedArm(float degrees) {
        const glm::quat q = glm::angleAxis(glm::radians(degrees), glm::vec3(0, 0, 1));
        return {{"LeftArm", {{"t", {0, 0, 0}}, {"r", {q.x, q.y, q.z, q.w}}}}};
    }

    test::ScratchFolder scratch{"viewer_link"};
    LiveLinkRig rig;
    PoseEditor pose;
    ViewerLinkState link;
    int posingsStarted = 0;
    std::vector<fs::path> opened;
    std::vector<std::string> scripts;
    std::string clip_status;
};

TEST_F(ViewerLink, AToolsPoseTurnsTheRigAndStartsPosing) {
    LivePeer peer(rig.port);
    // This goes through the socket and RunViewerLink, the whole path a tool's message takes; other
    // tests call HandleViewerLinkLine directly where the connection doesn't matter.
    peer.SendLine(json{{"op", "pose"}, {"name", "HeroRig"}, {"bones", TurnedArm(40.0f)}});
    Run(1.0);
    EXPECT_TRUE(pose.posing);
    EXPECT_EQ(posingsStarted, 1);
    EXPECT_EQ(link.linked_armature, "HeroRig");
    const glm::quat arm = Local("LeftArm").rotation;
    EXPECT_NEAR(glm::degrees(glm::angle(arm)), 40.0f, 1e-3f);
    // A second pose without a name keeps the armature and doesn't start posing again.
    peer.SendLine(json{{"op", "pose"}, {"bones", TurnedArm(10.0f)}});
    Run(1.1);
    EXPECT_EQ(posingsStarted, 1);
    EXPECT_EQ(link.linked_armature, "HeroRig");
    EXPECT_NEAR(glm::degrees(glm::angle(Local("LeftArm").rotation)), 10.0f, 1e-3f);
    EXPECT_FALSE(pose.pose_changed) << "the tool's own pose isn't echoed back as an edit";
}

// Both cases must leave no trace at all: no posing, no callback, no armature name and an unturned
// arm. The name matters too, since a dropped pose that still set it would link the viewer to an
// armature it doesn't show.
TEST_F(ViewerLink, APoseIsDroppedWithoutARigOrWhileOpening) {
    const struct {
        const char* what;
        bool detach, busy;
    } cases[] = {{"no rig shown", true, false}, {"a model being opened", false, true}};
    for (const auto& c : cases) {
        PoseEditor empty;
        // An editor that was never attached stands for a viewer with no rig; the scene still holds
        // the rig, so the check on LeftArm would catch a pose written past the editor.
        PoseEditor& editor = c.detach ? empty : pose;
        ViewerLinkFrame each{rig.server, rig.scene, rig.physics, editor};
        each.opening_busy = [&c] { return c.busy; };
        each.start_posing = [this] { ++posingsStarted; };
        HandleViewerLinkLine(link, each, json{{"op", "pose"}, {"name", "X"}, {"bones", TurnedArm(40.0f)}}.dump());
        EXPECT_FALSE(editor.posing) << c.what;
        EXPECT_EQ(posingsStarted, 0) << c.what;
        EXPECT_EQ(link.linked_armature, "") << c.what;
        EXPECT_NEAR(glm::angle(Local("LeftArm").rotation), 0.0f, 1e-6f) << c.what;
    }
}

TEST_F(ViewerLink, APoseAfterAnOpenInTheSameFrameIsDropped) {
    fs::create_directories(scratch.path / "models");
    // Declared outside the loop so that it stays true for the later frames. The pose is then
    // dropped whether its line arrives together with the open or a frame after it.
    bool loadPending = false;
    LivePeer peer(rig.port);
    peer.SendLine(json{{"op", "open"}, {"file", (scratch.path / "models" / "other.glb").string()}});
    peer.SendLine(json{{"op", "pose"}, {"name", "HeroRig"}, {"bones", TurnedArm(40.0f)}});
    for (int i = 0; i < 5; ++i) {
        ViewerLinkFrame frame = Frame();
        frame.open = [&](const fs::path& path) {
            opened.push_back(path);
            loadPending = true;
        };
        // Asked anew for each line: the open before it in the same frame has already raised the
        // flag by the time the pose is handled. A value read once at the start of the frame would
        // let the pose through to the old model.
        frame.opening_busy = [&] { return loadPending; };
        RunViewerLink(link, frame, 1.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_FALSE(pose.posing);
    EXPECT_EQ(link.linked_armature, "");
    EXPECT_NEAR(glm::angle(Local("LeftArm").rotation), 0.0f, 1e-6f);
}

TEST_F(ViewerLink, LinesThatArentMessagesAreIgnored) {
    // Beside text that isn't JSON, these cover valid JSON of the wrong shape: an array, a number
    // as op, no op, an op in capitals, and a pose whose name and bones have the wrong types. The
    // 5000 nested brackets test the depth of the parse.
    const std::string lines[] = {
        "not json", "[1,2,3]", R"({"op":5,"name":"X"})", R"({"name":"X"})", R"({"op":"POSE","name":"X"})",
        std::string(5000, '[') + std::string(5000, ']'), R"({"op":"pose","name":7,"bones":[1]})",
    };
    for (const std::string& line : lines) {
        ViewerLinkFrame frame = Frame();
        HandleViewerLinkLine(link, frame, line);
        // The message is cut to 40 characters because one of the lines is 10,000 long.
        EXPECT_EQ(link.linked_armature, "") << line.substr(0, 40);
        EXPECT_TRUE(opened.empty()) << line.substr(0, 40);
    }
    EXPECT_NEAR(glm::angle(Local("LeftArm").rotation), 0.0f, 1e-6f);
}

TEST_F(ViewerLink, AnOpenNamesTheArmatureAndOpensOnlyFilesItMayReach) {
    const fs::path models = scratch.path / "models", home = scratch.path / "home", elsewhere = scratch.path / "elsewhere";
    for (const fs::path& folder : {models, home, elsewhere}) fs::create_directories(folder);
    fs::create_directory_symlink(elsewhere, models / "link");
    // None of the listed files exists, so the rule is about where a path leads and not about what
    // is there. The ".." and "link" rows begin with the models folder yet end up in elsewhere, so
    // comparing the start of the text would wrongly let them in. A relative path is refused even
    // when it names the models folder.
    const struct {
        std::string file;
        bool opens;
    } cases[] = {
        {(models / "hero.glb").string(), true},
        {(models / "characters").string(), true},
        {(home / "Downloads" / "fox.fbx").string(), true},
        {(elsewhere / "fox.glb").string(), false},
        {(models / ".." / "elsewhere" / "fox.glb").string(), false},
        {(models / "link" / "fox.glb").string(), false},
        {"/etc/passwd", false},
        {"models/hero.glb", false},
    };
    for (const auto& c : cases) {
        opened.clear();
        ViewerLinkFrame frame = Frame();
        HandleViewerLinkLine(link, frame, json{{"op", "open"}, {"file", c.file}, {"armature", "Rig"}}.dump());
        // The armature is taken from a refused open as well; only the file is held back.
        EXPECT_EQ(link.linked_armature, "Rig") << c.file;
        ASSERT_EQ(opened.size(), c.opens ? 1u : 0u) << c.file;
        if (c.opens) {
            EXPECT_EQ(opened[0], fs::u8path(c.file));
        }
    }
    // A home that is the root of the file system doesn't open the whole disk.
    EXPECT_FALSE(LinkOpenAllowed("/etc/passwd", models, "/"));
    // With the root as home the models folder keeps working; it is the home rule alone that drops
    // out.
    EXPECT_TRUE(LinkOpenAllowed(models / "hero.glb", models, "/"));
    ViewerLinkFrame frame = Frame();
    HandleViewerLinkLine(link, frame, R"({"op":"open"})");
    EXPECT_EQ(link.linked_armature, "") << "an open without an armature clears it";
}

// Posing is switched on with no edit made, so the one message is due to the client's arrival. Five
// frames run at the same time, and a pose sent per frame would show up as five.
TEST_F(ViewerLink, ANewClientGetsTheCurrentPoseWhilePosing) {
    pose.posing = true;
    LivePeer peer(rig.port);
    peer.SendLine(R"({"op":"hello"})");
    Run(5.0);
    const std::vector<json> poses = Received(peer, "pose");
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0]["bones"], pose.PoseJson(rig.scene));
    EXPECT_EQ(poses[0]["name"], "");
    EXPECT_EQ(link.link_time, 5.0);
    EXPECT_EQ(link.last_pose_sent, 5.0);
}

TEST_F(ViewerLink, EditsWithinAThirtiethOfASecondMakeOneMessageWithTheLastPose) {
    // The hello is handled before posing starts, so no greeting pose is sent, and the pose message
    // without bones then starts posing. The peer's queue is therefore empty when the first edit is
    // made.
    LivePeer peer(rig.port);
    peer.SendLine(R"({"op":"hello"})");
    Run(0.5);
    peer.SendLine(json{{"op", "pose"}, {"name", "HeroRig"}});
    Run(1.0);
    ASSERT_TRUE(pose.posing);
    ASSERT_TRUE(Received(peer, "pose").empty()) << "a pose that came from the tool isn't sent back";
    const int arm = pose.FindBone("LeftArm");
    pose.TurnBone(rig.scene, arm, glm::vec3(0, 0, 1), 5.0f);
    // A single frame, a full second after the last activity: the first edit goes out at once and
    // starts the wait for the next one.
    Run(2.0, 1);
    ASSERT_EQ(Received(peer, "pose").size(), 1u);
    // The ten edits fall at 2.003 to 2.030, all before 2.0333 when the next message may go. They
    // are held back, and the frame at about 2.043 sends one message with the pose as it stands
    // then.
    for (int i = 1; i <= 10; ++i) {
        pose.TurnBone(rig.scene, arm, glm::vec3(0, 0, 1), 5.0f);
        Run(2.0 + 0.003 * i, 1);
    }
    EXPECT_TRUE(Received(peer, "pose").empty());
    Run(2.0 + 1.0 / 30.0 + 0.01, 1);
    const std::vector<json> last = Received(peer, "pose");
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]["bones"], pose.PoseJson(rig.scene));
    EXPECT_EQ(last[0]["name"], "HeroRig");
    // The received message is written out again and compared as text, which also ties the sent
    // line to ViewerPoseMessage.
    EXPECT_EQ(last[0].dump(), ViewerPoseMessage("HeroRig", pose.PoseJson(rig.scene)));
}

TEST_F(ViewerLink, TheLinkedScriptRunsOnceJustAfterTwoSecondsOfTheFirstConnection) {
    link.pose_linked_script = "pose;turn:LeftArm:0,0,1:30";
    // Time that passes without a connection doesn't count: the two seconds start at 20.0, when the
    // peer is first seen.
    Run(10.0);
    EXPECT_TRUE(scripts.empty()) << "no connection yet";
    LivePeer peer(rig.port);
    peer.SendLine(R"({"op":"hello"})");
    Run(20.0);
    const struct {
        // At 22.0 exactly two seconds have passed and nothing runs yet; the limit has to be
        // exceeded, as at 22.01. The step at 30.0 shows that it doesn't run again.
        double now;
        size_t runs;
    } steps[] = {{21.0, 0}, {22.0, 0}, {22.01, 1}, {30.0, 1}};
    for (const auto& step : steps) {
        Run(step.now, 1);
        EXPECT_EQ(scripts.size(), step.runs) << step.now;
    }
    EXPECT_EQ(scripts[0], "pose;turn:LeftArm:0,0,1:30");
    EXPECT_TRUE(link.pose_linked_script.empty());
}

TEST_F(ViewerLink, SendToBlenderSendsTheActionOrSaysBlenderIsntLinked) {
    EditClip walk;
    walk.name = "Walk";
    walk.duration = 0.5f;
    // Sends one request through a frame of its own. The flag must be cleared in the unlinked case
    // too, or the request would be tried again later.
    auto send = [&](const EditClip* clip, double now) {
        ViewerLinkFrame frame = Frame();
        frame.send_clip_requested = true;
        frame.clip = clip;
        frame.clip_fps = 24.0f;
        RunViewerLink(link, frame, now);
        EXPECT_FALSE(frame.send_clip_requested) << "the request is taken";
    };
    send(&walk, 1.0);
    EXPECT_EQ(clip_status, "Blender isn't linked.");

    LivePeer peer(rig.port);
    // An open without a file opens nothing but still names the armature, which the action below
    // carries as its name.
    peer.SendLine(json{{"op", "open"}, {"armature", "HeroRig"}});
    Run(2.0);
    send(&walk, 3.0);
    EXPECT_EQ(clip_status, "Sent \"Walk\" to Blender");
    const std::vector<json> actions = Received(peer, "action");
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0]["name"], "HeroRig");
    EXPECT_EQ(actions[0]["fps"], 24.0);
    EXPECT_EQ(actions[0]["clip"], ClipToJson(walk));
    EXPECT_EQ(actions[0]["rest"], pose.RestJson());
    // A null clip is allowed: the status then shows an empty name.
    send(nullptr, 4.0);
    EXPECT_EQ(clip_status, "Sent \"\" to Blender");
}

// nlohmann's json keeps object keys sorted, so "bones" comes before "name" and "op", and "r"
// before "t", whatever order they were written in.
TEST(ViewerLinkMessages, ThePoseLineIsCompactWithItsKeysInOrder) {
    const json bones = {{"Hips", {{"t", {0, 0.5, 0}}, {"r", {0, 0, 0, 1}}}}};
    EXPECT_EQ(ViewerPoseMessage("Rig", bones), R"({"bones":{"Hips":{"r":[0,0,0,1],"t":[0,0.5,0]}},"name":"Rig","op":"pose"})");
}

}  // namespace
}  // namespace kx
