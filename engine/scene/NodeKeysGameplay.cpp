// Gameplay roles from a node's keys: breakable objects, structures and anchoring fields;
// teleporters; behaviour-driven agents, animated characters, animation graphs, ragdolls and
// navigation agents; network replication.
#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "base/Axes.h"
#include "scene/Extras.h"
#include "scene/NodeKeys.h"
#include "scene/NodeKeysDetail.h"

namespace kx {
using namespace nodekeys;

namespace {

// A number read as a float whose default is an integer field, truncated toward zero and kept
// inside the integer range.
int32_t TruncatedInt(const json& x, const char* key, int32_t fallback) {
    const double v = std::trunc(double(ReadFloat(x, key, float(fallback))));
    if (!(v == v)) return fallback;
    return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// A Blender rotation (Z up) as an engine rotation (Y up): the quarter turn about X applied as
// a change of axes.
glm::quat ZUpToYUpRotation(const glm::quat& q) {
    const glm::quat r = glm::angleAxis(glm::radians(-90.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    return r * q * glm::inverse(r);
}

// A value given as JSON text or as a property group, as compact JSON text.
std::string JsonText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return CompactJson(value);
}

} // namespace

void ReadDestruction(Loader& loader, entt::entity e, const json& x) {
    Registry& reg = loader.scene->registry;
    if (ReadBool(x, "kx_breakable", false)) {
        Breakable b;
        b.strength = ReadFloat(x, "kx_break_strength", b.strength);
        b.lifetime = ReadFloat(x, "kx_break_lifetime", b.lifetime);
        reg.emplace<Breakable>(e, std::move(b));
    }
    if (ReadBool(x, "kx_piece", false)) {
        BreakablePiece p;
        p.level = TruncatedInt(x, "kx_level", p.level);
        reg.emplace<BreakablePiece>(e, std::move(p));
    }
    if (ReadBool(x, "kx_structure", false)) {
        Structure st;
        st.piece_strength = ReadFloat(x, "kx_piece_strength", st.piece_strength);
        st.link_strength = ReadFloat(x, "kx_link_strength", st.link_strength);
        st.overhang = TruncatedInt(x, "kx_overhang", st.overhang);
        st.span = TruncatedInt(x, "kx_span", st.span);
        st.anchored = ReadBool(x, "kx_anchored", st.anchored);
        reg.emplace<Structure>(e, std::move(st));
    }
    if (ReadBool(x, "kx_anchor_field", false)) {
        const float size = ReadFloat(x, "kx_field_size", 1.0f);
        reg.emplace<AnchorField>(e, AnchorField{glm::vec3(size)});
    }
}

void ReadTeleporter(Loader& loader, entt::entity e, const json& x) {
    if (!ReadBool(x, "kx_teleport", false)) return;
    Teleporter t;
    t.level = ReadString(x, "kx_teleport_level", "");
    t.target = t.level.empty() ? ReadString(x, "kx_teleport_target", "") : ReadString(x, "kx_teleport_spawn", "");
    const json* pos = Find(x, "kx_teleport_pos");
    if (pos && pos->is_array() && pos->size() == 3 && IsNumeric((*pos)[0]) && IsNumeric((*pos)[1]) &&
        IsNumeric((*pos)[2])) {
        t.position = ZUpToYUp(glm::vec3(AsFloat((*pos)[0]), AsFloat((*pos)[1]), AsFloat((*pos)[2])));
        // A point past a float's range is no point.
        t.has_position = std::isfinite(t.position.x) && std::isfinite(t.position.y) && std::isfinite(t.position.z);
        if (!t.has_position) t.position = glm::vec3(0.0f);
        const json* rot = Find(x, "kx_teleport_rot");
        if (rot && rot->is_array() && rot->size() == 4) {
            bool numeric = true;
            for (const json& n : *rot) numeric = numeric && IsNumeric(n);
            if (numeric) {
                const glm::quat q = ZUpToYUpRotation(
                    glm::quat(AsFloat((*rot)[0]), AsFloat((*rot)[1]), AsFloat((*rot)[2]), AsFloat((*rot)[3])));
                const float len = glm::length(q);
                t.rotation = (len > 0.0f && std::isfinite(len)) ? q / len : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
            }
        }
    }
    t.keep = ReadBool(x, "kx_teleport_keep", t.keep);
    t.objects = ReadBool(x, "kx_teleport_objects", t.objects);
    const float cooldown = ReadFloat(x, "kx_teleport_cooldown", t.cooldown);
    t.cooldown = std::isfinite(cooldown) ? std::max(0.0f, cooldown) : 0.5f;
    loader.scene->registry.emplace<Teleporter>(e, std::move(t));
}

void ReadAgentsAndAnimation(Loader& loader, entt::entity e, const std::string& nodeName, const json& x) {
    Registry& reg = loader.scene->registry;

    // Behaviour graph.
    if (HasKey(x, "kx_behaviour")) {
        BehaviourSource b;
        b.graph = ReadString(x, "kx_behaviour", "");
        b.team = ReadString(x, "kx_behaviour_team", "");
        b.blackboard = ReadString(x, "kx_behaviour_blackboard", "");
        if (!b.graph.empty()) reg.emplace_or_replace<BehaviourSource>(e, std::move(b));
    }

    // Character animation.
    if (HasKey(x, "kx_anim_idle") || HasKey(x, "kx_anim_walk")) {
        CharacterAnimation a;
        a.idle = ReadString(x, "kx_anim_idle", "");
        a.walk = ReadString(x, "kx_anim_walk", "");
        a.run = ReadString(x, "kx_anim_run", "");
        a.jump = ReadString(x, "kx_anim_jump", "");
        a.walk_speed = ReadFloat(x, "kx_anim_walk_speed", a.walk_speed);
        if (const json* bands = Find(x, "kx_anim_bands")) {
            const json list = bands->is_string() ? json::parse(bands->get<std::string>(), nullptr, false) : *bands;
            if (list.is_array())
                for (const json& band : list)
                    if (band.is_array() && band.size() >= 2 && band[0].is_string() && IsNumber(band[1]))
                        a.bands.push_back({band[0].get<std::string>(), std::max(0.1f, band[1].get<float>())});
        }
        a.run_speed = ReadFloat(x, "kx_anim_run_speed", a.run_speed);
        reg.emplace<CharacterAnimation>(e, std::move(a));
    }

    // Replication: asked for, or a vehicle a player or the AI drives.
    const Vehicle* vehicle = reg.try_get<Vehicle>(e);
    if (ReadBool(x, "kx_replicate", false) || (vehicle && (vehicle->drivable || vehicle->ai))) {
        Replicated r;
        r.id = std::max(0, ReadInt(x, "kx_net_id", 0));
        r.source = nodeName;
        reg.emplace<Replicated>(e, std::move(r));
    }

    // Animation graph and ragdoll, given as JSON text or as a property group.
    if (const json* graph = Find(x, "kx_anim_graph")) {
        AnimGraph g;
        g.text = JsonText(*graph);
        reg.emplace_or_replace<AnimGraph>(e, std::move(g));
    }
    if (const json* ragdoll = Find(x, "kx_ragdoll")) {
        RagdollRig r;
        r.text = JsonText(*ragdoll);
        reg.emplace_or_replace<RagdollRig>(e, std::move(r));
    }

    // Navigation agent.
    if (ReadBool(x, "kx_ai_agent", false)) {
        NavAgent n;
        n.speed = ReadFloat(x, "kx_ai_speed", n.speed);
        n.radius = ReadFloat(x, "kx_ai_radius", n.radius);
        n.height = ReadFloat(x, "kx_ai_height", n.height);
        reg.emplace<NavAgent>(e, std::move(n));
    }
}

} // namespace kx
