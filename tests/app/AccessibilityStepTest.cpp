// The application's accessibility step: what the settings hand to the other systems each frame,
// the aim assist's cone, distances and pull, and the interface's fonts (the theme's font files
// checked once, the text size applied without a rebuild).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include <glm/gtc/matrix_transform.hpp>

#include "app/Application.h"
#include "scene/components/Transform.h"
#include "scene/components/Characters.h"
#include "ui/Interface.h"
#include "ui/UiFonts.h"

namespace kx {
namespace {

// Calls AimAssist directly on an application with a connected pad and full strength. The camera
// sits at the origin, so a target's position is also its offset from the eye.
class AimAssistTest : public testing::Test {
protected:
    void SetUp() override {
        app.accessibility.aim_assist = true;
        app.accessibility.aim_assist_strength = 1.0f;
        app.run.control = true;
        app.input.pad.connected = true;
        app.camera.position = glm::vec3(0.0f);
        app.camera.yaw = -90.0f;  // looking along -Z
        app.camera.pitch = 0.0f;
    }
    // A target `degrees` to the right of the view, `distance` away.
    entt::entity Target(float degrees, float distance, float radius = 0.0f) {
        const float a = glm::radians(degrees);
        const entt::entity e = app.scene.registry.create();
        app.scene.registry.emplace<AimTarget>(e, AimTarget{radius, 0.0f});
        WorldTransform& t = app.scene.registry.emplace<WorldTransform>(e);
        // Zero degrees lies on -Z and positive angles go towards +X: 5 degrees at 10 m is about
        // (0.87, 0, -9.96). The height is the camera's, so no vertical pull is expected.
        t.world = glm::translate(glm::mat4(1.0f), glm::vec3(std::sin(a), 0.0f, -std::cos(a)) * distance);
        return e;
    }
    Application app;
};

TEST_F(AimAssistTest, TheConeIsEightDegreesAtFullStrengthPlusTheTargetsAngularRadius) {
    struct Case {
        const char* name;
        float degrees, distance, radius;
        bool chosen;
    };
    // A radius of 1 m at 10 m spans about 5.7 degrees, which widens the cone from 8 to about 13.7,
    // so 13.5 is inside. The 80 m limit is inclusive.
    const Case cases[] = {
        {"inside the cone", 7.9f, 10.0f, 0.0f, true},
        {"outside it", 8.1f, 10.0f, 0.0f, false},
        {"inside with its radius", 13.5f, 10.0f, 1.0f, true},
        {"exactly 80 m", 0.0f, 80.0f, 0.0f, true},
        {"80.01 m", 0.0f, 80.01f, 0.0f, false},
        {"nearer than 0.5 m", 0.0f, 0.4f, 0.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.scene.registry.clear();
        const entt::entity e = Target(c.degrees, c.distance, c.radius);
        app.AimAssist(1.0f / 60.0f);
        EXPECT_EQ(app.aim_target == e, c.chosen);
    }
}

TEST_F(AimAssistTest, OnTargetTheLookSlowsAndAPullingStickNudgesIt) {
    // Both targets are dead ahead, so their angles tie and the 20 m one wins although it is
    // farther away.
    Target(0.0f, 10.0f, 0.5f);
    // Targets are walked from the last made to the first: the earlier one scores the same, which
    // is not strictly lower.
    const entt::entity walked_first = Target(0.0f, 20.0f, 0.5f);
    app.AimAssist(1.0f / 60.0f);
    EXPECT_EQ(app.aim_target, walked_first);
    EXPECT_FLOAT_EQ(app.input.look_scale, 0.4f) << "1 - 0.6 s on target";
    EXPECT_EQ(app.input.look_offset, glm::vec2(0.0f)) << "no pull without a moving stick";

    app.scene.registry.clear();
    Target(5.0f, 10.0f);
    app.input.pad.axes[2] = 0.5f;  // the right stick moves
    // A tenth of a second at 25 degrees a second allows 2.5 degrees, half of the 5 to the target,
    // so the speed limit decides the result and not the distance left.
    app.AimAssist(0.1f);
    EXPECT_NEAR(app.input.look_offset.x, 2.5f, 1e-4) << "at most s x 25 degrees a second";
    EXPECT_NEAR(app.input.look_offset.y, 0.0f, 1e-4);
    EXPECT_FLOAT_EQ(app.input.look_scale, 1.0f) << "5 degrees off is not on target";

    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have different types and could not share one braced list.
    for (const auto& off : {+[](Application& a) { a.accessibility.aim_assist_strength = 0.0f; },
                            +[](Application& a) { a.paused = true; },
                            +[](Application& a) { a.input.pad.connected = false; }}) {
        // Turns strength and pad back on after the previous case. The target and the moved stick
        // remain, so only the one switch can explain the missing pull.
        SetUp();
        off(app);
        app.AimAssist(0.1f);
        EXPECT_EQ(app.aim_target, entt::null);
        EXPECT_EQ(app.input.look_offset, glm::vec2(0.0f));
        EXPECT_FLOAT_EQ(app.input.look_scale, 1.0f);
        // SetUp doesn't reset the pause, which would otherwise carry into the next case and hide
        // whether the unplugged pad alone turns the assist off.
        app.paused = false;
    }
}

TEST(AccessibilityStep, SettingsReachTheirSystemsAndChangedKeysAreTakenOnce) {
    Application app;
    app.test_run = true;
    ASSERT_TRUE(app.accessibility.Set("reduce_flashing", true));
    ASSERT_TRUE(app.accessibility.Set("auto_sprint", true));
    app.accessibility.Set("color_filter", "protanopia");
    // Shown for 0.5 s against steps of 0.3 s: 0.2 s is left after the first step, and the second
    // runs it out and removes the caption.
    app.captions.Show("[Rain]", std::nullopt, 0.5f);
    app.ApplyAccessibility(0.3f);
    EXPECT_TRUE(app.input.auto_sprint);
    EXPECT_FLOAT_EQ(app.weather.flash_factor, 0.15f);
    EXPECT_TRUE(app.renderer.reduce_flashing);
    // The renderers read the filter row by row: correcting protanopia keeps red (1, 0, 0).
    EXPECT_EQ(app.renderer.colour_filter[0], 1.0f);
    EXPECT_EQ(app.renderer.colour_filter[1], 0.0f);
    EXPECT_EQ(app.renderer.colour_filter[2], 0.0f);
    EXPECT_NE(app.renderer.colour_filter[3], 0.0f) << "green takes some of red";
    EXPECT_FLOAT_EQ(app.captions.items.at(0).time_left, 0.2f);
    // Set had left its keys here; the step must empty the list, or the same changes would be
    // handled again the next frame.
    EXPECT_TRUE(app.accessibility.changed_keys.empty());
    app.ApplyAccessibility(0.3f);
    EXPECT_TRUE(app.captions.items.empty());
}

TEST(InterfaceFonts, TheThemesBadFontWarnsOnceAndTheTextSizeNeedsNoRebuild) {
    Application app;
    ASSERT_TRUE(ui::StartInterface(ui::InterfaceBackend::Headless, nullptr));
    app.run.headless = true;
    const std::filesystem::path bad = std::filesystem::temp_directory_path() / "kx_theme_not_a_font.ttf";
    {
        // The name ends in .ttf but the content is text, so the fault shows only when the file
        // itself is read.
        std::ofstream out(bad, std::ios::binary);
        out << "this is no font file at all";
    }
    app.context.font_requests = {{bad.string(), 30.0f, true}, {"", 20.0f, false}};
    // One capture spans both the loading and the rebuild, so a warning repeated by the second
    // would show up in the same text.
    testing::internal::CaptureStderr();
    app.ui_media.LoadUiFonts();
    app.context.fonts_changed = true;
    app.ui_media.RebuildFonts();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "ui.theme: " + bad.string() + " isn't a font file (TTF or OTF) that can be read";
    // The first and last match coincide when the warning occurs once, but also when it is absent,
    // so the next check requires it to be there.
    EXPECT_EQ(err.find(warning), err.rfind(warning)) << err;
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_NE(err.find("Fonts rebuilt: "), std::string::npos) << err;
    EXPECT_FALSE(app.context.fonts_changed);
    ASSERT_EQ(app.context.theme_fonts.size(), 2u) << "the fallback faces stand in";
    EXPECT_NE(app.context.theme_fonts[0], nullptr);
    EXPECT_NE(app.context.large_font, nullptr);
    EXPECT_NE(app.context.title_font, nullptr);
    EXPECT_EQ(app.ui_media.ui_fonts.huge, nullptr) << "only the model viewer has the huge font";

    // The atlas size is noted before the text size changes. An equal area afterwards, with no
    // rebuild message in a fresh capture, shows that the glyphs are scaled and not made again.
    int w = 0, h = 0;
    ui::FontAtlasSize(w, h);
    app.accessibility.Set("text_scale", 1.5);
    testing::internal::CaptureStderr();
    app.ApplyAccessibility(0.016f);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Fonts rebuilt"), std::string::npos);
    EXPECT_FLOAT_EQ(ui::FontScale(), 1.5f) << "the interface's size changes at once";
    int w2 = 0, h2 = 0;
    ui::FontAtlasSize(w2, h2);
    EXPECT_EQ(w2 * h2, w * h) << "the same atlas";
    std::filesystem::remove(bad);
    ui::ShutdownInterface();
}

} // namespace
} // namespace kx
