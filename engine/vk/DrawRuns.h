#pragma once
// How a list of draws becomes draw calls, before any command is recorded: identical consecutive
// unskinned draws merge into instanced runs (their objects go to the instance-id buffer), each
// call gets its push block, cull mode and the lamps a per-vertex lit draw reaches; opaque lists
// split into the plain, masked and equal-depth buckets; KX_SKIP names steps to leave out. No
// Vulkan here: the renderer records what these plans say.
#include <cstdint>
#include <string>
#include <vector>

#include "vk/DrawData.h"
#include "vk/SceneGather.h"

namespace kx::vk {

enum class Cull : uint8_t { None, Back, Front };

// One draw call.
struct PlannedDraw {
    const Draw* draw = nullptr;   // the run's first draw
    PushBlock push;
    uint32_t pushBytes = 20;      // 20; 120 with a shape-key record
    uint32_t instances = 1;
    uint32_t firstInstance = 0;
    Cull cull = Cull::Back;
    bool clockwise = false;       // front faces wind clockwise: a mirrored draw
    bool vertexLamps = false;     // push.lamps holds the run's lamp list
};

struct RunSettings {
    uint32_t view = 0;            // the view index (0 the camera)
    bool shadowView = false;
    bool frontFaces = false;      // the mirror draws front faces away
    // Lamps lit per vertex in the camera's view: their spheres (position, range); null: off.
    const std::vector<LightRecord>* vertexLamps = nullptr;
    const std::vector<MorphRecord>* morphs = nullptr;
};

// The instance-id buffer of the frame: the cursor restarts every frame and never passes the
// capacity; a run that would is drawn member by member.
struct InstanceIds {
    std::vector<uint32_t> ids;
    uint32_t capacity = 4096;
    void Restart() { ids.clear(); }
};

// The calls of a list in order. Runs merge draws with equal material, mesh range, double-sided
// flag, fade and (outside shadow views) mirroring when neither is skinned nor has shape keys.
void PlanDrawList(const std::vector<const Draw*>& draws, const RunSettings& settings, InstanceIds& instanceIds,
                  std::vector<PlannedDraw>& out);

// A camera list's draws nearest first within each material run (the skinned draws' runs after
// the others' as the gathering sorted them), so surfaces behind nearer ones fail the early depth
// test before they are shaded. Draws that merge into one instanced call move together, at their
// nearest member's distance; equal distances keep their order.
void OrderNearestFirst(std::vector<const Draw*>& draws);

// The per-vertex lamp words for draws' spheres: up to eight lamp indices, a byte each (0xFF
// unused); 0xFFFFFFFE in the first word for "all" (a ninth lamp, no draws, or 255 lamps or more).
void VertexLampWords(const std::vector<const Draw*>& draws, const std::vector<LightRecord>& lamps, uint32_t out[2]);

// The opaque buckets: plain (not masked), masked, and equal (masked, when the pre-pass already
// holds the cut-outs), each in list order, with KX_SKIP's "cutout", "plain", "equal", "masked".
struct Buckets {
    std::vector<const Draw*> plain, masked, equal;
};
void SplitBuckets(const std::vector<const Draw*>& draws, bool cutoutsInDepth, const std::string& skip, Buckets& out);

// A bucket's material-graph draws: every draw whose material maps to a graph (graphOf[material]
// 0 or more) leaves the bucket (the others keep their order) for `graphs`, sorted stably by graph
// index. With skipGraphs (KX_SKIP names "graph") they leave the bucket and are dropped.
void TakeGraphDraws(std::vector<const Draw*>& bucket, const std::vector<int32_t>& graphOf, bool skipGraphs,
                    std::vector<const Draw*>& graphs);
// The bucket's extras draws (variantOf[material] 1) and then its texture-request draws (2) leave it
// for their own lists, order kept in all three.
void TakeVariantDraws(std::vector<const Draw*>& bucket, const std::vector<uint8_t>& variantOf,
                      std::vector<const Draw*>& extras, std::vector<const Draw*>& requests);

// Whether KX_SKIP (read once) names the step; an empty name: whether KX_SKIP is set at all.
bool SkipPass(const char* name);
bool SkipNamed(const std::string& skip, const char* name);

} // namespace kx::vk
