#pragma once
// Walks over an entity and its descendants (through kx::Parent), the actions the script API hangs
// on them, the climb to an entity's ancestors, and the per-object material copies that script
// material changes work on. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scene/Entity.h"

namespace kx {

class Scene;
struct GameContext;
struct Material;
struct MeshPart;

// Calls `action` for the root and every descendant, depth first: each entity before its
// descendants, siblings in the order of the kx::Parent storage's slots (the first slot first).
// The children lists are made in one pass over that storage before the walk, so a walk costs the
// storage's size plus the tree's. Each entity is visited once, also when the parents form a
// cycle. Entities are not tested for validity: an action looks up what it needs.
void ForEachInSubtree(const Scene& scene, entt::entity root, const std::function<void(entt::entity)>& action);

// Whether `entity` is `root` or lies below it: a climb through kx::Parent of at most 64 steps.
// False for an invalid entity, at a missing parent or after 64 steps.
bool IsInSubtree(const Scene& scene, entt::entity root, entt::entity entity);

// ---- the walks' actions

// The motion-blur amount of the tree's meshes: with `value`, every mesh takes it clamped to 0..8
// first. The amount of the last mesh visited; `start` when the tree has no mesh.
float SubtreeMotionBlur(Scene& scene, entt::entity root, const float* value, float start);
// The first material of the tree: the first part holding one of the first mesh (in the walk's
// order) that has such a part; null when there is none.
std::shared_ptr<Material> FindFirstMaterial(const Scene& scene, entt::entity root);
// Whether any mesh of the tree is visible, or hidden from the camera.
bool SubtreeVisible(const Scene& scene, entt::entity root);
bool SubtreeHiddenFromCamera(const Scene& scene, entt::entity root);
void SetSubtreeHiddenFromCamera(Scene& scene, entt::entity root, bool hidden);
void SetSubtreeCastShadow(Scene& scene, entt::entity root, bool cast);
// The first entity of the tree, in the walk's order, whose name is exactly `name`; null if none.
entt::entity FindInSubtreeByName(const Scene& scene, entt::entity root, const std::string& name);
// Takes every body of the tree out of the simulation or puts it back.
void SetSubtreeBodiesEnabled(GameContext& context, entt::entity root, bool enabled);

// The cast-shadow flag of the entity's mesh and of its forest tree.
void SetCastShadow(Scene& scene, entt::entity entity, bool cast);

// ---- material copies

// Before the first change to the entity's materials: keeps the materials its mesh's parts hold
// (the main parts in order, then each level of detail's) in a kx::MaterialOverride and gives every
// part a copy of its own, so a change affects this object only. Nothing for an entity without a
// mesh or one that has its copies already.
void CopyMaterialsOnce(Scene& scene, entt::entity entity);
// The parts, in the same order, whose material or kept material is named `name` ("*": all).
std::vector<MeshPart*> PartsWithMaterial(Scene& scene, entt::entity entity, const std::string& name);
// Gives the parts their kept materials back and removes the kx::MaterialOverride.
void RestoreMaterials(Scene& scene, entt::entity entity);

} // namespace kx
