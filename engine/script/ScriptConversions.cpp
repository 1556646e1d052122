/*
 * Translates between what scripts write and what the engine uses: Euler angles in degrees and Z-up
 * axes on one side, Y-up quaternions on the other, and words for keys and display modes against
 * integer codes. Both rotation directions go through the same quarter turn, so they undo each
 * other only while they share it. The word lookups read constant tables built on first use, and
 * each reports an unknown word in its own way: -1, 0 or false.
 */
#include "script/ScriptConversions.h"

#include <cmath>
#include <string_view>
#include <unordered_map>

#include <glm/mat3x3.hpp>

#include "base/AppOptions.h"
#include "scene/Scene.h"

namespace kx {

namespace {

constexpr float kRadiansPerDegree = 0.017453292f;
constexpr float kDegreesPerRadian = 57.29578f;

// The quarter turn of -90 degrees about X: the script's +Z onto the engine's +Y.
glm::quat QuarterTurn() {
    const float half = -0.7853982f;
    return glm::quat(std::cos(half), std::sin(half), 0.0f, 0.0f);
}

// The unit quaternion of a rotation matrix by its largest component (m[column][row]); of equal
// candidates the first in the order w, x, y, z.
glm::quat QuatFromMatrix(const glm::mat3& m) {
    // Each sum is four times one squared component minus 1, so the largest sum marks the largest
    // component. That one is at least 0.5 in a unit quaternion, which keeps the division by b
    // below well away from zero. A half turn about X gives tw = -1 and tx = 3, so x is chosen and
    // b = 1.
    const float tw = m[0][0] + m[1][1] + m[2][2];
    const float tx = m[0][0] - m[1][1] - m[2][2];
    const float ty = m[1][1] - m[0][0] - m[2][2];
    const float tz = m[2][2] - m[0][0] - m[1][1];
    int chosen = 0;
    float largest = tw;
    if (tx > largest) chosen = 1, largest = tx;
    if (ty > largest) chosen = 2, largest = ty;
    if (tz > largest) chosen = 3, largest = tz;
    const float b = std::sqrt(largest + 1.0f) * 0.5f;
    const float k = 0.25f / b;
    switch (chosen) {
    case 0:
        return glm::quat(b, (m[1][2] - m[2][1]) * k, (m[2][0] - m[0][2]) * k, (m[0][1] - m[1][0]) * k);
    case 1:
        return glm::quat((m[1][2] - m[2][1]) * k, b, (m[0][1] + m[1][0]) * k, (m[2][0] + m[0][2]) * k);
    case 2:
        return glm::quat((m[2][0] - m[0][2]) * k, (m[0][1] + m[1][0]) * k, b, (m[1][2] + m[2][1]) * k);
    default:
        return glm::quat((m[0][1] - m[1][0]) * k, (m[2][0] + m[0][2]) * k, (m[1][2] + m[2][1]) * k, b);
    }
}

// Words match exactly, case included; on an unknown word out keeps the caller's value.
bool ParseWord(const std::string& word, const std::unordered_map<std::string_view, int>& words, int& out) {
    const auto it = words.find(word);
    if (it == words.end()) return false;
    out = it->second;
    return true;
}

} // namespace

// Case doesn't matter here: "w" and "W" both give 87, the character's own code. Names outside the
// table, F1 and F5 among them, give -1, as does an empty name.
int KeyCodeFromName(std::string name) {
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (name.size() == 1 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= '0' && name[0] <= '9')))
        return static_cast<unsigned char>(name[0]);
    static const std::unordered_map<std::string_view, int> keys = {
        {"SPACE", 32},  {"ENTER", 257}, {"TAB", 258}, {"SHIFT", 340},     {"CTRL", 341}, {"ALT", 342},
        {"UP", 265},    {"DOWN", 264},  {"LEFT", 263}, {"RIGHT", 262},    {"BACKSPACE", 259},
        {"F2", 291},    {"F3", 292},    {"F4", 293},  {"F6", 295},        {"F7", 296},   {"F8", 297},
        {"F9", 298},
    };
    const auto it = keys.find(name);
    return it == keys.end() ? -1 : it->second;
}

// Turns about X first, then Y, then Z, all about the script's fixed axes, before changing to
// engine axes. (0, 0, 90) becomes a 90 degree turn about the engine's +Y.
glm::quat QuatFromEulerDegrees(float x, float y, float z) {
    const float ax = x * kRadiansPerDegree, ay = y * kRadiansPerDegree, az = z * kRadiansPerDegree;
    const float cx = std::cos(ax), sx = std::sin(ax);
    const float cy = std::cos(ay), sy = std::sin(ay);
    const float cz = std::cos(az), sz = std::sin(az);
    // Rz(z) Ry(y) Rx(x), column by column.
    const glm::mat3 m(glm::vec3(cz * cy, sz * cy, -sy),
                      glm::vec3(cz * sy * sx - sz * cx, sz * sy * sx + cz * cx, cy * sx),
                      glm::vec3(cz * sy * cx + sz * sx, sz * sy * cx - cz * sx, cy * cx));
    const glm::quat q = ZUpToYUpRotation(QuatFromMatrix(m));
    const float length = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    // Written as a negation so that a NaN length, from a NaN or infinite angle, also ends in the
    // identity.
    if (!(length > 0.0f)) return glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    return glm::quat(q.w / length, q.x / length, q.y / length, q.z / length);
}

// Expects a unit quaternion. The y angle stays within -90 to 90, so other input angles come back
// as an equal rotation with different numbers: (0, 120, 0) returns a y of 60 with x and z each
// half a turn.
glm::vec3 EulerDegreesFromRotation(const glm::quat& rotation) {
    const glm::quat q0 = QuarterTurn();
    const glm::quat s = glm::inverse(q0) * rotation * q0;
    const float x = s.x, y = s.y, z = s.z, w = s.w;
    const float az = std::atan2(2.0f * (w * z + x * y), 1.0f - 2.0f * (y * y + z * z));
    const float level = 1.0f - 2.0f * (x * x + y * y);
    const float tilt = 2.0f * (w * x + y * z);
    const float ay = std::atan2(2.0f * (w * y - z * x), std::sqrt(level * level + tilt * tilt));
    // Undoes the z turn just found before measuring x. With y at 90 or -90, x and z turn about the
    // same line and can't be told apart; using az here makes x take up whatever z left, so the
    // three angles still describe the same rotation.
    const float ax = std::atan2(2.0f * (w * y + z * x) * std::sin(az) - 2.0f * (z * y - w * x) * std::cos(az),
                                (1.0f - 2.0f * (z * z + x * x)) * std::cos(az) - 2.0f * (y * x - w * z) * std::sin(az));
    return glm::vec3(ax, ay, az) * kDegreesPerRadian;
}

// Changes the axes a rotation is expressed in, not its angle; EulerDegreesFromRotation applies the
// reverse.
glm::quat ZUpToYUpRotation(const glm::quat& rotation) {
    const glm::quat q0 = QuarterTurn();
    return q0 * rotation * glm::inverse(q0);
}

// A null or dead entity, or one without a Transform, gives the origin, which a caller can't tell
// from an entity really standing there.
glm::vec3 EntityScriptPosition(const Scene& scene, entt::entity entity) {
    if (entity == entt::null || !scene.registry.valid(entity) || !scene.registry.all_of<Transform>(entity))
        return glm::vec3(0.0f);
    return ToScriptAxes(glm::vec3(scene.WorldMatrix(entity)[3]));
}

std::string ResolveModelPath(const std::string& name) {
    const std::string& file = name == "player.glb" ? DefaultBody : name;
    return (std::filesystem::path(AssetsFolder) / file).string();
}

std::string PortablePathText(const std::filesystem::path& path) {
    std::string text = path.string();
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

bool ParseHdrMode(const std::string& word, int& out) {
    static const std::unordered_map<std::string_view, int> words = {{"off", 0}, {"sdr", 0}, {"hdr10", 1}, {"scrgb", 2}};
    return ParseWord(word, words, out);
}

bool ParseLowLatencyMode(const std::string& word, int& out) {
    static const std::unordered_map<std::string_view, int> words = {{"off", 0}, {"on", 1}, {"boost", 2}};
    return ParseWord(word, words, out);
}

// Unlike KeyCodeFromName, this is case-sensitive and answers 0 for an unknown name. The pad flag
// picks the table, so "a" is known only with pad true and "enter" only with it false.
int UiKeyFromName(const std::string& name, bool pad) {
    static const std::unordered_map<std::string_view, int> keyboard = {
        {"down", uikey::kDownArrow}, {"up", uikey::kUpArrow},   {"left", uikey::kLeftArrow},
        {"right", uikey::kRightArrow}, {"enter", uikey::kEnter}, {"space", uikey::kSpace},
        {"escape", uikey::kEscape},  {"tab", uikey::kTab},      {"backspace", uikey::kBackspace},
    };
    static const std::unordered_map<std::string_view, int> gamepad = {
        {"down", uikey::kGamepadDpadDown},   {"up", uikey::kGamepadDpadUp}, {"left", uikey::kGamepadDpadLeft},
        {"right", uikey::kGamepadDpadRight}, {"a", uikey::kGamepadFaceDown}, {"b", uikey::kGamepadFaceRight},
    };
    const auto& table = pad ? gamepad : keyboard;
    const auto it = table.find(name);
    return it == table.end() ? 0 : it->second;
}

} // namespace kx
