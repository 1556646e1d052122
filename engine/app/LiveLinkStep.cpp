// The live link in a developer's run: listening at start-up, the queued edits once a frame, and
// the camera edit the modelling tool sends.
#include <cmath>
#include <optional>

#include <glm/gtc/quaternion.hpp>

#include "app/Application.h"
#include "base/Axes.h"
#include "devtools/LiveJson.h"

namespace kx {

namespace {

// Where the tool's camera matrix (16 numbers, column-major, Z up) places the camera and where
// it looks; throws NotFinite when a number isn't finite as a float.
struct CameraPlace {
    glm::vec3 position{0.0f};
    glm::vec3 look{0.0f};
};

CameraPlace CameraPlaceOf(const nlohmann::json& matrix) {
    float m[16];
    for (std::size_t i = 0; i < 16; ++i) m[i] = livejson::FiniteElement(matrix, i, "matrix");
    // A camera looks along its local -Z.
    return {ZUpToYUp(glm::vec3(m[12], m[13], m[14])), ZUpToYUp(-glm::vec3(m[8], m[9], m[10]))};
}

void PlaceCamera(Camera& camera, const CameraPlace& place) {
    camera.position = place.position;
    const float length = glm::length(place.look);
    if (!std::isfinite(length) || length < 1e-6f) return;
    const glm::vec3 d = place.look / length;
    camera.yaw = glm::degrees(std::atan2(d.z, d.x));
    camera.pitch = glm::degrees(std::asin(std::clamp(d.y, -1.0f, 1.0f)));
    camera.cut = true;
}

} // namespace

void Application::StartLiveLink() {
    // Only a developer's run of a level listens: a packaged game, a screenshot run, the viewer and
    // a dedicated server never do.
    if (options.level.empty() || run.packaged || !options.game_folder.empty() || run.screenshot_mode ||
        options.viewer || options.server)
        return;
    // The level has started: a tool that connects before the first frame is greeted with it.
    live_link.Listen();
    live_link.SetLevel(scene.title, run.level_sequence);
}

void Application::ApplyCameraEdit(const nlohmann::json& message) {
    // Everything is read before anything is written: a number that isn't finite (NotFinite)
    // drops the whole edit.
    std::optional<CameraPlace> place;
    if (const nlohmann::json* matrix = livejson::Find(message, "matrix"); matrix && matrix->is_array() && matrix->size() == 16)
        place = CameraPlaceOf(*matrix);
    std::optional<float> fov;
    if (livejson::Find(message, "fov")) {
        fov = glm::degrees(livejson::FiniteNumber(message, "fov", 0.0f));
        livejson::RequireFinite("fov", *fov);
    }
    const bool ortho = livejson::Bool(message, "ortho", camera.orthographic);
    WorldSettings& env = scene.environment;
    const bool dof = livejson::Bool(message, "dof", env.dof);
    const float focus = livejson::FiniteNumber(message, "dof_focus", env.dof_focus);
    const float fstop = livejson::FiniteNumber(message, "dof_fstop", env.dof_fstop);
    if (place) PlaceCamera(camera, *place);
    if (fov) camera.fov = *fov;
    camera.orthographic = ortho;
    env.dof = dof;
    env.dof_focus = focus;
    env.dof_fstop = fstop;
}

void Application::UpdateLiveEdits(float dt) {
    if (!live_link.Listening()) return;
    live_link.SetLevel(scene.title, run.level_sequence);
    LiveEditContext context{scene, physics, navigation, &scripts, &streaming.cells, {}, {}, {}, run.user_folder.string()};
    if (!using_vulkan && run.gl_context) context.scene_changed = [this] { renderer.InvalidateScene(); };
    context.rebuild_nav_area = [this](const glm::vec3& min, const glm::vec3& max) {
        if (streaming.cells.empty()) {
            navigation.RebuildArea(scene, min, max);
            return;
        }
        const WorldStreaming& cells = streaming;
        navigation.RebuildArea(scene, min, max, [&cells](const glm::vec3& lo, const glm::vec3& hi) {
            return cells.CellAt(lo, hi).found;
        });
    };
    context.apply_camera = [this](const nlohmann::json& message) { ApplyCameraEdit(message); };
    live_edits.Update(live_link, context, dt);
}

} // namespace kx
