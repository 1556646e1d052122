/*
 * Repairs an imported Assimp scene in place, in three passes that share nothing but the scene. The
 * texture pass turns each slot's path into a file near the model, reads it into a new embedded
 * texture and rewrites the slot to its index. The baking pass moves skinned vertices into scene
 * space and corrects their bones' offsets, so the skinned result stays the same. The bind pass
 * compares offsets with the nodes' rest placement in scene space, so it fits vertices that baking
 * has already moved there.
 */
#include "viewer_import/SceneRepairs.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include <assimp/material.h>
#include <assimp/scene.h>

#include "base/Files.h"
#include "base/Log.h"

namespace fs = std::filesystem;

namespace kx {

namespace {

constexpr std::uintmax_t kMaxTextureBytes = 256ull * 1024 * 1024;
// Only this many missing textures are logged by name; the rest show up in the total that Run logs.
constexpr int kMissingLines = 8;
// Compared with each matrix element by itself, so it also bounds the translation, in scene units.
constexpr float kIdentityTolerance = 0.01f;
constexpr float kBindTolerance = 0.02f;
// Compared with determinants, which shrink with the cube of a uniform scale: 0.001 gives 1e-9 and
// passes, 0.00005 gives 1.25e-13 and is refused.
constexpr double kSingular = 1e-12;

// ---- Finding texture files ----

std::string Lowered(std::string text) {
    // Through unsigned char, because std::tolower is undefined for negative values, which a plain
    // char may hold for non-ASCII bytes.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool IsImageExtension(const fs::path& path) {
    static const std::set<std::string> images = {".png", ".jpg", ".jpeg", ".tga", ".bmp", ".dds", ".ktx2",
                                                 ".webp", ".hdr", ".gif", ".tif", ".tiff", ".exr"};
    return images.count(Lowered(path.extension().string())) != 0;
}

// A regular image file of a size worth embedding, lying in the model's neighbourhood (its folder
// or that folder's parent) once links are resolved.
bool Usable(const fs::path& modelFolder, const fs::path& candidate) {
    // The error_code overloads report a missing or unreadable file as a plain "no" instead of
    // throwing.
    std::error_code ec;
    if (!IsImageExtension(candidate) || !fs::is_regular_file(candidate, ec)) return false;
    const std::uintmax_t size = fs::file_size(candidate, ec);
    if (ec || size > kMaxTextureBytes) return false;
    return PathInsideFolder(modelFolder, candidate) || PathInsideFolder(modelFolder.parent_path(), candidate);
}

// The path as a material gives it, with "/" separators and without "file://".
fs::path CleanTexturePath(std::string text) {
    // Must come before the path is built: outside Windows a backslash is an ordinary character,
    // and filename() would return "C:\tex\a.png" whole.
    std::replace(text.begin(), text.end(), '\\', '/');
    if (text.rfind("file://", 0) == 0) text.erase(0, 7);
    return fs::path(text);
}

// The order is the priority: the first folder with a usable file wins. Both spellings of
// "textures" are listed for file systems that tell case apart.
std::vector<fs::path> NamedFolders(const fs::path& folder) {
    const fs::path parent = folder.parent_path();
    return {folder,           folder / "textures", folder / "Textures", folder / "tex", parent / "textures",
            parent / "Textures", folder / "images", folder / "maps"};
}

// Tries the named folders first, then each direct subfolder of the model's folder, one level deep.
// Directory order is unspecified, so between two subfolders holding the same name either may win.
fs::path FindByName(const fs::path& folder, const fs::path& name) {
    for (const fs::path& place : NamedFolders(folder))
        if (Usable(folder, place / name)) return place / name;
    std::error_code ec;
    // A folder that can't be listed sets `ec` and ends the search with an empty path.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError) && Usable(folder, it->path() / name)) return it->path() / name;
    }
    return {};
}

// The part of a path after its last "/" or "\".
std::string FileNamePart(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---- Embedding ----

aiTexture* CompressedTexture(const std::string& bytes, const fs::path& file) {
    // Assimp's form for a compressed texture: height 0, and width holding the byte count. The
    // caller owns the result until the scene takes it.
    auto* texture = new aiTexture();
    texture->mWidth = static_cast<unsigned>(bytes.size());
    texture->mHeight = 0;
    // aiTexel is four bytes, so the size is rounded up: 10 bytes need 3 texels.
    texture->pcData = new aiTexel[(bytes.size() + 3) / 4];
    std::memcpy(texture->pcData, bytes.data(), bytes.size());
    std::string hint = Lowered(file.extension().string());
    if (!hint.empty()) hint.erase(0, 1);
    if (hint == "jpeg") hint = "jpg";
    // Eight characters at most, which leaves the zeroed last byte of the hint as its terminator.
    hint.resize(std::min<size_t>(hint.size(), 8));
    std::memset(texture->achFormatHint, 0, sizeof texture->achFormatHint);
    std::memcpy(texture->achFormatHint, hint.data(), hint.size());
    texture->mFilename.Set(file.filename().string());
    return texture;
}

// One pass over the materials' texture slots; owns the growing texture list.
class TextureEmbedder {
public:
    // Starts from the scene's own textures so new indices continue after them: with two already
    // embedded, the first file found becomes "*2".
    TextureEmbedder(aiScene& scene, const fs::path& folder) : scene_(scene), folder_(folder) {
        for (unsigned i = 0; i < scene.mNumTextures; ++i) {
            textures_.push_back(scene.mTextures[i]);
            embeddedNames_.insert(FileNamePart(scene.mTextures[i]->mFilename.C_Str()));
        }
    }

    void Run() {
        // Types start at 1 because 0 is aiTextureType_NONE. The slots are rewritten first, and the
        // scene's array is replaced once at the end.
        for (unsigned m = 0; m < scene_.mNumMaterials; ++m)
            for (int type = 1; type <= 25; ++type) EmbedSlots(*scene_.mMaterials[m], static_cast<aiTextureType>(type));
        StoreTextures();
        if (missing_ > 0) Log(LogLevel::Warn, "Model viewer: %d textures not found next to the model", missing_);
    }

private:
    void EmbedSlots(aiMaterial& material, aiTextureType type) {
        const unsigned count = material.GetTextureCount(type);
        for (unsigned slot = 0; slot < count; ++slot) {
            aiString path;
            if (material.GetTexture(type, slot, &path) != aiReturn_SUCCESS) continue;
            const std::string text = path.C_Str();
            // Left alone: empty paths, slots already naming an embedded index, and paths whose
            // file name matches a texture the scene came with.
            if (text.empty() || text[0] == '*' || embeddedNames_.count(FileNamePart(text))) continue;
            const int index = TextureFor(text);
            if (index < 0) continue;
            // AddProperty replaces the property with the same key, type and slot, so the old path
            // is gone afterwards.
            const aiString embedded(std::string("*") + std::to_string(index));
            material.AddProperty(&embedded, AI_MATKEY_TEXTURE(type, slot));
        }
    }

    // The embedded texture's index for a slot's path; -1 when the slot stays as it is.
    int TextureFor(const std::string& text) {
        const fs::path found = FindTextureFile(folder_, text);
        if (found.empty()) {
            // The counter rises past the logging limit too. It counts slots, so one file missing
            // from three slots adds three.
            if (missing_++ < kMissingLines) Log(LogLevel::Warn, "Model viewer: texture %s not found", text.c_str());
            return -1;
        }
        // Keyed by the file found, not the text in the material, so slots that reach the same path
        // share one embedded texture.
        const std::string key = found.generic_string();
        auto it = indices_.find(key);
        if (it != indices_.end()) return it->second;
        std::string bytes;
        if (!ReadWholeFile(found, bytes, kMaxTextureBytes) || bytes.empty()) return -1;
        textures_.push_back(CompressedTexture(bytes, found));
        const int index = static_cast<int>(textures_.size() - 1);
        indices_[key] = index;
        return index;
    }

    void StoreTextures() {
        if (textures_.size() == scene_.mNumTextures) return;
        auto** array = new aiTexture*[textures_.size()];
        // The pointers move over, the old ones at their old indices; only the old array is
        // deleted, never the textures in it.
        std::copy(textures_.begin(), textures_.end(), array);
        delete[] scene_.mTextures;
        scene_.mTextures = array;
        scene_.mNumTextures = static_cast<unsigned>(textures_.size());
    }

    aiScene& scene_;
    fs::path folder_;
    // A texture's position here is the number after "*" in the slots, so entries must not be
    // reordered or removed.
    std::vector<aiTexture*> textures_;
    std::set<std::string> embeddedNames_;
    std::map<std::string, int> indices_;
    int missing_ = 0;
};

// ---- Skinned nodes and bind matrices ----

aiMatrix4x4 GlobalTransform(const aiNode* node) {
    aiMatrix4x4 global;
    // Climbs to the root, putting each parent on the left: root * parent * node.
    for (; node; node = node->mParent) global = node->mTransformation * global;
    return global;
}

bool NearIdentity(const aiMatrix4x4& m, float tolerance) {
    for (unsigned r = 0; r < 4; ++r)
        for (unsigned c = 0; c < 4; ++c)
            if (std::fabs(m[r][c] - (r == c ? 1.0f : 0.0f)) > tolerance) return false;
    return true;
}

bool HasBones(const aiScene& scene, const aiNode& node) {
    for (unsigned i = 0; i < node.mNumMeshes; ++i)
        if (scene.mMeshes[node.mMeshes[i]]->HasBones()) return true;
    return false;
}

aiVector3D Unit(aiVector3D v) {
    const float length = v.Length();
    // A zero vector is returned unchanged, since dividing by its length would give NaN.
    return length > 0.0f ? v / length : v;
}

void BakeMesh(aiMesh& mesh, const aiMatrix4x4& g, const aiMatrix4x4& inverse, const aiMatrix3x3& normals) {
    const aiMatrix3x3 basis(g);
    for (unsigned v = 0; v < mesh.mNumVertices; ++v) {
        mesh.mVertices[v] = g * mesh.mVertices[v];
        // Normals take the inverse transpose, tangents the plain basis, so they stay perpendicular
        // under uneven scale. Scaling x by 2 turns the tangent (1,1,0) into (2,1,0) and the normal
        // (1,-1,0) into (0.5,-1,0), whose dot product is still 0.
        if (mesh.mNormals) mesh.mNormals[v] = Unit(normals * mesh.mNormals[v]);
        if (mesh.mTangents) mesh.mTangents[v] = Unit(basis * mesh.mTangents[v]);
        if (mesh.mBitangents) mesh.mBitangents[v] = Unit(basis * mesh.mBitangents[v]);
    }
    // Cancels the move of the vertices: offset * inverse * g * v equals offset * v, so each bone
    // still sees the vertex where it was.
    for (unsigned b = 0; b < mesh.mNumBones; ++b) mesh.mBones[b]->mOffsetMatrix = mesh.mBones[b]->mOffsetMatrix * inverse;
}

// Bakes one node's placement; false when it can't be inverted and the node stays as it is.
bool BakeNode(aiScene& scene, aiNode& node, std::vector<bool>& done) {
    const aiMatrix4x4 g = GlobalTransform(&node);
    if (NearIdentity(g, kIdentityTolerance)) return true;
    const aiMatrix3x3 basis(g);
    if (std::fabs(g.Determinant()) < kSingular || std::fabs(basis.Determinant()) < kSingular) {
        Log(LogLevel::Warn, "Model viewer: %s: a skinned node's placement can't be inverted; left as it is", node.mName.C_Str());
        return false;
    }
    // Inverse() works in place, hence the copies; `g` is still needed for the vertices.
    aiMatrix4x4 inverse = g;
    inverse.Inverse();
    aiMatrix3x3 normals = basis;
    normals.Inverse().Transpose();
    for (unsigned i = 0; i < node.mNumMeshes; ++i) {
        const unsigned mesh = node.mMeshes[i];
        // A mesh used by several nodes must be moved only once; a second pass would apply a
        // placement twice.
        if (mesh >= done.size() || done[mesh]) continue;
        done[mesh] = true;
        BakeMesh(*scene.mMeshes[mesh], g, inverse, normals);
    }
    aiMatrix4x4 parent = node.mParent ? GlobalTransform(node.mParent) : aiMatrix4x4();
    // The global transform becomes parent * inverse(parent), the identity. The inverse exists,
    // because a singular parent would have made `g` singular too.
    node.mTransformation = parent.Inverse();
    return true;
}

// Whether the mesh's bind matrices disagree with the rest pose for at least half of the bones
// that have a node; remakes them all from the nodes when they do.
bool RemakeMeshBinds(const aiScene& scene, aiMesh& mesh) {
    int found = 0, disagreeing = 0;
    std::vector<std::pair<aiBone*, aiMatrix4x4>> bones;
    for (unsigned b = 0; b < mesh.mNumBones; ++b) {
        aiBone* bone = mesh.mBones[b];
        const aiNode* node = scene.mRootNode->FindNode(bone->mName);
        // Bones without a node have no rest pose to compare with; they don't count and keep their
        // matrix.
        if (!node) continue;
        ++found;
        const aiMatrix4x4 global = GlobalTransform(node);
        // At rest a bone should leave a scene-space vertex where it is, so its placement times its
        // offset should be the identity.
        if (!NearIdentity(global * bone->mOffsetMatrix, kBindTolerance)) ++disagreeing;
        bones.emplace_back(bone, global);
    }
    // With 10 bones found, 5 disagreeing remakes the mesh and 4 leaves it alone.
    if (found == 0 || disagreeing * 2 < found) return false;
    // Inverts the copies held in the list, so the nodes keep their transforms.
    for (auto& [bone, global] : bones) bone->mOffsetMatrix = global.Inverse();
    return true;
}

}  // namespace

fs::path FindTextureFile(const fs::path& modelFolder, const std::string& texturePath) {
    const fs::path path = CleanTexturePath(texturePath);
    if (path.empty()) return {};
    // An absolute path, often from another machine, rarely passes here; it then falls through to
    // the search by file name.
    if (path.is_absolute() && Usable(modelFolder, path)) return path;
    if (path.is_relative() && Usable(modelFolder, modelFolder / path)) return modelFolder / path;
    const fs::path name = path.filename();
    // A path ending in a separator has no file name, and the dot names are folders.
    if (name.empty() || name == "." || name == "..") return {};
    return FindByName(modelFolder, name);
}

void EmbedTextures(aiScene& scene, const fs::path& modelFolder) { TextureEmbedder(scene, modelFolder).Run(); }

void BakeSkinnedMeshNodes(aiScene& scene, aiNode& node, std::vector<bool>& done) {
    // The result isn't needed: a node that can't be inverted is left alone, and its children are
    // still visited.
    if (HasBones(scene, node)) BakeNode(scene, node, done);
    for (unsigned i = 0; i < node.mNumChildren; ++i) BakeSkinnedMeshNodes(scene, *node.mChildren[i], done);
}

int RemakeBindMatrices(aiScene& scene) {
    int remade = 0;
    for (unsigned m = 0; m < scene.mNumMeshes; ++m)
        if (scene.mMeshes[m]->HasBones() && RemakeMeshBinds(scene, *scene.mMeshes[m])) ++remade;
    if (remade > 0) Log(LogLevel::Info, "Model viewer: %d skinned meshes' bind matrices made again from the rest pose", remade);
    return remade;
}

}  // namespace kx
