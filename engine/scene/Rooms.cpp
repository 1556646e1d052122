// Rooms and portals: the per-scene record, its build from the level's marked objects, and what
// scripts add. The per-view walk is in RoomWalk.cpp.
#include "scene/Rooms.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <unordered_map>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <glm/vec4.hpp>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "render_data/Mesh.h"
#include "scene/NodeExtras.h"
#include "scene/RoomShapes.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

// Find and RoomRegistry::Current must use the same key, as both cast what they find under it to
// RoomCulling.
constexpr const char* kRoomsKey = "rooms";
constexpr float kLinkStep = 0.35f;   // how far either side of a portal its rooms are looked for
// A flat mesh has a half size of 0 on one axis, and a box matrix made from that would have no
// inverse.
constexpr float kMinHalfExtent = 0.01f;

struct RoomCandidate {
    std::string name;
    entt::entity entity{entt::null};
    std::string reverb = "room";
    float reverb_blend = 1.0f;
};

struct PortalCandidate {
    std::string name;
    entt::entity entity{entt::null};
};

// Both lists are gathered before any record is made, so that all the rooms exist by the time the
// first portal is linked.
struct Candidates {
    std::vector<RoomCandidate> rooms;
    std::vector<PortalCandidate> portals;
};

bool FiniteVec(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The whole custom-property text is only parsed when it names a room or a portal.
bool MentionsRoomOrPortal(const std::string& text) {
    // The quotes are part of the search, so text with only "room_reverb" doesn't match. A match
    // deeper in the text costs a parse and no more, since CollectObject looks at the top-level
    // keys.
    return text.find("\"room\"") != std::string::npos || text.find("\"portal\"") != std::string::npos;
}

// What scripts changed on the level's own rooms and portals (a portal shut, a room's reverb),
// by the object they were made from, so that a rebuild keeps it.
struct ScriptChanges {
    std::unordered_map<std::uint32_t, bool> open;
    std::unordered_map<std::uint32_t, std::pair<std::string, float>> reverb;
};

// A record with an entity came from the level, one without came from a script and stays. This
// renumbers rooms: level rooms 0 and 1 with script room 2 become script room 0 and, once added
// again, level rooms 1 and 2. Stored indices have to be worked out anew afterwards.
ScriptChanges DropLevelRecords(RoomCulling& r) {
    ScriptChanges kept;
    // The values must be saved before the erase below removes the records.
    for (const Room& room : r.rooms)
        if (room.entity != entt::null) kept.reverb[entt::to_integral(room.entity)] = {room.reverb, room.reverb_blend};
    for (const Portal& portal : r.portals)
        if (portal.entity != entt::null) kept.open[entt::to_integral(portal.entity)] = portal.open;
    std::erase_if(r.rooms, [](const Room& room) { return room.entity != entt::null; });
    std::erase_if(r.portals, [](const Portal& portal) { return portal.entity != entt::null; });
    return kept;
}

// The values from before the rebuild win over those just read from the object's properties,
// whether a script had changed them or not. An object that had no record before keeps what its
// properties say.
void RestoreScriptChanges(RoomCulling& r, const ScriptChanges& kept) {
    for (Room& room : r.rooms) {
        if (room.entity == entt::null) continue;
        const auto it = kept.reverb.find(entt::to_integral(room.entity));
        if (it == kept.reverb.end()) continue;
        room.reverb = it->second.first;
        room.reverb_blend = it->second.second;
    }
    for (Portal& portal : r.portals) {
        if (portal.entity == entt::null) continue;
        const auto it = kept.open.find(entt::to_integral(portal.entity));
        if (it != kept.open.end()) portal.open = it->second;
    }
}

void CollectObject(const Scene& scene, entt::entity e, const nlohmann::json& props, Candidates& out) {
    bool made_room = false;
    if (const auto room = props.find("room"); room != props.end() && !room->is_boolean()) {
        out.rooms.push_back({room->is_string() ? room->get<std::string>() : scene.NameOf(e), e});
        made_room = true;
    }
    if (made_room) {
        // The candidate just pushed is the last one. A reverb or blend of the wrong type is passed
        // over and leaves the default, "room" or 1.
        RoomCandidate& c = out.rooms.back();
        if (const auto reverb = props.find("room_reverb"); reverb != props.end() && reverb->is_string())
            c.reverb = reverb->get<std::string>();
        if (const auto blend = props.find("room_reverb_blend"); blend != props.end() && blend->is_number())
            c.reverb_blend = blend->get<float>();
    }
    // Any value but false marks a portal, and the name is always the object's own. One object can
    // be a room and a portal at once.
    if (const auto portal = props.find("portal");
        portal != props.end() && (!portal->is_boolean() || portal->get<bool>()))
        out.portals.push_back({scene.NameOf(e), e});
}

Candidates CollectCandidates(const Scene& scene) {
    Candidates out;
    const Registry& reg = scene.registry;
    const auto* templates = reg.find_storage<Template>();
    reg.view<CustomProps>().each([&](entt::entity e, const CustomProps& props) {
        // Templates are left out, so they make no rooms or portals themselves. The pointer is
        // tested first because it can be null.
        if (templates && templates->contains(e)) return;
        if (!MentionsRoomOrPortal(props.json)) return;
        // With exceptions turned off, malformed text gives a value that isn't an object, so the
        // line below skips it instead of the build throwing.
        const nlohmann::json parsed = nlohmann::json::parse(props.json, nullptr, false);
        if (!parsed.is_object()) return;
        CollectObject(scene, e, parsed, out);
    });
    return out;
}

// The object's world matrix times the matrix that maps the cube from -1 to 1 onto its meshes'
// bounds (the object's own cube without meshes).
glm::mat4 RoomBoxMatrix(const glm::mat4& world, const MeshRenderer* renderer) {
    glm::vec3 lo, hi;
    if (!renderer || !Rooms::MeshBounds(*renderer, lo, hi)) return world;
    // Bounds from 0 to 4 on x give a half size of 2 and a centre of 2, so -1 maps to 0 and 1 maps
    // to 4. The inverse of this matrix is what InsideBox tests against.
    const glm::vec3 half = glm::max((hi - lo) * 0.5f, glm::vec3(kMinHalfExtent));
    glm::mat4 local(1.0f);
    local[0][0] = half.x;
    local[1][1] = half.y;
    local[2][2] = half.z;
    local[3] = glm::vec4((lo + hi) * 0.5f, 1.0f);
    return world * local;
}

// The four corners of a portal object: its meshes' bounds with the thinnest axis dropped, through
// its world matrix. Without meshes it is the 2 x 2 square of the empty's own X-Y plane as Blender
// shows it: the exporter's Y-up turn makes Blender's local Y the node's -Z, so the square spans
// the node's X and -Z (its normal the node's +Y, Blender's +Z).
std::array<glm::vec3, 4> PortalCorners(const glm::mat4& world, const MeshRenderer* renderer) {
    glm::vec3 centre(0.0f), a(1.0f, 0.0f, 0.0f), b(0.0f, 0.0f, -1.0f);
    glm::vec3 lo, hi;
    if (renderer && Rooms::MeshBounds(*renderer, lo, hi)) {
        const glm::vec3 half = (hi - lo) * 0.5f;
        centre = (lo + hi) * 0.5f;
        // Picks the axis with the smallest half size; on a tie x goes before y and y before z.
        // Half sizes (2, 0.1, 3) drop y, so a runs along x and b along z.
        int dropped = 1;
        if (half.x <= half.y && half.x <= half.z) dropped = 0;
        else if (half.z < half.y) dropped = 2;
        const int first = dropped == 0 ? 1 : 0;
        const int second = dropped == 2 ? 1 : 2;
        a = glm::vec3(0.0f);
        b = glm::vec3(0.0f);
        a[first] = half[first];
        b[second] = half[second];
    }
    // The corners go round the edge in order. LinkPortal takes the normal from the sides 0 to 1
    // and 0 to 3, so another order would turn it or tilt the two sides it compares.
    const glm::vec3 local[4] = {centre - a - b, centre + a - b, centre + a + b, centre - a + b};
    std::array<glm::vec3, 4> corners;
    for (int i = 0; i < 4; ++i) corners[size_t(i)] = glm::vec3(world * glm::vec4(local[i], 1.0f));
    return corners;
}

// Level objects keep drawing nothing once they stand for a room or a portal.
void HideMarker(Scene& scene, entt::entity e) {
    if (MeshRenderer* renderer = scene.registry.try_get<MeshRenderer>(e)) renderer->visible = false;
}

void AddLevelRoom(Scene& scene, RoomCulling& r, const RoomCandidate& c) {
    const WorldTransform* t = scene.registry.try_get<WorldTransform>(c.entity);
    if (!t) return;
    if (r.rooms.size() >= kMaxRooms) {
        Log(LogLevel::Warn, "Rooms: room '%s' is past the %zu rooms a level holds; ignored", c.name.c_str(), kMaxRooms);
        return;
    }
    const glm::mat4 box = RoomBoxMatrix(t->world, scene.registry.try_get<MeshRenderer>(c.entity));
    const glm::mat4 to_box = glm::inverse(box);
    // Both matrices are tested because an object scaled to zero on an axis has a finite box whose
    // inverse isn't finite.
    if (!Rooms::FiniteMatrix(box) || !Rooms::FiniteMatrix(to_box)) {
        Log(LogLevel::Warn, "Rooms: room object '%s' has a box that isn't finite; ignored",
            scene.NameOf(c.entity).c_str());
        return;
    }
    Room room;
    room.name = c.name;
    room.to_box = to_box;
    // The last column is where the cube's centre lands: the middle of the meshes' bounds, which
    // needn't be the object's origin.
    room.center = glm::vec3(box[3]);
    room.entity = c.entity;
    room.reverb = c.reverb;
    room.reverb_blend = std::isfinite(c.reverb_blend) ? c.reverb_blend : 1.0f;
    r.rooms.push_back(std::move(room));
    // Comes last, so an object refused above keeps its renderer as it was.
    HideMarker(scene, c.entity);
}

void AddLevelPortal(Scene& scene, RoomCulling& r, const PortalCandidate& c) {
    const WorldTransform* t = scene.registry.try_get<WorldTransform>(c.entity);
    if (!t) return;
    if (r.portals.size() >= kMaxPortals) {
        Log(LogLevel::Warn, "Rooms: portal '%s' is past the %zu portals a level holds; ignored", c.name.c_str(),
            kMaxPortals);
        return;
    }
    Portal portal;
    portal.name = c.name;
    portal.corners = PortalCorners(t->world, scene.registry.try_get<MeshRenderer>(c.entity));
    if (!std::all_of(portal.corners.begin(), portal.corners.end(), FiniteVec)) {
        Log(LogLevel::Warn, "Rooms: portal object '%s' has corners that aren't finite; ignored", c.name.c_str());
        return;
    }
    portal.entity = c.entity;
    // Needs the level's rooms in place already, since linking looks them up by position.
    Rooms::LinkPortal(r, portal);
    HideMarker(scene, c.entity);
    // One side at -1 is fine and means the outside; only a portal with no room on both sides goes.
    // Its marker is hidden by then all the same.
    if (portal.front < 0 && portal.back < 0) {
        Log(LogLevel::Warn, "Rooms: portal '%s' has no room on either side; dropped", c.name.c_str());
        return;
    }
    r.portals.push_back(std::move(portal));
}

// Script portals survive a rebuild, but their front and back still hold the old room numbers. The
// level's portals were linked while they were added.
void RelinkScriptPortals(RoomCulling& r) {
    for (Portal& p : r.portals)
        if (p.entity == entt::null) Rooms::LinkPortal(r, p);
}

} // namespace

namespace Rooms {

bool MeshBounds(const MeshRenderer& renderer, glm::vec3& min, glm::vec3& max) {
    // Starts inside out, so the first mesh replaces both values. The outputs are overwritten even
    // when the result is false, so callers use them only on true.
    min = glm::vec3(1e30f);
    max = glm::vec3(-1e30f);
    bool any = false;
    for (const MeshPart& part : renderer.parts) {
        if (!part.mesh) continue;
        min = glm::min(min, part.mesh->bounds_min);
        max = glm::max(max, part.mesh->bounds_max);
        any = true;
    }
    return any && max.x >= min.x;
}

// The margin counts in half sizes of the box, not in world units: 1 is the box itself, and 1.05 on
// a half size of 4 reaches 0.2 further out.
bool InsideBox(const glm::mat4& to_box, const glm::vec3& point, float margin) {
    const glm::vec4 p = to_box * glm::vec4(point, 1.0f);
    return std::fabs(p.x) <= margin && std::fabs(p.y) <= margin && std::fabs(p.z) <= margin;
}

// Where rooms overlap, the one with the lower index wins, so the order of the list matters.
std::int32_t ActiveRoomAt(const RoomCulling& rooms, const glm::vec3& point, float margin) {
    for (std::size_t i = 0; i < rooms.rooms.size(); ++i) {
        const Room& room = rooms.rooms[i];
        if (room.active && InsideBox(room.to_box, point, margin)) return static_cast<std::int32_t>(i);
    }
    return -1;
}

void LinkPortal(const RoomCulling& rooms, Portal& p) {
    p.center = (p.corners[0] + p.corners[1] + p.corners[2] + p.corners[3]) * 0.25f;
    const glm::vec3 n = glm::cross(p.corners[1] - p.corners[0], p.corners[3] - p.corners[0]);
    const float length = glm::length(n);
    // The cross product's length is the area the two sides span; near zero there is no direction
    // to normalize, and dividing would give values that aren't finite.
    p.normal = length > 1e-12f && std::isfinite(length) ? n / length : glm::vec3(0.0f, 0.0f, 1.0f);
    p.reach = 0.0f;
    // The distance to the farthest corner, which the walk uses to tell whether the camera stands
    // in the doorway.
    for (const glm::vec3& c : p.corners) p.reach = std::max(p.reach, glm::distance(c, p.center));
    // The front is the side the normal points to. A room whose wall starts 0.2 from the portal's
    // centre is found by the 0.35 step; one that starts 0.5 away isn't, and that side counts as
    // the outside.
    p.front = ActiveRoomAt(rooms, p.center + kLinkStep * p.normal, 1.0f);
    p.back = ActiveRoomAt(rooms, p.center - kLinkStep * p.normal, 1.0f);
}

bool FiniteMatrix(const glm::mat4& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m[c][r])) return false;
    return true;
}

// The order matters: old values are saved as the level's records go, rooms come before portals,
// and script portals are linked last, against the finished room list.
void Build(Scene& scene, RoomCulling& r) {
    const ScriptChanges kept = DropLevelRecords(r);
    const Candidates candidates = CollectCandidates(scene);
    for (const RoomCandidate& c : candidates.rooms) AddLevelRoom(scene, r, c);
    for (const PortalCandidate& c : candidates.portals) AddLevelPortal(scene, r, c);
    RestoreScriptChanges(r, kept);
    RelinkScriptPortals(r);
    // The walk compares this number with the one it last indexed at and lists each room's portals
    // again when they differ.
    ++r.links;
    // A level without rooms says nothing: every level load and every streamed cell builds them.
    if (!r.rooms.empty() || !r.portals.empty())
        Log(LogLevel::Info, "Rooms: %zu rooms, %zu portals", r.rooms.size(), r.portals.size());
}

RoomCulling& Refresh(Scene& scene) {
    RoomCulling& r = RoomRegistry::Current(scene);
    // The number of objects with custom properties serves as the sign of a change. While it stays
    // the same, a call costs just this comparison, so the other functions can call Refresh first
    // each time.
    const std::size_t props = scene.registry.storage<CustomProps>().size();
    if (props != r.props_count) {
        r.props_count = props;
        Build(scene, r);
        r.membership_dirty = true;
    }
    return r;
}

int AddRoom(Scene& scene, const std::string& name, const glm::mat4& box) {
    // Any pending rebuild happens before the room is added, so the index returned fits the list as
    // it now stands.
    RoomCulling& r = Refresh(scene);
    const glm::mat4 to_box = glm::inverse(box);
    if (r.rooms.size() >= kMaxRooms || !FiniteMatrix(box) || !FiniteMatrix(to_box)) return -1;
    Room room;
    room.name = name;
    room.to_box = to_box;
    room.center = glm::vec3(box[3]);
    // The entity is left unset, which marks the room as a script's and keeps it through rebuilds.
    r.rooms.push_back(std::move(room));
    // A portal that led to the outside may now open into the new room, so all of them are linked
    // again.
    for (Portal& p : r.portals) LinkPortal(r, p);
    ++r.links;
    // Objects that haven't moved keep their stored rooms unless this is set.
    r.membership_dirty = true;
    return static_cast<int>(r.rooms.size()) - 1;
}

int AddPortal(Scene& scene, const std::string& name, const std::array<glm::vec3, 4>& corners) {
    RoomCulling& r = Refresh(scene);
    if (r.portals.size() >= kMaxPortals || !std::all_of(corners.begin(), corners.end(), FiniteVec)) return -1;
    Portal portal;
    portal.name = name;
    portal.corners = corners;
    // Unlike a level portal, one without a room on either side is kept: the walk won't pass it
    // while both sides are equal, and a later AddRoom links it again.
    LinkPortal(r, portal);
    r.portals.push_back(std::move(portal));
    ++r.links;
    r.membership_dirty = true;  // the walls around the opening now belong to both its sides
    return static_cast<int>(r.portals.size()) - 1;
}

std::int32_t RoomAt(const RoomCulling& rooms, const glm::vec3& point) { return ActiveRoomAt(rooms, point, 1.0f); }

// Never creates the record, so it works on a const scene and gives null until
// RoomRegistry::Current has been called for that scene.
const RoomCulling* Find(const Scene& scene) {
    const auto it = scene.system_caches.find(kRoomsKey);
    return it == scene.system_caches.end() ? nullptr : static_cast<const RoomCulling*>(it->second.get());
}

bool IsRoomVisible(const RoomCulling& rooms, int index) {
    return index >= 0 && index < int(rooms.rooms.size()) && rooms.rooms[size_t(index)].visible;
}

bool HidesMember(const RoomCulling& rooms, const RoomMember* member) {
    // Until a walk has finished, the visible flags mean nothing, so nothing is hidden.
    if (!rooms.active) return false;
    // An object in no room belongs to the outside and is drawn only when the walk got there.
    if (!member || member->room < 0) return !rooms.outside;
    // The object is in more rooms than its slots hold, so the ones listed can't prove it unseen.
    if (member->many) return false;
    bool room_seen = IsRoomVisible(rooms, member->room);
    // Stops at the first empty slot, which relies on SortRooms packing the used ones to the front.
    for (std::size_t i = 0; i < member->more.size() && member->more[i] >= 0 && !room_seen; ++i)
        room_seen = IsRoomVisible(rooms, member->more[i]);
    // A spanning object needs either its rooms or the outside in view: in room 2 with only the
    // outside seen it is drawn, while one wholly inside room 2 is hidden.
    if (member->spans) return !rooms.outside && !room_seen;
    return !room_seen;
}

} // namespace Rooms

namespace RoomRegistry {

RoomCulling& Current(Scene& scene) {
    std::shared_ptr<void>& slot = scene.system_caches[kRoomsKey];
    // A shared_ptr<void> taken from make_shared still remembers how to destroy a RoomCulling, so
    // the cache can drop it without knowing the type.
    if (!slot) slot = std::make_shared<RoomCulling>();
    return *static_cast<RoomCulling*>(slot.get());
}

} // namespace RoomRegistry

} // namespace kx
