#include "viewer/ModelSearch.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <nlohmann/json.hpp>

#include "base/Log.h"
#include "base/ModelConverters.h"

namespace kx {
namespace fs = std::filesystem;

namespace {

std::string Lower(std::string text) {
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

bool IsSkippedName(const std::string& name) {
    static const char* const kSkipped[] = {"dist", "node_modules", "__pycache__", "e2e_tmp", "_deps", "cmakefiles"};
    if (name[0] == '.') return true;
    if (name.size() >= 5 && name.compare(0, 5, "build") == 0) return true;
    for (const char* skipped : kSkipped)
        if (name == skipped) return true;
    return false;
}

std::string GroupFor(const fs::path& root, const fs::path& folder, const std::string& label) {
    std::string relative = folder.lexically_relative(root).generic_string();
    if (relative.empty() || relative == ".") return label.empty() ? root.filename().string() : label;
    return label.empty() ? relative : label + "/" + relative;
}

// The group of the folder met last, kept while the walk stays in it (files come folder by folder).
class FolderGroups {
public:
    FolderGroups(const fs::path& root, const std::string& label) : root(root), label(label) {}
    const std::string& For(const fs::path& file) {
        const std::string& full = file.native();
        const size_t slash = full.rfind('/');
        const std::string_view folder = std::string_view(full).substr(0, slash == std::string::npos ? 0 : slash);
        if (!known || folder != lastFolder) {
            group = GroupFor(root, file.parent_path(), label);
            lastFolder = folder;
            known = true;
        }
        return group;
    }

private:
    const fs::path& root;
    const std::string& label;
    std::string lastFolder;
    std::string group;
    bool known = false;
};

// A glTF file's JSON text and its size, read with as few calls as a small file allows: one read
// takes a file under 4 KiB whole, which gives its size too.
class GltfJsonReader {
public:
    explicit GltfJsonReader(const fs::path& file) : in(std::fopen(file.c_str(), "rb")) {}
    ~GltfJsonReader() {
        if (in) std::fclose(in);
    }
    GltfJsonReader(const GltfJsonReader&) = delete;
    GltfJsonReader& operator=(const GltfJsonReader&) = delete;

    bool Open() const { return in != nullptr; }
    // The file's size in bytes, all bits set when it can't be told.
    uint64_t Size() {
        ReadHead();
        if (head.size() < kHead) return head.size();
        if (std::fseek(in, 0, SEEK_END) != 0) return ~0ull;
        const long size = std::ftell(in);
        return size < 0 ? ~0ull : static_cast<uint64_t>(size);
    }
    // A .glb's first chunk when it is a JSON chunk under 64 MiB, else the whole file (a .gltf) when
    // it is under 64 MiB too: a larger one is no text the search reads, so it gives none.
    std::string Json() {
        ReadHead();
        const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
        if (head.size() >= 20 && std::memcmp(bytes, "glTF", 4) == 0 && std::memcmp(bytes + 16, "JSON", 4) == 0) {
            const uint32_t length = bytes[12] | bytes[13] << 8 | bytes[14] << 16 | uint32_t(bytes[15]) << 24;
            if (length < kMaxJson) return Range(20, length);
        }
        if (Size() >= kMaxJson) return {};
        return Range(0, kMaxJson);
    }

private:
    static constexpr size_t kHead = 4096;
    static constexpr uint32_t kMaxJson = 0x4000000u;  // 64 MiB

    void ReadHead() {
        if (headRead) return;
        headRead = true;
        head.resize(kHead);
        head.resize(std::fread(head.data(), 1, kHead, in));
    }
    // Bytes [start, start + length) of the file, cut short at its end.
    std::string Range(uint64_t start, uint64_t length) {
        const uint64_t end = length > ~uint64_t(0) - start ? ~uint64_t(0) : start + length;
        if (head.size() < kHead || end <= head.size())
            return start >= head.size() ? std::string() : head.substr(start, std::min<uint64_t>(end, head.size()) - start);
        std::string text = head.substr(std::min<uint64_t>(start, head.size()));
        if (std::fseek(in, static_cast<long>(head.size()), SEEK_SET) != 0) return text;
        char buffer[kHead];
        for (size_t n; start + text.size() < end && (n = std::fread(buffer, 1, kHead, in)) > 0;)
            text.append(buffer, std::min<uint64_t>(n, end - start - text.size()));
        return text;
    }

    std::FILE* in;
    std::string head;
    bool headRead = false;
};

// The indices an array member lists that name one of n nodes; an absent member lists none.
std::vector<size_t> NodeIndices(const nlohmann::json& object, const char* key, size_t n) {
    std::vector<size_t> indices;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return indices;
    for (const auto& element : *it)
        if (element.is_number_unsigned() && element.get<uint64_t>() < n) indices.push_back(element.get<size_t>());
    return indices;
}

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
        if (nodes[k].contains("skin")) ++s;
        else if (CarriedByJoint(static_cast<int>(k), parent, joint)) ++a;
    }
    return true;
}

// Group, then name, both compared lower-cased; the keys are made once per model, not per comparison.
std::vector<ModelFile> SortedByGroupAndName(std::vector<ModelFile> list) {
    struct Key {
        std::string group, name;
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) keys.push_back({Lower(list[i].group), Lower(list[i].name), i});
    std::sort(keys.begin(), keys.end(), [](const Key& x, const Key& y) {
        const int byGroup = x.group.compare(y.group);
        return byGroup != 0 ? byGroup < 0 : x.name < y.name;
    });
    std::vector<ModelFile> sorted;
    sorted.reserve(list.size());
    for (const Key& key : keys) sorted.push_back(std::move(list[key.index]));
    return sorted;
}

// Whether a glTF file's JSON makes it a character: skinned meshes and meshes carried by bones at
// least half of all meshes.
bool IsCharacterJson(const std::string& text) {
    nlohmann::json gltf = nlohmann::json::parse(text, nullptr, false);
    if (!gltf.is_object() || !gltf.contains("skins")) return false;
    static const nlohmann::json kNoNodes = nlohmann::json::array();
    const auto found = gltf.find("nodes");
    const nlohmann::json& nodes = found != gltf.end() ? *found : kNoNodes;
    if (!nodes.is_array()) return false;
    int s = 0, a = 0, m = 0;
    if (!CountCharacterMeshes(gltf, nodes, s, a, m)) return false;
    return s >= 1 && 2 * (s + a) >= m;
}

// A file's stem and lower-cased extension, taken apart once from its name as the path library
// does (a name that begins with its only dot has no extension).
struct FileName {
    explicit FileName(const fs::path& file) {
        const std::string& full = file.native();
        const size_t slash = full.rfind('/');
        const std::string_view name = std::string_view(full).substr(slash == std::string::npos ? 0 : slash + 1);
        const size_t dot = name == ".." ? std::string_view::npos : name.rfind('.');
        if (dot == std::string_view::npos || dot == 0) {
            stem = name;
            return;
        }
        stem = name.substr(0, dot);
        extension = Lower(std::string(name.substr(dot)));
    }
    std::string stem, extension;
};

ModelFile MakeNamedModelFile(const fs::path& file, const std::string& group, const FileName& name) {
    ModelFile model;
    model.path = file;
    model.group = group;
    model.name = name.stem;
    // A glTF file is read anyway for its JSON, which gives its size on the way.
    if (IsGltfExtension(name.extension)) {
        GltfJsonReader reader(file);
        if (reader.Open()) {
            model.size = reader.Size();
            model.character = IsCharacterJson(reader.Json());
            return model;
        }
    }
    std::error_code ec;
    uint64_t size = fs::file_size(file, ec);
    model.size = ec ? ~0ull : size;
    return model;
}

}  // namespace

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

// Every file walked counts towards the cap, model or not: it bounds the walk, not only the list.
void SearchModelFolder(const fs::path& root, const std::string& label, std::vector<ModelFile>& list, size_t most) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    size_t walked = 0;
    FolderGroups groups(root, label);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code typeError;
        if (entry.is_directory(typeError)) {
            if (ShouldSkipFolder(entry.path())) it.disable_recursion_pending();
            continue;
        }
        if (++walked > most) {
            Log(LogLevel::Warn, "Model viewer: more than %zu model files under %s - the rest aren't listed", most,
                root.string().c_str());
            return;
        }
        const FileName name(entry.path());
        if (!IsListedModelExtension(name.extension)) continue;
        if (name.stem.find(".tmp") != std::string::npos) continue;
        list.push_back(MakeNamedModelFile(entry.path(), groups.For(entry.path()), name));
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
    std::sort(folders.begin(), folders.end());
    return folders;
}

ModelFile MakeModelFile(const fs::path& file, const std::string& group) {
    return MakeNamedModelFile(file, group, FileName(file));
}

bool IsCharacterModel(const fs::path& file) {
    if (!IsGltfExtension(LowerExtension(file))) return false;
    GltfJsonReader reader(file);
    return reader.Open() && IsCharacterJson(reader.Json());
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
    return SortedByGroupAndName(std::move(list));
}

std::vector<ModelFile> AwaitModelSearch(std::future<std::vector<ModelFile>>& search, const std::function<bool()>& closing,
                                        const std::function<void()>& drawFrame) {
    while (search.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !closing()) drawFrame();
    return search.get();
}

}  // namespace kx
