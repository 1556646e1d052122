#pragma once
// A loader over an empty in-memory document and one named entity, for the node key readers.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "render_data/RenderFlags.h"
#include "scene/GltfDocument.h"
#include "scene/Loader.h"
#include "scene/NodeKeys.h"
#include "scene/Scene.h"

namespace nodekeys_test {

using nlohmann::json;

class NodeKeys : public ::testing::Test {
protected:
    void SetUp() override { kx::GlRendererActive = false; }

    entt::entity Node(const std::string& name = "Node", const kx::Transform& t = kx::Transform{}) {
        return scene.CreateEntity(name, t);
    }
    template <class T>
    const T* Get(entt::entity e) const {
        return scene.registry.try_get<T>(e);
    }
    // How many times `text` appears in `log`.
    static size_t Count(const std::string& log, const std::string& text) {
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    kx::Scene scene;
    kx::gltf::Model model;
    std::string folder = KX_TEST_DATA_DIR;
    kx::Loader loader{scene, model, folder, {}, nullptr};
};

} // namespace nodekeys_test
