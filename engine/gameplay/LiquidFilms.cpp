// Films in the scene: spawning a film's entity with its quad, the per-frame driver that turns
// the world's gravity, the wind and the patch's own acceleration into each film's axes, and the
// queries scripts make of a film.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "base/Log.h"
#include "base/Profiler.h"
#include "gameplay/LiquidFilm.h"
#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Components.h"
#include "scene/Scene.h"

namespace kx {

namespace {

// Total of every film's sim_ms and draw_ms from the latest UpdateLiquidFilms call. The update sums
// into a local and stores once, so a LiquidFilmsTotalMs call on another thread never sees a
// half-added total.
std::atomic<float> g_all_films_ms{0.0f};
// Whether the refusal of a film past the cap has been reported since the last film was made.
bool g_cap_reported = false;

// Right-handed unit axes: z is x cross y, the patch's normal, along which the offset is applied.
struct FilmAxes {
    glm::vec3 x, y, z;
};

// The patch's orthonormal axes from the asked ones, with fall-backs for degenerate input.
FilmAxes AxesOf(const LiquidFilmParams& p) {
    FilmAxes a;
    const float x_length = glm::length(p.x);
    // A NaN length fails the comparison and an infinite one fails isfinite, so both end up at +X,
    // as a zero vector does.
    a.x = x_length > 1e-6f && std::isfinite(x_length) ? p.x / x_length : glm::vec3(1.0f, 0.0f, 0.0f);
    // Only the part of the asked y perpendicular to x is kept: with x = (1,0,0), an asked (1,1,0)
    // becomes (0,1,0). If y was parallel to x nothing is left, and the fall-back below takes over.
    glm::vec3 y = p.y - a.x * glm::dot(a.x, p.y);
    const float y_length = glm::length(y);
    if (!(y_length >= 1e-6f) || !std::isfinite(y_length)) {
        // The helper must not be nearly parallel to x. With |x.y| below 0.9 at least 0.43 of world
        // Y survives the projection; for a steeper x, -Z is used instead.
        const glm::vec3 other = std::abs(a.x.y) < 0.9f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(0.0f, 0.0f, -1.0f);
        y = other - a.x * glm::dot(a.x, other);
    }
    a.y = glm::normalize(y);
    a.z = glm::normalize(glm::cross(a.x, a.y));
    return a;
}

Transform FilmTransform(const LiquidFilmParams& p, const FilmAxes& axes) {
    Transform t;
    t.position = p.at + axes.z * p.offset;
    glm::quat q = glm::quat_cast(glm::mat3(axes.x, axes.y, axes.z));
    const float q_length = glm::length(q);
    t.rotation = q_length > 1e-6f && std::isfinite(q_length) ? q / q_length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return t;
}

// The quad of the grid plus the textures' one-cell border ring, in the film's x-y plane.
std::shared_ptr<Mesh> FilmQuad(const LiquidFilm& film) {
    // Half the width including one border cell on each side, so grid cells keep their true size on
    // the quad: 64 cells of 0.01 give 0.33, not 0.32.
    const float u = static_cast<float>(film.nx + 2) * film.cell / 2.0f;
    const float v = static_cast<float>(film.ny + 2) * film.cell / 2.0f;
    const glm::vec3 corners[4] = {{-u, -v, 0.0f}, {u, -v, 0.0f}, {u, v, 0.0f}, {-u, v, 0.0f}};
    const glm::vec2 uvs[4] = {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}};
    std::vector<Vertex> vertices(4);
    for (int i = 0; i < 4; ++i) {
        vertices[static_cast<size_t>(i)].position = corners[i];
        vertices[static_cast<size_t>(i)].normal = {0.0f, 0.0f, 1.0f};
        vertices[static_cast<size_t>(i)].uv = uvs[i];
        vertices[static_cast<size_t>(i)].tangent = {1.0f, 0.0f, 0.0f, 1.0f};
    }
    return std::make_shared<Mesh>(std::move(vertices), std::vector<uint32_t>{0, 1, 2, 0, 2, 3});
}

// Warns once per run of refusals: the flag stays set until a spawn gets past the cap and clears
// it, so a script retrying each frame doesn't flood the log.
bool RefuseOverCap(const Scene& scene) {
    if (static_cast<int32_t>(scene.registry.view<LiquidFilmComp>().size_hint()) < kMaxLiquidFilms) return false;
    if (!g_cap_reported)
        Log(LogLevel::Warn, "spawn_film: the scene holds %d liquid films already, the most it may; no more are made",
            kMaxLiquidFilms);
    g_cap_reported = true;
    return true;
}

// The patch's acceleration, smoothed, from its positions: the first update notes the position,
// the second the velocity, and only later ones an acceleration.
glm::vec3 TrackedAcceleration(LiquidFilm& film, const glm::vec3& position, float dt) {
    // Requires dt > 0, which LocalGravity checks before calling. From a zero start, a steady
    // acceleration of 10 reads 2 after the first smoothing step and 3.6 after the second, so a
    // single jerk is damped.
    if (film.motion_samples > 0) {
        const glm::vec3 velocity = (position - film.previous_position) / dt;
        if (film.motion_samples > 1) {
            const glm::vec3 acceleration = (velocity - film.previous_velocity) / dt;
            film.smoothed_acceleration = 0.2f * acceleration + 0.8f * film.smoothed_acceleration;
        }
        // Must follow the acceleration step above, which needs the velocity of the update before.
        film.previous_velocity = velocity;
    }
    film.previous_position = position;
    film.motion_samples = std::min(film.motion_samples + 1, 2);
    return film.smoothed_acceleration;
}

// Projects world gravity on the film's world axes, normalized because a parent's scale may have
// stretched the matrix columns. Wind is added after the projection, so it is already in film axes
// and acts only in the plane.
glm::vec3 LocalGravity(LiquidFilm& film, const glm::mat4& world, const glm::vec3& g, float dt) {
    const glm::vec3 x = glm::normalize(glm::vec3(world[0])), y = glm::normalize(glm::vec3(world[1]));
    const glm::vec3 z = glm::normalize(glm::vec3(world[2]));
    glm::vec3 felt = g;
    // The patch's acceleration is subtracted, as felt by something riding on it: gravity of -9.8
    // on a patch speeding up at +2 with inertia 1 gives -11.8.
    if (film.params.inertia != 0.0f && dt > 0.0f)
        felt = g - film.params.inertia * TrackedAcceleration(film, glm::vec3(world[3]), dt);
    return {glm::dot(felt, x) + film.wind.x, glm::dot(felt, y) + film.wind.y, glm::dot(felt, z)};
}

// The object's scale along each of its own axes, from its world matrix.
glm::vec3 WorldScaleOf(const Scene& scene, entt::entity on) {
    const glm::mat4 world = scene.WorldMatrix(on);
    glm::vec3 s(glm::length(glm::vec3(world[0])), glm::length(glm::vec3(world[1])), glm::length(glm::vec3(world[2])));
    // Callers divide by this scale, so a zero, NaN or infinite component is replaced by 1.
    for (int i = 0; i < 3; ++i)
        if (!(s[i] > 1e-6f) || !std::isfinite(s[i])) s[i] = 1.0f;
    return s;
}

// The centre of the object's face that the patch's normal leaves, in metres in its space: its
// meshes' bounds through its scale, the face whose outward direction is nearest the normal.
glm::vec3 FaceCentre(const Scene& scene, entt::entity on, const glm::vec3& normal, const glm::vec3& scale) {
    const MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(on);
    // Starts inverted so that the first mesh sets both corners; if no part has a mesh, hi stays
    // below lo and the object's origin is returned.
    glm::vec3 lo(1e30f), hi(-1e30f);
    if (renderer)
        for (const MeshPart& part : renderer->parts)
            if (part.mesh) {
                lo = glm::min(lo, part.mesh->bounds_min);
                hi = glm::max(hi, part.mesh->bounds_max);
            }
    if (!(hi.x >= lo.x)) return glm::vec3(0.0f);
    const glm::vec3 centre = (lo + hi) * 0.5f * scale, half = (hi - lo) * 0.5f * scale;
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::abs(normal[i]) > std::abs(normal[axis])) axis = i;
    glm::vec3 at = centre;
    // A box with bounds of ±0.5 and scale (2,1,1), under a normal of +X, gives (1,0,0).
    at[axis] += normal[axis] >= 0.0f ? half[axis] : -half[axis];
    return at;
}

// On an object, its scale is undone: the patch's place, axes and size are metres in the world,
// in the object's turned frame. The local scale is exact for patches along the object's axes.
void UndoParentScale(const Scene& scene, entt::entity on, const LiquidFilmParams& p, const FilmAxes& axes,
                     Transform& t) {
    const glm::vec3 scale = WorldScaleOf(scene, on);
    const glm::vec3 at = p.on_face ? FaceCentre(scene, on, axes.z, scale) : p.at;
    // Divided by the scale because the parent's matrix multiplies it back in: a place 1 m out on
    // an object scaled by 2 is stored as 0.5.
    t.position = (at + axes.z * p.offset) / scale;
    const glm::vec3 along[3] = {axes.x, axes.y, axes.z};
    for (int i = 0; i < 3; ++i) t.scale[i] = 1.0f / std::max(1e-6f, glm::length(scale * along[i]));
}

} // namespace

// Returns entt::null when the cap refuses the film. If `on` is null or no longer valid, the film
// is made without a parent, params.at is its position in the scene, and on_face has no effect.
entt::entity SpawnLiquidFilm(Scene& scene, entt::entity on, const LiquidFilmParams& params) {
    if (RefuseOverCap(scene)) return entt::null;
    g_cap_reported = false;
    // A headless run makes no renderer, but the film still gets its component and so is still
    // updated and can be queried.
    const bool with_textures = !HeadlessRun.load();
    auto film = std::make_shared<LiquidFilm>(params, with_textures);
    const FilmAxes axes = AxesOf(params);
    const bool parented = on != entt::null && scene.registry.valid(on);
    Transform transform = FilmTransform(params, axes);
    if (parented) UndoParentScale(scene, on, params, axes, transform);
    const entt::entity entity = scene.CreateEntity("LiquidFilm", transform);
    if (parented) scene.registry.emplace<Parent>(entity, Parent{on});
    if (with_textures) {
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{FilmQuad(*film), film->material});
        renderer.cast_shadows = false;
        renderer.sort_bias = params.sort_bias;
        scene.registry.emplace<MeshRenderer>(entity, std::move(renderer));
    }
    // The film pointer is moved away here, so this has to come after the quad and material have
    // been taken from it.
    scene.registry.emplace<LiquidFilmComp>(entity, LiquidFilmComp{std::move(film)});
    return entity;
}

void UpdateLiquidFilms(Scene& scene, float dt) {
    auto films = scene.registry.view<LiquidFilmComp>();
    if (films.size_hint() == 0) {
        // Without this reset the last total would linger after the final film is gone.
        g_all_films_ms = 0.0f;
        return;
    }
    ProfileScope zone("LiquidFilm");
    const glm::vec3 g = scene.environment.gravity;
    float total = 0.0f;
    for (const entt::entity entity : films) {
        LiquidFilm* film = films.get<LiquidFilmComp>(entity).film.get();
        if (!film) continue;
        film->Update(dt, LocalGravity(*film, scene.WorldMatrix(entity), g, dt));
        film->Draw();
        total += film->sim_ms + film->draw_ms;
    }
    g_all_films_ms = total;
}

float LiquidFilmsTotalMs() { return g_all_films_ms.load(); }

void LiquidFilm::Clear() {
    std::fill(h.begin(), h.end(), 0.0f);
    std::fill(residue.begin(), residue.end(), 0.0f);
    // The tiles are refreshed over the whole grid, with inclusive bounds, once both layers are
    // zeroed.
    RefreshTiles(0, 0, nx - 1, ny - 1);
}

// The rectangle is in metres from the film's centre. When no cell is above the threshold it
// returns false and leaves `out` untouched.
bool LiquidFilm::Bounds(float threshold_mm, FilmRect& out) const {
    const float threshold = std::max(0.0f, threshold_mm) * 0.001f;
    int32_t x0 = nx, y0 = ny, x1 = -1, y1 = -1;
    for (int32_t y = 0; y < ny; ++y) {
        for (int32_t x = 0; x < nx; ++x) {
            const float v = h[static_cast<size_t>(Index(x, y))];
            if (!(v > threshold && v > 0.0f)) continue;
            x0 = std::min(x0, x), x1 = std::max(x1, x);
            y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    }
    if (x1 < 0) return false;
    const float half_w = static_cast<float>(nx) * cell / 2.0f, half_h = static_cast<float>(ny) * cell / 2.0f;
    out.min = {static_cast<float>(x0) * cell - half_w, static_cast<float>(y0) * cell - half_h};
    // The +1 takes in the far edge of the last wet cell: with 10 cells of 0.1 and only cell 5 wet,
    // x runs from 0 to 0.1.
    out.max = {static_cast<float>(x1 + 1) * cell - half_w, static_cast<float>(y1 + 1) * cell - half_h};
    return true;
}

// Share of the whole grid's cells, from 0 to 1, strictly above the threshold, so at a threshold of
// 0 dry cells don't count.
float LiquidFilm::Coverage(float threshold_mm, bool of_residue) const {
    const float threshold = std::max(0.0f, threshold_mm) * 0.001f;
    const std::vector<float>& layer = of_residue ? residue : h;
    const auto covered = std::count_if(layer.begin(), layer.end(), [threshold](float v) { return v > threshold && v > 0.0f; });
    return static_cast<float>(covered) / static_cast<float>(layer.size());
}

// Bilinear mix of the four nearest cells. The -0.5 is there because values sit at cell centres:
// with 10 cells, the film's centre maps to 4.5, half cell 4 and half cell 5.
float LiquidFilm::Sample(glm::vec2 at, float* residue_out) const {
    const float gx = (static_cast<float>(nx) * cell / 2.0f + at.x) / cell - 0.5f;
    const float gy = (static_cast<float>(ny) * cell / 2.0f + at.y) / cell - 0.5f;
    float liquid = 0.0f, dried = 0.0f;
    // Checked before the casts below, since converting a float that doesn't fit an int32_t is
    // undefined. Rejected points read as 0.
    if (std::isfinite(gx) && std::isfinite(gy) && std::abs(gx) < 1e7f && std::abs(gy) < 1e7f) {
        const int32_t i = static_cast<int32_t>(std::floor(gx)), j = static_cast<int32_t>(std::floor(gy));
        const float fx = gx - static_cast<float>(i), fy = gy - static_cast<float>(j);
        const float weights[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        const int32_t xs[4] = {i, i + 1, i, i + 1}, ys[4] = {j, j, j + 1, j + 1};
        for (int k = 0; k < 4; ++k) {
            // Neighbours off the grid add nothing and the weights aren't rescaled, so a sample
            // exactly on the film's edge reads half the edge cell's depth.
            if (xs[k] < 0 || ys[k] < 0 || xs[k] >= nx || ys[k] >= ny) continue;
            liquid += weights[k] * h[static_cast<size_t>(Index(xs[k], ys[k]))];
            dried += weights[k] * residue[static_cast<size_t>(Index(xs[k], ys[k]))];
        }
    }
    if (residue_out) *residue_out = dried * 1000.0f;
    return liquid * 1000.0f;
}

// Depth times cell area, in cubic metres: 100 cells 0.001 deep with a 0.01 cell give 0.00001.
// Summing in double keeps thin cells from being rounded away against a large running total.
double LiquidFilm::LiquidVolume() const {
    double sum = 0.0;
    for (float v : h) sum += v;
    return sum * static_cast<double>(cell) * static_cast<double>(cell);
}

double LiquidFilm::ResidueVolume() const {
    double sum = 0.0;
    for (float v : residue) sum += v;
    return sum * static_cast<double>(cell) * static_cast<double>(cell);
}

} // namespace kx
