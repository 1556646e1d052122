// The live link in a run of a level (tests/data/make_level_live_link.py): a client over loopback
// TCP sends the modelling tool's edits and checks the answers (live_link_client.py), while a
// --script test reads what the level shows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Process.h"
#include "platform/Sockets.h"

namespace {

namespace fs = std::filesystem;
using e2e::Result;

const char* const kWatch = R"lua(
local moved = false
function on_update(dt)
  local cube = find("RedCube")
  if cube and not moved then
    local p = cube.position
    if math.abs(p.x - 3) < 1e-3 and math.abs(p.y - 4) < 1e-3 and math.abs(p.z - 5) < 1e-3 then
      moved = true
      print("cube moved", p.x, p.y, p.z)
    end
  end
  if find("Pillar") == nil then
    print("pillar gone")
    quit()
  end
end
)lua";

class LiveLinkRun : public e2e::WindowedTest {
protected:
    LiveLinkRun() : WindowedTest("kx_livelink_") {}
};

TEST_F(LiveLinkRun, EditsFromTheToolShowInTheRunningLevel) {
    const kx::platform::SocketHandle probe = kx::platform::ListenOnLoopback(0, 1, nullptr);
    const int port = kx::platform::LocalPort(probe);
    kx::platform::CloseSocket(probe);
    ASSERT_GT(port, 0);
    e2e::Put(root_ / "work" / "watch.lua", kWatch);
    const fs::path client = fs::path(KX_SOURCE_DIR) / "tests" / "e2e" / "live_link_client.py";
    const fs::path said = root_ / "work" / "client.txt";
    // The client tries the port until the engine listens; it ends once it has checked everything.
    const std::string start = "cd " + e2e::Quote((root_ / "work").string()) + " && (timeout 900 python3 " +
                              e2e::Quote(client.string()) + " " + std::to_string(port) + " > client.txt 2>&1; echo $? > client.rc) &";
    ASSERT_EQ(std::system(start.c_str()), 0);
    const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/live_link.glb", "--opengl", "--script", "watch.lua",
                                  "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)},
                                 "KX_LIVE_LINK_PORT=" + std::to_string(port));
    for (int i = 0; i < 600 && !fs::exists(root_ / "work" / "client.rc"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string checks = e2e::Slurp(said);
    EXPECT_EQ(r.code, 0) << r.err << checks;
    EXPECT_TRUE(e2e::Has(r.err, "[Quillmoor] info  Live link listening on 127.0.0.1:" + std::to_string(port))) << r.err;
    EXPECT_EQ(e2e::Slurp(root_ / "work" / "client.rc"), "0\n") << checks;
    for (const char* check : {"the level line", "the ping's answer", "the material edit", "the mesh edit",
                              "the short mesh", "the cube's description", "the web page's connection closed",
                              "the pillar still there after the page", "the delete"})
        EXPECT_TRUE(e2e::Has(checks, std::string("ok: ") + check + "\n")) << check << "\n" << checks;
    EXPECT_TRUE(e2e::Has(r.err, "lua: cube moved  3")) << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "lua: pillar gone")) << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "Live link: not the add-on (POST / HTTP/1.1")) << r.err;
}

} // namespace
