#pragma once
// Materials and textures of one glTF load. The loader of a file keeps one GltfMaterialReader
// for the load: it builds every glTF material once into a shared kx::Material (glTF PBR, the
// KHR factors the engine reads, and the material's kx_ extras) and every glTF image once per
// colour space. Textures are shared across loads through the texture registry.
//
// The parsed document is passed in as the loader's glTF model (scene/GltfDocument.h), which only
// the .cpp files include.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kx::gltf {
struct Model;
} // namespace kx::gltf

namespace kx {

class Texture;
struct Material;
struct CookedTexture;
class DecodeBudget;
class GltfProblems;
struct GltfFileFacts;
class LevelKeyCheck;

// Pixels of an image decoded ahead of the load (RGBA8, not owned). `given` is the same list
// when the load holds it for this reader alone: a texture that keeps its pixels may take them.
struct GltfImagePixels {
    const std::vector<uint8_t>* pixels = nullptr;
    std::vector<uint8_t>* given = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    // The levels below the first for sRGB and for linear reading; null or empty: none made.
    const std::vector<std::vector<uint8_t>>* srgb_mips = nullptr;
    const std::vector<std::vector<uint8_t>>* linear_mips = nullptr;
};

// What a load tells the material reader. Callbacks left empty are simply not used.
struct GltfMaterialSource {
    const gltf::Model* model = nullptr;
    std::string folder;      // the glTF file's folder (UTF-8)
    std::string source_name;  // keys embedded images in the texture registry; empty: no key
    // Pixels decoded beforehand for an image index; an empty result when there are none.
    std::function<GltfImagePixels(int image)> prepared_image;
    // The load's cooked data for (image index, sRGB); null when there is none.
    std::function<const CookedTexture*(int image, bool srgb)> cooked;
    // The cooked cache that belongs to one image file (only asked when cooked_in_use is set).
    bool cooked_in_use = false;
    std::function<bool(const std::string& path, bool srgb, CookedTexture& out)> read_image_cache;
    // The load's budget of decoded bytes (pictures count from their headers, before decoding)
    // and where its refused parts are reported; null: no budget, problems logged directly.
    DecodeBudget* budget = nullptr;
    GltfProblems* problems = nullptr;
    // What the file's JSON said (which materials have metallic-roughness values, which images
    // were refused); null, or a material it doesn't list: the material has them.
    const GltfFileFacts* facts = nullptr;
    // Told every material's extras; null: nothing checks them.
    LevelKeyCheck* keys = nullptr;
};

struct GltfImageKeyHash {
    size_t operator()(const std::pair<int, bool>& key) const;  // FNV-1a 64
};

// Brings every value of a material read from a level into its range (a NaN takes the engine's
// default), with one warning a value out of range naming the material, the glTF key and the
// number used, so both renderers draw the same clamped material.
void ClampMaterialValues(Material& m);

class GltfMaterialReader {
public:
    explicit GltfMaterialReader(GltfMaterialSource source);
    ~GltfMaterialReader();

    // The material of glTF material index `material` (built on first use), or null when the
    // index is negative or names no material.
    std::shared_ptr<Material> LoadMaterial(int material);
    // The texture of glTF texture index `texture` in one colour space (true for colour slots).
    std::shared_ptr<Texture> TextureFor(int texture, bool srgb);
    // An image file named by a material key: relative to the glTF's folder (".." allowed) or
    // absolute, through the game-path resolver.
    std::shared_ptr<Texture> LoadImageFile(const std::string& path, bool srgb);

    GltfMaterialSource source;
    int32_t cooked_count = 0;  // textures of this load made from cooked data

private:
    void Report(const std::string& line);
    // Whether `bytes` decoded would fit the budget (read from the picture's header); reports
    // the refusal of `what` otherwise.
    bool PixelsFit(const uint8_t* bytes, size_t length, const std::string& what);
    std::shared_ptr<Texture> TextureFromPrepared(GltfImagePixels& prepared, int imageIndex, bool srgb);
    void ReadMetallicRoughness(int index, Material& m);
    void ReadRiver(const nlohmann::json& river, Material& m);
    void ReadSplat(const nlohmann::json& extras, const std::string& splat, Material& m);

public:
    std::unordered_map<int, std::shared_ptr<Material>> materials;
    std::unordered_map<std::pair<int, bool>, std::shared_ptr<Texture>, GltfImageKeyHash> texture_table;

private:
    // Textures that took an image's pixels decoded ahead, by image index: the image's other
    // colour space is made from them.
    std::unordered_map<int, std::shared_ptr<Texture>> pixels_taken_by_;
};

// A splat layer's name from its colour image path: the file stem with the suffixes "_color",
// "_albedo", "_basecolor", "_diffuse" and "_col" removed, each tried once in that order.
std::string SplatLayerName(const std::string& path);

} // namespace kx
