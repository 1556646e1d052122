// The developer tools in the real engine, played from outside on a display of the test's own:
// the console drops down on the grave key and runs Lua with history and completion, a script
// file saved while the level runs reloads in place, F5 reloads every script, and a re-saved
// level loads again; the overlay shows in the window's top-left corner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Driven.h"
#include "platform/Sockets.h"

using e2e::Picture;
using e2e::Result;

namespace {

namespace fs = std::filesystem;

class DevToolsRun : public e2e::DrivenTest {
protected:
    DevToolsRun() : DrivenTest("kx_devtools_") {}

    // A copy of tests/data/level_scripts (made with make_level_scripts.py), whose door runs the
    // file scripts/door.lua.
    fs::path CopyLevel() const {
        const fs::path level = root_ / "level";
        fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_scripts", level, fs::copy_options::recursive);
        return level;
    }
};

const char* const kScript = R"lua(
local frame, probes = 0, 0
-- A global the console reaches (and completes) from the level's own scripts.
_G.zzprobe = function() probes = probes + 1; print("probe ran " .. probes) end
function on_update(dt)
  frame = frame + 1
  if frame == 20 then print("ready") end
end
)lua";

// A key tapped on the window (the interface sees it in the next frame however slow it is).
std::string Hold(const std::string& key) { return "key " + key + "\nsleep 0.3\n"; }

} // namespace

TEST_F(DevToolsRun, TheConsoleRunsLinesAndSavedFilesReloadInPlace) {
    const fs::path level = CopyLevel();
    const std::string door = (level / "scripts" / "door.lua").string();
    const std::string glb = (level / "level_scripts.glb").string();
    // Saving from the editor: the door's file gets an on_reload, the level file a new time.
    Write("save_door.sh", "printf '\\nfunction on_reload(self) print(\"door reloaded\") end\\n' >> '" + door + "'\n");
    Write("save_level.sh", "touch '" + glb + "'\n");
    const std::string steps =
        "wait ready\n"
        "shot overlay.png\n"
        "key grave\nsleep 1.5\n"
        "type --delay 40 print(1+1)\n" + Hold("Return") + "wait 2\n"
        "type --delay 40 zzpr\n" + Hold("Tab") + "type --delay 40 ()\n" + Hold("Return") + "wait probe ran 1\n" +
        Hold("Up") + Hold("Return") + "wait probe ran 2\n"
        "type --delay 40 pla\n" + Hold("Tab") + "sleep 0.5\nshot console.png\n" + Hold("Return") +
        "exec --sync sh save_door.sh\n"
        "wait door reloaded\n"
        "key F5\nlog Reloaded 2 scripts: \n"
        "exec --sync sh save_level.sh\n"
        "log Reloaded level_scripts\n"
        "type --delay 40 quit()\n" + Hold("Return");
    const Result r = Drive(glb, kScript, steps, 150, {});
    ASSERT_EQ(r.code, 0) << r.err << log_;
    EXPECT_NE(log_.find("lua: 2\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("lua: probe ran 2"), std::string::npos);   // Up brought the completed line back
    EXPECT_NE(log_.find("[Quillmoor] info  Reloaded 1 script: Door (door.lua)"), std::string::npos) << log_;
    EXPECT_NE(log_.find("[Quillmoor] info  Reloaded 2 scripts: "), std::string::npos) << log_;
    EXPECT_NE(log_.find("[Quillmoor] info  Reloaded level_scripts"), std::string::npos) << log_;

    // The statistics overlay's dark box in the top-left corner over the light sky, and the
    // console over the top of the window.
    const Picture overlay = Shot("overlay.png"), console = Shot("console.png");
    ASSERT_FALSE(overlay.rgb.empty() || console.rgb.empty());
    const auto dark = [](int r, int g, int b) { return r < 130 && g < 130 && b < 140; };
    EXPECT_GT(overlay.Count(12, 200, 12, 60, dark), 4000);
    EXPECT_LT(overlay.Count(450, 630, 12, 60, dark), 100);
    EXPECT_GT(console.Count(0, 640, 0, 140, dark), 30000);
}

namespace {

// A crash report left by an earlier run in the user folder's "crashes" (a --script run's user
// folder is "Quillmoor Tests").
class CrashOfferRun : public e2e::DrivenTest {
protected:
    CrashOfferRun() : DrivenTest("kx_crashoffer_") {}

    fs::path Crashes() const { return root_ / "home" / "user" / "Quillmoor Tests" / "crashes"; }
    void PlaceReport() const {
        fs::create_directories(Crashes());
        std::ofstream(Crashes() / "crash-20261226-101500-4242.txt", std::ios::binary)
            << "Quillmoor crash report\ncrash: Segmentation fault at 0x0\nframes:\nframe 0 quillmoor+0x42 kx::Frame\n";
        std::ofstream(Crashes() / "crash-20261226-101500-4242.log", std::ios::binary) << std::string(4096, 'l');
    }
    std::string Level() const { return std::string(KX_TEST_DATA_DIR) + "/level.glb"; }
};

const char* const kOfferScript = R"lua(
local frame = 0
function on_update(dt)
  frame = frame + 1
  if frame == 20 then print("ready") end
end
)lua";

} // namespace

// The offer's buttons in the 640 by 360 window for the report PlaceReport writes.
std::string ClickAt(int x, int y) {
    return "search --onlyvisible --name Quillmoor mousemove --window %1 " + std::to_string(x) + " " +
           std::to_string(y) + "\nsleep 0.5\nclick 1\n";
}
const std::string kClickSend = ClickAt(85, 302);
const std::string kClickDontSend = ClickAt(184, 302);
// The console ends the run once the offer is gone.
const char* const kQuit = "sleep 1\nkey grave\nsleep 1.5\ntype --delay 40 quit()\nkey Return\n";

TEST_F(CrashOfferRun, DontSendMarksTheReportAndTheNextRunOffersNothing) {
    PlaceReport();
    const std::vector<std::string> offer{"--crash-offer", "--crash-report-url", "http://127.0.0.1:9/crash"};
    Result r = Drive(Level(), kOfferScript, std::string("wait ready\nsleep 1\nshot offer.png\n") + kClickDontSend + kQuit,
                     150, offer);
    ASSERT_EQ(r.code, 0) << r.err << log_;
    EXPECT_NE(log_.find("[Quillmoor] info  Crash report from the last run: Segmentation fault at 0x0, in "
                        "quillmoor+0x42 kx::Frame"),
              std::string::npos);
    EXPECT_NE(log_.find("[Quillmoor] info  Crash report not sent (the player said no)"), std::string::npos) << log_;
    EXPECT_TRUE(fs::exists(Crashes() / "crash-20261226-101500-4242.declined"));

    // The offer in the middle of the window: its title bar's blue and its dark body on both
    // sides of the centre.
    const Picture shot = Shot("offer.png");
    ASSERT_FALSE(shot.rgb.empty());
    const auto body = [](int r, int g, int b) { return r < 60 && g < 60 && b < 60; };
    EXPECT_GT(shot.Count(60, 300, 100, 260, body), 10000);
    EXPECT_GT(shot.Count(340, 580, 100, 260, body), 10000);

    // The next run offers nothing.
    r = Drive(Level(), kOfferScript, std::string("wait ready\n") + kQuit, 150, offer);
    ASSERT_EQ(r.code, 0) << r.err << log_;
    EXPECT_EQ(log_.find("Crash report from the last run"), std::string::npos) << log_;
}

TEST_F(CrashOfferRun, SendTheReportPostsTheBundleToTheReceiver) {
    PlaceReport();
    // A receiver on a free loopback port: it keeps the one body it gets and thanks the sender.
    const kx::platform::SocketHandle probe = kx::platform::ListenOnLoopback(0, 1, nullptr);
    const int port = kx::platform::LocalPort(probe);
    kx::platform::CloseSocket(probe);
    Write("receiver.py", R"py(
import http.server, sys
class Receiver(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        open("received.bin", "wb").write(body)
        open("received.type", "w").write(self.headers["Content-Type"])
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"thanks")
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Receiver).handle_request()
)py");
    const std::string start = "exec python3 receiver.py " + std::to_string(port) + "\nsleep 1\n";
    const Result r = Drive(Level(), kOfferScript, start + "wait ready\nsleep 1\n" + kClickSend + "sleep 3\nshot told.png\n" +
                           ClickAt(55, 204) + kQuit,
                           150, {"--crash-offer", "--crash-report-url", "http://127.0.0.1:" + std::to_string(port) + "/crash"});
    ASSERT_EQ(r.code, 0) << r.err << log_;
    EXPECT_NE(log_.find("[Quillmoor] info  Crash report sent: thanks"), std::string::npos) << log_;
    EXPECT_TRUE(fs::exists(Crashes() / "crash-20261226-101500-4242.sent"));
    const std::string bundle = e2e::Slurp(Work() / "received.bin");
    EXPECT_EQ(bundle.rfind("QMCR1\n{\"files\":[{\"name\":\"crash-20261226-101500-4242.txt\"", 0), 0u) << bundle.substr(0, 200);
    EXPECT_NE(bundle.find("crash: Segmentation fault at 0x0\n"), std::string::npos);
    EXPECT_EQ(e2e::Slurp(Work() / "received.type"), "application/octet-stream");
    // What the window said: "Sent. Thank you..." over a smaller dark window with "Close".
    const Picture told = Shot("told.png");
    ASSERT_FALSE(told.rgb.empty());
    const auto body = [](int r, int g, int b) { return r < 60 && g < 60 && b < 60; };
    EXPECT_GT(told.Count(80, 600, 165, 220, body), 10000);
    EXPECT_LT(told.Count(80, 600, 240, 330, body), 1000);
}

TEST_F(CrashOfferRun, AnUploadThatFailsIsToldAndMarkedDeclined) {
    PlaceReport();
    // Nothing listens on the port: the upload fails at once; the script ends the run after a while.
    const kx::platform::SocketHandle probe = kx::platform::ListenOnLoopback(0, 1, nullptr);
    const int port = kx::platform::LocalPort(probe);
    kx::platform::CloseSocket(probe);
    const char* const script = R"lua(
local frame, clock = 0, 0
function on_update(dt)
  frame, clock = frame + 1, clock + dt
  if frame == 20 then print("ready") end
  if clock > 12 then quit() end
end
)lua";
    const Result r = Drive(Level(), script, "wait ready\nsleep 1\n" + kClickSend + "sleep 3\nshot failed.png\n", 150,
                           {"--crash-offer", "--crash-report-url", "http://127.0.0.1:" + std::to_string(port) + "/crash"});
    ASSERT_EQ(r.code, 0) << r.err << log_;
    EXPECT_NE(log_.find("[Quillmoor] info  Crash report not sent: "), std::string::npos) << log_;
    EXPECT_TRUE(fs::exists(Crashes() / "crash-20261226-101500-4242.declined"));
    EXPECT_FALSE(fs::exists(Crashes() / "crash-20261226-101500-4242.sent"));
}
