#include "scene/GltfParse.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/Files.h"
#include "scene/GltfTiny.h"
#include "scene/Utf8Path.h"

namespace kx {
namespace fs = std::filesystem;
using nlohmann::json;

void GltfModelDeleter::operator()(tinygltf::Model* model) const { delete model; }

namespace {

fs::path Resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    fs::path canon = fs::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    return canon.lexically_normal();
}

// --- File-system callbacks handed to the parser: buffer files as the level names them. ---

struct FsRoot {
    std::string folder;   // the parser joins buffer URIs to this
    std::string failure;  // why the last buffer file couldn't be read
};

// The parser asks for "<folder>/<uri>" and then for "./<uri>": only the first is the level's
// own (the second would look in the working folder). An absolute URI stands as it is.
std::string FsExpand(const std::string& joined, void* user) {
    const FsRoot* root = static_cast<const FsRoot*>(user);
    const std::string prefix = root->folder.back() == '/' ? root->folder : root->folder + "/";
    if (joined.compare(0, prefix.size(), prefix) != 0) return {};
    return ResolveGameFile(JoinLevelPath(root->folder, joined.substr(prefix.size())));
}

bool FsFileExists(const std::string& path, void* user) {
    FsRoot* root = static_cast<FsRoot*>(user);
    if (path.empty()) return false;
    std::error_code ec;
    if (fs::is_regular_file(PathFromUtf8(path), ec)) return true;
    root->failure = path + ": " + (fs::exists(PathFromUtf8(path), ec) ? "not a regular file" : "no such file");
    return false;
}

bool FsRead(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
    FsRoot* root = static_cast<FsRoot*>(user);
    std::string why;
    if (ReadWholeFileChecked(PathFromUtf8(path), *out, kMaxGltfFileBytes, &why) != FileReadError::Ok) {
        root->failure = path + ": " + why;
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

uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void WriteU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string FirstLine(const std::string& text) {
    size_t start = text.find_first_not_of(" \n\r\t");
    if (start == std::string::npos) return {};
    size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() > 200) line.resize(200);
    return line;
}

bool IsBufferFailure(const std::string& text) {
    for (const char* what : {"buffer", "Buffer", "File not found", "File read error", "File size mismatch"})
        if (text.find(what) != std::string::npos) return true;
    return false;
}

// ------------------------------------------------------------------------------------------
// What the JSON says, learnt in one pass over its text without building a document: how deep it
// nests, how much parsing it would cost, and the references the parser would refuse the whole
// file for.

// What one JSON value in a model costs at most: the parser's document value, and for extras and
// extensions the model's own copy of every value.
constexpr uint64_t kDocumentValueBytes = 64;
constexpr uint64_t kModelValueBytes = 200;

class JsonScan : public nlohmann::json_sax<json> {
public:
    // Read from the text.
    int deepest = 0;
    uint64_t cost = 0;
    std::vector<char> materialHasPbr;
    // The references, kAbsent where the key isn't there.
    static constexpr int kAbsent = INT32_MIN;
    std::vector<int> accessorViews;       // each accessor's "bufferView"
    std::vector<int> viewBuffers;         // each buffer view's "buffer"
    size_t buffers = 0;
    std::vector<int> imageViews;          // each image's "bufferView"
    std::vector<std::vector<int>> primitiveIndices;  // each mesh's primitives' "indices"
    std::string error;

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t v) override {
        return Number(v < -INT32_MAX ? -INT32_MAX : v > INT32_MAX ? INT32_MAX : static_cast<int>(v));
    }
    bool number_unsigned(number_unsigned_t v) override {
        return Number(v > static_cast<number_unsigned_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(v));
    }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t& s) override {
        cost += 3 * s.size();  // the document's text, the model's copy, the kept extras text
        return Value();
    }
    bool binary(binary_t&) override { return Value(); }
    bool start_object(std::size_t) override { return Open(true); }
    bool key(string_t& k) override {
        cost += kDocumentValueBytes + k.size();
        if (cost > kMaxGltfParseBytes) return false;
        frames_.back().key = k;
        if (Path("materials", 2) && k == "pbrMetallicRoughness") materialHasPbr.back() = 1;
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(false); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    struct Frame {
        bool object = false;
        std::string key;           // in an object: the key of the value being read
        bool modelCopies = false;  // inside extras or extensions
    };

    // Whether the value being read sits at depth `depth` under the top-level key `top`.
    bool Path(const char* top, size_t depth) const {
        return frames_.size() == depth + 1 && frames_.size() >= 2 && frames_[0].key == top;
    }
    const std::string& KeyAt(size_t depth) const { return frames_[depth].key; }

    // Every value adds its cost; the text is refused as soon as it is too costly, so nothing past
    // that is read.
    bool Value() {
        cost += kDocumentValueBytes + (!frames_.empty() && frames_.back().modelCopies ? kModelValueBytes : 0);
        return cost <= kMaxGltfParseBytes;
    }
    bool Number(int n) {
        if (frames_.size() == 3 && frames_[2].object) {
            const std::string& top = KeyAt(0);
            const std::string& key = KeyAt(2);
            if (top == "accessors" && key == "bufferView") accessorViews.back() = n;
            else if (top == "bufferViews" && key == "buffer") viewBuffers.back() = n;
            else if (top == "images" && key == "bufferView") imageViews.back() = n;
        } else if (frames_.size() == 5 && KeyAt(0) == "meshes" && KeyAt(2) == "primitives" && KeyAt(4) == "indices") {
            primitiveIndices.back().back() = n;
        }
        return Value();
    }
    bool Open(bool object) {
        // An element of a top-level array is one record of the model.
        if (frames_.size() == 2 && !frames_[1].object) {
            const std::string& top = KeyAt(0);
            cost += RecordBytes(top);
            if (top == "materials") materialHasPbr.push_back(0);
            else if (top == "accessors") accessorViews.push_back(kAbsent);
            else if (top == "bufferViews") viewBuffers.push_back(kAbsent);
            else if (top == "images") imageViews.push_back(kAbsent);
            else if (top == "meshes") primitiveIndices.emplace_back();
            else if (top == "buffers") ++buffers;
        }
        if (frames_.size() == 4 && !frames_[3].object && KeyAt(0) == "meshes" && KeyAt(2) == "primitives") {
            cost += sizeof(tinygltf::Primitive);
            primitiveIndices.back().push_back(kAbsent);
        }
        const bool copies = !frames_.empty() &&
                            (frames_.back().modelCopies || (frames_.back().object && (frames_.back().key == "extras" ||
                                                                                     frames_.back().key == "extensions")));
        Frame frame;
        frame.object = object;
        frame.modelCopies = copies;
        frames_.push_back(std::move(frame));
        if (static_cast<int>(frames_.size()) > deepest) deepest = static_cast<int>(frames_.size());
        return Value() && deepest <= kMaxJsonDepth;
    }
    bool Close() {
        frames_.pop_back();
        return cost <= kMaxGltfParseBytes;
    }
    static uint64_t RecordBytes(const std::string& top) {
        if (top == "nodes") return sizeof(tinygltf::Node);
        if (top == "meshes") return sizeof(tinygltf::Mesh);
        if (top == "accessors") return sizeof(tinygltf::Accessor);
        if (top == "bufferViews") return sizeof(tinygltf::BufferView);
        if (top == "buffers") return sizeof(tinygltf::Buffer);
        if (top == "materials") return sizeof(tinygltf::Material);
        if (top == "textures") return sizeof(tinygltf::Texture);
        if (top == "images") return sizeof(tinygltf::Image);
        if (top == "samplers") return sizeof(tinygltf::Sampler);
        if (top == "animations") return sizeof(tinygltf::Animation);
        if (top == "skins") return sizeof(tinygltf::Skin);
        if (top == "scenes") return sizeof(tinygltf::Scene);
        if (top == "cameras") return sizeof(tinygltf::Camera);
        return 0;
    }

    std::vector<Frame> frames_;
};

// Finds the references the parser would refuse the whole file for, and notes each: a primitive's
// indices accessor that doesn't exist or has no buffer view the parser knows (kept aside for the
// loader), an image whose buffer view (or its buffer) doesn't exist (refused). True when the text
// must be patched before it is parsed.
bool NeedsPatch(const JsonScan& scan, GltfFileFacts& facts) {
    for (size_t mesh = 0; mesh < scan.primitiveIndices.size(); ++mesh) {
        for (size_t prim = 0; prim < scan.primitiveIndices[mesh].size(); ++prim) {
            const int indices = scan.primitiveIndices[mesh][prim];
            if (indices < 0) continue;  // the parser reads a negative index as none at all
            // Taken out when the parser would refuse it: an accessor that doesn't exist, or one
            // without a buffer view it knows. The loader reads it as glTF says, or refuses the
            // primitive alone.
            const bool exists = static_cast<size_t>(indices) < scan.accessorViews.size();
            const int view = exists ? scan.accessorViews[static_cast<size_t>(indices)] : -1;
            if (!exists || view < 0 || static_cast<size_t>(view) >= scan.viewBuffers.size())
                facts.indicesTakenOut[{static_cast<int>(mesh), static_cast<int>(prim)}] = indices;
        }
    }
    for (size_t image = 0; image < scan.imageViews.size(); ++image) {
        const int view = scan.imageViews[image];
        if (view == JsonScan::kAbsent) continue;
        std::string why;
        if (view < 0 || static_cast<size_t>(view) >= scan.viewBuffers.size())
            why = "it names buffer view " + std::to_string(view) + ", which does not exist";
        else if (const int buffer = scan.viewBuffers[static_cast<size_t>(view)];
                 buffer < 0 || static_cast<size_t>(buffer) >= scan.buffers)
            why = "its buffer view " + std::to_string(view) + " names buffer " + std::to_string(buffer) +
                  ", which does not exist";
        if (!why.empty()) facts.refusedImages[static_cast<int>(image)] = why;
    }
    return !facts.indicesTakenOut.empty() || !facts.refusedImages.empty();
}

// The JSON text with those references taken out: such a primitive loses its indices (the loader
// reads them from the accessor kept aside), such an image keeps only its name and a placeholder
// URI.
std::string PatchedJson(const uint8_t* text, size_t size, const GltfFileFacts& facts) {
    json doc = json::parse(text, text + size, nullptr, false);
    auto dropIndices = [&doc](const std::pair<int, int>& where) {
        doc["meshes"][static_cast<size_t>(where.first)]["primitives"][static_cast<size_t>(where.second)].erase("indices");
    };
    for (const auto& entry : facts.indicesTakenOut) dropIndices(entry.first);
    for (const auto& [image, why] : facts.refusedImages) {
        (void)why;
        json& record = doc["images"][static_cast<size_t>(image)];
        json kept = {{"uri", "refused:"}};
        if (record.contains("name")) kept["name"] = record["name"];
        record = std::move(kept);
    }
    return doc.dump();
}

// A binary file with its JSON chunk replaced.
std::vector<uint8_t> WithJsonChunk(const uint8_t* glb, size_t glbSize, uint32_t oldChunk, const std::string& text) {
    std::string padded = text;
    while (padded.size() % 4) padded.push_back(' ');
    std::vector<uint8_t> out(glb, glb + 12);
    WriteU32(out, static_cast<uint32_t>(padded.size()));
    WriteU32(out, 0x4E4F534Au);  // "JSON"
    out.insert(out.end(), padded.begin(), padded.end());
    const size_t rest = 20 + static_cast<size_t>(oldChunk);
    const size_t aligned = (rest + 3) & ~size_t(3);
    if (aligned < glbSize) out.insert(out.end(), glb + aligned, glb + glbSize);
    const uint32_t total = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
    return out;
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

std::string JoinLevelPath(const std::string& folder, const std::string& text) {
    if (text.empty()) return {};
    const fs::path p = PathFromUtf8(text);
    return Utf8FromPath((p.is_absolute() ? p : PathFromUtf8(folder) / p).lexically_normal());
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
    return JoinLevelPath(folder, DecodeUri(image.uri));
}

GltfParseResult ParseGltf(const std::string& path) {
    GltfParseResult result;
    result.error = GltfParseError::Parse;
    try {
        fs::path p = PathFromUtf8(path);
        // The file is read once and parsed where it lies (a copy is made only when its JSON
        // must be patched).
        FileBytes file;
        if (ReadWholeFileChecked(p, file, kMaxGltfFileBytes, &result.reason) != FileReadError::Ok) return result;
        std::vector<uint8_t> patchedBytes;
        const uint8_t* bytes = file.data.get();
        size_t size = file.size;
        const bool binary = size >= 4 && std::memcmp(bytes, "glTF", 4) == 0;
        // The JSON text: the whole file, or the first chunk of a binary file.
        const uint8_t* jsonText = bytes;
        size_t jsonSize = size;
        uint32_t chunk = 0;
        if (binary) {
            if (size < 20) {
                result.reason = "the binary header is cut short";
                return result;
            }
            chunk = ReadU32(bytes + 12);
            if (chunk > size - 20) {
                result.reason = "the JSON chunk runs past the end of the file";
                return result;
            }
            jsonText = bytes + 20;
            jsonSize = chunk;
        }

        JsonScan scan;
        const bool scanned = json::sax_parse(jsonText, jsonText + jsonSize, &scan);
        if (scan.deepest > kMaxJsonDepth) {
            result.reason = "its JSON is nested more than " + std::to_string(kMaxJsonDepth) + " deep";
            return result;
        }
        if (scan.cost > kMaxGltfParseBytes) {
            result.reason = "its JSON would take more than " + std::to_string(kMaxGltfParseBytes >> 20) +
                            " MB to read";
            return result;
        }
        if (!scanned) {
            result.reason = FirstLine(scan.error.empty() ? std::string("its JSON doesn't parse") : scan.error);
            return result;
        }
        result.facts.materialHasPbr = scan.materialHasPbr;
        if (NeedsPatch(scan, result.facts)) {
            const std::string patched = PatchedJson(jsonText, jsonSize, result.facts);
            patchedBytes = binary ? WithJsonChunk(bytes, size, chunk, patched)
                                  : std::vector<uint8_t>(patched.begin(), patched.end());
            file.clear();
            bytes = patchedBytes.data();
            size = patchedBytes.size();
        }

        FsRoot root;
        std::string baseDir = Utf8FromPath(p.parent_path());
        root.folder = baseDir.empty() ? std::string(".") : baseDir;

        tinygltf::TinyGLTF parser;
        parser.SetStoreOriginalJSONForExtrasAndExtensions(true);
        parser.SetImageLoader(&KeepImagePlace, nullptr);
        tinygltf::FsCallbacks callbacks{&FsFileExists, &FsExpand, &FsRead, &FsWrite, &root};
        parser.SetFsCallbacks(callbacks);

        GltfModelPtr model(new tinygltf::Model());
        std::string err, warn;
        bool ok = binary
            ? parser.LoadBinaryFromMemory(model.get(), &err, &warn, bytes, static_cast<unsigned int>(size), root.folder)
            : parser.LoadASCIIFromString(model.get(), &err, &warn, reinterpret_cast<const char*>(bytes),
                                         static_cast<unsigned int>(size), root.folder);
        if (!ok) {
            result.reason = FirstLine(root.failure.empty() ? err : "buffer " + root.failure);
            if (!root.failure.empty() || IsBufferFailure(err)) result.error = GltfParseError::Buffers;
            return result;
        }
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

} // namespace kx
