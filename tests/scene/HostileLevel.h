#pragma once
// A level of hostile numbers: keys on the scene, a material and a lamp, and objects (a small
// square mesh each) with the keys that make each key's reader run. Every "@number@" value is
// written into the text as given ("1e20", "3e38", "1e300"), so values a float can't hold reach
// the loader as a level file carries them.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base64Text.h"

namespace scenetest {

// Strands of three points standing up from the square, as the hair keys read them.
inline std::string HostileHairPoints() {
    std::vector<uint8_t> bytes;
    for (int strand = 0; strand < 4; ++strand)
        for (int k = 0; k < 3; ++k) {
            const float p[3] = {-0.5f + 0.3f * float(strand), 0.0f, 0.1f * float(k)};
            const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
            bytes.insert(bytes.end(), b, b + 12);
        }
    return Base64(bytes);
}

// The keys that make the reader of `key` run, by its family.
inline nlohmann::json HostileGates(const std::string& key) {
    using json = nlohmann::json;
    auto starts = [&](const char* prefix) { return key.rfind(prefix, 0) == 0; };
    if (starts("kx_cloth")) return {{"kx_cloth", true}};
    if (starts("kx_hair"))
        return {{"kx_hair", true}, {"kx_hair_points", HostileHairPoints()}, {"kx_hair_counts", {3, 3, 3, 3}}};
    if (starts("kx_rope")) return {{"kx_rope", true}, {"kx_rope_points", {0, 0, 2, 0, 0, 0}}};
    if (starts("kx_p_fluid") || starts("kx_p_container")) return {{"kx_particles", true}, {"kx_p_fluid", true}};
    if (starts("kx_p_")) return {{"kx_particles", true}};
    if (starts("kx_joint")) return {{"kx_joint", "hinge"}, {"kx_joint_a", "Ground"}};
    if (starts("kx_vehicle")) return {{"kx_vehicle", "car"}, {"kx_vehicle_drivable", true}};
    if (starts("kx_sprite")) return {{"kx_sprite", true}};
    if (starts("kx_trail")) return {{"kx_trail", "path"}, {"kx_trail_points", {0, 0, 0, 5, 0, 0}}};
    if (starts("kx_scenario")) return {{"kx_scenario", "bench"}};
    if (starts("kx_vcam")) return {{"kx_vcam", true}};
    if (starts("kx_ai")) return {{"kx_ai_agent", true}};
    if (starts("kx_sound")) return {{"kx_sound", "tone.wav"}};
    if (starts("kx_teleport")) return {{"kx_teleport", true}};
    if (starts("kx_area")) return {{"kx_area_power", 10}};
    if (starts("kx_break")) return {{"kx_breakable", true}};
    if (starts("kx_piece") || starts("kx_link") || starts("kx_overhang") || starts("kx_span"))
        return {{"kx_structure", true}};
    if (starts("kx_field")) return {{"kx_anchor_field", true}};
    if (starts("kx_mass") || starts("kx_friction") || starts("kx_restitution")) return {{"kx_physics", "box"}};
    return json::object();
}

// The level's glTF text with `number` written for every "@number@".
inline std::string HostileLevelText(const std::string& number, const std::vector<nlohmann::json>& objects,
                                    const nlohmann::json& scene_keys = nlohmann::json::object(),
                                    const nlohmann::json& material_keys = nlohmann::json::object(),
                                    const nlohmann::json& lamp_keys = nlohmann::json::object()) {
    using json = nlohmann::json;
    // A 1 m square: four corners, two triangles.
    const float corners[12] = {-0.5f, 0, -0.5f, 0.5f, 0, -0.5f, 0.5f, 0, 0.5f, -0.5f, 0, 0.5f};
    const uint16_t triangles[6] = {0, 2, 1, 0, 3, 2};
    std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(corners), reinterpret_cast<const uint8_t*>(corners) + 48);
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(triangles), reinterpret_cast<const uint8_t*>(triangles) + 12);
    json level = {
        {"asset", {{"version", "2.0"}}},
        {"scene", 0},
        {"extensions", {{"KHR_lights_punctual", {{"lights", {{{"type", "point"}, {"extras", lamp_keys}}}}}}}},
        {"materials", {{{"name", "Hostile"}, {"extras", material_keys}}}},
        {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}, {"indices", 1}, {"material", 0}}}}}}},
        {"accessors",
         {{{"bufferView", 0}, {"componentType", 5126}, {"count", 4}, {"type", "VEC3"}, {"min", {-0.5, 0, -0.5}}, {"max", {0.5, 0, 0.5}}},
          {{"bufferView", 1}, {"componentType", 5123}, {"count", 6}, {"type", "SCALAR"}}}},
        {"bufferViews", {{{"buffer", 0}, {"byteOffset", 0}, {"byteLength", 48}}, {{"buffer", 0}, {"byteOffset", 48}, {"byteLength", 12}}}},
        {"buffers", {{{"byteLength", 60}, {"uri", "data:application/octet-stream;base64," + Base64(bytes)}}}},
    };
    json nodes = json::array({{{"name", "Ground"}, {"mesh", 0}, {"extensions", {{"KHR_lights_punctual", {{"light", 0}}}}}}});
    json roots = json::array({0});
    for (size_t i = 0; i < objects.size(); ++i) {
        nodes.push_back({{"name", "Hostile" + std::to_string(i)}, {"mesh", 0},
                         {"translation", {float(i % 16) * 2.0f, 0, float(i / 16) * 2.0f}}, {"extras", objects[i]}});
        roots.push_back(i + 1);
    }
    level["nodes"] = nodes;
    level["scenes"] = {{{"nodes", roots}, {"extras", scene_keys}}};
    std::string text = level.dump();
    const std::string mark = "\"@number@\"";
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + number.size()))
        text.replace(at, mark.size(), number);
    return text;
}

} // namespace scenetest
