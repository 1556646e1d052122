#pragma once
// Collision shapes of bodies, built from an entity's mesh, sprite or convex data. A shape keeps
// its geometry in its own frame (the frame of the entity it was made for), its mass properties,
// and the Bullet shape, which lives in the body frame: the centre of mass on the principal axes.
// The body frame is what Bullet moves; the entity's pose is the body frame times the inverse of
// `body_frame`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

class btCollisionShape;
class btStridingMeshInterface;

namespace kx {
class Mesh;
struct MeshRenderer;
struct Sprite;
enum class BodyShape : std::int32_t;
} // namespace kx

namespace kx::physics {

enum class ShapeKind : std::uint8_t { Mesh, Hull, Box, Sphere, Capsule, Compound };

// One convex piece of a shape, in the shape's frame.
struct ConvexPiece {
    ShapeKind kind = ShapeKind::Box;        // Hull, Box, Sphere or Capsule
    glm::vec3 centre{0.0f};                 // box, sphere and capsule
    glm::vec3 half_extents{0.0f};           // box
    float radius = 0.0f;                    // sphere and capsule
    float half_height = 0.0f;               // the capsule's cylinder, along Y
    float margin = 0.0f;                    // the rounding kept inside the surface
    std::vector<glm::vec3> hull_points;     // hull: the points shrunk by the margin
    std::vector<glm::vec3> surface;         // closed, outward triangles, three points each
    float surface_volume = 0.0f;            // capsule: what its flat-faced surface holds
    float volume = 0.0f;
    glm::vec3 centre_of_mass{0.0f};
    glm::mat3 inertia{0.0f};                // about centre_of_mass, at density 1
};

// A rigid transform: rotation, then translation.
struct Frame {
    glm::vec3 position{0.0f};
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};
// Inline: the step places every body with them in every substep.
inline Frame operator*(const Frame& a, const Frame& b) {
    return Frame{a.position + a.rotation * b.position, a.rotation * b.rotation};
}
inline Frame Inverse(const Frame& f) {
    const glm::quat inv = glm::inverse(f.rotation);
    return Frame{inv * -f.position, inv};
}
inline glm::vec3 operator*(const Frame& f, const glm::vec3& p) { return f.position + f.rotation * p; }

class ColliderShape {
public:
    ColliderShape();
    ~ColliderShape();
    ColliderShape(const ColliderShape&) = delete;
    ColliderShape& operator=(const ColliderShape&) = delete;

    ShapeKind kind = ShapeKind::Box;
    float convex_radius = 0.0f;
    glm::vec3 bounds_min{0.0f}, bounds_max{0.0f};   // in the shape's frame
    std::vector<ConvexPiece> pieces;                // every kind but a mesh
    std::vector<glm::vec3> mesh_points;             // mesh
    std::vector<int> mesh_indices;                  // mesh: three a triangle
    bool mirrored = false;                          // mesh: made for a negative scale, faces turned

    // Mass at density 1 (scaled to the body's mass where a body is made).
    float volume = 0.0f;
    glm::vec3 centre_of_mass{0.0f};
    glm::vec3 principal_inertia{0.0f};
    // The body frame within the shape's frame: the centre of mass and the principal axes; and
    // the other way round (made by BuildBullet).
    Frame body_frame;
    Frame shape_in_body;

    // The Bullet shape in the body frame; rebuilt by BuildBullet after body_frame changed.
    btCollisionShape* bullet() const { return root_; }
    void BuildBullet();

    // The same shape made again in the calling thread's memory, its Bullet shapes built afresh
    // (null for a triangle mesh, whose tree is too dear to build twice).
    std::shared_ptr<ColliderShape> Copy() const;

private:
    btCollisionShape* root_ = nullptr;
    std::vector<std::unique_ptr<btCollisionShape>> owned_;
    std::unique_ptr<btStridingMeshInterface> triangles_;
};

// A shape, or why none could be made.
struct ShapeResult {
    std::shared_ptr<ColliderShape> shape;
    std::string error;
};

// What a collider is built from (MakeColliderShape's arguments), to tell when a shape built
// ahead of time is the one a body asks for.
struct ShapeInputs {
    const MeshRenderer* mesh = nullptr;
    const Sprite* sprite = nullptr;
    glm::vec3 size{1.0f};
    BodyShape kind{};
    const std::vector<glm::vec3>* hull_points = nullptr;
    const std::vector<std::vector<glm::vec3>>* convex_parts = nullptr;

    // The same inputs, the size bit for bit.
    bool Same(const ShapeInputs& o) const;
};

// A shape built ahead of time, and what it was built from.
struct PreparedShape {
    ShapeInputs inputs;
    ShapeResult made;
};

// A shape built for a body made much later (a hidden piece's, when its object breaks), with what
// it was built from in terms that still hold then: the mesh parts themselves and their revisions
// rather than the component's address, and the size within a rounding (a world scale read again
// after its object moved differs in its last bits).
class KeptShape {
public:
    // Only inputs that can be told again later are kept: meshes or nothing, no sprite, hull
    // points or convex parts.
    static bool CanKeep(const ShapeInputs& inputs);
    KeptShape(const ShapeInputs& inputs, std::shared_ptr<ColliderShape> shape);

    // Whether `inputs` would build this shape again.
    bool Fits(const ShapeInputs& inputs) const;
    const std::shared_ptr<ColliderShape>& shape() const { return shape_; }

private:
    struct Part {
        const Mesh* mesh = nullptr;
        std::weak_ptr<const Mesh> alive;   // tells a freed mesh from a new one at its address
        std::int32_t revision = 0;
        std::size_t vertices = 0, indices = 0;
    };
    std::vector<Part> parts_;
    glm::vec3 size_{1.0f};
    BodyShape kind_{};
    std::shared_ptr<ColliderShape> shape_;
};

// The collider of an entity: its mesh parts (else its sprite, else a unit box) at `size`, as the
// shape kind asks. A convex hull that can't be made becomes a box; a mesh without triangles or
// points that aren't finite numbers are errors.
ShapeResult MakeColliderShape(const MeshRenderer* mesh, const Sprite* sprite, const glm::vec3& size, BodyShape kind,
                              const std::vector<glm::vec3>* hull_points,
                              const std::vector<std::vector<glm::vec3>>* convex_parts);
inline ShapeResult MakeColliderShape(const ShapeInputs& in) {
    return MakeColliderShape(in.mesh, in.sprite, in.size, in.kind, in.hull_points, in.convex_parts);
}

// A box (centre, half extents, rounding kept inside).
std::shared_ptr<ColliderShape> MakeBoxShape(const glm::vec3& centre, const glm::vec3& half_extents,
                                            float convex_radius);
// A capsule along +Y (cylinder half height `half_height`), or a sphere when `half_height` is
// negative, centred on the shape's origin.
std::shared_ptr<ColliderShape> MakeRoundShape(float radius, float half_height);
// The player's capsule: radius 0.3 and `height` tall, standing on the shape's origin.
std::shared_ptr<ColliderShape> MakePlayerCapsule(float height);

// Moves the shape's centre of mass by `offset` (its geometry stays).
void OffsetCentreOfMass(ColliderShape& shape, const glm::vec3& offset);

// The part of the shape below a plane (point, upward normal), in the shape's frame: the volume
// and its centre.
struct SubmergedPart {
    float volume = 0.0f;
    glm::vec3 centre{0.0f};
};
SubmergedPart SubmergedVolume(const ColliderShape& shape, const glm::vec3& plane_point, const glm::vec3& plane_normal);

// The shape's surface triangles in its frame (three points each): the mesh's, or its pieces'.
void SurfaceTriangles(const ColliderShape& shape, std::vector<glm::vec3>& out);

} // namespace kx::physics
