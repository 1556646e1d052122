// Cloth, hair, joint and rope records from a node's kx_cloth_, kx_hair_, kx_joint and kx_rope_
// keys. The physics world simulates what these readers fill.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Axes.h"
#include "base/Log.h"
#include "scene/Extras.h"
#include "scene/NodeKeys.h"
#include "scene/NodeKeysDetail.h"

namespace kx {
using namespace nodekeys;

namespace {

// The numbers of an array key; false (and nothing read) when the key is absent, not an array,
// or holds an element that is neither a number nor a boolean: such a key counts as missing.
bool NumberList(const json& extras, const char* key, std::vector<float>& out) {
    out.clear();
    const json* v = Find(extras, key);
    if (!v || !v->is_array()) return false;
    for (const json& e : *v) {
        if (!IsNumeric(e)) {
            // Drops what was read before the bad element, so [1, 2, "a"] yields nothing rather
            // than 1 and 2.
            out.clear();
            return false;
        }
        out.push_back(AsFloat(e));
    }
    // An empty array also ends here: the result is true with no numbers, so callers must still
    // check the length.
    return true;
}

struct JointKindName {
    const char* name;
    JointKind kind;
};
// ReadJoint compares these names exactly, case included. A kind must be listed here before a node
// can ask for it.
constexpr JointKindName kJointKinds[] = {
    {"fixed", JointKind::Fixed}, {"point", JointKind::Point},     {"hinge", JointKind::Hinge},
    {"slider", JointKind::Slider}, {"piston", JointKind::Piston}, {"cone", JointKind::Cone},
    {"generic", JointKind::Generic}, {"motor", JointKind::Motor}, {"distance", JointKind::Distance}};

} // namespace

// One table of callbacks shared by the whole program, created on the first call. ReadRope tests
// build_rope before it calls it, so while that callback is unset rope keys have no effect.
NodeKeyServices& GetNodeKeyServices() {
    static NodeKeyServices services;
    return services;
}

// Writes the outputs only when the key holds exactly two numeric elements. Otherwise they keep
// what the caller put there, which is how ReadJoint's defaults survive a missing or malformed key.
// The pair is stored in the order written.
bool ReadLimitPair(const json& extras, const char* key, bool& has, float& low, float& high) {
    const json* v = Find(extras, key);
    if (!v || !v->is_array() || v->size() != 2 || !IsNumeric((*v)[0]) || !IsNumeric((*v)[1])) return false;
    has = true;
    low = AsFloat((*v)[0]);
    high = AsFloat((*v)[1]);
    return true;
}

// Starts from the defaults of Cloth and passes each one as the fallback of its key; wind falls
// back to zero instead. The limits apply to the result, whether it came from the key or from the
// default. An earlier cloth on the entity is replaced.
void ReadCloth(Loader& loader, entt::entity e, const json& x) {
    Cloth c;
    c.stiffness = std::clamp(ReadFloat(x, "kx_cloth_stiffness", c.stiffness), 0.0f, 1.0f);
    c.bend = std::clamp(ReadFloat(x, "kx_cloth_bend", c.bend), 0.0f, 1.0f);
    c.damping = std::max(0.0f, ReadFloat(x, "kx_cloth_damping", c.damping));
    c.friction = std::max(0.0f, ReadFloat(x, "kx_cloth_friction", c.friction));
    c.gravity = ReadFloat(x, "kx_cloth_gravity", c.gravity);
    c.thickness = std::max(0.0f, ReadFloat(x, "kx_cloth_thickness", c.thickness));
    c.pin_reach = std::max(0.0f, ReadFloat(x, "kx_cloth_pin_reach", c.pin_reach));
    // Density and iterations have floors above zero: a density of 0 becomes 0.01, and 0 iterations
    // become 1.
    c.density = std::max(0.01f, ReadFloat(x, "kx_cloth_density", c.density));
    c.iterations = std::clamp(ReadInt(x, "kx_cloth_iterations", c.iterations), 1, 50);
    // The file's vectors have Z up, so the wind is turned into Y-up axes here, as the pin
    // positions are below.
    c.wind = ZUpToYUp(ReadVec3(x, "kx_cloth_wind", glm::vec3(0.0f)));
    c.gusts = std::clamp(ReadFloat(x, "kx_cloth_gusts", c.gusts), 0.0f, 1.0f);
    std::vector<float> pins;
    // Each pin takes four numbers: a position, which is converted to Y-up, and one more that is
    // stored as written. The loop stops at the last full group, so nine numbers give two pins and
    // the ninth is ignored.
    if (NumberList(x, "kx_cloth_pins", pins))
        for (size_t i = 0; i + 4 <= pins.size(); i += 4)
            c.pins.push_back({ZUpToYUp(glm::vec3(pins[i], pins[i + 1], pins[i + 2])), pins[i + 3]});
    loader.scene->registry.emplace_or_replace<Cloth>(e, std::move(c));
}

// Builds the groom in a local and stores it only at the end, so the entity is left untouched when
// the points can't be decoded or no count is accepted.
void ReadHair(Loader& loader, entt::entity e, const json& x) {
    Scene& s = *loader.scene;
    std::vector<uint8_t> bytes;
    if (!DecodeBase64(ReadString(x, "kx_hair_points", ""), bytes) || bytes.empty()) {
        Log(LogLevel::Warn, "%s: its hair's points can't be read", NameOf(s, e).c_str());
        return;
    }
    HairGroom h;
    // A point is three 4-byte floats, 12 bytes in all, and a remainder is dropped: 30 bytes give
    // two points.
    const size_t triples = bytes.size() / 12;
    h.points.reserve(triples);
    for (size_t i = 0; i < triples; ++i) {
        float f[3];
        for (int k = 0; k < 3; ++k) {
            const uint8_t* b = bytes.data() + i * 12 + size_t(k) * 4;
            // The bits are put together from little-endian bytes by shifting, so the result
            // doesn't depend on the machine's byte order. The memcpy then moves them into the
            // float without breaking the aliasing rules.
            const uint32_t u = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
            std::memcpy(&f[k], &u, sizeof u);
        }
        h.points.push_back(ZUpToYUp(glm::vec3(f[0], f[1], f[2])));
    }

    if (const json* counts = Find(x, "kx_hair_counts"); counts && counts->is_array()) {
        uint64_t total = 0;
        for (const json& c : *counts) {
            // A negative, floating-point or non-numeric count stays 0 and is still stored, so the
            // counts after it keep their positions in the list.
            uint64_t n = 0;
            if (c.is_number_unsigned()) n = c.get<uint64_t>();
            else if (c.is_number_integer() && c.get<int64_t>() >= 0) n = static_cast<uint64_t>(c.get<int64_t>());
            // Together the counts may not exceed the points. With 10 points and counts [4, 4, 4],
            // the first two are kept; the third is more than the 2 points left and ends the loop,
            // so later counts are dropped even if they would fit.
            if (n > h.points.size() - total) break;  // (no overflow: total <= points)
            total += n;
            h.counts.push_back(static_cast<uint32_t>(n));
        }
    }
    if (h.counts.empty()) return;

    h.bone = ReadString(x, "kx_hair_bone", "");
    h.width = std::max(0.00001f, ReadFloat(x, "kx_hair_width", h.width));
    h.tip = std::clamp(ReadFloat(x, "kx_hair_tip", h.tip), 0.0f, 1.0f);
    h.color = ReadVec3(x, "kx_hair_color", h.color);
    h.roughness = std::clamp(ReadFloat(x, "kx_hair_roughness", h.roughness), 0.0f, 1.0f);
    h.stiffness = std::clamp(ReadFloat(x, "kx_hair_stiffness", h.stiffness), 0.0f, 1.0f);
    h.damping = std::max(0.0f, ReadFloat(x, "kx_hair_damping", h.damping));
    h.gravity = ReadFloat(x, "kx_hair_gravity", h.gravity);
    h.simulated = std::clamp(ReadFloat(x, "kx_hair_simulated", h.simulated), 0.01f, 1.0f);
    h.collide = ReadBool(x, "kx_hair_collide", h.collide);
    h.skinned = ReadBool(x, "kx_hair_skinned", h.skinned);
    h.textured = ReadBool(x, "kx_hair_textured", h.textured);
    h.wind = std::max(0.0f, ReadFloat(x, "kx_hair_wind", h.wind));
    h.cpu_strands = std::max(0, ReadInt(x, "kx_hair_cpu_strands", h.cpu_strands));
    h.skin_follow = std::clamp(ReadFloat(x, "kx_hair_skin_follow", h.skin_follow), 0.0f, 1.0f);
    h.hold = std::clamp(ReadFloat(x, "kx_hair_hold", h.hold), 0.0f, 1.0f);
    if (const json* lod = Find(x, "kx_hair_lod");
        lod && lod->is_array() && lod->size() == 2 && IsNumber((*lod)[0]) && IsNumber((*lod)[1])) {
        h.lod_near = std::max(0.0f, (*lod)[0].get<float>());
        const float far = (*lod)[1].get<float>();
        // A far value of zero or less is replaced by a huge one, so [5, 0] gives 5 and 1e9 instead
        // of a range that ends before it starts.
        h.lod_far = far > 0.0f ? far : 1e9f;
    }
    s.registry.emplace_or_replace<HairGroom>(e, std::move(h));
}

// Matches the kind first, so an unknown one is logged and adds no component. The remaining keys
// then overwrite the defaults of Joint one by one.
void ReadJoint(Loader& loader, entt::entity e, const json& x) {
    Scene& s = *loader.scene;
    const std::string kindName = ReadString(x, "kx_joint", "point");
    const JointKindName* known = nullptr;
    for (const JointKindName& k : kJointKinds)
        if (kindName == k.name) known = &k;
    if (!known) {
        Log(LogLevel::Warn, "%s: no joint type %s", NameOf(s, e).c_str(), kindName.c_str());
        return;
    }
    Joint j;
    j.kind = known->kind;
    j.a = ReadString(x, "kx_joint_a", "");
    j.b = ReadString(x, "kx_joint_b", "");
    // A joint with a single name holds it in a: an empty a and a b of "door" become a "door" and
    // an empty b.
    if (j.a.empty()) std::swap(j.a, j.b);
    ReadLimitPair(x, "kx_joint_ang", j.has_ang_limits, j.ang_min, j.ang_max);
    ReadLimitPair(x, "kx_joint_lin", j.has_lin_limits, j.lin_min, j.lin_max);
    // These vectors keep the axes they are written in; unlike the cloth's wind, they don't pass
    // through ZUpToYUp.
    j.lin_lo = ReadVec3(x, "kx_joint_lin_lo", j.lin_lo);
    j.lin_hi = ReadVec3(x, "kx_joint_lin_hi", j.lin_hi);
    j.ang_lo = ReadVec3(x, "kx_joint_ang_lo", j.ang_lo);
    j.ang_hi = ReadVec3(x, "kx_joint_ang_hi", j.ang_hi);
    j.spring_k = ReadVec3(x, "kx_joint_spring_k", j.spring_k);
    j.spring_d = ReadVec3(x, "kx_joint_spring_d", j.spring_d);
    j.swing = ReadFloat(x, "kx_joint_swing", j.swing);
    j.twist = ReadFloat(x, "kx_joint_twist", j.twist);
    j.motor = ReadFloat(x, "kx_joint_motor", j.motor);
    j.motor_max = std::max(0.0f, ReadFloat(x, "kx_joint_motor_max", j.motor_max));
    j.break_force = std::max(0.0f, ReadFloat(x, "kx_joint_break", j.break_force));
    j.collide = ReadBool(x, "kx_joint_collide", j.collide);
    j.enabled = ReadBool(x, "kx_joint_enabled", j.enabled);
    s.registry.emplace_or_replace<Joint>(e, std::move(j));
}

// Adds no component itself: it fills a description and hands it to the build_rope callback. The
// description ends with this function, so the callback must not keep a pointer to it.
void ReadRope(Loader& loader, entt::entity e, const json& x) {
    Scene& s = *loader.scene;
    RopeDesc r;
    std::vector<float> points;
    // Three numbers make a point and leftovers are dropped, so seven numbers give two points.
    if (NumberList(x, "kx_rope_points", points))
        for (size_t i = 0; i + 3 <= points.size(); i += 3)
            r.points.push_back(ZUpToYUp(glm::vec3(points[i], points[i + 1], points[i + 2])));
    r.chain = ReadString(x, "kx_rope_style", "rope") == "chain";
    r.radius = std::max(0.002f, ReadFloat(x, "kx_rope_radius", r.radius));
    r.segment = std::max(0.01f, ReadFloat(x, "kx_rope_segment", r.segment));
    r.mass = std::max(0.001f, ReadFloat(x, "kx_rope_mass", r.mass));
    // A bend of 0 becomes 1 and one of 180 becomes 170.
    r.bend = std::clamp(ReadFloat(x, "kx_rope_bend", r.bend), 1.0f, 170.0f);
    r.start = ReadString(x, "kx_rope_start", "");
    r.end = ReadString(x, "kx_rope_end", "");
    r.pin_start = ReadBool(x, "kx_rope_pin_start", r.pin_start);
    r.pin_end = ReadBool(x, "kx_rope_pin_end", r.pin_end);
    r.break_force = std::max(0.0f, ReadFloat(x, "kx_rope_break", r.break_force));
    r.color = ReadVec3(x, "kx_rope_color", r.color);

    // The builder measures the path, refuses one without a finite length and caps the pieces.
    const NodeKeyServices& services = GetNodeKeyServices();
    if (services.build_rope) services.build_rope(s, e, r);
}

} // namespace kx
