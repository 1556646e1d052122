// The launcher of a packaged game, through the real player: the choice pressed by its test hook,
// its picture, the choice saved and then remembered.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Process.h"
#include "StbImage.h"

namespace fs = std::filesystem;
using e2e::Has;

namespace {

// A level whose one script quits after 20 frames.
constexpr char kLevel[] = R"({"asset": {"version": "2.0"}, "scene": 0, "scenes": [{"nodes": [0]}],
 "nodes": [{"name": "Quitter", "extras": {"kx_script":
   "local frames = 0\nfunction on_update(self, dt)\n  frames = frames + 1\n  if frames >= 20 then quit() end\nend\n"}}]})";

class LauncherRun : public e2e::WindowedTest {
protected:
    LauncherRun() : WindowedTest("kx_launcher_run_") {}

    // A game folder holding the player, its game.json and the level.
    fs::path MakeGame(const std::string& extra = "") {
        const fs::path game = root_ / "game";
        fs::create_directories(game);
        fs::create_hard_link(e2e::Bin("quillmoor_player"), game / "quillmoor_player");
        std::ofstream(game / "level.gltf") << kLevel;
        std::ofstream(game / "game.json") << R"({"title": "Bar Game", "id": "bargame", "version": "1.0", )"
                                          << R"("scene": "level.gltf")" << extra << "}";
        return game;
    }
    e2e::Result RunGame(const fs::path& game, const std::string& env) const {
        e2e::RunOptions o;
        o.display = true;
        o.env = env;
        o.wrapper = e2e::DisplayWrapper().value_or("");
        o.seconds = e2e::WindowedWait();
        return RunProcess(game / "quillmoor_player", {}, o);
    }
    fs::path Settings() const { return root_ / "home" / "user" / "Bar Game" / "settings.json"; }
};

} // namespace

TEST_F(LauncherRun, ThePressedChoiceIsPlayedSavedAndThenRemembered) {
    const fs::path game = MakeGame();
    const fs::path shot = root_ / "launcher.png";
    const e2e::Result chosen = RunGame(game, "KX_LAUNCHER_PRESS=opengl KX_LAUNCHER_SCREENSHOT=" + e2e::Quote(shot.string()));
    EXPECT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_TRUE(Has(chosen.err, "Launcher: opengl\n")) << chosen.err;
    EXPECT_TRUE(Has(chosen.err, "Loaded " + (game / "level.gltf").string())) << chosen.err;
    // One picture, of the launcher's 640-wide window: its background, a choice's blue button.
    int w = 0, h = 0, channels = 0;
    unsigned char* pixels = stbi_load(shot.c_str(), &w, &h, &channels, 4);
    ASSERT_NE(pixels, nullptr);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 500);
    const unsigned char* corner = pixels + (size_t(8) * w + 8) * 4;  // inside the window's border
    EXPECT_LT(corner[0] + corner[1] + corner[2], 3 * 40) << "the top-left corner is the dark background";
    size_t blue = 0;
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
        blue += pixels[i * 4 + 2] > 150 && pixels[i * 4 + 2] > pixels[i * 4] + 60;
    EXPECT_GT(blue, size_t(w) * 30) << "the choice buttons are drawn";
    stbi_image_free(pixels);
    size_t pictures = 0;
    for (const auto& entry : fs::directory_iterator(root_)) pictures += entry.path().extension() == ".png";
    EXPECT_EQ(pictures, 1u);

    nlohmann::json settings = nlohmann::json::parse(e2e::Slurp(Settings()));
    EXPECT_EQ(settings["launcher"], nlohmann::json::parse(R"({"mode": "opengl", "remember": false})"));

    settings["launcher"]["remember"] = true;
    std::ofstream(Settings()) << settings.dump();
    const e2e::Result remembered = RunGame(game, "");
    EXPECT_EQ(remembered.code, 0) << remembered.err;
    EXPECT_TRUE(Has(remembered.err,
                    "Launcher: opengl (remembered; hold Shift as the game starts to choose again)"))
        << remembered.err;
    EXPECT_TRUE(Has(remembered.err, "Loaded " + (game / "level.gltf").string())) << remembered.err;
    EXPECT_EQ(nlohmann::json::parse(e2e::Slurp(Settings()))["launcher"]["remember"], true);
}
