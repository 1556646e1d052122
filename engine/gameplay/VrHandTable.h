#pragma once
// The VR hands' finger table, the palm's design space and the hand frame, the names that tell a
// glove's finger bones and sides apart, and the built-in hands' shapes.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "render_data/Mesh.h"

namespace kx {


// One finger of the built-in hand: where it starts in the palm's design space, the way it
// points, its capsules' radius, its three segments' lengths (metres) and its joints' largest
// bends (degrees).
struct FingerRow {
    glm::vec3 base;
    glm::vec3 direction;
    float radius;
    float lengths[3];
    float max_bend[3];
};

constexpr int32_t kFingerCount = 5;     // index, middle, ring, little, thumb
constexpr int32_t kThumb = 4;
constexpr int32_t kFingerJoints = 15;   // finger-major, three joints each

extern const FingerRow kFingerTable[kFingerCount];
extern const char* const kFingerNames[kFingerCount];
// The pose a hand carrying an item closes into, per joint (degrees), and the index finger's
// increments per unit of its curl while it does (the finger on the trigger).
extern const float kHoldingPose[kFingerCount][3];
extern const float kTriggerIncrements[3];

// The side sign: +1 for the right hand (1), -1 for the left (0).
inline float SideSign(int32_t hand) { return hand == 1 ? 1.0f : -1.0f; }
// The rotation from the palm's design space into the hand entity's space (its origin is the
// controller's grip point): columns (0, 0, -s), (0, -1, 0), (-s, 0, 0).
glm::mat3 HandFrameRotation(float s);
// A design-space point mirrored for the side, shifted and turned into the hand entity's space.
glm::vec3 PalmToHand(const glm::vec3& p, float s);

// 0 index, 1 middle, 2 ring, 3 little, 4 thumb, or -1 for a bone that is no finger bone.
int32_t FingerOfBoneName(std::string_view name);
// 0 left, 1 right, or -1 when the name names no side.
int32_t SideOfName(std::string_view name);

// A finger's first segment in the hand entity's space; the thumb's alternative base is the one
// it turns to around a carried item.
struct FingerBasePose {
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};
FingerBasePose FingerBase(int32_t hand, int32_t finger, bool alternative);

// The fifteen joint angles (degrees) of smoothed curls c (0..1) blended by the item blend h
// toward the holding pose: c·b·(1 - h) + p·h, the index adding its trigger increments.
void FingerAngles(const float curls[kFingerCount], float h, float angles[kFingerCount][3]);

// The shapes of the built-in hands, made once per process.
std::shared_ptr<Mesh> MakePalmMesh(int32_t hand);
// A capsule whose lower cap centre is at the origin and upper one at (0, length, 0).
std::shared_ptr<Mesh> MakeFingerSegmentMesh(float radius, float length);
// Vertices and indices gathered before they become one mesh.
struct MeshData {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
};
// Appends `mesh` to `target` under `matrix` (normals through its inverse transpose, tangents
// keeping their handedness; a mirroring matrix turns the triangles round so they face out).
void AppendTransformedMesh(MeshData& target, const Mesh& mesh, const glm::mat4& matrix);
// Segment j's radius of finger f: r·(1 - j·k), k 0.1 for the thumb and 0.07 otherwise.
float FingerSegmentRadius(int32_t finger, int32_t joint);

} // namespace kx
