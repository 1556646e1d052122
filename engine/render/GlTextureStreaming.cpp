// Texture streaming of the OpenGL renderer: once a frame, after culling, every streamable
// texture's GPU copy is sized to what its visible users need and to the memory budget, by
// dropping its largest levels (at once, at most 64 textures a frame) or restoring them (the most
// wanted first, about 8 MiB of uploads a frame).
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <glm/geometric.hpp>

#include "render_data/GlLoader.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

constexpr int64_t kRecentFrames = 90;
constexpr int kMaxDropsPerFrame = 64;
constexpr size_t kRestoreBytesPerFrame = size_t(8) << 20;
constexpr float kWantedWhole = 1e8f;   // at or above: the whole texture is wanted
constexpr int kMaxPressure = 16;
#ifndef GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX
#define GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX 0x9049
#endif

// Halvings of n while it stays above `floor`, at most `most`.
int Halvings(int n, int floor, int most) {
    int k = 0;
    while (n > floor && k < most) {
        n /= 2;
        ++k;
    }
    return k;
}

// The GPU's free video memory in bytes; 0 when the driver can't say.
uint64_t FreeVideoMemory() {
    while (glGetError() != GL_NO_ERROR) {}
    GLint kib = 0;
    glGetIntegerv(GL_GPU_MEMORY_INFO_CURRENT_AVAILABLE_VIDMEM_NVX, &kib);
    if (glGetError() != GL_NO_ERROR || kib <= 0) return 0;
    return static_cast<uint64_t>(kib) << 10;
}

} // namespace

float MeshTexelScale(const Mesh& mesh) {
    const std::vector<Vertex>& v = mesh.vertices;
    const std::vector<uint32_t>& idx = mesh.indices;
    const size_t triangles = idx.empty() ? v.size() / 3 : idx.size() / 3;
    const size_t step = std::max<size_t>(1, (idx.empty() ? v.size() : idx.size()) / 12288);
    double world = 0.0, uv = 0.0;
    for (size_t t = 0; t < triangles; t += step) {
        const size_t a = idx.empty() ? 3 * t : idx[3 * t], b = idx.empty() ? 3 * t + 1 : idx[3 * t + 1],
                     c = idx.empty() ? 3 * t + 2 : idx[3 * t + 2];
        if (a >= v.size() || b >= v.size() || c >= v.size()) continue;
        const double w = glm::length(glm::cross(v[b].position - v[a].position, v[c].position - v[a].position));
        const glm::vec2 e1 = v[b].uv - v[a].uv, e2 = v[c].uv - v[a].uv;
        const double u = std::fabs(static_cast<double>(e1.x) * e2.y - static_cast<double>(e1.y) * e2.x);
        // A position or coordinate that isn't finite adds nothing rather than poisoning the sums.
        if (std::isfinite(w)) world += w;
        if (std::isfinite(u)) uv += u;
    }
    return uv > 1e-12 && world > 0.0 ? static_cast<float>(std::sqrt(world / uv)) : 0.0f;
}

// Wanted sizes: texels across one texture-coordinate unit that each visible user needs, the
// largest of this frame's users for every texture of their materials.
void Renderer::NoteWantedSizes(const Camera& camera, int32_t viewportHeight, int64_t now) {
    const float v = static_cast<float>(std::max(1, viewportHeight));
    const float tanHalf = std::tan(glm::radians(camera.VerticalFov()) * 0.5f);
    const std::vector<DrawItem>& items = frame.gather.items;
    for (size_t i = 0; i < items.size(); ++i) {
        const DrawItem& it = items[i];
        if (!(it.view_mask & 1u) || !it.parts) continue;
        const float r = glm::length(it.half);
        const float d = std::sqrt(it.distance2);
        const float p = camera.orthographic ? camera.ortho_height / v
                                            : 2.0f * tanHalf * std::max(camera.near_plane, d - r) / v;
        const glm::mat4& m = frame.gather.models[i];
        const float s = std::max({glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2]))});
        for (const MeshPart& part : *it.parts) {
            if (!part.mesh || !part.material) continue;
            auto cached = mesh_texel_scale.find(part.mesh->id);
            if (cached == mesh_texel_scale.end()) cached = mesh_texel_scale.emplace(part.mesh->id, MeshTexelScale(*part.mesh)).first;
            const float scale = cached->second;
            float want = 1e9f;
            if (!(it.singly && !it.bounds_valid) && scale > 0.0f && p > 0.0f) want = scale * s / p;
            if (!std::isfinite(want)) want = 1e9f;
            const Material& mat = *part.material;
            for (const std::shared_ptr<Texture>* slot : {&mat.base_color_texture, &mat.metallic_roughness_texture,
                                                         &mat.normal_texture, &mat.emissive_texture,
                                                         &mat.occlusion_texture, &mat.height_texture}) {
                if (!*slot) continue;
                WantedTexture& w = wanted_textures[slot->get()];
                if (w.frame != now) w = WantedTexture{want, now};
                else w.size = std::max(w.size, want);
            }
        }
    }
}

// The budget: the setting, else what the textures hold now and 9/10 of the free memory; false
// when neither is known.
bool Renderer::TextureBudget(size_t& budget) {
    const std::vector<Texture*>& registry = StreamableTextures();
    size_t current = 0;
    for (const Texture* t : registry) current += t->LevelBytes(t->base_level);
    budget = 0;
    frame.stats.memory_budget = false;
    if (texture_budget_mb > 0) {
        budget = static_cast<size_t>(texture_budget_mb) << 20;
        return true;
    }
    if (const uint64_t free = FreeVideoMemory(); free > 0) {
        budget = current + static_cast<size_t>(free / 10 * 9);
        frame.stats.memory_budget = true;
        return true;
    }
    return false;
}

// One candidate a texture with the level it should stand at: the level its users want while they
// are recent (a stale one drops toward 64 texels), pressed one level further each round while the
// whole exceeds a known budget.
void Renderer::ChooseStreamLevels(int64_t now, bool known, size_t budget) {
    stream_candidates_.clear();
    for (Texture* t : StreamableTextures()) {
        const auto w = wanted_textures.find(t);
        const bool recent = w != wanted_textures.end() && now - w->second.frame < kRecentFrames;
        const float wanted = w != wanted_textures.end() ? w->second.size : 0.0f;
        const int n = std::max(t->width, t->height);
        const int deepest = Halvings(n, 32, std::max(0, t->LevelCount() - 1));
        const int stale = Halvings(n, 64, deepest);
        int target = 0;
        if (wanted < kWantedWhole)
            target = std::clamp(static_cast<int>(std::floor(std::log2(static_cast<float>(n) / std::max(1e-6f, wanted)))),
                                0, deepest);
        stream_candidates_.push_back(StreamCandidate{t, target, deepest, stale, recent, wanted, t->base_level});
    }
    const bool on = texture_streaming;
    const auto levelAt = [on](const StreamCandidate& c, int k) {
        if (!on) return 0;
        if (k == 0) return c.recent ? std::min(c.texture->base_level, c.target) : c.texture->base_level;
        return c.recent ? std::min(c.target + k - 1, c.deepest) : std::max(c.texture->base_level, c.stale);
    };
    int k = 0;
    for (;;) {
        size_t total = 0;
        for (StreamCandidate& c : stream_candidates_) {
            c.level = levelAt(c, k);
            total += c.texture->LevelBytes(c.level);
        }
        if (!on || !known || total <= budget || k >= kMaxPressure) break;
        ++k;
    }
}

// Drops the levels of textures above their chosen one at once (at most 64 a frame), but never
// those of targets, editable textures, or what this frame's decals read (the decal array copies
// them); true when a texture changed.
bool Renderer::DropStreamLevels() {
    std::unordered_set<const Texture*> inUse;
    for (const DecalSlot& d : decal_slots)
        if (const std::shared_ptr<Texture> t = d.texture.lock()) inUse.insert(t.get());
    bool changed = false;
    int drops = 0;
    for (StreamCandidate& c : stream_candidates_) {
        if (c.level <= c.texture->base_level || drops >= kMaxDropsPerFrame) continue;
        if (c.texture->render_target || c.texture->editable || inUse.count(c.texture)) continue;
        if (c.texture->SetBaseLevel(c.level)) changed = true;
        ++drops;
    }
    return changed;
}

// Restores levels, the most wanted textures first, about 8 MiB of uploads a frame; true when a
// texture changed.
bool Renderer::RestoreStreamLevels() {
    restore_order_.clear();
    for (StreamCandidate& c : stream_candidates_)
        if (c.level < c.texture->base_level) restore_order_.push_back(&c);
    std::sort(restore_order_.begin(), restore_order_.end(),
              [](const StreamCandidate* a, const StreamCandidate* b) { return a->wanted > b->wanted; });
    bool changed = false;
    size_t restored = 0;
    for (StreamCandidate* c : restore_order_) {
        if (restored >= kRestoreBytesPerFrame) break;
        if (c->texture->SetBaseLevel(c->level)) changed = true;
        restored += c->texture->LevelBytes(c->level);
    }
    return changed;
}

void Renderer::NoteStreamingStats(bool known, size_t budget) {
    size_t bytes = 0;
    int32_t reduced = 0;
    for (const Texture* t : StreamableTextures()) {
        bytes += t->LevelBytes(t->base_level);
        if (t->base_level > 0) ++reduced;
    }
    RenderStats& stats = frame.stats;
    const bool on = texture_streaming;
    stats.texture_streaming = on;
    stats.texture_mb = static_cast<float>(static_cast<double>(bytes) / double(1 << 20));
    stats.texture_budget_mb = on && known ? static_cast<float>(static_cast<double>(budget) / double(1 << 20)) : 0.0f;
    stats.textures_reduced = reduced;
}

// The wanted sizes of textures gone from the registry are forgotten.
void Renderer::ForgetGoneTextures() {
    const std::vector<Texture*>& registry = StreamableTextures();
    const std::unordered_set<const Texture*> live(registry.begin(), registry.end());
    for (auto it = wanted_textures.begin(); it != wanted_textures.end();)
        it = live.count(it->first) ? std::next(it) : wanted_textures.erase(it);
}

void Renderer::StreamTextures(const Camera& camera, int32_t viewportHeight) {
    const int64_t now = ++streaming_frame;
    if (StreamableTextures().empty()) return;
    NoteWantedSizes(camera, viewportHeight, now);
    size_t budget = 0;
    const bool known = TextureBudget(budget);
    ChooseStreamLevels(now, known, budget);
    const bool dropped = DropStreamLevels();
    const bool restored = RestoreStreamLevels();
    if (dropped || restored) glBindTexture(GL_TEXTURE_2D, 0);
    NoteStreamingStats(known, budget);
    if (now % 600 == 0) ForgetGoneTextures();
}

} // namespace kx
