// A dedicated server run of a Blender-made level whose --script hangs the lamp from the beam on
// a rope, hinges the door to the post, pushes the crate, measures it, breaks the rope and sees
// the lamp fall, and tries the calls that refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// Counts overlapping matches too, since each search resumes one character past the last hit: "aa"
// is found twice in "aaa". The tests use it where a message must appear exactly once, which a
// plain search can't tell.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class RopesRunTest : public e2e::ScratchTest {
protected:
    RopesRunTest() : ScratchTest("kx_ropes_") {}
};

const char* const kTestScript = R"lua(
local lamp, beam, crate = find('Lamp'), find('Beam'), find('Crate')
local door, post, marker = find('Door'), find('Post'), find('Marker')
local r = rope{a = lamp, b = beam, length = 1}
print('rope', r)
rope{a = lamp, b = lamp}
print('spring', joint{type = 'spring', a = door})
print('marker joint', joint{a = door, b = marker})
local hinge = joint{type = 'hinge', a = door, b = post, at = vec3(-3.9, 0, 1)}
local start = crate.position
crate:push(vec3(0, 40, 0))
print('bounds', crate.bounds.size)
local s = crate:surface{wet = 0.5}
print('surface', s.wet, s.wet_line)
print('readonly', pcall(function() crate.ragdolled = true end))
local line = 'Rope rope:' .. r.key
after(2, function()
    local j = r.joint
    print('hanging', lamp.position.z > 2.6 and lamp.position.z < 3.4)
    print('joint', j.type, j.built, j.broken, j.a == beam, j.b == lamp)
    print('line', find(line) ~= nil)
    print('hinge', hinge.joint.built, hinge.joint.broken)
    print('slid', crate.position.y - start.y > 0.5)
    print('break', r:break_joint())
    after(1.5, function()
        print('fell', lamp.position.z < 1)
        print('after', r.joint.built, r.joint.broken, find(line))
        quit()
    end)
end)
)lua";

} // namespace

TEST_F(RopesRunTest, ALampHangsFromTheBeamUntilItsRopeBreaks) {
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_ropes.glb";
    {
        // The inner block closes the stream, so the whole script is on disk before the engine is
        // started to read it.
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {level.string(), "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    // quit() is reached only in the innermost callback, so a script that stops early runs into the
    // time-out instead of ending this way.
    EXPECT_EQ(r.code, 0) << r.err;
    // The rope was made with a = lamp and b = beam, yet its joint is expected to report the beam
    // as a and the lamp as b. After the break the joint still counts as built, while the entity
    // that draws the line is gone, hence the nil.
    const char* const lines[] = {
        "lua: rope  Entity(Rope)\n",
        "lua: spring  nil\n",
        "lua: marker joint  nil\n",
        "lua: bounds  vec3(1.000, 1.000, 1.000)\n",
        "lua: surface  0.5  1.0\n",
        "lua: readonly  false  test.lua:15: sol: cannot write to a readonly property\n",
        "lua: hanging  true\n",
        "lua: joint  distance  true  false  true  true\n",
        "lua: line  true\n",
        "lua: hinge  true  false\n",
        "lua: slid  true\n",
        "lua: break  true\n",
        "lua: fell  true\n",
        "lua: after  true  true  nil\n",
    };
    for (const char* line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_EQ(Count(r.err, "[Quillmoor] error Script rope: needs two different objects, a= and b=\n"), 1u) << r.err;
    EXPECT_EQ(Count(r.err, "[Quillmoor] warn  joint{}: Marker has no body (a collider, or a limp character's part "
                           "after :ragdoll{})\n"),
              1u)
        << r.err;
    // The marker's warning is the one message allowed to name joint{}: the spring call must return
    // nil without adding another.
    EXPECT_EQ(Count(r.err, "joint{}"), 1u) << r.err;
}

#include "StbImage.h"
#include "Pictures.h"

namespace {

class RopeLineRun : public e2e::WindowedTest {
protected:
    RopeLineRun() : WindowedTest("kx_ropeline_") {}
};

// A red rope drawn between two points 4 m apart with 1.5 m of sag, in front of the view: both
// renderers show it lower in the middle than at its ends.
TEST_F(RopeLineRun, ASaggingRopeDroopsOnBothRenderers) {
    {
        std::ofstream out(root_ / "work" / "shot.lua", std::ios::binary);
        out << "draw_rope('line', vec3(-2, 6, 2.5), vec3(2, 6, 2.5), "
               "{sag = 1.5, width = 0.15, color = vec3(1, 0, 0)})\n";
    }
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_ropes.glb";
    for (const char* renderer : {"--opengl", "--vulkan"}) {
        // Skipping the two dashes turns "--opengl" into opengl.png, so each renderer keeps its own
        // picture.
        const fs::path shot = root_ / (std::string(renderer + 2) + ".png");
        const Result r = RunWindowed({renderer, "--size", "640", "360", "--frames", "20", "--script", "shot.lua",
                                      "--screenshot", shot.string(), level.string()},
                                     "", 120);
        // A failed ASSERT leaves the test, so the second renderer is not tried once the first has
        // failed.
        ASSERT_EQ(r.code, 0) << renderer << r.err;
        const e2e::Picture picture = e2e::LoadPicture(shot.string());
        ASSERT_GT(picture.w, 0) << renderer;
        const e2e::Blob rope = picture.Find(0);
        // The strips below are placed from this blob's left edge and centre, which mean little if
        // hardly anything was found.
        ASSERT_GT(rope.pixels, 200) << renderer;
        const e2e::Blob left = picture.Find(0, rope.left, rope.left + 20);
        const e2e::Blob middle = picture.Find(0, static_cast<int>(rope.x) - 10, static_cast<int>(rope.x) + 10);
        // Picture rows count downwards, so a larger y is lower: with the left end at 100, the
        // middle must lie beyond 130.
        EXPECT_GT(middle.y, left.y + 30.0f) << renderer;                   // lower in the middle
        // In a picture 640 wide the centre must fall within 64 pixels of 320.
        EXPECT_NEAR(rope.x, picture.w / 2.0f, picture.w * 0.1f) << renderer;
    }
}

} // namespace
