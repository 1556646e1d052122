/*
 * Checks how a file name becomes a lower-case extension, which converter answers for it, and which
 * extensions count as listed or glTF. Tests fill the emptied registry with AddModelConverter, then
 * query it. Lookups compare bytes as given, so names go through LowerExtension first.
 */
#include <gtest/gtest.h>

#include "base/ModelConverters.h"

namespace kx {
namespace {

// The registry is process-wide: each test puts it back as it found it.
class ModelConvertersTest : public ::testing::Test {
protected:
    // The copy has to be taken before clear(), or TearDown would put back an empty registry.
    void SetUp() override { saved = ModelConverters(); ModelConverters().clear(); }
    void TearDown() override { ModelConverters() = saved; }
    // The last member stays null, as these tests only look converters up and never run one.
    static ModelConverter Named(const std::string& name, std::vector<std::string> extensions) {
        return ModelConverter{name, std::move(extensions), nullptr};
    }
    std::vector<ModelConverter> saved;
};

TEST_F(ModelConvertersTest, LowerExtensionKeepsTheDotAndLowersOnlyLetters) {
    struct Case { const char* file; const char* extension; };
    // Only the last dot of the file name counts: "archive.tar.GZ" gives ".gz", the dot in "dir.v2"
    // is ignored, and a sole leading dot as in ".hidden" starts no extension.
    const Case cases[] = {{"A.FBX", ".fbx"}, {"archive.tar.GZ", ".gz"}, {"README", ""}, {".hidden", ""},
                          {"dir.v2/Mesh.Md5Mesh", ".md5mesh"}, {"x.GlB", ".glb"}};
    for (const Case& c : cases) EXPECT_EQ(LowerExtension(c.file), c.extension) << c.file;
}

TEST_F(ModelConvertersTest, ConverterForComparesExactBytesAndTheFirstListingWins) {
    AddModelConverter(Named("Blender", {".blend", ".fbx"}));
    AddModelConverter(Named("Assimp", {".obj", ".fbx"}));
    // ASSERT ends the test here on null, before the next line dereferences the result.
    ASSERT_NE(ConverterFor(".fbx"), nullptr);
    EXPECT_EQ(ConverterFor(".fbx")->name, "Blender");
    EXPECT_EQ(ConverterFor(".obj")->name, "Assimp");
    EXPECT_EQ(ConverterFor(".FBX"), nullptr);
    EXPECT_EQ(ConverterFor(LowerExtension("A.FBX"))->name, "Blender");
    EXPECT_EQ(ConverterFor(""), nullptr);
    EXPECT_EQ(ConverterFor(".glb"), nullptr);
}

TEST_F(ModelConvertersTest, ListedExtensionsNeedAConverterUnlessGltf) {
    EXPECT_TRUE(IsListedModelExtension(".gltf"));
    EXPECT_TRUE(IsListedModelExtension(".glb"));
    EXPECT_FALSE(IsListedModelExtension(".fbx"));
    EXPECT_FALSE(IsListedModelExtension(".blend"));
    AddModelConverter(Named("Blender", {".blend", ".fbx", ".weird"}));
    EXPECT_TRUE(IsListedModelExtension(".blend"));
    EXPECT_TRUE(IsListedModelExtension(".fbx"));
    // Opened by a converter but not one of the listed foreign formats: openable, never listed.
    EXPECT_FALSE(IsListedModelExtension(".weird"));
    EXPECT_FALSE(IsListedModelExtension(".txt"));
}

TEST_F(ModelConvertersTest, GltfExtensionsAreExactlyGlbAndGltf) {
    EXPECT_TRUE(IsGltfExtension(".glb"));
    EXPECT_TRUE(IsGltfExtension(".gltf"));
    EXPECT_FALSE(IsGltfExtension(".GLB"));
    EXPECT_FALSE(IsGltfExtension("glb"));
    EXPECT_FALSE(IsGltfExtension(".gl"));
}

}  // namespace
}  // namespace kx
