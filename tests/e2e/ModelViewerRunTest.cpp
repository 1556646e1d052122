// Windowed runs of the model viewer on a folder with a skinned hero (red, with an Idle clip) and
// a crate (blue), both written here as small .glb files: what it lists, the title, the pictures of
// the stage and of the loading screen, the floor switched off, and a file named first.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Driven.h"
#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Picture;
using e2e::Result;

namespace {

template <class T> void Append(std::string& bin, const std::vector<T>& values) {
    bin.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    while (bin.size() % 4) bin += '\0';
}

// A box of half size (hx, hy, hz) standing on y = 0 in one colour; skinned to one bone with an
// "Idle" clip turning it when `skinned`.
void WriteBoxGlb(const fs::path& file, float hx, float hy, float hz, const std::vector<float>& color, bool skinned) {
    std::vector<float> positions;
    for (int i = 0; i < 8; ++i) {
        positions.push_back(i & 1 ? hx : -hx);
        positions.push_back(i & 2 ? 2 * hy : 0.0f);
        positions.push_back(i & 4 ? hz : -hz);
    }
    const std::vector<uint16_t> indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                           2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    std::string bin;
    Append(bin, positions);
    Append(bin, indices);
    nlohmann::json views = {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 96}},
                            {{"buffer", 0}, {"byteOffset", 96}, {"byteLength", 72}}};
    nlohmann::json accessors = {
        {{"bufferView", 0}, {"componentType", 5126}, {"count", 8}, {"type", "VEC3"},
         {"min", {-hx, 0.0f, -hz}}, {"max", {hx, 2 * hy, hz}}},
        {{"bufferView", 1}, {"componentType", 5123}, {"count", 36}, {"type", "SCALAR"}}};
    nlohmann::json attributes = {{"POSITION", 0}};
    nlohmann::json gltf = {{"asset", {{"version", "2.0"}}}, {"scene", 0}};
    gltf["materials"] = {{{"pbrMetallicRoughness", {{"baseColorFactor", color}, {"metallicFactor", 0.0}}}}};
    gltf["nodes"] = {{{"mesh", 0}, {"name", "Body"}}};
    gltf["scenes"] = {{{"nodes", {0}}}};
    if (skinned) {
        const size_t joints = bin.size();
        Append(bin, std::vector<uint8_t>(32, 0));
        const size_t weights = bin.size();
        std::vector<float> w;
        for (int i = 0; i < 8; ++i) w.insert(w.end(), {1.0f, 0.0f, 0.0f, 0.0f});
        Append(bin, w);
        const size_t times = bin.size();
        Append(bin, std::vector<float>{0.0f, 1.0f});
        const size_t turns = bin.size();
        Append(bin, std::vector<float>{0, 0, 0, 1, 0, 0.0998f, 0, 0.995f});
        views.push_back({{"buffer", 0}, {"byteOffset", joints}, {"byteLength", 32}});
        views.push_back({{"buffer", 0}, {"byteOffset", weights}, {"byteLength", 128}});
        views.push_back({{"buffer", 0}, {"byteOffset", times}, {"byteLength", 8}});
        views.push_back({{"buffer", 0}, {"byteOffset", turns}, {"byteLength", 32}});
        accessors.push_back({{"bufferView", 2}, {"componentType", 5121}, {"count", 8}, {"type", "VEC4"}});
        accessors.push_back({{"bufferView", 3}, {"componentType", 5126}, {"count", 8}, {"type", "VEC4"}});
        accessors.push_back({{"bufferView", 4}, {"componentType", 5126}, {"count", 2}, {"type", "SCALAR"}, {"min", {0.0}}, {"max", {1.0}}});
        accessors.push_back({{"bufferView", 5}, {"componentType", 5126}, {"count", 2}, {"type", "VEC4"}});
        attributes["JOINTS_0"] = 2;
        attributes["WEIGHTS_0"] = 3;
        gltf["nodes"][0]["skin"] = 0;
        gltf["nodes"].push_back({{"name", "Root"}});
        gltf["scenes"][0]["nodes"] = {0, 1};
        gltf["skins"] = {{{"joints", {1}}}};
        nlohmann::json idle;
        idle["name"] = "Idle";
        idle["samplers"] = nlohmann::json::array({{{"input", 4}, {"output", 5}}});
        idle["channels"] = nlohmann::json::array({{{"sampler", 0}, {"target", {{"node", 1}, {"path", "rotation"}}}}});
        gltf["animations"] = nlohmann::json::array({idle});
    }
    gltf["meshes"] = {{{"primitives", {{{"attributes", attributes}, {"indices", 1}, {"material", 0}}}}}};
    gltf["accessors"] = accessors;
    gltf["bufferViews"] = views;
    gltf["buffers"] = {{{"byteLength", bin.size()}}};
    std::string json = gltf.dump();
    while (json.size() % 4) json += ' ';
    auto u32 = [](std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    std::string glb = "glTF";
    u32(glb, 2);
    u32(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin.size()));
    u32(glb, static_cast<uint32_t>(json.size()));
    glb += "JSON" + json;
    u32(glb, static_cast<uint32_t>(bin.size()));
    glb += std::string("BIN\0", 4) + bin;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << glb;
}

// A Radiance picture whose upper half is a bright blue sky and lower half a dim brown ground.
void WriteHdr(const fs::path& file) {
    const int w = 32, h = 16;
    std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(h) + " +X " + std::to_string(w) + "\n";
    auto rgbe = [&out](float r, float g, float b) {
        int e = 0;
        const float m = std::frexp(std::max({r, g, b}), &e) * 256.0f / std::max({r, g, b});
        out += {static_cast<char>(r * m), static_cast<char>(g * m), static_cast<char>(b * m), static_cast<char>(e + 128)};
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) y < h / 2 ? rgbe(0.2f, 0.5f, 3.0f) : rgbe(0.5f, 0.3f, 0.1f);
    std::ofstream(file, std::ios::binary) << out;
}

// The panel covers x 8 to 368 of the window.
constexpr int kRightOfPanel = 380;

// The mean colour of the pixels inside the hero's box that are the hero's (red well above the rest).
struct Shade {
    double r = 0, g = 0, b = 0;
};
Shade HeroShade(const Picture& p, const e2e::Blob& hero) {
    Shade s;
    int n = 0;
    for (int y = hero.top; y <= hero.bottom; ++y)
        for (int x = hero.left; x <= hero.right; ++x) {
            const unsigned char* px = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
            if (px[0] < 40 || px[0] < px[1] + 30 || px[0] < px[2] + 30) continue;
            s.r += px[0], s.g += px[1], s.b += px[2];
            ++n;
        }
    if (n) s.r /= n, s.g /= n, s.b /= n;
    return s;
}
double Difference(const Shade& a, const Shade& b) {
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

// The loading screen: the dark fill all over, the orange-to-pink title across the middle a little
// above the centre, and none of the hero's red.
void ExpectLoadingScreen(const Picture& s) {
    const int fill = s.Count(0, s.w, 0, s.h, [](int r, int g, int b) {
        return std::abs(r - 16) < 6 && std::abs(g - 16) < 6 && std::abs(b - 20) < 6;
    });
    EXPECT_GT(fill, s.w * s.h * 9 / 10) << "the dark fill covers the window";
    auto orange = [](int r, int g, int b) { return r > 200 && g > 110 && g < 170 && b < 100; };
    auto pink = [](int r, int g, int b) { return r > 200 && g < 110 && b > 120; };
    const int top = static_cast<int>(0.42 * s.h - 0.06 * s.h), bottom = static_cast<int>(0.42 * s.h + 0.06 * s.h);
    const int half = s.w / 2;
    EXPECT_GT(s.Count(0, half, top, bottom, orange), 200) << "the title begins orange on the left";
    EXPECT_GT(s.Count(half, s.w, top, bottom, pink), 200) << "and ends pink on the right";
    EXPECT_EQ(s.Count(0, half, top, bottom, pink), 0);
    EXPECT_EQ(s.Count(0, s.w, 0, s.h, [](int r, int g, int b) { return r > 110 && g * 4 < r && b * 4 < r; }), 0)
        << "the loading screen shows no model";
}

// The check mark of "Levels and other models too", the panel's first checkbox (x 16 to 40, y 70
// to 92 of the window): the interface's light blue.
int ShowAllTicks(const Picture& p) {
    return p.Count(16, 40, 70, 92, [](int r, int g, int b) { return b > 180 && g > 100 && r < 140; });
}

class ModelViewerRun : public e2e::WindowedTest {
protected:
    ModelViewerRun() : WindowedTest("kx_model_viewer_") {}
    void SetUp() override {
        WindowedTest::SetUp();
        WriteBoxGlb(Models() / "chars" / "hero.glb", 0.3f, 0.9f, 0.2f, {0.9, 0.05, 0.05, 1.0}, true);
        WriteBoxGlb(Models() / "props" / "crate.glb", 0.5f, 0.5f, 0.5f, {0.05, 0.1, 0.9, 1.0}, false);
    }
    fs::path Models() const { return root_ / "work" / "models"; }
    std::string Path(const char* name) const { return (root_ / "work" / name).string(); }
    Result View(const std::string& what, const std::string& env = "") {
        return RunWindowed({"--viewer", what, "--opengl", "--size", "1280", "720", "--screenshot", Path("v.png"),
                            "--frames", "3"},
                           env);
    }
    // The lit grey floor's pixels in the bottom quarter of the picture (the ground of the sky
    // under the horizon is darker and browner).
    static int FloorPixels(const Picture& p) {
        return p.Count(kRightOfPanel, p.w, p.h * 3 / 4, p.h, [](int r, int g, int b) {
            return r > 185 && g > 185 && b > 185 && std::abs(r - b) < 20;
        });
    }
};

TEST_F(ModelViewerRun, ShowsTheCharacterFramedOnTheFloorAndTheLoadingScreen) {
    const Result r = View("models", "KX_VIEWER_SPLASH_SHOT=" + e2e::Quote(Path("s.png")));
    const std::string log = r.out + r.err;
    ASSERT_EQ(r.code, 0) << log;
    EXPECT_TRUE(Has(log, "Model viewer: 2 models under " + Models().string())) << log;
    const Picture v = e2e::LoadPicture(Path("v.png"));
    ASSERT_GT(v.w, 0);
    const int panel = v.Count(16, 360, 16, v.h - 16, [](int r, int g, int b) { return r < 70 && g < 70 && b < 80; });
    EXPECT_GT(panel, 344 * (v.h - 32) / 3) << "the dark panel is at the left";
    const e2e::Blob hero = v.Find(0, kRightOfPanel);
    ASSERT_GT(hero.pixels, 500) << "the red hero isn't in the picture";
    EXPECT_NEAR(hero.x, v.w / 2.0, v.w * 0.1);
    EXPECT_NEAR(hero.y, v.h / 2.0, v.h * 0.15);
    EXPECT_GT(hero.bottom - hero.top, v.h / 3) << "the framing fits the hero to the view's height";
    EXPECT_EQ(v.Find(2, kRightOfPanel).pixels, 0) << "only the hero is on the stage";
    EXPECT_EQ(ShowAllTicks(v), 0) << "characters only: the hero is one";
    const Picture s = e2e::LoadPicture(Path("s.png"));
    ASSERT_GT(s.w, 0) << "the splash picture was saved";
    ExpectLoadingScreen(s);

    const Result bare = View("models", "KX_VIEWER_LOOK=nofloor");
    ASSERT_EQ(bare.code, 0) << bare.out + bare.err;
    const Picture n = e2e::LoadPicture(Path("v.png"));
    EXPECT_GT(FloorPixels(v), FloorPixels(n) + 1000) << "the floor is gone with nofloor";
}

// --frames 0 and 1 save the first frame of the loop, the hero already on its stage, and end the run.
TEST_F(ModelViewerRun, FramesZeroAndOneSaveTheFirstFrame) {
    for (const char* frames : {"0", "1"}) {
        fs::remove(Path("v.png"));
        const Result r = RunWindowed({"--viewer", "models", "--opengl", "--size", "1280", "720", "--screenshot", Path("v.png"),
                                      "--frames", frames});
        ASSERT_EQ(r.code, 0) << "--frames " << frames << "\n" << r.out + r.err;
        const Picture v = e2e::LoadPicture(Path("v.png"));
        ASSERT_GT(v.w, 0) << "--frames " << frames << ": the picture was written";
        EXPECT_GT(v.Find(0, kRightOfPanel).pixels, 500) << "--frames " << frames << ": the hero is shown";
    }
}

TEST_F(ModelViewerRun, AFileNamedFirstOpensFirst) {
    const Result r = View((Models() / "props" / "crate.glb").string());
    ASSERT_EQ(r.code, 0) << r.out + r.err;
    const Picture v = e2e::LoadPicture(Path("v.png"));
    EXPECT_GT(v.Find(2, kRightOfPanel).pixels, 500) << "the blue crate is shown";
    EXPECT_EQ(v.Find(0, kRightOfPanel).pixels, 0);
    EXPECT_GT(ShowAllTicks(v), 20) << "\"Levels and other models too\" is ticked for the crate";
}

// The studio, the physical sky and an HDRI light the red hero each its own way; the sky behind
// the hero changes with them.
TEST_F(ModelViewerRun, TheLightingModesLightTheHeroDifferently) {
    WriteHdr(root_ / "work" / "blue.hdr");
    struct Mode {
        const char* name;
        std::string look;
        Picture picture;
        Shade hero;
    };
    std::vector<Mode> modes = {{"studio", ""}, {"sky and sun", "sky"}, {"hdri", "hdri:" + Path("blue.hdr")}};
    for (Mode& mode : modes) {
        const Result r = View("models", mode.look.empty() ? "" : "KX_VIEWER_LOOK=" + e2e::Quote(mode.look));
        ASSERT_EQ(r.code, 0) << mode.name << "\n" << r.out + r.err;
        mode.picture = e2e::LoadPicture(Path("v.png"));
        ASSERT_GT(mode.picture.w, 0) << mode.name;
        const e2e::Blob hero = mode.picture.Find(0, kRightOfPanel);
        ASSERT_GT(hero.pixels, 500) << "the red hero is lit and seen with " << mode.name;
        mode.hero = HeroShade(mode.picture, hero);
    }
    for (size_t a = 0; a < modes.size(); ++a)
        for (size_t b = a + 1; b < modes.size(); ++b)
            EXPECT_GT(Difference(modes[a].hero, modes[b].hero), 25.0) << modes[a].name << " against " << modes[b].name
                << ": " << modes[a].hero.r << " " << modes[a].hero.g << " " << modes[a].hero.b << " and " << modes[b].hero.r
                << " " << modes[b].hero.g << " " << modes[b].hero.b;
    EXPECT_GT(modes[2].hero.b, modes[0].hero.b + 30.0) << "the blue HDRI sky tints the hero blue";
}

// The viewer played from outside on a display of its own: its window's title, the keys and the
// Open dialog's chooser (a stand-in on the PATH).
class ModelViewerDriven : public e2e::DrivenTest {
protected:
    // Ctrl+Q held over a few frames: the viewer reads Ctrl as held when a frame reads Q's press,
    // and a tap on a loaded machine is over before a software-drawn frame reads it (the run then
    // went on to its --timeout).
    inline static const std::string kQuit = e2e::HoldKey("ctrl+q");

    ModelViewerDriven() : DrivenTest("kx_model_viewer_driven_") {}
    void SetUp() override {
        DrivenTest::SetUp();
        if (IsSkipped()) return;
        WriteBoxGlb(Models() / "chars" / "hero.glb", 0.3f, 0.9f, 0.2f, {0.9, 0.05, 0.05, 1.0}, true);
        WriteBoxGlb(Models() / "props" / "crate.glb", 0.5f, 0.5f, 0.5f, {0.05, 0.1, 0.9, 1.0}, false);
    }
    fs::path Models() const { return Work() / "models"; }
    // A step that waits until a window's title holds `title`, then notes it in found.txt.
    static std::string WaitForTitle(const std::string& title) {
        return "sh timeout 60 xdotool search --sync --name '" + title + "' > found.txt\n";
    }
    bool TitleFound() const { return !Slurp(Work() / "found.txt").empty(); }
    // The dark panel's pixels at the window's left.
    static int PanelPixels(const Picture& p) {
        return p.Count(16, 360, 16, p.h - 16, [](int r, int g, int b) { return r < 70 && g < 70 && b < 80; });
    }
    static std::string Slurp(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ModelViewerDriven, TheTitleNamesTheModelShownAndCtrlQQuits) {
    const Result r = DriveWith(WaitForTitle("^Quillmoor Model Viewer - chars/hero$") + kQuit, {"--viewer", "models"});
    ASSERT_EQ(r.code, 0) << r.out + r.err + log_;
    EXPECT_TRUE(TitleFound()) << "the title reads \"Quillmoor Model Viewer - chars/hero\"";
}

// The open test shows the Open models dialog a second into the run; the chooser picks the crate,
// which the viewer then shows in place of the hero.
TEST_F(ModelViewerDriven, TheOpenTestShowsTheDialogAndOpensWhatItChose) {
    const fs::path bin = Work() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "zenity") << "#!/bin/sh\ncase \"$*\" in *'--title=Open models'*'All models | *.glb *.gltf'*) echo "
                                  << e2e::Quote((Models() / "props" / "crate.glb").string()) << ";; *) exit 1;; esac\n";
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    const std::string env = "KX_VIEWER_OPEN_TEST=1 " + e2e::Quote("PATH=" + bin.string() + ":" + std::getenv("PATH"));
    const std::string steps = "log Model viewer: open test: the Open dialog closed\n" +
                              WaitForTitle("^Quillmoor Model Viewer - props/crate$") + "sleep 0.5\nshot crate.png\n" + kQuit;
    const Result r = DriveWith(steps, {"--viewer", "models"}, 150, env);
    ASSERT_EQ(r.code, 0) << r.out + r.err + log_;
    const size_t shown = log_.find("Model viewer: open test: showing the Open dialog");
    ASSERT_NE(shown, std::string::npos) << log_;
    EXPECT_NE(log_.find("Model viewer: open test: the Open dialog closed", shown), std::string::npos) << log_;
    ASSERT_TRUE(TitleFound()) << log_;
    const Picture crate = Shot("crate.png");
    EXPECT_GT(crate.Find(2).pixels, 300) << "the chosen crate is shown";
    EXPECT_EQ(crate.Find(0).pixels, 0) << "in place of the hero";
}

// F12 saves the view alone, named after the model and the time, into Quillmoor in the Pictures
// folder; the panel stays on the window itself.
TEST_F(ModelViewerDriven, F12SavesThePictureWithoutThePanel) {
    const fs::path pictures = Work() / "pics";
    const std::string steps = WaitForTitle("^Quillmoor Model Viewer - chars/hero$") + "sleep 1\n" + e2e::HoldKey("F12") +
                              "sleep 1\nshot window.png\n" + kQuit;
    const Result r = DriveWith(steps, {"--viewer", "models"}, 150, e2e::Quote("XDG_PICTURES_DIR=" + pictures.string()));
    ASSERT_EQ(r.code, 0) << r.out + r.err + log_;
    std::vector<fs::path> saved;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(pictures / "Quillmoor", ec)) saved.push_back(entry.path());
    ASSERT_EQ(saved.size(), 1u) << "one picture for one press\n" << log_;
    const std::string name = saved[0].filename().string();
    ASSERT_EQ(name.size(), std::string("hero_20270101_123456.png").size()) << name;
    EXPECT_EQ(name.substr(0, 5), "hero_") << name;
    EXPECT_EQ(name.substr(13, 1), "_") << name;
    EXPECT_EQ(name.substr(20), ".png") << name;
    EXPECT_EQ(name.find_first_not_of("0123456789", 5), 13u) << name;
    const Picture picture = e2e::LoadPicture(saved[0].string()), window = Shot("window.png");
    ASSERT_GT(picture.w, 0);
    ASSERT_GT(window.w, 0);
    EXPECT_GT(picture.Find(0).pixels, 300) << "the hero is in the picture";
    EXPECT_GT(PanelPixels(window), 344 * (window.h - 32) / 3) << "the panel is on the window";
    EXPECT_LT(PanelPixels(picture), PanelPixels(window) / 4) << "and not in the picture";
}

// H typed into the search field is text; outside it, H hides the panel and the key hint shows.
TEST_F(ModelViewerDriven, KeysTypedIntoTheSearchAreNotTheViewersKeys) {
    // Held for half a second (under the key repeat's delay), so a slow software-drawn frame sees it.
    const std::string h = "keydown h sleep 0.5 keyup h sleep 0.5\n";
    const std::string steps = WaitForTitle("^Quillmoor Model Viewer - chars/hero$") +
                              "search --name ^Quillmoor mousemove --window %1 100 159 click 1\nsleep 1\n" + h +
                              "shot typed.png\nsearch --name ^Quillmoor mousemove --window %1 520 120 click 1\nsleep 1\n" + h +
                              "shot hidden.png\n" + kQuit;
    const Result r = DriveWith(steps, {"--viewer", "models"});
    ASSERT_EQ(r.code, 0) << r.out + r.err + log_;
    const Picture typed = Shot("typed.png"), hidden = Shot("hidden.png");
    ASSERT_GT(typed.w, 0);
    ASSERT_GT(hidden.w, 0);
    EXPECT_GT(PanelPixels(typed), 344 * (typed.h - 32) / 3) << "the panel stays while h is typed into the search";
    EXPECT_LT(PanelPixels(hidden), PanelPixels(typed) / 3) << "h outside the search hides the panel";
}

}  // namespace
