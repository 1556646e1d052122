// The VR hands in runs of the real executable with KX_FAKE_VR=1 on the small level (a floor and
// a standing player): the hands made, seen low before the eyes, the fingers following the grab
// and use actions, a bottle wrapped by the right hand, and a glove model loaded and dropped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../app/GloveFile.h"
#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// A bottle: a capped cylinder of 1,200 triangles (radius 3 cm, 20 cm tall, upright in Blender's
// axes, its own triangles' corners unshared).
void WriteBottle(const fs::path& path) {
    // The 300 sides give four triangles each, two for the wall and one for each cap, so 1,200
    // triangles and 3,600 corners. With 12 corners a side the 16-bit indices below hold up to
    // 5,461 sides; more would wrap round and join the wrong corners.
    const int sides = 300;
    const float r = 0.03f, h = 0.2f;
    std::vector<float> p;
    // Takes an angle and a height in Blender's z-up axes and stores the point in glTF's y-up ones:
    // (x, y, z) becomes (x, z, -y). This is a pure rotation, so the winding chosen below survives
    // it.
    auto corner = [&](float a, float z) {
        p.push_back(r * std::cos(a)), p.push_back(z), p.push_back(-r * std::sin(a));
    };
    for (int i = 0; i < sides; ++i) {
        const float a = 2.0f * float(M_PI) * float(i) / sides, b = 2.0f * float(M_PI) * float(i + 1) / sides;
        // The corners run counter-clockwise seen from outside, so the wall faces outwards;
        // swapping two of them would turn a triangle inside out.
        corner(a, 0), corner(b, 0), corner(b, h);
        corner(a, 0), corner(b, h), corner(a, h);
        // The cap centres are pushed directly, already in glTF's axes, because `corner` only makes
        // points at the full radius. The bottom cap takes b before a so that it faces down.
        p.insert(p.end(), {0, h, 0}), corner(a, h), corner(b, h);
        p.insert(p.end(), {0, 0, 0}), corner(b, 0), corner(a, 0);
    }
    const size_t count = p.size() / 3;
    // One buffer holds all positions and then all indices: 43,200 bytes of floats followed by
    // 7,200 of indices. The byte offsets in the JSON repeat this layout and must change with it.
    std::vector<uint8_t> bin(p.size() * 4 + count * 2);
    std::memcpy(bin.data(), p.data(), p.size() * 4);
    // No corner is shared, so the indices simply count 0, 1, 2 and so on.
    for (size_t i = 0; i < count; ++i) {
        const uint16_t v = uint16_t(i);
        std::memcpy(bin.data() + p.size() * 4 + i * 2, &v, 2);
    }
    while (bin.size() % 4) bin.push_back(0);
    std::string json = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"name":"Bottle","mesh":0}],)"
                       R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":1}]}],"accessors":[)";
    // The bounds are written out by hand from r and h; glTF requires them for positions, so a
    // change to either size has to be made here too.
    json += R"({"bufferView":0,"componentType":5126,"count":)" + std::to_string(count) +
            R"(,"type":"VEC3","min":[-0.03,0,-0.03],"max":[0.03,0.2,0.03]},)";
    json += R"({"bufferView":1,"componentType":5123,"count":)" + std::to_string(count) + R"(,"type":"SCALAR"}],)";
    json += R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":)" + std::to_string(p.size() * 4) +
            R"(},{"buffer":0,"byteOffset":)" + std::to_string(p.size() * 4) + R"(,"byteLength":)" +
            std::to_string(count * 2) + R"(}],"buffers":[{"byteLength":)" + std::to_string(bin.size()) + "}]}";
    while (json.size() % 4) json += ' ';
    // Writes the four bytes in the machine's own order, which matches GLB's little-endian fields
    // on a little-endian host.
    auto u32 = [](std::ofstream& out, uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    std::ofstream out(path, std::ios::binary);
    // The total length covers the 12-byte header and both chunks with their 8-byte headers. It can
    // only be taken now, after the JSON was padded with spaces and the binary with zeros to
    // multiples of four, as GLB demands.
    u32(out, 0x46546C67u), u32(out, 2), u32(out, uint32_t(12 + 8 + json.size() + 8 + bin.size()));
    u32(out, uint32_t(json.size())), u32(out, 0x4E4F534Au);
    out.write(json.data(), std::streamsize(json.size()));
    u32(out, uint32_t(bin.size())), u32(out, 0x004E4942u);
    out.write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
}

// Numbers the run printed after `label`.
double Printed(const std::string& err, const std::string& label) {
    // The label goes into the pattern as it is, and the space after it keeps "grab" from matching
    // "grabmiddle". A missing label gives -1e9, which fails a nearness or lower-bound check but
    // would pass a lone upper bound.
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("lua: " + label + " (-?[0-9.]+)"))) return -1e9;
    return std::stod(m[1]);
}

// Gives each test its own copy of the level in `root_`, where the models a test writes and its
// script also go, and runs the executable there.
class VrHandsRun : public e2e::WindowedTest {
protected:
    VrHandsRun() : WindowedTest("kx_vrhands_") {}

    void SetUp() override {
        WindowedTest::SetUp();
        // A skip in the base's SetUp only returns from that function, so it has to be asked about
        // here before going on.
        if (IsSkipped()) return;
        fs::copy_file(fs::path(KX_TEST_DATA_DIR) / "level.glb", root_ / "level.glb");
    }
    Result Run(const std::string& lua, const std::vector<std::string>& extra = {}) {
        // The unnamed stream closes at the end of the statement, so the script is fully on disk
        // before the run starts.
        std::ofstream(root_ / "hands.lua") << lua;
        std::vector<std::string> args = {(root_ / "level.glb").string(), "--opengl", "--size", "640", "360",
                                         "--no-overlay", "--script", (root_ / "hands.lua").string(), "--timeout",
                                         e2e::WindowedTimeout()};
        args.insert(args.end(), extra.begin(), extra.end());
        // The settings folder is put under `root_`, so the user's own configuration does not sway
        // the result.
        return RunWindowed(args, "KX_FAKE_VR=1 XDG_CONFIG_HOME=" + (root_ / "home").string());
    }
};

// Each phase sets t back to zero and waits 1.2 s for the fingers to settle before it reads them.
// Finger 2 is the index, which follows "grab", and finger 3 the middle, which follows "use".
TEST_F(VrHandsRun, TheFingersFollowGrabAndUse) {
    const Result r = Run(R"lua(
local t, phase = 0, 0
local function curl(i) return vr.hand("right").fingers[i].curl end
function on_update(dt)
    t = t + dt
    if phase == 0 and t > 1.2 then
        print("made " .. tostring(find("VR Hand Right") ~= nil) .. " " .. tostring(find("VR Hand Right Index 1") ~= nil)
              .. " " .. tostring(find("VR Aim Dot") ~= nil))
        print(string.format("rest %.3f", curl(2)))
        input.simulate("grab")
        phase, t = 1, 0
    elseif phase == 1 and t > 1.2 then
        print(string.format("grab %.3f", curl(2)))
        print(string.format("grabmiddle %.3f", curl(3)))
        input.simulate("use")
        phase, t = 2, 0
    elseif phase == 2 and t > 1.2 then
        print(string.format("use %.3f", curl(3)))
        quit()
    end
end
)lua");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: made true true true")) << r.err;
    EXPECT_NEAR(Printed(r.err, "rest"), 33.0, 0.5) << r.err;
    EXPECT_NEAR(Printed(r.err, "grab"), 220.0, 1.0) << r.err;
    // The middle finger still rests while "grab" is held, so the two actions move separate
    // fingers.
    EXPECT_NEAR(Printed(r.err, "grabmiddle"), 33.75, 0.5) << r.err;
    EXPECT_NEAR(Printed(r.err, "use"), 225.0, 1.0) << r.err;
}

// A script's fake trigger and grip curl the fingers as a controller's would: the trigger the
// index, the grip the other three; without them the hand rests again.
TEST_F(VrHandsRun, AScriptsFakeTriggerAndGripCurlTheFingers) {
    const Result r = Run(R"lua(
local t, phase = 0, 0
local function curl(i) return vr.hand("right").fingers[i].curl end
function on_update(dt)
    t = t + dt
    if phase == 0 and t > 0.5 then
        vr.fake{trigger = 1}
        phase, t = 1, 0
    elseif phase == 1 and t > 1.2 then
        print(string.format("trigger %.3f %.3f", curl(2), curl(3)))
        vr.fake{grip = 1}
        phase, t = 2, 0
    elseif phase == 2 and t > 1.2 then
        print(string.format("grip %.3f %.3f", curl(2), curl(3)))
        vr.fake()
        phase, t = 3, 0
    elseif phase == 3 and t > 1.2 then
        print(string.format("free %.3f %.3f", curl(2), curl(3)))
        quit()
    end
end
)lua");
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    // One row for each printed phase. In "grip" the index is back at 33 although the phase before
    // pulled the trigger: a new vr.fake table replaces the last one instead of adding to it.
    const struct {
        const char* label;
        double index, middle;
    } rows[] = {{"trigger", 220.0, 33.75}, {"grip", 33.0, 225.0}, {"free", 33.0, 33.75}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(std::regex_search(r.err, m, std::regex(std::string("lua: ") + row.label + " ([0-9.]+) ([0-9.]+)")))
            << r.err;
        EXPECT_NEAR(std::stod(m[1]), row.index, 1.0);
        EXPECT_NEAR(std::stod(m[2]), row.middle, 1.0);
    }
}

// A brown palm (the glove's dark brown, lit) in a region of the picture.
int BrownPixels(const e2e::Picture& p, int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            // Rows run one after another at three bytes a pixel; x1 and y1 are themselves outside
            // the region.
            const size_t i = (size_t(y) * size_t(p.w) + size_t(x)) * 3;
            const int r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
            // Brown means red over green over blue with a clear spread: (90, 60, 40) counts, grey
            // (100, 100, 100) does not, and (250, 200, 150) is too bright.
            if (r > g && g > b && r - b > 12 && r < 200) ++n;
        }
    return n;
}

TEST_F(VrHandsRun, ThePalmsShowLowLeftAndRightOfTheCentre) {
    const fs::path shot = root_ / "hands.png";
    const Result r = Run("-- nothing\n", {"--frames", "40", "--screenshot", shot.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    const e2e::Picture p = e2e::LoadPicture(shot.string());
    // The regions below are fixed pixel ranges for this width, so another width ends the test
    // here.
    ASSERT_EQ(p.w, 640);
    // Both regions lie in the lower half and leave out the 40 columns around the centre, so a hand
    // must be on its own side to count.
    const int left = BrownPixels(p, 0, 300, 180, 360), right = BrownPixels(p, 340, 640, 180, 360);
    EXPECT_GT(left, 200) << left;
    EXPECT_GT(right, 200) << right;
    // Nothing brown above the middle: the hands hang low.
    EXPECT_LT(BrownPixels(p, 0, 640, 0, 150), std::min(left, right) / 4);
}

TEST_F(VrHandsRun, TheRightHandWrapsABottle) {
    WriteBottle(root_ / "bottle.glb");
    // In the script x is up cross back, the hand's right, so the bottle goes 4.5 cm to the left,
    // on the palm's side, and 4 cm below. The last 0.1 m lowers its base by half its 20 cm height,
    // which centres it on the hand.
    const Result r = Run(R"lua(
local t, bottle = 0, nil
function on_update(dt)
    t = t + dt
    if not bottle and t > 0.5 then
        -- The bottle stands where the right hand's fingers close: off the palm, along the fingers.
        local h = vr.hand("right")
        local back = vec3(-h.forward.x, -h.forward.y, -h.forward.z)
        local x = vec3(h.up.y * back.z - h.up.z * back.y, h.up.z * back.x - h.up.x * back.z, h.up.x * back.y - h.up.y * back.x)
        local at = h.position + x * -0.045 + h.up * -0.04 - vec3(0, 0, 0.1)
        bottle = spawn_model("bottle.glb", at)
        vr.wrap_hand("right", bottle)
        t = 0
    elseif bottle and t > 1.0 then
        local h = vr.hand("right")
        local touching = 0
        for i = 1, 5 do
            if h.fingers[i].gap and h.fingers[i].gap >= 0 then touching = touching + 1 end
        end
        print("recomputes " .. h.wrap_recomputes)
        print("touching " .. touching)
        print(string.format("index %.3f", h.fingers[2].curl))
        quit()
    end
end
)lua");
    ASSERT_EQ(r.code, 0) << r.err;
    // A second passes with the bottle still, and the wrap must have been worked out just once in
    // that time.
    EXPECT_EQ(Printed(r.err, "recomputes"), 1.0) << r.err;
    EXPECT_GE(Printed(r.err, "touching"), 3.0) << r.err;
    // A full curl is 220 degrees, so less means the bottle stopped the finger. The check after it
    // also catches a missing line, whose -1e9 would pass here.
    EXPECT_LT(Printed(r.err, "index"), 220.0) << r.err;
    EXPECT_GT(Printed(r.err, "index"), 0.0) << r.err;
}

TEST_F(VrHandsRun, AGloveModelReplacesThePalmsUntilTheBuiltInHandsComeBack) {
    // Both sides go into one file, and the log must then name a left and a right hand from it.
    std::vector<kx::vrtest::GloveNode> nodes;
    kx::vrtest::AddGloveSide(nodes, "l");
    kx::vrtest::AddGloveSide(nodes, "r");
    kx::vrtest::WriteGlove(root_ / "gloves_test.glb", nodes);
    const Result r = Run(R"lua(
local frame = 0
function on_update(dt)
    frame = frame + 1
    if frame == 5 then vr.hands("gloves_test.glb")
    elseif frame == 10 then
        print("palm " .. tostring(find("VR Hand Right").visible) .. " glove " .. tostring(find("hand.R").visible))
        vr.hands(false)
    elseif frame == 15 then
        print("back " .. tostring(find("VR Hand Right").visible) .. " " .. tostring(find("hand.R") ~= nil))
        quit()
    end
end
)lua");
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* side : {"left", "right"})
        EXPECT_TRUE(std::regex_search(r.err, std::regex(std::string("VR hands: [^\n]*gloves_test\\.glb's ") + side +
                                                        " hand, 15 finger bones, 1 parts")))
            << r.err;
    EXPECT_TRUE(Has(r.err, "lua: palm false glove true")) << r.err;
    // After vr.hands(false) the glove's node is gone altogether, not just hidden, and the built-in
    // palm is visible again.
    EXPECT_TRUE(Has(r.err, "lua: back true false")) << r.err;
}

} // namespace

namespace {

// A script's fake controllers: the right hand's trigger and place as given and the left one off,
// its aim at the panel's centre reading the window's middle, and the hands back before the
// camera once the fake input is switched off.
const char* kFakeControllers = R"(local frame, P = 0, nil
function on_update(dt)
    frame = frame + 1
    local head = vr.head()
    if frame == 10 then
        local f = head.forward
        local level = vec3(f.x, f.y, 0):normalized()
        local centre = head.position + level * 1.4 - vec3(0, 0, 0.15)
        P = head.position + level * 0.4 + vec3(0.25, 0, -0.3)
        vr.fake({right = {trigger = 0.7, at = P, aim = centre - (P + f * 0.05)}, left = false})
    elseif frame == 14 then
        local h = vr.hand("right")
        local x, y = vr.pointer("right")
        print(string.format("faked %.2f %.4f %s %.1f %.1f", h.trigger, h.position:distance(P),
            tostring(vr.hand("left").active), x or -1, y or -1))
        vr.fake()
    elseif frame == 18 then
        local h = vr.hand("right")
        print(string.format("free %.3f %.3f %s", (h.position - head.position):dot(head.forward),
            h.position:distance(P), tostring(vr.hand("left").active)))
        quit()
    end
end
)";

// The script aims from 5 cm ahead of the hand's place to a point 1.4 m before the head and 0.15 m
// below it. It reads the result four frames after setting it, and again four frames after letting
// go.
TEST_F(VrHandsRun, AScriptsFakeControllersReachTheHandsAndThePointer) {
    const Result r = Run(kFakeControllers);
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("lua: faked ([0-9.]+) ([0-9.]+) (true|false) (-?[0-9.]+) (-?[0-9.]+)")))
        << r.err;
    EXPECT_NEAR(std::stod(m[1]), 0.7, 1e-6);
    EXPECT_LT(std::stod(m[2]), 0.01);
    EXPECT_EQ(m[3], "false");
    // Half of the 640 by 360 window. A pointer that misses the panel prints -1 and fails here.
    EXPECT_NEAR(std::stod(m[4]), 320.0, 2.0);
    EXPECT_NEAR(std::stod(m[5]), 180.0, 2.0);
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("lua: free (-?[0-9.]+) ([0-9.]+) (true|false)"))) << r.err;
    EXPECT_GT(std::stod(m[1]), 0.2);    // before the eyes again
    EXPECT_GT(std::stod(m[2]), 0.05);   // not where the script put it
    // The left hand was switched off by the fake input, so its return shows that vr.fake() with no
    // table clears both sides.
    EXPECT_EQ(m[3], "true");
}

} // namespace
