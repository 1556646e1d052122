// --cook and --cook-astc through the real executable on a hand-made level: a red box coloured by a
// picture embedded in the .glb and a blue box by textures/stone.png (as base colour and as
// occlusion). The caches it writes, a second cook, and an OpenGL run drawing the cooked level.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#include "StbImage.h"

#include <astcenc.h>

#include "Process.h"

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

namespace {

// Every pixel gets the same opaque colour, so a decoded or drawn picture can be checked against
// one known value. The encoder hands its output to the callback, which appends to `out`, so no
// file is needed.
std::string Png(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
    std::string out;
    stbi_write_png_to_func([](void* c, void* d, int n) { static_cast<std::string*>(c)->append(static_cast<char*>(d), size_t(n)); },
                           &out, w, h, 4, px.data(), w * 4);
    return out;
}

// Adds the values' raw bytes, then zeros up to a multiple of four. The next block therefore starts
// at an aligned offset, which glTF needs for float accessors.
template <typename T>
void Append(std::string& bin, const std::vector<T>& values) {
    bin.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
    while (bin.size() % 4) bin.push_back('\0');
}

// A unit box's 24 corners (positions, normals, texture coordinates) and its 36 indices.
void BoxData(std::vector<float>& pos, std::vector<float>& nrm, std::vector<float>& uv, std::vector<uint16_t>& idx) {
    for (int axis = 0; axis < 3; ++axis)
        for (int sign = -1; sign <= 1; sign += 2) {
            // The number of corners pushed so far, 0, 4, ... 20, which shifts the face's local
            // indices 0 to 3 to its own corners.
            const uint16_t base = uint16_t(pos.size() / 3);
            for (int k = 0; k < 4; ++k) {
                float p[3];
                p[axis] = 0.5f * float(sign);
                p[(axis + 1) % 3] = (k & 1) ? 0.5f : -0.5f;
                p[(axis + 2) % 3] = (k & 2) ? 0.5f : -0.5f;
                // Faces don't share corners, since each face needs its own normal: 6 faces of 4
                // corners make the 24 that the accessors in CookLevelGlb state.
                for (int c = 0; c < 3; ++c) pos.push_back(p[c]), nrm.push_back(c == axis ? float(sign) : 0.0f);
                uv.push_back((k & 1) ? 1.0f : 0.0f), uv.push_back((k & 2) ? 1.0f : 0.0f);
            }
            // Corner bits 1 and 2 step along the next two axes, so 0, 1, 3 turns counter-clockwise
            // seen from the positive side. The negative face swaps the last two indices of each
            // triangle to face outwards too; with one order for both, half the faces would be back
            // faces.
            const uint16_t a[6] = {0, 1, 3, 0, 3, 2}, b[6] = {0, 3, 1, 0, 2, 3};
            for (uint16_t i : sign > 0 ? a : b) idx.push_back(uint16_t(base + i));
        }
}

// The level as a .glb; `generator` stands for another export of the same scene.
std::string CookLevelGlb(const std::string& generator) {
    std::vector<float> pos, nrm, uv;
    std::vector<uint16_t> idx;
    BoxData(pos, nrm, uv, idx);
    std::string bin;
    Append(bin, pos);
    // The offsets are taken between the appends, so each one is where the next block begins: 288
    // for normals, 576 for texture coordinates, 768 for indices and 840 for the picture. The order
    // here must match buffer views 0 to 4 in the JSON.
    const size_t nOff = bin.size();
    Append(bin, nrm);
    const size_t uOff = bin.size();
    Append(bin, uv);
    const size_t iOff = bin.size();
    Append(bin, idx);
    const size_t pngOff = bin.size();
    const std::string png = Png(16, 16, 230, 20, 20);
    bin += png;
    while (bin.size() % 4) bin.push_back('\0');
    auto view = [](size_t off, size_t len) { return "{\"buffer\":0,\"byteOffset\":" + std::to_string(off) + ",\"byteLength\":" + std::to_string(len) + "}"; };
    const std::string json =
        "{\"asset\":{\"version\":\"2.0\",\"generator\":\"" + generator + "\"},\"scene\":0,\"scenes\":[{\"nodes\":[0,1]}]," +
        "\"nodes\":[{\"name\":\"RedBox\",\"mesh\":0,\"translation\":[-1.2,0.5,0],\"scale\":[2,2,2]}," +
        "{\"name\":\"BlueBox\",\"mesh\":1,\"translation\":[1.2,0.5,0],\"scale\":[2,2,2]}]," +
        "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2},\"indices\":3,\"material\":0}]}," +
        "{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"NORMAL\":1,\"TEXCOORD_0\":2},\"indices\":3,\"material\":1}]}]," +
        "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},\"metallicFactor\":0}}," +
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":1},\"metallicFactor\":0},\"occlusionTexture\":{\"index\":1,\"strength\":0.2}}]," +
        "\"textures\":[{\"source\":0},{\"source\":1}]," +
        "\"images\":[{\"bufferView\":4,\"mimeType\":\"image/png\"},{\"uri\":\"textures/stone.png\"}]," +
        "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":24,\"type\":\"VEC3\",\"min\":[-0.5,-0.5,-0.5],\"max\":[0.5,0.5,0.5]}," +
        "{\"bufferView\":1,\"componentType\":5126,\"count\":24,\"type\":\"VEC3\"}," +
        "{\"bufferView\":2,\"componentType\":5126,\"count\":24,\"type\":\"VEC2\"}," +
        "{\"bufferView\":3,\"componentType\":5123,\"count\":36,\"type\":\"SCALAR\"}]," +
        "\"bufferViews\":[" + view(0, nOff) + "," + view(nOff, uOff - nOff) + "," + view(uOff, iOff - uOff) + "," +
        view(iOff, idx.size() * 2) + "," + view(pngOff, png.size()) + "]," +
        "\"buffers\":[{\"byteLength\":" + std::to_string(bin.size()) + "}]}";
    // Both GLB chunks must end on a four-byte boundary. The JSON is padded with spaces, which keep
    // it valid, and the binary chunk with zeros; the chunk lengths below count the padding.
    std::string text = json;
    while (text.size() % 4) text.push_back(' ');
    std::string glb;
    auto u32 = [&](uint32_t v) { glb.append(reinterpret_cast<const char*>(&v), 4); };
    // The total counts the 12-byte file header and an 8-byte header for each of the two chunks,
    // besides their contents. The numbers are copied in the host's byte order, which has to be
    // little-endian for a valid GLB.
    u32(0x46546C67), u32(2), u32(uint32_t(12 + 8 + text.size() + 8 + bin.size()));
    u32(uint32_t(text.size())), u32(0x4E4F534A), glb += text;
    u32(uint32_t(bin.size())), u32(0x004E4942), glb += bin;
    return glb;
}

// Hashes 64 bits wide, xor before multiply. It has to agree with the hash the cook stores in its
// caches, start value included, because the tests compare the two. Bytes are taken as unsigned: a
// sign-extended byte above 127 would change the upper bits too.
uint64_t Fnv(const std::string& bytes) {
    uint64_t h = 0x14650FB0739D0383ull;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// The header's fields and each level of the first entry as "w x h : bytes".
struct CacheFacts {
    std::string magic;
    uint32_t version = 0, count = 0, image = 0;
    uint64_t hash = 0;
    std::vector<std::string> levels;
};

// Walks the file by fixed offsets: version at 4, source hash at 8, entry count at 16, first entry
// at 20. Only that first entry is read.
CacheFacts ReadFacts(const fs::path& path, bool astc = false) {
    const std::string b = e2e::Slurp(path);
    CacheFacts f;
    // A file shorter than the header gives default facts, so the caller's comparisons fail with
    // readable values.
    if (b.size() < 20) return f;
    f.magic = b.substr(0, 4);
    std::memcpy(&f.version, &b[4], 4);
    std::memcpy(&f.hash, &b[8], 8);
    std::memcpy(&f.count, &b[16], 4);
    if (!f.count) return f;
    size_t at = 20;
    std::memcpy(&f.image, &b[at], 4);
    // Steps over the four-byte image and one more byte to the level count at 25. An ASTC entry
    // also holds two block sides, which puts the count at 27.
    at += 5 + (astc ? 2 : 0);
    uint32_t levels = 0;
    std::memcpy(&levels, &b[at], 4);
    at += 4;
    for (uint32_t i = 0; i < levels && at + 12 <= b.size(); ++i) {
        uint32_t w = 0, h = 0, n = 0;
        std::memcpy(&w, &b[at], 4), std::memcpy(&h, &b[at + 4], 4), std::memcpy(&n, &b[at + 8], 4);
        f.levels.push_back(std::to_string(w) + "x" + std::to_string(h) + ":" + std::to_string(n));
        // Steps over the level's 12-byte header and its data: a first BC7 level at 29 with 256
        // bytes puts the next one at 297.
        at += 12 + n;
    }
    return f;
}

class CookRun : public e2e::WindowedTest {
protected:
    CookRun() : WindowedTest("kx_cook_") {}
    void SetUp() override {
        WindowedTest::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        level_ = root_ / "work" / "cook.glb";
        e2e::Put(level_, CookLevelGlb("first export"));
        // The path must match the image uri in the .glb, which is relative to the level's folder.
        // The 20x12 size gives mip levels that don't fill whole blocks.
        e2e::Put(root_ / "work" / "textures" / "stone.png", Png(20, 12, 170, 100, 255));
    }
    Result Cook(const std::string& flag) { return RunProcess(e2e::Bin(), {flag, level_.string()}); }
    // How many pixels are clearly red and clearly blue in a shot of the two boxes.
    std::array<int, 2> Shot(const std::string& name, Result& r) {
        // The run's result goes out through `r` for the caller to check. A shot that can't be read
        // counts as no red and no blue pixels.
        const fs::path out = root_ / name;
        r = RunWindowed({"--opengl", "--size", "480", "270", "--camera", "0", "-7", "2", "90", "-10", "--frames", "5",
                         "--screenshot", out.string(), level_.string()});
        int w = 0, h = 0, n = 0;
        // Asking for three channels fixes the stride at 3 bytes a pixel, whatever the PNG holds.
        stbi_uc* px = stbi_load(out.string().c_str(), &w, &h, &n, 3);
        std::array<int, 2> counts{0, 0};
        if (!px) return counts;
        for (int i = 0; i < w * h; ++i) {
            const stbi_uc* p = px + size_t(i) * 3;
            // The margins tell the boxes from grey surroundings and from each other. Unlit, the
            // red box is 230, 20, 20 and the stone 170, 100, 255, whose blue leads its red by only
            // 85, so the blue margin is the smaller one.
            if (p[0] > p[1] + 60 && p[0] > p[2] + 60) ++counts[0];
            if (p[2] > p[0] + 40 && p[2] > p[1] + 40) ++counts[1];
        }
        stbi_image_free(px);
        return counts;
    }
    fs::path level_;
};

TEST_F(CookRun, CookWritesTheLevelAndSharedCaches) {
    Result r = Cook("--cook");
    ASSERT_EQ(r.code, 0) << r.err;
    // The embedded picture is the level's own texture. The stone counts twice as shared, since
    // base colour needs it as sRGB and occlusion as linear data.
    EXPECT_TRUE(Has(r.err, "Cooked " + level_.string() + ": 1 textures (+2 shared ones), ")) << r.err;
    EXPECT_TRUE(Has(r.err, " GPU memory (BC7), ")) << r.err;
    const CacheFacts level = ReadFacts(root_ / "work" / "cook.kxcache");
    EXPECT_EQ(level.magic, "KXC1");
    EXPECT_EQ(level.version, 1u);
    EXPECT_EQ(level.hash, Fnv(e2e::Slurp(level_)));
    EXPECT_EQ(level.count, 1u);
    // BC7 takes 16 bytes for each 4x4 block, and a started block counts whole: 16x16 is 16 blocks
    // or 256 bytes, while 2x2 and 1x1 still take 16.
    EXPECT_EQ(level.levels, (std::vector<std::string>{"16x16:256", "8x8:64", "4x4:16", "2x2:16", "1x1:16"}));
    const uint64_t stoneHash = Fnv(e2e::Slurp(root_ / "work" / "textures" / "stone.png"));
    for (const char* name : {"stone.srgb.kxcache", "stone.linear.kxcache"}) {
        const CacheFacts shared = ReadFacts(root_ / "work" / "textures" / name);
        EXPECT_EQ(shared.count, 1u) << name;
        EXPECT_EQ(shared.image, 0xFFFFFFFFu) << name;
        EXPECT_EQ(shared.hash, stoneHash) << name;
        // Sides halve rounding down and blocks round up: 10x6 is 3 by 2 blocks, 96 bytes, and 5x3
        // is 2 by 1, 32 bytes.
        EXPECT_EQ(shared.levels, (std::vector<std::string>{"20x12:240", "10x6:96", "5x3:32", "2x1:16", "1x1:16"})) << name;
    }
    // With stone.png unchanged, the second cook finds both shared caches current and writes
    // neither, but still reports the level's own texture.
    r = Cook("--cook");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, ": 1 textures (+0 shared ones), ")) << r.err;
}

// Level 0 of a cache file's first entry, decoded with astc-encoder's decompressor: the picture's
// RGBA bytes, empty when the file doesn't hold a level of the size asked.
std::vector<uint8_t> DecodeFirstAstcLevel(const std::string& file, int w, int h, bool srgb) {
    // Reads past the end give 0, so a short file fails the size check below.
    const auto word = [&](size_t at) {
        uint32_t v = 0;
        if (at + 4 <= file.size()) std::memcpy(&v, file.data() + at, 4);
        return v;
    };
    // Header 20 bytes; the entry's image, space, block sides and level count 11; the level's sides
    // and byte count 12.
    const int block = file.size() > 26 ? int(uint8_t(file[25])) : 0;
    if (block == 0 || word(31) != uint32_t(w) || word(35) != uint32_t(h) || 43 + word(39) > file.size()) return {};
    astcenc_config config{};
    astcenc_context* context = nullptr;
    // The block size and colour profile must be those the file was encoded with. One block side
    // serves for both directions, so blocks are taken as square.
    if (astcenc_config_init(srgb ? ASTCENC_PRF_LDR_SRGB : ASTCENC_PRF_LDR, unsigned(block), unsigned(block), 1, 60.0f,
                            ASTCENC_FLG_DECOMPRESS_ONLY, &config) != ASTCENC_SUCCESS ||
        astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS)
        return {};
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    // The image only points at `out`, one slice for a flat picture, and the decompressor writes
    // straight into it.
    void* slices[1] = {out.data()};
    astcenc_image image{unsigned(w), unsigned(h), 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const bool decoded = astcenc_decompress_image(context, reinterpret_cast<const uint8_t*>(file.data()) + 43,
                                                  word(39), &image, &swizzle, 0) == ASTCENC_SUCCESS;
    // Freed whether or not decoding worked.
    astcenc_context_free(context);
    return decoded ? out : std::vector<uint8_t>();
}

// The PSNR of a decoded picture against one colour.
double PsnrAgainst(const std::vector<uint8_t>& px, std::array<uint8_t, 4> colour) {
    double sum = 0;
    for (size_t i = 0; i < px.size(); ++i) sum += std::pow(double(px[i]) - colour[i % 4], 2);
    // An exact match would divide by zero, so it gets 99. Every byte off by 4 gives about 36.1 dB
    // and passes the test's limit of 35; off by 5 gives about 34.2 and fails. An empty picture
    // would also score 99, so callers must rule that out first.
    return sum == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 * double(px.size()) / sum);
}

TEST_F(CookRun, AstcCachesTakeTheirBlockSizes) {
    Result r = Cook("--cook-astc");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, " GPU memory (ASTC), ")) << r.err;
    const std::string level = e2e::Slurp(root_ / "work" / "cook.astc.kxcache");
    // Byte 25, the block side, is read directly below, so a short file has to end the test here.
    ASSERT_GT(level.size(), 27u);
    EXPECT_EQ(level.substr(0, 4), "KXA1");
    EXPECT_EQ(int(level[25]), 6);  // the embedded picture is sRGB
    const std::string linear = e2e::Slurp(root_ / "work" / "textures" / "stone.linear.astc.kxcache");
    ASSERT_GT(linear.size(), 27u);
    EXPECT_EQ(int(linear[25]), 4);
    EXPECT_TRUE(fs::exists(root_ / "work" / "textures" / "stone.srgb.astc.kxcache"));
    // Each decodes back to its picture's colour.
    const struct {
        const char* what;
        std::string file;
        int w, h;
        bool srgb;
        std::array<uint8_t, 4> colour;
    } cases[] = {{"embedded", level, 16, 16, true, {230, 20, 20, 255}},
                 {"stone linear", linear, 20, 12, false, {170, 100, 255, 255}},
                 {"stone sRGB", e2e::Slurp(root_ / "work" / "textures" / "stone.srgb.astc.kxcache"), 20, 12, true,
                  {170, 100, 255, 255}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> px = DecodeFirstAstcLevel(c.file, c.w, c.h, c.srgb);
        ASSERT_FALSE(px.empty());
        EXPECT_GE(PsnrAgainst(px, c.colour), 35.0);
    }
}

// The missing level comes first on the command line, so the second one's cache shows that the cook
// went on, though the exit code still reports the failure.
TEST_F(CookRun, FailuresAreLoggedAndTheNextLevelGoesOn) {
    Result r = RunProcess(e2e::Bin(), {"--cook", (root_ / "work" / "none.glb").string(), level_.string()});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(Has(r.err, "Cooking failed: could not read " + (root_ / "work" / "none.glb").string())) << r.err;
    EXPECT_TRUE(fs::exists(root_ / "work" / "cook.kxcache"));
}

TEST_F(CookRun, CookedLevelDrawsAsBefore) {
    Result r;
    // Shot before any cook, so this picture comes from decoded textures and is the reference for
    // the later ones.
    const std::array<int, 2> decoded = Shot("decoded.png", r);
    ASSERT_EQ(r.code, 0) << r.err;
    // A lower bound is needed, or two empty pictures would agree with each other below.
    ASSERT_GT(decoded[0], 500) << "the red box";
    ASSERT_GT(decoded[1], 500) << "the blue box";
    ASSERT_EQ(Cook("--cook").code, 0);
    const std::array<int, 2> cooked = Shot("cooked.png", r);
    ASSERT_EQ(r.code, 0) << r.err;
    // One embedded texture plus the stone's sRGB and linear versions.
    EXPECT_TRUE(Has(r.err, "Using 3 cooked (BC7) textures")) << r.err;
    // The tolerance is a tenth of the reference count, in whole pixels: 1234 allows 123.
    EXPECT_NEAR(cooked[0], decoded[0], decoded[0] / 10);
    EXPECT_NEAR(cooked[1], decoded[1], decoded[1] / 10);
    // Another export of the level: its own cache is out of date, the shared ones still serve.
    e2e::Put(level_, CookLevelGlb("second export"));
    // Only the generator text differs, which changes the file's hash but not the scene, so the box
    // must cover about the same pixels.
    const std::array<int, 2> again = Shot("again.png", r);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "Texture cache is out of date (level re-exported) - decoding textures instead")) << r.err;
    // The shared caches are tied to the hash of stone.png, which hasn't changed.
    EXPECT_TRUE(Has(r.err, "Using 2 cooked (BC7) textures")) << r.err;
    EXPECT_NEAR(again[0], decoded[0], decoded[0] / 10);
}

} // namespace
