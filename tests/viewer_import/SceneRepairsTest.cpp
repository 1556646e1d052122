// Repairs of an imported scene: texture files found near the model and embedded, skinned nodes
// baked, bind matrices remade.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <assimp/material.h>
#include <assimp/scene.h>

#include "ViewerImportFixture.h"
#include "viewer_import/SceneRepairs.h"

namespace {

using importtest::FolderTest;
namespace fs = std::filesystem;

// ---- Finding texture files ----

class TextureFileTest : public FolderTest {};

TEST_F(TextureFileTest, WhereEachPathIsFound) {
    Put(model / "textures" / "wood.png");
    Put(model / "rel" / "stone.png");
    Put(model / "images" / "grass.png");
    Put(model / "any" / "deep" / "x.png");
    // One level down in a folder of any name is still searched, unlike any/deep above.
    Put(model / "any" / "bark.png");
    // The model's folder is root/game/models, so this tests a texture folder beside it, under the
    // parent.
    Put(root / "game" / "Textures" / "sky.png");
    Put(model / "near.PNG");
    struct Case { std::string path; fs::path expected; } cases[] = {
        {"C:\\Work\\old\\tex\\wood.png", model / "textures" / "wood.png"},
        {"rel\\stone.png", model / "rel" / "stone.png"},
        {"file://rel/stone.png", model / "rel" / "stone.png"},
        {(model / "rel" / "stone.png").string(), model / "rel" / "stone.png"},
        {"/elsewhere/grass.png", model / "images" / "grass.png"},
        {"bark.png", model / "any" / "bark.png"},
        {"sky.png", root / "game" / "Textures" / "sky.png"},
        {"near.PNG", model / "near.PNG"},
        {"x.png", fs::path()},  // two levels down is not searched
        {"missing.png", fs::path()},
        {"", fs::path()},
    };
    for (const Case& c : cases) EXPECT_EQ(kx::FindTextureFile(model, c.path), c.expected) << c.path;
}

// A path may be followed directly only while it stays within the model's parent folder. Beyond
// that just its file name is used, so the first two cases end at the id.png in the model's
// textures folder and not at the one they point to.
TEST_F(TextureFileTest, PathsLeavingTheNeighbourhoodAreSearchedByNameOnly) {
    Put(root / "secret" / "id.png");                      // outside the model's folder and its parent
    Put(root / "game" / "up.png");                        // the parent is the neighbourhood
    Put(root / "game" / "models" / "textures" / "id.png");
    fs::create_directories(model / "link");
    // The link's own path lies inside the neighbourhood but its target doesn't. As link/ is a
    // direct subfolder, a search by name would reach it too, so both routes have to refuse it.
    fs::create_symlink(root / "secret" / "id.png", model / "link" / "linked.png");
    struct Case { std::string path; fs::path expected; } cases[] = {
        {(root / "secret" / "id.png").string(), model / "textures" / "id.png"},
        {"../../secret/id.png", model / "textures" / "id.png"},
        {"../up.png", model / ".." / "up.png"},
        {"link/linked.png", fs::path()},  // a link out of the neighbourhood
        {"/etc/passwd", fs::path()},
    };
    for (const Case& c : cases) EXPECT_EQ(kx::FindTextureFile(model, c.path), c.expected) << c.path;
}

// The extension decides, whatever its case: a text file and a file without an extension are
// refused even in a folder that is searched.
TEST_F(TextureFileTest, OnlyImageFilesCount) {
    Put(model / "textures" / "notes.txt");
    Put(model / "textures" / "key");
    Put(model / "textures" / "photo.JPEG");
    EXPECT_EQ(kx::FindTextureFile(model, "notes.txt"), fs::path());
    EXPECT_EQ(kx::FindTextureFile(model, "key"), fs::path());
    EXPECT_EQ(kx::FindTextureFile(model, "photo.JPEG"), model / "textures" / "photo.JPEG");
}

// ---- Embedding ----

aiMaterial* MaterialNaming(std::initializer_list<std::pair<aiTextureType, std::string>> slots) {
    // The caller takes ownership; here each material goes to a SceneWith, whose scene deletes it.
    auto* material = new aiMaterial();
    // Slots are numbered separately for each type, so two DIFFUSE entries get slots 0 and 1 and a
    // NORMALS entry after them gets 0. The type's value is the index, so it must stay below 32.
    unsigned counts[32] = {};
    for (const auto& [type, path] : slots) {
        const aiString text(path);
        // The macro expands to three arguments: key, type and slot index.
        material->AddProperty(&text, AI_MATKEY_TEXTURE(type, counts[type]++));
    }
    return material;
}

// Gives an empty string when the slot doesn't exist, as path then stays as it was constructed.
std::string SlotPath(const aiMaterial* material, aiTextureType type, unsigned slot = 0) {
    aiString path;
    material->GetTexture(type, slot, &path);
    return path.C_Str();
}

// Hands the materials to an aiScene, whose destructor deletes both them and the array. They must
// therefore come from new and belong to no other scene.
struct SceneWith {
    aiScene scene;
    explicit SceneWith(std::vector<aiMaterial*> materials) {
        scene.mNumMaterials = static_cast<unsigned>(materials.size());
        scene.mMaterials = new aiMaterial*[materials.size()];
        std::copy(materials.begin(), materials.end(), scene.mMaterials);
    }
};

class EmbedTest : public FolderTest {
protected:
    std::string Embed(aiScene& scene) {
        ::testing::internal::CaptureStderr();
        // Textures are looked for relative to the fixture's model folder, so tests must put their
        // files there before calling.
        kx::EmbedTextures(scene, model);
        return ::testing::internal::GetCapturedStderr();
    }
};

// Two different spellings lead to one file, so both materials must refer to "*0" and the scene
// gets two textures, not three. The silent log shows that finding a file by name alone isn't
// reported.
TEST_F(EmbedTest, AForeignAbsolutePathIsFoundAndSharedFilesAreEmbeddedOnce) {
    Put(model / "textures" / "wood.png", "wood bytes");
    Put(model / "photo.jpeg", "jpg!");
    SceneWith s({MaterialNaming({{aiTextureType_DIFFUSE, "C:\\Work\\old\\tex\\wood.png"}}),
                 MaterialNaming({{aiTextureType_DIFFUSE, "textures/wood.png"}, {aiTextureType_NORMALS, "photo.jpeg"}})});
    EXPECT_EQ(Embed(s.scene), "");
    ASSERT_EQ(s.scene.mNumTextures, 2u);
    EXPECT_EQ(SlotPath(s.scene.mMaterials[0], aiTextureType_DIFFUSE), "*0");
    EXPECT_EQ(SlotPath(s.scene.mMaterials[1], aiTextureType_DIFFUSE), "*0");
    EXPECT_EQ(SlotPath(s.scene.mMaterials[1], aiTextureType_NORMALS), "*1");
    const aiTexture* wood = s.scene.mTextures[0];
    // Height 0 marks a compressed image, whose width is its size in bytes: "wood bytes" has 10.
    EXPECT_EQ(wood->mHeight, 0u);
    EXPECT_EQ(wood->mWidth, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wood->pcData), 10), "wood bytes");
    EXPECT_STREQ(wood->achFormatHint, "png");
    EXPECT_STREQ(wood->mFilename.C_Str(), "wood.png");
    // The hint isn't simply the extension: .jpeg becomes jpg.
    EXPECT_STREQ(s.scene.mTextures[1]->achFormatHint, "jpg");
}

TEST_F(EmbedTest, HintsAreLowerCase) {
    Put(model / "A.PNG", "png");
    Put(model / "b.TIFF", "tiff");
    // Both paths are of the same type, so b.TIFF is in slot 1, which the last check reads.
    SceneWith s({MaterialNaming({{aiTextureType_DIFFUSE, "A.PNG"}, {aiTextureType_DIFFUSE, "b.TIFF"}})});
    Embed(s.scene);
    ASSERT_EQ(s.scene.mNumTextures, 2u);
    EXPECT_STREQ(s.scene.mTextures[0]->achFormatHint, "png");
    EXPECT_STREQ(s.scene.mTextures[1]->achFormatHint, "tiff");
    EXPECT_EQ(SlotPath(s.scene.mMaterials[0], aiTextureType_DIFFUSE, 1), "*1");
}

// Single reports stop after eight, gone0 to gone7, but the closing line still gives the full count
// of 12. The materials keep their old paths, since there is nothing to point them to.
TEST_F(EmbedTest, TwelveMissingTexturesGiveEightLinesAndTheirCount) {
    std::vector<aiMaterial*> materials;
    for (int i = 0; i < 12; ++i) materials.push_back(MaterialNaming({{aiTextureType_DIFFUSE, "gone" + std::to_string(i) + ".png"}}));
    SceneWith s(materials);
    const std::string log = Embed(s.scene);
    size_t lines = 0;
    // The newline in the search text leaves out the closing line, where "not found" is followed by
    // more words.
    for (size_t at = log.find("not found\n"); at != std::string::npos; at = log.find("not found\n", at + 1)) ++lines;
    EXPECT_EQ(lines, 8u) << log;
    EXPECT_NE(log.find("Model viewer: texture gone7.png not found"), std::string::npos);
    EXPECT_EQ(log.find("gone8.png"), std::string::npos);
    EXPECT_NE(log.find("Model viewer: 12 textures not found next to the model"), std::string::npos);
    EXPECT_EQ(s.scene.mNumTextures, 0u);
    EXPECT_EQ(SlotPath(s.scene.mMaterials[0], aiTextureType_DIFFUSE), "gone0.png");
}

// Five slots that must not gain a texture: one already embedded, one whose file name matches an
// embedded texture, an empty file, a file that isn't an image, and an image outside the
// neighbourhood.
TEST_F(EmbedTest, EmbeddedEmptyAndForbiddenFilesAreLeftAlone) {
    Put(model / "empty.png", "");
    Put(model / "doc.txt", "text");
    Put(root / "outside" / "x.png", "x");
    SceneWith s({MaterialNaming({{aiTextureType_DIFFUSE, "*0"},
                                 {aiTextureType_DIFFUSE, "old/kept.png"},
                                 {aiTextureType_DIFFUSE, "empty.png"},
                                 {aiTextureType_DIFFUSE, "doc.txt"},
                                 {aiTextureType_DIFFUSE, (root / "outside" / "x.png").string()}})});
    auto* kept = new aiTexture();
    // Only the last part, kept.png, agrees with the material's "old/kept.png", so the two are
    // matched by file name and not by whole path.
    kept->mFilename.Set("C:\\textures\\kept.png");
    s.scene.mNumTextures = 1;
    // The scene's destructor deletes the texture and the array, so both must come from new.
    s.scene.mTextures = new aiTexture*[1]{kept};
    const std::string log = Embed(s.scene);
    EXPECT_EQ(s.scene.mNumTextures, 1u);
    EXPECT_EQ(SlotPath(s.scene.mMaterials[0], aiTextureType_DIFFUSE, 1), "old/kept.png");
    EXPECT_EQ(SlotPath(s.scene.mMaterials[0], aiTextureType_DIFFUSE, 2), "empty.png");
    // The two are doc.txt and x.png, which the file search refuses. The empty file does exist and
    // stays out of the count.
    EXPECT_NE(log.find("Model viewer: 2 textures not found next to the model"), std::string::npos) << log;
}

// ---- Skinned nodes and bind matrices ----

aiMatrix4x4 Scaled(float s) {
    aiMatrix4x4 m;
    aiMatrix4x4::Scaling(aiVector3D(s, s, s), m);
    return m;
}

// The offsets land in a4, b4 and c4, the last column, which the tests below read directly.
aiMatrix4x4 Moved(float x, float y, float z) {
    aiMatrix4x4 m;
    aiMatrix4x4::Translation(aiVector3D(x, y, z), m);
    return m;
}

// addChildren copies the pointer out of the local array and sets the node's parent. The parent
// then owns the node, and the returned pointer is valid only as long as the scene.
aiNode* Child(aiNode* parent, const char* name, const aiMatrix4x4& transform) {
    auto* node = new aiNode(name);
    node->mTransformation = transform;
    aiNode* children[] = {node};
    parent->addChildren(1, children);
    return node;
}

// A scene of one skinned triangle whose bones are nodes of the skeleton.
struct Skinned {
    aiScene scene;
    aiNode* holder = nullptr;
    // Hangs the bones as a chain from Root, beside Holder and not below it, so holderTransform
    // moves the mesh but no bone. Each bone sits 1 above its parent: with {"A", "B"}, A is at
    // height 1 and B at 2, and their offset matrices move by -1 and -2.
    Skinned(const aiMatrix4x4& holderTransform, const std::vector<std::string>& boneNames) {
        scene.mRootNode = new aiNode("Root");
        holder = Child(scene.mRootNode, "Holder", holderTransform);
        auto* mesh = new aiMesh();
        mesh->mNumVertices = 3;
        mesh->mVertices = new aiVector3D[3]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        mesh->mNormals = new aiVector3D[3]{{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        mesh->mNumBones = static_cast<unsigned>(boneNames.size());
        // Assimp frees the bone array only when it counts bones: none, no array.
        mesh->mBones = boneNames.empty() ? nullptr : new aiBone*[boneNames.size()];
        aiNode* parent = scene.mRootNode;
        for (size_t b = 0; b < boneNames.size(); ++b) {
            parent = Child(parent, boneNames[b].c_str(), Moved(0, 1, 0));
            mesh->mBones[b] = new aiBone();
            mesh->mBones[b]->mName.Set(boneNames[b]);
            aiMatrix4x4 bind;
            // Multiplying each parent on the left on the way up gives the bone's transform
            // relative to the scene.
            for (aiNode* n = parent; n; n = n->mParent) bind = n->mTransformation * bind;
            mesh->mBones[b]->mOffsetMatrix = bind.Inverse();  // agreeing with the rest pose
        }
        scene.mNumMeshes = 1;
        scene.mMeshes = new aiMesh*[1]{mesh};
        holder->mNumMeshes = 1;
        // Nodes refer to meshes by their index in scene.mMeshes, here 0.
        holder->mMeshes = new unsigned[1]{0};
    }
    aiMesh& Mesh() { return *scene.mMeshes[0]; }
};

void ExpectMatrixNear(const aiMatrix4x4& a, const aiMatrix4x4& b, float tolerance) {
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c) EXPECT_NEAR(a[r][c], b[r][c], tolerance) << r << "," << c;
}

// Baking moves the holder's transform into the vertices and leaves the node at the identity. The
// bones must make up for it, or the skinned mesh would come out a hundred times too large.
TEST(SkinnedBake, ANodeScaledByAHundredCarriesItsScaleIntoTheMesh) {
    Skinned s(Scaled(100), {"Hip"});
    // Copied beforehand, because baking overwrites the bone's matrix.
    const aiMatrix4x4 oldOffset = s.Mesh().mBones[0]->mOffsetMatrix;
    // One flag for each mesh in the scene, kept by the caller so that it lasts from one walk to
    // the next.
    std::vector<bool> done(1, false);
    kx::BakeSkinnedMeshNodes(s.scene, *s.scene.mRootNode, done);
    EXPECT_TRUE(done[0]);
    EXPECT_NEAR(s.Mesh().mVertices[1].x, 100.0f, 1e-4f);
    // The normal is scaled too and must be brought back to length 1.
    EXPECT_NEAR(s.Mesh().mNormals[0].z, 1.0f, 1e-6f);
    ExpectMatrixNear(s.holder->mTransformation, aiMatrix4x4(), 1e-6f);
    aiMatrix4x4 inverse = Scaled(100);
    // Inverse() changes the matrix in place.
    inverse.Inverse();
    // With vertices v' = M * v, the offset must become offset * M^-1 so that offset' * v' equals
    // offset * v. Here x goes from 1 to 100 and the factor 0.01 brings it back.
    ExpectMatrixNear(s.Mesh().mBones[0]->mOffsetMatrix, oldOffset * inverse, 1e-6f);
    // Baked once: a second walk finds the node at the identity and the mesh done.
    kx::BakeSkinnedMeshNodes(s.scene, *s.scene.mRootNode, done);
    EXPECT_NEAR(s.Mesh().mVertices[1].x, 100.0f, 1e-4f);
}

TEST(SkinnedBake, NodesNearTheIdentityOrWithoutBonesStayAsTheyAre) {
    aiMatrix4x4 nearly;
    // A shift of 0.005 is small enough to count as the identity, so the node must keep this exact
    // value and not be reset.
    nearly.a4 = 0.005f;
    Skinned s(nearly, {"Hip"});
    std::vector<bool> done(1, false);
    kx::BakeSkinnedMeshNodes(s.scene, *s.scene.mRootNode, done);
    EXPECT_FALSE(done[0]);
    EXPECT_EQ(s.holder->mTransformation.a4, 0.005f);
    // A scale of 2 would be baked if the mesh had bones; without them the node's own transform
    // goes on placing it. The flag is still false here, so it isn't what holds the baking back.
    Skinned plain(Scaled(2), {});
    kx::BakeSkinnedMeshNodes(plain.scene, *plain.scene.mRootNode, done);
    EXPECT_EQ(plain.Mesh().mVertices[1].x, 1.0f);
}

// A scale of 0 has no inverse, so the bone offsets couldn't be corrected. Everything has to stay
// untouched, the vertices included: x remains 1 and doesn't collapse to 0.
TEST(SkinnedBake, ASingularNodeIsLeftUnbakedWithOneWarning) {
    Skinned s(Scaled(0), {"Hip"});
    std::vector<bool> done(1, false);
    ::testing::internal::CaptureStderr();
    kx::BakeSkinnedMeshNodes(s.scene, *s.scene.mRootNode, done);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Model viewer: Holder: a skinned node's placement can't be inverted; left as it is"), std::string::npos);
    EXPECT_FALSE(done[0]);
    EXPECT_EQ(s.Mesh().mVertices[1].x, 1.0f);
    // Assimp's Inverse() fills a singular matrix with NaN, which would show up here if it had been
    // multiplied into the offset.
    EXPECT_FALSE(std::isnan(s.Mesh().mBones[0]->mOffsetMatrix.a1));
}

TEST(BindMatrices, HalfTheBonesDisagreeingRemakesAllFound) {
    // Of four bones, two disagreeing is half and enough to remake the mesh's matrices; one is a
    // quarter and isn't.
    struct Case { int disagreeing; bool remade; } cases[] = {{2, true}, {1, false}, {0, false}};
    for (const Case& c : cases) {
        Skinned s(aiMatrix4x4(), {"A", "B", "C", "D"});
        const aiMatrix4x4 agreeing = s.Mesh().mBones[3]->mOffsetMatrix;
        for (int b = 0; b < c.disagreeing; ++b) s.Mesh().mBones[b]->mOffsetMatrix = Moved(0.5f, 0, 0);
        // D is off by only 0.01 and must not count as disagreeing. If it did, the case with one
        // changed bone would reach two of four and be remade.
        s.Mesh().mBones[3]->mOffsetMatrix = agreeing * Moved(0.01f, 0, 0);  // within the tolerance
        ::testing::internal::CaptureStderr();
        const int remade = kx::RemakeBindMatrices(s.scene);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(remade, c.remade ? 1 : 0) << c.disagreeing;
        EXPECT_EQ(log.find("Model viewer: 1 skinned meshes' bind matrices made again from the rest pose") != std::string::npos,
                  c.remade);
        // D had agreed within the tolerance, yet it loses its 0.01 as well: once a mesh is remade,
        // its agreeing bones are replaced too.
        if (c.remade) ExpectMatrixNear(s.Mesh().mBones[3]->mOffsetMatrix, agreeing, 1e-6f);
        else EXPECT_EQ(s.Mesh().mBones[0]->mOffsetMatrix.a4, c.disagreeing > 0 ? 0.5f : s.Mesh().mBones[0]->mOffsetMatrix.a4);
    }
}

// A bone whose name matches no node has no rest pose to compute from, so it keeps its matrix while
// the rest of the mesh is remade.
TEST(BindMatrices, BonesWithoutANodeKeepTheirMatrix) {
    Skinned s(aiMatrix4x4(), {"A", "B"});
    s.Mesh().mBones[0]->mOffsetMatrix = Moved(3, 0, 0);
    // Only the bone is renamed. Node B stays in the tree, but no bone refers to it any more.
    s.Mesh().mBones[1]->mName.Set("Nowhere");
    s.Mesh().mBones[1]->mOffsetMatrix = Moved(7, 0, 0);
    ::testing::internal::CaptureStderr();
    // The result counts meshes, not bones.
    EXPECT_EQ(kx::RemakeBindMatrices(s.scene), 1);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.Mesh().mBones[1]->mOffsetMatrix.a4, 7.0f);
    // Node A stands at height 1, so the inverse of its placement moves by -1.
    EXPECT_NEAR(s.Mesh().mBones[0]->mOffsetMatrix.b4, -1.0f, 1e-6f);
}

} // namespace
