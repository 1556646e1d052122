// The Assimp converter is in the list before main begins.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/ModelConverters.h"
#include "viewer_import/AssimpConverter.h"

namespace {

// Looks converters up by extension without registering any first, so the Assimp entry must have
// been added during static initialisation. The second test then checks the extension list itself
// for form, duplicates and the glTF exclusions.
TEST(AssimpRegistration, TheConverterIsListedBeforeMain) {
    const kx::ModelConverter* converter = kx::ConverterFor(".obj");
    ASSERT_NE(converter, nullptr);
    EXPECT_EQ(converter->name, "Assimp");
    EXPECT_NE(kx::ConverterFor(".fbx"), nullptr);
    // GLB is what the conversion writes, so it needs no converter.
    EXPECT_EQ(kx::ConverterFor(".glb"), nullptr);
}

TEST(AssimpRegistration, TheExtensionsAreAssimpsOwnOnceEachWithoutGltf) {
    const std::vector<std::string> extensions = kx::AssimpExtensions();
    ASSERT_FALSE(extensions.empty());
    for (const char* gltf : {".gltf", ".glb"})
        EXPECT_EQ(std::count(extensions.begin(), extensions.end(), gltf), 0) << gltf;
    for (const std::string& e : extensions) {
        // Counting each entry in its own list gives 1 only without duplicates.
        EXPECT_EQ(std::count(extensions.begin(), extensions.end(), e), 1) << e;
        EXPECT_EQ(e[0], '.') << e;
        EXPECT_TRUE(std::none_of(e.begin(), e.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << e;
    }
    for (const char* known : {".obj", ".fbx", ".dae", ".stl", ".ply", ".3ds"})
        EXPECT_NE(std::find(extensions.begin(), extensions.end(), known), extensions.end()) << known;
}

} // namespace
