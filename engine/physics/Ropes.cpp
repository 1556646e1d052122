// Ropes and chains from a level's paths: the path measured and cut into even pieces, their meshes
// and bodies, the cone joints between them, the ties at their ends and the reach joints that
// hold every piece to its length from the start.
#include "physics/Ropes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "base/Log.h"
#include "physics/RopeLine.h"
#include "render_data/Material.h"
#include "render_data/Mesh.h"
#include "scene/components/Transform.h"
#include "scene/components/Render.h"
#include "scene/components/Physics.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kPi = 3.14159265f;
// Used by the cone links and the end ties; the reach joints keep the Joint default.
constexpr std::int32_t kRopeSolverSteps = 12;

// The path's cumulative lengths; its total is the last (infinite or NaN for a path that isn't finite).
std::vector<double> CumulativeLengths(const std::vector<glm::vec3>& points) {
    // Summed in double, with the points widened before the subtraction, so large coordinates don't
    // overflow when squared and many short steps don't lose digits. The values never decrease for
    // finite points, which the binary search in Resample relies on.
    std::vector<double> c(points.size(), 0.0);
    for (size_t i = 1; i < points.size(); ++i) {
        const glm::dvec3 step = glm::dvec3(points[i]) - glm::dvec3(points[i - 1]);
        c[i] = c[i - 1] + glm::length(step);
    }
    return c;
}

// n + 1 points at even arc lengths j * h along the path.
std::vector<glm::vec3> Resample(const std::vector<glm::vec3>& p, const std::vector<double>& c, size_t n, double h) {
    std::vector<glm::vec3> out;
    out.reserve(n + 1);
    for (size_t j = 0; j <= n; ++j) {
        const double at = static_cast<double>(j) * h;
        // Finds the first length strictly beyond at, so the point lies between i - 1 and i and
        // repeated points are stepped over. With c = {0, 3, 5} and h = 2.5, j = 1 gives i = 1 and
        // u = 0.83; j = 2 runs off the end, is pulled back to i = 2 and gets u = 1.
        size_t i = static_cast<size_t>(std::upper_bound(c.begin(), c.end(), at) - c.begin());
        i = std::min(i, p.size() - 1);
        // Keeps the i - 1 reads below in range for a path of a single point.
        if (i == 0) {
            out.push_back(p[0]);
            continue;
        }
        const double gap = c[i] - c[i - 1];
        // A path ending in repeated points leaves a zero gap here, and u = 0 then picks the
        // earlier of two equal points. The clamp below absorbs rounding when n * h lands slightly
        // past the total.
        const float u = gap > 1e-9 ? static_cast<float>((at - c[i - 1]) / gap) : 0.0f;
        out.push_back(glm::mix(p[i - 1], p[i], std::clamp(u, 0.0f, 1.0f)));
    }
    return out;
}

// The unit direction from p to q (+Y where a path doubles back onto itself).
glm::vec3 Direction(const glm::vec3& p, const glm::vec3& q) {
    const glm::vec3 d = q - p;
    const float length = glm::length(d);
    return length > 1e-9f ? d / length : glm::vec3(0.0f, 1.0f, 0.0f);
}

// The format must take exactly one long long. The number is padded to three digits, so 7 gives
// ".007", and larger ones simply grow wider.
std::string Numbered(const std::string& base, const char* format, long long k) {
    char text[32];
    std::snprintf(text, sizeof text, format, k);
    return base + text;
}

// Called once per rope and shared by all its pieces, so a change to it recolours the whole rope.
std::shared_ptr<Material> RopeMaterial(const std::string& name, const RopeDesc& desc) {
    auto m = std::make_shared<Material>();
    m->name = name + (desc.chain ? " chain" : " rope");
    m->base_color = glm::vec4(desc.color, 1.0f);
    m->metallic = desc.chain ? 1.0f : 0.0f;
    m->roughness = desc.chain ? 0.4f : 0.85f;
    return m;
}

// What every joint of a rope shares: its frame given here, not taken from its node.
Joint RopeJoint(JointKind kind, const glm::vec3& at, entt::entity rope, std::int32_t index) {
    Joint j;
    j.kind = kind;
    j.frame_from_node = false;
    j.pivot = at;
    j.chain = rope;
    j.chain_index = index;
    return j;
}

// Working state handed from step to step. It borrows the scene and the description, so both must
// outlive it; points and piece must be set before MakePieces, and MakeLinks and MakeReaches read
// the pieces that step lists.
struct RopeBuild {
    Scene& scene;
    entt::entity path;
    const RopeDesc& desc;
    std::string name;
    std::vector<glm::vec3> points;   // n + 1
    float piece = 0.0f;              // h
    float length = 0.0f;             // L
    Rope rope;
};

// Every joint of a rope is created here, which keeps rope.joints complete and in creation order:
// links, end ties, reaches.
void MakeRopeJointNode(RopeBuild& b, const std::string& node, Joint joint) {
    Transform t;
    t.position = joint.pivot;
    const entt::entity e = b.scene.CreateEntity(node, t);
    b.scene.registry.emplace<Joint>(e, std::move(joint));
    b.rope.joints.push_back(e);
}

void MakePieces(RopeBuild& b) {
    const RopeDesc& desc = b.desc;
    const float h = b.piece;
    std::shared_ptr<Mesh> even, odd;
    if (desc.chain) {
        // The link's centre line reaches 0.6 a past each end of its piece, so neighbours overlap
        // and hook through each other. With radius 0.01 and h = 0.1, a is 0.015 and e is 0.059, an
        // overlap of 0.018.
        const float a = 1.5f * desc.radius, e = 0.6f * a + 0.5f * h;
        even = MakeChainLinkMesh(desc.radius, a, e, false);
        odd = MakeChainLinkMesh(desc.radius, a, e, true);
    } else {
        // The straight part is h long and the round caps extend one radius beyond it, covering the
        // gap where two pieces bend.
        even = odd = MakeCapsuleMesh(desc.radius, 0.5f * h);
    }
    const std::shared_ptr<Material> material = RopeMaterial(b.name, desc);
    const size_t n = b.points.size() - 1;
    for (size_t k = 0; k < n; ++k) {
        Transform t;
        // Both piece meshes are centred on their origin, unlike the RopeLine tube that starts at y
        // = 0, so the entity goes midway between its two points.
        t.position = 0.5f * (b.points[k] + b.points[k + 1]);
        t.rotation = TurnUpOnto(Direction(b.points[k], b.points[k + 1]));
        const entt::entity e = b.scene.CreateEntity(Numbered(b.name, ".%03lld", static_cast<long long>(k)), t);
        MeshRenderer renderer;
        renderer.parts.push_back(MeshPart{k % 2 ? odd : even, material});
        b.scene.registry.emplace<MeshRenderer>(e, std::move(renderer));
        PhysicsBody body;
        body.motion = BodyMotion::Dynamic;
        body.shape = BodyShape::Capsule;
        // desc.mass is per unit of length. The floor keeps very short or light pieces from a
        // near-zero mass: h = 0.1 at 0.05 would give 0.005 and becomes 0.01.
        body.mass = std::max(0.01f, h * desc.mass);
        body.friction = 0.8f;
        body.restitution = 0.0f;
        body.grabbable = true;
        body.nav_ignore = true;
        b.scene.registry.emplace<PhysicsBody>(e, body);
        b.rope.pieces.push_back(e);
    }
}

// Joins each piece to the next at the point they share, so n pieces get n - 1 links and a single
// piece gets none.
void MakeLinks(RopeBuild& b) {
    for (size_t k = 0; k + 1 < b.rope.pieces.size(); ++k) {
        const glm::vec3 d = Direction(b.points[k], b.points[k + 1]);
        Joint j = RopeJoint(JointKind::Cone, b.points[k + 1], b.path, static_cast<std::int32_t>(k));
        j.a = b.scene.NameOf(b.rope.pieces[k]);
        j.b = b.scene.NameOf(b.rope.pieces[k + 1]);
        j.body_a = b.rope.pieces[k];
        j.body_b = b.rope.pieces[k + 1];
        j.axis = d;
        // The helper axis must not be parallel to d, or the cross product vanishes and can't be
        // normalised. A steep d therefore uses X: for d = (0, 1, 0) the normal is (0, 0, -1).
        j.normal = glm::normalize(std::abs(d.y) < 0.9f ? glm::cross(d, glm::vec3(0, 1, 0)) : glm::cross(d, glm::vec3(1, 0, 0)));
        // Needs no normalising, since d and the normal are perpendicular unit vectors.
        j.up = glm::cross(d, j.normal);
        j.swing = b.desc.bend;
        j.twist = b.desc.chain ? 170.0f : 20.0f;
        j.break_force = b.desc.break_force;
        // Neighbouring pieces overlap at their joint by design, so contact between them would work
        // against the link.
        j.collide = false;
        j.solver_steps = kRopeSolverSteps;
        MakeRopeJointNode(b, Numbered(b.name, ".joint%03lld", static_cast<long long>(k)), std::move(j));
    }
}

// A tie of an end piece to its object, or to the world when pinned; whether one was made.
bool MakeRopeEndJoint(RopeBuild& b, entt::entity piece, const glm::vec3& at, const std::string& object, bool pin,
                      std::int32_t index, const char* suffix) {
    // With neither an object nor a pin the end hangs free. When both are given the joint carries
    // the object's name, so the object takes precedence over the world.
    if (object.empty() && !pin) return false;
    Joint j = RopeJoint(JointKind::Point, at, b.path, index);
    j.a = b.scene.NameOf(piece);
    j.body_a = piece;
    j.b = object;
    j.break_force = b.desc.break_force;
    j.solver_steps = kRopeSolverSteps;
    MakeRopeJointNode(b, b.name + suffix, std::move(j));
    return true;
}

// A limit of how far a body may be from the rope's start.
void MakeRopeReach(RopeBuild& b, entt::entity body, float reach, std::int32_t index) {
    // The pivot is the rope's start whatever the body, and j.b is the start object's name, empty
    // when the start is only pinned. Break force and solver steps are left at their defaults.
    Joint j = RopeJoint(JointKind::Distance, b.points.front(), b.path, index);
    j.a = b.scene.NameOf(body);
    j.body_a = body;
    j.b = b.desc.start;
    j.has_lin_limits = true;
    j.lin_min = 0.0f;
    j.lin_max = reach;
    j.collide = true;
    j.reach = true;
    MakeRopeJointNode(b, Numbered(b.name, ".reach%03lld", index), std::move(j));
}

void MakeReaches(RopeBuild& b) {
    const size_t n = b.rope.pieces.size();
    // Piece k has its centre (k + 0.5) pieces along the rope, and 2% slack is added. With pieces
    // of 0.5 the first may be 0.255 from the start and the fourth 1.785. A straight distance can't
    // exceed the length along the path, so the limits don't pull on the rope as it is laid out.
    for (size_t k = 0; k < n; ++k)
        MakeRopeReach(b, b.rope.pieces[k], (static_cast<float>(k) + 0.5f) * b.piece * 1.02f,
                      static_cast<std::int32_t>(k));
    if (b.desc.end.empty()) return;
    const entt::entity end = b.scene.FindEntity(b.desc.end);
    if (end == entt::null) return;
    // The fourth column of the world matrix is the object's position.
    const glm::vec3 where(b.scene.WorldMatrix(end)[3]);
    // The object's origin may lie away from the tie, so that offset is added to the rope's length:
    // 0.5 off a 4 m rope allows 4.59. Index n follows the pieces' 0 to n - 1.
    MakeRopeReach(b, end, (glm::distance(where, b.points.back()) + b.length) * 1.02f, static_cast<std::int32_t>(n));
}

} // namespace

// Returns the number of pieces, or 0 for a path that is rejected before any entity is made. The
// steps must run in this order: links need the pieces, and reaches need both the pieces and the
// outcome of the start tie.
std::size_t BuildRope(Scene& scene, entt::entity path, const RopeDesc& desc) {
    RopeBuild b{scene, path, desc, scene.NameOf(path), {}, 0.0f, 0.0f, {}};
    const std::vector<double> c = CumulativeLengths(desc.points);
    const double length = c.empty() ? 0.0 : c.back();
    // A path beyond float range has no length the engine can work with either.
    if (desc.points.size() < 2 || !std::isfinite(static_cast<float>(length)) || length < 1e-4) {
        Log(LogLevel::Warn, "Rope %s: its path has no length", b.name.c_str());
        return 0;
    }
    // Rounding up keeps pieces no longer than desc.segment: 2.5 at 0.4 is 6.25, so 7 pieces of
    // about 0.357. Only the cap at kMaxRopePieces can make them longer. The 0.01 floor prevents
    // division by zero or a negative segment.
    const double pieces = std::ceil(length / std::max(0.01, static_cast<double>(desc.segment)));
    // Clamped while still a double, because converting a value too large for size_t is undefined.
    const size_t n = static_cast<size_t>(std::clamp(pieces, 1.0, static_cast<double>(kMaxRopePieces)));
    const double h = length / static_cast<double>(n);
    b.length = static_cast<float>(length);
    b.piece = static_cast<float>(h);
    b.points = Resample(desc.points, c, n, h);

    MakePieces(b);
    MakeLinks(b);
    // A reference, so the joint count logged below includes ties and reaches added after this
    // line. It must be read before b.rope is moved from.
    const Rope& made = b.rope;
    // The tie indices sit either side of the links: for 7 pieces the links are 0 to 5, the start
    // tie is -1 and the end tie 6.
    const bool tied_start =
        MakeRopeEndJoint(b, made.pieces.front(), b.points.front(), desc.start, desc.pin_start, -1, ".start");
    MakeRopeEndJoint(b, made.pieces.back(), b.points.back(), desc.end, desc.pin_end, static_cast<std::int32_t>(n - 1),
                     ".end");
    // Reaches are measured from the start, so they only make sense when that end is held; a loose
    // start must be free to move away.
    if (tied_start) MakeReaches(b);

    Log(LogLevel::Info, "Rope %s: %zu %s of %.2f m (%.1f m), %zu joints", b.name.c_str(), n, desc.chain ? "links" : "pieces",
        h, length, made.joints.size());
    b.rope.length = b.length;
    b.rope.chain = desc.chain;
    scene.registry.emplace_or_replace<Rope>(path, std::move(b.rope));
    return n;
}

std::shared_ptr<Mesh> MakeCapsuleMesh(float r, float half) {
    constexpr int kRings = 10, kRing = 13;
    std::vector<Vertex> vertices;
    vertices.reserve(kRings * kRing);
    for (int k = 0; k < kRings; ++k) {
        // Five latitudes from -90 to 0 degrees, then five from 0 to 90. The equator comes twice,
        // as rings 4 and 5 at -half and +half, and the quads between those two form the straight
        // wall.
        const float phi = (k < 5 ? -90.0f + 22.5f * static_cast<float>(k) : 22.5f * static_cast<float>(k - 5)) * kPi / 180.0f;
        const float s = std::sin(phi);
        const float height = r * s + (k < 5 ? -half : half);
        const float ring = r * std::cos(phi);
        const float f = std::sqrt(std::max(0.0f, 1.0f - s * s));
        for (int l = 0; l < kRing; ++l) {
            const float theta = static_cast<float>(l) * kPi / 6.0f;
            Vertex v;
            v.position = glm::vec3(ring * std::cos(theta), height, ring * std::sin(theta));
            v.normal = glm::normalize(glm::vec3(f * std::cos(theta), s + 1e-6f, f * std::sin(theta)));
            // Runs from 0 at the lower pole to 1 at the upper, by height rather than by distance
            // over the surface.
            v.uv = glm::vec2(static_cast<float>(l) / 12.0f, (height + half + r) / (2.0f * half + 2.0f * r));
            vertices.push_back(v);
        }
    }
    std::vector<uint32_t> indices;
    for (uint32_t k = 0; k + 1 < kRings; ++k)
        for (uint32_t l = 0; l < 12; ++l) {
            const uint32_t c = kRing * k + l;
            // The rings at the poles shrink to almost a point, so one triangle of each quad there
            // has practically no area.
            indices.insert(indices.end(), {c, c + kRing, c + 1, c + 1, c + kRing, c + kRing + 1});
        }
    ComputeTangents(vertices, indices);
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

std::shared_ptr<Mesh> MakeChainLinkMesh(float u, float a, float e, bool turned) {
    constexpr int kSteps = 32, kSides = 8;
    // Half the length of the straight sides. It is 0 when e is not larger than a, and the link is
    // then a plain ring of radius a.
    const float d0 = std::max(0.0f, e - a);
    const float perimeter = 2.0f * kPi * a + 4.0f * d0;
    // A point of the stadium's centre line and its direction, at an arc position.
    auto centre_line = [&](float s, glm::vec3& point, glm::vec3& along) {
        // Marks where each stretch ends: right side upwards, top arc, left side downwards, bottom
        // arc. With a = 0.015 and e = 0.059, d0 is 0.044 and the perimeter about 0.27.
        const float up = 2.0f * d0, over = up + kPi * a, down = over + 2.0f * d0;
        if (s < up) {
            point = glm::vec3(a, -d0 + s, 0.0f);
            along = glm::vec3(0.0f, 1.0f, 0.0f);
        } else if (s < over) {
            const float t = (s - up) / a;
            point = glm::vec3(a * std::cos(t), d0 + a * std::sin(t), 0.0f);
            along = glm::vec3(-std::sin(t), std::cos(t), 0.0f);
        } else if (s < down) {
            point = glm::vec3(-a, d0 - (s - over), 0.0f);
            along = glm::vec3(0.0f, -1.0f, 0.0f);
        } else {
            const float t = kPi + (s - down) / a;
            point = glm::vec3(a * std::cos(t), -d0 + a * std::sin(t), 0.0f);
            along = glm::vec3(-std::sin(t), std::cos(t), 0.0f);
        }
    };
    std::vector<Vertex> vertices;
    vertices.reserve((kSteps + 1) * (kSides + 1));
    for (int i = 0; i <= kSteps; ++i) {
        glm::vec3 point, along;
        // The modulo puts the last ring exactly on the first, closing the loop without rounding
        // error, while its uv still uses i and reaches 1.
        centre_line(static_cast<float>(i % kSteps) / kSteps * perimeter, point, along);
        // The travel direction turned a quarter within the link's plane, which points away from
        // the link's middle; with side it spans the wire's round cross-section.
        const glm::vec3 out(along.y, -along.x, 0.0f), side(0.0f, 0.0f, 1.0f);
        for (int j = 0; j <= kSides; ++j) {
            const float phi = static_cast<float>(j) / kSides * 2.0f * kPi;
            glm::vec3 normal = std::cos(phi) * out + std::sin(phi) * side;
            glm::vec3 position = point + u * normal;
            // A quarter turn about Y, applied to position and normal alike, sets odd links at
            // right angles to even ones.
            if (turned) {
                position = glm::vec3(-position.z, position.y, position.x);
                normal = glm::vec3(-normal.z, normal.y, normal.x);
            }
            Vertex v;
            v.position = position;
            v.normal = normal;
            v.uv = glm::vec2(static_cast<float>(i) / kSteps, static_cast<float>(j) / kSides);
            vertices.push_back(v);
        }
    }
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < kSteps; ++i)
        for (uint32_t j = 0; j < kSides; ++j) {
            const uint32_t g = (kSides + 1) * i + j;
            indices.insert(indices.end(), {g, g + 1, g + kSides + 1, g + 1, g + kSides + 2, g + kSides + 1});
        }
    ComputeTangents(vertices, indices);
    return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

} // namespace kx
