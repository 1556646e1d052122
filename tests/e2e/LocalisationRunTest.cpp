// Text in other languages through the real engine: a level folder's strings.json looked up with
// tr in English and French, Hebrew put in display order and a Debian font found for it; the
// language chosen by a script kept in settings.json for the next run; and the pause menu's
// buttons read out as the keyboard moves through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Driven.h"
#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

const char* const kStrings = R"({"default": "en",
  "languages": {"en": "English", "fr": "Français", "he": "עברית"},
  "strings": {
    "menu.play": {"en": "Play", "fr": "Jouer", "he": "שחק"},
    "menu.hello": {"en": "Hello {name}", "fr": "Bonjour {name}", "he": "שלום {name}"}}})";

// A level with nothing but its own script (empty for none).
std::string Level(const std::string& script) {
    nlohmann::json extras = nlohmann::json::object();
    if (!script.empty()) extras["kx_scene_script"] = script;
    const nlohmann::json level = {{"asset", {{"version", "2.0"}}},
                                  {"scene", 0},
                                  {"scenes", {{{"nodes", nlohmann::json::array()}, {"extras", extras}}}}};
    return level.dump();
}

class LocalisationRun : public e2e::ScratchTest {
protected:
    LocalisationRun() : ScratchTest("kx_localisation_") {}
    void Put(const std::string& name, const std::string& text) const {
        std::ofstream(root_ / "work" / name, std::ios::binary) << text;
    }
    fs::path Settings() const { return root_ / "home" / "user" / "Quillmoor" / "settings.json"; }
};

TEST_F(LocalisationRun, TrInTheShownLanguageAndAFontForHebrew) {
    Put("strings.json", kStrings);
    Put("level.gltf", Level(""));
    Put("test.lua", R"lua(
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames ~= 3 then return end
  print('play ' .. tr('menu.play'))
  print('set ' .. tostring(localisation.set_language('fr')))
  print('fr ' .. tr('menu.play') .. ' / ' .. tr('menu.hello', {name = 'Ana'}))
  print('visual ' .. localisation.visual('abc אבג'))
  print('fonts ' .. table.concat(localisation.fonts(), ','))
  print('glyphs ' .. tostring(localisation.has_glyphs('שלום')) .. ' ' .. tostring(localisation.has_glyphs('😀')))
  quit()
end
)lua");
    const Result r = RunProcess(e2e::Bin(), {"level.gltf", "--server", "--script", "test.lua",
                                             "--timeout", e2e::HeadlessTimeout()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "Localisation: 2 strings in 3 languages; showing en")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: play Play")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: set true")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: fr Jouer / Bonjour Ana")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: visual abc גבא")) << r.err;
    // DejaVu Sans (fonts-dejavu-core) has the Hebrew letters; the Noto fonts come before it when
    // they are installed.
    EXPECT_TRUE(Has(r.err, "characters from /usr/share/fonts/")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: fonts /usr/share/fonts/")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: glyphs true false")) << r.err;
    EXPECT_FALSE(fs::exists(Settings()) && Has(e2e::Slurp(Settings()), "\"fr\"")) << "a --script run writes nothing";
}

TEST_F(LocalisationRun, TheChosenLanguageIsKeptForTheNextRun) {
    Put("strings.json", kStrings);
    Put("choose.gltf", Level(R"lua(
local frames = 0
function on_update(dt)
  frames = frames + 1
  if frames == 3 then localisation.set_language('he') end
  if frames == 6 then quit() end
end
)lua"));
    Put("show.gltf", Level(R"lua(
function on_update(dt)
  print('shown ' .. localisation.language() .. ' ' .. tr('menu.play'))
  quit()
end
)lua"));
    Result r = RunProcess(e2e::Bin(), {"choose.gltf", "--server", "--timeout", e2e::HeadlessTimeout()});
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json settings = nlohmann::json::parse(e2e::Slurp(Settings()), nullptr, false);
    EXPECT_EQ(settings.value("language", ""), "he") << e2e::Slurp(Settings());
    r = RunProcess(e2e::Bin(), {"show.gltf", "--server", "--timeout", e2e::HeadlessTimeout()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: shown he שחק")) << r.err;
}

class LocalisationWindowRun : public e2e::WindowedTest {
protected:
    LocalisationWindowRun() : WindowedTest("kx_localisation_gl_") {}
};

// The coverage font reaches the atlas the OpenGL back end builds after the level has started: a
// menu button labelled in Hebrew draws its letters, in display order (the number left of them).
TEST_F(LocalisationWindowRun, AHebrewButtonIsDrawnInDisplayOrder) {
    std::ofstream(root_ / "work" / "strings.json") << kStrings;
    std::ofstream(root_ / "work" / "level.gltf") << Level("");
    std::ofstream(root_ / "work" / "test.lua") << R"lua(
local f = 0
function on_update(dt)
  f = f + 1
  ui.menu("Main", function() ui.button("ש 1234567") end)
  if f == 10 then print('glyphs ' .. tostring(localisation.has_glyphs('שחק'))) end
end
)lua";
    const std::string shot = (root_ / "shot.png").string();
    const Result r = RunWindowed({"level.gltf", "--opengl", "--size", "640", "360", "--script", "test.lua",
                                  "--screenshot", shot, "--frames", "20"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: glyphs true")) << r.err;
    const e2e::Picture p = e2e::LoadPicture(shot);
    ASSERT_EQ(p.w, 640);
    // The first button's row of white text: split at the widest gap between lit columns (the
    // space), the number's side has far more lit columns than the letter's.
    const auto white = [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; };
    std::vector<int> lit;
    for (int x = 145; x < 495; ++x)
        if (p.Count(x, x + 1, 176, 202, white) > 0) lit.push_back(x);
    ASSERT_GE(lit.size(), 10u);
    size_t cut = 1;
    for (size_t i = 1; i < lit.size(); ++i)
        if (lit[i] - lit[i - 1] > lit[cut] - lit[cut - 1]) cut = i;
    EXPECT_GT(cut, 3 * (lit.size() - cut)) << "the number on the left, the letter on the right";
}

class NarrationRun : public e2e::DrivenTest {
protected:
    NarrationRun() : DrivenTest("kx_narration_") {}
};

// With narration on, the focus moving through the pause menu reads each button once.
TEST_F(NarrationRun, ThePauseMenuIsReadAsTheFocusMoves) {
    Write("level.gltf", Level(""));
    const std::string script = R"lua(
local frames, told = 0, false
function on_start() access.set('narration', true) end
function on_update(dt)
  frames = frames + 1
  if frames == 20 then print('ready') end
  if frames > 20 and not told and #access.spoken() > 0 then
    told = true
    print('spoken ' .. table.concat(access.spoken(), '|'))
    quit()
  end
end
)lua";
    const auto press = e2e::HoldKey;
    // The pointer out of the menu's way, then: open, down to "Restart level", close.
    const std::string steps = "wait ready\nmousemove 2 2\n" + press("Escape") + press("Down") +
                              press("Escape") + "wait spoken\n";
    const Result r = Drive("level.gltf", script, steps);
    EXPECT_EQ(r.code, 0) << log_;
    EXPECT_TRUE(Has(log_, "lua: spoken Resume|Restart level\n")) << log_;
}

} // namespace
