// The live link in a run of a level (tests/data/make_level_live_link.py): a client over loopback
// TCP sends the modelling tool's edits and checks the answers (live_link_client.py), while a
// --script test reads what the level shows. A second run sends whole objects into a dark room
// (tests/data/make_level_live_objects.py, live_objects_client.py). A third edits the crate of a
// streamed cell of a level the test writes, walks the player away until the cell unloads and back
// until it loads, and finds the edit made again (live_stream_client.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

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

// The crate is held from the first frame. The dark room's picture is taken once, then, when the
// new lamp has come, its picture with the lamp, and the crate's handle, mass and script checked.
const char* const kWatchObjects = R"lua(
local frames, crate, lamp_frame, ticks = 0, nil, nil, nil
local right = {x = 0.55, y = 0.35, w = 0.4, h = 0.5}
local function picture(name, then_)
  capture{path = "live/" .. name .. ".png", width = 320, on_done = function(path)
    local s = image_stats(path, right)
    print(string.format("%s %.4f", name, s and s.luma or -1))
    if then_ then then_() end
  end}
end
function on_update(dt)
  frames = frames + 1
  if frames == 1 then crate = find("Crate") end
  if frames == 20 then picture("before") end
  if lamp_frame == nil and find("Lamp2") ~= nil then
    lamp_frame = frames
    ticks = game.crate_ticks or 0
  end
  if lamp_frame ~= nil and frames == lamp_frame + 20 then
    print(string.format("crate %s %s %.1f %s", tostring(crate.valid), tostring(crate == find("Crate")), crate.mass,
                        tostring((game.crate_ticks or 0) > ticks)))
    local parent = find("Lamp2").parent
    print("lamp under " .. (parent and parent.name or "none"))
    picture("after", quit)
  end
end
)lua";

// The player waits for the tool's first signal (Signal raised 10 m), walks west 2 m a frame until
// the crate's cell has gone, walks back to the start and stays until the second (20 m).
const char* const kWalkAwayAndBack = R"lua(
local frames, phase, x = 0, "wait", 10
local function signal() local s = find("Signal"); return s and s.position.z or 0 end
local function walk(to)
  x = to > x and math.min(x + 2, to) or math.max(x - 2, to)
  teleport(player, vec3(x, 10, 1))
end
function on_update(dt)
  frames = frames + 1
  local loaded = streaming_settings().loaded
  if phase == "wait" then
    if frames == 2 then print("start loaded", loaded) end
    if signal() > 5 then phase = "away" end
  elseif phase == "away" then
    walk(-400)
    if (loaded == 0 and find("Crate") == nil) or x <= -400 then
      print(string.format("cell gone %d at %d", loaded, x))
      phase = "back"
    end
  elseif phase == "back" then
    walk(10)
    if x == 10 and loaded == 1 and find("Crate") ~= nil then
      print("cell back", loaded)
      phase = "stay"
    end
  elseif phase == "stay" and signal() > 15 then
    local crate = find("Crate")
    print(string.format("crate back %s %.1f", tostring(crate ~= nil), crate and crate.mass or -1))
    quit()
  end
end
)lua";

// The cube's place at the first frame and when the pillar has gone; a NaN on the way is told.
const char* const kWatchCube = R"lua(
local frames, told = 0, false
local function at(p) return string.format("%.3f %.3f %.3f", p.x, p.y, p.z) end
function on_update(dt)
  frames = frames + 1
  local cube = find("RedCube")
  local p = cube.position
  if frames == 1 then print("cube starts at " .. at(p)) end
  if (p.x ~= p.x or p.y ~= p.y or p.z ~= p.z) and not told then
    told = true
    print("cube NaN")
  end
  if find("Pillar") == nil then
    print("cube ends at " .. at(p))
    quit()
  end
end
)lua";

// The witness of the floods: the frames drawn in each of the tool's phases (told by the pillar's
// height, 10 m a phase) and how far the memory rose above the first frame's.
const char* const kWitness = R"lua(
local frames, phase, start, most = 0, 0, nil, 0
function on_update(dt)
  local m = perf_stats()
  if start == nil then
    start = m.memory_mb
    print(string.format("start memory %.0f", start))
  end
  frames = frames + 1
  most = math.max(most, m.memory_mb)
  local pillar = find("Pillar")
  local now = math.floor(pillar.position.z / 10)
  if now ~= phase then
    print(string.format("witness phase %d frames %d most %.0f peak %.0f", phase, frames, most - start,
                        m.peak_memory_mb - start))
    phase, frames, most = now, 0, m.memory_mb
    if phase == 9 then quit() end
  end
end
)lua";

class LiveLinkRun : public e2e::WindowedTest {
protected:
    LiveLinkRun() : WindowedTest("kx_livelink_") {}

    static int FreePort() {
        const kx::platform::SocketHandle probe = kx::platform::ListenOnLoopback(0, 1, nullptr);
        const int port = kx::platform::LocalPort(probe);
        kx::platform::CloseSocket(probe);
        return port;
    }
    // Starts the client in the background; it writes client.txt and, when it ends, client.rc.
    void StartClient(const char* script, const std::string& args) const {
        const fs::path client = fs::path(KX_SOURCE_DIR) / "tests" / "e2e" / script;
        const std::string start = "cd " + e2e::Quote((root_ / "work").string()) + " && (timeout 900 python3 " +
                                  e2e::Quote(client.string()) + " " + args + " > client.txt 2>&1; echo $? > client.rc) &";
        ASSERT_EQ(std::system(start.c_str()), 0);
    }
    void WaitForClient() const {
        for (int i = 0; i < 600 && !fs::exists(root_ / "work" / "client.rc"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A streamed level: a 400 m ground, the player's start and the empty Signal in the level, and
    // one cell (0..64 m square, 10 m load distance) holding the 12-triangle Crate.
    void WriteStreamedLevel() const {
        using nlohmann::json;
        const fs::path dir = root_ / "work";
        const float cube[24] = {-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
                                -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f};
        const uint16_t cubeIndices[36] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                                          1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
        const float ground[12] = {-200, 0, -200, -200, 0, 200, 200, 0, 200, 200, 0, -200};
        const uint16_t groundIndices[6] = {0, 1, 2, 0, 2, 3};
        std::string bin;
        for (const auto& [bytes, size] : {std::pair<const void*, size_t>{cube, sizeof cube}, {cubeIndices, sizeof cubeIndices},
                                          {ground, sizeof ground}, {groundIndices, sizeof groundIndices}})
            bin.append(static_cast<const char*>(bytes), size);
        e2e::Put(dir / "shapes.bin", bin);
        const auto document = [](const json& nodes, const json& scene_extras) {
            json doc;
            doc["asset"] = {{"version", "2.0"}};
            doc["buffers"] = json::array({{{"byteLength", 228}, {"uri", "shapes.bin"}}});
            doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 96}},
                                              {{"buffer", 0}, {"byteOffset", 96}, {"byteLength", 72}},
                                              {{"buffer", 0}, {"byteOffset", 168}, {"byteLength", 48}},
                                              {{"buffer", 0}, {"byteOffset", 216}, {"byteLength", 12}}});
            doc["accessors"] = json::array(
                {{{"bufferView", 0}, {"componentType", 5126}, {"count", 8}, {"type", "VEC3"},
                  {"min", {-0.5, -0.5, -0.5}}, {"max", {0.5, 0.5, 0.5}}},
                 {{"bufferView", 1}, {"componentType", 5123}, {"count", 36}, {"type", "SCALAR"}},
                 {{"bufferView", 2}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"},
                  {"min", {-200, 0, -200}}, {"max", {200, 0, 200}}},
                 {{"bufferView", 3}, {"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}});
            doc["meshes"] = json::array({{{"primitives", json::array({{{"attributes", {{"POSITION", 0}}}, {"indices", 1}}})}},
                                         {{"primitives", json::array({{{"attributes", {{"POSITION", 2}}}, {"indices", 3}}})}}});
            doc["nodes"] = nodes;
            json roots = json::array();
            for (size_t i = 0; i < nodes.size(); ++i) roots.push_back(i);
            doc["scenes"] = json::array({{{"nodes", roots}}});
            if (!scene_extras.is_null()) doc["scenes"][0]["extras"] = scene_extras;
            doc["scene"] = 0;
            return doc.dump();
        };
        // glTF's axes: y up, the level's (x, y, z) at (x, z, -y).
        const json cells = json::array({{{"file", "cell_crate.gltf"}, {"min", {0, 0, -1}}, {"max", {64, 64, 5}}}});
        e2e::Put(dir / "level.gltf",
                 document(json::array({{{"name", "Ground"}, {"mesh", 1}},
                                       {{"name", "Start"}, {"translation", {10, 0.1, -10}}, {"extras", {{"kx_player_start", true}}}},
                                       {{"name", "Signal"}, {"translation", {0, 0, 0}}}}),
                          json{{"kx_stream", {{"distance", 10}, {"cell", 64}, {"cells", cells}}}}));
        e2e::Put(dir / "cell_crate.gltf",
                 document(json::array({{{"name", "Crate"}, {"mesh", 0}, {"translation", {30, 0.5, -30}}}}), nullptr));
    }
    // The live-link level in a folder of the run's own, so that what an edit writes beside it
    // lands in the scratch folder.
    std::string LevelInOwnFolder() const {
        const fs::path folder = root_ / "work" / "level";
        fs::create_directories(folder);
        fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "live_link.glb", folder / "live_link.glb");
        return (folder / "live_link.glb").string();
    }
    // The number after `key` on the line that starts with `prefix`; -1 when there is none.
    static double NumberAfter(const std::string& text, const std::string& prefix, const std::string& key) {
        const size_t line = text.find(prefix);
        if (line == std::string::npos) return -1;
        const size_t at = text.find(" " + key + " ", line);
        if (at == std::string::npos || at > text.find('\n', line)) return -1;
        return std::stod(text.substr(at + key.size() + 2));
    }
    static float Luma(const std::string& log, const std::string& label) {
        const size_t at = log.find("lua: " + label + " ");
        return at == std::string::npos ? -1.0f : std::stof(log.substr(at + 6 + label.size()));
    }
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

TEST_F(LiveLinkRun, WholeObjectsFromTheToolReplaceAndJoinTheRunningLevel) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    e2e::Put(root_ / "work" / "watch.lua", kWatchObjects);
    // The tool's export folder, inside the run's user folder: an objects edit may write there.
    const fs::path exportFolder = root_ / "home" / "user" / "Quillmoor Tests" / "export";
    fs::create_directories(exportFolder);
    StartClient("live_objects_client.py", std::to_string(port) + " " + e2e::Quote(KX_TEST_DATA_DIR) + " " +
                                              e2e::Quote((root_ / "home").string()) + " " +
                                              e2e::Quote(exportFolder.string()));
    const Result r = RunWindowed({std::string(KX_TEST_DATA_DIR) + "/live_objects.glb", "--opengl", "--script", "watch.lua",
                                  "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)},
                                 "KX_LIVE_LINK_PORT=" + std::to_string(port));
    WaitForClient();
    const std::string checks = e2e::Slurp(root_ / "work" / "client.txt");
    EXPECT_EQ(r.code, 0) << r.err << checks;
    EXPECT_EQ(e2e::Slurp(root_ / "work" / "client.rc"), "0\n") << checks;
    for (const char* check : {"the crate as the level has it", "the crate re-exported as a sphere",
                              "the crate's mesh is the sphere", "the crate keeps its body and material", "the sent file is gone",
                              "the dark room's picture", "the new lamp", "the lamp shines"})
        EXPECT_TRUE(e2e::Has(checks, std::string("ok: ") + check + "\n")) << check << "\n" << checks;
    EXPECT_TRUE(e2e::Has(r.err, "lua: crate true true 5.0 true")) << "the same entity, its body and its script" << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "lua: lamp under Room")) << r.err;
    const float before = Luma(r.err, "before");
    const float after = Luma(r.err, "after");
    EXPECT_GE(before, 0.0f) << r.err;
    EXPECT_GT(after, before + 0.05f) << "the new lamp lights the room: " << before << " then " << after;
}

// The edit of a streamed cell's object is kept for the cell: when the player has walked away (the
// cell and its crate go) and back (the cell's file loads the cube again), the crate is the sphere.
TEST_F(LiveLinkRun, AnEditOfAStreamedCellsObjectIsMadeAgainWhenTheCellStreamsBackIn) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    WriteStreamedLevel();
    e2e::Put(root_ / "work" / "walk.lua", kWalkAwayAndBack);
    fs::create_directories(root_ / "work" / "export");
    StartClient("live_stream_client.py", std::to_string(port) + " " + e2e::Quote(KX_TEST_DATA_DIR) + " " +
                                             e2e::Quote((root_ / "work" / "export").string()));
    const Result r = RunWindowed({(root_ / "work" / "level.gltf").string(), "--opengl", "--script", "walk.lua",
                                  "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)},
                                 "KX_LIVE_LINK_PORT=" + std::to_string(port));
    WaitForClient();
    const std::string checks = e2e::Slurp(root_ / "work" / "client.txt");
    EXPECT_EQ(r.code, 0) << r.err << checks;
    EXPECT_EQ(e2e::Slurp(root_ / "work" / "client.rc"), "0\n") << checks;
    for (const char* check : {"the streamed crate as its cell has it", "the crate re-exported as a sphere",
                              "the crate's mesh is the sphere", "nothing replayed yet", "the sent file is gone",
                              "the crate goes with its cell",
                              "the reloaded crate is the sphere again", "the edit was made again", "its body came with it"})
        EXPECT_TRUE(e2e::Has(checks, std::string("ok: ") + check + "\n")) << check << "\n" << checks;
    EXPECT_TRUE(e2e::Has(r.err, "lua: start loaded  1\n")) << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "lua: cell gone 0 at ")) << r.err;
    EXPECT_FALSE(e2e::Has(r.err, "lua: cell gone 0 at -400")) << "the cell went before the walk's end\n" << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "lua: cell back  1\n")) << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "lua: crate back true 5.0")) << "the re-export's 5 kg body on the reloaded crate\n" << r.err;
}

// A local process that isn't the add-on: lines nested 200,000 deep (refused, unanswered), a
// 1e308 transform (dropped with its warning: the cube stays), a `dir` outside the level's and the
// user folder (nothing is written there), a .glb without objects (the answer names the lights).
TEST_F(LiveLinkRun, HostileLinesAreRefusedOrAnsweredAndTheGameGoesOn) {
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string level = LevelInOwnFolder();
    e2e::Put(root_ / "work" / "watch.lua", kWatchCube);
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside);
    StartClient("live_hostile_client.py", std::to_string(port) + " lines " + e2e::Quote(KX_TEST_DATA_DIR) + " " +
                                              e2e::Quote(outside.string()));
    const Result r = RunWindowed({level, "--opengl", "--script", "watch.lua", "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)},
                                 "KX_LIVE_LINK_PORT=" + std::to_string(port));
    WaitForClient();
    const std::string checks = e2e::Slurp(root_ / "work" / "client.txt");
    EXPECT_EQ(r.code, 0) << r.err << checks;
    EXPECT_EQ(e2e::Slurp(root_ / "work" / "client.rc"), "0\n") << checks;
    for (const char* check : {"a deep ping is refused and the next one answered", "a refused mesh's seq is copied only when small",
                              "a long seq isn't echoed", "the engine goes on after a 1e308 transform",
                              "the objects edit is made elsewhere", "nothing was written where dir points",
                              "a .glb without objects names the lights option", "the delete ends the run"})
        EXPECT_TRUE(e2e::Has(checks, std::string("ok: ") + check + "\n")) << check << "\n" << checks;
    EXPECT_EQ(e2e::Count(r.err, "Live link: a line nested deeper than 64 levels - dropped"), 2u) << r.err;
    EXPECT_EQ(e2e::Count(r.err, "Live link: the transform edit of RedCube has a matrix that isn't a finite number - dropped"), 1u)
        << r.err;
    EXPECT_TRUE(e2e::Has(r.err, "is outside the level's folder and the user folder - another is used")) << r.err;
    EXPECT_FALSE(e2e::Has(r.err, "lua: cube NaN")) << r.err;
    const size_t starts = r.err.find("lua: cube starts at ");
    const size_t ends = r.err.find("lua: cube ends at ");
    ASSERT_NE(starts, std::string::npos) << r.err;
    ASSERT_NE(ends, std::string::npos) << r.err;
    const auto rest = [&](size_t at) { return r.err.substr(at, r.err.find('\n', at) - at); };
    EXPECT_EQ(rest(starts + 20), rest(ends + 18)) << "the cube stays where it was";
    EXPECT_TRUE(fs::is_empty(outside));
}

// Floods from a local process: 20,000 levels of detail on a 7,000-triangle mesh, six 100 MB lines
// of an op nobody takes and transform lines from seven connections for 8 s. The level's script
// keeps drawing frames through each, and the memory stays within what the link may hold above the
// first frame's: each connection's 128 MiB read ahead of the frame, and 256 MiB for the frame's
// own copies (the floods of seven connections fill their read-ahead to its cap).
TEST_F(LiveLinkRun, FloodsLeaveTheGameDrawingFramesWithinItsMemory) {
    constexpr double kPeakMegabytes = 7 * 128.0 + 256.0;
    const int port = FreePort();
    ASSERT_GT(port, 0);
    const std::string level = LevelInOwnFolder();
    e2e::Put(root_ / "work" / "witness.lua", kWitness);
    StartClient("live_hostile_client.py", std::to_string(port) + " floods");
    // A small window draws frames often enough that the tool's bytes, taken once a frame, come in
    // within the test's time.
    const Result r = RunWindowed({level, "--opengl", "--size", "320", "180", "--script", "witness.lua", "--timeout",
                                  e2e::TimeoutFor(90)},
                                 "KX_LIVE_LINK_PORT=" + std::to_string(port), e2e::WaitForRun(90));
    WaitForClient();
    const std::string checks = e2e::Slurp(root_ / "work" / "client.txt");
    EXPECT_EQ(r.code, 0) << r.err << checks;
    EXPECT_EQ(e2e::Slurp(root_ / "work" / "client.rc"), "0\n") << checks;
    for (const char* check : {"20,000 levels of detail are cut to 8", "six 100 MB lines of an unknown op are read and dropped",
                              "the flood's sender is answered after it"})
        EXPECT_TRUE(e2e::Has(checks, std::string("ok: ") + check + "\n")) << check << "\n" << checks;
    EXPECT_TRUE(e2e::Has(r.err, "Live link: a mesh edit asks for 20000 levels of detail - the first 8 are built")) << r.err;
    const double quietRate = NumberAfter(r.err, "lua: witness phase 1 ", "frames") / NumberAfter(checks, "phase 1 ", "seconds");
    EXPECT_GT(quietRate, 0.0) << r.err << checks;
    for (int phase = 2; phase <= 5; ++phase) {
        SCOPED_TRACE("phase " + std::to_string(phase));
        const std::string witness = "lua: witness phase " + std::to_string(phase) + " ";
        const double frames = NumberAfter(r.err, witness, "frames");
        const double seconds = NumberAfter(checks, "phase " + std::to_string(phase) + " ", "seconds");
        ASSERT_GT(seconds, 0.0) << checks;
        std::printf("phase %d: %.0f frames in %.1f s (quiet: %.1f a second), memory up to +%.0f MB, peak +%.0f MB\n", phase,
                    frames, seconds, quietRate, NumberAfter(r.err, witness, "most"), NumberAfter(r.err, witness, "peak"));
        // Frames go on being drawn: a fifth of the quiet rate, as the senders take cores too; a
        // twentieth while 100 MB lines come, each parsed within one frame.
        EXPECT_GT(frames / seconds, std::max(2.0, quietRate / (phase == 3 ? 20 : 5))) << r.err;
        EXPECT_LT(NumberAfter(r.err, witness, "peak"), kPeakMegabytes) << r.err;
    }
}

} // namespace
