#pragma once
// Private to engine/scene: a glTF 2.0 document as the loader reads it. Every record keeps the
// file's values with glTF's defaults for what the file leaves out; nothing is checked here (the
// part that reads a reference refuses it). A buffer read from a binary file points into that
// file's bytes, which the model keeps; other buffers own their bytes.
// Members are snake_case; the JSON keys they are read from keep glTF's spelling (`byteOffset` into `byte_offset`).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx::gltf {

// Component types, accessor types and primitive modes, numbered as glTF numbers them (the types
// as the number of components, matrices flagged).
constexpr int kComponentByte = 5120;
constexpr int kComponentUnsignedByte = 5121;
constexpr int kComponentShort = 5122;
constexpr int kComponentUnsignedShort = 5123;
constexpr int kComponentInt = 5124;
constexpr int kComponentUnsignedInt = 5125;
constexpr int kComponentFloat = 5126;

constexpr int kTypeVec2 = 2;
constexpr int kTypeVec3 = 3;
constexpr int kTypeVec4 = 4;
constexpr int kTypeMat2 = 32 + 2;
constexpr int kTypeMat3 = 32 + 3;
constexpr int kTypeMat4 = 32 + 4;
constexpr int kTypeScalar = 64 + 1;

constexpr int kModeTriangles = 4;
constexpr int kModeTriangleStrip = 5;

constexpr int kWrapRepeat = 10497;

// Components in one element of an accessor type; 0 for a type glTF doesn't name.
int ComponentsInType(int type);

// An integer JSON value as an index, clamped to the int range (past it, an index names nothing
// either way); -1 for any other value.
int IndexOf(const nlohmann::json& value);

using Extensions = nlohmann::json;  // the record's "extensions" object; null when absent

struct Buffer {
    std::string name;
    std::string uri;
    // What the file says the buffer holds; without a byteLength, all its source has.
    size_t byte_length = 0;
    bool has_byte_length = false;
    // The buffer's bytes: in place in the file that holds them, or owned here.
    const unsigned char* in_place = nullptr;
    size_t in_place_size = 0;
    std::vector<unsigned char> data;
    const unsigned char* Bytes() const { return in_place ? in_place : data.data(); }
    size_t Size() const { return in_place ? in_place_size : data.size(); }
};

struct BufferView {
    std::string name;
    int buffer = -1;
    size_t byte_offset = 0;
    size_t byte_length = 0;
    size_t byte_stride = 0;
    int target = 0;
};

struct AccessorSparse {
    int count = 0;
    bool is_sparse = false;
    struct {
        int byte_offset = 0;
        int buffer_view = -1;
        int component_type = -1;
    } indices;
    struct {
        int buffer_view = -1;
        int byte_offset = 0;
    } values;
};

struct Accessor {
    std::string name;
    int buffer_view = -1;
    size_t byte_offset = 0;
    bool normalized = false;
    int component_type = -1;
    size_t count = 0;
    int type = -1;
    std::vector<double> min_values;
    std::vector<double> max_values;
    AccessorSparse sparse;
};

struct Image {
    std::string name;
    std::string uri;
    std::string mime_type;
    int buffer_view = -1;
};

struct Sampler {
    std::string name;
    int min_filter = -1;
    int mag_filter = -1;
    int wrap_s = kWrapRepeat;
    int wrap_t = kWrapRepeat;
};

struct Texture {
    std::string name;
    int sampler = -1;
    int source = -1;
    Extensions extensions;
};

struct TextureInfo {
    int index = -1;
    int tex_coord = 0;
    Extensions extensions;
};

struct NormalTextureInfo : TextureInfo {
    double scale = 1.0;
};

struct OcclusionTextureInfo : TextureInfo {
    double strength = 1.0;
};

struct PbrMetallicRoughness {
    std::vector<double> base_color_factor{1.0, 1.0, 1.0, 1.0};
    TextureInfo base_color_texture;
    double metallic_factor = 1.0;
    double roughness_factor = 1.0;
    TextureInfo metallic_roughness_texture;
};

struct Material {
    std::string name;
    std::vector<double> emissive_factor{0.0, 0.0, 0.0};
    std::string alpha_mode = "OPAQUE";
    double alpha_cutoff = 0.5;
    bool double_sided = false;
    PbrMetallicRoughness pbr_metallic_roughness;
    NormalTextureInfo normal_texture;
    OcclusionTextureInfo occlusion_texture;
    TextureInfo emissive_texture;
    Extensions extensions;
    std::string extras_json_string;  // the "extras" value as JSON text; empty when absent
};

struct Primitive {
    std::map<std::string, int> attributes;
    int material = -1;
    int indices = -1;
    int mode = kModeTriangles;
    std::vector<std::map<std::string, int>> targets;
};

struct Mesh {
    std::string name;
    std::vector<Primitive> primitives;
    std::vector<double> weights;
    std::string extras_json_string;
};

struct Node {
    std::string name;
    int camera = -1;
    int skin = -1;
    int mesh = -1;
    std::vector<int> children;
    std::vector<double> rotation;
    std::vector<double> scale;
    std::vector<double> translation;
    std::vector<double> matrix;
    std::vector<double> weights;
    Extensions extensions;
    std::string extras_json_string;
};

struct Skin {
    std::string name;
    int inverse_bind_matrices = -1;
    int skeleton = -1;
    std::vector<int> joints;
};

struct AnimationChannel {
    int sampler = -1;
    int target_node = -1;
    std::string target_path;
};

struct AnimationSampler {
    int input = -1;
    int output = -1;
    std::string interpolation = "LINEAR";
};

struct Animation {
    std::string name;
    std::vector<AnimationChannel> channels;
    std::vector<AnimationSampler> samplers;
};

struct Camera {
    std::string name;
    std::string type;
    struct {
        double aspect_ratio = 0.0;
        double yfov = 0.0;
        double zfar = 0.0;
        double znear = 0.0;
    } perspective;
    struct {
        double xmag = 0.0;
        double ymag = 0.0;
        double zfar = 0.0;
        double znear = 0.0;
    } orthographic;
};

// A KHR_lights_punctual light.
struct Light {
    std::string name;
    std::string type;
    std::vector<double> color;
    double intensity = 1.0;
    double range = 0.0;
    struct {
        double inner_cone_angle = 0.0;
        double outer_cone_angle = 0.7853981634;
    } spot;
    std::string extras_json_string;
};

struct Scene {
    std::string name;
    std::vector<int> nodes;
    std::string extras_json_string;
};

struct Model {
    std::vector<Accessor> accessors;
    std::vector<Animation> animations;
    std::vector<Buffer> buffers;
    std::vector<BufferView> buffer_views;
    std::vector<Material> materials;
    std::vector<Mesh> meshes;
    std::vector<Node> nodes;
    std::vector<Texture> textures;
    std::vector<Image> images;
    std::vector<Skin> skins;
    std::vector<Sampler> samplers;
    std::vector<Camera> cameras;
    std::vector<Scene> scenes;
    std::vector<Light> lights;
    int default_scene = -1;
    std::vector<std::string> extensions_used;
    std::vector<std::string> extensions_required;
    Extensions extensions;
    std::string extras_json_string;
    // The file's bytes, when buffers point into them.
    std::shared_ptr<const void> file_bytes;
};

// Reads the document out of its parsed JSON (an object), moving what it keeps out of it. Buffers
// get their name, URI and length only (their bytes are the file layer's to find). `material_has_pbr` gets,
// for every material, whether it has a "pbrMetallicRoughness" object at all.
void ReadDocument(nlohmann::json& doc, Model& model, std::vector<char>& material_has_pbr);

} // namespace kx::gltf
