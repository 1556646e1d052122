// The Entity members that change how an object looks: whether it is drawn, whether the player's
// own camera sees it, its shadows, its materials (read, edit, restore, a render target's picture
// on them) and its lamp.
//
// Material edits go to per-object copies made at the first edit (kx::MaterialOverride keeps the
// materials from before), so an edit never reaches another object sharing the material, and a
// reset brings the level's own back.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "render_data/Material.h"
#include "scene/components/Render.h"
#include "scene/Scene.h"
#include "script/ApiSurface.h"
#include "script/EntityTree.h"
#include "script/MaterialEdits.h"
#include "script/GameContext.h"
#include "script/ScriptConversions.h"
#include "script/SubsystemBindings.h"

namespace kx {

namespace {

constexpr float kDegreesPerRadian = 57.29578f;


// Every part of a mesh, the main ones in order and then each level of detail's.
template <class Visit> void ForEachPart(MeshRenderer& mesh, Visit&& visit) {
    // Callers count parts in this visiting order to find each one's recorded material, so the
    // numbering runs on from the main parts into the levels of detail: with 3 main parts, the
    // first part of the first level has index 3. Changing the order would pair parts with the
    // wrong records.
    for (MeshPart& part : mesh.parts) visit(part);
    for (MeshLod& lod : mesh.lods)
        for (MeshPart& part : lod.parts) visit(part);
}

// The material a part held before the object's first edit (by the part's place), or null.
const Material* Recorded(const MaterialOverride* kept, size_t index) {
    // Null also when the record holds fewer materials than the mesh has parts, so callers need a
    // fallback for it.
    return kept && index < kept->materials.size() ? kept->materials[index].get() : nullptr;
}

// A finite number or vec3 option of the table at `table`; absent for any other value.
std::optional<float> NumberOption(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    std::optional<float> value;
    // The strict type test refuses numeric strings such as "0.5", which lua_isnumber would let
    // through.
    if (lua_type(L, -1) == LUA_TNUMBER) {
        // The finite test is made on the narrowed value, since that is the one stored.
        const float number = lua::NarrowToFloat(lua_tonumber(L, -1));
        if (std::isfinite(number)) value = number;
    }
    // Popped whether or not the value was usable, so reading many options in a row leaves the
    // stack as it was.
    lua_pop(L, 1);
    return value;
}

std::optional<glm::vec3> VectorOption(lua_State* L, int table, const char* key) {
    lua_getfield(L, table, key);
    std::optional<glm::vec3> value;
    // The vector is copied out before the pop, while the stack still keeps the Lua value alive.
    if (const glm::vec3* v = TestVec3(L, lua_gettop(L)); v && IsFiniteVector(*v)) value = *v;
    lua_pop(L, 1);
    return value;
}

void SetNumber(lua_State* L, const char* key, float value) {
    // Expects the table being filled on top of the stack; the pushed value moves it to -2, and
    // setfield pops the value again.
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

void SetVector(lua_State* L, const char* key, const glm::vec3& value) {
    PushVec3(L, value);
    lua_setfield(L, -2, key);
}

// Null for a dead entity as well as for one without a lamp. The pointer leads into the registry's
// storage, so use it at once and don't keep it across calls that may add or remove lights.
Light* LiveLight(ScriptSystem::Impl& host, entt::entity e) {
    return host.EntityAlive(e) ? host.scene()->registry.try_get<Light>(e) : nullptr;
}

} // namespace

// ---- material edits

MaterialEdit ReadMaterialEdit(lua_State* L, int table) {
    // A key that is missing, of the wrong type or not finite leaves its field empty, and
    // ApplyMaterialEdit then leaves that property alone. A bad value is therefore skipped without
    // an error.
    MaterialEdit edit;
    // An absolute index keeps naming the same table while the helpers push and pop values.
    table = lua_absindex(L, table);
    edit.color = VectorOption(L, table, "color");
    edit.emission = VectorOption(L, table, "emission");
    edit.strength = NumberOption(L, table, "strength");
    edit.alpha = NumberOption(L, table, "alpha");
    edit.metallic = NumberOption(L, table, "metallic");
    edit.roughness = NumberOption(L, table, "roughness");
    edit.clearcoat = NumberOption(L, table, "clearcoat");
    edit.clearcoat_roughness = NumberOption(L, table, "clearcoat_roughness");
    edit.sheen = VectorOption(L, table, "sheen");
    edit.sheen_roughness = NumberOption(L, table, "sheen_roughness");
    edit.anisotropy = NumberOption(L, table, "anisotropy");
    edit.anisotropy_rotation = NumberOption(L, table, "anisotropy_rotation");
    edit.subsurface = NumberOption(L, table, "subsurface");
    edit.subsurface_radius = NumberOption(L, table, "subsurface_radius");
    edit.thin = NumberOption(L, table, "thin");
    edit.thin_color = VectorOption(L, table, "thin_color");
    edit.distort = NumberOption(L, table, "distort");
    return edit;
}

// Changes only the properties the edit carries. `recorded` supplies the values to return to when
// alpha or distort is switched off again, and may be null, in which case fixed defaults are used.
void ApplyMaterialEdit(const MaterialEdit& edit, Material& m, const Material* recorded) {
    const auto unit = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
    // The fourth component is carried over, so a colour edit doesn't disturb the transparency.
    if (edit.color) m.base_color = glm::vec4(*edit.color, m.base_color.a);
    // The strength is the length of the emissive colour; alone it keeps the hue.
    if (edit.emission || edit.strength) {
        // Strength 10 alone on an emissive of (0, 3, 4) divides by the length 5 and gives (0, 6,
        // 8). A black emissive has no hue to keep, so white is used, which also avoids dividing by
        // zero.
        const float length = glm::length(m.emissive);
        glm::vec3 hue = length > 0.0f ? m.emissive / length : glm::vec3(1.0f);
        // A given emission is used as it is, not normalised, and without a strength it is
        // multiplied by 1: the earlier strength isn't carried over.
        if (edit.emission) hue = *edit.emission;
        m.emissive = hue * (edit.strength ? *edit.strength : 1.0f);
    }
    if (edit.alpha) {
        m.base_color.a = unit(*edit.alpha);
        // Alpha 0.5 sets mode 2; alpha 1 goes back to the recorded mode, so a material that began
        // in another mode returns to it. The test uses the unclamped value, which gives the same
        // choice: 1.5 is stored as 1 and counts as full.
        m.alpha_mode = *edit.alpha < 0.999f ? 2 : (recorded ? recorded->alpha_mode : 0);
    }
    // The shading factors are kept as the script gave them (a script reads back what it set); the
    // lit programs and the extras' unpacking hold each to its range where they use it.
    if (edit.metallic) m.metallic = *edit.metallic;
    if (edit.roughness) m.roughness = *edit.roughness;
    if (edit.clearcoat) m.clearcoat = *edit.clearcoat;
    if (edit.clearcoat_roughness) m.clearcoat_roughness = *edit.clearcoat_roughness;
    // Unlike the plain factors around it, sheen is stored with negative channels raised to zero;
    // the subsurface radius below is treated the same way. Neither has an upper limit here.
    if (edit.sheen) m.sheen_color = glm::max(*edit.sheen, glm::vec3(0.0f));
    if (edit.sheen_roughness) m.sheen_roughness = *edit.sheen_roughness;
    if (edit.anisotropy) m.anisotropy = *edit.anisotropy;
    if (edit.anisotropy_rotation) m.anisotropy_rotation = *edit.anisotropy_rotation;
    if (edit.subsurface) m.subsurface = *edit.subsurface;
    if (edit.subsurface_radius) m.subsurface_radius = std::max(*edit.subsurface_radius, 0.0f);
    if (edit.thin) m.thin = *edit.thin;
    if (edit.thin_color) m.thin_color = *edit.thin_color;
    if (edit.distort) {
        const float k = unit(*edit.distort);
        m.distort = k;
        // Distort drives two other properties: 0.5 gives a transmission of 0.5 and an ior of 1.05
        // + 0.06 = 1.11. At zero both return to the recorded values, or to 0 and 1.5 without a
        // record.
        if (k > 0.0f) {
            m.transmission = k;
            m.ior = 1.05f + 0.12f * k;
        } else {
            m.transmission = recorded ? recorded->transmission : 0.0f;
            m.ior = recorded ? recorded->ior : 1.5f;
        }
    }
}

void EditSubtreeMaterials(Scene& scene, entt::entity root, const MaterialEdit& edit) {
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(e);
        if (!mesh) return;
        // Must come before any write to the parts' materials, which other objects may share until
        // then.
        CopyMaterialsOnce(scene, e);
        // Looked up after the copying, because an object edited for the first time has no record
        // before it.
        const MaterialOverride* kept = scene.registry.try_get<MaterialOverride>(e);
        size_t index = 0;
        ForEachPart(*mesh, [&](MeshPart& part) {
            if (part.material) ApplyMaterialEdit(edit, *part.material, Recorded(kept, index));
            // Counted for parts without a material too, so the index stays in step: in a mesh
            // whose second part has none, the third is still index 2.
            ++index;
        });
    });
}

void ResetSubtreeMaterials(Scene& scene, entt::entity root) {
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        // An object that was never edited has no record and is left as it is.
        if (scene.registry.all_of<MeshRenderer, MaterialOverride>(e)) RestoreMaterials(scene, e);
    });
}

// Puts the target's picture on the materials called `name` ("*" for every one), or takes it off
// when `target` is null. Returns the number of parts matched, levels of detail included, so one
// material name can count several times.
int ShowTargetOnMaterials(GameContext& context, entt::entity root, const std::string& name,
                          RenderTargetView* target, bool lit) {
    Scene& scene = *context.scene;
    std::vector<entt::entity> noted;
    int count = 0;
    ForEachInSubtree(scene, root, [&](entt::entity e) {
        MeshRenderer* mesh = scene.registry.try_get<MeshRenderer>(e);
        if (!mesh) return;
        if (!scene.registry.all_of<MaterialOverride>(e)) {
            // Taking a picture off an object without a record has nothing to undo, so no copies
            // are made for it.
            if (!target) return;
            CopyMaterialsOnce(scene, e);
        }
        const MaterialOverride* kept = scene.registry.try_get<MaterialOverride>(e);
        size_t index = 0;
        bool matched = false;
        ForEachPart(*mesh, [&](MeshPart& part) {
            // The index advances before the early returns below, so skipped parts still count.
            const Material* before = Recorded(kept, index++);
            Material* m = part.material.get();
            if (!m) return;
            // The name from before the first edit matches as well as the present one.
            if (name != "*" && m->name != name && !(before && before->name == name)) return;
            // The material leaves every target's list first, so showing a second target on it
            // moves it there instead of leaving it listed under both.
            for (const std::shared_ptr<RenderTargetView>& view : context.render_targets)
                if (view) std::erase(view->display_materials, part.material);
            if (target) {
                // Also taken off the target itself, which may not be among the context's;
                // otherwise repeated calls would list the material twice.
                std::erase(target->display_materials, part.material);
                const float b = target->brightness;
                m->emissive_texture = target->texture;
                // Brightness goes equally into the three channels: 2 gives (2, 2, 2). It is copied
                // here, so a later change to the target's brightness doesn't reach the material
                // through this line.
                m->emissive = glm::vec3(b);
                if (!lit) {
                    // Black base colour and no base texture leave the picture to come from the
                    // emission alone. Alpha is kept.
                    m->base_color = glm::vec4(0.0f, 0.0f, 0.0f, m->base_color.a);
                    m->base_color_texture.reset();
                }
                target->display_materials.push_back(part.material);
            } else if (before) {
                // Only the four properties a picture can change are put back, so an edited
                // roughness, for example, survives. A script's own colour or emission edit is
                // undone with the picture.
                m->emissive_texture = before->emissive_texture;
                m->emissive = before->emissive;
                m->base_color = before->base_color;
                m->base_color_texture = before->base_color_texture;
            }
            // Counts a match even if there was no recorded material to put back.
            ++count;
            matched = true;
        });
        if (matched) noted.push_back(e);
    });
    if (target) {
        std::vector<entt::entity>& shown = target->display_entities;
        shown.insert(shown.end(), noted.begin(), noted.end());
        // std::unique drops only neighbouring duplicates, hence the sort. Each entity ends up
        // listed once, however often the picture is shown on it.
        std::sort(shown.begin(), shown.end());
        shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
    }
    return count;
}

namespace api {

// ---- drawing and the player's own camera

int EntityVisible(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    bool visible = false;
    if (host.EntityAlive(e)) {
        const Registry& registry = host.scene()->registry;
        // A sprite's flag is read before a mesh's; the setter writes both, so either gives back
        // what was set. An entity with neither answers for its subtree, and a dead one reads
        // false.
        if (const Sprite* sprite = registry.try_get<Sprite>(e))
            visible = sprite->visible;
        else if (const MeshRenderer* mesh = registry.try_get<MeshRenderer>(e))
            visible = mesh->visible;
        else
            visible = SubtreeVisible(*host.scene(), e);
    }
    lua_pushboolean(L, visible);
    return 1;
}

void SetEntityVisibleProperty(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) return;
    // Lua truth: nil and false hide, anything else shows, even the number 0.
    const bool visible = lua_toboolean(L, value_index);
    Registry& registry = host.scene()->registry;
    MeshRenderer* mesh = registry.try_get<MeshRenderer>(e);
    Sprite* sprite = registry.try_get<Sprite>(e);
    // A group without a drawable of its own passes the change to its subtree. With a mesh or
    // sprite only the entity itself changes, and its children keep their state.
    if (!mesh && !sprite) {
        host.SetSubtreeVisible(e, visible);
        return;
    }
    if (mesh) {
        mesh->visible = visible;
        // Kept as the opposite of `visible` here, but the two are separate: CopyRenderer gives a
        // breakable's piece `visible` false with `hidden` false too.
        mesh->hidden = !visible;
    }
    if (sprite) sprite->visible = visible;
}

int EntitySetVisibleTree(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    // Reaches the whole subtree even if the entity has its own mesh, where the property would stop
    // at the entity.
    if (host.EntityAlive(args.Self())) host.SetSubtreeVisible(args.Self(), args[0].boolean);
    return 0;
}

int EntityHiddenFromCamera(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    bool hidden = false;
    if (host.EntityAlive(e)) {
        const MeshRenderer* mesh = host.scene()->registry.try_get<MeshRenderer>(e);
        hidden = mesh ? mesh->hidden_from_camera : SubtreeHiddenFromCamera(*host.scene(), e);
    }
    lua_pushboolean(L, hidden);
    return 1;
}

void SetEntityHiddenFromCamera(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) return;
    const bool hidden = lua_toboolean(L, value_index);
    // Same split as for visibility: an own mesh takes the flag alone, otherwise the subtree does.
    if (MeshRenderer* mesh = host.scene()->registry.try_get<MeshRenderer>(e))
        mesh->hidden_from_camera = hidden;
    else
        SetSubtreeHiddenFromCamera(*host.scene(), e, hidden);
}

int EntityHideBoneFromCamera(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    // A dead entity gives false without an error, while a bone name that isn't found is also
    // reported.
    if (!host.EntityAlive(args.Self())) {
        lua_pushboolean(L, 0);
        return 1;
    }
    Scene& s = *host.scene();
    const std::string name(args[0].text);
    const entt::entity bone = FindInSubtreeByName(s, args.Self(), name);
    if (bone == entt::null) {
        host.ReportError("hide_bone_from_camera", "no bone named \"" + name + "\" under it");
        lua_pushboolean(L, 0);
        return 1;
    }
    // Leaving the second argument out hides the bone; only an explicit false shows it again. Both
    // branches may be repeated, since remove accepts a missing component and emplace_or_replace an
    // existing one.
    if (args[1].given && !args[1].boolean)
        s.registry.remove<CameraHiddenBone>(bone);
    else
        s.registry.emplace_or_replace<CameraHiddenBone>(bone);
    lua_pushboolean(L, 1);
    return 1;
}

int EntityCastShadow(lua_State* L, const lua::PropertyEntry& entry) {
    const ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    const MeshRenderer* mesh = host.EntityAlive(e) ? host.scene()->registry.try_get<MeshRenderer>(e) : nullptr;
    // Answers from the entity's own mesh; a group without one reads false, although the setter
    // reaches its subtree.
    lua_pushboolean(L, mesh && mesh->cast_shadows);
    return 1;
}

void SetEntityCastShadow(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    ScriptSystem::Impl& host = PropertyHost(entry);
    const entt::entity e = PropertyReceiver(L);
    if (!host.EntityAlive(e)) return;
    Scene& s = *host.scene();
    const bool cast = lua_toboolean(L, value_index);
    if (s.registry.all_of<MeshRenderer>(e))
        SetCastShadow(s, e, cast);
    else
        SetSubtreeCastShadow(s, e, cast);
    ++s.forest_revision;  // the forest takes its trees' shadows again
}

// ---- materials

int EntityMaterial(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    const std::shared_ptr<Material> m =
        host.EntityAlive(args.Self()) ? FindFirstMaterial(*host.scene(), args.Self()) : nullptr;
    if (!m) {
        lua_pushnil(L);
        return 1;
    }
    // Strength is reported as the largest channel: an emissive of (0, 3, 4) reads as strength 4
    // and emission (0, 0.75, 1). Setting both back together gives the same emissive again.
    const float strength = std::max({m->emissive.r, m->emissive.g, m->emissive.b});
    // Room for the 18 keys set below. Apart from "name" they are the keys ReadMaterialEdit takes,
    // so the table can be changed and passed back; changing it alone does nothing to the material.
    lua_createtable(L, 0, 18);
    lua_pushlstring(L, m->name.data(), m->name.size());
    lua_setfield(L, -2, "name");
    SetVector(L, "color", glm::vec3(m->base_color));
    SetNumber(L, "alpha", m->base_color.a);
    SetNumber(L, "metallic", m->metallic);
    SetNumber(L, "roughness", m->roughness);
    SetNumber(L, "distort", m->distort);
    SetNumber(L, "strength", strength);
    SetVector(L, "emission", strength > 0.0f ? m->emissive / strength : glm::vec3(0.0f));
    SetNumber(L, "clearcoat", m->clearcoat);
    SetNumber(L, "clearcoat_roughness", m->clearcoat_roughness);
    SetVector(L, "sheen", m->sheen_color);
    SetNumber(L, "sheen_roughness", m->sheen_roughness);
    SetNumber(L, "anisotropy", m->anisotropy);
    SetNumber(L, "anisotropy_rotation", m->anisotropy_rotation);
    SetNumber(L, "subsurface", m->subsurface);
    SetNumber(L, "subsurface_radius", m->subsurface_radius);
    SetNumber(L, "thin", m->thin);
    SetVector(L, "thin_color", m->thin_color);
    return 1;
}

int EntitySetMaterial(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!host.EntityAlive(args.Self())) return 0;
    // The table is read once, and the same edit is then applied to every mesh in the subtree.
    EditSubtreeMaterials(*host.scene(), args.Self(), ReadMaterialEdit(L, args[0].index));
    return 0;
}

int EntityResetMaterial(lua_State*, ScriptSystem::Impl& host, const CallArgs& args) {
    if (host.EntityAlive(args.Self())) ResetSubtreeMaterials(*host.scene(), args.Self());
    return 0;
}

int EntitySetMaterialTexture(lua_State* L, ScriptSystem::Impl& host, const CallArgs& args) {
    if (!host.EntityAlive(args.Self())) {
        lua_pushinteger(L, 0);
        return 1;
    }
    // Anything but a string, nil included, means all materials.
    const std::string name = lua_type(L, args[0].index) == LUA_TSTRING ? std::string(lua_tostring(L, args[0].index))
                                                                         : std::string("*");
    const std::shared_ptr<RenderTargetView> target = RenderTargetFromLua(L, args[1].index);
    bool lit = false;
    if (args[2].given) {
        const int options = args[2].index;
        lua_getfield(L, options, "lit");
        if (lua_isboolean(L, -1)) lit = lua_toboolean(L, -1);
        lua_getfield(L, options, "brightness");
        // Brightness is stored on the target, so it also holds for later calls that leave it out.
        // It has to be set before ShowTargetOnMaterials, which reads it from there.
        if (target && lua_type(L, -1) == LUA_TNUMBER) {
            const float brightness = lua::NarrowToFloat(lua_tonumber(L, -1));
            // The finite test comes first because std::max(0, NaN) would give 0 and darken the
            // picture; as it is, the old brightness stays.
            if (std::isfinite(brightness)) target->brightness = std::max(0.0f, brightness);
        }
        // Both option values are still on the stack here and go together.
        lua_pop(L, 2);
    }
    lua_pushinteger(L, ShowTargetOnMaterials(*host.context, args.Self(), name, target.get(), lit));
    return 1;
}

// ---- the lamp

int EntityLightEnergy(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = LiveLight(PropertyHost(entry), PropertyReceiver(L));
    lua_pushnumber(L, light ? light->intensity : 0.0f);
    return 1;
}

void SetEntityLightEnergy(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Light* light = LiveLight(PropertyHost(entry), PropertyReceiver(L));
    const float energy = NumberValue(L, value_index);
    // A negative energy becomes 0, while NaN or infinity leaves the lamp as it was.
    if (light && std::isfinite(energy)) light->intensity = std::max(0.0f, energy);
}

void SetEntityLightColor(lua_State* L, const lua::PropertyEntry& entry, int value_index) {
    Light* light = LiveLight(PropertyHost(entry), PropertyReceiver(L));
    const glm::vec3 color = *TestVec3(L, value_index);
    // Negative channels become 0; values above 1 are kept.
    if (light && IsFiniteVector(color)) light->color = glm::max(color, glm::vec3(0.0f));
}

int EntityLightSpotSize(lua_State* L, const lua::PropertyEntry& entry) {
    const Light* light = LiveLight(PropertyHost(entry), PropertyReceiver(L));
    // The cone is stored as a half angle in radians and reported as the full angle in degrees: 0.5
    // gives about 57.3.
    lua_pushnumber(L, light ? 2.0f * light->outer_cone * kDegreesPerRadian : 0.0f);
    return 1;
}

} // namespace api
} // namespace kx
