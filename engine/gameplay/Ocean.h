#pragma once
// The ocean: an endless water surface at the level's ocean height whose waves come from the
// ocean settings of the level. The wave model (its spectrum, cascades and their animation) is
// not part of this build yet, nor the ocean step that follows the level's settings: a
// switched-on ocean answers as before its first frame, a still surface at its level.
#include <glm/vec3.hpp>

namespace kx {

class Ocean {
public:
    bool active = false;    // switched on (the level's kx_ocean or a script's set_ocean)
    float level = 0.0f;     // the still surface's height, metres

    // The surface height above (x, z); -1e9 while the ocean is off.
    float HeightAt(float x, float z) const;
    // The surface's unit normal there; (0, 1, 0) while off.
    glm::vec3 NormalAt(float x, float z) const;
    // The surface's flow there (its x and z; metres per second); zero while off.
    glm::vec3 Sample(float x, float z) const;
};

} // namespace kx
