#include "scene/GltfParse.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "scene/Extras.h"
#include "scene/GltfDocument.h"
#include "scene/Scene.h"
#include "scene/Utf8Path.h"

namespace kx {
namespace fs = std::filesystem;
using nlohmann::json;

void GltfModelDeleter::operator()(gltf::Model* model) const { delete model; }

namespace {

fs::path Resolved(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return p.lexically_normal();
    fs::path canon = fs::weakly_canonical(abs, ec);
    if (ec) return abs.lexically_normal();
    return canon.lexically_normal();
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

// ------------------------------------------------------------------------------------------
// The JSON, parsed once into a document while the parse keeps count of how deep it nests and
// how much memory the document and the model made of it will take; it stops as soon as either
// is too much, so a hostile text costs no more than the limit.

// What one JSON value costs at most: the document's value, and for extras and extensions the
// model's own copy of every value.
constexpr uint64_t kDocumentValueBytes = 64;
constexpr uint64_t kModelValueBytes = 200;

class CountedDomParse {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    // Without a document the text is only measured.
    explicit CountedDomParse(json* doc) {
        if (doc) dom_.emplace(*doc, false);
    }

    int deepest = 0;
    uint64_t cost = 0;
    std::string error;

    bool null() { return Value() && (!dom_ || dom_->null()); }
    bool boolean(bool v) { return Value() && (!dom_ || dom_->boolean(v)); }
    bool number_integer(number_integer_t v) { return Value() && (!dom_ || dom_->number_integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return Value() && (!dom_ || dom_->number_unsigned(v)); }
    bool number_float(number_float_t v, const string_t& s) { return Value() && (!dom_ || dom_->number_float(v, s)); }
    bool string(string_t& s) {
        cost += 2 * s.size();  // the document's text and the model's copy
        return Value() && (!dom_ || dom_->string(s));
    }
    bool binary(binary_t& b) { return Value() && (!dom_ || dom_->binary(b)); }
    bool start_object(std::size_t n) { return Open(true) && (!dom_ || dom_->start_object(n)); }
    bool key(string_t& k) {
        cost += kDocumentValueBytes + k.size();
        if (cost > kMaxGltfParseBytes) return false;
        frames_.back().key = k;
        return !dom_ || dom_->key(k);
    }
    bool end_object() { return Close() && (!dom_ || dom_->end_object()); }
    bool start_array(std::size_t n) { return Open(false) && (!dom_ || dom_->start_array(n)); }
    bool end_array() { return Close() && (!dom_ || dom_->end_array()); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error = e.what();
        return false;
    }

private:
    struct Frame {
        bool object = false;
        std::string key;           // in an object: the key of the value being read
        bool modelCopies = false;  // inside extras or extensions
    };

    bool Value() {
        cost += kDocumentValueBytes + (!frames_.empty() && frames_.back().modelCopies ? kModelValueBytes : 0);
        return cost <= kMaxGltfParseBytes;
    }
    bool Open(bool object) {
        // An element of a top-level array is one record of the model.
        if (frames_.size() == 2 && !frames_[1].object) cost += RecordBytes(frames_[0].key);
        if (frames_.size() == 4 && !frames_[3].object && frames_[0].key == "meshes" && frames_[2].key == "primitives")
            cost += sizeof(gltf::Primitive);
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
        if (top == "nodes") return sizeof(gltf::Node);
        if (top == "meshes") return sizeof(gltf::Mesh);
        if (top == "accessors") return sizeof(gltf::Accessor);
        if (top == "bufferViews") return sizeof(gltf::BufferView);
        if (top == "buffers") return sizeof(gltf::Buffer);
        if (top == "materials") return sizeof(gltf::Material);
        if (top == "textures") return sizeof(gltf::Texture);
        if (top == "images") return sizeof(gltf::Image);
        if (top == "samplers") return sizeof(gltf::Sampler);
        if (top == "animations") return sizeof(gltf::Animation);
        if (top == "skins") return sizeof(gltf::Skin);
        if (top == "scenes") return sizeof(gltf::Scene);
        if (top == "cameras") return sizeof(gltf::Camera);
        return 0;
    }

    std::optional<nlohmann::detail::json_sax_dom_parser<json>> dom_;
    std::vector<Frame> frames_;
};

// Images whose buffer view (or its buffer) doesn't exist, with the reason: the loader leaves
// each out and says so.
void NoteRefusedImages(const gltf::Model& model, GltfFileFacts& facts) {
    for (size_t image = 0; image < model.images.size(); ++image) {
        const int view = model.images[image].buffer_view;
        if (view == -1) continue;
        std::string why;
        if (view < 0 || static_cast<size_t>(view) >= model.buffer_views.size())
            why = "it names buffer view " + std::to_string(view) + ", which does not exist";
        else if (const int buffer = model.buffer_views[static_cast<size_t>(view)].buffer;
                 buffer < 0 || static_cast<size_t>(buffer) >= model.buffers.size())
            why = "its buffer view " + std::to_string(view) + " names buffer " + std::to_string(buffer) +
                  ", which does not exist";
        if (!why.empty()) facts.refused_images[static_cast<int>(image)] = why;
    }
}

// ------------------------------------------------------------------------------------------
// Buffers: the binary chunk where it lies in the file, a "data:" URI decoded, or a file named
// relative to the level's folder through the game-path resolver (no URI is ever expanded).

struct BinaryChunk {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

// Fills buffer `index` from its source; false with the reason when it has none it can read or
// holds fewer bytes than it says.
bool ReadBuffer(gltf::Buffer& buffer, size_t index, const BinaryChunk* bin, const std::string& folder,
                std::string& why) {
    const std::string name = "buffer " + std::to_string(index);
    size_t available = 0;
    if (buffer.uri.empty()) {
        if (!bin || index != 0) {
            why = name + " names no data";
            return false;
        }
        buffer.in_place = bin->bytes;
        buffer.in_place_size = bin->size;
        available = bin->size;
    } else if (buffer.uri.compare(0, 5, "data:") == 0) {
        const size_t comma = buffer.uri.find(',');
        const bool base64 = comma != std::string::npos && comma >= 7 && buffer.uri.compare(comma - 7, 7, ";base64") == 0;
        if (!base64 || (comma + 1 < buffer.uri.size() &&
                        !DecodeBase64(std::string_view(buffer.uri).substr(comma + 1), buffer.data))) {
            why = name + ": its data URI isn't base64 data";
            return false;
        }
        available = buffer.data.size();
    } else {
        const std::string path = ResolveGameFile(JoinLevelPath(folder, DecodeUri(buffer.uri)));
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(PathFromUtf8(path), ec)) {
            why = "buffer " + path + ": " + (fs::exists(PathFromUtf8(path), ec) ? "not a regular file" : "no such file");
            return false;
        }
        std::string failure;
        if (ReadWholeFileChecked(PathFromUtf8(path), buffer.data, kMaxGltfFileBytes, &failure) != FileReadError::Ok) {
            why = "buffer " + path + ": " + failure;
            return false;
        }
        available = buffer.data.size();
    }
    if (!buffer.has_byte_length) return true;
    if (buffer.byte_length > available) {
        why = name + " says it holds " + std::to_string(buffer.byte_length) + " bytes; it has " +
              std::to_string(available);
        return false;
    }
    // Only the bytes the buffer says it has are its own.
    if (buffer.in_place) buffer.in_place_size = buffer.byte_length;
    else buffer.data.resize(buffer.byte_length);
    return true;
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

std::string ResolveLevelPath(const Scene& scene, const std::string& path) {
    return JoinLevelPath(scene.level_folder, path);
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

std::string ImageFilePath(const gltf::Image& image, const std::string& folder) {
    if (image.buffer_view >= 0 || image.uri.empty() || image.uri.compare(0, 5, "data:") == 0) return {};
    return JoinLevelPath(folder, DecodeUri(image.uri));
}

namespace {

// The JSON text and binary chunk of a file: the whole file is the text unless it begins with
// the binary header. False with the reason when the binary layout is broken.
bool SplitFile(const uint8_t* bytes, size_t size, const uint8_t*& text, size_t& textSize, BinaryChunk& bin,
               bool& binary, std::string& why) {
    binary = size >= 4 && std::memcmp(bytes, "glTF", 4) == 0;
    text = bytes;
    textSize = size;
    if (!binary) return true;
    if (size < 20) {
        why = "the binary header is cut short";
        return false;
    }
    const uint32_t chunk = ReadU32(bytes + 12);
    if (chunk > size - 20) {
        why = "the JSON chunk runs past the end of the file";
        return false;
    }
    text = bytes + 20;
    textSize = chunk;
    const size_t next = 20 + size_t(chunk);
    if (size - next < 8) return true;  // no binary chunk
    const uint32_t binSize = ReadU32(bytes + next);
    if (std::memcmp(bytes + next + 4, "BIN\0", 4) != 0) return true;
    if (binSize > size - next - 8) {
        why = "the binary chunk runs past the end of the file";
        return false;
    }
    bin.bytes = bytes + next + 8;
    bin.size = binSize;
    return true;
}

// Why a file that is neither a binary glTF nor a glTF JSON text (a script, a game.json, a picture)
// is refused, in place of the JSON library's words about its first character.
constexpr const char* kNotGltf =
    "it is not a glTF level: a level is a .glb or .gltf file, exported from Blender with File > Export > glTF 2.0";

// Whether a text file's first character (after a byte-order mark and blanks) opens JSON.
bool BeginsLikeJson(const uint8_t* text, size_t size) {
    size_t at = size >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF ? 3 : 0;
    while (at < size && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
    return at < size && (text[at] == '{' || text[at] == '[');
}

bool MadeByBlender(const json& doc) {
    const auto asset = doc.find("asset");
    if (asset == doc.end() || !asset->is_object()) return false;
    const auto generator = asset->find("generator");
    return generator != asset->end() && generator->is_string() &&
           generator->get_ref<const std::string&>().find("Blender") != std::string::npos;
}

// Parses the JSON text into `doc`; false with the reason when it is refused.
bool ParseJson(const uint8_t* text, size_t size, json* doc, std::string& why) {
    CountedDomParse parse(doc);
    const bool parsed = json::sax_parse(text, text + size, &parse);
    if (parse.deepest > kMaxJsonDepth) {
        why = "its JSON is nested more than " + std::to_string(kMaxJsonDepth) + " deep";
        return false;
    }
    if (parse.cost > kMaxGltfParseBytes) {
        why = "its JSON would take more than " + std::to_string(kMaxGltfParseBytes >> 20) + " MB to read";
        return false;
    }
    if (!parsed) {
        why = FirstLine(parse.error.empty() ? std::string("its JSON doesn't parse") : parse.error);
        return false;
    }
    if (doc && !doc->is_object()) {
        why = "its JSON is not an object";
        return false;
    }
    return true;
}

} // namespace

namespace {

// A document handed to the counting parse value by value, as the parser would hand its text;
// false as soon as the parse refuses it (it then nests no deeper than one past the limit).
bool FeedValue(CountedDomParse& parse, const json& value) {
    static const std::string kNoText;
    switch (value.type()) {
    case json::value_t::object: {
        if (!parse.start_object(value.size())) return false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::string key = it.key();
            if (!parse.key(key) || !FeedValue(parse, it.value())) return false;
        }
        return parse.end_object();
    }
    case json::value_t::array:
        if (!parse.start_array(value.size())) return false;
        for (const json& element : value)
            if (!FeedValue(parse, element)) return false;
        return parse.end_array();
    case json::value_t::string: {
        std::string text = value.get_ref<const std::string&>();
        return parse.string(text);
    }
    case json::value_t::boolean: return parse.boolean(value.get<bool>());
    case json::value_t::number_integer: return parse.number_integer(value.get<json::number_integer_t>());
    case json::value_t::number_unsigned: return parse.number_unsigned(value.get<json::number_unsigned_t>());
    case json::value_t::number_float: return parse.number_float(value.get<double>(), kNoText);
    default: return parse.null();
    }
}

// The refusal of a measured parse, as ParseJson words it; empty when it passed.
std::string MeasuredRefusal(const CountedDomParse& parse) {
    if (parse.deepest > kMaxJsonDepth) return "its JSON is nested more than " + std::to_string(kMaxJsonDepth) + " deep";
    if (parse.cost > kMaxGltfParseBytes)
        return "its JSON would take more than " + std::to_string(kMaxGltfParseBytes >> 20) + " MB to read";
    return {};
}

} // namespace

bool GltfDocumentWithinLimits(const json& doc, std::string& why) {
    if (!doc.is_object()) {
        why = "its JSON is not an object";
        return false;
    }
    CountedDomParse parse(nullptr);
    FeedValue(parse, doc);
    why = MeasuredRefusal(parse);
    return why.empty();
}

bool GltfJsonWithinLimits(std::string_view text, std::string& why) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || text[start] != '{') {
        why = "its JSON is not an object";
        return false;
    }
    return ParseJson(bytes, text.size(), nullptr, why);
}

GltfParseResult ParseGltf(const std::string& path) {
    GltfParseResult result;
    result.error = GltfParseError::Parse;
    try {
        const fs::path p = PathFromUtf8(path);
        // The file is read once; the JSON is parsed where it lies and the binary chunk stays
        // there as the first buffer's bytes.
        auto file = std::make_shared<FileBytes>();
        if (ReadWholeFileChecked(p, *file, kMaxGltfFileBytes, &result.reason) != FileReadError::Ok) return result;
        const uint8_t* text = nullptr;
        size_t textSize = 0;
        BinaryChunk bin;
        bool binary = false;
        if (!SplitFile(file->data.get(), file->size, text, textSize, bin, binary, result.reason)) return result;
        json doc;
        if (!binary && !BeginsLikeJson(text, textSize)) {
            result.reason = kNotGltf;
            return result;
        }
        if (!ParseJson(text, textSize, &doc, result.reason)) return result;
        if (!binary && !doc.contains("asset")) {
            result.reason = std::string(kNotGltf) + " (its JSON has no \"asset\": a game.json, or another file's?)";
            return result;
        }

        result.facts.from_blender = MadeByBlender(doc);
        GltfModelPtr model(new gltf::Model());
        gltf::ReadDocument(doc, *model, result.facts.material_has_pbr);
        doc = json();
        const std::string baseDir = Utf8FromPath(p.parent_path());
        const std::string folder = baseDir.empty() ? std::string(".") : baseDir;
        for (size_t i = 0; i < model->buffers.size(); ++i) {
            if (!ReadBuffer(model->buffers[i], i, binary && bin.bytes ? &bin : nullptr, folder, result.reason)) {
                result.error = GltfParseError::Buffers;
                result.reason = FirstLine(result.reason);
                return result;
            }
        }
        model->file_bytes = std::move(file);
        NoteRefusedImages(*model, result.facts);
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
