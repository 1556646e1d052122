// A dedicated server on a Blender-made level of joints: what it builds, the plank that breaks
// under its box (once), its twin that holds, the joints that can't be made and the rope.
#include <gtest/gtest.h>

#include <string>

#include "Process.h"

using e2e::Has;
using e2e::Result;

namespace {

// tests/data/make_level_joints.py.
const std::string kLevel = std::string(KX_TEST_DATA_DIR) + "/level_joints.glb";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class JointsRun : public e2e::ScratchTest {
protected:
    JointsRun() : ScratchTest("kx_joints_") {}
};

TEST_F(JointsRun, AServerBuildsTheLevelsJointsBreaksThePlankOnceAndNamesTheJointsItCantMake) {
    // Long enough for far more than the 120 attempts after which a waiting joint speaks.
    Result r = RunProcess(e2e::Bin(), {"--server", kLevel, "--tick", "60", "--timeout", "6"});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* line : {"info  Rope Rope: 20 pieces of 0.15 m (3.0 m), 40 joints\n",
                             "info  Joints: 43 made (43 in all)\n", "info  Physics: 27 bodies, 0 vehicles\n"})
        EXPECT_EQ(Count(r.err, line), 1u) << line << r.err;
    EXPECT_EQ(Count(r.err, "info  Joint PlankJoint (fixed) broke: "), 1u) << r.err;
    EXPECT_EQ(Count(r.err, " N s (it holds 100)\n"), 1u) << r.err;
    EXPECT_FALSE(Has(r.err, "TwinJoint")) << r.err;
    EXPECT_EQ(Count(r.err, "warn  Joint GhostJoint: still waiting for its bodies (Crate, Ghost): do both have a body?\n"),
              1u)
        << r.err;
    EXPECT_EQ(Count(r.err, "warn  Joint SelfJoint: both ends are the same body\n"), 1u) << r.err;
}

} // namespace
