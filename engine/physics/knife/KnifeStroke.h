#pragma once
// What a knife cut keeps between its steps (its blade, its settings, the counts of its last step),
// apart from the edit mesh, so that whoever holds a cut needn't compile the mesh's whole record.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

namespace kx {

struct Material;

namespace knife {

class EditMesh;

// A blade segment with the cut's vertices on it (the stroke's current front, or a filed one).
struct Front {
    glm::vec3 a{0.0f}, b{0.0f};
    glm::vec3 normal{0.0f};
    std::vector<std::pair<int32_t, uint32_t>> points;  // (surface group, vertex)
};

// A knife cut's running blade state between its steps.
struct Stroke {
    bool started = false;
    Front front;
    bool axes_ready = false;
    glm::vec3 blade_dir{1.0f, 0.0f, 0.0f};
    glm::vec3 sweep_dir{0.0f, 1.0f, 0.0f};
    glm::vec3 last_normal{0.0f};
    bool has_last_normal = false;
    bool resumed = false;
};

// A knife cut's settings, from the options of its start.
struct CutSettings {
    std::shared_ptr<Material> cap_material;
    float cap_uv_scale = 1.0f;
    float gap = 0.0015f;
};

// The counts of one knife step.
struct SweepStats {
    int32_t chords = 0;
    int32_t cap_faces = 0;
    int32_t split_vertices = 0;
    int32_t missed_chords = 0;
};

} // namespace knife
} // namespace kx
