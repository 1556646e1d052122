// Sprites: pictures and flip-books placed in the level, gathered, culled and sorted on the CPU
// each frame and drawn by the lit program in instanced runs of one picture and mode; and their
// shapes in the sun's cascades.
#include <algorithm>
#include <functional>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "render/GlDrawList.h"
#include "render_data/GlLoader.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "render/Renderer.h"
#include "render_data/Texture.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/NodeExtras.h"
#include "scene/Registry.h"
#include "scene/Scene.h"
#include "scene/SpriteOrder.h"

namespace kx {

namespace {

// Shared by the lit pass and the shadows, so a sprite with alpha 0 drops out of both.
bool Drawable(const Sprite& s) { return s.visible && s.color.a > 0.0f; }
bool CastsShadow(const Registry& reg, entt::entity e, const Sprite& s) {
    return s.shadows && Drawable(s) && !reg.all_of<Template>(e);
}

bool SpriteBefore(const Renderer::SpriteDraw& a, const Renderer::SpriteDraw& b) {
    return SpriteDrawsBefore(*a.sprite, a.depth, *b.sprite, b.depth);
}

// DrawSprites takes the texture, alpha mode, blend state and sampler from a run's first sprite, so
// these fields must agree throughout the run.
bool SameRun(const Sprite& a, const Sprite& b) {
    return a.image.get() == b.image.get() && a.cutout == b.cutout && a.pixelated == b.pixelated && a.lit == b.lit;
}

} // namespace

// Goes from gathering and culling to sorting, one upload of all instances, then one draw per run.
// The list holds pointers to the Sprite components, so the registry must not change while it is in
// use.
void Renderer::DrawSprites(Shader& lit, const Scene& scene, const Camera& camera, const glm::mat4& view_proj,
                           const std::function<void(bool)>& blend) {
    glm::vec4 planes[6];
    FrustumPlanes(view_proj, planes);
    sprite_draws.clear();
    const uint64_t now = frame.frame_counter;
    const Registry& reg = scene.registry;
    const glm::vec3 forward = camera.Forward();
    auto view = reg.view<Sprite, WorldTransform>();
    for (entt::entity e : view) {
        const Sprite& s = view.get<Sprite>(e);
        if (!Drawable(s) || reg.all_of<Template>(e)) continue;
        SpriteDraw d;
        d.sprite = &s;
        d.model = SpriteMatrix(s, view.get<WorldTransform>(e).world);
        const glm::vec3 centre(d.model[3]);
        // The model's first two columns are the quad's full edges, so half the sum of their
        // absolute values is its box's half size. A 2 x 1 sprite facing z gives (1.001, 0.501,
        // 0.001): the small addition keeps a flat quad's box from having no thickness.
        const glm::vec3 half = (glm::abs(glm::vec3(d.model[0])) + glm::abs(glm::vec3(d.model[1]))) * 0.5f + 0.001f;
        if (!BoxInFrustum(planes, centre, half)) continue;
        auto& last = sprite_history[static_cast<uint32_t>(entt::to_integral(e))];
        // Last frame's matrix counts if the sprite was gathered in the frame just before. After a
        // gap, such as being culled, the current matrix is used, so the sprite shows no motion
        // instead of a jump.
        d.previous = last.first + 1 == now ? last.second : d.model;
        last = {now, d.model};
        d.depth = glm::dot(centre - camera.position, forward);
        sprite_draws.push_back(d);
    }
    // Every 120 frames the entries not touched in this frame are dropped, so entities that are
    // gone do not pile up. It stands before the early return so that it also happens when no
    // sprite is in view.
    if (now % 120 == 0) {
        for (auto it = sprite_history.begin(); it != sprite_history.end();)
            it = it->second.first == now ? std::next(it) : sprite_history.erase(it);
        frame.ForgetStaleJoints();
    }
    frame.stats.sprites = static_cast<int32_t>(sprite_draws.size());
    if (sprite_draws.empty()) return;
    std::sort(sprite_draws.begin(), sprite_draws.end(), SpriteBefore);

    sprite_instances.resize(sprite_draws.size());
    for (size_t i = 0; i < sprite_draws.size(); ++i) {
        const SpriteDraw& d = sprite_draws[i];
        SpriteInstance& in = sprite_instances[i];
        in.model = d.model;
        in.prev = d.previous;
        d.sprite->FrameUV(in.uv, in.clamp);
        in.color = d.sprite->color;
        // A first value of 0 marks a lit sprite, so an unlit one with brightness 0 is raised to
        // 0.0001 to stay distinct.
        in.params = {d.sprite->lit ? 0.0f : std::max(0.0001f, d.sprite->brightness), 0.0f, 0.0f, 0.0f};
    }
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, sprite_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(sprite_instances.size() * sizeof(SpriteInstance)),
                 sprite_instances.data(), GL_STREAM_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, sprite_buffer);

    // Switches off what earlier draws may have left on in this program. Of these uniforms,
    // uSpriteBatch is the one put back at the end.
    lit.SetInt("uUseSSAO", 0);
    lit.SetInt("uContactShadows", 0);
    lit.SetInt("uInstanced", 0);
    lit.SetInt("uSkinned", 0);
    lit.SetInt("uMorphCount", 0);
    lit.SetInt("uSpriteBatch", 1);
    Material material;
    material.double_sided = true;
    material.metallic = 0.0f;
    material.roughness = 0.9f;
    material.base_color = glm::vec4(1.0f);

    int lastBlended = -1;   // neither mode yet
    for (size_t first = 0; first < sprite_draws.size();) {
        const Sprite& s = *sprite_draws[first].sprite;
        // Runs join neighbours in the sorted list and leave the order alone: pictures A, A, B, A
        // make three draws.
        size_t end = first + 1;
        while (end < sprite_draws.size() && SameRun(*sprite_draws[end].sprite, s)) ++end;
        const bool blended = !s.cutout;
        if (int(blended) != lastBlended) {
            if (blend) blend(blended);
            if (blended) glEnable(GL_BLEND);
            else glDisable(GL_BLEND);
            // Blended sprites leave depth unwritten, so they do not hide what is drawn behind them
            // later; cutouts write it like solid surfaces.
            glDepthMask(blended ? GL_FALSE : GL_TRUE);
            glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
            lastBlended = int(blended);
        }
        material.base_color_texture = s.image;
        material.alpha_mode = s.cutout ? 1 : 2;
        frame.SetMaterial(*this, lit, &material);
        // A bound sampler object overrides the texture's own filtering, which is why unit 0 is
        // cleared after the loop.
        glBindSampler(0, s.pixelated ? nearest_sampler : trilinear_sampler);
        // Instance numbers start at 0 in each draw, so the program needs the run's start in the
        // shared instance buffer.
        lit.SetInt("uSpriteBase", static_cast<int>(first));
        unit_quad->DrawInstanced(static_cast<int>(end - first));
        ++frame.stats.draws;
        first = end;
    }
    glBindSampler(0, 0);
    lit.SetInt("uSpriteBatch", 0);
    glDisable(GL_BLEND);
    glDepthMask(GL_TRUE);
}

// Uses the same test as DrawSpriteShadows, so true means that function has at least one sprite to
// draw.
bool Renderer::SpritesCastShadows(const Scene& scene) {
    auto view = scene.registry.view<Sprite, WorldTransform>();
    for (entt::entity e : view)
        if (CastsShadow(scene.registry, e, view.get<Sprite>(e))) return true;
    return false;
}

// Draws the casters one by one, without culling or sorting. It does not make depth_only current,
// so that program must already be in use.
void Renderer::DrawSpriteShadows(const Scene& scene, const glm::mat4& lightViewProj) {
    const Registry& reg = scene.registry;
    Shader& program = depth_only;
    bool started = false;
    auto view = reg.view<Sprite, WorldTransform>();
    for (entt::entity e : view) {
        const Sprite& s = view.get<Sprite>(e);
        if (!CastsShadow(reg, e, s)) continue;
        // The shared uniforms are set at the first caster, so a scene without any leaves the
        // program and the sampler untouched.
        if (!started) {
            program.SetMat4("uLightViewProj", lightViewProj);
            program.SetInt("uInstanced", 0);
            program.SetInt("uSkinned", 0);
            program.SetInt("uMorphCount", 0);
            program.SetInt("uAlphaTest", 1);
            program.SetFloat("uAlphaCutoff", 0.5f);
            program.SetInt("uBaseColorTex", 0);
            started = true;
        }
        glm::vec4 uv, clamp;
        s.FrameUV(uv, clamp);
        program.SetVec4("uUVTransform", uv);
        program.SetVec4("uUVClamp", clamp);
        program.SetMat4("uModel", SpriteMatrix(s, view.get<WorldTransform>(e).world));
        program.SetFloat("uAlpha", s.color.a);
        // A sprite with no image, or one whose image has no GL name, is drawn with `white`.
        const std::shared_ptr<Texture>& picture = s.image && s.image->gl_name ? s.image : white;
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, picture ? picture->gl_name : 0);
        glBindSampler(0, s.pixelated ? nearest_sampler : trilinear_sampler);
        unit_quad->Draw();
        ++frame.stats.draws;
    }
    if (!started) return;
    // Turns the alpha test back off for whatever depth_only draws next.
    program.SetInt("uAlphaTest", 0);
    glBindSampler(0, 0);
}

} // namespace kx
