// Rain, snow, far rain, ground splashes and airborne dust: emitter entities the weather keeps
// around the camera and retunes every frame from its look.
#include <algorithm>
#include <cmath>

#include "gameplay/Weather.h"
#include "render_data/Texture.h"
#include "scene/Scene.h"
#include "scene/Transforms.h"
#include "scene/components/Effects.h"

namespace kx {

namespace {

// Keeps a few long-lived emitters around the camera and rewrites their settings on each update.
// UpdateNearPrecipitation tunes the near box for snow or rain and passes a copy of the result to
// UpdateFarRain, which surrounds it with four larger boxes; splashes and dust have updates of
// their own. Because an emitter persists between frames, each update first resets what only some
// looks change, and caps the rate once the life is known. The entity handles may go stale, so they
// are checked before use. `last_dt` drives the camera smoothing and the idle timers and must be
// current when these run.
constexpr const char* kNearName = "Weather (rain and snow)";
constexpr const char* kFarName = "Weather (far rain)";
constexpr const char* kSplashName = "Weather (splashes)";
constexpr const char* kDustName = "Weather (dust)";
// Used both as the dust emitter's particle limit and in the rate cap of UpdateDust, so the two
// stay in step.
constexpr std::int32_t kDustCapacity = 6000;

// Seven rows of five dots each, the leftmost dot the highest bit.
constexpr std::uint8_t kGlyphRows[54][7] = {
    {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E},  // A B
    {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E},  // C D
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10},  // E F
    {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}, {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // G H
    {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}, {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C},  // I J
    {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // K L
    {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}, {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11},  // M N
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10},  // O P
    {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}, {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11},  // Q R
    {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}, {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04},  // S T
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04},  // U V
    {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}, {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11},  // W X
    {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F},  // Y Z
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},  // 0 1
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},  // 2 3
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},  // 4 5
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},  // 6 7
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},  // 8 9
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E}, {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A},  // @ #
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04}, {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03},  // $ %
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D}, {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00},  // & *
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}, {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08},  // < >
    {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02}, {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08},  // { }
    {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E}, {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},  // [ ]
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00},  // | /
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00}, {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00},  // \ ~
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},  // ^ =
};

// The largest soft-dot value of the glyph's lit dots at a texel centre inside its cell.
float GlyphCoverage(int glyph, float x, float y) {
    float best = 0.0f;
    for (int r = 0; r < 7; ++r)
        for (int k = 0; k < 5; ++k) {
            // Column 0 is bit 4: the row 0x1E, binary 11110, lights columns 0 to 3.
            if (!((kGlyphRows[glyph][r] >> (4 - k)) & 1u)) continue;
            // Taking the larger of the two axis distances makes square dots. Their centres run
            // from 8 to 24 across and 4 to 28 down, which centres the glyph in its 32-texel cell.
            const float d = std::max(std::fabs(x - (8.0f + 4.0f * k)), std::fabs(y - (4.0f + 4.0f * r)));
            // Full up to 2 texels from the centre and gone at 3.5. Dots are 4 apart, so lit
            // neighbours meet at full strength and read as one stroke.
            best = std::max(best, std::clamp(1.0f - (d - 2.0f) / 1.5f, 0.0f, 1.0f));
        }
    return best;
}

// A handle can outlive its entity; valid() also compares the version, so a reused slot isn't
// mistaken for the old entity.
bool Alive(const Scene& scene, entt::entity e) { return e != entt::null && scene.registry.valid(e); }

// Takes the handle by reference and clears it, so it can be called again without harm.
void DestroyIfAlive(Scene& scene, entt::entity& e) {
    if (Alive(scene, e)) scene.registry.destroy(e);
    e = entt::null;
}

// Turns off emission only; the entity and its handle remain, ready to be started again by the next
// update.
void StopEmitting(Scene& scene, entt::entity e) {
    if (!Alive(scene, e)) return;
    if (auto* emitter = scene.registry.try_get<ParticleEmitter>(e)) emitter->emitting = false;
}

// The held entity's emitter, made afresh (with `made`'s settings) when the entity is gone: a level
// change or a script may have destroyed it.
ParticleEmitter& KeepEmitter(Scene& scene, entt::entity& e, const char* name, const ParticleEmitter& made) {
    // An entity that lost only its emitter is kept and given a new one. `made` applies just on
    // creation, so values that vary must be written by the caller. The reference returned points
    // into registry storage and may not survive the creation of another emitter.
    if (Alive(scene, e))
        if (ParticleEmitter* emitter = scene.registry.try_get<ParticleEmitter>(e)) return *emitter;
    if (!Alive(scene, e)) e = scene.CreateEntity(name);
    return scene.registry.emplace_or_replace<ParticleEmitter>(e, made);
}

void Place(Scene& scene, entt::entity e, const glm::vec3& position, const glm::quat& rotation) {
    Transform& t = scene.registry.get_or_emplace<Transform>(e);
    t.position = position;
    t.rotation = rotation;
}

// Settings fixed at creation. The limit of 16000 goes with the budget of 14400 in
// UpdateNearPrecipitation, which leaves a tenth spare.
ParticleEmitter NearMade() {
    ParticleEmitter m;
    m.max_particles = 16000;
    m.additive = false;
    m.lit = 1;
    m.weather_shelter = true;
    m.spread = 0.0f;
    m.drag = 0.0f;
    m.speed_rand = 0.15f;
    m.life_rand = 0.1f;
    return m;
}

// The 6000 here pairs with the 5400 in UpdateFarRain's rate cap; raise them together.
ParticleEmitter FarMade() {
    ParticleEmitter m;
    m.max_particles = 6000;
    m.weather_shelter = true;
    m.drag = 0.0f;
    m.spread = 0.0f;
    return m;
}

// Splashes stay where they appear, hence no speed, gravity or noise. The limit pairs with a budget
// of 3600 in UpdateSplashes.
ParticleEmitter SplashMade() {
    ParticleEmitter m;
    m.max_particles = 4000;
    m.weather_splash = true;
    m.speed = m.speed_rand = m.spread = m.drag = m.gravity = m.noise = 0.0f;
    return m;
}

ParticleEmitter DustMade() {
    ParticleEmitter m;
    m.max_particles = kDustCapacity;
    m.additive = false;
    m.lit = 1;
    m.spread = 10.0f;
    m.drag = 0.0f;
    m.speed_rand = 0.35f;
    m.life_rand = 0.3f;
    m.noise = 2.5f;
    m.noise_scale = 4.0f;
    return m;
}

glm::vec3 RainColour(const WeatherPreset& look) { return {look.rain_color[0], look.rain_color[1], look.rain_color[2]}; }
glm::vec3 DustColour(const WeatherPreset& look) { return {look.dust_color[0], look.dust_color[1], look.dust_color[2]}; }

// Cuts the preset's float to a whole number within the available colour slots; a negative count
// becomes 0.
int ColourCount(float count) { return std::clamp(static_cast<int>(count), 0, WeatherPreset::kColourSlots); }

// Sixteen entries cycling the rain's colours; `shaded` darkens them in a scattered order.
std::vector<glm::vec4> RainCurve(const WeatherPreset& look, bool shaded) {
    // At least one colour, as a count of 0 would divide by zero in the modulo below.
    const int n = std::max(1, ColourCount(look.rain_color_count));
    std::vector<glm::vec4> curve;
    for (int i = 0; i < 16; ++i) {
        // 7 and 16 share no factor, so the sixteen entries take each shade from 0.45 to 1.0 once,
        // but not in rising order: the steps go 0, 7, 14, 5 and on.
        const float shade = shaded ? static_cast<float>((7 * i) % 16) * 0.55f / 15.0f + 0.45f : 1.0f;
        curve.emplace_back(look.RainColour(i % n) * shade, 1.0f);
    }
    return curve;
}

// Needed before tuning, or a look without glyphs would keep the atlas and grid left by a glyph
// look.
void ResetFlipbook(ParticleEmitter& m) {
    m.texture.reset();
    m.flip_cols = m.flip_rows = 1;
    m.flip_fps = 0.0f;
}

// The grid of 9 by 6 must match the atlas layout, one cell for each of the 54 glyphs.
void UseGlyphs(ParticleEmitter& m, float fps) {
    m.texture = GlyphAtlas();
    m.flip_cols = 9;
    m.flip_rows = 6;
    m.flip_fps = fps;
}

// Rate times the longest life is the number of particles alive at once, which this holds to the
// budget. A life of 1.8 with life_rand 0.1 and a budget of 14400 allows about 7270 a second. Call
// it after life and life_rand are set.
float CapRate(float rate, float budget, const ParticleEmitter& m) {
    return std::min(rate, budget / ((1.0f + m.life_rand) * m.life));
}

// A tie counts as rain.
bool Snowing(const WeatherPreset& look) { return look.snow > look.rain; }
bool GlyphRain(const WeatherPreset& look) { return look.rain_glyphs > 0.5f; }

float NearArea(const WeatherPreset& look) {
    // Zero or less selects the default for the look. The clamp keeps the area positive, which the
    // density division in UpdateFarRain relies on.
    const float u = look.rain_area > 0.0f ? look.rain_area : GlyphRain(look) ? 30.0f : 16.0f;
    return std::clamp(u, 4.0f, 200.0f);
}

float FarReach(const WeatherPreset& look) {
    // Only a negative distance selects the default. Zero is a real setting and leaves the far rain
    // off, as it is for snow by default.
    const float r = look.rain_distance >= 0.0f ? look.rain_distance : Snowing(look) ? 0.0f : GlyphRain(look) ? 150.0f : 120.0f;
    return std::clamp(r, 0.0f, 2000.0f);
}

void TuneSnow(ParticleEmitter& m, const WeatherPreset& look, float w, float s) {
    m.life = 13.0f;
    // `w` scales with the box's area to hold the density, while larger flakes come in smaller
    // numbers. CapRate later limits this to about 1007 a second, so a wide box gets thinner snow.
    m.rate = look.snow * 900.0f * w / s;
    m.size_start = m.size_end = 0.035f * s;
    m.color_start = m.color_end = glm::vec4(0.95f, 0.97f, 1.0f, 0.9f);
    m.stretch = 0.0f;
    m.noise = 1.5f * look.wind + 0.6f;
    m.noise_scale = 3.0f;
}

// Works in layers: plain rain first, then glow, then glyphs, each overwriting what it needs. Glyph
// rain keeps the additive blending and brightness that glow has set, so the order matters.
void TuneRain(ParticleEmitter& m, const WeatherPreset& look, float w, float s) {
    const glm::vec3 rc = RainColour(look);
    m.life = 1.8f;
    m.rate = look.rain * 7000.0f * w / s;
    m.size_start = m.size_end = 0.007f * s;
    m.color_start = m.color_end = glm::vec4(rc, 0.35f);
    m.stretch = 0.03f * s;
    m.noise = 0.0f;
    const float glow = look.rain_glow;
    if (glow > 0.01f) {
        m.additive = true;
        m.lit = 0;
        m.brightness = 8.0f * glow + 1.0f;
        m.color_start.a = m.color_end.a = 0.9f;
        // Stretch and size equal the plain values at zero glow and grow from there, so these two
        // don't jump when glow sets in.
        m.stretch = (0.09f * glow + 0.03f) * s;
        m.size_start = m.size_end = (0.006f * glow + 0.007f) * s;
    }
    const bool coloured = look.rain_color_count > 0.5f;
    if (coloured && !GlyphRain(look)) {
        m.flip_fps = -1.0f;
        m.color_curve = RainCurve(look, false);
    }
    if (GlyphRain(look)) {
        UseGlyphs(m, -10.0f);
        // Wider variation than plain rain. UpdateNearPrecipitation restores both values each time,
        // so they don't carry over to another look.
        m.life_rand = 0.3f;
        m.speed_rand = 0.35f;
        m.stretch = 0.1f * s;
        m.size_start = m.size_end = 0.07f * s;
        m.rate = look.rain * 1000.0f * w / s;
        m.color_start = m.color_end = glm::vec4(rc, 1.0f);
        if (coloured) m.color_curve = RainCurve(look, true);
    }
}

} // namespace

std::vector<std::uint8_t> GlyphAtlasPixels() {
    constexpr int kWidth = 288, kHeight = 192, kCell = 32;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(kWidth * kHeight) * 4, 0);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            // Cells are numbered row by row in the table's order: the texel at x = 70, y = 40 is
            // in column 2 of row 1, glyph 11, the letter L.
            const int glyph = (y / kCell) * 9 + x / kCell;
            const float value = GlyphCoverage(glyph, static_cast<float>(x % kCell) + 0.5f, static_cast<float>(y % kCell) + 0.5f);
            std::uint8_t* texel = &pixels[static_cast<std::size_t>(y * kWidth + x) * 4];
            // White throughout, with the shape in alpha, so the colour can come from the particle.
            texel[0] = texel[1] = texel[2] = 255;
            texel[3] = static_cast<std::uint8_t>(255.0f * value);
        }
    return pixels;
}

std::shared_ptr<Texture> GlyphAtlas() {
    // Made on first use and shared by rain, splashes and dust. The size given must match
    // GlyphAtlasPixels.
    static const std::shared_ptr<Texture> atlas = [] {
        std::vector<std::uint8_t> pixels = GlyphAtlasPixels();
        return Texture::FromRgba8(std::move(pixels), 288, 192, true);
    }();
    return atlas;
}

// The smoothed horizontal camera velocity; a jump over 80 m/s is a teleport and drags nothing.
void Weather::TrackCamera(const glm::vec3& camera) {
    const float dt = last_dt;
    // The first call has no earlier position, and a zero time step would divide by zero; both only
    // record the camera.
    if (camera_known && dt > 0.0f) {
        glm::vec3 sample = (camera - last_camera) / dt;
        sample.y = 0.0f;
        if (glm::length(sample) > 80.0f) sample = camera_motion = glm::vec3(0.0f);
        // Moves a share of 3 * dt towards the new sample, 5% at 60 frames a second. The limit of 1
        // prevents overshoot when a frame takes longer than a third of a second.
        camera_motion += (sample - camera_motion) * std::min(3.0f * dt, 1.0f);
    }
    last_camera = camera;
    camera_known = true;
}

// No rain or snow: the emitters stop, and go once they have stood idle for 15 s.
void Weather::IdleNearPrecipitation(Scene& scene) {
    if (!Alive(scene, near_emitter)) return;
    StopEmitting(scene, near_emitter);
    StopFarRain(scene, false);
    near_idle += last_dt;
    // Long enough for the last near flakes, which live up to 13 * 1.1 = 14.3 s, to finish before
    // their emitter goes.
    if (near_idle <= 15.0f) return;
    DestroyIfAlive(scene, near_emitter);
    StopFarRain(scene, true);
    near_idle = 0.0f;
}

void Weather::UpdateNearPrecipitation(Scene& scene, const glm::vec3& camera, const WeatherPreset& look) {
    // Runs before the check below, so the velocity is already up to date when rain begins.
    TrackCamera(camera);
    if (!precipitation_on || std::max(look.rain, look.snow) <= 0.01f) {
        IdleNearPrecipitation(scene);
        return;
    }
    near_idle = 0.0f;
    ParticleEmitter& m = KeepEmitter(scene, near_emitter, kNearName, NearMade());
    const bool snowing = Snowing(look);
    const float l = snowing ? 1.3f : 9.0f;
    const float u = NearArea(look);
    // Area relative to a box of half size 16; u = 32 gives 4.
    const float w = (u / 16.0f) * (u / 16.0f);
    const float s = std::clamp(look.rain_size, 0.1f, 8.0f);
    // The emitter still holds last frame's look, and the tuning below changes these fields only in
    // some cases, so each starts again from its plain value.
    m.additive = false;
    m.lit = 1;
    m.brightness = 1.0f;
    ResetFlipbook(m);
    m.life_rand = 0.1f;
    m.speed_rand = 0.15f;
    m.color_curve.clear();
    m.emitting = true;
    m.speed = l;
    const float g = (snowing ? 1.5f : 1.0f) * (look.wind * 7.0f + 1.0f);
    if (snowing) TuneSnow(m, look, w, s);
    else TuneRain(m, look, w, s);
    m.rate = CapRate(m.rate, 14400.0f, m);
    m.box = glm::vec3(u, 4.0f, u);
    const glm::vec2 wind = scene.environment.wind_direction;
    // The fall velocity: sideways drift with the wind, and l downwards. As l isn't zero, the
    // vector can be normalized. The rotation turns the emitter's up axis onto it.
    const glm::vec3 d(g * wind.x, -l, g * wind.y);
    const glm::quat q = RotationBetween(glm::vec3(0.0f, 1.0f, 0.0f), glm::normalize(d));
    m.speed = glm::length(d);
    // The time to fall 18 m: 2 s for rain, about 14 s for snow.
    const float lead = 18.0f / l;
    glm::vec3 forward(camera_forward.x, 0.0f, camera_forward.y);
    if (glm::dot(forward, forward) > 1e-12f) forward = glm::normalize(forward);
    // Shifts the box by half the fall time, ahead of a moving camera and upwind, so that drops
    // pass around the viewer midway down. At 6 m/s in rain that is 6 m ahead. A third of the box's
    // half size is added in the view direction.
    const glm::vec3 position = camera + 0.5f * lead * camera_motion - 0.5f * lead * glm::vec3(d.x, 0.0f, d.z) +
                               0.33f * u * forward + glm::vec3(0.0f, 12.0f, 0.0f);
    Place(scene, near_emitter, position, q);
    if (GlyphRain(look) && !snowing) {
        // Sized so that even the slowest, shortest-lived glyph falls 19 m along its path: at speed
        // 9 the life is 19 / (0.65 * 9 * 0.7), about 4.6 s. It needs the final speed from above,
        // and the longer life calls for a second cap.
        m.life = 19.0f / ((1.0f - m.speed_rand) * m.speed * (1.0f - m.life_rand));
        m.rate = CapRate(m.rate, 14400.0f, m);
    }
    const float reach = FarReach(look);
    const ParticleEmitter settings = m;  // the far emitters may be made below, moving storage
    // The far ring starts at 0.66 of the near half size, so the two overlap without a gap. With u
    // = 16 and a reach of 120 it spans 10.56 to 120; a reach of 19.2 or less would add too little
    // and is skipped.
    if (reach > 1.2f * u) UpdateFarRain(scene, position, q, settings, look, 0.66f * u, reach);
    else StopFarRain(scene, false);
}

void Weather::UpdateFarRain(Scene& scene, const glm::vec3& p, const glm::quat& q, const ParticleEmitter& n,
                            const WeatherPreset&, float a, float b) {
    // Farther boxes sit higher: a reach of 120 puts them 19.2 m above the near one.
    const float h = 0.06f * b + 12.0f;
    const float centre = (a + b) * 0.5f, half_depth = (b - a) * 0.5f;
    // Near particles per second and square metre. The box holds half extents, hence the 4. The
    // rate is the capped one, so the far rain thins along with the near.
    const float density = n.rate / (4.0f * n.box.x * n.box.z);
    const glm::vec3 sides[4] = {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}};
    const glm::vec3 x_axis = q * glm::vec3(1.0f, 0.0f, 0.0f);
    // The box turns with the emitter. When its local X axis lies closer to the world's Z, the
    // horizontal extents have to be exchanged to cover the intended side.
    const bool swap = std::fabs(x_axis.z) > std::fabs(x_axis.x);
    glm::vec3 forward(camera_forward.x, 0.0f, camera_forward.y);
    if (glm::dot(forward, forward) > 1e-12f) forward = glm::normalize(forward);
    for (int i = 0; i < 4; ++i) {
        ParticleEmitter& m = KeepEmitter(scene, far_emitters[static_cast<std::size_t>(i)], kFarName, FarMade());
        m.emitting = true;
        m.additive = n.additive;
        m.lit = n.lit;
        m.brightness = n.brightness;
        m.texture = n.texture;
        m.flip_rows = n.flip_rows;
        m.flip_cols = n.flip_cols;
        m.flip_fps = n.flip_fps;
        m.color_start = n.color_start;
        m.color_end = n.color_end;
        m.color_curve = n.color_curve;
        m.size_start = n.size_start;
        m.size_end = n.size_end;
        m.stretch = n.stretch * 1.5f;
        m.noise = n.noise;
        m.noise_scale = n.noise_scale;
        m.speed = n.speed;
        m.speed_rand = n.speed_rand;
        // Gives the slowest drop time to fall past the near box's height and 11 m more. The
        // minimum of 0.5 keeps the division bounded.
        m.life = (h + 11.0f) / std::max(0.5f, (1.0f - n.speed_rand) * n.speed);
        m.life_rand = 0.0f;
        // The two X sides run the full width b and the two Z sides only the inner width a, so
        // together they fill the square ring without covering its corners twice.
        glm::vec3 box = i < 2 ? glm::vec3(half_depth, 3.0f, b) : glm::vec3(a, 3.0f, half_depth);
        if (swap) std::swap(box.x, box.z);
        m.box = box;
        // The side faced gets the full rate, and those beside or behind the camera 0.3 of it.
        const float share = std::max(0.0f, glm::dot(sides[i], forward)) * 0.7f + 0.3f;
        // Aims at 16% of the near density over the box, but no more than 5400 particles alive.
        // Life alone is enough in this cap because life_rand is zero here.
        m.rate = std::min(5400.0f / m.life, share * density * 0.16f * 4.0f * (box.x * box.z));
        Place(scene, far_emitters[static_cast<std::size_t>(i)], p + sides[i] * centre + glm::vec3(0.0f, h, 0.0f), q);
    }
}

void Weather::StopFarRain(Scene& scene, bool destroy) {
    for (entt::entity& e : far_emitters) {
        if (!Alive(scene, e)) continue;
        if (destroy) DestroyIfAlive(scene, e);
        else StopEmitting(scene, e);
    }
}

void Weather::UpdateSplashes(Scene& scene, const glm::vec3& camera, const WeatherPreset& look) {
    entt::entity& held = splash_emitters[0];
    // Written as a negation so that a NaN amount also stops the splashes. Snow stronger than rain
    // gives none, matching Snowing.
    if (!precipitation_on || !(look.rain > 0.01f) || look.rain < look.snow) {
        StopEmitting(scene, held);
        return;
    }
    ParticleEmitter& m = KeepEmitter(scene, held, kSplashName, SplashMade());
    const float s = std::clamp(look.rain_size, 0.1f, 8.0f);
    const glm::vec3 rc = RainColour(look);
    const bool coloured = look.rain_color_count > 0.5f;
    const float glow = look.rain_glow;
    m.emitting = true;
    ResetFlipbook(m);
    m.color_curve.clear();
    m.stretch = 0.0f;
    m.life_rand = 0.3f;
    if (GlyphRain(look)) {
        UseGlyphs(m, -24.0f);
        m.additive = true;
        m.lit = 0;
        m.brightness = 6.0f * glow + 2.0f;
        m.life = 0.35f;
        // Glyph splashes shrink as they fade, while the other two kinds spread out.
        m.size_start = 0.16f * s;
        m.size_end = 0.05f * s;
        m.color_start = glm::vec4(rc, 1.0f);
        m.color_end = glm::vec4(rc, 0.0f);
        if (coloured) m.color_curve = RainCurve(look, true);
        m.rate = look.rain * 2200.0f;
    } else if (glow > 0.01f) {
        m.additive = true;
        m.lit = 0;
        m.brightness = 6.0f * glow + 1.0f;
        m.life = 0.2f;
        m.size_start = 0.02f * s;
        m.size_end = 0.12f * s;
        m.color_start = glm::vec4(rc, 0.9f);
        m.color_end = glm::vec4(rc, 0.0f);
        m.rate = look.rain * 5000.0f;
    } else {
        m.additive = false;
        m.lit = 1;
        m.brightness = 1.5f;
        m.life = 0.16f;
        m.size_start = 0.03f * s;
        m.size_end = 0.12f * s;
        // Starts halfway between the rain's colour and white, then fades to the plain colour.
        m.color_start = glm::vec4(0.5f * rc + 0.5f, 0.7f);
        m.color_end = glm::vec4(rc, 0.0f);
        m.rate = look.rain * 14000.0f;
    }
    if (!GlyphRain(look) && coloured) {
        m.flip_fps = -1.0f;
        m.color_curve = RainCurve(look, false);
    }
    // Comes after the branches, whose lives differ: the cap is about 17300 a second for plain
    // splashes at 0.16 s, but 7900 for glyphs at 0.35 s.
    m.rate = CapRate(m.rate, 3600.0f, m);
    m.box = glm::vec3(22.08f, 0.02f, 22.08f);
    // A thin, unrotated slab 1.6 m below the camera, following it.
    Place(scene, held, glm::vec3(camera.x, camera.y - 1.6f, camera.z), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
}

namespace {

// Picked from a float setting with thresholds halfway between whole numbers: 0 gives puffs, 1
// grains, 2 characters. The separate glyph switch overrides it.
enum class DustStyle { Puffs, Grains, Characters };

DustStyle DustStyleOf(const WeatherPreset& look) {
    if (look.dust_glyphs > 0.5f || look.dust_style > 1.5f) return DustStyle::Characters;
    return look.dust_style > 0.5f ? DustStyle::Grains : DustStyle::Puffs;
}

// The style's rate, sizes and noise; returns the opacity its colour starts at.
float TuneDustStyle(ParticleEmitter& m, const WeatherPreset& look, float v) {
    // The caller sets life, stretch and flipbook to defaults first, and each case changes only
    // what differs. Rates are divided by the size scale, so larger particles come in smaller
    // numbers.
    switch (DustStyleOf(look)) {
    case DustStyle::Puffs:
        m.rate = look.dust * 2500.0f / v;
        m.size_start = 0.3f * v;
        m.size_end = 1.1f * v;
        m.noise = 2.5f;
        return 0.12f * look.dust + 0.08f;
    case DustStyle::Grains:
        // Shorter than the 3.5 set by the caller, which also raises the rate UpdateDust allows to
        // about 1695 a second.
        m.life = 2.45f;
        m.rate = look.dust * 5500.0f / v;
        m.size_start = 0.035f * v;
        m.size_end = 0.025f * v;
        m.stretch = 0.012f;
        m.noise = 3.0f;
        return 0.35f * look.dust + 0.45f;
    case DustStyle::Characters:
        UseGlyphs(m, -4.0f);
        m.size_start = 0.08f * v;
        m.size_end = 0.12f * v;
        m.rate = look.dust * 3200.0f / v;
        m.noise = 1.2f;
        return 0.35f * look.dust + 0.55f;
    }
    return 0.0f;
}

void ColourDust(ParticleEmitter& m, const WeatherPreset& look, float alpha) {
    const glm::vec3 dc = DustColour(look);
    m.color_start = glm::vec4(dc, alpha);
    m.color_end = glm::vec4(dc, 0.0f);
    if (look.dust_color_count > 0.5f) {
        // Keeps the negative rate that the characters style has set and changes only an ordinary
        // one, so the style must be tuned first.
        if (m.flip_fps >= 0.0f) m.flip_fps = -1.0f;
        const int n = std::max(1, ColourCount(look.dust_color_count));
        // Appends sixteen entries, so the curve must be empty on entry; UpdateDust clears it.
        for (int i = 0; i < 16; ++i) m.color_curve.emplace_back(look.DustColour(i % n), 1.0f);
    }
    if (look.dust_glow > 0.01f) {
        m.additive = true;
        m.lit = 0;
        m.brightness = 5.0f * look.dust_glow + 1.0f;
    } else {
        m.additive = false;
        m.lit = 1;
        m.brightness = 1.0f;
    }
}

} // namespace

void Weather::UpdateDust(Scene& scene, const glm::vec3& camera, const WeatherPreset& look) {
    if (!precipitation_on || look.dust <= 0.01f) {
        if (!Alive(scene, dust_emitter)) return;
        StopEmitting(scene, dust_emitter);
        dust_idle += last_dt;
        // The dust lives at most 3.5 * 1.3 = 4.55 s, so it has faded before the emitter is
        // destroyed.
        if (dust_idle > 8.0f) {
            DestroyIfAlive(scene, dust_emitter);
            dust_idle = 0.0f;
        }
        return;
    }
    dust_idle = 0.0f;
    ParticleEmitter& m = KeepEmitter(scene, dust_emitter, kDustName, DustMade());
    glm::vec2 wind = scene.environment.wind_direction;
    // Without a wind direction the dust still needs a heading, so it blows along X.
    wind = glm::length(wind) < 0.001f ? glm::vec2(1.0f, 0.0f) : glm::normalize(wind);
    const float speed = look.wind * 14.0f + 6.0f;
    const float v = std::clamp(look.dust_size, 0.1f, 8.0f);
    m.emitting = true;
    m.life = 3.5f;
    m.speed = speed;
    ResetFlipbook(m);
    m.stretch = 0.0f;
    m.color_curve.clear();
    // TuneDustStyle is the argument, so it finishes before ColourDust starts, which the flipbook
    // check there depends on.
    ColourDust(m, look, TuneDustStyle(m, look, v));
    // Keeps the particles alive within 90% of capacity; 1.3 allows for the life_rand of 0.3 from
    // DustMade. A life of 3.5 permits about 1187 a second.
    m.rate = std::min(m.rate, 0.9f * static_cast<float>(kDustCapacity) / (1.3f * m.life));
    m.box = glm::vec3(14.0f, 1.0f, 14.0f);
    const glm::vec3 along(wind.x, 0.0f, wind.y);
    // Set upwind by half of what dust covers in 3.5 s, so it blows through the view: 10.5 m at the
    // lowest speed of 6.
    Place(scene, dust_emitter, camera - along * (speed * 3.5f * 0.5f) + glm::vec3(0.0f, 2.0f, 0.0f),
          RotationBetween(glm::vec3(0.0f, 1.0f, 0.0f), along));
}

} // namespace kx
