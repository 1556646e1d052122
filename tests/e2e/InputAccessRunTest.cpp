// Windowed test runs of the real engine on a virtual display: scripts read and fake input and
// the accessibility settings; keys held and pressed through the display (xdotool) reach the
// scripts' keys and their actions; and the picture shows a caption with its arrows and the
// colour filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "StbImage.h"

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

class InputAccessRun : public e2e::WindowedTest {
protected:
    InputAccessRun() : WindowedTest("kx_input_access_") {}

    void Write(const std::string& name, const std::string& text) const {
        std::ofstream out(root_ / "work" / name, std::ios::binary);
        out << text;
    }
};

TEST_F(InputAccessRun, ScriptsFakeInputAndReadTheAccessibilitySettings) {
    Write("test.lua", R"lua(
print('preset ' .. input.preset('lefty'))
print('no action ' .. input.on_action('nope', function() end))
function on_access_changed(key, value) print('changed ' .. key .. ' ' .. tostring(value)) end
print('set ' .. tostring(access.set('subtitle_size', 5)) .. ' ' .. access.get('subtitle_size'))
print('caption ' .. tostring(access.caption('[Thunder]', vec3(1, 2, 3), {seconds = 1})))
local c = access.captions()[1]
print('captions ' .. #access.captions() .. ' ' .. c.text .. ' ' .. tostring(c.positional))
input.simulate('jump')
local frame = 0
function on_update(dt)
    frame = frame + 1
    if frame == 1 then
        print('held ' .. tostring(input.down('jump')) .. ' ' .. tostring(input.down('space')))
        input.simulate('jump', false)
    elseif frame == 2 then
        print('released ' .. tostring(input.down('jump')) .. ' ' .. tostring(input.down('space')))
        quit()
    end
end
)lua");
    const Result r = RunWindowed({"--opengl", "--size", "320", "180", "--script", "test.lua",
                                  "--timeout", e2e::WindowedTimeout()});
    EXPECT_EQ(r.code, 0) << r.err;
    for (const char* line : {"[Quillmoor] error Script input.preset: no preset \"lefty\"\n",
                             "lua: preset default\n",
                             "[Quillmoor] error Script input.on_action: no input action \"nope\"\n",
                             "lua: no action 0\n", "lua: set true 2.0\n", "lua: caption false\n",
                             "lua: captions 1 [Thunder] true\n", "lua: held true true\n",
                             "lua: released false false\n"})
        EXPECT_TRUE(Has(r.err, line)) << line << r.err;
    const std::string changed = "lua: changed subtitle_size 2.0\n";
    EXPECT_TRUE(Has(r.err, changed)) << r.err;
    EXPECT_EQ(r.err.find(changed), r.err.rfind(changed)) << "raised once";
}

// xdotool holds F and then presses O on the engine's window.
TEST_F(InputAccessRun, KeysFromTheDisplayReachKeysAndDefinedActions) {
    if (std::system("command -v xdotool > /dev/null 2>&1 && command -v Xvfb > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no xdotool or Xvfb";
    Write("test.lua", R"lua(
input.define_action('open', {label = 'Open'})
input.define_context('play', {actions = {open = {'key:O'}}})
input.push('play')
input.on_action('open', function(e) print('open ' .. e.event); quit() end)
print('ready')
local held = false
function on_update(dt)
    if not held and input.down('F') then held = true; print('F held') end
end
)lua");
    Write("drive.sh", R"sh(
"$1" --opengl --size 320 180 --script test.lua "$2" "$3" > engine_out.txt 2> engine_err.txt &
pid=$!
tenths=$((10 * $4))
wait_for() { i=0; while [ $i -lt $tenths ] && ! grep -q "$1" engine_err.txt; do sleep 0.1; i=$((i + 1)); done; }
wid=""
i=0
while [ -z "$wid" ] && [ $i -lt $tenths ]; do wid=$(xdotool search --pid $pid 2>/dev/null | head -n1); sleep 0.1; i=$((i + 1)); done
wait_for "lua: ready"
sleep 0.5
xdotool mousemove --window "$wid" 40 40
xdotool windowfocus "$wid" 2>/dev/null
xdotool keydown f
wait_for "lua: F held"
xdotool keyup f
sleep 0.3
xdotool key o
wait $pid
code=$?
cat engine_err.txt >&2
exit $code
)sh");
    e2e::RunOptions o;
    o.display = true;
    o.wrapper = e2e::kOwnDisplayWrapper;
    o.seconds = e2e::WindowedWait();
    // The engine's --timeout and how long the script waits for a line or the window.
    const Result r = RunProcess("/bin/sh", {"drive.sh", e2e::Bin().string(), "--timeout", e2e::WindowedTimeout(),
                                            std::to_string(e2e::StepWait())},
                                o);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: F held\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: open triggered\n")) << r.err;
}

// The picture a pause-menu test hook takes (the captions draw with the menus, which screenshot
// runs leave out) of the spinner level, whose camera looks at its red tower; and a screenshot
// run's picture of the tower through the colour filter.
TEST_F(InputAccessRun, TheCaptionOfASoundBehindAndTheColourFilterShowOnScreen) {
    Write("test.lua", R"lua(
access.set('captions', true)
access.set('color_filter', 'protanopia')
access.set('color_filter_mode', 'simulate')
access.caption('[Footsteps]', vec3(0, -20, 4), {seconds = 600})
)lua");
    const fs::path shot = root_ / "caption.png";
    const std::string level = std::string(KX_SOURCE_DIR) + "/tests/data/level_spinner.glb";
    const Result r = RunWindowed({"--opengl", "--size", "640", "360", level, "--script", "test.lua",
                                  "--timeout", e2e::WindowedTimeout()},
                                 "KX_PAUSE_PAGE=shot " + e2e::Quote("KX_PAUSE_SHOT=" + shot.string()),
                                 e2e::WindowedWait());
    ASSERT_EQ(r.code, 0) << r.err;
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load(shot.string().c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr) << r.err;
    const auto at = [&](int x, int y) { return px + (static_cast<size_t>(y) * w + x) * 3; };
    // The caption's text colour (1, 0.86, 0.55), untouched by the filter.
    const auto caption = [](const stbi_uc* c) { return c[0] > 200 && c[1] > 160 && c[2] > 90 && c[2] + 40 < c[1]; };
    int text_min = w, text_max = -1, text_rows_low = 0, text = 0;
    for (int y = h / 2 + 40; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (caption(at(x, y))) {
                ++text;
                text_min = std::min(text_min, x);
                text_max = std::max(text_max, x);
                if (y > h * 6 / 10 && y < h * 3 / 4) ++text_rows_low;
            }
    EXPECT_GT(text, 40) << "the caption's letters";
    EXPECT_EQ(text_rows_low, text) << "all of it just above 0.7 of the height";
    EXPECT_NEAR((text_min + text_max) / 2, w / 2, 30) << "centred, with its arrow";
    // The screen arrow: 0.09 x 360 below the centre, pointing down.
    int arrow = 0;
    for (int y = h / 2 + 20; y < h / 2 + 45; ++y)
        for (int x = w / 2 - 12; x <= w / 2 + 12; ++x) arrow += caption(at(x, y));
    EXPECT_GT(arrow, 10) << "an arrow below the screen's centre";
    stbi_image_free(px);

    // The pause menu covers the middle of that picture: the filter is seen in a picture of the
    // level alone. Its red tower in the middle is brownish-yellow: green above blue, red no
    // longer far above green.
    const fs::path plain = root_ / "plain.png";
    const Result p = RunWindowed({"--opengl", "--size", "640", "360", level, "--script", "test.lua",
                                  "--timeout", e2e::WindowedTimeout(),
                                  "--screenshot", plain.string(), "--frames", "30"},
                                 "", e2e::WindowedWait());
    ASSERT_EQ(p.code, 0) << p.err;
    px = stbi_load(plain.string().c_str(), &w, &h, &n, 3);
    ASSERT_NE(px, nullptr) << p.err;
    int brown = 0, red = 0;
    for (int y = h / 5; y < h / 2; ++y)
        for (int x = w / 2 - 15; x <= w / 2 + 15; ++x) {
            const stbi_uc* c = at(x, y);
            if (c[1] > c[2] + 10 && c[0] > c[2] + 10 && c[0] < c[1] + 60) ++brown;
            if (c[0] > c[1] + 60 && c[0] > c[2] + 60) ++red;
        }
    EXPECT_GT(brown, 300) << "the tower turned brownish-yellow";
    EXPECT_EQ(red, 0) << "no pure red left";
    stbi_image_free(px);
}

} // namespace
