#pragma once
// Private to the node key readers (scene/NodeKeys*.cpp).
#include <string>

#include <nlohmann/json.hpp>

#include "scene/Components.h"
#include "scene/Loader.h"
#include "scene/Scene.h"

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
