// Windowed runs of the real engine on the Blender-made walking level (a red pillar 14 m ahead of
// the player start; tests/data/make_level_player.py): a script's fixed camera shows the pillar
// large in the middle, what the camera and cameras tables say of it, a second camera blending in,
// the view lock and the projection's size rule; a level orbit camera shows the player's body from
// behind, and the same camera tied to "driving" leaves the view at the eyes.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Pictures.h"
#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Picture;
using e2e::Result;

namespace {

const std::string kLevels = std::string(KX_TEST_DATA_DIR) + "/player";

// The numbers of the log line "lua: <what> ...".
std::vector<double> Said(const std::string& log, const std::string& what) {
    const size_t at = log.find("lua: " + what + " ");
    if (at == std::string::npos) return {};
    const size_t from = at + 5 + what.size();
    std::istringstream line(log.substr(from, log.find('\n', from) - from));
    std::vector<double> numbers;
    for (std::string w; line >> w;) {
        try {
            numbers.push_back(std::stod(w));
        } catch (...) {
        }
    }
    return numbers;
}

class CameraRun : public e2e::WindowedTest {
protected:
    CameraRun() : WindowedTest("kx_camera_") {}

    // The level with `script` for `frames` frames at 1280 x 720, the picture in shot.png.
    Result Shoot(const std::string& level, const std::string& script, int frames) {
        std::ofstream(root_ / "work" / "camera.lua", std::ios::binary) << script;
        return RunWindowed({kLevels + "/" + level, "--opengl", "--size", "1280", "720", "--script", "camera.lua",
                            "--screenshot", Shot(), "--frames", std::to_string(frames)});
    }
    std::string Shot() const { return (root_ / "work" / "shot.png").string(); }
};

const char* const kFixedCamera = R"lua(
local id = cameras.add{body = "fixed", position = vec3(8, 14, 2), look = vec3(0, 14, 1.5)}
print("added", id)
cameras.add{body = "bogus", enabled = false}
camera.lock_view("first")
print("view", camera.view("third"), camera.view("third"))
camera.lock_view(nil)
local clock, second, started = 0, nil, nil
function on_update(dt)
  clock = clock + dt
  if clock > 1 and not second then
    local p = camera.position()
    print("live", cameras.live().id)
    print("position", p.x, p.y, p.z)
    print("state", cameras.state("cutscene"), cameras.state(false))
    local x, y, on = camera.to_screen(vec3(0, 14, 1.5), {pos = vec3(8, 14, 2), look = vec3(0, 14, 1.5), width = 1920})
    print("to_screen", x, y, tostring(on))
    cameras.blend{style = "ease", time = 0.6}
    second = cameras.add{body = "fixed", priority = 20, position = vec3(-8, 14, 2), look = vec3(0, 14, 1.5)}
    started = 0
  elseif started then
    started = started + dt
    local live = cameras.live()
    if live.blend < 1 then print("blending", started, live.blend, live.from, camera.position().x) end
    if started > 0.8 and not said then
      said = true
      print("second", live.id == second, camera.position().x)
      cameras.remove(second)
      cameras.blend{style = "cut"}
    end
  end
end
)lua";

TEST_F(CameraRun, AScriptsFixedCameraShowsThePillarLargeAndASecondOneBlendsIn) {
    const Result r = Shoot("level.glb", kFixedCamera, 130);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string& log = r.err;
    EXPECT_TRUE(Has(log, "lua: added  1\n")) << log;
    EXPECT_TRUE(Has(log, "[Quillmoor] error Script cameras: no body \"bogus\" (fixed, orbit, framing, dolly, "
                         "first_person, group)\n"))
        << log;
    EXPECT_TRUE(Has(log, "lua: view  first  first\n")) << log;
    EXPECT_EQ(e2e::Count(log, "camera.view(\"third\"): refused, the view is locked to first person "
                              "(camera.lock_view(nil) unlocks it)"),
              1u)
        << log;
    EXPECT_EQ(Said(log, "live"), std::vector<double>{1.0}) << log;
    const std::vector<double> at = Said(log, "position");
    ASSERT_EQ(at.size(), 3u) << log;
    EXPECT_NEAR(at[0], 8.0, 1e-3);
    EXPECT_NEAR(at[1], 14.0, 1e-3);
    EXPECT_NEAR(at[2], 2.0, 1e-3);
    EXPECT_TRUE(Has(log, "lua: state  cutscene  on_foot\n")) << log;
    // 1920 wide on a 1280 x 720 window: 1080 high, the point in the middle of that size.
    const std::vector<double> screen = Said(log, "to_screen");
    ASSERT_GE(screen.size(), 2u) << log;
    EXPECT_NEAR(screen[0], 960.0, 0.5);
    EXPECT_NEAR(screen[1], 540.0, 0.5);
    EXPECT_TRUE(Has(log, "true\n")) << log;

    // The second camera blends in over 0.6 s, from the first, by smoothstep.
    std::istringstream lines(log);
    int blending = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("lua: blending ") == std::string::npos) continue;
        const std::vector<double> v = Said(line + "\n", "blending");
        ASSERT_EQ(v.size(), 4u) << line;
        EXPECT_NEAR(v[1], std::min(1.0, v[0] / 0.6), 0.05) << line;
        EXPECT_EQ(v[2], 1.0) << "from the first camera: " << line;
        EXPECT_LT(v[0], 0.65) << line;
        // From x = 8 to x = -8 by smoothstep of the progress.
        const double w = (3.0 - 2.0 * v[1]) * v[1] * v[1];
        EXPECT_NEAR(v[3], 8.0 - 16.0 * w, 0.01) << line;
        ++blending;
    }
    EXPECT_GT(blending, 3) << log;
    EXPECT_TRUE(Has(log, "lua: second  true  -8")) << log;

    // What the picture holds: after the second camera went (a cut back to the first, 8 m to the
    // pillar's side), the red pillar stands large in the middle.
    const Picture p = e2e::LoadPicture(Shot());
    ASSERT_FALSE(p.rgb.empty());
    const e2e::Blob pillar = p.Find(0);
    EXPECT_GT(pillar.pixels, p.w * p.h / 100) << "large";
    EXPECT_GT(pillar.bottom - pillar.top, p.h / 4) << "large";
    EXPECT_NEAR(pillar.x, p.w / 2.0, p.w * 0.08) << "in the middle";
    EXPECT_NEAR(pillar.y, p.h / 2.0, p.h * 0.15);
}

const char* const kOrbitReport = R"lua(
local clock, said = 0, false
function on_update(dt)
  clock = clock + dt
  if clock > 1 and not said then
    said = true
    local c, e = camera.position(), player.position
    print("orbit", cameras.live().id, (c - e):length(), c.z - e.z, #cameras.list())
  end
end
)lua";

// The default body's shirt as the level lights it.
bool Shirt(const unsigned char* p) { return p[2] > p[0] + 50 && p[1] > p[0] + 40 && p[2] > 150; }

int ShirtPixels(const Picture& p) {
    int n = 0;
    for (int y = 0; y < p.h; ++y)
        for (int x = p.w / 4; x < p.w * 3 / 4; ++x) n += Shirt(&p.rgb[(static_cast<size_t>(y) * p.w + x) * 3]);
    return n;
}

TEST_F(CameraRun, ALevelOrbitShowsTheBodyFromBehindAndADrivingOneLeavesTheEyes) {
    {
        const Result r = Shoot("level_orbit.glb", kOrbitReport, 70);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<double> orbit = Said(r.err, "orbit");
        ASSERT_EQ(orbit.size(), 4u) << r.err;
        EXPECT_EQ(orbit[0], 1.0) << "the level's camera is live";
        EXPECT_EQ(orbit[3], 1.0);
        const Picture p = e2e::LoadPicture(Shot());
        ASSERT_FALSE(p.rgb.empty());
        EXPECT_GT(ShirtPixels(p), p.w * p.h / 200) << "the body shows in the middle";
        const e2e::Blob pillar = p.Find(0);
        EXPECT_GT(pillar.pixels, 0) << "the pillar ahead, past the body";
        // From the feet: 3.5 m back and 0.4 m aside of a pivot 1.55 m up, level with it.
        EXPECT_NEAR(orbit[1], std::sqrt(3.5 * 3.5 + 0.4 * 0.4 + 1.55 * 1.55), 0.05) << r.err;
        EXPECT_NEAR(orbit[2], 1.55, 0.02) << r.err;
    }
    {
        const Result r = Shoot("level_orbit_driving.glb", kOrbitReport, 70);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<double> orbit = Said(r.err, "orbit");
        ASSERT_EQ(orbit.size(), 4u) << r.err;
        EXPECT_EQ(orbit[0], 0.0) << "a driving camera is never live on foot";
        EXPECT_LT(orbit[1], 2.0) << "the view stays at the eyes";
        const Picture p = e2e::LoadPicture(Shot());
        ASSERT_FALSE(p.rgb.empty());
        EXPECT_EQ(ShirtPixels(p), 0) << "first person: no shirt in the middle";
    }
}

} // namespace
