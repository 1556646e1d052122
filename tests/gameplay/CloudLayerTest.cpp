// The cloud layers: the mode drawn, the six vectors the programs read with their clamps and the
// cumulus kinds, the drift with the wind and its wrap, and the queries scripts make of what is
// drawn (cover, cirrus, the sun's share past both layers).
#include <gtest/gtest.h>

#include <cmath>

#include "gameplay/Clouds.h"
#include "scene/WorldSettings.h"

namespace kx {
namespace {

WorldSettings Layer(CloudMode mode, float cover) {
    WorldSettings w;
    w.clouds = mode;
    w.cloud_cover = cover;
    return w;
}

TEST(CloudLayer, TheModeDrawnFollowsTheCoverAndTheLeanPath) {
    struct Case {
        int mode;
        float cover;
        bool lean;
        int drawn;
    };
    for (const Case& c : {Case{1, 0.0f, false, 0}, Case{1, 0.5f, false, 1}, Case{2, 0.5f, false, 2},
                          Case{1, 0.5f, true, 2}, Case{2, 0.5f, true, 2}, Case{5, 0.5f, false, 2},
                          Case{-1, 0.5f, false, 0}, Case{0, 0.5f, true, 0}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " cover " << c.cover << " lean " << c.lean);
        const WorldSettings w = Layer(static_cast<CloudMode>(c.mode), c.cover);
        EXPECT_EQ(CloudModeFor(w, c.lean), c.drawn);
        EXPECT_EQ(Clouds::Evaluate(w, c.lean, 0, 0)[1].z, static_cast<float>(c.drawn));
    }
}

TEST(CloudLayer, TheProgramsVectorsHoldTheClampedSettings) {
    WorldSettings w = Layer(CloudMode::Volumetric, 1.5f);
    w.cloud_thickness = 3.0f;
    w.cloud_density = -2.0f;
    w.cloud_scale = 0.5f;
    w.cloud_shadows = 4.0f;
    w.cloud_detail = -1.0f;
    w.cirrus_cover = 3.0f;
    w.cirrus_altitude = 20.0f;
    w.cirrus_scale = 2.0f;
    w.cirrus_shadows = 0.5f;
    w.cloud_wind = {3.0f, -4.0f};
    w.cloud_drift = {10.0f, 20.0f};
    w.cirrus_drift = {-5.0f, 6.0f};
    const std::array<glm::vec4, 6> u = Clouds::Evaluate(w, false, 130, 17);
    EXPECT_EQ(u[0], glm::vec4(1.3f, 1500.0f, 10.0f, 0.0f));
    EXPECT_EQ(u[1], glm::vec4(10.0f, 20.0f, 1.0f, 1.0f / 4000.0f));
    EXPECT_EQ(u[2], glm::vec4(2.0f, 1.0f, 0.0f, 17.0f)) << "the jitter is the frame modulo 64";
    EXPECT_EQ(u[3], glm::vec4(1.0f, 100.0f, 1.0f / 48000.0f, 0.5f));
    EXPECT_EQ(u[4], glm::vec4(-5.0f, 6.0f, 0.6f, -0.8f));

    w.cloud_wind = {0.0f, 0.0f};
    const std::array<glm::vec4, 6> still = Clouds::Evaluate(w, false, 0, 0);
    EXPECT_EQ(still[4].z, 1.0f) << "no wind points along x";
    EXPECT_EQ(still[4].w, 0.0f);
}

TEST(CloudLayer, TheCumulusKindsFollowTheTypeOrTheSky) {
    struct Case {
        int type;
        float cover, thickness, altitude, towers;
        glm::vec3 kinds;   // cumulonimbus, stratus, altocumulus
    };
    const float stormHalf = 0.5f;   // towers at 1.8, half-way through 1.4 .. 2.2
    for (const Case& c : {
             Case{1, 0.95f, 1200, 1500, 3.0f, {0, 0, 0}}, Case{2, 0.2f, 1200, 1500, 1.0f, {0, 1, 0}},
             Case{3, 0.2f, 1200, 1500, 1.0f, {1, 0, 0}}, Case{4, 0.2f, 1200, 1500, 1.0f, {0, 0, 1}},
             Case{7, 0.2f, 1200, 1500, 1.0f, {0, 0, 1}},   // past the last type: altocumulus
             Case{-1, 0.2f, 1200, 1500, 1.0f, {0, 0, 0}},  // below the first: automatic, plain cumulus here
             Case{0, 1.2f, 1200, 1500, 1.0f, {0, 1, 0}},   // overcast reads as stratus
             Case{0, 0.4f, 800, 4000, 1.0f, {0, 0, 1}},    // thin and high: altocumulus
             Case{0, 0.4f, 1200, 1500, 1.8f, {stormHalf, 0, 0}},
             Case{0, 1.2f, 1200, 1500, 2.5f, {1, 0, 0}},   // a storm overrides the overcast
         }) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " cover " << c.cover << " towers " << c.towers);
        WorldSettings w = Layer(CloudMode::Volumetric, c.cover);
        w.cloud_type = static_cast<CloudType>(c.type);
        w.cloud_thickness = c.thickness;
        w.cloud_altitude = c.altitude;
        w.cloud_towers = c.towers;
        const glm::vec4 k = Clouds::Evaluate(w, false, 0, 0)[5];
        EXPECT_NEAR(k.x, c.kinds.x, 1e-5f);
        EXPECT_NEAR(k.y, c.kinds.y, 1e-5f);
        EXPECT_NEAR(k.z, c.kinds.z, 1e-5f);
        EXPECT_EQ(k.w, 0.0f);
    }
}

TEST(CloudLayer, BothLayersDriftWithTheWindAndWrapByFourRepeats) {
    WorldSettings w = Layer(CloudMode::Volumetric, 0.5f);
    w.cloud_wind = {6.0f, -2.0f};
    w.cirrus_cover = 0.5f;
    Clouds::Update(w, 0.5f);
    EXPECT_EQ(w.cloud_drift, glm::vec2(3.0f, -1.0f));
    EXPECT_EQ(w.cirrus_drift, glm::vec2(7.5f, -2.5f)) << "the cirrus at 2.5 times the wind";

    // With scale 1 the cumulus repeats every 8000 m: a drift reaching 32,001 m comes back to 1 m.
    w.cloud_drift = {31995.0f, -31995.0f};
    w.cirrus_drift = {0.0f, 0.0f};
    Clouds::Update(w, 1.0f);
    EXPECT_EQ(w.cloud_drift, glm::vec2(1.0f, -31997.0f));

    // No cover, no cirrus drift; no mode, no cumulus drift.
    WorldSettings off;
    off.cloud_wind = {6.0f, 2.0f};
    Clouds::Update(off, 1.0f);
    EXPECT_EQ(off.cloud_drift, glm::vec2(0.0f));
    EXPECT_EQ(off.cirrus_drift, glm::vec2(0.0f));
}

// The share of a 64 x 64 grid of points 97 m apart the cumulus covers past half its thickness.
float CoveredShare(const WorldSettings& w) {
    int covered = 0;
    for (int i = 0; i < 64; ++i)
        for (int j = 0; j < 64; ++j) covered += Clouds::CoverAt(w, i * 97.0f, j * 97.0f) > 0.5f;
    return covered / 4096.0f;
}

TEST(CloudLayer, CoverIsTheShareOfSkyTheCumulusTakes) {
    EXPECT_EQ(CoveredShare(Layer(CloudMode::Volumetric, 0.0f)), 0.0f);
    EXPECT_EQ(CoveredShare(Layer(CloudMode::Volumetric, 1.3f)), 1.0f);
    // The cover layer is spread evenly, so past half of the 0.3 ramp a share of cover - 0.15 is covered.
    for (float cover : {0.35f, 0.65f, 0.95f}) EXPECT_NEAR(CoveredShare(Layer(CloudMode::Volumetric, cover)), cover - 0.15f, 0.05f) << cover;

    // Drifting carries the pattern: what lay at x + 500 now lies at x.
    WorldSettings w = Layer(CloudMode::Volumetric, 0.6f);
    const float before = Clouds::CoverAt(w, 1234.0f, 567.0f);
    w.cloud_drift = {-500.0f, 0.0f};
    EXPECT_FLOAT_EQ(Clouds::CoverAt(w, 1734.0f, 567.0f), before);
}

TEST(CloudLayer, TheCirrusIsTurnedToTheWind) {
    WorldSettings w;
    EXPECT_EQ(Clouds::CirrusCoverAt(w, 100.0f, 200.0f), 0.0f) << "no cirrus";
    w.cirrus_cover = 1.0f;
    int seen = 0;
    for (int i = 0; i < 50; ++i) {
        const float x = i * 731.0f, z = i * 389.0f - 5000.0f;
        w.cloud_wind = {0.0f, 5.0f};
        const float along = Clouds::CirrusCoverAt(w, x, z);
        w.cloud_wind = {5.0f, 0.0f};
        // The same strands a quarter turn round, where the wind turned with them.
        EXPECT_NEAR(Clouds::CirrusCoverAt(w, z, -x), along, 1e-5f) << i;
        seen += along > 0.05f;
    }
    EXPECT_GT(seen, 10) << "full cirrus shows strands";
}

TEST(CloudLayer, TheSunsShareFallsUnderCloudsAndNotAboveThem) {
    WorldSettings w = Layer(CloudMode::Volumetric, 1.3f);
    w.cloud_shadows = 0.8f;
    const glm::vec3 overhead(0.0f, 1.0f, 0.0f);
    // Full cover: optical depth 1200 m x 0.02 x 0.6 leaves nothing but what the strength spares.
    EXPECT_NEAR(Clouds::ShadowAt(w, glm::vec3(0.0f), overhead), 0.2f, 1e-4f);
    EXPECT_EQ(Clouds::ShadowAt(w, glm::vec3(0.0f), glm::vec3(0.9998f, 0.02f, 0.0f)), 1.0f) << "the sun at the horizon";
    EXPECT_EQ(Clouds::ShadowAt(w, glm::vec3(0.0f, 1801.0f, 0.0f), overhead), 1.0f) << "above mid height";
    EXPECT_NEAR(Clouds::ShadowAt(w, glm::vec3(0.0f, 1800.0f, 0.0f), overhead), 0.2f, 1e-4f) << "at mid height";

    WorldSettings cirrus;
    cirrus.cirrus_cover = 1.0f;
    cirrus.cirrus_shadows = 1.0f;
    float darkest = 1.0f;
    for (int i = 0; i < 50; ++i) {
        const glm::vec3 p(i * 731.0f, 0.0f, i * 389.0f);
        const float s = Clouds::ShadowAt(cirrus, p, overhead);
        EXPECT_NEAR(s, 1.0f - Clouds::CirrusCoverAt(cirrus, p.x, p.z), 1e-5f);
        EXPECT_EQ(Clouds::ShadowAt(cirrus, p + glm::vec3(0.0f, 9000.0f, 0.0f), overhead), 1.0f) << "at the cirrus";
        darkest = std::min(darkest, s);
    }
    EXPECT_LT(darkest, 0.9f);
}

} // namespace
} // namespace kx
