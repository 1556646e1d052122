// The model viewer's pose editor in the real executable: the Blender-made humanoid
// (tests/data/make_model_pose.py) posed by KX_VIEWER_POSE, its arm turned and mirrored, the pose
// saved beside the model and applied again by a second run, and the posed arm in the picture.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "Pictures.h"
#include "HeroModelRun.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Picture;
using e2e::Result;

namespace {

// Quaternions as the poses file writes them: x, y, z, w.
struct Quat {
    double x = 0, y = 0, z = 0, w = 1;
};
Quat QuatOf(const nlohmann::json& r) { return {r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()}; }
Quat Mul(const Quat& a, const Quat& b) {
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
Quat Conjugate(const Quat& q) { return {-q.x, -q.y, -q.z, q.w}; }
double AngleDegrees(const Quat& q) { return 2.0 * std::acos(std::min(1.0, std::abs(q.w))) * 57.29577951308232; }
// The same rotation up to sign.
double Apart(const Quat& a, const Quat& b) {
    return 1.0 - std::abs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w);
}

// The panel covers x 8 to 368 of the window.
constexpr int kRightOfPanel = 380;

class PoseEditorRun : public e2e::HeroModelRun {
protected:
    PoseEditorRun() : HeroModelRun("kx_pose_editor_") {}
    fs::path Shot(const char* name) const { return root_ / "work" / name; }
    Result Pose(const std::string& script, const char* shot) const {
        e2e::RunOptions o;
        o.display = true;
        o.env = "KX_VIEWER_POSE=" + e2e::Quote(script);
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        return RunProcess(e2e::Bin("quillmoor_viewer"), {"--viewer", (Models() / "hero.glb").string(), "--opengl", "--size",
                                                         "1280", "720", "--screenshot", Shot(shot).string(), "--frames", "3"},
                          o);
    }
    nlohmann::json Poses() const {
        std::ifstream in(Models() / "hero.poses.json", std::ios::binary);
        return nlohmann::json::parse(in, nullptr, false);
    }
};

TEST_F(PoseEditorRun, TheScriptTurnsMirrorsAndSavesAndASecondRunAppliesTheSamePose) {
    const Result rest = Pose("pose", "rest.png");
    ASSERT_EQ(rest.code, 0) << rest.out + rest.err;
    const Result posed = Pose("pose;turn:LeftArm:0,0,1:45;mirror;save:Wave", "posed.png");
    const std::string log = posed.out + posed.err;
    ASSERT_EQ(posed.code, 0) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("Pose test: turned LeftArm \\(bone [0-9]+\\)"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("Pose test: mirrored LeftArm \\(bone [0-9]+\\) onto RightArm \\(bone [0-9]+\\)")))
        << log;
    EXPECT_TRUE(Has(log, "Pose test: saved Wave: 1")) << log;

    const nlohmann::json file = Poses();
    ASSERT_TRUE(file.is_object()) << "hero.poses.json beside the model";
    ASSERT_EQ(file["poses"].size(), 1u);
    const nlohmann::json& wave = file["poses"][0];
    EXPECT_EQ(wave["name"], "Wave");
    const Quat leftRest = QuatOf(file["rest"]["LeftArm"]["r"]), rightRest = QuatOf(file["rest"]["RightArm"]["r"]);
    const Quat left = QuatOf(wave["bones"]["LeftArm"]["r"]), right = QuatOf(wave["bones"]["RightArm"]["r"]);
    EXPECT_NEAR(AngleDegrees(Mul(Conjugate(leftRest), left)), 45.0, 0.05) << "the left arm turned by 45 degrees";
    // The arms hang from an unturned chest, so their turns away from rest are world turns; the
    // right one is the left one mirrored across the body's left-right plane.
    const Quat leftTurn = Mul(left, Conjugate(leftRest)), rightTurn = Mul(right, Conjugate(rightRest));
    EXPECT_LT(Apart(rightTurn, Quat{leftTurn.x, -leftTurn.y, -leftTurn.z, leftTurn.w}), 1e-5)
        << "RightArm turned by the mirrored rotation";

    const Result again = Pose("apply:Wave;save:Again", "again.png");
    ASSERT_EQ(again.code, 0) << again.out + again.err;
    EXPECT_TRUE(Has(again.out + again.err, "Pose test: applied Wave: 1")) << again.out + again.err;
    const nlohmann::json both = Poses();
    ASSERT_EQ(both["poses"].size(), 2u);
    const nlohmann::json& first = both["poses"][0]["bones"];
    const nlohmann::json& second = both["poses"][1]["bones"];
    ASSERT_EQ(first.size(), second.size());
    for (const auto& [bone, entry] : first.items())
        EXPECT_LT(Apart(QuatOf(entry["r"]), QuatOf(second[bone]["r"])), 1e-4) << bone;

    // The posed arms change the hero's own pixels above the hips, where the arms are (their
    // shadows on the floor change too, and are left out).
    const Picture a = e2e::LoadPicture(Shot("rest.png")), b = e2e::LoadPicture(Shot("posed.png"));
    ASSERT_GT(a.w, 0);
    ASSERT_EQ(a.w, b.w);
    const e2e::Blob hero = a.Find(0, kRightOfPanel);
    ASSERT_GT(hero.pixels, 500) << "the red hero is in the picture";
    auto red = [](const unsigned char* p) { return p[0] >= 110 && p[0] >= p[1] + 50 && p[0] >= p[2] + 50; };
    int changed = 0;
    double changedY = 0.0;
    for (int y = 0; y < a.h; ++y)
        for (int x = kRightOfPanel; x < a.w; ++x) {
            const size_t i = (static_cast<size_t>(y) * a.w + x) * 3;
            if (!red(&a.rgb[i]) && !red(&b.rgb[i])) continue;
            const int d = std::abs(a.rgb[i] - b.rgb[i]) + std::abs(a.rgb[i + 1] - b.rgb[i + 1]) + std::abs(a.rgb[i + 2] - b.rgb[i + 2]);
            if (d < 90) continue;
            ++changed;
            changedY += y;
        }
    ASSERT_GT(changed, 300) << "the posed arms show";
    EXPECT_LT(changedY / changed, hero.top + 0.4 * (hero.bottom - hero.top)) << "the change is in the arms' region";
}

}  // namespace
