// The rooms' per-frame walk on a building of 200 rooms (a 20 x 10 grid of 4 m rooms) joined by
// 400 portals (a doorway between every two neighbours and 30 windows beside some of them), the
// camera in a corner room looking across the building.
//
// BM_RoomsUpdate is Rooms::Update (membership of the building's props, the camera's room, the
// walk through the portals it sees, narrowing the view through each). BM_PortalFlood is the floor:
// a hand-written flood from the camera's room over the same open portals, with no view at all.
// With `props` the building holds 10 props a room that stand still: their membership is checked
// each frame and recomputed never.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "render_data/Mesh.h"
#include "render_data/RenderFlags.h"
#include "scene/Camera.h"
#include "scene/Rooms.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace {

constexpr int kColumns = 20, kRows = 10;
constexpr float kRoom = 4.0f;

glm::vec3 RoomCentre(int column, int row) { return {column * kRoom, 1.5f, -row * kRoom}; }

std::array<glm::vec3, 4> OpeningAcrossX(float x, float z, float half_width, float y0, float y1) {
    return {glm::vec3(x, y0, z - half_width), glm::vec3(x, y0, z + half_width), glm::vec3(x, y1, z + half_width),
            glm::vec3(x, y1, z - half_width)};
}

std::array<glm::vec3, 4> OpeningAcrossZ(float x, float z, float half_width, float y0, float y1) {
    return {glm::vec3(x - half_width, y0, z), glm::vec3(x + half_width, y0, z), glm::vec3(x + half_width, y1, z),
            glm::vec3(x - half_width, y1, z)};
}

struct Building {
    kx::Scene scene;
    kx::Camera camera;

    // view 0: from a corner room across the building; 1: along the first row, through its 19 doorways.
    Building(bool props, int view) {
        kx::GlRendererActive = false;
        for (int row = 0; row < kRows; ++row)
            for (int column = 0; column < kColumns; ++column)
                kx::Rooms::AddRoom(scene, "room",
                                   glm::scale(glm::translate(glm::mat4(1.0f), RoomCentre(column, row)),
                                              glm::vec3(kRoom * 0.5f, 1.5f, kRoom * 0.5f)));
        int windows = 0;
        for (int row = 0; row < kRows; ++row)
            for (int column = 0; column < kColumns; ++column) {
                const glm::vec3 c = RoomCentre(column, row);
                if (column + 1 < kColumns) kx::Rooms::AddPortal(scene, "door", OpeningAcrossX(c.x + 2, c.z, 0.6f, 0, 2.2f));
                if (row + 1 < kRows) kx::Rooms::AddPortal(scene, "door", OpeningAcrossZ(c.x, c.z - 2, 0.6f, 0, 2.2f));
                if (windows < 30 && column + 1 < kColumns && (row + column) % 6 == 0) {
                    kx::Rooms::AddPortal(scene, "window", OpeningAcrossX(c.x + 2, c.z + 1.3f, 0.5f, 1.2f, 2.4f));
                    ++windows;
                }
            }
        if (props) AddProps();
        scene.UpdateWorldTransforms();
        if (view == 0) {
            camera.position = RoomCentre(0, 0) + glm::vec3(-1.5f, 0.0f, 1.5f);
            camera.yaw = -45.0f;  // towards the far corner
            camera.fov = 90.0f;
        } else {
            camera.position = RoomCentre(0, 0) + glm::vec3(-1.5f, 0.0f, 0.0f);
            camera.yaw = 0.0f;  // along +x
        }
    }

    void AddProps() {
        auto box = kx::MakeBoxMesh(glm::vec3(0.2f), 1.0f);
        for (int row = 0; row < kRows; ++row)
            for (int column = 0; column < kColumns; ++column)
                for (int k = 0; k < 10; ++k) {
                    kx::Transform t;
                    t.position = RoomCentre(column, row) + glm::vec3(-1.5f + 0.3f * k, -1.0f, 0.5f);
                    const entt::entity e = scene.CreateEntity("prop", t);
                    kx::MeshRenderer r;
                    r.parts.push_back(kx::MeshPart{box, nullptr});
                    scene.registry.emplace<kx::MeshRenderer>(e, std::move(r));
                }
    }
};

void BM_RoomsUpdate(benchmark::State& state) {
    Building building(state.range(0) != 0, int(state.range(1)));
    kx::RoomCulling* rooms = kx::Rooms::Update(building.scene, building.camera, 16.0f / 9.0f);
    if (!rooms || rooms->portals.size() != 400 || rooms->rooms.size() != 200) state.SkipWithError("no building");
    for (auto _ : state) {
        rooms = kx::Rooms::Update(building.scene, building.camera, 16.0f / 9.0f);
        benchmark::DoNotOptimize(rooms->portals_seen);
    }
    int seen = 0;
    for (const kx::Room& r : rooms->rooms) seen += r.visible;
    state.counters["rooms_seen"] = seen;
    state.counters["portals_seen"] = rooms->portals_seen;
}
BENCHMARK(BM_RoomsUpdate)->ArgNames({"props", "view"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

// The floor: from the camera's room through every open portal to every room it reaches, each room
// once, with the graph's adjacency made beforehand.
void BM_PortalFlood(benchmark::State& state) {
    Building building(false, 0);
    const kx::RoomCulling& rooms = kx::RoomRegistry::Current(building.scene);
    const std::size_t slots = rooms.rooms.size() + 1;
    std::vector<std::vector<std::uint32_t>> touching(slots);
    for (std::uint32_t i = 0; i < rooms.portals.size(); ++i) {
        const kx::Portal& p = rooms.portals[i];
        touching[size_t(p.front + 1)].push_back(i);
        if (p.back != p.front) touching[size_t(p.back + 1)].push_back(i);
    }
    std::vector<std::uint8_t> visible(slots);
    std::vector<std::int32_t> queue;
    queue.reserve(slots);
    int seen = 0;
    for (auto _ : state) {
        std::fill(visible.begin(), visible.end(), 0);
        queue.clear();
        const std::int32_t start = kx::Rooms::RoomAt(rooms, building.camera.position);
        queue.push_back(start);
        visible[size_t(start + 1)] = 1;
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const std::int32_t room = queue[head];
            for (std::uint32_t i : touching[size_t(room + 1)]) {
                const kx::Portal& p = rooms.portals[i];
                if (!p.open || p.front == p.back) continue;
                const std::int32_t far = p.front == room ? p.back : p.front;
                if (visible[size_t(far + 1)]) continue;
                visible[size_t(far + 1)] = 1;
                queue.push_back(far);
            }
        }
        seen = int(queue.size());
        benchmark::DoNotOptimize(visible.data());
    }
    state.counters["rooms_seen"] = seen;
}
BENCHMARK(BM_PortalFlood);

} // namespace
