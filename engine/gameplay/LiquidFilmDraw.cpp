// The film's drawing: colour, normal and roughness textures painted from its cells, repainting
// only the tiles whose cells changed and uploading their bounding rectangle.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "base/JobPool.h"
#include "gameplay/LiquidFilm.h"
#include "render_data/Material.h"
#include "render_data/Texture.h"

namespace kx {

namespace {

// 20 cells a side. A tile also paints a ring one cell outside itself, and the 3 x 3 neighbourhood
// of a ring cell reaches one cell further.
constexpr int32_t kWindow = LiquidFilm::kTile + 4;  // a tile and two cells around it

// e^(-x) for x from 0 to 16 in steps of 1/128, and the sRGB encoding of 0..1 in steps of
// 1/4096: made once, before any job reads them (a function-local static is made safely when
// several jobs arrive first together).
struct FilmTables {
    // 16 * 128 steps plus one closing entry, which Transmittance reads as the upper neighbour of
    // step 2047.
    std::array<float, 2049> transmittance{};
    std::array<uint8_t, 4097> srgb{};
    FilmTables() {
        for (size_t i = 0; i < transmittance.size(); ++i)
            transmittance[i] = std::exp(-static_cast<float>(i) / 128.0f);
        for (size_t i = 0; i < srgb.size(); ++i) {
            const float v = static_cast<float>(i) / 4096.0f;
            const float c = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
            srgb[i] = static_cast<uint8_t>(std::floor(255.0f * std::clamp(c, 0.0f, 1.0f) + 0.5f));
        }
    }
};

const FilmTables& Tables() {
    static const FilmTables tables;
    return tables;
}

// Rounds to the nearest, so 0.5 becomes 128, the same value the flat normal is filled with.
uint8_t Byte(float v) { return static_cast<uint8_t>(std::floor(255.0f * std::clamp(v, 0.0f, 1.0f) + 0.5f)); }

// Linear interpolation between two table entries. At tau = 16 the index is held at 2047 and f
// becomes 1, which yields the last entry without reading past it.
float Transmittance(float tau) {
    const auto& table = Tables().transmittance;
    tau = std::clamp(tau, 0.0f, 16.0f);
    const int32_t k = std::min(static_cast<int32_t>(std::floor(128.0f * tau)), 2047);
    const float f = 128.0f * tau - static_cast<float>(k);
    return (1.0f - f) * table[static_cast<size_t>(k)] + f * table[static_cast<size_t>(k + 1)];
}

void Fill(std::vector<uint8_t>& pixels, size_t texels, std::array<uint8_t, 4> value) {
    pixels.resize(texels * 4);
    for (size_t i = 0; i < texels; ++i) std::copy(value.begin(), value.end(), pixels.begin() + static_cast<std::ptrdiff_t>(i * 4));
}

double NowNanoseconds() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

void LiquidFilm::MakeDrawingResources() {
    const int32_t width = nx + 2, height = ny + 2;
    const size_t texels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // The one-texel border around the cells starts transparent, and PaintCell isn't called for it,
    // so the film's edge fades out under texture filtering.
    Fill(color_pixels, texels, {0, 0, 0, 0});
    Fill(normal_pixels, texels, {128, 128, 255, 255});
    // PaintCell later rewrites only the second byte, the roughness; the other three keep these
    // values.
    Fill(surface_pixels, texels, {255, Byte(params.dry_roughness), 0, 255});
    color_texture = Texture::MakeEditable(width, height, true);
    normal_texture = Texture::MakeEditable(width, height, false);
    surface_texture = Texture::MakeEditable(width, height, false);
    const IntRect whole{0, 0, width, height};
    color_texture->UpdateRegion(color_pixels.data(), whole);
    normal_texture->UpdateRegion(normal_pixels.data(), whole);
    surface_texture->UpdateRegion(surface_pixels.data(), whole);

    material = std::make_shared<Material>();
    material->name = "LiquidFilm";
    material->base_color = glm::vec4(1.0f);
    material->metallic = 1.0f;
    material->roughness = 1.0f;
    material->alpha_mode = 2;
    material->double_sided = params.both;
    material->base_color_texture = color_texture;
    material->metallic_roughness_texture = surface_texture;
    material->normal_texture = normal_texture;
}

void LiquidFilm::Draw() {
    if (!with_textures) return;
    const double start = NowNanoseconds();
    ++draw_counter;
    const int32_t tiles = TileCount();
    // Tiles that can wait are promoted once in eight draws, staggered by index to spread the work:
    // tile 3 has its turn when draw_counter % 8 is 5.
    for (int32_t t = 0; t < tiles; ++t)
        if (tile_redraw_soon[static_cast<size_t>(t)] && ((draw_counter + t) & 7) == 0) tile_redraw[static_cast<size_t>(t)] = 1;

    std::vector<int32_t> dirty;
    // Starts as an inverted box, so the first dirty tile sets all four sides.
    int32_t tx0 = tiles_x, ty0 = tiles_y, tx1 = -1, ty1 = -1;
    for (int32_t t = 0; t < tiles; ++t) {
        if (!tile_redraw[static_cast<size_t>(t)]) continue;
        dirty.push_back(t);
        tile_redraw_soon[static_cast<size_t>(t)] = 0;
        tx0 = std::min(tx0, t % tiles_x), tx1 = std::max(tx1, t % tiles_x);
        ty0 = std::min(ty0, t / tiles_x), ty1 = std::max(ty1, t / tiles_x);
    }
    if (!dirty.empty()) {
        auto paint = [this, &dirty](uint64_t begin, uint64_t end) {
            for (uint64_t i = begin; i < end; ++i) DrawTile(dirty[i]);
        };
        // Jobs share the pixel arrays without locks, which works because PaintsRingCell gives each
        // texel a single writer. The loop must have ended before the uploads read the pixels.
        JobPool::ParallelFor(dirty.size(), 2, paint);
        // Corners in texels, the second one exclusive. Cell x is texel x + 1, so the box takes in
        // the ring as well: tile column 1 alone, in a wide grid, covers texels 16 to 33, which are
        // cells 15 to 32.
        const IntRect rect{kTile * tx0, kTile * ty0, std::min(nx, kTile * (tx1 + 1)) + 2,
                           std::min(ny, kTile * (ty1 + 1)) + 2};
        color_texture->UpdateRegion(color_pixels.data(), rect);
        normal_texture->UpdateRegion(normal_pixels.data(), rect);
        surface_texture->UpdateRegion(surface_pixels.data(), rect);
        // Cleared only after painting, since PaintsRingCell reads these flags while the jobs run.
        std::fill(tile_redraw.begin(), tile_redraw.end(), 0);
    }
    draw_ms = static_cast<float>((NowNanoseconds() - start) / 1e6);
}

// A ring cell of another tile: a tile being redrawn paints its own cells; otherwise, of the
// redrawn tiles whose rings hold the cell, only the first in index order writes it (the corner
// cell of a tile can lie in the rings of two of them, and no texel may have two writers).
bool LiquidFilm::PaintsRingCell(int32_t tile, int32_t x, int32_t y) const {
    const int32_t owner = (y / kTile) * tiles_x + x / kTile;
    if (owner == tile) return true;
    if (tile_redraw[static_cast<size_t>(owner)]) return false;
    int32_t first = tile;
    // A tile's ring holds this cell exactly when the tile owns one of the cell's eight neighbours.
    // For cell (15, 15) with tile 0 not redrawn but tiles 1 and tiles_x both redrawn, tile 1 has
    // the lower index and paints it.
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
            const int32_t cx = x + dx, cy = y + dy;
            if (cx < 0 || cy < 0 || cx >= nx || cy >= ny) continue;
            const int32_t t = (cy / kTile) * tiles_x + cx / kTile;
            if (t < first && tile_redraw[static_cast<size_t>(t)]) first = t;
        }
    }
    return first == tile;
}

// Copies the tile and its surroundings into a local window, then paints from that. The ring is
// repainted because smoothing and slopes read neighbouring cells, so a change here alters texels
// just outside the tile.
void LiquidFilm::DrawTile(int32_t tile) {
    const int32_t x0 = (tile % tiles_x) * kTile, y0 = (tile / tiles_x) * kTile;
    const int32_t wx0 = x0 - 2, wy0 = y0 - 2;
    float window_h[kWindow * kWindow], window_r[kWindow * kWindow];
    for (int32_t wy = 0; wy < kWindow; ++wy) {
        // Positions off the grid repeat the nearest border cell, so the surface continues level
        // past the patch's edge.
        const int32_t y = std::clamp(wy0 + wy, 0, ny - 1);
        for (int32_t wx = 0; wx < kWindow; ++wx) {
            const size_t i = static_cast<size_t>(Index(std::clamp(wx0 + wx, 0, nx - 1), y));
            window_h[wy * kWindow + wx] = h[i];
            window_r[wy * kWindow + wx] = residue[i];
        }
    }
    // Cut to the grid, as the outer tiles have no ring beyond it and the last tile of a row or
    // column may be partial.
    const int32_t px0 = std::max(0, x0 - 1), px1 = std::min(nx, std::min(nx, x0 + kTile) + 1);
    const int32_t py0 = std::max(0, y0 - 1), py1 = std::min(ny, std::min(ny, y0 + kTile) + 1);
    for (int32_t y = py0; y < py1; ++y)
        for (int32_t x = px0; x < px1; ++x)
            if (PaintsRingCell(tile, x, y)) PaintCell(x, y, window_h, window_r, wx0, wy0);
}

// One cell's texels from the window around it: colour and coverage through the liquid and the
// residue, the normal from the slope of their surface, and the roughness from how wet it is.
void LiquidFilm::PaintCell(int32_t x, int32_t y, const float* window_h, const float* window_r, int32_t wx0,
                           int32_t wy0) {
    // Position in the window, 1 to 18 for the cells DrawTile passes, so offsets of one cell stay
    // inside it.
    const int32_t cx = x - wx0, cy = y - wy0;
    auto at = [cx, cy](const float* w, int32_t dx, int32_t dy) { return w[(cy + dy) * kWindow + cx + dx]; };
    // The weights sum to 1: 0.625 for the centre, 1/16 for each edge and 1/32 for each corner. The
    // factor 1000 turns metres into the millimetres the absorptions are given for.
    auto smoothed = [&](const float* w) {
        const float edges = at(w, -1, 0) + at(w, 1, 0) + at(w, 0, -1) + at(w, 0, 1);
        const float corners = at(w, -1, -1) + at(w, 1, -1) + at(w, -1, 1) + at(w, 1, 1);
        return 1000.0f * (0.625f * at(w, 0, 0) + (2.0f * edges + corners) / 32.0f);
    };
    const float hs = smoothed(window_h), rs = smoothed(window_r);
    const size_t texel = (static_cast<size_t>(y + 1) * static_cast<size_t>(nx + 2) + static_cast<size_t>(x + 1)) * 4;
    uint8_t* color = &color_pixels[texel];
    uint8_t* normal = &normal_pixels[texel];
    // Tests the smoothed values, so a dry cell next to a wet one is still painted and the outline
    // stays soft. An empty cell turns transparent and flat, keeping its last colour and roughness
    // bytes.
    if (hs <= 0.0f && rs <= 0.0f) {
        color[3] = 0;
        normal[0] = 128, normal[1] = 128, normal[2] = 255;
        return;
    }
    glm::vec3 transmitted;
    // Liquid and residue absorb one after the other, so their optical depths add in the exponent.
    for (int c = 0; c < 3; ++c) transmitted[c] = Transmittance(hs * absorption[c] + rs * dry_absorption[c]);
    // Coverage follows the light lost in green and blue. The first term is a floor that grows to
    // 0.2 at 0.02 mm, so liquid that absorbs little remains visible.
    const float alpha = std::max(0.2f * std::clamp(hs / 0.02f, 0.0f, 1.0f), 1.0f - (transmitted.g + transmitted.b) / 2.0f);
    // Inverts alpha blending over white: the colour is (transmitted - (1 - alpha)) / alpha, then
    // darkened by up to 55 percent as coverage grows. Transmitted (0.9, 0.2, 0.2) gives alpha 0.8
    // and a red of 0.875 * 0.648 = 0.567, with green and blue at 0. The 0.001 guards the division
    // for a nearly clear cell.
    const float scale = (1.0f - 0.55f * alpha * alpha) / std::max(0.001f, alpha);
    const auto& srgb = Tables().srgb;
    for (int c = 0; c < 3; ++c) {
        const float v = std::clamp((transmitted[c] - (1.0f - alpha)) * scale, 0.0f, 1.0f);
        color[c] = srgb[static_cast<size_t>(std::floor(4096.0f * v + 0.5f))];
    }
    color[3] = Byte(alpha);

    // Slopes use the raw heights in metres, liquid and residue together, not the smoothed ones.
    auto surface = [&](int32_t dx, int32_t dy) { return at(window_h, dx, dy) + at(window_r, dx, dy); };
    // Central differences span two cells, and the Sobel weights of each side sum to 4, hence the
    // 0.25 below. A rise of 0.3 mm per 3 mm cell is a slope of 0.1, or 0.07 with a bump of 0.7.
    const float b = params.bump / (2.0f * cell);
    float gx = (surface(1, -1) + 2.0f * surface(1, 0) + surface(1, 1) - surface(-1, -1) - 2.0f * surface(-1, 0) -
                surface(-1, 1)) * 0.25f * b;
    float gy = (surface(-1, 1) + 2.0f * surface(0, 1) + surface(1, 1) - surface(-1, -1) - 2.0f * surface(0, -1) -
                surface(1, -1)) * 0.25f * b;
    const float slope = std::sqrt(gx * gx + gy * gy);
    // Limits the tilt to about 20 degrees while keeping its direction, so steep rims don't throw
    // the normal nearly flat.
    if (slope > 0.36f) gx *= 0.36f / slope, gy *= 0.36f / slope;
    const float k = 1.0f / std::sqrt(gx * gx + 1.0f + gy * gy);
    // The normal leans away from the rise, hence the minus signs; k makes it unit length before
    // -1..1 is packed into a byte.
    normal[0] = Byte(0.5f - 0.5f * gx * k);
    normal[1] = Byte(0.5f - 0.5f * gy * k);
    normal[2] = Byte(0.5f + 0.5f * k);

    // Counts as fully wet from 0.01 mm. At 0.005 mm the default roughnesses 0.6 and 0.05 mix to
    // 0.325.
    const float wet = std::clamp(hs / 0.01f, 0.0f, 1.0f);
    surface_pixels[texel + 1] = Byte((1.0f - wet) * params.dry_roughness + wet * params.roughness);
}

} // namespace kx
