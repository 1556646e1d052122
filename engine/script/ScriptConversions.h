#pragma once
// Conversions between what scripts write and what the engine uses: key names, rotations and
// positions between the scripts' axes and the engine's, model paths, path texts and option
// words. Scripts and the modelling tool work in Z-up axes (X right, Y forward, Z up, metres);
// the engine in Y-up axes: a script vector (x, y, z) is the engine's (x, z, -y), an engine vector
// (x, y, z) the script's (x, -z, y). Pure functions (or readers of process-wide settings).
#include <cmath>
#include <filesystem>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "base/Axes.h"
#include "scene/Entity.h"

namespace kx {

class Scene;

// Whether every component is a finite number (what scripts hand over may be NaN or infinite).
inline bool IsFiniteVector(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// An engine vector in the scripts' axes: (x, y, z) becomes (x, -z, y).
inline glm::vec3 ToScriptAxes(const glm::vec3& v) { return glm::vec3(v.x, -v.z, v.y); }

// The window layer's key code of a key name (case does not matter): a single letter or digit,
// or one of the named keys (SPACE, ENTER, TAB, the left-hand SHIFT, CTRL and ALT, the arrows,
// BACKSPACE, F2 to F4 and F6 to F9); -1 for any other name.
int KeyCodeFromName(std::string name);

// The engine rotation of Euler angles in degrees about the fixed script axes (X first, then Y,
// then Z), of unit length.
glm::quat QuatFromEulerDegrees(float x, float y, float z);
// The script Euler angles in degrees of an engine rotation (Y between -90 and 90).
glm::vec3 EulerDegreesFromRotation(const glm::quat& rotation);
// A rotation in the script axes expressed in the engine's (not normalised).
glm::quat ZUpToYUpRotation(const glm::quat& rotation);

// The entity's world position in script axes; (0, 0, 0) for the null entity, a gone one or one
// without a kx::Transform.
glm::vec3 EntityScriptPosition(const Scene& scene, entt::entity entity);

// The path (UTF-8) of a model of the engine's assets folder; "player.glb" stands for the player
// body model in force. An absolute name stays as it is.
std::string ResolveModelPath(const std::string& name);
// A path's UTF-8 text with every backslash turned into a slash.
std::string PortablePathText(const std::filesystem::path& path);

// Option words, matched exactly: true with the value set when the word is known, else false and
// `out` unchanged. HDR: off and sdr 0, hdr10 1, scrgb 2. Low latency: off 0, on 1, boost 2.
bool ParseHdrMode(const std::string& word, int& out);
bool ParseLowLatencyMode(const std::string& word, int& out);

// The interface's key numbers (Dear ImGui 1.87's, which the interface translates for the 1.86 it
// runs on).
namespace uikey {
inline constexpr int kTab = 512;
inline constexpr int kLeftArrow = 513;
inline constexpr int kRightArrow = 514;
inline constexpr int kUpArrow = 515;
inline constexpr int kDownArrow = 516;
inline constexpr int kBackspace = 523;
inline constexpr int kSpace = 524;
inline constexpr int kEnter = 525;
inline constexpr int kEscape = 526;
inline constexpr int kGamepadFaceRight = 635;
inline constexpr int kGamepadFaceDown = 637;
inline constexpr int kGamepadDpadLeft = 638;
inline constexpr int kGamepadDpadRight = 639;
inline constexpr int kGamepadDpadUp = 640;
inline constexpr int kGamepadDpadDown = 641;
} // namespace uikey

// The interface key of a name (exact, case-sensitive) from the keyboard's names or, with `pad`,
// the gamepad's; 0 for a name the table lacks.
int UiKeyFromName(const std::string& name, bool pad);

} // namespace kx
