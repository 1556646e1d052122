#pragma once
// The benchmark's stages: each builds a synthetic scene and moves the camera (and sometimes the
// scene) every frame while the runner measures. The two lists, the context a stage's frame gets,
// and the small scene-building helpers the stages share.
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Entity.h"

namespace kx {

class Scene;
class Navigation;
struct Camera;
struct Light;
struct Material;
class Mesh;

namespace bench {

struct StageContext {
    Scene* scene = nullptr;
    Navigation* nav = nullptr;
    Camera* camera = nullptr;
    std::int32_t frame = 0;   // from 0, the warm-up frames included
    float time = 0.0f;        // frame x 1/60 s
};

struct Stage {
    std::string id;           // console tables, "bench_" + id + ".png" and --stage
    std::string title;
    std::string description;
    std::function<void(Scene&)> build;
    std::function<void(StageContext&)> frame;
    bool rt_gi = false;
    bool rt_shadows = false;
    bool rt_reflections = false;
    bool path_tracing = false;
    std::int32_t ray_tracer = -1;  // -1 leaves the render settings alone; 0 compute; 1 hardware
    std::string group;            // the base id in the ray-tracing list
    // The stage's shadowed lamps cast their shadows whatever the quality tier's lamp-shadow
    // setting, so that every machine draws the work the description names.
    bool lamp_shadows = false;
};

// The standard list, in its fixed order.
std::vector<Stage> Stages();
// The ray-tracing list, each stage its own group.
std::vector<Stage> RtxStages();

// A scene's random numbers: mt19937 seeded with the stage's constant; U() is one fresh draw in
// [0, 1), the top 24 bits of the next output.
class StageRandom {
public:
    explicit StageRandom(std::uint32_t seed) : engine_(seed) {}
    float U() { return static_cast<float>(engine_() >> 8) * (1.0f / 16777216.0f); }
    void Seed(std::uint32_t seed) { engine_.seed(seed); }

private:
    std::mt19937 engine_;
};

// A material from the defaults with these values (alpha 1).
std::shared_ptr<Material> MakeMaterial(glm::vec3 color, float roughness, float metallic = 0.0f,
                                       glm::vec3 emissive = glm::vec3(0.0f));

entt::entity AddMeshEntity(Scene& scene, const std::string& name, glm::vec3 position, std::shared_ptr<Mesh> mesh,
                           std::shared_ptr<Material> material, glm::quat rotation = glm::quat(1, 0, 0, 0));
// A box with a body: kind 0 static (a triangle mesh), 1 dynamic (a box) of 400 kg a cubic metre.
entt::entity AddBox(Scene& scene, const std::string& name, glm::vec3 position, glm::vec3 half,
                    std::shared_ptr<Material> material, int kind, glm::quat rotation = glm::quat(1, 0, 0, 0),
                    std::shared_ptr<Mesh> mesh = nullptr);
// A slab whose top is at height 0.
void AddFloor(Scene& scene, float half_size, std::shared_ptr<Material> material);
// The sun looking along `direction`; callers may set its angular size on the light returned.
Light& AddSun(Scene& scene, glm::vec3 direction, float intensity);
void AddPlayerStart(Scene& scene, glm::vec3 position);
// A saturated rainbow colour whose channels never fall below 0.2.
glm::vec3 HueColour(float t);
// Circles `centre` at radius r and height h, w radians a second, looking at the centre.
void OrbitCamera(Camera& camera, float t, glm::vec3 centre, float r, float h, float w);
// Yaw and pitch (degrees) of the camera looking along `direction`.
void LookAlong(Camera& camera, glm::vec3 direction);

} // namespace bench
} // namespace kx
