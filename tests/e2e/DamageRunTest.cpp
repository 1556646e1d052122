// A dedicated server on a Blender-made level with a crate, a damageable car and its hinged door:
// its --script shatters the crate into named pieces, dents the car and knocks the door off with
// three hits, and the car's own script hears on_damage and on_part_lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_damage.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_damage.glb";

const char* const kTestScript = R"lua(
local crate, car, door = find('Crate'), find('Car'), find('Door')
print('attach', car:attach_script('car.lua'))
local frames = 0
function on_update()
    frames = frames + 1
    if frames ~= 2 then return end
    print('shatter', crate:breakable{pieces = 12}, crate:breakable{pieces = 12})
    print('names', find('Crate_Piece00') ~= nil, find('Crate_Piece11') ~= nil, find('Crate_Piece12') == nil)
    print('bounds', find('Crate_Piece00').position, find('Crate_Piece11').position)
    print('dent', car:damage(vec3(4, 1.5, 1.1), 12000))
    local s = car.damage_state
    print('state', s.dents, s.health < 1, s.level)
    print('door1', door:damage(vec3(5.3, 0, 0.6), 250), door.damage_state.part.hinged)
    print('door2', door:damage(vec3(5.3, 0, 0.6), 250), door.damage_state.part.hinged)
    print('door3', door:damage(vec3(5.3, 0, 0.6), 250), door.damage_state.part.lost)
    print('lost', car.damage_state.parts_lost)
    quit()
end
)lua";

const char* const kCarScript = R"lua(
function on_damage(self, t) print('on_damage', t.dents, t.health < 1, t.parts_lost) end
function on_part_lost(self, t) print('on_part_lost', t.part) end
)lua";

class DamageRun : public e2e::ScratchTest {
protected:
    DamageRun() : ScratchTest("kx_damage_") {}

    Result Run() {
        std::ofstream(root_ / "work" / "test.lua", std::ios::binary) << kTestScript;
        // The car's script sits beside the level, where attach_script looks for it.
        std::ofstream(root_ / "work" / "car.lua", std::ios::binary) << kCarScript;
        const std::filesystem::path level = root_ / "work" / "level_damage.glb";
        std::filesystem::copy_file(kLevel, level, std::filesystem::copy_options::overwrite_existing);
        return RunProcess(e2e::Bin(), {level.string(), "--server", "--script", "test.lua", "--timeout", e2e::HeadlessTimeout()});
    }
    static std::string Line(const std::string& log, const std::string& start) {
        const std::size_t at = log.find(start);
        return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
    }
};

} // namespace

TEST_F(DamageRun, ACrateShattersACarDentsAndItsDoorComesOff) {
    const Result r = Run();
    EXPECT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = {
        "lua: attach  true\n",
        "lua: shatter  12  12\n",
        "lua: names  true  true  true\n",
        "lua: on_damage  1  true  0\n",  // during the hit
        "lua: dent  true\n",
        "lua: state  1  true  1\n",
        "lua: door1  true  false\n",
        "lua: on_damage  1  true  0\n",  // the second hit hinges the door: a part gave way
        "lua: door2  true  true\n",
        "lua: on_part_lost  Door\n",
        "lua: on_damage  1  true  1\n",
        "lua: door3  true  true\n",
        "lua: lost  1\n",
    };
    std::size_t from = 0;
    for (const std::string& line : lines) {
        const std::size_t at = r.err.find(line, from);
        EXPECT_NE(at, std::string::npos) << line << "\n" << r.err;
        if (at != std::string::npos) from = at + line.size();
    }
    // The same name and options cut the same pieces on every run.
    const std::string bounds = Line(r.err, "lua: bounds");
    ASSERT_FALSE(bounds.empty()) << r.err;
    EXPECT_EQ(Line(Run().err, "lua: bounds"), bounds);
}
