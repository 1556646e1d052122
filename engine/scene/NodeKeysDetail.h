#pragma once
// Private to the node key readers (scene/NodeKeys*.cpp).
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scene/components/Transform.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

namespace kx {
class Texture;
}

namespace kx::nodekeys {

using json = nlohmann::json;

// The member of an extras object, or null when the object has no such key (or isn't one).
inline const json* Find(const json& extras, const char* key) {
    if (!extras.is_object()) return nullptr;
    auto it = extras.find(key);
    return it == extras.end() ? nullptr : &*it;
}

// An integer or floating number; booleans are not numbers here.
inline bool IsNumber(const json& v) { return v.is_number(); }
// A number or a boolean (1 or 0), as the forgiving readers take them.
inline bool IsNumeric(const json& v) { return v.is_number() || v.is_boolean(); }
inline float AsFloat(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0f : 0.0f;
    if (v.is_number()) return v.get<float>();
    return 0.0f;
}

// The numbers of an array key, or empty when it is absent, not an array or holds an element
// that is neither a number nor a boolean (such a key counts as missing).
inline std::vector<float> Numbers(const json& extras, const char* key) {
    std::vector<float> out;
    const json* v = Find(extras, key);
    if (!v || !v->is_array()) return out;
    for (const json& e : *v) {
        if (!IsNumeric(e)) return {};
        out.push_back(AsFloat(e));
    }
    return out;
}

// A picture file (PNG, JPEG, ...) decoded as an sRGB texture; null when the file is missing,
// empty, bigger than 256 MiB, not a regular file, can't be read or decoded, or its pixels don't
// fit the load's budget (reported).
std::shared_ptr<Texture> ReadPicture(Loader& loader, const std::string& path);

// The entity's name for messages.
inline std::string NameOf(const Scene& scene, entt::entity e) {
    const NameComponent* n = scene.registry.try_get<NameComponent>(e);
    return n ? n->name : std::string();
}

// Compact JSON text: no indentation, UTF-8 kept (invalid sequences replaced, never thrown).
inline std::string CompactJson(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace kx::nodekeys
