// The model viewer's clip editor in the real executable: the Blender-made humanoid
// (tests/data/make_model_pose.py, with its "Walk") edited by KX_VIEWER_ANIM as a game maker
// would: "Walk" duplicated as "Walk2", two seconds long, an arm turned at 0.5 s with auto-key
// and mirrored, saved. The sidecar holds "Walk2", a second viewer run finds the same key in the
// clip its loader made, and a plain game run of the model as a level plays it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HeroModelRun.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// The "Anim test: " lines of a log, without the log's prefix.
std::vector<std::string> AnimLines(const std::string& log) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (const size_t at = line.find("Anim test: "); at != std::string::npos) lines.push_back(line.substr(at));
    return lines;
}

// The rotation (w, x, y, z) of an "Anim test: key <clip> <bone> <time> = w x y z" line.
std::vector<double> KeyedRotation(const std::vector<std::string>& lines, const std::string& clipBoneTime) {
    for (const std::string& line : lines) {
        const std::string head = "Anim test: key " + clipBoneTime + " = ";
        if (line.rfind(head, 0) != 0) continue;
        std::istringstream numbers(line.substr(head.size()));
        std::vector<double> q(4);
        numbers >> q[0] >> q[1] >> q[2] >> q[3];
        return q;
    }
    return {};
}

// The rotation (w, x, y, z) a .glb's animation gives a node at a key's time: the file's JSON chunk
// and binary chunk read as the loader reads them.
std::vector<double> GlbKeyRotation(const fs::path& file, const std::string& clip, const std::string& node, float time) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto u32 = [&](size_t at) {
        uint32_t v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    if (bytes.size() < 20 || u32(0) != 0x46546C67u) return {};
    const size_t jsonLength = u32(12);
    const nlohmann::json doc = nlohmann::json::parse(bytes.substr(20, jsonLength), nullptr, false);
    const size_t bin = 20 + jsonLength + 8;
    if (!doc.is_object() || bin > bytes.size()) return {};
    const auto floats = [&](int accessor) {
        const nlohmann::json& a = doc["accessors"][accessor];
        const nlohmann::json& view = doc["bufferViews"][a["bufferView"].get<int>()];
        const size_t width = a["type"] == "VEC4" ? 4 : 1;
        std::vector<float> out(a["count"].get<size_t>() * width);
        const size_t at = bin + view.value("byteOffset", size_t(0)) + a.value("byteOffset", size_t(0));
        if (at + out.size() * 4 <= bytes.size()) std::memcpy(out.data(), bytes.data() + at, out.size() * 4);
        return out;
    };
    for (const nlohmann::json& animation : doc.value("animations", nlohmann::json::array())) {
        if (animation.value("name", "") != clip) continue;
        for (const nlohmann::json& channel : animation["channels"]) {
            const nlohmann::json& target = channel["target"];
            if (target.value("path", "") != "rotation" || doc["nodes"][target["node"].get<int>()].value("name", "") != node) continue;
            const nlohmann::json& sampler = animation["samplers"][channel["sampler"].get<int>()];
            const std::vector<float> times = floats(sampler["input"]), values = floats(sampler["output"]);
            for (size_t k = 0; k < times.size() && 4 * k + 3 < values.size(); ++k)
                if (std::abs(times[k] - time) < 1e-3f) return {values[4 * k + 3], values[4 * k], values[4 * k + 1], values[4 * k + 2]};
        }
    }
    return {};
}

class ClipEditorRun : public e2e::HeroModelRun {
protected:
    ClipEditorRun() : HeroModelRun("kx_clip_editor_") {}
    Result Animate(const std::string& script) const {
        e2e::RunOptions o;
        o.display = true;
        o.env = "KX_VIEWER_ANIM=" + e2e::Quote(script);
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        return RunProcess(e2e::Bin("quillmoor_viewer"), {"--viewer", (Models() / "hero.glb").string(), "--opengl", "--size", "1280", "720",
                                                         "--screenshot", (root_ / "work" / "shot.png").string(), "--frames", "3"},
                          o);
    }
};

TEST_F(ClipEditorRun, TheScriptDuplicatesLengthensKeysMirrorsAndSavesAndLaterLoadsPlayIt) {
    const Result edit = Animate(
        "anim;open:Walk;dup:Walk2;duration:1.033;length:2;duration:2;time:0.5;turn:LeftArm:0,0,1:30;expect:LeftArm;"
        "mirrorkey;expect:RightArm;save;sidecar:Walk2;reload;check:Walk2;results");
    const std::string log = edit.out + edit.err;
    ASSERT_EQ(edit.code, 0) << log;
    const std::vector<std::string> lines = AnimLines(log);
    std::vector<std::string> checks;
    for (const std::string& line : lines)
        if (line.rfind("Anim test: PASS ", 0) == 0 || line.rfind("Anim test: FAIL ", 0) == 0) checks.push_back(line);
    EXPECT_EQ(checks, (std::vector<std::string>{
                          "Anim test: PASS the clip lasts 1.033 s (1.033333)",
                          "Anim test: PASS the clip lasts 2 s (2.000000)",
                          "Anim test: PASS saved hero.anims.json",
                          "Anim test: PASS hero.anims.json is beside the model with Walk2",
                          "Anim test: PASS the model has clip Walk2 after loading",
                          "Anim test: PASS Walk2: LeftArm at 0.500 s turns as keyed (|dot| 1.000000)",
                          "Anim test: PASS Walk2: RightArm at 0.500 s turns as keyed (|dot| 1.000000)",
                      }))
        << log;
    EXPECT_TRUE(Has(log, "Anim test: RESULTS 7 passed, 0 failed")) << log;
    EXPECT_TRUE(Has(log, "Anim test: (turn) Keyed 1 bone at 15 (0.500 s)")) << log;
    EXPECT_TRUE(Has(log, "Anim test: (mirrorkey) Mirrored onto RightArm: Keyed 1 bone at 15 (0.500 s)")) << log;
    const std::vector<double> left = KeyedRotation(lines, "Walk2 LeftArm 0.5000");
    ASSERT_EQ(left.size(), 4u) << log;

    std::ifstream in(Models() / "hero.anims.json", std::ios::binary);
    const nlohmann::json sidecar = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(sidecar.is_object()) << "hero.anims.json beside the model";
    ASSERT_EQ(sidecar["clips"].size(), 1u);
    EXPECT_EQ(sidecar["clips"][0]["name"], "Walk2");
    EXPECT_TRUE(sidecar["rest"].contains("LeftArm"));

    // A fresh run: the viewer's loader applied the sidecar, so the clip it holds has the key.
    // It also exports the model with its edited clips as real animations.
    const Result again = Animate("anim;open:Walk2;duration:2;expect:LeftArm:0.5;play;export;results");
    ASSERT_EQ(again.code, 0) << again.out + again.err;
    const std::vector<std::string> second = AnimLines(again.out + again.err);
    EXPECT_TRUE(Has(again.out + again.err, "Anim test: PASS exported hero.edited.glb")) << again.out + again.err;
    EXPECT_TRUE(Has(again.out + again.err, "Anim test: RESULTS 2 passed, 0 failed")) << again.out + again.err;
    const std::vector<double> loaded = KeyedRotation(second, "Walk2 LeftArm 0.5000");
    ASSERT_EQ(loaded.size(), 4u) << again.out + again.err;
    double dot = 0.0;
    for (int i = 0; i < 4; ++i) dot += left[i] * loaded[i];
    EXPECT_GT(std::abs(dot), 1.0 - 1e-3) << "the loaded Walk2 turns the arm as keyed";
    const std::vector<double> exported = GlbKeyRotation(Models() / "hero.edited.glb", "Walk2", "LeftArm", 0.5f);
    ASSERT_EQ(exported.size(), 4u) << "hero.edited.glb animates LeftArm in Walk2 with a key at 0.5 s";
    dot = 0.0;
    for (int i = 0; i < 4; ++i) dot += left[i] * exported[i];
    EXPECT_GT(std::abs(dot), 1.0 - 1e-3) << "the exported Walk2 turns the arm as keyed";

    // A plain game run of the model as its level lists and plays the edited clip.
    const fs::path script = root_ / "work" / "play.lua";
    e2e::Put(script,
             "print('clips', table.concat(animations(), ','))\n"
             "print('walk2', tostring(play_animation('Walk2', true)))\n"
             "after(0.5, function() print('playing', tostring(is_playing('Walk2'))); quit() end)\n");
    const Result game = RunProcess(e2e::Bin(), {(Models() / "hero.glb").string(), "--server", "--script", script.string(), "--timeout",
                                                e2e::HeadlessTimeout()});
    EXPECT_EQ(game.code, 0) << game.err;
    EXPECT_TRUE(std::regex_search(game.err, std::regex("lua: clips  [^\\n]*Walk2"))) << game.err;
    EXPECT_TRUE(Has(game.err, "lua: walk2  true\n")) << game.err;
    EXPECT_TRUE(Has(game.err, "lua: playing  true\n")) << game.err;

    // The exported copy plays Walk2 as its own animation, with no sidecar beside it.
    const Result copy = RunProcess(e2e::Bin(), {(Models() / "hero.edited.glb").string(), "--server", "--script", script.string(),
                                                "--timeout", e2e::HeadlessTimeout()});
    EXPECT_EQ(copy.code, 0) << copy.err;
    EXPECT_FALSE(fs::exists(Models() / "hero.edited.anims.json"));
    EXPECT_TRUE(Has(copy.err, "lua: walk2  true\n")) << copy.err;
    EXPECT_TRUE(Has(copy.err, "lua: playing  true\n")) << copy.err;
}

// The humanoid exported from Blender as FBX, edited in the full build, whose Blender converts it
// (its importer names the take "Hero|Hero|Walk"), then opened in the viewer build with no
// Blender, where Assimp converts it (and names the take "Hero|Walk").
class ConvertedClipRun : public ClipEditorRun {
protected:
    void SetUp() override {
        ClipEditorRun::SetUp();
        if (IsSkipped()) return;
        if (std::system("command -v blender > /dev/null 2>&1") != 0) GTEST_SKIP() << "no Blender installed";
        const fs::path make = root_ / "work" / "make_fbx.py";
        e2e::Put(make, "import runpy, sys\nimport bpy\nfbx = sys.argv[-1]\n"
                       "sys.argv = sys.argv[:sys.argv.index('--') + 1] + [fbx + '.glb']\n"
                       "runpy.run_path(r'''" + std::string(KX_TEST_DATA_DIR) + "/make_model_pose.py''')\n"
                       "bpy.ops.export_scene.fbx(filepath=fbx)\n");
        ASSERT_EQ(std::system(("blender -b --factory-startup --python-exit-code 1 --python " + e2e::Quote(make.string()) +
                               " -- " + e2e::Quote(Fbx().string()) + " > /dev/null 2>&1")
                                  .c_str()),
                  0);
    }
    fs::path Fbx() const { return Models() / "hero.fbx"; }
    Result AnimateFbx(const std::string& exe, const std::string& script, const std::string& env) const {
        e2e::RunOptions o;
        o.display = true;
        o.env = "XDG_CACHE_HOME=" + e2e::Quote((root_ / "cache").string()) + " KX_VIEWER_ANIM=" + e2e::Quote(script) + " " + env;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait() * 2;
        return RunProcess(e2e::Bin(exe), {"--viewer", Fbx().string(), "--opengl", "--size", "640", "360", "--screenshot",
                                          (root_ / "work" / "shot.png").string(), "--frames", "3"},
                          o);
    }
};

TEST_F(ConvertedClipRun, AClipEditedOnABlenderConversionPlaysWhereAssimpConvertsTheModel) {
    const Result edit = AnimateFbx("quillmoor", "anim;open:Hero|Hero|Walk;time:0.5;turn:LeftArm:0,0,1:30;expect:LeftArm;save;results", "");
    const std::string log = edit.out + edit.err;
    ASSERT_EQ(edit.code, 0) << log;
    EXPECT_TRUE(Has(log, "Model viewer: Blender at ")) << log;
    EXPECT_TRUE(Has(log, "Anim test: PASS saved hero.anims.json")) << log;
    const std::vector<double> keyed = KeyedRotation(AnimLines(log), "Hero|Hero|Walk LeftArm 0.5000");
    ASSERT_EQ(keyed.size(), 4u) << log;

    fs::remove_all(root_ / "cache");  // what Blender converted would open from the cache
    const Result played = AnimateFbx("quillmoor_viewer", "anim;open:Hero|Hero|Walk;open:Hero|Walk;expect:LeftArm:0.5;play;results",
                                     "BLENDER=none");
    const std::string again = played.out + played.err;
    ASSERT_EQ(played.code, 0) << again;
    EXPECT_TRUE(Has(again, "Model viewer: hero.fbx converted by Assimp")) << again;
    EXPECT_TRUE(Has(again, "Anim test: open: the model has no clip \"Hero|Hero|Walk\" (its clips: Hero|Walk)")) << again;
    const std::vector<double> loaded = KeyedRotation(AnimLines(again), "Hero|Walk LeftArm 0.5000");
    ASSERT_EQ(loaded.size(), 4u) << again;
    double dot = 0.0;
    for (int i = 0; i < 4; ++i) dot += keyed[i] * loaded[i];
    EXPECT_GT(std::abs(dot), 1.0 - 1e-3) << "Assimp's Hero|Walk turns the arm as keyed in Blender's Hero|Hero|Walk";
}

}  // namespace
