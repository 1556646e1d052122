// A level of two rooms, A and B, joined by a doorway the test writes: a headless run's script
// reads the rooms (which room holds a point, what the camera in A sees through the doorway open
// and shut), and windowed runs on both renderers look through the doorway at a red panel in B,
// drawn while the doorway is open and not drawn while it is shut. A room in a streamed cell comes
// and goes with its cell. The Blender-made house (tests/data/make_level_rooms.py) joins its rooms
// through an empty turned upright in the doorway, and shutting its door keeps the camera's room:
// its floor, roof and walls span both rooms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Pictures.h"
#include "Process.h"

using e2e::Has;
using e2e::Result;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// Room A: z from -4 to 4; room B: z from -12 to -4 (engine axes, y up); the doorway (1.2 x 2.2 m)
// in the wall between them at z = -4; a red panel 2 m wide in B at z = -10, facing A.
void WriteLevel(const fs::path& dir) {
    // The folder has to exist first: an ofstream doesn't create folders, and a failed open here
    // would go unnoticed.
    fs::create_directories(dir);
    // The 12 position floats come first and the 12 normal floats after them, 48 bytes each, as the
    // first two buffer views below expect. The normals point along +z, towards room A.
    const float quad[] = {
        -1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 2.5f, 0.0f, -1.0f, 2.5f, 0.0f,  // positions
        0.0f,  0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f,  0.0f, 1.0f,  // normals
    };
    // Both triangles run counter-clockwise seen from +z, so the panel's front is the side that the
    // camera in A sees. The six indices take 12 bytes and start at byte 96, after the floats.
    const unsigned short indices[] = {0, 1, 2, 0, 2, 3};
    // The length is passed because the bytes contain zeros, at which a plain C string would end.
    std::string bin(reinterpret_cast<const char*>(quad), sizeof quad);
    bin.append(reinterpret_cast<const char*>(indices), sizeof indices);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the game opens it.
    std::ofstream(dir / "quad.bin", std::ios::binary) << bin;
    json doc;
    doc["asset"] = {{"version", "2.0"}};
    doc["buffers"] = json::array({{{"byteLength", bin.size()}, {"uri", "quad.bin"}}});
    doc["bufferViews"] = json::array({{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 48}},
                                      {{"buffer", 0}, {"byteOffset", 48}, {"byteLength", 48}},
                                      {{"buffer", 0}, {"byteOffset", 96}, {"byteLength", 12}}});
    // glTF requires min and max on the positions. They repeat the quad's extent (x -1 to 1, y 0.5
    // to 2.5, z 0) and have to change with it.
    doc["accessors"] = json::array(
        {{{"bufferView", 0}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"}, {"min", {-1, 0.5, 0}},
          {"max", {1, 2.5, 0}}},
         {{"bufferView", 1}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"}},
         {{"bufferView", 2}, {"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}});
    // The emission keeps the panel red though the level has no lamp; the picture test counts its
    // red pixels.
    doc["materials"] = json::array({{{"name", "Red"},
                                     {"pbrMetallicRoughness", {{"baseColorFactor", {1, 0, 0, 1}}, {"metallicFactor", 0}}},
                                     {"emissiveFactor", {1, 0, 0}}}});
    doc["meshes"] = json::array(
        {{{"primitives", json::array({{{"attributes", {{"POSITION", 0}, {"NORMAL", 1}}}, {"indices", 2},
                                        {"material", 0}}})}}});
    // A marker's scale is half its size. Room A, 1.5 up with scale (4, 1.5, 4), spans x -4 to 4, y
    // 0 to 3 and z -4 to 4; B is the same box moved to z -8, so the two share the plane z = -4.
    // The door's rotation is a quarter turn about x, which stands its local z upright: 0.6 and 1.1
    // give an opening 1.2 wide and 2.2 high, from the floor at y 0 up to 2.2.
    doc["nodes"] = json::array({
        {{"name", "Red panel"}, {"mesh", 0}, {"translation", {0, 0, -10}}},
        {{"name", "Room A"}, {"translation", {0, 1.5, 0}}, {"scale", {4, 1.5, 4}}, {"extras", {{"room", "A"}}}},
        {{"name", "Room B"},
         {"translation", {0, 1.5, -8}},
         {"scale", {4, 1.5, 4}},
         {"extras", {{"room", "B"}, {"room_reverb", "hall"}}}},
        {{"name", "Door"},
         {"translation", {0, 1.1, -4}},
         {"rotation", {0.7071068, 0, 0, 0.7071068}},
         {"scale", {0.6, 1, 1.1}},
         {"extras", {{"portal", true}}}},
    });
    // The scene lists its nodes by index, so a node added above must be added here too or it won't
    // be part of the scene.
    doc["scenes"] = json::array({{{"nodes", {0, 1, 2, 3}}}});
    doc["scene"] = 0;
    std::ofstream(dir / "rooms.gltf") << doc.dump();
}

// In the scripts' axes (Z up): the camera stands in A two metres from its middle, looking through
// the doorway into B; room B's middle is (0, 8, 1.5).
const char* const kLookThroughTheDoor = "camera.cut()\ncamera.set(vec3(0, -2, 1.5), vec3(0, 10, 1.5))\n";

class RoomsRun : public e2e::ScratchTest {
protected:
    RoomsRun() : ScratchTest("kx_rooms_") {}
    fs::path Dir() const { return root_ / "work"; }
};

TEST_F(RoomsRun, AHeadlessRunReadsTheRoomsAndTheDoorwayHidesTheFarRoom) {
    WriteLevel(Dir());
    // Each change is made in one frame and its effect read three frames later (1 and 4, 4 and 7, 7
    // and 10, 10 and 13), so the rooms have been worked out anew by then. An engine point (x, y,
    // z) is (x, -z, y) in the script: B's middle (0, 1.5, -8) becomes (0, 8, 1.5). The point at y
    // 40 lies past B's far wall at y 12, so it is in no room.
    std::ofstream(Dir() / "rooms.lua") << R"(local frame = 0
function on_update()
    frame = frame + 1
    if frame == 1 then )" << kLookThroughTheDoor
                                       << R"( end
    if frame == 4 then
        local s = rooms.stats()
        print('stats', s.rooms, s.portals, s.active, s.camera_room, s.portals_joined)
        print('at', rooms.at(vec3(0, 8, 1.5)), rooms.at(vec3(0, -2, 1.5)), rooms.at(vec3(0, 40, 1.5)))
        print('seen', rooms.visible('B'), rooms.current())
        rooms.set_open('Door', false)
    end
    if frame == 7 then
        print('shut', rooms.visible('B'), rooms.visible('A'), rooms.stats().portals_seen)
        rooms.set_open('Door', true)
    end
    if frame == 10 then
        print('opened', rooms.visible('B'), rooms.stats().portals_seen)
        camera.cut()
        camera.set(vec3(0, -2, 1.5), vec3(0, -10, 1.5))
    end
    if frame == 13 then
        print('turned away', rooms.visible('B'))
        print('zero box', pcall(rooms.add, {size = vec3(0, 2, 2)}))
        quit()
    end
end
)";
    // The script's quit() ends the run; the timeout is there for a script that doesn't get that
    // far.
    const Result r = RunProcess(e2e::Bin(), {(Dir() / "rooms.gltf").string(), "--server", "--script", "rooms.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "Rooms: 2 rooms, 1 portals")) << r.err;
    // The values follow the script's print: rooms, portals, active, the camera's room and the
    // portals joined. The log puts two spaces between values, and the matches depend on that.
    EXPECT_TRUE(Has(r.err, "lua: stats  2  1  true  A  1\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: at  B  A  nil\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: seen  true  A\n")) << r.err;
    // Shutting the door hides B but not A, the room the camera stands in, and no portal is seen
    // any more.
    EXPECT_TRUE(Has(r.err, "lua: shut  false  true  0\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: opened  true  1\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: turned away  false\n")) << r.err;
    // A box with a side of 0 makes rooms.add raise an error. pcall turns that into false and a
    // message, so the script still reaches quit().
    EXPECT_TRUE(Has(r.err, "lua: zero box  false")) << r.err;
    EXPECT_TRUE(Has(r.err, "holds nothing")) << r.err;
}

// A room in a streamed cell: the cell's file holds the room's marker; the room takes part while
// the cell is loaded and is gone with it.
TEST_F(RoomsRun, ARoomOfAStreamedCellJoinsWhenItsCellLoads) {
    fs::create_directories(Dir());
    // Builds a glTF file of bare nodes and makes each one a root of the scene, so callers needn't
    // keep a list of indices. Scene extras are written only when they aren't null: the main level
    // passes its streaming table, the cell's file passes nullptr.
    auto level = [](const json& nodes, const json& scene_extras) {
        json doc;
        doc["asset"] = {{"version", "2.0"}};
        doc["nodes"] = nodes;
        json roots = json::array();
        for (size_t i = 0; i < nodes.size(); ++i) roots.push_back(i);
        doc["scenes"] = json::array({{{"nodes", roots}}});
        if (!scene_extras.is_null()) doc["scenes"][0]["extras"] = scene_extras;
        doc["scene"] = 0;
        return doc.dump();
    };
    // The cell's box is in the scripts' axes, unlike the markers: x 100 to 164, y 0 to 64, z 0 to
    // 5. The Cellar marker at (120, 1.5, -20) in engine axes is (120, 20, 1.5) here, inside the
    // box. The cell begins 100 m out along x, so the script can load it and drop it by the
    // distance alone: 10 leaves it out, 400 brings it in, 1 lets it go.
    const json cells = json::array({{{"file", "room_Cellar.gltf"}, {"min", {100, 0, 0}}, {"max", {164, 64, 5}}}});
    std::ofstream(Dir() / "level.gltf") << level(
        json::array({{{"name", "Hall marker"}, {"translation", {0, 1.5, 0}}, {"scale", {4, 1.5, 4}},
                      {"extras", {{"room", "Hall"}}}}}),
        json{{"kx_stream", {{"distance", 10}, {"cell", 64}, {"cells", cells}}}});
    std::ofstream(Dir() / "room_Cellar.gltf") << level(
        json::array({{{"name", "Cellar marker"}, {"translation", {120, 1.5, -20}}, {"scale", {4, 1.5, 4}},
                      {"extras", {{"room", "Cellar"}}}}}),
        nullptr);
    // since counts frames once the awaited load has happened and isn't set back between phases, so
    // 3 and then 6 both mean three frames of settling. The limits of 600 and 1200 frames let the
    // script go on if the cell doesn't load or unload: it then prints the count it found, and the
    // failed match shows which step went wrong.
    std::ofstream(Dir() / "cells.lua") << R"(local frame, phase, since = 0, 'before', 0
local cellar = vec3(120, 20, 1.5)
function on_update()
    frame = frame + 1
    local loaded = streaming_settings().loaded
    if phase == 'before' and frame == 3 then
        print('before', loaded, table.concat(rooms.list(), ','), rooms.at(cellar))
        streaming_settings{distance = 400}
        phase = 'loading'
    elseif phase == 'loading' and (loaded >= 1 or frame > 600) then
        since = since + 1
        if since == 3 then
            print('loaded', loaded, table.concat(rooms.list(), ','), rooms.at(cellar))
            streaming_settings{distance = 1}
            phase = 'unloading'
        end
    elseif phase == 'unloading' and (loaded == 0 or frame > 1200) then
        since = since + 1
        if since == 6 then
            print('unloaded', loaded, table.concat(rooms.list(), ','), rooms.at(cellar))
            quit()
        end
    end
end
)";
    const Result r = RunProcess(e2e::Bin(), {(Dir() / "level.gltf").string(), "--server", "--script", "cells.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: before  0  Hall  nil\n")) << r.err;
    // The list is matched as a whole, so its order counts: Cellar comes before Hall, though Hall
    // was there first.
    EXPECT_TRUE(Has(r.err, "lua: loaded  1  Cellar,Hall  Cellar\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: unloaded  0  Hall  nil\n")) << r.err;
}

const std::string kHouse = std::string(KX_TEST_DATA_DIR) + "/level_rooms.glb";

TEST_F(RoomsRun, APortalEmptyTurnedUprightInBlenderJoinsItsRooms) {
    // This test doesn't call WriteLevel, so it makes the folder for its script itself.
    fs::create_directories(Dir());
    // Here the camera looks along -y to see B, the opposite way from the level that WriteLevel
    // makes.
    std::ofstream(Dir() / "house.lua") << R"(local frame = 0
function on_update()
    frame = frame + 1
    if frame == 1 then camera.cut() camera.set(vec3(0, 2, 1.5), vec3(0, -10, 1.5)) end
    if frame == 4 then
        local s = rooms.stats()
        print('house', s.rooms, s.portals, s.portals_joined, s.camera_room, tostring(rooms.visible('B')))
        quit()
    end
end
)";
    const Result r = RunProcess(e2e::Bin(), {kHouse, "--server", "--script", (Dir() / "house.lua").string(),
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    // The first 1 says that the portal was read, the second that it joined its rooms, which is
    // what the empty's turn decides.
    EXPECT_TRUE(Has(r.err, "lua: house  2  1  1  A  true\n")) << r.err;
}

// Apart from RoomsRun because these tests compare drawn pictures and so need a window and a
// display.
class RoomsPicturesRun : public e2e::WindowedTest {
protected:
    RoomsPicturesRun() : WindowedTest("kx_rooms_pictures_") {}
    fs::path Dir() const { return root_ / "work"; }
};

TEST_F(RoomsPicturesRun, ThroughAShutDoorwayTheRedPanelIsNotDrawnOnBothRenderers) {
    WriteLevel(Dir());
    for (const bool open : {true, false}) {
        const std::string script = std::string("shot_") + (open ? "open" : "shut") + ".lua";
        // The door is set in frame 1 and the numbers are read in frame 20, which leaves time for
        // the picture to settle. The script has no quit(): --frames 24 ends the run, after the
        // print.
        std::ofstream(Dir() / script) << "local frame = 0\nfunction on_update()\n    frame = frame + 1\n"
                                      << "    if frame == 1 then " << kLookThroughTheDoor
                                      << (open ? "" : " rooms.set_open('Door', false)") << " end\n"
                                      << "    if frame == 20 then print('hidden', render_stats().room_hidden, "
                                         "tostring(rooms.visible('B'))) end\nend\n";
    }
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        for (const bool open : {true, false}) {
            SCOPED_TRACE(std::string(renderer) + (open ? " open" : " shut"));
            // Adding 2 skips the dashes, so --opengl gives opengl_open.png and the four runs don't
            // overwrite each other's pictures.
            const fs::path out = Dir() / (std::string(renderer + 2) + (open ? "_open.png" : "_shut.png"));
            const std::string script = std::string("shot_") + (open ? "open" : "shut") + ".lua";
            const Result r = RunWindowed({(Dir() / "rooms.gltf").string(), renderer, "--size", "320", "180", "--script",
                                          (Dir() / script).string(), "--frames", "24", "--screenshot", out.string()},
                                         "", e2e::WindowedWait());
            ASSERT_EQ(r.code, 0) << r.err;
            const e2e::Picture picture = e2e::LoadPicture(out.string());
            // An empty picture has no red in it and would pass the shut case, so it has to be
            // ruled out first.
            ASSERT_GT(picture.w, 0) << r.err;
            const e2e::Blob red = picture.Find(0);
            if (open) {
                EXPECT_GT(red.pixels, 200) << "the panel shows through the open doorway";
                // The camera and the panel both stand at x 0, so the red must lie about the middle
                // column, 160 of 320.
                EXPECT_NEAR(red.x, 160.0f, 20.0f);
                EXPECT_TRUE(Has(r.err, "lua: hidden  0  true\n")) << r.err;
            } else {
                EXPECT_EQ(red.pixels, 0) << "the panel behind the shut doorway is not drawn";
                // The panel is the level's only mesh, so one hidden object means that the shut
                // door is what removed it, not a camera looking elsewhere.
                EXPECT_TRUE(Has(r.err, "lua: hidden  1  false\n")) << r.err;
            }
        }
    }
}

// In room A, looking at its corner away from the door: shut, the door hides only room B, so the
// picture is the open one's (walls, floor and roof that both rooms share, no sky) and most of the
// draws stay.
TEST_F(RoomsPicturesRun, AShutDoorKeepsTheCamerasRoomOnBothRenderers) {
    fs::create_directories(Dir());
    for (const bool open : {true, false})
        std::ofstream(Dir() / (open ? "open.lua" : "shut.lua"))
            << "local frame = 0\nfunction on_update()\n    frame = frame + 1\n"
            << "    if frame == 1 then camera.cut() camera.set(vec3(0, 2, 1.5), vec3(3, 4, 1.2))"
            << (open ? "" : " rooms.set_open('Door', false)") << " end\n"
            << "    if frame == 20 then print('draws', render_stats().draws) end\nend\n";
    // The 12 is the length of the label with its two spaces, so atoi starts at the number. A log
    // without the line gives -1, which fails the checks on the counts below.
    auto draws = [](const std::string& log) {
        const std::size_t at = log.find("lua: draws  ");
        return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 12);
    };
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        SCOPED_TRACE(renderer);
        // The bool is the index: 0 holds the shut run, 1 the open one.
        e2e::Picture pictures[2];
        int counted[2] = {0, 0};
        for (const bool open : {true, false}) {
            const fs::path out = Dir() / (std::string(renderer + 2) + (open ? "_open.png" : "_shut.png"));
            const Result r = RunWindowed({kHouse, renderer, "--size", "320", "180", "--script",
                                          (Dir() / (open ? "open.lua" : "shut.lua")).string(), "--frames", "24",
                                          "--screenshot", out.string()},
                                         "", e2e::WindowedWait());
            ASSERT_EQ(r.code, 0) << r.err;
            pictures[open] = e2e::LoadPicture(out.string());
            ASSERT_GT(pictures[open].w, 0) << r.err;
            counted[open] = draws(r.err);
        }
        EXPECT_GT(counted[1], 0);
        // More than half of the open run's draws must stay: with 30 open, 16 shut pass and 15
        // don't. The check above keeps an open count of 0 or -1 from making this one meaningless.
        EXPECT_GT(counted[0] * 2, counted[1]) << "shut, the camera's room still draws";
        EXPECT_LT(e2e::MeanDifference(pictures[0], pictures[1]), 2.0) << "no sky where the room's walls are";
        const e2e::Picture& shut = pictures[0];
        // A third of 320 x 180 is 19200 pixels. Two pictures that were wrong in the same way would
        // pass the comparison above, so the shut one is also checked for what it shows.
        EXPECT_GT(shut.Find(1).pixels, shut.w * shut.h / 3) << "the green walls fill the view";
    }
}

} // namespace
