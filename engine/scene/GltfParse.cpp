#include "scene/GltfParse.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/Files.h"
#include "scene/GltfTiny.h"

namespace kx {
namespace fs = std::filesystem;

void GltfModelDeleter::operator()(tinygltf::Model* model) const { delete model; }

namespace {

fs::path PathFromUtf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8FromPath(const fs::path& path) {
    std::u8string s = path.u8string();
    return std::string(s.begin(), s.end());
}

fs::path Resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    fs::path canon = fs::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    return canon.lexically_normal();
}

std::mutex& GameFolderMutex() {
    static std::mutex m;
    return m;
}
std::string& GameFolderText() {
    static std::string folder = [] {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        return ec ? std::string() : Utf8FromPath(cwd);
    }();
    return folder;
}

bool ReadWhole(const fs::path& path, std::vector<uint8_t>& bytes) {
    return ReadWholeFile(path, bytes, kMaxGltfFileBytes);
}

// --- File-system callbacks handed to the parser: confined to one folder, no expansion. ---

struct FsRoot {
    std::string folder;
};

bool FsFileExists(const std::string& path, void* user) {
    const FsRoot* root = static_cast<const FsRoot*>(user);
    std::error_code ec;
    return IsAllowedLevelFile(path, root->folder) && fs::is_regular_file(PathFromUtf8(path), ec);
}

std::string FsExpand(const std::string& path, void*) { return path; }

bool FsRead(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    const FsRoot* root = static_cast<const FsRoot*>(user);
    if (!ReadLevelFile(path, root->folder, *out)) {
        if (err) *err += "cannot read " + path + "\n";
        return false;
    }
    return true;
}

bool FsWrite(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err += "writing is not allowed\n";
    return false;
}

// Images are decoded later by the render data; the parser keeps only their places.
bool KeepImagePlace(tinygltf::Image*, const int, std::string*, std::string*, int, int,
                    const unsigned char*, int, void*) {
    return true;
}

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
int JsonDepth(const uint8_t* text, size_t size) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return deepest;
}

uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string FirstLine(const std::string& text) {
    size_t start = text.find_first_not_of(" \n\r\t");
    if (start == std::string::npos) return {};
    size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() > 200) line.resize(200);
    return line;
}

bool ContainsBuffer(const std::string& text) {
    return text.find("buffer") != std::string::npos || text.find("Buffer") != std::string::npos;
}

} // namespace

bool IsPathInside(const fs::path& path, const fs::path& root) {
    if (root.empty()) return false;
    fs::path p = Resolved(path);
    fs::path r = Resolved(root);
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty() && std::next(ri) == r.end()) break;  // trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

std::string GameFolder() {
    std::lock_guard<std::mutex> lock(GameFolderMutex());
    return GameFolderText();
}

void SetGameFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(GameFolderMutex());
    GameFolderText() = folder;
}

bool IsAllowedLevelFile(const std::string& path, const std::string& levelFolder) {
    fs::path p = PathFromUtf8(path);
    if (!levelFolder.empty() && IsPathInside(p, PathFromUtf8(levelFolder))) return true;
    std::string game = GameFolder();
    return !game.empty() && IsPathInside(p, PathFromUtf8(game));
}

bool ReadLevelFile(const std::string& path, const std::string& levelFolder,
                   std::vector<uint8_t>& bytes) {
    bytes.clear();
    if (!IsAllowedLevelFile(path, levelFolder)) return false;
    return ReadWhole(PathFromUtf8(path), bytes);
}

bool ReadFileCapped(const std::string& path, std::vector<uint8_t>& bytes) {
    return ReadWhole(PathFromUtf8(path), bytes);
}

std::string DecodeUri(const std::string& uri) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(uri.size());
    for (size_t i = 0; i < uri.size(); ++i) {
        char c = uri[i];
        if (c == '%' && i + 2 < uri.size()) {
            int hi = hex(uri[i + 1]);
            int lo = hex(uri[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        if (c == '\0') break;
        out.push_back(c);
    }
    return out;
}

std::string ImageFilePath(const tinygltf::Image& image, const std::string& folder) {
    if (image.bufferView >= 0 || image.uri.empty() || image.uri.compare(0, 5, "data:") == 0) return {};
    std::string decoded = DecodeUri(image.uri);
    if (decoded.empty()) return {};
    fs::path joined = (PathFromUtf8(folder) / PathFromUtf8(decoded)).lexically_normal();
    std::string text = Utf8FromPath(joined);
    if (!IsAllowedLevelFile(text, folder)) return {};
    return text;
}

GltfParseResult ParseGltf(const std::string& path) {
    GltfParseResult result;
    result.error = GltfParseError::Parse;
    try {
        fs::path p = PathFromUtf8(path);
        std::vector<uint8_t> bytes;
        if (!ReadWhole(p, bytes)) {
            result.reason = "";
            return result;
        }
        const bool binary = bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0;
        // The JSON text: the whole file, or the first chunk of a binary file.
        const uint8_t* jsonText = bytes.data();
        size_t jsonSize = bytes.size();
        if (binary) {
            if (bytes.size() < 20) {
                result.reason = "the binary header is cut short";
                return result;
            }
            uint32_t chunk = ReadU32(bytes.data() + 12);
            if (chunk > bytes.size() - 20) {
                result.reason = "the JSON chunk runs past the end of the file";
                return result;
            }
            jsonText = bytes.data() + 20;
            jsonSize = chunk;
        }
        if (JsonDepth(jsonText, jsonSize) > kMaxGltfJsonDepth) {
            result.reason = "its JSON is nested more than " + std::to_string(kMaxGltfJsonDepth) + " deep";
            return result;
        }

        FsRoot root;
        std::string baseDir = Utf8FromPath(p.parent_path());
        root.folder = baseDir.empty() ? std::string(".") : baseDir;

        // Buffers named by URI must be files the level may read; a missing one is a buffer
        // failure, not a parse failure.
        {
            nlohmann::json doc = nlohmann::json::parse(jsonText, jsonText + jsonSize, nullptr, false);
            auto buffers = doc.is_object() ? doc.find("buffers") : doc.end();
            if (doc.is_object() && buffers != doc.end() && buffers->is_array()) {
                for (const auto& buffer : *buffers) {
                    if (!buffer.is_object() || !buffer.contains("uri") || !buffer["uri"].is_string()) continue;
                    const std::string uri = buffer["uri"].get<std::string>();
                    if (uri.compare(0, 5, "data:") == 0) continue;
                    fs::path file = (PathFromUtf8(root.folder) / PathFromUtf8(DecodeUri(uri))).lexically_normal();
                    std::error_code ec;
                    if (!IsAllowedLevelFile(Utf8FromPath(file), root.folder) || !fs::is_regular_file(file, ec)) {
                        result.error = GltfParseError::Buffers;
                        result.reason = "buffer " + uri + " can't be read";
                        return result;
                    }
                }
            }
        }

        tinygltf::TinyGLTF parser;
        parser.SetStoreOriginalJSONForExtrasAndExtensions(true);
        parser.SetImageLoader(&KeepImagePlace, nullptr);
        tinygltf::FsCallbacks callbacks{&FsFileExists, &FsExpand, &FsRead, &FsWrite, &root};
        parser.SetFsCallbacks(callbacks);

        GltfModelPtr model(new tinygltf::Model());
        std::string err, warn;
        bool ok = binary
            ? parser.LoadBinaryFromMemory(model.get(), &err, &warn, bytes.data(),
                                          static_cast<unsigned int>(bytes.size()), root.folder)
            : parser.LoadASCIIFromString(model.get(), &err, &warn,
                                         reinterpret_cast<const char*>(bytes.data()),
                                         static_cast<unsigned int>(bytes.size()), root.folder);
        if (!ok) {
            result.reason = FirstLine(err);
            if (ContainsBuffer(err)) result.error = GltfParseError::Buffers;
            return result;
        }
        if (!ValidateGltf(*model, result.reason)) return result;
        result.model = std::move(model);
        result.error = GltfParseError::None;
        result.reason.clear();
    } catch (const std::exception& e) {
        result.model.reset();
        result.error = GltfParseError::Parse;
        result.reason = FirstLine(e.what());
    } catch (...) {
        result.model.reset();
        result.error = GltfParseError::Parse;
        result.reason = "unknown failure";
    }
    return result;
}

// ------------------------------------------------------------------------------------------
// Validation

namespace {

struct Checker {
    const tinygltf::Model& m;
    std::string& reason;

    bool Fail(const std::string& what) {
        reason = what;
        return false;
    }
    template <class T>
    static bool In(int index, const std::vector<T>& list) {
        return index >= 0 && static_cast<size_t>(index) < list.size();
    }
    static bool Finite(const std::vector<double>& values) {
        for (double v : values)
            if (!std::isfinite(v)) return false;
        return true;
    }

    bool BufferView(int index, const std::string& who) {
        if (!In(index, m.bufferViews)) return Fail(who + " names buffer view " + std::to_string(index) + ", which does not exist");
        const tinygltf::BufferView& v = m.bufferViews[static_cast<size_t>(index)];
        if (!In(v.buffer, m.buffers)) return Fail("buffer view " + std::to_string(index) + " names a missing buffer");
        size_t size = m.buffers[static_cast<size_t>(v.buffer)].data.size();
        if (v.byteOffset > size || v.byteLength > size - v.byteOffset)
            return Fail("buffer view " + std::to_string(index) + " runs past the end of its buffer");
        return true;
    }

    // Bytes of one element, 0 when the types are not glTF's.
    static size_t ElementSize(int componentType, int type) {
        int component = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(componentType));
        int count = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(type));
        if (component <= 0 || count <= 0) return 0;
        return static_cast<size_t>(component) * static_cast<size_t>(count);
    }

    bool Accessor(int index, const std::string& who) {
        if (!In(index, m.accessors)) return Fail(who + " names accessor " + std::to_string(index) + ", which does not exist");
        const tinygltf::Accessor& a = m.accessors[static_cast<size_t>(index)];
        const std::string name = "accessor " + std::to_string(index);
        size_t element = ElementSize(a.componentType, a.type);
        if (element == 0) return Fail(name + " has an unknown type");
        if (a.count > (size_t(1) << 31)) return Fail(name + " has too many elements");
        if (a.bufferView >= 0) {
            if (!BufferView(a.bufferView, name)) return false;
            const tinygltf::BufferView& v = m.bufferViews[static_cast<size_t>(a.bufferView)];
            int strideInt = a.ByteStride(v);
            if (strideInt <= 0) return Fail(name + " has an invalid stride");
            size_t stride = static_cast<size_t>(strideInt);
            if (a.count > 0) {
                if (a.byteOffset > v.byteLength) return Fail(name + " starts past the end of its buffer view");
                size_t room = v.byteLength - a.byteOffset;
                size_t last = (a.count - 1);
                if (stride != 0 && last > (room / stride)) return Fail(name + " runs past the end of its buffer view");
                if (last * stride + element > room) return Fail(name + " runs past the end of its buffer view");
            }
        }
        if (a.sparse.isSparse) {
            if (a.sparse.count < 0 || static_cast<size_t>(a.sparse.count) > a.count)
                return Fail(name + " has an invalid sparse count");
            size_t n = static_cast<size_t>(a.sparse.count);
            auto checkRange = [&](int view, int offset, size_t elementSize, const char* what) {
                if (!BufferView(view, name + " sparse " + what)) return false;
                const tinygltf::BufferView& v = m.bufferViews[static_cast<size_t>(view)];
                if (offset < 0 || static_cast<size_t>(offset) > v.byteLength ||
                    (n > 0 && (v.byteLength - static_cast<size_t>(offset)) / elementSize < n))
                    return Fail(name + " sparse " + what + " run past the end of their buffer view");
                return true;
            };
            int indexSize = tinygltf::GetComponentSizeInBytes(static_cast<uint32_t>(a.sparse.indices.componentType));
            if (indexSize <= 0) return Fail(name + " has sparse indices of an unknown type");
            if (!checkRange(a.sparse.indices.bufferView, a.sparse.indices.byteOffset,
                            static_cast<size_t>(indexSize), "indices"))
                return false;
            if (!checkRange(a.sparse.values.bufferView, a.sparse.values.byteOffset, element, "values"))
                return false;
        }
        return true;
    }

    // The float at component c of element i of a float accessor (no sparse values).
    const float* FloatAt(const tinygltf::Accessor& a, size_t i) {
        const tinygltf::BufferView& v = m.bufferViews[static_cast<size_t>(a.bufferView)];
        const std::vector<unsigned char>& data = m.buffers[static_cast<size_t>(v.buffer)].data;
        size_t stride = static_cast<size_t>(a.ByteStride(v));
        return reinterpret_cast<const float*>(data.data() + v.byteOffset + a.byteOffset + i * stride);
    }

    bool FinitePositions(int index, const std::string& who) {
        const tinygltf::Accessor& a = m.accessors[static_cast<size_t>(index)];
        if (a.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || a.bufferView < 0) return true;
        int comps = tinygltf::GetNumComponentsInType(static_cast<uint32_t>(a.type));
        for (size_t i = 0; i < a.count; ++i) {
            const float* f = FloatAt(a, i);
            for (int c = 0; c < comps; ++c) {
                float value;
                std::memcpy(&value, f + c, sizeof value);
                if (!std::isfinite(value)) return Fail(who + " holds a position that is not a finite number");
            }
        }
        return true;
    }

    bool TextureIndex(int index, const std::string& who) {
        if (index < 0) return true;
        if (!In(index, m.textures)) return Fail(who + " names texture " + std::to_string(index) + ", which does not exist");
        return true;
    }

    bool Run() {
        for (size_t i = 0; i < m.buffers.size(); ++i)
            if (m.buffers[i].data.size() > kMaxGltfFileBytes) return Fail("buffer " + std::to_string(i) + " is too large");
        for (size_t i = 0; i < m.bufferViews.size(); ++i)
            if (!BufferView(static_cast<int>(i), "the file")) return false;
        for (size_t i = 0; i < m.accessors.size(); ++i)
            if (!Accessor(static_cast<int>(i), "the file")) return false;
        for (size_t i = 0; i < m.images.size(); ++i)
            if (m.images[i].bufferView >= 0 && !BufferView(m.images[i].bufferView, "image " + std::to_string(i)))
                return false;
        for (size_t i = 0; i < m.textures.size(); ++i) {
            const tinygltf::Texture& t = m.textures[i];
            if (t.source >= 0 && !In(t.source, m.images)) return Fail("texture " + std::to_string(i) + " names a missing image");
            if (t.sampler >= 0 && !In(t.sampler, m.samplers)) return Fail("texture " + std::to_string(i) + " names a missing sampler");
        }
        for (size_t i = 0; i < m.materials.size(); ++i) {
            const tinygltf::Material& mat = m.materials[i];
            std::string who = "material " + std::to_string(i);
            if (!TextureIndex(mat.pbrMetallicRoughness.baseColorTexture.index, who) ||
                !TextureIndex(mat.pbrMetallicRoughness.metallicRoughnessTexture.index, who) ||
                !TextureIndex(mat.normalTexture.index, who) || !TextureIndex(mat.occlusionTexture.index, who) ||
                !TextureIndex(mat.emissiveTexture.index, who))
                return false;
        }
        for (size_t i = 0; i < m.meshes.size(); ++i) {
            const tinygltf::Mesh& mesh = m.meshes[i];
            for (size_t j = 0; j < mesh.primitives.size(); ++j) {
                const tinygltf::Primitive& prim = mesh.primitives[j];
                std::string who = "mesh " + std::to_string(i) + " primitive " + std::to_string(j);
                for (const auto& [name, accessor] : prim.attributes) {
                    if (!Accessor(accessor, who)) return false;
                    if (name == "POSITION" && !FinitePositions(accessor, who)) return false;
                }
                if (prim.indices >= 0 && !Accessor(prim.indices, who)) return false;
                if (prim.material >= 0 && !In(prim.material, m.materials)) return Fail(who + " names a missing material");
                for (const auto& target : prim.targets)
                    for (const auto& [name, accessor] : target) {
                        (void)name;
                        if (!Accessor(accessor, who + " morph target")) return false;
                    }
            }
        }
        for (size_t i = 0; i < m.skins.size(); ++i) {
            const tinygltf::Skin& s = m.skins[i];
            std::string who = "skin " + std::to_string(i);
            if (s.inverseBindMatrices >= 0 && !Accessor(s.inverseBindMatrices, who)) return false;
            if (s.skeleton >= 0 && !In(s.skeleton, m.nodes)) return Fail(who + " names a missing skeleton node");
            for (int j : s.joints)
                if (!In(j, m.nodes)) return Fail(who + " names a missing joint node");
        }
        for (size_t i = 0; i < m.animations.size(); ++i) {
            const tinygltf::Animation& a = m.animations[i];
            std::string who = "animation " + std::to_string(i);
            for (const tinygltf::AnimationSampler& s : a.samplers)
                if (!Accessor(s.input, who) || !Accessor(s.output, who)) return false;
            for (const tinygltf::AnimationChannel& c : a.channels) {
                if (!In(c.sampler, a.samplers)) return Fail(who + " names a missing sampler");
                if (c.target_node >= 0 && !In(c.target_node, m.nodes)) return Fail(who + " targets a missing node");
            }
        }
        for (size_t i = 0; i < m.scenes.size(); ++i)
            for (int n : m.scenes[i].nodes)
                if (!In(n, m.nodes)) return Fail("scene " + std::to_string(i) + " names a missing node");
        if (m.defaultScene >= 0 && !In(m.defaultScene, m.scenes)) return Fail("the default scene does not exist");
        for (size_t i = 0; i < m.nodes.size(); ++i) {
            const tinygltf::Node& n = m.nodes[i];
            std::string who = "node " + std::to_string(i);
            for (int c : n.children)
                if (!In(c, m.nodes)) return Fail(who + " names a missing child");
            if (n.mesh >= 0 && !In(n.mesh, m.meshes)) return Fail(who + " names a missing mesh");
            if (n.skin >= 0 && !In(n.skin, m.skins)) return Fail(who + " names a missing skin");
            if (n.camera >= 0 && !In(n.camera, m.cameras)) return Fail(who + " names a missing camera");
            if (!Finite(n.translation) || !Finite(n.rotation) || !Finite(n.scale) || !Finite(n.matrix) ||
                !Finite(n.weights))
                return Fail(who + " has a transform that is not made of finite numbers");
            if ((!n.translation.empty() && n.translation.size() != 3) ||
                (!n.rotation.empty() && n.rotation.size() != 4) || (!n.scale.empty() && n.scale.size() != 3) ||
                (!n.matrix.empty() && n.matrix.size() != 16))
                return Fail(who + " has a transform of the wrong size");
            auto light = n.extensions.find("KHR_lights_punctual");
            if (light != n.extensions.end() && light->second.Has("light")) {
                const tinygltf::Value& index = light->second.Get("light");
                if (!index.IsInt() || !In(index.GetNumberAsInt(), m.lights)) return Fail(who + " names a missing light");
            }
            auto inst = n.extensions.find("EXT_mesh_gpu_instancing");
            if (inst != n.extensions.end() && inst->second.Has("attributes")) {
                const tinygltf::Value& attrs = inst->second.Get("attributes");
                if (attrs.IsObject()) {
                    for (const std::string& key : attrs.Keys()) {
                        const tinygltf::Value& v = attrs.Get(key);
                        if (!v.IsInt() || !Accessor(v.GetNumberAsInt(), who + " instancing")) {
                            if (reason.empty()) reason = who + " instancing names a missing accessor";
                            return false;
                        }
                        if (key == "TRANSLATION" && !FinitePositions(v.GetNumberAsInt(), who + " instancing"))
                            return false;
                    }
                }
            }
        }
        return true;
    }
};

} // namespace

bool ValidateGltf(const tinygltf::Model& model, std::string& reason) {
    reason.clear();
    Checker checker{model, reason};
    return checker.Run();
}

} // namespace kx
