#pragma once
// Every numeric engine key of the engine's key table at a hostile number, for HostileLevelText.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostileLevel.h"
#include "scene/LevelKeys.h"

namespace scenetest {

// `number` in every place a numeric key of `place` takes one: a number, or an array of them as
// long as the key reads.
inline nlohmann::json HostileValue(const kx::LevelKey& key) {
    const char* n = "@number@";
    switch (key.type) {
    case kx::KeyType::Vec2: return {n, n};
    case kx::KeyType::Vec3: return {n, n, n};
    case kx::KeyType::Vec4: return {n, n, n, n};
    case kx::KeyType::Numbers: return {n, n, n, n, n, n};
    default: return n;
    }
}

inline nlohmann::json HostileKeys(kx::KeyPlace place) {
    nlohmann::json keys = nlohmann::json::object();
    for (const kx::LevelKeyGroup& group : kx::LevelKeyGroups())
        if (group.place == place)
            for (const kx::LevelKey& key : group.keys)
                if (kx::IsNumericKey(key)) keys[key.name] = HostileValue(key);
    return keys;
}

// Every object key on an object of its own, after a ground object the joints hold on to.
inline std::vector<nlohmann::json> HostileObjects() {
    std::vector<nlohmann::json> objects;
    for (const kx::LevelKeyGroup& group : kx::LevelKeyGroups())
        if (group.place == kx::KeyPlace::Node)
            for (const kx::LevelKey& key : group.keys) {
                if (!kx::IsNumericKey(key)) continue;
                nlohmann::json extras = HostileGates(key.name);
                extras[key.name] = HostileValue(key);
                objects.push_back(std::move(extras));
            }
    return objects;
}

// The level's text with every numeric key at `number`.
inline std::string EveryKeyAt(const std::string& number) {
    return HostileLevelText(number, HostileObjects(), HostileKeys(kx::KeyPlace::Scene),
                            HostileKeys(kx::KeyPlace::Material), HostileKeys(kx::KeyPlace::Light));
}

} // namespace scenetest
