// Textures without a GPU: decoding, the per-path cache, editable textures, levels and the
// texture registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "render_data/RenderFlags.h"
#include "render_data/Texture.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// A binary PPM image (stb_image reads them): w x h pixels of one RGB colour.
std::vector<uint8_t> Ppm(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    // The single newline after 255 ends the header; the raw pixel bytes follow at once, so nothing
    // may be added behind it.
    std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    for (int i = 0; i < w * h; ++i) {
        out.push_back(r);
        out.push_back(g);
        out.push_back(b);
    }
    return out;
}

// An existing file is replaced, which the cache tests use to swap the picture behind a path. The
// stream closes on return, so the bytes are there for the next read.
void WriteFile(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives each test a directory of its own and the same starting flags. The flags are globals that
// outlive a test, so they are set again before each one.
class TextureTest : public ::testing::Test {
protected:
    void SetUp() override {
        GlRendererActive = false;
        HeadlessRun = false;
        TextureStreamingOn = false;
        // The test's name is added to the fixture's address because a later fixture may be given
        // the same address again.
        dir_ = fs::temp_directory_path() /
               ("kx_texture_test_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Done here as well as in SetUp, since a failed ASSERT leaves a test early and the flag
        // would otherwise stay on for tests outside this fixture.
        HeadlessRun = false;
        std::error_code ec;
        // The overload with an error code does not throw, so a directory that cannot be removed
        // does not fail the test.
        fs::remove_all(dir_, ec);
    }
    std::string PathOf(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(TextureTest, DecodesPictureToRgba8WithOpaqueAlpha) {
    const std::vector<uint8_t> ppm = Ppm(2, 1, 10, 20, 30);
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(DecodeImage(ppm.data(), ppm.size(), pixels, w, h));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    // The file has three channels; the fourth is filled with 255.
    EXPECT_EQ(pixels, (std::vector<uint8_t>{10, 20, 30, 255, 10, 20, 30, 255}));

    const uint8_t junk[] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(DecodeImage(junk, sizeof junk, pixels, w, h));
    EXPECT_FALSE(DecodeImage(nullptr, 0, pixels, w, h));
}

TEST_F(TextureTest, OversizedPictureIsRefusedBeforeDecoding) {
    // A header claiming 100000 x 100000 pixels with almost no data behind it.
    const std::string header = "P6\n100000 100000\n255\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.resize(bytes.size() + 12, 0);
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    // As RGBA8 the claimed size would be 40 billion bytes, so the refusal has to come from the
    // header alone, before any buffer is made.
    EXPECT_FALSE(DecodeImage(bytes.data(), bytes.size(), pixels, w, h));
    EXPECT_TRUE(pixels.empty());
}

// The pictures a level names by path (sky, lightmap, grading table): only regular files, their
// size held to what a picture may take before anything is decoded.
TEST_F(TextureTest, PictureFilesAreRegularFilesOfBoundedSize) {
    WriteFile(PathOf("two.ppm"), Ppm(2, 1, 255, 0, 51));
    const std::string huge = "P6\n16000 16000\n255\n";  // 3 GiB of floats
    WriteFile(PathOf("huge.ppm"), std::vector<uint8_t>(huge.begin(), huge.end()));
    WriteFile(PathOf("junk.png"), {1, 2, 3, 4, 5});
    fs::create_directories(dir_ / "folder.hdr");
    // Opening a pipe for reading normally blocks until someone writes to it. The file type must be
    // settled without such a wait, or this test would hang.
    ASSERT_EQ(::mkfifo(PathOf("pipe.hdr").c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* why;  // null: read
    } cases[] = {
        {PathOf("two.ppm"), nullptr},
        {"/dev/zero", "not a regular file"},
        {PathOf("pipe.hdr"), "not a regular file"},
        {PathOf("folder.hdr"), "not a regular file"},
        {PathOf("missing.hdr"), "no such file"},
        {PathOf("huge.ppm"), "its 16000 x 16000 pixels are more than a picture may hold"},
        {PathOf("junk.png"), "unknown image type"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that pixels or a reason left by one case cannot pass for the
        // result of the next.
        PictureFile picture;
        std::string why;
        EXPECT_EQ(ReadPictureFile(c.path, 3, true, picture, why), c.why == nullptr) << c.path;
        // A successful read must leave the reason empty, not just return true.
        EXPECT_EQ(why, c.why ? c.why : "") << c.path;
        EXPECT_EQ(picture.pixels != nullptr, c.why == nullptr) << c.path;
    }
    PictureFile picture;
    std::string why;
    ASSERT_TRUE(ReadPictureFile(PathOf("two.ppm"), 3, true, picture, why));
    EXPECT_EQ(picture.width, 2);
    EXPECT_EQ(picture.height, 1);
    EXPECT_NEAR(picture.Floats()[0], 1.0f, 1e-4f);
    // The blue byte 51 is 51 / 255 = 0.2, and 0.2 to the power 2.2 is about 0.029.
    EXPECT_NEAR(picture.Floats()[2], std::pow(0.2f, 2.2f), 0.002f);  // 8-bit pictures are read with gamma 2.2
    // The same PictureFile is read into a second time, now as bytes with four channels: the old
    // floats are replaced and the missing alpha comes out as 255.
    ASSERT_TRUE(ReadPictureFile(PathOf("two.ppm"), 4, false, picture, why));
    EXPECT_EQ(std::vector<uint8_t>(picture.Bytes(), picture.Bytes() + 8),
              (std::vector<uint8_t>{255, 0, 51, 255, 255, 0, 51, 255}));
}

TEST_F(TextureTest, HeadlessRunDecodesEverythingToOneWhitePixel) {
    // With this flag on the bytes are not judged at all: the same kind of junk that DecodeImage
    // refuses elsewhere succeeds here, through memory and through a file alike.
    HeadlessRun = true;
    const uint8_t junk[] = {1, 2, 3};
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(DecodeImage(junk, sizeof junk, pixels, w, h));
    EXPECT_EQ(w, 1);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(pixels, (std::vector<uint8_t>{255, 255, 255, 255}));

    auto t = Texture::FromEncoded(junk, sizeof junk, true);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width, 1);
    EXPECT_EQ(t->pixels, (std::vector<uint8_t>{255, 255, 255, 255}));

    WriteFile(PathOf("not_a_picture.png"), {'h', 'i'});
    auto file = LoadTexture(PathOf("not_a_picture.png"), false);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->width, 1);
    EXPECT_EQ(file->height, 1);
}

TEST_F(TextureTest, LoadTextureSharesPerPathAndColourSpaceWhileAlive) {
    const std::string path = PathOf("red.ppm");
    WriteFile(path, Ppm(2, 2, 200, 0, 0));
    auto srgb = LoadTexture(path, true);
    ASSERT_TRUE(srgb);
    // Compares pointers, so a second texture with equal pixels would fail.
    EXPECT_EQ(LoadTexture(path, true), srgb);
    auto linear = LoadTexture(path, false);
    ASSERT_TRUE(linear);
    EXPECT_NE(linear, srgb);
    EXPECT_FALSE(linear->srgb);

    // While someone holds it the file is not read again; once released it is decoded afresh.
    WriteFile(path, Ppm(2, 2, 0, 0, 200));
    // The file is blue by now, but srgb still owns the red texture, so the red value 200 comes
    // back.
    EXPECT_EQ(LoadTexture(path, true)->pixels[0], 200);
    // Drops the last owner of the sRGB texture. The cache itself keeps nothing alive, and the
    // linear texture still held belongs to another key.
    srgb.reset();
    auto fresh = LoadTexture(path, true);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->pixels[0], 0);
    EXPECT_EQ(fresh->pixels[2], 200);
}

TEST_F(TextureTest, LoadTextureReportsEachFailedKeyOnce) {
    struct Case {
        const char* name;
        bool exists;
        std::vector<uint8_t> bytes;
        bool decodeWarning;
    };
    // A missing and an empty file fail before the decoder is tried, so they give just the general
    // message; the text file reaches the decoder and gets both.
    const Case cases[] = {{"missing.png", false, {}, false},
                          {"empty.png", true, {}, false},
                          {"text.png", true, {'a', 'b', 'c'}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Failures are remembered between calls, so the paths must be new ones; the per-test
        // directory sees to that.
        const std::string path = PathOf(c.name);
        if (c.exists) WriteFile(path, c.bytes);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(LoadTexture(path, true));
        const std::string first = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(first.find("Image not found or not readable: " + path), std::string::npos) << first;
        EXPECT_EQ(first.find("Could not decode image:") != std::string::npos, c.decodeWarning) << first;

        // Never read again, even once a good picture is there.
        WriteFile(path, Ppm(1, 1, 1, 2, 3));
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(LoadTexture(path, true));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        // This key has not failed yet, so the file is read now and the good picture written above
        // is found.
        EXPECT_TRUE(LoadTexture(path, false)) << "the other colour space is its own key";
    }
}

TEST_F(TextureTest, FactoriesKeepPixelsWithoutOpenGl) {
    auto c = Texture::FromColor(0.5f, -1.0f, 2.0f, 1.0f, false);
    ASSERT_TRUE(c);
    // 0.5 * 255 = 127.5 is rounded up to 128, and values outside 0..1 are clamped: -1 to 0 and 2
    // to 255.
    EXPECT_EQ(c->pixels, (std::vector<uint8_t>{128, 0, 255, 255}));
    EXPECT_EQ(c->gl_name, 0u);

    const float base[3] = {0.5f, 0.5f, 0.5f}, line[3] = {1.0f, 0.0f, 0.0f};
    auto grid = MakeGridTexture(base, line);
    ASSERT_TRUE(grid);
    EXPECT_TRUE(grid->srgb);
    ASSERT_EQ(grid->pixels.size(), 256u * 256u * 4u);
    auto px = [&](int x, int y) { return &grid->pixels[(static_cast<size_t>(y) * 256 + x) * 4]; };
    EXPECT_EQ(px(1, 100)[0], 255);   // edge line
    // The fainter line at x = 64 mixes 0.45 of the line colour with 0.55 of the base: red is 0.45
    // + 0.5 * 0.55 = 0.725, green just the 0.275.
    EXPECT_EQ(px(64, 100)[0], 184);  // (0.45 + 0.275) * 255 truncated
    EXPECT_EQ(px(64, 100)[1], 70);   // 0.275 * 255 truncated
    // The grid truncates 127.5 to 127, where FromColor rounds the same 0.5 to 128.
    EXPECT_EQ(px(10, 10)[0], 127);   // base, truncated
    EXPECT_EQ(px(10, 10)[3], 255);

    // Null pixels and empty level lists give a null texture, which callers have to check for.
    EXPECT_FALSE(Texture::FromRgba8(nullptr, 1, 1, false));
    EXPECT_FALSE(Texture::FromBc7Levels({}, false));
    EXPECT_FALSE(Texture::FromAstcLevels({}, false, 4, 4));
}

TEST_F(TextureTest, CookedLevelsAreKeptAndAstcIsRefusedUnderOpenGl) {
    // BC7 stores 16 bytes per 4 x 4 block: 8 x 8 pixels take 4 blocks, 64 bytes, and 4 x 4 pixels
    // take one.
    const std::vector<uint8_t> l0(64, 1), l1(16, 2);
    const std::vector<TextureLevel> levels = {{8, 8, &l0}, {4, 4, &l1}};
    auto bc7 = Texture::FromBc7Levels(levels, true);
    ASSERT_TRUE(bc7);
    EXPECT_EQ(bc7->width, 8);
    EXPECT_EQ(bc7->levels.size(), 2u);
    EXPECT_EQ(bc7->LevelCount(), 2);
    EXPECT_EQ(bc7->LevelBytes(1), 16u);

    // The same bytes fit ASTC with 6 x 6 blocks, also 16 bytes each: 8 pixels need two blocks per
    // side, 4 pixels one.
    auto astc = Texture::FromAstcLevels(levels, false, 6, 6);
    ASSERT_TRUE(astc);
    EXPECT_EQ(astc->block_width, 6);
    EXPECT_EQ(astc->levels[1], l1);

    GlRendererActive = true;  // refused before any OpenGL call is made
    EXPECT_FALSE(Texture::FromAstcLevels(levels, false, 6, 6));
    GlRendererActive = false;
}

// A cooked level's bytes: a vector's storage taken as it is, copies of their own, a moved-from
// one empty, and a part of a shared block that keeps the block alive; a texture is made from
// them as from a vector.
TEST_F(TextureTest, CookedBytesOwnTheirStorage) {
    std::vector<uint8_t> made(64, 3);
    const uint8_t* storage = made.data();
    CookedBytes taken(std::move(made));
    // The same address as before the move shows that the vector's storage was taken over, not
    // copied.
    EXPECT_EQ(taken.data(), storage);
    ASSERT_EQ(taken.size(), 64u);

    CookedBytes copy = taken;
    EXPECT_NE(copy.data(), taken.data());
    copy[0] = 9;
    // Writing to the copy must not reach the bytes it was copied from.
    EXPECT_EQ(taken[0], 3);
    std::vector<uint8_t> want(64, 3);
    want[0] = 9;
    EXPECT_EQ(copy.ToVector(), want);
    CookedBytes moved = std::move(copy);
    EXPECT_EQ(copy.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from level is empty
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_EQ(moved[0], 9);

    // The array deleter is needed because a shared_ptr<uint8_t> would otherwise call delete on
    // memory made with new[].
    std::shared_ptr<uint8_t> block(new uint8_t[80], std::default_delete<uint8_t[]>());
    for (int i = 0; i < 80; ++i) block.get()[i] = uint8_t(i);
    CookedBytes l0(block, 0, 64), l1(block, 64, 16);
    // Gives up the test's own reference. From here on l0 and l1 alone keep the 80 bytes alive, and
    // the reads below depend on it.
    block.reset();
    EXPECT_EQ(l1.data() - l0.data(), 64);
    // The part starts at byte 64, so its last byte is 64 + 15 = 79.
    EXPECT_EQ(l1[15], 79);
    const std::vector<TextureLevel> levels = {{8, 8, &l0}, {4, 4, &l1}};
    auto t = Texture::FromAstcLevels(levels, false, 4, 4);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->levels[1], l1.ToVector());
    EXPECT_EQ(t->levels[0][63], 63);

    // A typed null pointer and a bare nullptr are both tried, as they may pick different
    // constructors; either way the level has no data and size 0.
    const std::vector<uint8_t>* none = nullptr;
    const TextureLevel empty{1, 1, none};
    EXPECT_FALSE(empty.data);
    EXPECT_TRUE(empty.data.ToVector().empty());
    const TextureLevel unset{1, 1, nullptr};
    EXPECT_FALSE(unset.data);
    EXPECT_EQ(unset.data.size(), 0u);
}

TEST_F(TextureTest, LevelCountAndBytes) {
    struct Case {
        int w, h, first;
        int levels;
        size_t bytes;
    };
    // LevelBytes sums from the given level to the last at 4 bytes a pixel: 4 x 2 has 8 + 2 + 1
    // pixels, 44 bytes, or 12 from level 1. A negative start counts as 0, and one past the end
    // gives 0 bytes. The longer side sets the level count, so 256 x 64 has 9.
    const Case cases[] = {{1, 1, 0, 1, 4},   {256, 64, 0, 9, 87388}, {4, 2, 0, 3, 44},
                          {4, 2, 1, 3, 12}, {4, 2, -5, 3, 44},      {4, 2, 7, 3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " from " + std::to_string(c.first));
        std::vector<uint8_t> px(static_cast<size_t>(c.w) * c.h * 4, 0);
        auto t = Texture::FromRgba8(px.data(), c.w, c.h, false);
        EXPECT_EQ(t->LevelCount(), c.levels);
        EXPECT_EQ(t->LevelBytes(c.first), c.bytes);
    }
}

TEST_F(TextureTest, SizesAreForcedIntoRange) {
    // Taken first because the counter covers the whole process; just the change is checked, up by
    // one while rt lives and back after its scope.
    const int64_t targets = Texture::RenderTargetCount();
    {
        auto rt = Texture::MakeRenderTarget(5000, 0);
        EXPECT_EQ(rt->width, 4096);
        EXPECT_EQ(rt->height, 1);
        EXPECT_TRUE(rt->render_target);
        EXPECT_EQ(Texture::RenderTargetCount(), targets + 1);
    }
    EXPECT_EQ(Texture::RenderTargetCount(), targets);

    auto e = Texture::MakeEditable(0, -3, false);
    EXPECT_EQ(e->width, 1);
    EXPECT_EQ(e->height, 1);
    EXPECT_EQ(e->pixels.size(), 4u);
}

TEST_F(TextureTest, EditableRegionsAreClippedAndCollected) {
    auto t = Texture::MakeEditable(8, 8, false);
    auto& list = EditableTextures();
    EXPECT_NE(std::find(list.begin(), list.end(), t.get()), list.end());
    std::vector<uint8_t> source(8 * 8 * 4, 9);

    // Clipped to 0..5 on both axes. The far edges are exclusive, so pixel 4 is written and pixel 5
    // is not.
    t->UpdateRegion(source.data(), IntRect{-10, -10, 5, 5});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(t->pixels[(static_cast<size_t>(y) * 8 + x) * 4], (x < 5 && y < 5) ? 9 : 0) << x << "," << y;

    t->UpdateRegion(source.data(), IntRect{20, 20, 30, 30});  // wholly outside
    t->UpdateRegion(source.data(), IntRect{6, 2, 7, 3});
    // Updates gather into one enclosing rectangle: (0, 0, 5, 5) with (6, 2, 7, 3) gives (0, 0, 7,
    // 5). The one wholly outside must not stretch it.
    const IntRect r = t->TakeDirtyRect();
    EXPECT_EQ(r.x0, 0);
    EXPECT_EQ(r.y0, 0);
    EXPECT_EQ(r.x1, 7);
    EXPECT_EQ(r.y1, 5);
    // Taking the rectangle also clears it, so the same change is not handed out twice.
    EXPECT_TRUE(t->TakeDirtyRect().Empty());

    // The list holds plain pointers, so a texture must leave it when destroyed. This one is kept
    // for comparing addresses and not followed.
    Texture* raw = t.get();
    t.reset();
    EXPECT_EQ(std::find(list.begin(), list.end(), raw), list.end());

    auto plain = Texture::FromColor(1, 1, 1, 1, false);
    plain->UpdateRegion(source.data(), IntRect{0, 0, 1, 1});  // not editable: nothing
    EXPECT_TRUE(plain->TakeDirtyRect().Empty());
}

TEST_F(TextureTest, HalvingAveragesBlocks) {
    // 3 x 1: the odd column is repeated at the edge; result 1 x 1.
    const std::vector<uint8_t> img = {0, 0, 0, 0, 255, 255, 255, 255, 7, 7, 7, 7};
    // The single row counts twice: (0 + 255 + 0 + 255) / 4 = 127.5, rounded to 128.
    EXPECT_EQ(HalveRgba8(img, 3, 1, false), (std::vector<uint8_t>{128, 128, 128, 128}));
    // sRGB: the colour channels average squares; alpha stays linear.
    EXPECT_EQ(HalveRgba8(img, 3, 1, true), (std::vector<uint8_t>{180, 180, 180, 128}));
}

TEST_F(TextureTest, AMipChainHalvesDownToOnePixel) {
    // 5 x 3: levels of 2 x 1 and 1 x 1, each the halving of the one above.
    std::vector<uint8_t> img(5 * 3 * 4);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<uint8_t>(i * 13);
    for (bool srgb : {false, true}) {
        const std::vector<std::vector<uint8_t>> chain = MakeMipChain(img, 5, 3, srgb);
        // The chain leaves out the full-size picture, so chain[0] is already the first halving.
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[0], HalveRgba8(img, 5, 3, srgb));
        EXPECT_EQ(chain[1], HalveRgba8(chain[0], 2, 1, srgb));
    }
    EXPECT_TRUE(MakeMipChain(img, 1, 1, false).empty());
    // 8 x 8 pixels need 256 bytes and img has 60, so the size is checked before any pixel is read.
    EXPECT_TRUE(MakeMipChain(img, 8, 8, false).empty()) << "fewer pixels than the size needs";
}

TEST_F(TextureTest, RegistryHoldsWeakReferencesWithCookedFlag) {
    auto t = Texture::FromColor(1, 0, 0, 1, true);
    RegisterTexture("level.glb#image0", true, t, true);
    bool cooked = false;
    EXPECT_EQ(FindRegisteredTexture("level.glb#image0", true, &cooked), t);
    EXPECT_TRUE(cooked);
    EXPECT_FALSE(FindRegisteredTexture("level.glb#image0", false));
    EXPECT_TRUE(IsTextureRegistered("level.glb#image0", true));
    // The textures returned by the lookups above were temporaries and are gone, so this releases
    // the last owner and the name no longer counts as registered.
    t.reset();
    EXPECT_FALSE(IsTextureRegistered("level.glb#image0", true));
}

} // namespace
} // namespace kx
