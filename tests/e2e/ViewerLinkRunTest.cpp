// The model viewer's live link in the real executable: a stand-in for the modelling tool
// (viewer_link_client.py) gets the pose of the Blender-made humanoid, poses it, gets the pose
// back, and has the viewer open another model while a file outside its reach is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Process.h"
#include "platform/Sockets.h"

namespace {

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

fs::path HeroFixture() {
    const char* fresh = std::getenv("KX_POSE_MODEL");
    return fresh && *fresh ? fs::path(fresh) : fs::path(KX_TEST_DATA_DIR) / "pose" / "hero.glb";
}

class ViewerLinkRun : public e2e::WindowedTest {
protected:
    ViewerLinkRun() : WindowedTest("kx_viewer_link_") {}
    fs::path Models() const { return root_ / "work" / "models"; }
};

TEST_F(ViewerLinkRun, TheToolPosesTheOpenModelGetsItsPoseBackAndOpensAnother) {
    const kx::platform::SocketHandle probe = kx::platform::ListenOnLoopback(0, 1, nullptr);
    const int port = kx::platform::LocalPort(probe);
    kx::platform::CloseSocket(probe);
    ASSERT_GT(port, 0);
    fs::create_directories(Models() / "more");
    fs::copy_file(HeroFixture(), Models() / "hero.glb");
    fs::copy_file(HeroFixture(), Models() / "more" / "villain.glb");
    const fs::path outside = root_ / "outside.glb";
    fs::copy_file(HeroFixture(), outside);

    // The viewer goes on until its window is closed: once the tool is done and the viewer has
    // opened the model the tool asked for, its window is closed as its user would close it.
    const fs::path e2e_dir = fs::path(KX_SOURCE_DIR) / "tests" / "e2e";
    const fs::path villain = Models() / "more" / "villain.glb";
    const std::string start = "cd " + e2e::Quote((root_ / "work").string()) + " && (timeout 900 python3 " +
                              e2e::Quote((e2e_dir / "viewer_link_client.py").string()) + " " + std::to_string(port) + " " +
                              e2e::Quote(villain.string()) + " " + e2e::Quote(outside.string()) +
                              " > client.txt 2>&1; echo $? > client.rc; python3 " + e2e::Quote((e2e_dir / "close_window.py").string()) +
                              " 60 " + e2e::Quote((Models() / "hero.glb").string()) + " " + e2e::Quote((root_ / "err.txt").string()) +
                              " " + e2e::Quote("Loaded " + villain.string()) + " > close.txt 2>&1) &";
    ASSERT_EQ(std::system(start.c_str()), 0);
    const Result r = RunWindowed({"--viewer", (Models() / "hero.glb").string(), "--opengl", "--timeout", e2e::TimeoutFor(12)},
                                 "KX_LIVE_LINK_PORT=" + std::to_string(port) + " KX_VIEWER_POSE=pose " +
                                     e2e::Quote("KX_VIEWER_POSE_LINKED=turn:LeftArm:0,0,1:30"));
    for (int i = 0; i < 600 && !fs::exists(root_ / "work" / "client.rc"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string checks = e2e::Slurp(root_ / "work" / "client.txt");
    const std::string log = r.out + r.err;
    EXPECT_EQ(r.code, 0) << log << checks;
    EXPECT_EQ(e2e::Slurp(root_ / "work" / "client.rc"), "0\n") << checks;
    for (const char* check : {"the viewer's pose on connecting", "the pose line is compact with its keys in order",
                              "the pose back names the tool's armature", "the tool's forearm is in the pose back",
                              "the viewer's arm edit is in the pose back"})
        EXPECT_TRUE(Has(checks, std::string("ok: ") + check + "\n")) << check << "\n" << checks;
    EXPECT_TRUE(Has(log, "Pose test: turned LeftArm")) << "the linked script ran" << log;
    EXPECT_TRUE(Has(log, "Live link: won't open " + outside.string())) << log;
    EXPECT_FALSE(Has(log, "Loaded " + outside.string())) << log;
    EXPECT_TRUE(Has(log, "Loaded " + villain.string())) << "the open edit opened the model" << log;
}

}  // namespace
