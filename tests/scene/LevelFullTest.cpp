// A Blender-made level with scene-wide settings, an animation, scripts and streaming cells,
// loaded whole: every record is filled from its keys and the load line counts what it made.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "render_data/RenderFlags.h"
#include "scene/Gltf.h"
#include "scene/LevelScripts.h"
#include "scene/Scene.h"
#include "scene/components/World.h"

namespace {

namespace fs = std::filesystem;

// The level made by tests/data/make_level_full.py; the slow test points KX_GLTF_LEVEL_FULL at a
// fresh export (with the same scripts folder beside it).
const std::string kLevel = [] {
    const char* fresh = std::getenv("KX_GLTF_LEVEL_FULL");
    return fresh && *fresh ? std::string(fresh) : std::string(KX_TEST_DATA_DIR) + "/level_full/level_full.glb";
}();

size_t Count(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Near(glm::vec3 a, glm::vec3 b) {
    return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f && std::fabs(a.z - b.z) < 1e-4f;
}

TEST(LevelFull, LoadsEveryRecordAndCountsIt) {
    kx::GlRendererActive = false;  // no OpenGL context in unit tests
    kx::SetScriptDeveloperRun(false);
    const fs::path folder = fs::path(kLevel).parent_path();
    kx::Scene scene;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(kx::LoadLevel(scene, kLevel));
    ASSERT_TRUE(kx::LoadLevel(scene, kLevel));  // loaded again: nothing is reported twice
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ(Count(log, "Loaded " + kLevel + ": 3 meshes, 1 lights, 1 animations, 1 scripts"), 2u) << log;
    const std::string levelScript = (folder / "scripts" / "level.lua").string();
    EXPECT_EQ(Count(log, levelScript + " has changed since this file was exported"), 1u) << log;
    EXPECT_EQ(Count(log, "door.lua"), 0u) << log;  // the door's file matches its copy
    // Settings of the wrong kind or out of range are taken silently: that warning is the only one.
    EXPECT_EQ(Count(log, "warn "), 1u) << log;
    EXPECT_EQ(Count(log, "error"), 0u) << log;

    // Scene settings.
    const kx::WorldSettings& w = scene.environment;
    EXPECT_TRUE(Near(w.gravity, {0, -3.7f, 0}));
    EXPECT_FLOAT_EQ(w.fog, 0.02f);
    EXPECT_FALSE(w.filmic);
    EXPECT_EQ(w.draw_distance, 10.0f);
    EXPECT_NEAR(w.wind_direction.x, 0.0f, 1e-5f);
    EXPECT_NEAR(w.wind_direction.y, -1.0f, 1e-5f);
    EXPECT_TRUE(Near(w.sky_sun_dir, {0, 1, -1}));
    EXPECT_EQ(w.occlusion, kx::LevelOcclusion::On);
    EXPECT_EQ(w.clouds, kx::CloudMode::Volumetric);
    EXPECT_TRUE(w.time_of_day);
    EXPECT_EQ(w.day_of_year, 200);
    EXPECT_EQ(w.rain_colors.size(), 2u);
    EXPECT_TRUE(w.third_person);
    EXPECT_EQ(w.net_ids, 8);
    EXPECT_TRUE(w.grapple.enabled);
    EXPECT_EQ(w.grapple.mode, "pull");
    EXPECT_EQ(w.grapple.width, 0.5f);
    EXPECT_EQ(w.grapple.range, 1.0f);
    EXPECT_TRUE(w.flight);
    EXPECT_EQ(w.flight_speed, 0.5f);
    EXPECT_TRUE(w.camera_set);
    EXPECT_TRUE(Near(w.camera_position, {0, 3, 10}));
    EXPECT_TRUE(Near(w.camera_target, {0, 0, -1}));
    ASSERT_EQ(w.sound_cues.size(), 1u);
    EXPECT_EQ(w.sound_cues[0].name, "steps");
    ASSERT_EQ(w.sound_cues[0].clips.size(), 2u);
    EXPECT_EQ(w.sound_cues[0].clips[0].layer, 1);
    EXPECT_EQ(fs::path(w.sound_cues[0].clips[1].file), folder / "sounds" / "step2.wav");
    EXPECT_EQ(w.sound_cues[0].volume, 0.5f);
    EXPECT_EQ(w.stream_distance, 200.0f);
    ASSERT_EQ(w.stream_cells.size(), 2u);
    EXPECT_EQ(fs::path(w.stream_cells[0].file), folder / "cells" / "cell_-2_5.glb");
    EXPECT_TRUE(Near(w.stream_cells[0].bounds_min, {0, 0, -10}));
    EXPECT_TRUE(Near(w.stream_cells[0].bounds_max, {10, 5, 0}));
    EXPECT_EQ(w.stream_cells[1].load, 80.0f);
    EXPECT_EQ(w.cell_min_x, -2);
    EXPECT_EQ(w.cell_min_z, 1);
    EXPECT_EQ(w.cell_count_x, 6);
    EXPECT_EQ(w.cell_count_z, 5);
    EXPECT_EQ(scene.scene_script, "print('level')");
    EXPECT_EQ(fs::path(scene.scene_script_name), folder / "scripts" / "level.lua");

    // The animation, its events and the rest pose of what it moves.
    ASSERT_EQ(scene.clips.size(), 1u);
    const kx::Clip& lift = scene.clips[0];
    EXPECT_EQ(lift.name, "Lift");
    EXPECT_NEAR(lift.duration, 49.0f / 24.0f, 1e-3f);  // the last key, frame 49 at 24 frames a second
    ASSERT_EQ(lift.channels.size(), 1u);
    EXPECT_EQ(lift.channels[0].target, scene.FindEntity("Lift"));
    EXPECT_EQ(lift.channels[0].path, kx::Clip::Path::Translation);
    EXPECT_EQ(lift.root_channel, 0);
    ASSERT_EQ(lift.events.size(), 3u);
    EXPECT_EQ(lift.events[0].name, "start");
    EXPECT_EQ(lift.events[1].name, "top");
    EXPECT_EQ(lift.events[2].name, "bottom");
    const kx::RestPose* rest = scene.registry.try_get<kx::RestPose>(scene.FindEntity("Lift"));
    ASSERT_NE(rest, nullptr);
    EXPECT_TRUE(Near(rest->position, {3, 0.5f, 0}));

    // The door's script and the file it came from.
    const kx::Script* door = scene.registry.try_get<kx::Script>(scene.FindEntity("Door"));
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->name, "Door (door.lua)");
    EXPECT_EQ(fs::path(door->file), folder / "scripts" / "door.lua");
    EXPECT_EQ(door->source, FileText(folder / "scripts" / "door.lua"));
}

} // namespace
