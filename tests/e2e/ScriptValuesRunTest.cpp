// A test run of the real engine with a Blender-made level whose scripted objects use the scripts'
// values: positions in the modelling tool's axes read, written and read back, a child's world
// position, a turned object's axes, two values of one object, a script that pauses itself; and
// a --script that tries vectors and the binding layer's errors through pcall.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

class ScriptValuesRunTest : public e2e::ScratchTest {
protected:
    ScriptValuesRunTest() : ScratchTest("kx_values_") {}
};

const char* const kTestScript = R"lua(
print('text', vec3(1, 2.5, -3), -vec3(0, 1, 0))
print('times', vec3(1, 2, 3) * 2, 2 * vec3(1, 2, 3), vec3(1, 2, 3) * vec3(2, 2, 2))
print('pair', pcall(vec3, 1, 2))
print('valid', pcall(function() player.valid = false end))
print('nosuch', pcall(function() player.nosuch = 1 end))
print('frame', pcall(function() player.sprite_frame = 2.0 end))
print('range', pcall(function() player.light_range = "3" end))
print('dot', pcall(function() return player.children() end))
print('is player', player.is_player)
after(0.5, function() print('ticks', game.ticks) quit() end)
)lua";

} // namespace

TEST_F(ScriptValuesRunTest, ScriptedObjectsReadAndMoveThemselvesInTheModellersAxes) {
    const fs::path level = root_ / "work" / "level";
    fs::copy(fs::path(KX_TEST_DATA_DIR) / "level_values", level, fs::copy_options::recursive);
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {(level / "level_values.glb").string(), "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "lua: spot at vec3(1.000, 2.000, 3.000)\n",
        "lua: spot moved to vec3(4.000, 5.000, 6.000)\n",
        "lua: held at vec3(10.000, 2.000, 2.500)\n",
        "lua: turned forward vec3(-1.000, 0.000, 0.000) right vec3(0.000, 1.000, 0.000) up vec3(0.000, 0.000, 1.000)\n",
        "lua: same spot  true  false  true  true\n",
        "lua: text  vec3(1.000, 2.500, -3.000)  vec3(-0.000, -1.000, -0.000)\n",
        "lua: times  vec3(2.000, 4.000, 6.000)  vec3(2.000, 4.000, 6.000)  vec3(2.000, 4.000, 6.000)\n",
        "lua: pair  false  sol: no matching function call takes this number of arguments and the specified types\n",
        "lua: valid  false  test.lua:5: sol: cannot write to a readonly property\n",
        "lua: nosuch  false  test.lua:6: sol: cannot set (new_index) into this object: no defined new_index "
        "operation on usertype\n",
        "lua: frame  false  test.lua:7: stack index 3, expected number, received number: not a numeric type that "
        "fits exactly an integer (number maybe has significant decimals)",
        "lua: range  false  test.lua:8: stack index 3, expected number, received string: not a numeric type",
        "lua: dot  false  test.lua:9: sol: received nil for 'self' argument (use ':' for accessing member "
        "functions, make sure member variables are preceeded by the actual object with '.' syntax)\n",
        "lua: is player  true\n",
        // The ticker paused itself at its third update; half a second of updates followed.
        "lua: ticks  3\n",
    };
    for (const std::string& line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
    EXPECT_FALSE(Has(r.err, "[Quillmoor] error")) << r.err;
}
