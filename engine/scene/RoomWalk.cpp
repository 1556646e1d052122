// The rooms' per-view step: room activity with the streamed cells, which room each drawable
// object is in, and the walk from the camera's room through the open portals it sees.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_set>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

#include "scene/Camera.h"
#include "scene/RoomShapes.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"
#include "scene/components/Transform.h"

namespace kx {

namespace {

constexpr float kMemberMargin = 1.05f;   // an object wholly inside a room, with a little slack
constexpr float kBoxWidening = 0.6f;     // what a room's world box grows by for objects across rooms
constexpr float kPortalReach = 0.35f;    // how near a portal's centre an object's box comes to hold it
constexpr float kWrongSide = 0.3f;       // how far behind a portal the camera may stand and see through
constexpr float kDoorway = 0.4f;         // standing in the doorway sees through it whole
constexpr float kBehindW = 0.001f;       // a corner with clip w at most this is behind the camera

struct ScreenRect {
    float x0 = -1.0f, y0 = -1.0f, x1 = 1.0f, y1 = 1.0f;
};

// ---- room activity

std::string CellNameOf(const std::string& room) {
    std::string name = "room_" + room;
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 128) && c != '_') c = '_';
    }
    return name;
}

// The cell file's path without its extension (".glb" and ".gltf" alike).
std::string_view WithoutExtension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.find_last_of("/\\");
    return dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ? path
                                                                                           : path.substr(0, dot);
}

bool LevelHasCell(const Scene& scene, const std::string& cell) {
    for (const StreamCell& c : scene.environment.stream_cells) {
        const std::string_view stem = WithoutExtension(c.file);
        if (stem.size() >= cell.size() && stem.substr(stem.size() - cell.size()) == cell) return true;
    }
    return false;
}

std::unordered_set<std::string> LoadedCellRoots(Scene& scene) {
    std::unordered_set<std::string> names;
    scene.registry.view<StreamCellRoot, NameComponent>().each(
        [&](entt::entity, const StreamCellRoot&, const NameComponent& n) { names.insert(n.name); });
    return names;
}

// A room of a streamed cell takes part only while that cell is loaded.
void ComputeRoomActivity(Scene& scene, RoomCulling& r) {
    const std::unordered_set<std::string> roots = LoadedCellRoots(scene);
    for (Room& room : r.rooms) {
        const std::string cell = CellNameOf(room.name);
        const bool active = !LevelHasCell(scene, cell) || roots.count("Cell " + cell) > 0;
        if (active != room.active) r.membership_dirty = true;
        room.active = active;
    }
}

// ---- membership

struct WorldBox {
    glm::vec3 min{0.0f}, max{0.0f};
};

bool Overlaps(const WorldBox& a, const WorldBox& b) {
    return a.min.x <= b.max.x && b.min.x <= a.max.x && a.min.y <= b.max.y && b.min.y <= a.max.y &&
           a.min.z <= b.max.z && b.min.z <= a.max.z;
}

WorldBox CornersBox(const std::array<glm::vec3, 8>& corners) {
    WorldBox box{corners[0], corners[0]};
    for (const glm::vec3& c : corners) {
        box.min = glm::min(box.min, c);
        box.max = glm::max(box.max, c);
    }
    return box;
}

std::array<glm::vec3, 8> BoxCorners(const glm::mat4& m, const glm::vec3& lo, const glm::vec3& hi) {
    std::array<glm::vec3, 8> out;
    for (int i = 0; i < 8; ++i) {
        const glm::vec3 p((i & 1) ? hi.x : lo.x, (i & 2) ? hi.y : lo.y, (i & 4) ? hi.z : lo.z);
        out[size_t(i)] = glm::vec3(m * glm::vec4(p, 1.0f));
    }
    return out;
}

// The rooms an object is in, gathered in index order: the first becomes its `room`, the rest
// its `more` (past what it holds, the object is never hidden by rooms).
void AddRoomTo(RoomMember& m, std::int32_t room) {
    if (room < 0 || room == m.room) return;
    if (m.room < 0) {
        m.room = static_cast<std::int16_t>(room);
        return;
    }
    for (std::int16_t& slot : m.more) {
        if (slot == room) return;
        if (slot < 0) {
            slot = static_cast<std::int16_t>(room);
            return;
        }
    }
    m.many = true;
}

// Keeps the member's rooms in index order, so `room` is the lowest.
void SortRooms(RoomMember& m) {
    std::array<std::int16_t, RoomMember::kMoreRooms + 1> all;
    std::size_t n = 0;
    if (m.room >= 0) all[n++] = m.room;
    for (std::int16_t r : m.more)
        if (r >= 0) all[n++] = r;
    for (std::size_t i = 1; i < n; ++i)  // a handful at most
        for (std::size_t j = i; j > 0 && all[j - 1] > all[j]; --j) std::swap(all[j - 1], all[j]);
    m.room = n > 0 ? all[0] : std::int16_t(-1);
    m.more.fill(-1);
    for (std::size_t i = 1; i < n; ++i) m.more[i - 1] = all[i];
}

// Finds each drawable object's rooms: every room that holds it whole, else every room whose
// widened box it overlaps (spanning); and an object that holds a portal's centre (the wall a
// doorway is cut in, the door in it) is in the rooms on both sides of that portal. The rooms'
// widened world boxes are made once, when the first object that needs them comes.
class MembershipRefresh {
public:
    explicit MembershipRefresh(const RoomCulling& rooms) : rooms_(rooms) {}

    RoomMember Compute(const WorldTransform& t, const MeshRenderer& renderer) {
        RoomMember m;
        m.stamp = t.changed_pass;
        glm::vec3 lo, hi;
        if (!Rooms::MeshBounds(renderer, lo, hi)) {
            m.room = static_cast<std::int16_t>(Rooms::RoomAt(rooms_, glm::vec3(t.world[3])));
            return m;
        }
        const std::array<glm::vec3, 8> corners = BoxCorners(t.world, lo, hi);
        const WorldBox object = CornersBox(corners);
        AddWhollyInside(corners, m);
        if (m.room < 0) {
            AddOverlapping(object, m);
            m.spans = m.room >= 0;
        }
        if (m.room >= 0) AddPortalSides(object, m);
        SortRooms(m);
        return m;
    }

private:
    void AddWhollyInside(const std::array<glm::vec3, 8>& corners, RoomMember& m) const {
        for (std::size_t i = 0; i < rooms_.rooms.size(); ++i) {
            const glm::mat4& to_box = rooms_.rooms[i].to_box;
            if (std::all_of(corners.begin(), corners.end(),
                            [&](const glm::vec3& c) { return Rooms::InsideBox(to_box, c, kMemberMargin); }))
                AddRoomTo(m, static_cast<std::int32_t>(i));
        }
    }

    // Every room the object reaches into; one that it only touches through the widening (the
    // roof of the next room, resting on the shared wall) takes it only when no room is reached.
    void AddOverlapping(const WorldBox& object, RoomMember& m) {
        if (widened_.empty()) WidenRoomBoxes();
        std::int32_t first_touched = -1;
        for (std::size_t i = 0; i < widened_.size(); ++i) {
            if (!Overlaps(widened_[i], object)) continue;
            if (first_touched < 0) first_touched = static_cast<std::int32_t>(i);
            if (ReachesInto(widened_[i], object)) AddRoomTo(m, static_cast<std::int32_t>(i));
        }
        if (m.room < 0) AddRoomTo(m, first_touched);
    }

    // On every axis the object is within the widened box, or goes further into it than the widening.
    static bool ReachesInto(const WorldBox& room, const WorldBox& object) {
        for (int a = 0; a < 3; ++a) {
            const float overlap = std::min(room.max[a], object.max[a]) - std::max(room.min[a], object.min[a]);
            if (overlap <= kBoxWidening + 1e-3f && overlap < object.max[a] - object.min[a] - 1e-4f) return false;
        }
        return true;
    }

    // A portal to the outside makes the object spanning: it is drawn whenever the outside is seen.
    void AddPortalSides(const WorldBox& object, RoomMember& m) const {
        WorldBox near = object;
        near.min -= glm::vec3(kPortalReach);
        near.max += glm::vec3(kPortalReach);
        for (const Portal& p : rooms_.portals) {
            if (!Overlaps(near, WorldBox{p.center, p.center})) continue;
            if (p.front != m.room && p.back != m.room && !Holds(m, p.front) && !Holds(m, p.back)) continue;
            for (const std::int32_t side : {p.front, p.back}) {
                if (side < 0) m.spans = true;
                else AddRoomTo(m, side);
            }
        }
    }

    static bool Holds(const RoomMember& m, std::int32_t room) {
        return room >= 0 && std::find(m.more.begin(), m.more.end(), room) != m.more.end();
    }

    void WidenRoomBoxes() {
        widened_.reserve(rooms_.rooms.size());
        for (const Room& room : rooms_.rooms) {
            WorldBox box = CornersBox(BoxCorners(glm::inverse(room.to_box), glm::vec3(-1.0f), glm::vec3(1.0f)));
            box.min -= glm::vec3(kBoxWidening);
            box.max += glm::vec3(kBoxWidening);
            widened_.push_back(box);
        }
    }

    const RoomCulling& rooms_;
    std::vector<WorldBox> widened_;
};

void RefreshMembership(Scene& scene, RoomCulling& r) {
    Registry& reg = scene.registry;
    MembershipRefresh refresh(r);
    auto& members = reg.storage<RoomMember>();
    const bool dirty = r.membership_dirty;
    reg.view<WorldTransform, MeshRenderer>().each([&](entt::entity e, const WorldTransform& t, const MeshRenderer& mr) {
        RoomMember* m = members.try_get(e);
        if (m && m->stamp == t.changed_pass && !dirty) return;
        const RoomMember computed = refresh.Compute(t, mr);
        if (m) *m = computed;
        else reg.emplace<RoomMember>(e, computed);
    });
    r.membership_dirty = false;
}

// ---- the walk

// The portal's rectangle on screen in normalized device coordinates; false when it lies wholly
// behind the camera.
bool ProjectPortal(const Portal& p, const glm::mat4& view_proj, const glm::vec3& eye, ScreenRect& out) {
    const float s = glm::dot(eye - p.center, p.normal);
    if (std::fabs(s) < kDoorway && glm::distance(p.center, eye - s * p.normal) < p.reach + kDoorway) {
        out = ScreenRect{};
        return true;
    }
    int behind = 0;
    ScreenRect r{1e30f, 1e30f, -1e30f, -1e30f};
    for (const glm::vec3& c : p.corners) {
        const glm::vec4 clip = view_proj * glm::vec4(c, 1.0f);
        if (clip.w <= kBehindW) {
            ++behind;
            continue;
        }
        const float x = clip.x / clip.w, y = clip.y / clip.w;
        r.x0 = std::min(r.x0, x);
        r.y0 = std::min(r.y0, y);
        r.x1 = std::max(r.x1, x);
        r.y1 = std::max(r.y1, y);
    }
    if (behind == 4) return false;
    out = behind > 0 ? ScreenRect{} : r;
    return true;
}

// Walks from the camera's room through the open portals it sees, narrowing the view to each
// portal's rectangle. A portal is passed at most once a walk and chains end at kMaxPortalDepth.
class PortalWalk {
public:
    PortalWalk(RoomCulling& rooms, const glm::mat4& view_proj, const glm::vec3& eye)
        : r_(rooms), view_proj_(view_proj), eye_(eye), walk_(rooms.updates + 1) {
        IndexPortalsByRoom();
    }

    void Visit(std::int32_t room, const ScreenRect& rect, int depth) {
        if (room < 0) r_.outside = true;
        else r_.rooms[size_t(room)].visible = true;
        if (depth >= kMaxPortalDepth) return;
        const std::size_t slot = size_t(room + 1);
        for (std::uint32_t k = r_.walk_first[slot]; k < r_.walk_first[slot + 1]; ++k) {
            Portal& p = r_.portals[r_.walk_portals[k]];
            ScreenRect through;
            if (!Passable(p, room, rect, through)) continue;
            p.stamp = walk_;
            ++r_.portals_seen;
            Visit(p.front == room ? p.back : p.front, through, depth + 1);
        }
    }

private:
    bool Passable(const Portal& p, std::int32_t from, const ScreenRect& rect, ScreenRect& through) const {
        if (!p.open || p.front == p.back || p.stamp == walk_) return false;
        const bool from_front = p.front == from;
        const std::int32_t far = from_front ? p.back : p.front;
        if (far >= 0 && !r_.rooms[size_t(far)].active) return false;
        const float s = glm::dot(eye_ - p.center, p.normal);
        if (from_front ? s < -kWrongSide : s > kWrongSide) return false;
        ScreenRect seen;
        if (!ProjectPortal(p, view_proj_, eye_, seen)) return false;
        through = {std::max(seen.x0, rect.x0), std::max(seen.y0, rect.y0), std::min(seen.x1, rect.x1),
                   std::min(seen.y1, rect.y1)};
        return through.x0 < through.x1 && through.y0 < through.y1;
    }

    // Each side's portals in list order (slot 0 is the outside), so a room looks only at its own.
    void IndexPortalsByRoom() {
        const std::size_t slots = r_.rooms.size() + 1;
        if (r_.walk_links == r_.links && r_.walk_first.size() == slots + 1) return;
        r_.walk_links = r_.links;
        std::vector<std::uint32_t>& first = r_.walk_first;
        first.assign(slots + 1, 0);
        auto slot_of = [&](std::int32_t room) {
            return room >= -1 && room < std::int32_t(r_.rooms.size()) ? size_t(room + 1) : slots;
        };
        for (const Portal& p : r_.portals) {
            if (slot_of(p.front) < slots) ++first[slot_of(p.front) + 1];
            if (p.back != p.front && slot_of(p.back) < slots) ++first[slot_of(p.back) + 1];
        }
        for (std::size_t i = 1; i <= slots; ++i) first[i] += first[i - 1];
        r_.walk_portals.resize(first[slots]);
        std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
        for (std::uint32_t i = 0; i < r_.portals.size(); ++i) {
            const Portal& p = r_.portals[i];
            if (slot_of(p.front) < slots) r_.walk_portals[fill[slot_of(p.front)]++] = i;
            if (p.back != p.front && slot_of(p.back) < slots) r_.walk_portals[fill[slot_of(p.back)]++] = i;
        }
    }

    RoomCulling& r_;
    const glm::mat4 view_proj_;
    const glm::vec3 eye_;
    const std::uint32_t walk_;
};

void ClearVisibility(RoomCulling& r) {
    for (Room& room : r.rooms) room.visible = false;
    r.outside = false;
    r.portals_seen = 0;
}

std::int32_t CountHidden(Scene& scene, const RoomCulling& r) {
    std::int32_t hidden = 0;
    scene.registry.view<RoomMember>().each([&](entt::entity, const RoomMember& m) {
        if (Rooms::HidesMember(r, &m)) ++hidden;
    });
    return hidden;
}

} // namespace

namespace Rooms {

RoomCulling* Update(Scene& scene, const Camera& camera, float aspect) {
    RoomCulling& r = Refresh(scene);
    r.active = false;
    if (r.rooms.empty() || !r.enabled) return nullptr;
    const std::size_t roots = scene.registry.storage<StreamCellRoot>().size();
    if (roots != r.cell_roots_count || r.rooms.size() != r.room_count) {
        r.cell_roots_count = roots;
        r.room_count = r.rooms.size();
        ComputeRoomActivity(scene, r);
    }
    RefreshMembership(scene, r);
    ClearVisibility(r);
    const glm::mat4 view_proj = camera.ProjectionMatrix(aspect) * camera.ViewMatrix();
    r.camera_room = RoomAt(r, camera.position);
    PortalWalk(r, view_proj, camera.position).Visit(r.camera_room, ScreenRect{}, 0);
    r.active = true;
    ++r.updates;
    r.hidden = CountHidden(scene, r);
    return &r;
}

} // namespace Rooms

} // namespace kx
