#pragma once
// The glTF file layer: parsing a .glb or .gltf file (format detected from its contents) with
// its buffers, confined to the file's folder, and the checks that make a parsed document safe
// to walk. Safe on any thread.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
struct Image;
} // namespace tinygltf

namespace kx {

struct GltfModelDeleter {
    void operator()(tinygltf::Model* model) const;
};
using GltfModelPtr = std::unique_ptr<tinygltf::Model, GltfModelDeleter>;

enum class GltfParseError {
    None,
    Parse,    // missing, unreadable, not glTF, or refused by the checks (see reason)
    Buffers,  // a buffer missing, unreadable or shorter than it says
};

struct GltfParseResult {
    GltfModelPtr model;  // null on failure
    GltfParseError error = GltfParseError::None;
    // Why the file was refused; empty when the parser gave no reason. One line.
    std::string reason;
};

// Reads and parses `path`. External buffers are read only from inside the file's folder; no
// URI is ever expanded. A parsed document is then checked (ValidateGltf): a document that fails
// is refused with error Parse and the reason.
GltfParseResult ParseGltf(const std::string& path);

// Checks every reference of a parsed document against what it points into: scenes, nodes,
// meshes, primitives, accessors, buffer views, buffers, skins, materials, textures, images,
// samplers, animations, cameras and punctual lights; and refuses non-finite node transforms
// and vertex or instance positions. False with a one-line reason.
bool ValidateGltf(const tinygltf::Model& model, std::string& reason);

// Largest file the loader reads (a level, a buffer or an image file).
constexpr uintmax_t kMaxGltfFileBytes = uintmax_t(1) << 30;
// Deepest nesting of JSON arrays and objects accepted in a glTF document.
constexpr int kMaxGltfJsonDepth = 100;
// Longest parent chain a node walk follows.
constexpr int kMaxNodeDepth = 64;

// Whether `path` lies inside `root` once both are made absolute, normalised and their
// symbolic links resolved. An empty root contains nothing.
bool IsPathInside(const std::filesystem::path& path, const std::filesystem::path& root);

// The game's folder: where files named by a level may live besides the level's own folder.
// Starts as the working folder of the process; the run may set it.
std::string GameFolder();
void SetGameFolder(const std::string& folder);

// Whether a file named by a level in `levelFolder` may be read: inside the level's folder or
// the game's folder.
bool IsAllowedLevelFile(const std::string& path, const std::string& levelFolder);

// Reads a whole file in binary when it is allowed for the level folder (IsAllowedLevelFile) and
// not larger than kMaxGltfFileBytes. False (and no bytes) otherwise.
bool ReadLevelFile(const std::string& path, const std::string& levelFolder,
                   std::vector<uint8_t>& bytes);

// Reads a whole file in binary when it is not larger than kMaxGltfFileBytes (no folder check:
// for paths the mod overrides chose). False (and no bytes) otherwise.
bool ReadFileCapped(const std::string& path, std::vector<uint8_t>& bytes);

// Percent-decodes a URI and cuts it at its first zero byte.
std::string DecodeUri(const std::string& uri);

// The file path of an external image: for an image without a buffer view whose URI does not
// begin with "data:", the decoded URI joined to the folder and lexically normalised, as UTF-8
// text. Empty otherwise, and empty when that path would leave the level's and game's folders.
std::string ImageFilePath(const tinygltf::Image& image, const std::string& folder);

} // namespace kx
