// Converting foreign files with Assimp: what is read, repaired, exported and logged.
#include <gtest/gtest.h>

#include <string>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include "ViewerImportFixture.h"
#include "viewer_import/AssimpConverter.h"

namespace {

namespace fs = std::filesystem;

// Runs kx::ConvertWithAssimp on small models written to disk and judges it by its result flag, its
// error text, its stderr lines and the file it leaves. The tests write their input first, then
// pass it through Convert, which captures stderr around the one call. Successful output is mostly
// read back with a fresh Assimp importer, so the checks cover what a later reader would see. The
// FBX input is made from the OBJ crate by Assimp's own exporter and then patched as text, so that
// helper depends on both the importer and the export format.
class AssimpConvertTest : public importtest::FolderTest {
protected:
    // Converts and returns the log; `ok` and `error` get the result.
    std::string Convert(const fs::path& source, const fs::path& output, bool& ok, std::string& error) {
        ::testing::internal::CaptureStderr();
        // GoogleTest allows one stderr capture at a time, so nothing called here may start its
        // own. Arguments such as Crate(model) are evaluated before the capture begins, and their
        // output stays out of the log.
        ok = kx::ConvertWithAssimp(source, output, error);
        return ::testing::internal::GetCapturedStderr();
    }
    fs::path Crate(const fs::path& folder, const std::string& name = "crate.obj") {
        // The map_Kd path names a Windows folder absent from the test tree. The image lies in
        // textures/ instead, so only a search by file name can find it.
        Put(folder / "crate.mtl", "newmtl wood\nKd 1 1 1\nmap_Kd C:\\Work\\old\\tex\\wood.png\n");
        Put(folder / "textures" / "wood.png", "\x89PNG stand-in");
        return Put(folder / name, importtest::CubeObj("crate.mtl", "wood"));
    }
    // An ASCII FBX of the crate whose file unit is `centimetres`.
    fs::path CrateFbx(const std::string& centimetres) {
        // The importer owns the scene it returns and must outlive the Export call below.
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(Crate(model).string(), 0);
        EXPECT_NE(scene, nullptr);
        const fs::path fbx = model / "crate.fbx";
        Assimp::Exporter exporter;
        EXPECT_EQ(exporter.Export(scene, "fbxa", fbx.string()), aiReturn_SUCCESS);
        std::string text = Slurp(fbx);
        const std::string key = "\"UnitScaleFactor\", \"double\", \"Number\", \"\", ";
        const size_t at = text.find(key);
        EXPECT_NE(at, std::string::npos);
        // The value runs from the end of the key to the line's end, and that whole stretch is
        // replaced. Without the npos test, at + key.size() would wrap round to a small index and
        // the replace would wipe nearly the whole text.
        if (at != std::string::npos) text.replace(at + key.size(), text.find('\n', at) - at - key.size(), centimetres);
        EXPECT_NE(text.find("\"\", " + centimetres), std::string::npos);
        return Put(fbx, text);
    }
};

TEST_F(AssimpConvertTest, AnObjWithAForeignTexturePathConvertsWithItsTextureEmbedded) {
    const fs::path out = root / "out.glb";
    bool ok = false;
    std::string error;
    const std::string log = Convert(Crate(model), out, ok, error);
    ASSERT_TRUE(ok) << error;
    // Two materials are counted although crate.mtl defines one, so this line also depends on what
    // Assimp's OBJ importer adds.
    EXPECT_NE(log.find("Model viewer: crate.obj converted by Assimp (1 meshes, 2 materials, 1 textures, 0 animations)"),
              std::string::npos)
        << log;
    // A binary glTF file begins with these four magic bytes.
    EXPECT_EQ(Slurp(out).substr(0, 4), "glTF");
    Assimp::Importer importer;
    const aiScene* back = importer.ReadFile(out.string(), 0);
    ASSERT_NE(back, nullptr) << importer.GetErrorString();
    ASSERT_EQ(back->mNumTextures, 1u);
    // For a compressed texture mWidth holds the byte count, here 13, so equality shows that the
    // image was stored at its original length.
    EXPECT_EQ(back->mTextures[0]->mWidth, std::string("\x89PNG stand-in").size());
    bool named = false;
    // Any material may carry the reference, as their order after the round trip isn't fixed here.
    // "*0" is Assimp's name for embedded texture 0.
    for (unsigned m = 0; m < back->mNumMaterials; ++m) {
        aiString path;
        if (back->mMaterials[m]->GetTexture(aiTextureType_DIFFUSE, 0, &path) == aiReturn_SUCCESS)
            named = named || std::string(path.C_Str()) == "*0";
    }
    EXPECT_TRUE(named);
}

TEST_F(AssimpConvertTest, ANonAsciiPathConverts) {
    // The escapes are UTF-8 bytes for è and é, and the log must repeat those of the file name
    // unchanged.
    const fs::path folder = model / "mod\xc3\xa8les";
    const fs::path out = folder / "sortie \xc3\xa9.glb";
    bool ok = false;
    std::string error;
    const std::string log = Convert(Crate(folder, "kiste \xc3\xa9.obj"), out, ok, error);
    EXPECT_TRUE(ok) << error;
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_NE(log.find("kiste \xc3\xa9.obj converted by Assimp"), std::string::npos) << log;
}

TEST_F(AssimpConvertTest, FilesThatCantBeShownSayWhy) {
    // An empty start means that either message will do: a file of only lines or points may fail
    // while being read or come out without meshes.
    struct Case { std::string name, bytes, start; } cases[] = {
        {"lines.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nl 1 2\nl 2 3\n", ""},
        {"points.obj", "v 0 0 0\nv 1 0 0\np 1 2\n", ""},
        {"model.nothing", "what is this", "Couldn't read it: "},
        {"broken.ply", "ply\nformat nonsense\n", "Couldn't read it: "},
    };
    for (const Case& c : cases) {
        const fs::path out = root / (c.name + ".glb");
        // Starts as true so that the converter has to write the false itself.
        bool ok = true;
        std::string error;
        Convert(Put(model / c.name, c.bytes), out, ok, error);
        EXPECT_FALSE(ok) << c.name;
        if (c.start.empty()) {
            EXPECT_TRUE(error == "It has no meshes to show." || error.rfind("Couldn't read it: ", 0) == 0) << c.name << ": " << error;
        } else {
            EXPECT_EQ(error.rfind(c.start, 0), 0u) << c.name << ": " << error;
        }
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
}

TEST_F(AssimpConvertTest, AFailedExportSaysWhy) {
    bool ok = true;
    std::string error;
    // The crate can be read, so the missing output folder makes the export step fail, which has
    // its own message prefix.
    Convert(Crate(model), root / "no such folder" / "out.glb", ok, error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind("Couldn't convert it: ", 0), 0u) << error;
}

TEST_F(AssimpConvertTest, FbxUnitsOtherThanCentimetresTimesAHundredAreScaledToMetres) {
    // A unit of 100 cm is already a metre and logs nothing; a unit of 1 cm needs 1 / 100 = 0.01.
    struct Case { const char* centimetres; const char* line; } cases[] = {
        {"100.0", nullptr},
        {"1.0", "Model viewer: FBX in units of 1 cm, scaled by 0.01 to metres"},
    };
    std::vector<float> rootScale;
    for (const Case& c : cases) {
        const fs::path out = root / "out.glb";
        bool ok = false;
        std::string error;
        const std::string log = Convert(CrateFbx(c.centimetres), out, ok, error);
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(log.find("Model viewer: FBX in units of") != std::string::npos, c.line != nullptr) << log;
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
        Assimp::Importer importer;
        const aiScene* back = importer.ReadFile(out.string(), 0);
        ASSERT_NE(back, nullptr);
        aiVector3D scale, position;
        aiQuaternion rotation;
        back->mRootNode->mTransformation.Decompose(scale, rotation, position);
        rootScale.push_back(scale.x);
    }
    // Only the ratio of the two runs is compared, so any scale common to both cancels out. Both
    // entries exist here, because a failed ASSERT in the loop leaves the test.
    EXPECT_NEAR(rootScale[1], rootScale[0] * 0.01f, 1e-6f);
}

} // namespace
