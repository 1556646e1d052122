// Collider shapes: the sizes and places the rules give, the fall-backs, and bodies that rest on
// their real surfaces.
#include <cmath>

#include "PhysicsScene.h"

namespace physics_test {
namespace {

using kx::physics::ColliderShape;
using kx::physics::MakeColliderShape;
using kx::physics::ShapeKind;

// Feeds small box meshes and point sets to MakeColliderShape and checks the solid that comes back:
// its kind, size, frames, volume and facing, or the error when there is none. BoxMesh supplies
// most of the input; its offset moves the vertices themselves, so the mesh is off-centre while its
// node stays put. Most tests need no physics world and look only at the returned shape and the
// Bullet shape inside it. The last one drops real bodies on a floor, where Build must come before
// Run.
kx::MeshRenderer BoxMesh(glm::vec3 half, glm::vec3 offset = glm::vec3(0.0f)) {
    std::shared_ptr<kx::Mesh> mesh = kx::MakeBoxMesh(half, 1.0f);
    for (kx::Vertex& v : mesh->vertices) v.position += offset;
    kx::MeshRenderer r;
    r.parts.push_back(kx::MeshPart{mesh, nullptr});
    return r;
}

// The signed volume the mesh's triangles enclose: positive when they face outward.
float EnclosedVolume(const ColliderShape& s) {
    // Each triangle forms a tetrahedron with the origin, and their signed volumes add up. Where
    // the origin lies doesn't matter as long as the mesh is closed.
    double v = 0.0;
    // Written as `i + 2 < size` because `size() - 2` would wrap around for an empty index list; no
    // triangles give a volume of 0.
    for (size_t i = 0; i + 2 < s.mesh_indices.size(); i += 3) {
        const glm::dvec3 a(s.mesh_points[s.mesh_indices[i]]), b(s.mesh_points[s.mesh_indices[i + 1]]),
            c(s.mesh_points[s.mesh_indices[i + 2]]);
        v += glm::dot(a, glm::cross(b, c)) / 6.0;
    }
    return static_cast<float>(v);
}

class Shapes : public PhysicsScene {};

TEST_F(Shapes, SizesAndPlacesFollowTheMeshAndTheNodeScale) {
    const kx::MeshRenderer unit = BoxMesh(glm::vec3(0.5f));
    const kx::MeshRenderer tall = BoxMesh(glm::vec3(0.5f, 1.5f, 0.5f));
    const kx::MeshRenderer off = BoxMesh(glm::vec3(0.5f), glm::vec3(2.0f, 1.0f, 0.0f));
    struct Case {
        const char* name;
        // Null stands for a node without a mesh.
        const kx::MeshRenderer* mesh;
        glm::vec3 size;
        BodyShape kind;
        ShapeKind made;
        float radius, half_height;     // sphere and capsule
        glm::vec3 half;                // box
        glm::vec3 centre;              // where the body frame sits in the shape's frame
    };
    // The sphere takes the largest scaled half size: 0.5 x 2 = 1.0 on the (2, 1, 1) node. The
    // capsule's half height leaves out its caps: bounds 3 high have half 1.5, less the radius 0.5,
    // which is 1.0.
    const Case cases[] = {
        {"sphere on a (2, 1, 1) node", &unit, {2, 1, 1}, BodyShape::Sphere, ShapeKind::Sphere, 1.0f, 0, {}, {}},
        {"capsule of bounds 1 x 3 x 1", &tall, {1, 1, 1}, BodyShape::Capsule, ShapeKind::Capsule, 0.5f, 1.0f, {}, {}},
        {"off-centre box moves to the mesh", &off, {1, 1, 1}, BodyShape::Box, ShapeKind::Box, 0, 0, {0.5f, 0.5f, 0.5f},
         {2, 1, 0}},
        {"off-centre mesh stays where it is", &off, {1, 1, 1}, BodyShape::Mesh, ShapeKind::Mesh, 0, 0, {}, {}},
        {"no mesh: a box of half 0.5 at any scale", nullptr, {10, 3, 7}, BodyShape::Mesh, ShapeKind::Box, 0, 0,
         {0.5f, 0.5f, 0.5f}, {}},
        {"convex of a mesh", &unit, {2, 2, 2}, BodyShape::Convex, ShapeKind::Hull, 0, 0, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const kx::physics::ShapeResult r = MakeColliderShape(c.mesh, nullptr, c.size, c.kind, nullptr, nullptr);
        ASSERT_TRUE(r.shape) << r.error;
        const ColliderShape& s = *r.shape;
        EXPECT_EQ(s.kind, c.made);
        EXPECT_NE(s.bullet(), nullptr);
        // Zeros in the table's radius and half height columns mean "not checked" for the other
        // kinds, since these are compared only for round shapes.
        if (c.made == ShapeKind::Sphere || c.made == ShapeKind::Capsule) {
            EXPECT_FLOAT_EQ(s.pieces[0].radius, c.radius);
            EXPECT_FLOAT_EQ(s.pieces[0].half_height, c.half_height);
        }
        if (c.made == ShapeKind::Box) {
            EXPECT_EQ(s.pieces[0].half_extents, c.half);
            EXPECT_EQ(s.pieces[0].centre, c.centre);
        }
        if (c.made == ShapeKind::Mesh) {
            // A triangle mesh keeps the node's own frame even when its vertices are off-centre,
            // unlike the box below, whose body frame moves to the middle of the mesh.
            EXPECT_EQ(s.body_frame.position, glm::vec3(0.0f));
        }
        if (c.made == ShapeKind::Box) {
            EXPECT_EQ(s.body_frame.position, c.centre);
        }
        if (c.made == ShapeKind::Hull) {
            // Half 0.5 at scale 2 gives a cube of side 2 and volume 8. Rounding added outside the
            // hull would push its bounds past 1.0.
            EXPECT_NEAR(s.volume, 8.0f, 1e-3f);   // the hull of a 2 m cube, its rounding inside
            EXPECT_LE(s.bounds_max.x, 1.0f + 1e-5f);
        }
    }
}

TEST_F(Shapes, AMirroredMeshStillFacesOutward) {
    const kx::MeshRenderer unit = BoxMesh(glm::vec3(0.5f));
    const auto plain = MakeColliderShape(&unit, nullptr, {1, 1, 1}, BodyShape::Mesh, nullptr, nullptr);
    const auto mirrored = MakeColliderShape(&unit, nullptr, {-1, 1, 1}, BodyShape::Mesh, nullptr, nullptr);
    ASSERT_TRUE(plain.shape && mirrored.shape);
    EXPECT_GT(EnclosedVolume(*plain.shape), 0.99f);
    // Mirroring one axis reverses the winding of each triangle. Without a swap of indices to undo
    // it, this unit cube would measure -1 instead of 1.
    EXPECT_GT(EnclosedVolume(*mirrored.shape), 0.99f);
    // Two mirror planes turn it back: no swap.
    const auto twice = MakeColliderShape(&unit, nullptr, {-1, -1, 1}, BodyShape::Mesh, nullptr, nullptr);
    EXPECT_FALSE(twice.shape->mirrored);
}

TEST_F(Shapes, WhatCantCollideFailsOrFallsBackToABox) {
    // Points in a plane make no hull: a convex kind becomes a box of the bounds; a mesh whose
    // triangles have no area is refused, as are points that aren't numbers.
    kx::MeshRenderer flat = BoxMesh(glm::vec3(1.0f, 0.0f, 1.0f));
    const auto box = MakeColliderShape(&flat, nullptr, {1, 1, 1}, BodyShape::Convex, nullptr, nullptr);
    ASSERT_TRUE(box.shape);
    EXPECT_EQ(box.shape->kind, ShapeKind::Box);
    // The bounds have no thickness in y, so the fall-back box gets a half size of 0.01 there; the
    // other two axes keep their 1.0.
    EXPECT_EQ(box.shape->pieces[0].half_extents, glm::vec3(1.0f, 0.01f, 1.0f));
    EXPECT_EQ(box.shape->pieces[0].margin, 0.0f);

    auto line = std::make_shared<kx::Mesh>(std::vector<kx::Vertex>(3), std::vector<uint32_t>{0, 1, 2});
    // Two corners share one place, so the triangle's indices are valid but its area is zero.
    line->vertices[1].position = line->vertices[2].position = glm::vec3(1.0f, 0.0f, 0.0f);
    kx::MeshRenderer two_points;
    two_points.parts.push_back(kx::MeshPart{line, nullptr});
    const auto none = MakeColliderShape(&two_points, nullptr, {1, 1, 1}, BodyShape::Mesh, nullptr, nullptr);
    EXPECT_FALSE(none.shape);
    EXPECT_EQ(none.error, "a mesh shape needs at least one triangle with an area");

    kx::MeshRenderer broken = BoxMesh(glm::vec3(0.5f));
    // One bad coordinate is enough to refuse the mesh. Even a plain box, which needs only the
    // bounds, is not made from the remaining vertices.
    broken.parts[0].mesh->vertices[3].position.y = std::nanf("");
    EXPECT_FALSE(MakeColliderShape(&broken, nullptr, {1, 1, 1}, BodyShape::Box, nullptr, nullptr).shape);
}

TEST_F(Shapes, ConvexPartsMakeOneCompoundWithTheirCommonCentre) {
    auto parts = std::make_shared<std::vector<std::vector<glm::vec3>>>();
    for (float x : {-2.0f, 2.0f}) {
        std::vector<glm::vec3> cube;
        // The bits of `i` pick the corner: bit 0 the x side, bit 1 y, bit 2 z. So i = 5 is +x, -y,
        // +z.
        for (int i = 0; i < 8; ++i)
            cube.push_back(glm::vec3(x + (i & 1 ? 0.5f : -0.5f), i & 2 ? 0.5f : -0.5f, i & 4 ? 0.5f : -0.5f));
        parts->push_back(cube);
    }
    parts->push_back({glm::vec3(0.0f), glm::vec3(1.0f, 0.0f, 0.0f)});   // no volume: left out
    const auto r = MakeColliderShape(nullptr, nullptr, {1, 1, 1}, BodyShape::Convex, nullptr, parts.get());
    ASSERT_TRUE(r.shape);
    EXPECT_EQ(r.shape->kind, ShapeKind::Compound);
    // Three parts go in and two pieces come out. Two unit cubes at x = -2 and 2 have a volume of 2
    // between them and balance at the origin.
    EXPECT_EQ(r.shape->pieces.size(), 2u);
    EXPECT_NEAR(r.shape->volume, 2.0f, 1e-3f);
    EXPECT_NEAR(glm::length(r.shape->centre_of_mass), 0.0f, 1e-4f);
}

// A copy is the same solid with Bullet shapes of its own, still whole once the original is gone;
// a triangle mesh is never copied.
TEST_F(Shapes, ACopyIsTheSameSolidWithItsOwnBulletShapes) {
    // Off-centre on purpose: with a centred box the body frame would be zero, and a copy that lost
    // it would still compare equal.
    const kx::MeshRenderer offset_box = BoxMesh({0.3f, 0.2f, 0.1f}, {1.0f, 0.5f, 0.0f});
    auto parts = std::make_shared<std::vector<std::vector<glm::vec3>>>();
    // Unequal distances put the common centre at x = 0.25, so the centre of mass has a value worth
    // comparing too.
    for (float x : {-1.0f, 1.5f}) {
        std::vector<glm::vec3> cube;
        for (int i = 0; i < 8; ++i)
            cube.push_back(glm::vec3(x + (i & 1 ? 0.5f : -0.5f), i & 2 ? 0.25f : -0.25f, i & 4 ? 0.5f : -0.5f));
        parts->push_back(cube);
    }
    struct Case {
        const char* name;
        const kx::MeshRenderer* mesh;
        BodyShape kind;
        // A plain pointer; the shared `parts` above keeps the points alive for the whole test.
        const std::vector<std::vector<glm::vec3>>* parts;
        bool copied;
    };
    const Case cases[] = {
        {"hull", &offset_box, BodyShape::Convex, nullptr, true},
        {"box", &offset_box, BodyShape::Box, nullptr, true},
        {"convex parts", nullptr, BodyShape::Convex, parts.get(), true},
        {"mesh", &offset_box, BodyShape::Mesh, nullptr, false},
    };
    // Tilted off the axes, so the bounding box mixes the shape's extents and a difference in one
    // of them shows on more than one axis.
    const btTransform turned(btQuaternion(btVector3(0, 1, 1).normalized(), 0.7f), btVector3(2, -1, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto original = MakeColliderShape(c.mesh, nullptr, {1, 2, 1}, c.kind, nullptr, c.parts).shape;
        ASSERT_TRUE(original);
        const std::shared_ptr<ColliderShape> copy = original->Copy();
        // Copy returns null for a triangle mesh, so a caller has to test the result before using
        // it.
        if (!c.copied) {
            EXPECT_FALSE(copy);
            continue;
        }
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->kind, original->kind);
        EXPECT_EQ(copy->pieces.size(), original->pieces.size());
        EXPECT_FLOAT_EQ(copy->volume, original->volume);
        EXPECT_EQ(copy->centre_of_mass, original->centre_of_mass);
        EXPECT_EQ(copy->principal_inertia, original->principal_inertia);
        EXPECT_EQ(copy->body_frame.position, original->body_frame.position);
        EXPECT_EQ(copy->shape_in_body.position, original->shape_in_body.position);
        EXPECT_EQ(copy->bounds_min, original->bounds_min);
        EXPECT_EQ(copy->bounds_max, original->bounds_max);
        // Stops here if the pointers match, since the lines below release the original and go on
        // using the copy.
        ASSERT_NE(copy->bullet(), original->bullet());
        EXPECT_EQ(copy->bullet()->getShapeType(), original->bullet()->getShapeType());
        EXPECT_FLOAT_EQ(copy->bullet()->getMargin(), original->bullet()->getMargin());
        btVector3 lo, hi, copy_lo, copy_hi;
        original->bullet()->getAabb(turned, lo, hi);
        // The order matters: the original's bounds are read first, then the test lets go of it,
        // and only then is the copy asked. A copy leaning on the original's Bullet shapes would
        // fail here.
        original.reset();
        copy->bullet()->getAabb(turned, copy_lo, copy_hi);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_FLOAT_EQ(copy_lo[axis], lo[axis]);
            EXPECT_FLOAT_EQ(copy_hi[axis], hi[axis]);
        }
    }
}

TEST_F(Shapes, BodiesRestOnTheirSurfacesAndAMassOfZeroWeighsTenGrams) {
    // Bullet's rounding of convex shapes stays inside them: a hull, a box and a sphere come to
    // rest touching the floor with their real surfaces.
    Floor();
    // The three bodies start 3 m apart, so none touches another on the way down.
    const entt::entity hull = Box("Hull", {-3, 2, 0}, glm::vec3(0.5f), BodyMotion::Dynamic, BodyShape::Convex);
    const entt::entity box = Box("Box", {0, 2, 0}, glm::vec3(0.25f), BodyMotion::Dynamic, BodyShape::Box, 0.0f);
    const entt::entity ball = Box("Ball", {3, 2, 0}, glm::vec3(0.4f), BodyMotion::Dynamic, BodyShape::Sphere);
    Build();
    // The box was given a mass of 0 and gets 0.01 kg, hence 1 / 0.01 = 100. Bullet treats an
    // inverse mass of 0 as static, and such a box would hang at y = 2.
    EXPECT_FLOAT_EQ(Body(box)->getInvMass(), 100.0f);
    Run(180);
    // Each centre should rest at its own half height above the floor's top at y = 0. Bullet's
    // usual 0.04 m margin, if it lay outside the surface, would leave the hull at 0.54, well
    // beyond the 0.01 allowed.
    EXPECT_NEAR(Position(hull).y, 0.5f, 0.01f);
    EXPECT_NEAR(Position(box).y, 0.25f, 0.01f);
    EXPECT_NEAR(Position(ball).y, 0.4f, 0.01f);
    EXPECT_NEAR(Position(hull).x, -3.0f, 0.02f);   // it landed flat and stayed
}

} // namespace
} // namespace physics_test
