/*
 * Converts model files that Assimp can read into binary glTF and adds itself to the program's
 * model converters during static initialisation. A conversion passes one aiScene through import,
 * texture embedding, unit scaling, the skin repairs and export, with the steps before export
 * changing it in place. A failed import or export ends it with false and a reason in the error
 * string; the steps between return no result that is checked.
 */
#include "viewer_import/AssimpConverter.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <exception>
#include <memory>

#include <assimp/Exporter.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "base/Files.h"
#include "base/Log.h"
#include "base/ModelConverters.h"
#include "viewer_import/SceneRepairs.h"

namespace fs = std::filesystem;

namespace kx {

namespace {

// Tangents, shared vertices, triangles, smooth normals, four weights, validation, cache order,
// primitive sorting, invalid data and generated UVs.
constexpr unsigned kImportFlags = 0x68E4B;
// Ties the number above to the named flags, so changing one side alone stops the build.
static_assert(kImportFlags == (aiProcess_CalcTangentSpace | aiProcess_JoinIdenticalVertices | aiProcess_Triangulate |
                               aiProcess_GenSmoothNormals | aiProcess_LimitBoneWeights | aiProcess_ValidateDataStructure |
                               aiProcess_ImproveCacheLocality | aiProcess_SortByPType | aiProcess_FindInvalidData |
                               aiProcess_GenUVCoords));

void SetImportProperties(Assimp::Importer& importer) {
    // Read by the SortByPType step: points and lines are dropped, so only faces are kept.
    importer.SetPropertyInteger("PP_SBP_REMOVE", aiPrimitiveType_POINT | aiPrimitiveType_LINE);
    importer.SetPropertyFloat("PP_GSN_MAX_SMOOTHING_ANGLE", 80.0f);
    importer.SetPropertyInteger("PP_LBW_MAX_WEIGHTS", 4);
    importer.SetPropertyInteger("IMPORT_FBX_PRESERVE_PIVOTS", 0);
    importer.SetPropertyInteger("AI_CONFIG_FBX_CONVERT_TO_M", 1);
}

// The imported scene, owned by the caller; null with the reason when there is none to show.
std::unique_ptr<aiScene> ImportScene(const fs::path& source, std::string& error) {
    try {
        Assimp::Importer importer;
        SetImportProperties(importer);
        const aiScene* read = importer.ReadFile(PathToUtf8(source), kImportFlags);
        if (!read || !read->mRootNode) {
            error = std::string("Couldn't read it: ") + importer.GetErrorString();
            return nullptr;
        }
        // The importer deletes its scene when it goes out of scope; taking the scene out hands
        // ownership to the unique_ptr, so it outlives this function.
        std::unique_ptr<aiScene> scene(importer.GetOrphanedScene());
        if (scene->mNumMeshes == 0) {
            error = "It has no meshes to show.";
            return nullptr;
        }
        return scene;
    } catch (const std::exception& e) {
        error = std::string("Couldn't read it: ") + e.what();
        return nullptr;
    }
}

// FBX files say how many centimetres one of their units is; the engine's unit is the metre.
void ScaleFbxUnits(aiScene& scene, const fs::path& source) {
    if (LowerExtension(source) != ".fbx" || !scene.mMetaData) return;
    double factor = 0.0;
    float single = 0.0f;
    // The metadata getter fails when the stored type differs, so a float is tried after the
    // double; if both fail, 0 remains and the next line rejects it.
    if (!scene.mMetaData->Get("UnitScaleFactor", factor)) factor = scene.mMetaData->Get("UnitScaleFactor", single) ? single : 0.0;
    // Missing, zero, negative and NaN factors leave the scene alone, as does 100, whose unit is
    // already the metre.
    if (!(factor > 0.0) || std::fabs(factor - 100.0) <= 1e-6) return;
    const float m = static_cast<float>(factor / 100.0);
    aiMatrix4x4 scale;
    aiMatrix4x4::Scaling(aiVector3D(m, m, m), scale);
    // Multiplying from the left applies the scale after the root's own transform, so its
    // translation is scaled too: factor 2.54 gives 0.0254, and a root at x = 100 lands at 2.54.
    scene.mRootNode->mTransformation = scale * scene.mRootNode->mTransformation;
    Log(LogLevel::Info, "Model viewer: FBX in units of %g cm, scaled by %g to metres", factor, static_cast<double>(m));
}

bool ExportGlb(const aiScene& scene, const fs::path& output, std::string& error) {
    try {
        Assimp::Exporter exporter;
        if (exporter.Export(&scene, "glb2", PathToUtf8(output)) == aiReturn_SUCCESS) return true;
        error = std::string("Couldn't convert it: ") + exporter.GetErrorString();
    } catch (const std::exception& e) {
        error = std::string("Couldn't convert it: ") + e.what();
    }
    return false;
}

[[maybe_unused]] const bool registered = RegisterAssimpConverter();

}  // namespace

bool RegisterAssimpConverter() {
    AddModelConverter(ModelConverter{"Assimp", AssimpExtensions(), ConvertWithAssimp});
    return true;
}

std::vector<std::string> AssimpExtensions() {
    std::string list;
    Assimp::Importer().GetExtensionList(list);
    std::vector<std::string> extensions;
    size_t start = 0;
    // A list such as "*.obj;*.FBX" gives ".obj" and ".fbx". start moves past the separator before
    // any continue, so a skipped piece can't stall the loop.
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        const std::string piece = list.substr(start, end - start);
        start = end + 1;
        const size_t dot = piece.find('.');
        if (dot == std::string::npos) continue;
        std::string extension = piece.substr(dot);
        for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (IsGltfExtension(extension)) continue;
        if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) extensions.push_back(extension);
    }
    return extensions;
}

bool ConvertWithAssimp(const fs::path& source, const fs::path& output, std::string& error) {
    std::unique_ptr<aiScene> scene = ImportScene(source, error);
    if (!scene) return false;
    EmbedTextures(*scene, source.parent_path());
    ScaleFbxUnits(*scene, source);
    // One flag per mesh for the walk that starts at the root. The unit scale is already in the
    // root's matrix by then, and the bind matrices are remade after the baking.
    std::vector<bool> done(scene->mNumMeshes, false);
    BakeSkinnedMeshNodes(*scene, *scene->mRootNode, done);
    RemakeBindMatrices(*scene);
    if (!ExportGlb(*scene, output, error)) return false;
    Log(LogLevel::Info, "Model viewer: %s converted by Assimp (%u meshes, %u materials, %u textures, %u animations)",
        PathToUtf8(source.filename()).c_str(), scene->mNumMeshes, scene->mNumMaterials, scene->mNumTextures,
        scene->mNumAnimations);
    return true;
}

}  // namespace kx
