#pragma once
// The glTF file layer: reading a .glb or .gltf file (format detected from its contents) with its
// buffers into the loader's model, the JSON parsed once and the binary chunk kept where the file
// was read. Safe on any thread.
//
// A file is refused whole only when it can't be read at all: not a regular file or over the size
// cap, a binary layout whose chunks run past the file, JSON that doesn't parse, isn't an object
// or nests too deep, JSON that would take more memory to parse than a load may use, or buffers
// that can't be read or hold fewer bytes than they say. Everything else (a reference that points
// past what it names, a value of the wrong type or that isn't finite) is refused by the part that
// uses it, and the rest of the file loads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx::gltf {
struct Model;
struct Image;
} // namespace kx::gltf

namespace kx {

class Scene;

struct GltfModelDeleter {
    void operator()(gltf::Model* model) const;
};
using GltfModelPtr = std::unique_ptr<gltf::Model, GltfModelDeleter>;

enum class GltfParseError {
    None,
    Parse,    // missing, unreadable, not glTF, or refused before parsing (see reason)
    Buffers,  // a buffer missing, unreadable or shorter than it says
};

// What the loader learns of a file from its JSON, beyond the model.
struct GltfFileFacts {
    // For every material: whether it has a "pbrMetallicRoughness" object at all. Without one the
    // engine's own defaults stand; with one (even empty) glTF's values and defaults do.
    std::vector<char> material_has_pbr;
    // Images whose buffer view (or its buffer) doesn't exist, with the reason: the loader leaves
    // each out and says so.
    std::map<int, std::string> refused_images;
    // The file's asset names Blender's exporter as its generator.
    bool from_blender = false;
};

struct GltfParseResult {
    GltfModelPtr model;  // null on failure
    GltfParseError error = GltfParseError::None;
    // Why the file was refused. One line.
    std::string reason;
    GltfFileFacts facts;
};

// Reads and parses `path`. Buffer files are named relative to the file's folder (".." allowed)
// or by an absolute path, and go through the game-path resolver; no URI is ever expanded.
GltfParseResult ParseGltf(const std::string& path);

// Largest file the loader reads (a level, a buffer or an image file).
constexpr uintmax_t kMaxGltfFileBytes = uintmax_t(1) << 30;
// Most memory parsing one file's JSON may take (the JSON document and the model made of it),
// as estimated from the JSON before it is parsed: a few bytes of JSON can cost hundreds in the
// model, and a file over this is refused whole.
constexpr uint64_t kMaxGltfParseBytes = uint64_t(1) << 30;
// Whether the loader would read a glTF file's JSON text: it parses, is an object, nests no
// deeper than the engine's JSON limit and would cost no more than kMaxGltfParseBytes to read.
// False with the loader's reason. Measures the text without building a document.
bool GltfJsonWithinLimits(std::string_view text, std::string& why);
// The same for a document about to be written as a file's JSON: the measure its text would get,
// taken from the document itself.
bool GltfDocumentWithinLimits(const nlohmann::json& doc, std::string& why);

// Longest parent chain a node walk follows.
constexpr int kMaxNodeDepth = 64;

// Whether `path` lies inside `root` once both are made absolute, normalised and their
// symbolic links resolved. An empty root contains nothing.
bool IsPathInside(const std::filesystem::path& path, const std::filesystem::path& root);

// The file to open for a game path: the game-path resolver with the mod overrides (the one
// place the loader asks it; the path unchanged while no resolver is set).
std::string ResolveGameFile(const std::string& path);

// A path a level names: relative paths are joined to `folder` (".." allowed), absolute ones
// stand as they are; lexically normalised, as UTF-8 text. Empty for an empty text.
std::string JoinLevelPath(const std::string& folder, const std::string& text);
// A file a script or a level names, for the scene: relative to the folder of its level file.
std::string ResolveLevelPath(const Scene& scene, const std::string& path);

// Percent-decodes a URI and cuts it at its first zero byte.
std::string DecodeUri(const std::string& uri);

// The file path of an external image: for an image without a buffer view whose URI does not
// begin with "data:", the decoded URI joined to the folder (JoinLevelPath). Empty otherwise.
std::string ImageFilePath(const gltf::Image& image, const std::string& folder);

} // namespace kx
