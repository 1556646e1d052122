// A dedicated server run of a Blender-made level with cloth: the tablecloth drapes over the
// table, and the flag hangs from its pinned edge and flaps in its wind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

class ClothRunTest : public e2e::ScratchTest {
protected:
    ClothRunTest() : ScratchTest("kx_cloth_") {}
};

const char* const kTestScript = R"lua(
local cloth, flag = find('Tablecloth'), find('Flag')
local seen = {}
after(3.5, function() seen = flag.cloth.middle end)
after(4, function()
    local c, f = cloth.cloth, flag.cloth
    print('built', c.built, f.built)
    print('draped', c.min.z < 0.5, c.max.z > 0.79, c.max.z < 0.95)
    print('hanging', f.max.z > 2.95, f.min.z > 0.7, f.max.x - 4 < 2.2, 4 - f.min.x < 2.2)
    print('flapping', (f.middle - seen):length() > 0.001)
    quit()
end)
)lua";

} // namespace

TEST_F(ClothRunTest, TheTableclothDrapesAndTheFlagHangsInTheWind) {
    const fs::path level = fs::path(KX_TEST_DATA_DIR) / "level_cloth.glb";
    {
        std::ofstream out(root_ / "work" / "test.lua", std::ios::binary);
        out << kTestScript;
    }
    const Result r = RunProcess(e2e::Bin(), {level.string(), "--server", "--script", "test.lua", "--timeout", "30"});
    EXPECT_EQ(r.code, 0) << r.err;
    const char* const lines[] = {
        "[Quillmoor] info  Cloth Tablecloth: 441 vertices, 800 faces, 0 pinned\n",
        "[Quillmoor] info  Cloth Flag: 441 vertices, 800 faces, 21 pinned\n",
        "lua: built  true  true\n",
        "lua: draped  true  true  true\n",
        "lua: hanging  true  true  true  true\n",
        "lua: flapping  true\n",
    };
    for (const char* line : lines) EXPECT_TRUE(Has(r.err, line)) << line << "\n" << r.err;
}
