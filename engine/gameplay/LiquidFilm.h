#pragma once
// Liquid films: a thin layer of liquid running over a flat rectangular patch of a surface (a
// window, a wall, a car door), kept as a height field on a grid of square cells. Each cell holds
// the liquid's thickness, the residue it dried into and a resting thickness below which the
// liquid clings. The liquid runs under the in-plane part of gravity, spreads under its own
// pressure, is smoothed by tension, drains off the patch's edges and dries. The film paints
// colour, normal and roughness textures from its cells for a quad the renderers draw.
//
// All lengths inside the film are metres; the queries and the pouring take thicknesses in
// millimetres. Cell (x, y) has index y * nx + x, and the patch is centred on its entity's origin.
// Main thread only: the film's own parallel loops end inside the call that starts them.
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/glm.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class Texture;
struct Material;

// What a film is made from; `spawn_film` fills it from its options.
struct LiquidFilmParams {
    glm::vec3 at{0.0f};                    // patch centre, in metres in the space of the object it lies on
    bool on_face = false;                  // on an object: `at` is taken on its face the patch's normal leaves
    glm::vec3 x{1.0f, 0.0f, 0.0f};         // in-plane axes in that space (made orthonormal)
    glm::vec3 y{0.0f, 1.0f, 0.0f};
    glm::vec2 size{0.75f, 0.5f};           // m
    float cell = 0.003f;                   // m
    glm::vec3 color{0.45f, 0.006f, 0.005f};  // seen through 0.25 mm of liquid
    glm::vec3 absorb{-1.0f, -1.0f, -1.0f};   // per mm; a negative x derives it from `color`
    glm::vec3 dry_color{0.55f, 0.22f, 0.17f};  // residue 0.05 mm thick
    float viscosity = 8.0f;                // mm^2/s
    float stick = 0.22f;                   // mm: mean resting thickness
    float advance = 2.0f;                  // how much harder liquid advances onto dry cells
    float dry = 240.0f;                    // s for a layer of `stick` to dry
    float solids = 0.45f;                  // share of the dried volume that stays as residue
    float tension = 1.0f;                  // multiple of 5.5e-5 m^3/s^2
    float max_speed = 0.12f;               // m/s
    float cohesion = 3.0f;                 // m/s^2: least coefficient of the spreading pressure
    float offset = 0.002f;                 // m off the surface along the normal
    bool both = false;                     // drawn from both sides
    float sort_bias = 0.3f;
    float roughness = 0.05f;
    float dry_roughness = 0.6f;
    float bump = 0.7f;
    float inertia = 0.0f;                  // how much the patch's own acceleration counts
    int32_t seed = 1;
};

// A rectangle in the film's plane (metres from its centre).
struct FilmRect {
    glm::vec2 min{0.0f};
    glm::vec2 max{0.0f};
};

class LiquidFilm {
public:
    static constexpr int32_t kTile = 16;             // cells a tile side
    static constexpr int32_t kMaxCells = 1024;       // cells an axis at most
    static constexpr int32_t kMaxSubsteps = 6;
    static constexpr float kMaxFrameTime = 0.05f;    // s
    static constexpr uint16_t kNeverStamped = 0xFFFF;

    LiquidFilm(const LiquidFilmParams& params, bool with_textures);

    // The per-frame step; `local_gravity` is in the patch's axes (x, y in its plane, z along its
    // normal) and already holds the wind and the inertia term.
    void Update(float dt, glm::vec3 local_gravity);
    // Repaints the tiles whose cells changed and uploads their rectangle; nothing without
    // textures.
    void Draw();
    // Recomputes the tile records over the tiles holding cells x0..x1, y0..y1 (inclusive,
    // clamped to the grid) and marks them for redrawing; wakes the film where one is active.
    void RefreshTiles(int32_t x0, int32_t y0, int32_t x1, int32_t y1);

    // Queries and edits; positions in metres from the patch centre, thicknesses in mm.
    void Clear();
    // The smallest rectangle of whole cells whose liquid is thicker than the threshold; false
    // when no cell is.
    bool Bounds(float threshold_mm, FilmRect& out) const;
    // The share of all cells whose residue (or liquid) is above the threshold and above 0.
    float Coverage(float threshold_mm, bool of_residue) const;
    // Liquid thickness in mm, bilinear over the four nearest cells (cells off the grid add 0);
    // the residue's in `residue_out` when given.
    float Sample(glm::vec2 at, float* residue_out = nullptr) const;
    double LiquidVolume() const;   // m^3
    double ResidueVolume() const;  // m^3

    // A drop of peak thickness `amount_mm` (0..50); a velocity splashes it into an ellipse with
    // satellites thrown ahead.
    void Add(glm::vec2 at, float radius, float amount_mm, glm::vec2 velocity);
    // A blade moved from segment a-b to segment c-d: scrapes what lies under it and heaps it
    // ahead; `keep` (0..1) sets how much liquid it leaves.
    void Wipe(glm::vec2 a, glm::vec2 b, glm::vec2 c, glm::vec2 d, float keep);

    // The film's integer hash and value noises (range 0..1).
    static uint32_t Hash32(uint32_t v);
    static float ValueNoise1(float x, uint32_t seed);
    static float ValueNoise2(float x, float y, uint32_t seed);
    // Whether p lies inside the triangle or on its edges.
    static bool PointInTriangle(glm::vec2 p, glm::vec2 t1, glm::vec2 t2, glm::vec2 t3);

    // The figures of the last update and what scripts set.
    glm::vec2 wind{0.0f};          // m/s^2 in the patch's plane
    glm::vec3 gravity{0.0f};
    int32_t substeps = 0;
    int32_t active_tiles = 0;
    float sim_ms = 0.0f;
    float draw_ms = 0.0f;
    bool asleep = true;
    // Tiles off the grid's border run their loops eight cells at a time; false runs them cell
    // by cell like the border tiles, with the same results.
    bool lanes = true;
    std::shared_ptr<Material> material;
    std::shared_ptr<Texture> color_texture;
    std::shared_ptr<Texture> normal_texture;
    std::shared_ptr<Texture> surface_texture;

    // Motion of the patch, for `inertia` (kept by the per-frame driver).
    glm::vec3 previous_position{0.0f};
    glm::vec3 previous_velocity{0.0f};
    glm::vec3 smoothed_acceleration{0.0f};
    int32_t motion_samples = 0;

    LiquidFilmParams params;
    bool with_textures = false;
    int32_t nx = 2, ny = 2;
    int32_t tiles_x = 1, tiles_y = 1;
    float cell = 0.003f;            // m
    float viscosity = 8e-6f;        // m^2/s
    float stick_thickness = 2.2e-4f;  // m
    glm::vec3 absorption{0.0f};     // per mm of liquid
    glm::vec3 dry_absorption{0.0f}; // per mm of residue

    // Per cell.
    std::vector<float> h;           // thickness, m
    std::vector<float> residue;     // m
    std::vector<float> pin;         // rest thickness, m
    std::vector<float> flux_x;      // across the face to the +x neighbour, m^2/s
    std::vector<float> flux_y;      // across the face to the +y neighbour
    std::vector<uint16_t> stamp;    // frame a wipe or a pour put liquid here
    uint16_t frame_counter = 0;

    // Per tile.
    std::vector<uint8_t> tile_active;     // some cell holds moving liquid
    std::vector<uint8_t> tile_non_empty;  // some cell holds liquid or residue
    std::vector<uint8_t> tile_process;    // scratch of Substep
    std::vector<uint8_t> tile_redraw;
    std::vector<uint8_t> tile_redraw_soon;
    int32_t draw_counter = 0;
    std::vector<float> tile_max_thickness;
    std::vector<float> tile_speed_term;   // m^2

    float min_mobile_depth = 0.0f;  // h0, m
    std::vector<int32_t> tile_list;
    float dry_timer = 0.0f;
    uint32_t random_state = 0;
    float noise_offset = 0.0f;

    // (nx + 2) x (ny + 2) RGBA8 texels, row by row; texel (x + 1, y + 1) is cell (x, y).
    std::vector<uint8_t> color_pixels;
    std::vector<uint8_t> normal_pixels;
    std::vector<uint8_t> surface_pixels;

    int32_t Index(int32_t x, int32_t y) const { return y * nx + x; }
    int32_t TileCount() const { return tiles_x * tiles_y; }

private:
    // What one substep runs with.
    struct StepTerms {
        float dt = 0.0f;
        glm::vec2 gravity{0.0f};
        float pressure = 0.0f;
        float speed_limit = 0.0f;
        float tension = 0.0f;
        float inv_cell = 0.0f;          // 1 / cell
        float inv_3nu = 0.0f;           // 1 / (3 viscosity)
    };
    // A tile's statistics over its cells.
    struct TileStats {
        bool active = false;
        bool non_empty = false;
        float max_thickness = 0.0f;
        // The largest speed term as a fraction, divided out once when stored.
        float speed_numerator = 0.0f;
        float speed_denominator = 1.0f;
    };

    // Construction.
    void SizeGrid();
    void DeriveMaterialTerms();
    void SeedRestThickness();
    void MakeDrawingResources();

    // Update.
    void CountActiveTiles(float& max_thickness, float& max_speed_term);
    void RunSubsteps(float dt, glm::vec3 g, float max_thickness, float max_speed_term);
    void Substep(float dt, glm::vec2 gravity, float pressure, float speedLimit, float tension);
    void ListTilesToProcess();
    void FluxTile(int32_t tile);
    void UpdateTile(int32_t tile);
    bool IsInnerTile(int32_t tile) const;
    void UpdateInnerTile(int32_t tile);
    void MarkChanged(int32_t tile, float largest_change);
    // What the face fluxes of one pass read, held locally so the hot loop keeps it in registers.
    struct FaceTerms {
        const float* __restrict h;
        const float* __restrict pin;
        const uint16_t* __restrict stamp;
        float pressure, tension, inv_cell, inv_3nu, speed_limit, advance, min_mobile_depth;
        uint16_t frame;
    };
    FaceTerms FaceTermsNow() const;
    static float FaceFlux(const FaceTerms& t, size_t a, size_t b, float laplacian_a, float laplacian_b, float g_along);
    float Laplacian(int32_t x, int32_t y) const;
    void FluxInnerTile(int32_t tile);
    void InnerCurvature(int32_t x0, int32_t y0, float* curvature) const;
    void FluxIdleBorders(int32_t tile, const FaceTerms& terms, const float* curvature);
    float Drainage(int32_t x, int32_t y, float thickness) const;
    void Dry(float elapsed);
    TileStats ComputeTileStats(int32_t tile) const;
    static void CountCell(TileStats& stats, float thickness, float residue_here, float rest, float min_depth);
    void StoreTileStats(int32_t tile, const TileStats& stats);

    // Drawing.
    void DrawTile(int32_t tile);
    bool PaintsRingCell(int32_t tile, int32_t x, int32_t y) const;
    void PaintCell(int32_t x, int32_t y, const float* window_h, const float* window_r, int32_t wx0, int32_t wy0);

    // Pouring and wiping.
    struct Touched;
    void Splat(glm::vec2 centre, float radius, float amount, float stretch, uint32_t seed, glm::vec2 dir,
               glm::vec2 perp, Touched& touched);
    void DepositAt(float gx, float gy, float liquid, float residue_amount, bool moving);
    struct WipeBlade;
    bool BladeBox(WipeBlade& blade) const;
    bool BladeCovers(const WipeBlade& blade, glm::vec2 p, float t, float n) const;
    void ScrapeUnderBlade(const WipeBlade& blade, float keep, std::vector<float>& taken_liquid,
                          std::vector<float>& taken_residue);
    void HeapAheadOfBlade(const WipeBlade& blade, const std::vector<float>& taken_liquid,
                          const std::vector<float>& taken_residue);
    glm::vec2 GridOrigin() const;
    glm::vec2 CellCentre(int32_t x, int32_t y) const;

    StepTerms step_;
};

// The component of a film's entity: it owns the film.
struct LiquidFilmComp {
    std::shared_ptr<LiquidFilm> film;
};

// The most films one scene holds; a spawn past it is refused (one warning a scene).
inline constexpr int32_t kMaxLiquidFilms = 64;

// Makes a film, its entity "LiquidFilm" (the child of `on` when that is valid) and, with a
// renderer, its quad; the null entity when the scene holds kMaxLiquidFilms films already.
entt::entity SpawnLiquidFilm(Scene& scene, entt::entity on, const LiquidFilmParams& params);
// Steps and draws every film of the scene with its gravity, wind and inertia.
void UpdateLiquidFilms(Scene& scene, float dt);
// Milliseconds all films took in the last UpdateLiquidFilms (0 when there were none).
float LiquidFilmsTotalMs();

} // namespace kx
