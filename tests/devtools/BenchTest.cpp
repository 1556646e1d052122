// The benchmark's stages, scenes and report: the fixed lists and scenes (counts, the seeded
// draws giving the same scene twice), the statistics' edges and the files the report writes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <unistd.h>
#include <sstream>

#include <nlohmann/json.hpp>

#include "devtools/bench/BenchReport.h"
#include "devtools/bench/BenchScenes.h"
#include "devtools/bench/BenchStages.h"
#include "render_data/Material.h"
#include "scene/Camera.h"
#include "scene/Scene.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx::bench {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as written, which the checks on exact text and on the last byte
// need. A file that can't be opened gives an empty string, which the JSON parser then rejects.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts entities by name. Looking up a name that isn't there with [] gives 0, so a missing object
// shows as a wrong count rather than an error.
std::map<std::string, int> NamesOf(const Scene& scene) {
    std::map<std::string, int> names;
    scene.registry.view<NameComponent>().each([&](const NameComponent& name) { ++names[name.name]; });
    return names;
}

// The order matters beyond this test: the report tests below pick stages by index and expect 0 to
// be instancing, 1 draw calls and 2 lights.
TEST(BenchStages, TheListsHoldTheirStagesInOrder) {
    std::vector<std::string> ids;
    for (const Stage& s : Stages()) {
        ids.push_back(s.id);
        EXPECT_EQ(s.ray_tracer, -1);
        EXPECT_TRUE(s.group.empty());
        EXPECT_TRUE(s.build && s.frame) << s.id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"instancing", "drawcalls", "lights", "physics", "ai", "particles"}));
    EXPECT_EQ(Stages()[3].description, "2,000 dynamic boxes falling into a pit (Bullet, 60 Hz)");
    const std::vector<Stage> rtx = RtxStages();
    ASSERT_EQ(rtx.size(), 5u);
    EXPECT_EQ(rtx[2].id, "rt_reflections");
    EXPECT_EQ(rtx[2].title, "Ray-traced reflections");
    for (const Stage& s : rtx) EXPECT_EQ(s.group, s.id);
    // The last entry combines the three separate effects without path tracing, while the one
    // before it has path tracing and no ray-traced GI.
    EXPECT_TRUE(rtx[4].rt_gi && rtx[4].rt_shadows && rtx[4].rt_reflections && !rtx[4].path_tracing);
    EXPECT_TRUE(rtx[3].path_tracing && !rtx[3].rt_gi);
    // Only the lights stage draws lamp shadows, whatever the quality tier's setting.
    for (const Stage& s : Stages()) EXPECT_EQ(s.lamp_shadows, s.id == "lights") << s.id;
}

// The hue goes round in thirds, red at 0, green at 1/3 and blue at 2/3, and the weak channels stay
// at 0.2 rather than 0. The orbit is checked at time 0, where its angle is already 0.6 rad: with
// radius 10 the camera stands at about x 8.25, z 5.65, and the yaw back to the centre is about
// -145.6 degrees.
TEST(BenchStages, HuesAndTheOrbit) {
    const struct {
        float t;
        glm::vec3 rgb;
    } hues[] = {{0.0f, {1.0f, 0.2f, 0.2f}}, {1.0f / 3.0f, {0.2f, 1.0f, 0.2f}}, {2.0f / 3.0f, {0.2f, 0.2f, 1.0f}}};
    for (const auto& h : hues) {
        const glm::vec3 c = HueColour(h.t);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], h.rgb[i], 1e-5f) << h.t << " channel " << i;
    }
    Camera camera;
    OrbitCamera(camera, 0.0f, {0, 0, 0}, 10, 5, 1);
    EXPECT_NEAR(camera.position.x, std::cos(0.6f) * 10, 1e-4f) << "angle 0.6 at time 0, not on +x";
    EXPECT_NEAR(camera.position.z, std::sin(0.6f) * 10, 1e-4f);
    EXPECT_NEAR(camera.position.y, 5, 1e-5f);
    // Looking back at the centre: yaw points along -position, pitch down.
    EXPECT_NEAR(camera.yaw, std::atan2(-std::sin(0.6f), -std::cos(0.6f)) * 57.29578f, 1e-3f);
    EXPECT_LT(camera.pitch, 0.0f);
}

TEST(BenchScenes, CountsAsTheStagesSay) {
    Scene instancing;
    BuildInstancing(instancing);
    EXPECT_EQ(NamesOf(instancing)["Box"], 20000);
    EXPECT_EQ(NamesOf(instancing)["PlayerStart"], 1);

    Scene drawcalls;
    BuildDrawCalls(drawcalls);
    std::set<const Mesh*> meshes;
    int spheres = 0, unique = 0;
    drawcalls.registry.view<NameComponent, MeshRenderer>().each([&](const NameComponent& name, const MeshRenderer& renderer) {
        if (name.name != "Unique") return;
        ++unique;
        // The set holds mesh addresses, so two objects sharing one mesh would count once and leave
        // it below 3000.
        meshes.insert(renderer.parts[0].mesh.get());
        // Tells spheres from boxes by size alone: a box with four vertices for each of its six
        // faces has 24, so anything above that counts as a sphere. The expected 750 is a quarter
        // of the 3000 objects.
        spheres += renderer.parts[0].mesh->vertices.size() > 24;
    });
    EXPECT_EQ(unique, 3000);
    EXPECT_EQ(meshes.size(), 3000u) << "every object its own mesh";
    EXPECT_EQ(spheres, 750);

    Scene lights;
    BuildLights(lights);
    int points = 0, shadowed = 0, suns = 0;
    lights.registry.view<Light>().each([&](const Light& light) {
        // The comparisons add 0 or 1, so a single pass counts point lights, shadow casters and
        // suns independently; one light can add to more than one count.
        points += light.kind == LightKind::Point;
        shadowed += light.cast_shadows;
        suns += light.kind == LightKind::Sun;
    });
    EXPECT_EQ(points, 1008);
    EXPECT_EQ(shadowed, 8);
    EXPECT_EQ(suns, 0);
}

TEST(BenchScenes, CratesStartAboveThePitAndEveryBuildIsTheSame) {
    Scene physics;
    BuildPhysics(physics);
    // The bounds start far outside the pit on the wrong sides, so the first crate sets both. With
    // no crates they would stay there and fail the checks below.
    float low = 1e9f, high = -1e9f;
    int crates = 0;
    physics.registry.view<NameComponent, Transform, PhysicsBody>().each([&](const NameComponent& name, const Transform& t,
                                                                           const PhysicsBody& body) {
        if (name.name != "Crate") return;
        ++crates;
        low = std::min(low, t.position.y);
        high = std::max(high, t.position.y);
        EXPECT_EQ(body.motion, BodyMotion::Dynamic);
        EXPECT_NEAR(body.mass, 137.2f, 1e-3f);
        EXPECT_LT(std::fabs(t.position.x), 12.0f);
        EXPECT_LT(std::fabs(t.position.z), 12.0f);
    });
    EXPECT_EQ(crates, 2000);
    EXPECT_NEAR(low, 3.0f, 1e-4f);
    EXPECT_NEAR(high, 19.15f, 1e-4f);

    // Builds the same scene twice and compares the positions exactly, without a tolerance. The
    // lists follow the registry's iteration order, so a changed order of creation or one extra
    // random draw between two builds fails as surely as a changed value.
    for (void (*build)(Scene&) : {BuildDrawCalls, BuildShadowField, BuildGiHall, BuildAi}) {
        Scene a, b;
        build(a);
        build(b);
        std::vector<glm::vec3> pa, pb;
        a.registry.view<Transform>().each([&](const Transform& t) { pa.push_back(t.position); });
        b.registry.view<Transform>().each([&](const Transform& t) { pb.push_back(t.position); });
        EXPECT_EQ(pa, pb);
    }
}

TEST(BenchScenes, LampsCircleAndTheReflectionCameraWalksTheHall) {
    Scene scene;
    BuildLights(scene);
    Camera camera;
    StageContext c{&scene, nullptr, &camera, 30, 0.5f};
    LightsFrame(c);
    std::vector<float> radii;
    scene.registry.view<Light, Transform>().each([&](const Light& light, const Transform& t) {
        if (!light.cast_shadows) return;
        // The distance from the centre stays the same wherever a lamp is on its circle, so the
        // check doesn't depend on the angle reached at this time.
        radii.push_back(std::hypot(t.position.x, t.position.z));
        EXPECT_FLOAT_EQ(t.position.y, 2.2f);
    });
    ASSERT_EQ(radii.size(), 8u);
    // The rings are 3 apart from 10 outwards, so the eight radii run 10, 13, 16 up to 31, and they
    // must come in that order from the view.
    for (size_t k = 0; k < radii.size(); ++k) EXPECT_NEAR(radii[k], 3.0f * k + 10.0f, 1e-3f);

    // The same context serves another stage's frame function, with just the time changed. At time
    // 2 the camera has moved 6.4 from z = 24, to 17.6, at a height of 1.8.
    c.time = 2.0f;
    ReflectionFrame(c);
    EXPECT_NEAR(camera.position.z, 24.0f - 6.4f, 1e-4f);
    EXPECT_NEAR(camera.position.y, 1.8f, 1e-5f);
}

// The first value is the frame time that the statistics are built on. The others are fixed or
// follow from it, so the mean of the last one, submit_ms, must come out as exactly 4 for any
// number of frames.
FrameSample Frame(float ms) { return {ms, ms / 2, 1, 2, 3, 4}; }

// The cases sit where the rounding shows. The slowest hundredth is n / 100 frames but at least
// one: 99 and 150 frames use just the slowest, while 250 use two, (250 + 249) / 2 = 249.5 ms. The
// percentiles match the sorted value at the zero-based index n x p rounded down: for 150 frames
// the median is index 75, which is 76 ms, and the 99th percentile is index 148, which is 149 ms.
TEST(BenchReport, SummarizeAtTheEdges) {
    const Stage stage = Stages()[0];
    // No samples must give zeros rather than a division by zero, and the result still carries the
    // stage's id.
    EXPECT_EQ(Summarize(stage, {}).avg_fps, 0.0f);
    EXPECT_EQ(Summarize(stage, {}).id, "instancing");
    const struct {
        int n;
        float low1_fps;   // the k slowest of 1..n ms
        float p50, p99;
    } cases[] = {
        {99, 1000.0f / 99.0f, 50.0f, 99.0f},
        {150, 1000.0f / 150.0f, 76.0f, 149.0f},
        {250, 1000.0f / 249.5f, 126.0f, 248.0f},
    };
    for (const auto& c : cases) {
        std::vector<FrameSample> samples;
        // Fed slowest first, so the percentiles come out right only if Summarize doesn't rely on
        // the samples being in ascending order.
        for (int i = c.n; i >= 1; --i) samples.push_back(Frame(static_cast<float>(i)));
        const StageResult r = Summarize(stage, samples);
        EXPECT_EQ(r.frames, c.n);
        EXPECT_FLOAT_EQ(r.low1_fps, c.low1_fps) << c.n;
        EXPECT_FLOAT_EQ(r.p50_ms, c.p50) << c.n;
        EXPECT_FLOAT_EQ(r.p99_ms, c.p99) << c.n;
        EXPECT_FLOAT_EQ(r.max_ms, static_cast<float>(c.n));
        EXPECT_FLOAT_EQ(r.avg_ms, (c.n + 1) / 2.0f);
        EXPECT_FLOAT_EQ(r.avg_fps, 1000.0f / r.avg_ms);
        EXPECT_FLOAT_EQ(r.submit_ms, 4.0f);
    }
}

TEST(BenchReport, TheScoreIsTheGeometricMeanAndANullStageCountsAsAHundredth) {
    EXPECT_EQ(Score({}), 0.0f);
    StageResult a, b;
    a.avg_fps = 100;
    b.avg_fps = 25;
    // sqrt(100 x 25) = 50, where the arithmetic mean would give 62.5.
    EXPECT_NEAR(Score({a, b}), 50.0f, 1e-3f);
    b.avg_fps = 0;
    EXPECT_NEAR(Score({a, b}), 1.0f, 1e-4f) << "sqrt(100 x 0.01)";
}

// Gives each test a report folder of its own. The process id keeps test processes that run at the
// same time apart. Neither the folder nor its parent is created here, so WriteResults has to make
// both, and the teardown removes the parent with everything in it.
class BenchReportFiles : public ::testing::Test {
protected:
    fs::path folder = fs::temp_directory_path() / ("kx_bench_" + std::to_string(::getpid())) / "nested";
    void TearDown() override { fs::remove_all(folder.parent_path()); }
};

TEST_F(BenchReportFiles, NoResultsWriteTheHeadersAlone) {
    // The negative score isn't written out: the report shows 0, as Score gives for no results. A
    // score of 42.4 in the next test is written as given.
    WriteResults(folder, {}, 1280, 720, "Quillmoor (OpenGL, TAA)", "", "", -1.0f);
    const nlohmann::json j = nlohmann::json::parse(Slurp(folder / "results.json"));
    // With no results the key is absent altogether, not an empty array, so a reader has to test
    // for it.
    EXPECT_FALSE(j.contains("stages"));
    EXPECT_EQ(j["score"], 0.0);
    EXPECT_EQ(j["resolution"], nlohmann::json({1280, 720}));
    EXPECT_NE(j["system"].get<std::string>().find("\nOpenGL: "), std::string::npos) << j["system"];
    EXPECT_EQ(j["system"].get<std::string>().find("Graphics API"), std::string::npos);
    EXPECT_NE(Slurp(folder / "results.json").back(), '\n');
    const std::string md = Slurp(folder / "results.md");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(md.rfind("# Quillmoor (OpenGL, TAA) benchmark\n\n**Score: 0** (geometric mean", 0), 0u) << md;
    // The blank line straight after the column rule shows that the table has no rows.
    EXPECT_NE(md.find("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n\nGPU is the time"), std::string::npos) << md;
    EXPECT_EQ(md.find("### GPU time per pass"), std::string::npos);
}

TEST_F(BenchReportFiles, StagesPassesAndTheGivenScore) {
    // Summarize fills in the timings; the counts, the screenshot and the pass times are set on the
    // result afterwards, and the counts read 0 in the report if nobody does so.
    StageResult a = Summarize(Stages()[0], {Frame(10), Frame(20)});
    a.draw_calls = 12;
    a.screenshot = "bench_instancing.png";
    a.gpu_passes = {{"shadows", 1.5f}, {"lit", 4.25f}};
    StageResult b = Summarize(Stages()[1], {Frame(5)});
    b.gpu_passes = {{"lit", 2.0f}, {"post", 0.5f}};
    WriteResults(folder, {a, b}, 640, 360, "Quillmoor (Vulkan)", "llvmpipe", "\n## Extra\n", 42.4f);
    const nlohmann::json j = nlohmann::json::parse(Slurp(folder / "results.json"));
    ASSERT_EQ(j["stages"].size(), 2u);
    // The score is a float widened to double on its way into the JSON, so it is compared with the
    // same widened value; the double 42.4 would differ.
    EXPECT_EQ(j["score"], static_cast<double>(42.4f));
    EXPECT_EQ(j["stages"][0]["name"], "Instancing");
    EXPECT_EQ(j["stages"][0]["draw_calls"], 12);
    // The passes are stored as pairs in an array, which keeps their order; an object would sort
    // them by name.
    EXPECT_EQ(j["stages"][0]["gpu_passes"], nlohmann::json::parse(R"([["shadows", 1.5], ["lit", 4.25]])"));
    EXPECT_EQ(j["stages"][0]["avg_ms"], 15.0);
    EXPECT_NE(j["system"].get<std::string>().find("GPU: llvmpipe\nGraphics API: Vulkan 1.3\nOS: "), std::string::npos);
    const std::string md = Slurp(folder / "results.md");
    EXPECT_NE(md.find("**Score: 42**"), std::string::npos);
    // Frames of 10 and 20 ms average 15 ms, which is 66.7 and so 67 fps, and the slowest one alone
    // gives 1000 / 20 = 50.
    EXPECT_NE(md.find("| Instancing | 20,000 boxes sharing one mesh, sun shadows on | 67 | 50 | 15.00 ms |"),
              std::string::npos) << md;
    EXPECT_NE(md.find("- **Instancing:** 12 draw calls, 0 lights"), std::string::npos);
    // The rows are the union of both stages' passes in the order they first appear. A dash marks a
    // pass the stage didn't have, to keep it apart from one that took 0.00 ms. The extra text
    // follows after the table.
    EXPECT_NE(md.find("| Pass | Instancing | Draw calls |\n|---|---:|---:|\n| shadows | 1.50 | - |\n| lit | 4.25 | 2.00 |\n"
                      "| post | - | 0.50 |\n\n## Extra\n"),
              std::string::npos) << md;
}

// Each stage's shadowed lamps and shadow faces, with the reason when the lamps drew none, and
// how its frame times spread.
TEST_F(BenchReportFiles, ShadowedLampsAndTheSpreadOfTheFrames) {
    StageResult off = Summarize(Stages()[2], {Frame(10), Frame(20)});
    off.shadowed_lamps = 8;
    StageResult drawn = Summarize(Stages()[2], {Frame(4), Frame(4), Frame(4), Frame(8)});
    drawn.shadowed_lamps = 8;
    drawn.shadow_faces = 48;
    const StageResult none = Summarize(Stages()[0], {Frame(5)});
    // The deviation divides by the number of frames, not by one less: 10 and 20 lie 5 either side
    // of 15, giving 5 and not 7.07. For 4, 4, 4, 8 the mean is 5 and the squares sum to 12, so it
    // is sqrt(12 / 4). A single frame gives 0.
    EXPECT_FLOAT_EQ(off.sd_ms, 5.0f);
    EXPECT_FLOAT_EQ(drawn.sd_ms, std::sqrt(3.0f));
    EXPECT_FLOAT_EQ(none.sd_ms, 0.0f);
    WriteResults(folder, {off, drawn, none}, 640, 360, "Quillmoor (OpenGL)", "", "", -1.0f);
    const nlohmann::json j = nlohmann::json::parse(Slurp(folder / "results.json"));
    EXPECT_EQ(j["stages"][1]["shadowed_lamps"], 8);
    EXPECT_EQ(j["stages"][1]["shadow_faces"], 48);
    EXPECT_EQ(j["stages"][0]["sd_ms"], 5.0);
    const std::string md = Slurp(folder / "results.md");
    // The reason in brackets appears just when there are shadowed lamps but no faces. The stage
    // below without such lamps also has 0 faces and gets no reason.
    EXPECT_NE(md.find("- **Lights:** 0 draw calls, 0 lights, 8 shadowed lamps, 0 shadow faces (shadows off at this tier), 0 "
                      "physics bodies"),
              std::string::npos) << md;
    EXPECT_NE(md.find("- **Lights:** 0 draw calls, 0 lights, 8 shadowed lamps, 48 shadow faces, 0 physics bodies"),
              std::string::npos) << md;
    EXPECT_NE(md.find("- **Instancing:** 0 draw calls, 0 lights, 0 shadowed lamps, 0 shadow faces, 0 physics"), std::string::npos)
        << md;
    // With two frames the median is the upper one, index 1, hence 20.00 and not 15.00. The
    // percentage is the deviation over the mean: 5 / 15 = 33.3% and 1.73 / 5 = 34.6%.
    EXPECT_NE(md.find("| Stage | Median | 99th percentile | Slowest | Standard deviation |\n|---|---:|---:|---:|---:|\n"
                      "| Lights | 20.00 | 20.00 | 20.00 | 5.00 (33.3% of the mean) |\n"
                      "| Lights | 4.00 | 8.00 | 8.00 | 1.73 (34.6% of the mean) |\n"
                      "| Instancing | 5.00 | 5.00 | 5.00 | 0.00 (0.0% of the mean) |\n"),
              std::string::npos) << md;
}

} // namespace
} // namespace kx::bench
