// The ui table over a headless interface: the theme's reader with its clamps and warnings, the
// HUD's records, menus and their rows, text inputs and sliders, free drawing and pictures as
// they reach the draw lists, the rectangle query, simulated input through real frames,
// pause_game, and what every drawing function gives before the first interface frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ScriptTestHost.h"
#include "ui/Interface.h"
#include "ui/InterfaceDrawing.h"

namespace kx {
namespace {

using scripttest::Host;

// Runs short Lua snippets against the `ui` table and checks what they leave behind: fields of the
// host's context and theme, warnings in the error list, and vertices in the draw lists. SetUp
// brings up the headless interface before the script host, and TearDown takes them down in the
// opposite order. A snippet goes through Run or Eval when it needs no open interface frame, and
// through Frame when it must draw. Interface state, script globals and simulated input carry over
// from one call to the next within a test, so many checks depend on how many frames came before
// them.
class UiTable : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ui::StartInterface(ui::InterfaceBackend::Headless, nullptr));
        // Stands in for the picture loader: it notes the path asked for, then answers texture 7 at
        // 200 x 50 for a name ending in logo.png. Other names get a default handle, which the
        // scripts see as a picture of size 0 x 0.
        h.context.load_image = [this](const std::string& file) {
            loaded.push_back(file);
            GameContext::ImageHandle image;
            if (file.ends_with("logo.png")) image = {7, 200, 50};
            return image;
        };
        h.Start();
    }
    // The scripts stop while the interface still exists; shutting down the interface first would
    // leave running scripts with nothing under them.
    void TearDown() override {
        h.scripts.Stop();
        ui::ShutdownInterface();
    }
    // One interface frame of a 1920 x 1080 display around the code; "" when it ran.
    std::string Frame(const std::string& code) {
        // What ui.simulate queued is applied before the frame begins, so the code below already
        // sees it. An event queued after this point waits for the next call of Frame.
        h.scripts.ApplySimulatedInput();
        ui::BeginInterfaceFrame(1.0f / 60.0f, 1920, 1080);
        h.context.ui_frame_open = true;
        // The error is held until the frame has been finished and the open flag lowered. Returning
        // at once on a failing snippet would leave the frame open for the next call.
        const std::string error = h.Run(code);
        ui::FinishInterfaceFrame(false);
        h.context.ui_frame_open = false;
        return error;
    }
    // A warning does not fail the snippet: Run still gives "" and the text lands in the context's
    // list, so tests check both. An empty list reads as "".
    std::string LastError() const {
        return h.context.script_errors.empty() ? std::string() : h.context.script_errors.back();
    }
    // The vertices of the last frame drawn with a texture.
    std::vector<ui::InterfaceVertex> VerticesOf(uint64_t texture) {
        ui::InterfaceDrawing drawing;
        std::vector<ui::InterfaceVertex> out;
        // False means the frame left nothing to draw, which counts here as no vertices rather than
        // as a failure.
        if (!ui::CollectInterfaceDrawing(drawing)) return out;
        for (const ui::InterfaceCommand& c : drawing.commands) {
            if (c.texture != texture) continue;
            // Indices count from the command's own vertex offset, so the offset has to be added to
            // reach the shared vertex array. The result has one entry per index: a quad of two
            // triangles gives 6 entries, its shared corners twice.
            for (uint32_t i = 0; i < c.index_count; ++i)
                out.push_back(drawing.vertices[static_cast<size_t>(c.vertex_offset) +
                                               drawing.indices[c.first_index + i]]);
        }
        return out;
    }

    Host h;
    // Paths in the order the loader was asked for them, including those for which it had no
    // picture.
    std::vector<std::string> loaded;
};

TEST_F(UiTable, TheThemeClampsWarnsAndReadsColoursPaddingAndCamera) {
    struct Case {
        const char* table;
        const char* warning;  // "" for none
        const char* check;    // a Lua expression over the theme's fields, printed by the host
    };
    // A reference to the live theme, so the checks below read whatever the latest ui.theme call
    // left there.
    const UiTheme& t = h.impl().ui_theme;
    // Numbers outside their range are pulled to the nearest limit without a warning: 500 becomes
    // 120, 10 becomes 40, 0.1 becomes 0.3 and a slice of -3 becomes 0.
    ASSERT_EQ(h.Run("ui.theme{font_size = 500, width = 10, shrink = 0.1, button_slice = -3}"), "");
    EXPECT_EQ(t.font_size, 120.0f);
    EXPECT_EQ(t.width, 40.0f);
    EXPECT_FLOAT_EQ(t.shrink, 0.3f);
    // Takes edges from the normal, hovered and pressed images, because one button_slice number
    // serves all three.
    EXPECT_EQ(t.button_image.left + t.button_image.top + t.button_hover_image.right + t.button_pressed_image.bottom,
              0.0f);
    EXPECT_TRUE(t.active);
    EXPECT_TRUE(h.context.script_errors.empty());

    // One call gives one warning even when two settings are wrong: the parts are joined with "; ".
    // A key that is not a string, such as the 1 that Lua gives to 'x' in {'x'}, is shown as "?".
    for (const Case& c : {
             Case{"{colour = 1, font_size = 'big'}", "ui.theme: no setting called \"colour\"; font_size is a number", ""},
             Case{"{'x', font_size = 'big'}", "ui.theme: no setting called \"?\"; font_size is a number", ""},
             Case{"{text = '#abc'}", "ui.theme: text is a colour: {r, g, b[, a]} or \"#rrggbb\"", ""},
             Case{"{align = 'middle'}",
                  "ui.theme: align is \"center\", \"left\", \"right\", \"bottom\" or \"top\"", ""},
             Case{"{touch = 'yes'}", "ui.theme: touch is true, false or \"auto\"", ""},
             Case{"{camera = {pos = {1, 2, 3}}}",
                  "ui.theme: camera is {pos = {x, y, z}, look = {x, y, z}, sway = degrees, period = seconds}", ""},
             Case{"{button_slice = 'wide'}", "ui.theme: button_slice is a number of pixels, or {left, top, right, bottom}",
                  ""},
             Case{"{spacing = 0/0}", "ui.theme: spacing is a number", ""},
         }) {
        SCOPED_TRACE(c.table);
        // Emptied for each case, so that a size of 1 below counts this call's warnings alone.
        h.context.script_errors.clear();
        ASSERT_EQ(h.Run(std::string("ui.theme") + c.table), "");
        ASSERT_EQ(h.context.script_errors.size(), 1u);
        EXPECT_EQ(LastError(), c.warning);
    }
    EXPECT_EQ(t.spacing, 12.0f) << "a number that isn't finite keeps the default";
    EXPECT_FALSE(t.has_camera);

    h.context.script_errors.clear();
    // Colours may come without the "#", with eight digits for alpha, or as a short table. In
    // 'ff8000' the green byte is hex 80, which is 128, so g is 128 / 255, about 0.502. The
    // one-entry padding serves both directions.
    ASSERT_EQ(h.Run("ui.theme{text = 'ff8000', title_color = '#00ff0080', button = {0.5}, panel = {0, 0.25, 1, 0.5},"
                    " padding = {40}, camera = 5, align = 'left'}"),
              "");
    EXPECT_TRUE(h.context.script_errors.empty()) << LastError();
    EXPECT_TRUE(t.text.set);
    EXPECT_FLOAT_EQ(t.text.g, 128.0f / 255.0f);
    EXPECT_FLOAT_EQ(t.title_color.a, 128.0f / 255.0f);
    EXPECT_EQ(t.button.r, 0.5f);
    EXPECT_EQ(t.button.g, 1.0f) << "missing entries are 1";
    EXPECT_EQ(t.panel.a, 0.5f);
    EXPECT_EQ(t.padding_x, 40.0f);
    EXPECT_EQ(t.padding_y, 40.0f);
    EXPECT_EQ(t.align, 1);
    EXPECT_FALSE(t.has_camera) << "a camera that isn't a table is ignored silently";
    EXPECT_FALSE(t.input.set) << "a colour never given is not set";

    // With both pos and look given the camera is taken. The third number of look is missing and
    // reads 0, and the period that was not named is 40.
    ASSERT_EQ(h.Run("ui.theme{padding = 16, camera = {pos = {1, 2, 3}, look = {4, 5}, sway = 2}}"), "");
    EXPECT_EQ(t.padding_x, 16.0f);
    EXPECT_EQ(t.padding_y, 16.0f);
    EXPECT_TRUE(t.has_camera);
    EXPECT_EQ(t.camera_look[2], 0.0f);
    EXPECT_EQ(t.period, 40.0f);
    // The padding was 16 before this call, so the 28 below shows that a theme starts from the
    // defaults and not from the theme before it.
    ASSERT_EQ(h.Run("ui.theme{padding = 'big'}"), "");
    EXPECT_EQ(t.padding_x, 28.0f) << "settings not named go back to their defaults";
    EXPECT_TRUE(h.context.script_errors.empty()) << "a padding that is a string warns nothing";
    // Without a table the call switches the theme off, whereas an earlier table of settings had
    // made it active.
    ASSERT_EQ(h.Run("ui.theme()"), "");
    EXPECT_FALSE(t.active);
}

// Theme and picture files stay inside the level's folder (through the mods' overrides).
TEST_F(UiTable, ThemeFilesAreTheLevelsAndNeverClimbOut) {
    h.scene.level_folder = "/games/castle/levels";
    const UiTheme& t = h.impl().ui_theme;
    // Tries a parent step, an absolute path, a drive letter and backslashes. After C++ and Lua
    // have both unescaped it, the last is a\..\..\b.png: one folder down and two up, which ends
    // above the level's folder.
    ASSERT_EQ(h.Run("ui.theme{background = 'art/sky.png', logo = '../secret.png', panel_image = '/etc/passwd',"
                    " font = 'C:/Windows/Fonts/arial.ttf', button_image = 'a\\\\..\\\\..\\\\b.png'}"),
              "");
    EXPECT_EQ(t.background, "/games/castle/levels/art/sky.png");
    EXPECT_EQ(t.logo, "") << "a path that climbs out is refused";
    EXPECT_EQ(t.panel_image.path, "");
    EXPECT_EQ(t.font, "");
    EXPECT_EQ(t.title_font, "") << "the title font takes the body font";
    EXPECT_EQ(t.button_image.path, "");
    EXPECT_TRUE(h.context.script_errors.empty());
    // Drawn inside a frame because the loader is not asked outside one. The two refused paths
    // never reach it, so one request remains out of three calls.
    ASSERT_EQ(Frame("ui.image('../up.png', {x = 1}); ui.image('/abs.png'); ui.image('logo.png')"), "");
    ASSERT_EQ(loaded.size(), 1u) << "only the level's own picture is asked for";
    EXPECT_EQ(loaded[0], "/games/castle/levels/logo.png");
}

TEST_F(UiTable, TheHudRecordsBarsHintsMessagesAndFades) {
    // The arguments after the name are the value and then red, green and blue. The value 1.5 is
    // held to 1, and a name without a value removes its bar, so 'gone' is added and taken away and
    // two bars are left.
    ASSERT_EQ(h.Run("ui.bar('hp', 1.5); ui.bar('mp', 0.25, 0, 0, 1); ui.bar('gone', 1); ui.bar('gone')"), "");
    const auto& bars = h.context.hud_bars;
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars.at("hp").value, 1.0f);
    EXPECT_EQ(bars.at("hp").r, 0.9f) << "a new bar is red";
    EXPECT_EQ(bars.at("hp").g, 0.2f);
    EXPECT_EQ(bars.at("mp").b, 1.0f);

    // Entries are judged one by one: 'Jump' is kept although the two after it are refused. An
    // action that is not a string, like the 5, is reported as "?".
    ASSERT_EQ(h.Run("ui.controls{{'Jump', 'jump'}, {'Fly', 'soar'}, {'Odd', 5}}"), "");
    ASSERT_EQ(h.context.control_hints.size(), 1u);
    EXPECT_EQ(h.context.control_hints[0].label, "Jump");
    ASSERT_EQ(h.context.script_errors.size(), 2u);
    EXPECT_EQ(h.context.script_errors[0], "ui.controls: each entry is {\"Label\", \"action\"}; unknown action \"soar\"");
    EXPECT_EQ(h.context.script_errors[1], "ui.controls: each entry is {\"Label\", \"action\"}; unknown action \"?\"");

    ASSERT_EQ(h.Run("ui.pause_buttons{{'Map', function() mapped = true end}, {'Bad'}}"), "");
    EXPECT_EQ(h.context.pause_button_labels, std::vector<std::string>{"Map"});
    EXPECT_EQ(LastError(), "ui.pause_buttons: each entry is {\"Label\", function}");
    // Acts as the pause menu would, by giving the zero-based position of the pressed label. Update
    // then calls the matching function and puts -1 back, which keeps one press from running it
    // again.
    h.context.pause_button_pressed = 0;
    h.scripts.Update(0.016f);
    EXPECT_EQ(h.Eval("mapped"), "true");
    EXPECT_EQ(h.context.pause_button_pressed, -1);

    // Setting a value to an empty string removes it, so 'gold' is gone and 'xp' stays. The message
    // and title name no duration and get 3 and 4.
    ASSERT_EQ(h.Run("ui.message('Hello'); ui.title('Act I'); ui.set('gold', '5'); ui.set('gold', ''); ui.set('xp', '3')"),
              "");
    EXPECT_EQ(h.context.ui_message, "Hello");
    EXPECT_EQ(h.context.message_time, 3.0f);
    EXPECT_EQ(h.context.ui_subtitle, "");
    EXPECT_EQ(h.context.title_time, 4.0f);
    EXPECT_EQ(h.context.hud_values.count("gold"), 0u);
    EXPECT_EQ(h.context.hud_values.at("xp"), "3");

    struct Fade {
        const char* call;
        float target, rate;
    };
    // The target is held to 0..1 and the second argument is a duration, stored as its inverse: 4
    // gives a rate of 0.25. Leaving it out gives a rate of 2, and a duration of 0 gives 1000
    // instead of a division by zero.
    for (const Fade& f : {Fade{"ui.fade(2)", 1.0f, 2.0f}, Fade{"ui.fade(-1, 0)", 0.0f, 1000.0f},
                          Fade{"ui.fade(0.5, 4)", 0.5f, 0.25f}}) {
        ASSERT_EQ(h.Run(f.call), "") << f.call;
        EXPECT_EQ(h.context.fade_target, f.target) << f.call;
        EXPECT_FLOAT_EQ(h.context.fade_speed, f.rate) << f.call;
    }
    // No Update has run since the fade to 0.5 was asked for, so it is still under way.
    EXPECT_EQ(h.Eval("ui.fading()"), "true");
    EXPECT_NE(h.Run("ui.fade('dark')"), "") << "a target that isn't a number is an argument error";
    EXPECT_EQ(h.Eval("ui.hud(false)"), "false");
    EXPECT_EQ(h.Eval("ui.hud()"), "false") << "without an argument it only reads";
}

TEST_F(UiTable, BeforeTheFirstInterfaceFrameNothingDrawsAndTheStatedValuesComeBack) {
    // Frame is never called in this test, so the menu skips its body and `called` stays false.
    ASSERT_EQ(h.Run("called = false; ui.menu('Main', function() called = true end)"), "");
    EXPECT_EQ(h.Eval("called"), "false");
    EXPECT_EQ(h.Eval("ui.button('Start')"), "false");
    EXPECT_EQ(h.Eval("ui.input('Name', 'Ada')"), "Ada");
    EXPECT_EQ(h.Eval("ui.slider('Volume', 0.25)"), "0.25");
    // Lua prints floats and integers differently, so "0.0 0.0" for text and the size against "0 0"
    // for a picture also pins down the number type each call returns.
    EXPECT_EQ(h.Eval("table.concat({ui.text(1, 2, 'x')}, ' ')"), "0.0 0.0");
    EXPECT_EQ(h.Eval("table.concat({ui.image('logo.png', {h = 100})}, ' ')"), "0 0");
    EXPECT_EQ(h.Eval("table.concat({ui.size()}, ' ')"), "0.0 0.0");
    EXPECT_EQ(h.Eval("ui.back()"), "false");
    EXPECT_EQ(h.Eval("ui.rect('Start')"), "nil");
    // The ui.image call above returned before asking the loader for logo.png.
    EXPECT_TRUE(loaded.empty());
}

TEST_F(UiTable, MenusCloseAfterAnErrorAndRefuseAThemeInside) {
    // An error in the body is caught by ui.menu: the snippet as a whole succeeds, and the message
    // goes to the error list with the function's name in front.
    ASSERT_EQ(Frame("ui.menu('Main', function() error('boom') end)"), "");
    EXPECT_EQ(LastError().rfind("ui.menu: ", 0), 0u) << LastError();
    EXPECT_NE(LastError().find("boom"), std::string::npos);
    // A table thrown as an error carries no message text, so a general one is reported.
    ASSERT_EQ(Frame("ui.menu('Main', function() error({}) end)"), "");
    EXPECT_EQ(LastError(), "ui.menu: Unknown exception");
    // `opened` is a global set between the two menus. It reaches 1 only if the first menu was
    // closed properly and the second one ran its body once.
    ASSERT_EQ(Frame("ui.menu('Main', function() ui.theme{} end); opened = 0;"
                    "ui.menu('Main', function() opened = opened + 1 end)"),
              "")
        << "the next menu opens normally";
    EXPECT_EQ(LastError(), "ui.theme: set it before ui.menu, not inside one");
    EXPECT_EQ(h.Eval("opened"), "1");
    EXPECT_FALSE(h.impl().ui_theme.active);
    // Checked after several bodies that went wrong. A flag left standing would make later ui.theme
    // calls outside a menu look as if they came from inside one.
    EXPECT_FALSE(h.impl().ui_state.inside_menu);
}

// Three buttons on one line of a themed menu each take a third of the width less the spacing,
// from the second frame on; in the first, each divides by the buttons seen so far.
TEST_F(UiTable, ButtonsOnOneLineShareTheMenusWidth) {
    ASSERT_EQ(h.Run("ui.theme{width = 420, spacing = 12}\n"
                    "function draw() ui.menu('Main', function()\n"
                    "  ui.button('A'); ui.same_line(); ui.button('B'); ui.same_line(); ui.button('C'); ui.button('D')\n"
                    "end) end"),
              "");
    // Reads a button's rectangle through the script after the frame has ended, since the
    // rectangles stay available between frames.
    const auto width = [&](const char* label) { return std::stof(h.Eval(std::string("ui.rect('") + label + "').w")); };
    ASSERT_EQ(Frame("draw()"), "");
    // In the first frame the count grows as the line is built: A sees one button and takes 420, B
    // sees two and takes (420 - 10) / 2 = 205, C sees three and takes (420 - 20) / 3, about 133.3.
    // The gap between buttons on a line is 10, even though the theme's spacing is 12.
    EXPECT_NEAR(width("A"), 420.0f, 0.5f);
    EXPECT_NEAR(width("B"), (420.0f - 10.0f) / 2.0f, 0.5f);
    EXPECT_NEAR(width("C"), (420.0f - 20.0f) / 3.0f, 0.5f);
    // Now the count of three from the first frame is known from the start, so A, B and C get (420
    // - 20) / 3 each.
    ASSERT_EQ(Frame("draw()"), "");
    for (const char* label : {"A", "B", "C"}) EXPECT_NEAR(width(label), 400.0f / 3.0f, 0.5f) << label;
    EXPECT_NEAR(width("D"), 420.0f, 0.5f) << "a row of its own";
    // One step along the line is a button's width plus the gap of 10, about 143.3.
    const float ax = std::stof(h.Eval("ui.rect('A').x")), bx = std::stof(h.Eval("ui.rect('B').x"));
    EXPECT_NEAR(bx - ax, 400.0f / 3.0f + 10.0f, 0.5f);
    // The table holds its numbers both by position and by name: entry 1 is x and entry 3 is w.
    EXPECT_EQ(h.Eval("ui.rect('A')[3] == ui.rect('A').w and ui.rect('A')[1] == ui.rect('A').x"), "true");
    EXPECT_EQ(h.Eval("ui.rect('nothing')"), "nil");

    // The default look: 360 wide, centred.
    ASSERT_EQ(h.Run("ui.theme()"), "");
    ASSERT_EQ(Frame("draw()"), "");
    // Without a theme the buttons do not share the line: A keeps the whole 360 although B and C
    // follow it.
    EXPECT_NEAR(width("A"), 360.0f, 0.5f);
}

TEST_F(UiTable, TextInputsKeep255BytesAndSlidersClampWithEscapedLabels) {
    const std::string menu = "ui.menu('M', function() v = ui.input('Name', start) end)";
    // Longer than the 255 bytes the field can hold, so a cut would show in the length.
    ASSERT_EQ(h.Run("start = string.rep('x', 300)"), "");
    ASSERT_EQ(Frame(menu), "");
    EXPECT_EQ(h.Eval("#v"), "300") << "the value itself until the field changes it";
    // Drawn twice before its rectangle is used, so that the menu has settled in its place and the
    // simulated click hits the field.
    ASSERT_EQ(Frame("ui.menu('M', function() ui.input('Other') end)"), "");
    ASSERT_EQ(Frame("ui.menu('M', function() ui.input('Other') end)"), "");
    // Typed into, the field keeps what its buffer holds: 255 bytes.
    ASSERT_EQ(h.Run("ui.simulate('mouse', ui.rect('Other').x + 5, ui.rect('Other').y + 5, true)"), "");
    ASSERT_EQ(Frame("ui.menu('M', function() v = ui.input('Other') end)"), "");
    ASSERT_EQ(h.Run("ui.simulate('mouse', ui.rect('Other').x + 5, ui.rect('Other').y + 5, false)"), "");
    ASSERT_EQ(Frame("ui.menu('M', function() v = ui.input('Other') end)"), "");
    // 300 characters go in and 255 come out, as the value returned after typing is what the buffer
    // could keep.
    ASSERT_EQ(h.Run("ui.simulate('text', string.rep('y', 300))"), "");
    ASSERT_EQ(Frame("ui.menu('M', function() v = ui.input('Other') end)"), "");
    EXPECT_EQ(h.Eval("#v"), "255");

    // The label becomes part of a printf-style format, so its percent signs must be doubled;
    // otherwise %s and %n would be read as conversions. '%d %s' does not suit a single float and
    // gives way to %.2f.
    ASSERT_EQ(Frame("ui.menu('M', function() s = ui.slider('100%s %n', 0.5, 0, 5, '%d %s') end)"), "");
    EXPECT_EQ(h.Eval("s"), "0.5");
    EXPECT_EQ(h.impl().ui_state.format, "100%%s %%n: %.2f") << "the label escaped, a bad format replaced";
    // One float conversion with plain text round it is accepted as given.
    ASSERT_EQ(Frame("ui.menu('M', function() s = ui.slider('Gain', 0.5, 0, 1, 'x=%.1f dB') end)"), "");
    EXPECT_EQ(h.impl().ui_state.format, "Gain: x=%.1f dB");
}

TEST_F(UiTable, TextIsPlacedByItsAlignmentAndShadowedUnlessAskedNot) {
    // An align of {0.5, 0.5} puts the middle of the text on (500, 300). The text is red so that a
    // black vertex could come only from a shadow.
    ASSERT_EQ(Frame("w, hgt = ui.text(500, 300, 'Centre', {align = {0.5, 0.5}, shadow = false, color = {1, 0, 0}})"),
              "");
    const float w = std::stof(h.Eval("w")), ht = std::stof(h.Eval("hgt"));
    ASSERT_GT(w, 10.0f);
    const std::vector<ui::InterfaceVertex> glyphs = VerticesOf(ui::kInterfaceFontTexture);
    ASSERT_FALSE(glyphs.empty());
    // The box starts inside out, so the first vertex sets all four sides.
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    bool black = false;
    for (const ui::InterfaceVertex& v : glyphs) {
        x0 = std::min(x0, v.x);
        x1 = std::max(x1, v.x);
        y0 = std::min(y0, v.y);
        y1 = std::max(y1, v.y);
        // The mask drops the top byte and leaves the colour channels, so black is recognised
        // whatever its alpha.
        black = black || (v.colour & 0x00FFFFFFu) == 0;
    }
    EXPECT_NEAR((x0 + x1) / 2.0f, 500.0f, 2.0f);
    // The vertical tolerance is a quarter of the text's height, because the letters of 'Centre'
    // have no descenders and their ink does not fill the line evenly.
    EXPECT_NEAR((y0 + y1) / 2.0f, 300.0f, ht / 4.0f);
    EXPECT_FALSE(black) << "no black copy without the shadow";
    ASSERT_EQ(Frame("ui.text(10, 10, 'Shadow')"), "");
    bool shadow = false;
    for (const ui::InterfaceVertex& v : VerticesOf(ui::kInterfaceFontTexture)) shadow = shadow || (v.colour & 0x00FFFFFFu) == 0;
    EXPECT_TRUE(shadow);
    // Far off the screen nothing reaches the draw lists.
    ASSERT_EQ(Frame("ui.text(1e7, 10, 'Away'); ui.line(0, 0, 2e6, 5); ui.rect(0, 0, 1e300, 5, {fill = true})"), "");
    ui::InterfaceDrawing drawing;
    EXPECT_FALSE(ui::CollectInterfaceDrawing(drawing));
    EXPECT_NE(h.Run("ui.text(1, 'two', 'x')"), "") << "a coordinate that isn't a number is an argument error";
}

// A 200 x 50 picture with only h = 100 is drawn 400 x 100 and the call gives its own size; at
// 90 degrees its top edge lies right of its centre.
TEST_F(UiTable, PicturesTakeTheirSizeAlignmentAndAngle) {
    // The height alone sets the scale: 100 / 50 = 2, so the width becomes 2 * 200 = 400. The
    // returned size stays 200 x 50, the picture's own.
    ASSERT_EQ(Frame("w, hgt = ui.image('logo.png', {x = 10, y = 10, h = 100})"), "");
    EXPECT_EQ(h.Eval("w .. 'x' .. hgt"), "200x50");
    std::vector<ui::InterfaceVertex> quad = VerticesOf(7);
    ASSERT_EQ(quad.size(), 6u);
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (const ui::InterfaceVertex& v : quad) {
        x0 = std::min(x0, v.x), x1 = std::max(x1, v.x), y0 = std::min(y0, v.y), y1 = std::max(y1, v.y);
    }
    EXPECT_FLOAT_EQ(x0, 10.0f);
    EXPECT_FLOAT_EQ(y0, 10.0f);
    EXPECT_FLOAT_EQ(x1 - x0, 400.0f);
    EXPECT_FLOAT_EQ(y1 - y0, 100.0f);

    // The centre is at (100, 100) and half the height is 25. Upright, the top edge would lie at y
    // = 75; a quarter turn takes it to x = 100 + 25 = 125. The 0/0 in uv checks that a NaN never
    // gets into the vertices.
    ASSERT_EQ(Frame("ui.image('logo.png', {x = 100, y = 100, w = 200, h = 50, angle = 90, align = {0.5, 0.5},"
                    " uv = {0, 0, 1, 0/0}})"),
              "");
    quad = VerticesOf(7);
    ASSERT_EQ(quad.size(), 6u);
    // The corners with v = 0 are the top edge's.
    for (const ui::InterfaceVertex& v : quad)
        if (v.v == 0.0f) {
            EXPECT_NEAR(v.x, 125.0f, 0.01f) << "the top edge right of the centre";
        }
    for (const ui::InterfaceVertex& v : quad) EXPECT_FALSE(std::isnan(v.v)) << "a uv that isn't finite is its default";

    // A picture the loader does not have gives the size 0 x 0 and no script error, even with a
    // height asked for.
    ASSERT_EQ(Frame("w, hgt = ui.image('missing.png', {h = 10})"), "");
    EXPECT_EQ(h.Eval("w .. 'x' .. hgt"), "0x0");
}

// A simulated press at the rectangle's centre and a release in the next frame click once; Tab
// moves the focus from field to field; unknown names and kinds are reported.
TEST_F(UiTable, SimulatedInputClicksButtonsAndMovesTheFocus) {
    // The results are globals assigned anew in every frame, so an Eval after a frame reads what
    // that frame returned.
    const std::string menu = "ui.menu('M', function() clicked = ui.button('Start'); name = ui.input('Name');"
                             " town = ui.input('Town') end)";
    // A window that sizes itself is placed from its second frame on.
    ASSERT_EQ(Frame(menu), "");
    ASSERT_EQ(Frame(menu), "");
    ASSERT_EQ(h.Run("local r = ui.rect('Start'); ui.simulate('mouse', r.x + r.w / 2, r.y + r.h / 2, true)"), "");
    int clicks = 0;
    // The first frame takes the press and the second the release. The two after that show that the
    // click is not reported again.
    for (int frame = 0; frame < 4; ++frame) {
        ASSERT_EQ(Frame(menu), "");
        if (h.Eval("clicked") == "true") ++clicks;
        if (frame == 0) {
            // Leaving out the fourth argument means the button is up. The point one pixel in from
            // the corner is still on the button, which the click needs.
            ASSERT_EQ(h.Run("local r = ui.rect('Start'); ui.simulate('mouse', r.x + 1, r.y + 1)"), "");
        }
    }
    EXPECT_EQ(clicks, 1);

    // The focus moves in the frame after the press; what is typed then goes to the field.
    ASSERT_EQ(h.Run("ui.simulate('key', 'tab')"), "");
    ASSERT_EQ(Frame(menu), "");
    ASSERT_EQ(Frame(menu), "");
    ASSERT_EQ(h.Run("ui.simulate('text', 'Ada')"), "");
    ASSERT_EQ(Frame(menu), "");
    ASSERT_EQ(Frame(menu), "");
    EXPECT_EQ(h.Eval("name"), "Ada");
    // Moves from Name to Town. Checking `name` again afterwards shows that the new text went to
    // the focused field alone.
    ASSERT_EQ(h.Run("ui.simulate('key', 'tab')"), "");
    ASSERT_EQ(Frame(menu), "");
    ASSERT_EQ(Frame(menu), "");
    ASSERT_EQ(h.Run("ui.simulate('text', 'Oslo')"), "");
    ASSERT_EQ(Frame(menu), "");
    ASSERT_EQ(Frame(menu), "");
    EXPECT_EQ(h.Eval("town"), "Oslo") << "the second Tab moved on";
    EXPECT_EQ(h.Eval("name"), "Ada");

    struct Report {
        const char* call;
        const char* error;
    };
    // Names are matched exactly: 'Tab' is refused although 'tab' works, and a pad has its own
    // list, without 'enter'. These calls report to the error list and do not fail.
    for (const Report& r : {Report{"ui.simulate('key', 'f13')", "ui.simulate: unknown key \"f13\""},
                            Report{"ui.simulate('pad', 'enter')", "ui.simulate: unknown pad \"enter\""},
                            Report{"ui.simulate('key', 'Tab')", "ui.simulate: unknown key \"Tab\""},
                            Report{"ui.simulate('wheel', 1)",
                                   "ui.simulate: unknown kind \"wheel\" (mouse, key, pad or text)"}}) {
        ASSERT_EQ(h.Run(r.call), "") << r.call;
        EXPECT_EQ(LastError(), r.error);
    }
    EXPECT_TRUE(h.impl().ui_simulation_queue.empty()) << "nothing queued for them";
    // Arguments of the wrong type do stop the snippet, unlike the unknown names above.
    EXPECT_NE(h.Run("ui.simulate('mouse', 1, 2, 'down')"), "") << "a state that isn't a boolean";
    EXPECT_NE(h.Run("ui.simulate('mouse', 'x', 2)"), "");
}

// The back function hears Escape, not while text is typed.
TEST_F(UiTable, BackIsEscapeOutsideTextFields) {
    // No state is given, so this is a tap: pressed in the next frame and released in the one
    // after. ui.back is therefore true for a single frame.
    ASSERT_EQ(h.Run("ui.simulate('key', 'escape')"), "");
    ASSERT_EQ(Frame("back = ui.back()"), "");
    EXPECT_EQ(h.Eval("back"), "true");
    ASSERT_EQ(Frame("back = ui.back()"), "");
    EXPECT_EQ(h.Eval("back"), "false") << "a tap is released in the next frame";
    // Escape already read as released in the frame before, so a true here comes from the pad.
    ASSERT_EQ(h.Run("ui.simulate('pad', 'b')"), "");
    ASSERT_EQ(Frame("back = ui.back()"), "");
    EXPECT_EQ(h.Eval("back"), "true") << "the pad's right face button";
}

TEST_F(UiTable, PauseGameAsksTheNextFrameWithItsPageCountAndPicture) {
    // The expected values are the request (2 to pause, 1 otherwise), the frame count, the page and
    // the picture's file name, with "" where none is kept.
    struct Case {
        const char* call;
        int request, frames;
        const char* page;
        const char* shot;
    };
    // The cases share one host, so an empty page or picture also shows that the call replaced what
    // the case before it had set. A frame count of 1 comes out as 3 while 10 is kept, a screenshot
    // that is not a string is ignored, and the tab is stored even when the request is false.
    for (const Case& c : {Case{"pause_game(true, {screenshot = 'p.png'})", 2, 3, "", "p.png"},
                          Case{"pause_game(true, {tab = 'audio', frames = 10, screenshot = 5})", 2, 10, "audio", ""},
                          Case{"pause_game(true, {frames = 1, screenshot = 's.png'})", 2, 3, "", "s.png"},
                          Case{"pause_game()", 1, 0, "", ""}, Case{"pause_game(false, {tab = 'x'})", 1, 0, "x", ""}}) {
        ASSERT_EQ(h.Run(c.call), "") << c.call;
        EXPECT_EQ(h.context.pause_request, c.request) << c.call;
        EXPECT_EQ(h.context.pause_countdown, c.frames) << c.call;
        EXPECT_EQ(h.context.pause_tab, c.page) << c.call;
        EXPECT_EQ(h.context.pending_screenshot, c.shot) << c.call;
    }
}

TEST_F(UiTable, ScreenAndImageSettings) {
    h.context.display_dpi = 240.0f;
    h.context.touch_screen = true;
    // The scale stays 1 on a touch screen with 240 dpi until a theme asks for it.
    EXPECT_EQ(h.Eval("ui.screen().dpi .. ' ' .. tostring(ui.screen().touch) .. ' ' .. ui.screen().scale"),
              "240.0 true 1.0");
    // With touch on 'auto' the same display gives a scale of 1.275.
    ASSERT_EQ(h.Run("ui.theme{touch = 'auto'}"), "");
    EXPECT_NEAR(std::stof(h.Eval("ui.screen().scale")), 1.275f, 1e-5f);
    // max_size is rounded to a whole number, 2.6 to 3, and a keep_seconds that is not a number
    // leaves 10 in place.
    ASSERT_EQ(h.Run("ui.image_settings{max_size = 2.6, keep_seconds = 'long'}"), "");
    EXPECT_EQ(h.context.max_size, 3);
    EXPECT_EQ(h.context.keep_seconds, 10.0f);
    // A negative size is held to 0, while 0 for keep_seconds is accepted as it is.
    ASSERT_EQ(h.Run("ui.image_settings{max_size = -5, keep_seconds = 0}"), "");
    EXPECT_EQ(h.context.max_size, 0);
    EXPECT_EQ(h.context.keep_seconds, 0.0f);
    EXPECT_EQ(h.Eval("ui.image_stats().loaded"), "0");
}

} // namespace
} // namespace kx
