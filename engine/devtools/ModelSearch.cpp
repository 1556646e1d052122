/*
 * Builds the list of model files found under a root folder and, when that root holds engine/src
 * and the caller named no explicit folder, under the game folders beside it. A walk filters
 * folders and file names, and each file it keeps becomes an entry with its group, size and a
 * character flag. That flag comes from reading the glTF JSON and counting its meshes, so listing
 * opens each glTF file. Filesystem queries take error codes rather than throw, and a failed one
 * mostly reads as "not there". The finished list is sorted by group, then name.
 */
#include "devtools/ModelSearch.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/Log.h"
#include "core/ModelConverters.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // bytes above 127 can be as plain char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool IsFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// Expects a lowercased name, as ShouldSkipFolder passes it; "CMakeFiles" matches only in that
// form. The build test is a prefix test, so "build-debug" and "buildings" are both skipped.
bool IsSkippedName(const std::string& name) {
    static const char* const kSkipped[] = {"dist", "node_modules", "__pycache__", "e2e_tmp", "_deps", "cmakefiles"};
    if (name[0] == '.') return true;
    if (name.size() >= 5 && name.compare(0, 5, "build") == 0) return true;
    for (const char* skipped : kSkipped)
        if (name == skipped) return true;
    return false;
}

// With file root/props/a.glb the group is "props", or "Game/props" under the label "Game". A file
// directly in the root gives ".", which becomes the label, or the root's own name when there is no
// label.
std::string GroupFor(const fs::path& root, const fs::path& file, const std::string& label) {
    std::string relative = file.parent_path().lexically_relative(root).generic_string();
    if (relative.empty() || relative == ".") return label.empty() ? root.filename().string() : label;
    return label.empty() ? relative : label + "/" + relative;
}

// The JSON text of a .glb's first chunk (when it is a JSON chunk under 64 MiB), else the whole file.
bool ReadGltfJson(const fs::path& file, std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    unsigned char header[20];
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (in.gcount() == 20 && std::memcmp(header, "glTF", 4) == 0 && std::memcmp(header + 16, "JSON", 4) == 0) {
        // The chunk length is little-endian: bytes 10 02 00 00 (hex) give 0x210, 528 bytes. The
        // top byte is widened to unsigned first, so its shift can't run into an int's sign bit.
        uint32_t length = header[12] | header[13] << 8 | header[14] << 16 | uint32_t(header[15]) << 24;
        if (length < 0x4000000u) {
            text.resize(length);
            in.read(text.data(), length);
            // A truncated file yields fewer bytes than its header claims; the text shrinks to what
            // was read.
            text.resize(static_cast<size_t>(in.gcount()));
            return true;
        }
    }
    // A file shorter than 20 bytes has set the fail bit, and without clearing it the seek and the
    // second read would give nothing.
    in.clear();
    in.seekg(0);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The indices an array member lists that name one of n nodes; an absent member lists none.
std::vector<size_t> NodeIndices(const nlohmann::json& object, const char* key, size_t n) {
    std::vector<size_t> indices;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return indices;
    // Negative, fractional and out-of-range entries are dropped, so callers can index their
    // per-node vectors with the results unchecked.
    for (const auto& element : *it)
        if (element.is_number_unsigned() && element.get<uint64_t>() < n) indices.push_back(element.get<size_t>());
    return indices;
}

// Looks at ancestors only, not at the node itself. The 256-step limit ends the walk when a
// malformed file's child lists form a loop.
bool CarriedByJoint(int node, const std::vector<int>& parent, const std::vector<bool>& joint) {
    int ancestor = parent[node];
    for (int step = 0; step < 256 && ancestor != -1; ++step, ancestor = parent[ancestor])
        if (joint[ancestor]) return true;
    return false;
}

// Counts skinned meshes (S), meshes carried by bones (A) and all meshes (M); false when the file is
// malformed (a node or skin that isn't an object).
bool CountCharacterMeshes(const nlohmann::json& gltf, const nlohmann::json& nodes, int& s, int& a, int& m) {
    const size_t n = nodes.size();
    std::vector<int> parent(n, -1);
    std::vector<bool> joint(n, false);
    for (size_t k = 0; k < n; ++k) {
        if (!nodes[k].is_object()) return false;
        for (size_t c : NodeIndices(nodes[k], "children", n)) parent[c] = static_cast<int>(k);
    }
    // The object is const, so this lookup needs the key to exist; IsCharacterModel checks for
    // "skins" before calling.
    const nlohmann::json& skins = gltf["skins"];
    if (!skins.is_array()) return false;
    for (const auto& skin : skins) {
        if (!skin.is_object()) return false;
        for (size_t j : NodeIndices(skin, "joints", n)) joint[j] = true;
    }
    s = a = m = 0;
    for (size_t k = 0; k < n; ++k) {
        if (!nodes[k].contains("mesh")) continue;
        ++m;
        // A mesh with a skin counts in s only, even when a joint also carries it, so s + a never
        // exceeds m.
        if (nodes[k].contains("skin")) ++s;
        else if (CarriedByJoint(static_cast<int>(k), parent, joint)) ++a;
    }
    return true;
}

}  // namespace

// Climbs from start to the nearest folder holding both engine/src and samples; returns an empty
// path when none does. A filesystem root is its own parent, which ends the climb.
fs::path FindEngineRoot(const fs::path& start) {
    std::error_code ec;
    fs::path folder = fs::absolute(start, ec);
    while (!folder.empty()) {
        if (Exists(folder / "engine" / "src") && Exists(folder / "samples")) return folder;
        if (folder.parent_path() == folder) break;
        folder = folder.parent_path();
    }
    return {};
}

bool ShouldSkipFolder(const fs::path& folder) {
    std::string name = Lower(folder.filename().string());
    if (name.empty()) return false;
    if (IsSkippedName(name)) return true;
    return folder.extension().string() == ".cells";
}

// Appends to the list without clearing it. The limit counts this call's files only, so each
// searched folder has its own allowance. The root itself isn't tested against the skipped names.
void SearchModelFolder(const fs::path& root, const std::string& label, std::vector<ModelFile>& list) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    size_t found = 0;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        // Kept apart from ec, which ends the loop: an entry whose type can't be read doesn't stop
        // the walk.
        std::error_code typeError;
        if (entry.is_directory(typeError)) {
            // Must come before the loop's increment, which is what would descend into the folder.
            if (ShouldSkipFolder(entry.path())) it.disable_recursion_pending();
            continue;
        }
        if (!IsListedModelExtension(LowerExtension(entry.path()))) continue;
        // Leaves out names such as "hero.tmp.glb", whose stem is "hero.tmp".
        if (entry.path().stem().string().find(".tmp") != std::string::npos) continue;
        if (++found > kMaxSearchedModels) {
            Log(LogLevel::Warn, "Model viewer: more than %zu model files under %s - the rest aren't listed",
                kMaxSearchedModels, root.string().c_str());
            return;
        }
        list.push_back(MakeModelFile(entry.path(), GroupFor(root, entry.path(), label)));
    }
}

std::vector<fs::path> SiblingGameFolders(const fs::path& root) {
    std::vector<fs::path> folders;
    std::error_code ec;
    fs::directory_iterator it(root.parent_path(), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& folder = it->path();
        if (folder == root || !IsFolder(folder) || ShouldSkipFolder(folder)) continue;
        if (IsFolder(folder / "levels") && IsFolder(folder / "scripts")) folders.push_back(folder);
    }
    // Directory iteration has no specified order; sorting makes the search order repeatable.
    std::sort(folders.begin(), folders.end());
    return folders;
}

ModelFile MakeModelFile(const fs::path& file, const std::string& group) {
    ModelFile model;
    model.path = file;
    model.group = group;
    model.name = file.stem().string();
    std::error_code ec;
    uint64_t size = fs::file_size(file, ec);
    // An unreadable size is stored as the largest 64-bit value, which keeps it distinct from an
    // empty file's 0.
    model.size = ec ? ~0ull : size;
    model.character = IsCharacterModel(file);
    return model;
}

bool IsCharacterModel(const fs::path& file) {
    if (!IsGltfExtension(LowerExtension(file))) return false;
    std::string text;
    if (!ReadGltfJson(file, text)) return false;
    // With exceptions off, bad JSON parses to a discarded value, which fails the is_object test
    // below.
    nlohmann::json gltf = nlohmann::json::parse(text, nullptr, false);
    if (!gltf.is_object() || !gltf.contains("skins")) return false;
    nlohmann::json nodes = gltf.contains("nodes") ? gltf["nodes"] : nlohmann::json::array();
    if (!nodes.is_array()) return false;
    int s = 0, a = 0, m = 0;
    if (!CountCharacterMeshes(gltf, nodes, s, a, m)) return false;
    // At least one skinned mesh is required, and skinned plus bone-carried meshes must make up
    // half or more: 1 skinned and 2 carried pass with 6 meshes (6 >= 6) but not with 7.
    return s >= 1 && 2 * (s + a) >= m;
}

std::vector<ModelFile> FindModels(const fs::path& root, bool explicitFolder) {
    std::vector<ModelFile> list;
    SearchModelFolder(root, "", list);
    Log(LogLevel::Info, "Model viewer: %zu models under %s", list.size(), root.string().c_str());
    if (!explicitFolder && Exists(root / "engine" / "src")) {
        for (const fs::path& folder : SiblingGameFolders(root)) {
            size_t before = list.size();
            SearchModelFolder(folder, folder.filename().string(), list);
            Log(LogLevel::Info, "Model viewer: %zu models in %s", list.size() - before, folder.string().c_str());
        }
    }
    std::sort(list.begin(), list.end(), [](const ModelFile& x, const ModelFile& y) {
        std::string gx = Lower(x.group), gy = Lower(y.group);
        if (gx != gy) return gx < gy;
        return Lower(x.name) < Lower(y.name);
    });
    return list;
}

}  // namespace kx
