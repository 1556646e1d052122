// Positional sounds, reverb zones and particle emitters (with particle fluids) from a node's
// kx_sound, kx_reverb, kx_particles and kx_p_ keys.
#include <algorithm>
#include <cmath>

#include "base/Axes.h"
#include "render_data/Texture.h"
#include "scene/Extras.h"
#include "scene/NodeKeys.h"
#include "scene/NodeKeysDetail.h"

namespace kx {
using namespace nodekeys;

namespace {

// Exchanges y and z without changing a sign, so (1, 2, 3) becomes (1, 3, 2). It serves box sizes,
// which have no direction; corners and centres go through ZUpToYUp instead.
glm::vec3 Swap(const glm::vec3& v) { return glm::vec3(v.x, v.z, v.y); }

// A negative count becomes 0 and 250000 becomes 100000.
int32_t CapCount(int32_t n) { return std::clamp(n, 0, kMaxEmitterParticles); }

void ReadSound(Loader& loader, entt::entity e, const json& x) {
    const std::string file = ReadString(x, "kx_sound", "");
    // A cue key is enough without a file, so a node with neither key gets no record.
    if (file.empty() && !HasKey(x, "kx_sound_cue")) return;
    SoundSource s;
    s.sound = loader.ResolveAssetPath(file);
    s.cue = ReadString(x, "kx_sound_cue", "");
    s.volume = ReadFloat(x, "kx_sound_volume", s.volume);
    s.radius = ReadFloat(x, "kx_sound_radius", s.radius);
    s.loop = ReadBool(x, "kx_sound_loop", s.loop);
    s.autoplay = ReadBool(x, "kx_sound_autoplay", s.autoplay);
    s.spatial = ReadBool(x, "kx_sound_spatial", s.spatial);
    // The default bus depends on loop and spatial, so both must be read before this line: a
    // looping sound that is not spatial goes to "ambience", a looping spatial one to "effects".
    s.bus = ReadString(x, "kx_sound_bus", s.loop && !s.spatial ? "ambience" : "effects");
    s.occlude = ReadBool(x, "kx_sound_occlude", s.occlude);
    s.doppler = std::max(0.0f, ReadFloat(x, "kx_sound_doppler", s.doppler));
    loader.scene->registry.emplace<SoundSource>(e, std::move(s));
}

void ReadReverb(Loader& loader, entt::entity e, const json& x) {
    const json* group = Find(x, "kx_reverb");
    // Only a property group makes a zone; a plain true or a number under the key is ignored.
    if (!group || !group->is_object()) return;
    Registry& reg = loader.scene->registry;
    ReverbZone z;
    z.preset = ReadString(*group, "preset", z.preset);
    z.blend = std::max(0.0f, ReadFloat(*group, "blend", z.blend));
    const glm::vec3 a = ZUpToYUp(ReadVec3(*group, "min", glm::vec3(-1.0f)));
    const glm::vec3 b = ZUpToYUp(ReadVec3(*group, "max", glm::vec3(1.0f)));
    // Changing axes can turn the lower corner into the higher one on an axis, and the file may
    // give the corners in either order, so they are sorted again per component to keep min <= max.
    z.min = glm::min(a, b);
    z.max = glm::max(a, b);
    reg.emplace<ReverbZone>(e, std::move(z));
    // The zone's mesh only shows its extent in the modelling tool.
    if (MeshRenderer* r = reg.try_get<MeshRenderer>(e)) {
        r->visible = false;
        r->cast_shadows = false;
    }
    // A static body would make the zone an obstacle. Bodies with another motion are kept, and the
    // body must already be on the entity by now to be found here.
    if (const PhysicsBody* body = reg.try_get<PhysicsBody>(e); body && body->motion == BodyMotion::Static)
        reg.remove<PhysicsBody>(e);
}

// How many, how long, how fast and in what colours and sizes the particles come.
void ReadEmission(const json& x, ParticleEmitter& p) {
    // Most keys fall back to the value the field already holds, so an absent key leaves the
    // emitter's default in place.
    p.rate = ReadFloat(x, "kx_p_rate", p.rate);
    p.burst = CapCount(ReadInt(x, "kx_p_burst", p.burst));
    p.life = ReadFloat(x, "kx_p_life", p.life);
    p.life_rand = ReadFloat(x, "kx_p_life_rand", p.life_rand);
    p.speed = ReadFloat(x, "kx_p_speed", p.speed);
    p.speed_rand = ReadFloat(x, "kx_p_speed_rand", p.speed_rand);
    p.spread = ReadFloat(x, "kx_p_spread", p.spread);
    // Without the key the box has no extent. FillFluid later counts a fluid's particles from this
    // value.
    p.box = Swap(ReadVec3(x, "kx_p_box", glm::vec3(0.0f)));
    p.gravity = ReadFloat(x, "kx_p_gravity", p.gravity);
    p.drag = ReadFloat(x, "kx_p_drag", p.drag);
    p.color_start = ReadVec4(x, "kx_p_color_start", p.color_start);
    p.color_end = ReadVec4(x, "kx_p_color_end", p.color_end);
    p.size_start = ReadFloat(x, "kx_p_size_start", p.size_start);
    p.size_end = ReadFloat(x, "kx_p_size_end", p.size_end);
    p.additive = ReadBool(x, "kx_p_additive", p.additive);
    // Written only when the key is present; otherwise the field keeps its own default instead of
    // being forced to 0.
    if (HasKey(x, "kx_p_lit")) p.lit = ReadBool(x, "kx_p_lit", false) ? 1 : 0;
    p.brightness = ReadFloat(x, "kx_p_brightness", p.brightness);
    p.emitting = ReadBool(x, "kx_p_emitting", true);
    // Every emitter's pool is bounded: a file can't ask for unbounded memory.
    p.max_particles = CapCount(ReadInt(x, "kx_p_max", p.max_particles));
}

// The particles' picture, found among the level's assets.
void ReadParticleTexture(Loader& loader, const json& x, ParticleEmitter& p) {
    p.texture_name = ReadString(x, "kx_p_texture", "");
    if (!p.texture_name.empty()) {
        const std::string path = loader.ResolveAssetPath(p.texture_name);
        // The name stays set even when no texture results, because ReadPicture returns null for a
        // picture it can't load.
        if (!path.empty()) p.texture = ReadPicture(loader, path);
    }
}

// Where the particles start and how colour and size go over their life.
void ReadEmitterShape(const json& x, ParticleEmitter& p) {
    const std::string shape = ReadString(x, "kx_p_shape", "box");
    // An unknown word counts as a box, which for a fluid can then turn into a block in FillFluid.
    p.shape = shape == "sphere" ? ParticleShape::Sphere : shape == "ring" ? ParticleShape::Ring : ParticleShape::Box;
    p.radius = ReadFloat(x, "kx_p_radius", p.radius);
    {
        const std::vector<float> c = Numbers(x, "kx_p_color_curve");
        // The curve is a flat list with four numbers to an entry; an incomplete last group is
        // dropped, so 10 numbers give two entries.
        for (size_t i = 0; i + 4 <= c.size(); i += 4) p.color_curve.emplace_back(c[i], c[i + 1], c[i + 2], c[i + 3]);
        // An array replaces the default curve even when Numbers rejects it and returns an empty
        // list; a value that is not an array leaves the default.
        if (const json* v = Find(x, "kx_p_size_curve"); v && v->is_array()) p.size_curve = Numbers(x, "kx_p_size_curve");
    }
}

// What moves the particles and what stops them: noise, vortex, attraction, the floor, the box
// they stay in.
void ReadParticleMotion(const json& x, ParticleEmitter& p) {
    p.noise = ReadFloat(x, "kx_p_noise", p.noise);
    p.noise_scale = ReadFloat(x, "kx_p_noise_scale", p.noise_scale);
    p.vortex = ReadFloat(x, "kx_p_vortex", p.vortex);
    p.attract = ReadFloat(x, "kx_p_attract", p.attract);
    const std::string collide = ReadString(x, "kx_p_collide", "none");
    p.collide = collide == "bounce" ? ParticleCollide::Bounce : collide == "die" ? ParticleCollide::Die : ParticleCollide::None;
    p.floor = ReadFloat(x, "kx_p_floor", p.floor);
    p.bounce = ReadFloat(x, "kx_p_bounce", p.bounce);
    p.friction = ReadFloat(x, "kx_p_friction", p.friction);
    const std::string confine = ReadString(x, "kx_p_confine", "none");
    p.confine = confine == "kill" ? ParticleConfine::Kill : confine == "keep" ? ParticleConfine::Keep : ParticleConfine::None;
    p.confine_box = Swap(ReadVec3(x, "kx_p_confine_box", glm::vec3(1.0f)));
    // The centre is a position, so it takes the full change of axes, unlike the box size above.
    p.confine_center = ZUpToYUp(ReadVec3(x, "kx_p_confine_center", glm::vec3(0.0f)));
}

// Turning, the flip-book, stretching, what bursts them, how they draw and what they emit on a
// hit.
void ReadParticleLook(const json& x, ParticleEmitter& p) {
    p.rot_min = ReadFloat(x, "kx_p_rot_min", p.rot_min);
    p.rot_max = ReadFloat(x, "kx_p_rot_max", p.rot_max);
    p.spin_min = ReadFloat(x, "kx_p_spin_min", p.spin_min);
    p.spin_max = ReadFloat(x, "kx_p_spin_max", p.spin_max);
    p.flip_rows = ReadInt(x, "kx_p_flip_rows", 1);
    p.flip_cols = ReadInt(x, "kx_p_flip_cols", 1);
    p.flip_fps = ReadFloat(x, "kx_p_flip_fps", p.flip_fps);
    p.stretch = ReadFloat(x, "kx_p_stretch", p.stretch);
    p.burst_from = ReadString(x, "kx_p_burst_from", "");
    p.burst_count = CapCount(ReadInt(x, "kx_p_burst_count", p.burst_count));
    p.burst_on_hit = ReadString(x, "kx_p_burst_on", "death") == "hit";
    const std::string render = ReadString(x, "kx_p_render", "sprites");
    p.render = render == "ribbon" ? ParticleRender::Ribbon : render == "mesh" ? ParticleRender::Mesh : ParticleRender::Sprites;
    p.ribbon_spacing = std::max(0.01f, ReadFloat(x, "kx_p_ribbon_spacing", p.ribbon_spacing));
    p.ribbon_uv_length = std::max(0.001f, ReadFloat(x, "kx_p_ribbon_uv_length", p.ribbon_uv_length));
    p.ribbon_uv_scroll = ReadFloat(x, "kx_p_ribbon_uv_scroll", p.ribbon_uv_scroll);
    p.ribbon_flat = ReadBool(x, "kx_p_ribbon_flat", false);
    p.mesh = ReadString(x, "kx_p_mesh", "");
    p.mesh_scale = ReadFloat(x, "kx_p_mesh_scale", p.mesh_scale);
    p.mesh_spin = ReadFloat(x, "kx_p_mesh_spin", p.mesh_spin);
    p.hit_emitter = ReadString(x, "kx_p_hit_emitter", "");
    // The lower bound is 1 here, where CapCount would let 0 through.
    p.hit_count = std::clamp(ReadInt(x, "kx_p_hit_count", p.hit_count), 1, kMaxEmitterParticles);
}

// A fluid's own keys.
void ReadFluid(const json& x, ParticleEmitter& p) {
    p.fluid = true;
    // FillFluid divides by the spacing, so it must stay above zero.
    p.fluid_spacing = std::max(0.01f, ReadFloat(x, "kx_p_fluid_spacing", p.fluid_spacing));
    p.fluid_viscosity = std::max(0.0f, ReadFloat(x, "kx_p_fluid_viscosity", p.fluid_viscosity));
    p.fluid_tension = std::max(0.0f, ReadFloat(x, "kx_p_fluid_tension", p.fluid_tension));
    p.fluid_iterations = std::clamp(ReadInt(x, "kx_p_fluid_iterations", p.fluid_iterations), 1, 10);
    p.fluid_max_substeps = std::clamp(ReadInt(x, "kx_p_fluid_max_substeps", p.fluid_max_substeps), 1, 12);
    p.container = Swap(ReadVec3(x, "kx_p_container", glm::vec3(0.0f)));
    p.container_open = ReadBool(x, "kx_p_container_open", true);
    p.fluid_collide = ReadBool(x, "kx_p_fluid_collide", false);
    p.fluid_density = std::max(1.0f, ReadFloat(x, "kx_p_fluid_density", p.fluid_density));
    p.fluid_surface = ReadBool(x, "kx_p_fluid_surface", true);
}

// A fluid emitter's particles: a block filled a particle a cell unless it streams, living
// until it drains, and all leaving at the same speed.
void FillFluid(ParticleEmitter& p) {
    // One particle per cell of the box; counted in floating point and capped, so a huge box
    // can't overflow the count or ask for unbounded memory.
    double cells = 1.0;
    // Doubling the box treats it as half sizes. A box of (1, 0.5, 1) with spacing 0.25 gives 8 * 4
    // * 8 = 256 cells.
    for (int axis = 0; axis < 3; ++axis) {
        double n = std::floor(2.0 * double(p.box[axis]) / double(p.fluid_spacing));
        // A flat axis still counts as one layer. The negated test also catches NaN, which n < 1.0
        // would let through.
        if (!(n >= 1.0)) n = 1.0;
        cells *= n;
    }
    // The count is derived only when the emitter neither bursts nor streams. The cap comes before
    // the cast, since converting an out-of-range double to an integer is undefined.
    if (p.burst <= 0 && p.rate <= 0.0f)
        p.burst = static_cast<int32_t>(std::min(cells, double(kMaxEmitterParticles)));
    // This must follow the derived burst, which also selects the block. The block reuses radius to
    // carry the spacing, replacing what kx_p_radius gave; spheres and rings keep theirs.
    if (p.burst > 0 && p.shape == ParticleShape::Box) {
        p.shape = ParticleShape::FluidBlock;
        p.radius = p.fluid_spacing;
    }
    // The pool grows to hold the whole burst: a maximum of 1000 with a burst of 4096 becomes 4096.
    p.max_particles = std::clamp(std::max(p.max_particles, p.burst), 1, kMaxEmitterParticles);
    // Without a stream nothing replaces particles that expire, so their life is made practically
    // endless; a streaming fluid keeps the life it was given.
    if (p.rate <= 0.0f) {
        p.life = 1e9f;
        p.life_rand = 0.0f;
    }
    p.speed_rand = 0.0f;
}

// The emitter is filled locally and handed to the registry once complete; emplace requires that
// the entity has no emitter yet.
void ReadParticles(Loader& loader, entt::entity e, const json& x) {
    if (!ReadBool(x, "kx_particles", false)) return;
    ParticleEmitter p;
    ReadEmission(x, p);
    ReadParticleTexture(loader, x, p);
    ReadEmitterShape(x, p);
    ReadParticleMotion(x, p);
    ReadParticleLook(x, p);
    // Fluids come last because FillFluid needs the box, shape, rate, burst and pool size read
    // above, and overrides some of them.
    if (ReadBool(x, "kx_p_fluid", false)) {
        ReadFluid(x, p);
        FillFluid(p);
    }
    loader.scene->registry.emplace<ParticleEmitter>(e, std::move(p));
}

} // namespace

// The three readers are independent, so one node may be a sound, a zone and an emitter at once.
// Each uses emplace, so this may run only once per entity.
void ReadSoundReverbParticles(Loader& loader, entt::entity e, const json& x) {
    ReadSound(loader, e, x);
    ReadReverb(loader, e, x);
    ReadParticles(loader, e, x);
}

} // namespace kx
