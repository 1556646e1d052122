// Window placement and the icon files: size fitting, monitor choice, .ico and picture icons.
#include "base/Window.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using kx::IconImage;
using kx::WindowRect;

// The size shrinks by one factor for both sides, which keeps the aspect ratio. For 1600x900 on a
// width of 1280 the factor is 0.8, and 900 * 0.8 = 720. For 10000x1 on 100x100 it is 0.01, which
// would take the height below one pixel, so it is held at 1.
TEST(WindowPlacement, FitsTheRequestedSizeToTheWorkArea) {
    struct Case {
        int32_t w, h, workW, workH, outW, outH;
    };
    const Case cases[] = {
        {1600, 900, 1280, 1000, 1280, 720},  // width limits
        {1600, 900, 1920, 1040, 1600, 900},  // fits: unchanged
        {1000, 1000, 1920, 500, 500, 500},   // height limits
        {10000, 1, 100, 100, 100, 1},        // a side never drops below 1
        {1600, 900, 0, 1000, 1600, 900},     // no usable work area
        {0, 900, 100, 100, 0, 900},          // non-positive request left alone
        {1280, 720, 1280, 720, 1280, 720},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kx::FitToWorkArea(c.w, c.h, c.workW, c.workH), std::make_pair(c.outW, c.outH))
            << c.w << "x" << c.h << " on " << c.workW << "x" << c.workH;
    }
}

TEST(WindowPlacement, MonitorFromTheEnvironmentValue) {
    // Two monitors without adapter names, so a value can match only by its position.
    const std::vector<std::string> two(2);
    struct Case {
        const char* value;
        std::vector<std::string> names;
        int monitor;
    };
    // The value counts from 1 and the result from 0, with -1 for no choice; the whole text must be
    // a number, so "2x" is refused. With adapter names, "2" finds DISPLAY2 at index 0 instead of
    // the second monitor, and "5" works although there is a single monitor.
    const Case cases[] = {
        {"2", two, 1},
        {"1", two, 0},
        {"3", two, -1},  // fewer monitors than asked for
        {"0", two, -1},
        {"-1", two, -1},
        {"abc", two, -1},
        {"2x", two, -1},
        {"", two, -1},
        {nullptr, two, -1},
        {"2", {"\\\\.\\DISPLAY2", "\\\\.\\DISPLAY1"}, 0},  // the adapter name wins
        {"5", {"\\\\.\\DISPLAY5"}, 0},
    };
    // A null value is legal input here but cannot be streamed as text, hence the substitute in the
    // message.
    for (const Case& c : cases)
        EXPECT_EQ(kx::ChooseMonitor(c.value, c.names), c.monitor) << (c.value ? c.value : "(unset)");
}

TEST(WindowPlacement, CentresOnTheWorkAreaAndFindsTheMonitorUnderAPoint) {
    const WindowRect work{1920, 40, 1920, 1040};
    // The free space is halved on both axes and added to the area's origin: (1920 - 1600) / 2 =
    // 160 and (1040 - 900) / 2 = 70.
    EXPECT_EQ(kx::CentreInWorkArea(work, 1600, 900), std::make_pair(1920 + 160, 40 + 70));
    // A window larger than the area would get a negative offset; it is placed at the area's corner
    // instead.
    EXPECT_EQ(kx::CentreInWorkArea(work, 4000, 2000), std::make_pair(1920, 40));

    // The third rectangle overlaps the other two. The point (1950, 50) lies in both the second and
    // the third, and index 2 is expected.
    const std::vector<WindowRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1920, 1080},
                                              {1900, 0, 100, 100}};
    struct Case {
        int32_t x, y;
        int monitor;
    };
    // The last two points are on no monitor and give -1, the value passed as the last argument
    // below.
    const Case cases[] = {{100, 100, 0}, {2500, 500, 1}, {1950, 50, 2}, {-50, 10, -1}, {5000, 5, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(kx::MonitorContaining(monitors, c.x, c.y, -1), c.monitor) << c.x << "," << c.y;
}

TEST(WindowIcon, BoxFilterAveragesWithTruncation) {
    IconImage source;
    source.width = 3;
    source.height = 1;
    // The last pixel has alpha 0 but its red of 31 still counts in full: colours are averaged
    // without weighting them by alpha.
    source.rgba = {10, 0, 0, 255, 20, 1, 0, 255, 31, 2, 0, 0};
    const IconImage out = kx::ScaleIconDown(source, 2);
    ASSERT_EQ(out.width, 2);
    // Column 0 alone; columns 1 and 2 averaged: (20 + 31) / 2 = 25, (1 + 2) / 2 = 1, 255 / 2.
    // Rows: n = 2 from a height of 1 repeats the single row.
    const std::vector<uint8_t> expected = {10, 0, 0, 255, 25, 1, 0, 127,
                                           10, 0, 0, 255, 25, 1, 0, 127};
    EXPECT_EQ(out.rgba, expected);
}

class IconFiles : public testing::Test {
protected:
    void SetUp() override {
        // The test's name and the process id make the folder unique, so tests running in parallel
        // processes do not delete each other's files.
        dir = fs::temp_directory_path() /
              ("kx_icon_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
               std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path path = dir / name;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is handed out.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // A w x h picture whose pixel (x, y) is (x, y, 7, 255) (x and y below 256).
    static std::vector<uint8_t> Pattern(int w, int h) {
        std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Rows follow each other without padding, four bytes a pixel. The cast makes the
                // product size_t before it can overflow an int.
                uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
                p[0] = static_cast<uint8_t>(x);
                p[1] = static_cast<uint8_t>(y);
                p[2] = 7;
                p[3] = 255;
            }
        return rgba;
    }

    // Encodes tightly packed RGBA, hence the stride of w * 4. The encoder allocates the result, so
    // it is copied into the vector and then released with the library's own macro.
    static std::vector<uint8_t> Png(int w, int h, const std::vector<uint8_t>& rgba) {
        int size = 0;
        unsigned char* data = stbi_write_png_to_mem(rgba.data(), w * 4, w, h, 4, &size);
        std::vector<uint8_t> bytes(data, data + size);
        STBIW_FREE(data);
        return bytes;
    }

    // Writes v in little-endian order, as ICO and BMP fields need: 100000 is 0x000186A0 and
    // becomes A0 86 01 00. The caller must have sized b to at least at + 4 bytes.
    static void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }

    // A 2 x 2, 24-bit BMP entry: bottom row blue and green, top row red and white; the AND
    // mask makes the top-left (red) pixel transparent.
    static std::vector<uint8_t> Bmp24() {
        // A 40-byte header, two pixel rows and two mask rows, 64 bytes in all. Rows are padded to
        // four bytes: 2 pixels * 3 bytes = 6 becomes 8, and 2 mask bits become 4 bytes.
        std::vector<uint8_t> b(40 + 2 * 8 + 2 * 4, 0);
        Put32(b, 0, 40);
        Put32(b, 4, 2);
        Put32(b, 8, 4);  // twice the height: image and mask
        // One colour plane, then 24 bits per pixel. Both are 16-bit fields whose high byte stays
        // zero.
        b[12] = 1;
        b[14] = 24;
        const uint8_t bottom[] = {255, 0, 0, 0, 255, 0};    // B,G,R: blue, green
        const uint8_t top[] = {0, 0, 255, 255, 255, 255};   // red, white
        // BMP stores the bottom row first, so it goes right behind the header and the top row
        // follows 8 bytes later.
        std::copy(std::begin(bottom), std::end(bottom), b.begin() + 40);
        std::copy(std::begin(top), std::end(top), b.begin() + 48);
        b[56] = 0x00;  // mask of the bottom row
        // The highest bit of a mask byte belongs to the leftmost pixel, so 0x80 hides one pixel
        // and leaves its neighbour visible.
        b[60] = 0x80;  // mask of the top row: first pixel transparent
        return b;
    }

    // Builds a 6-byte header, a 16-byte directory record per entry and then the entries' data. The
    // declared count is a separate argument, so it need not agree with the data; its low byte
    // alone is stored.
    static std::vector<uint8_t> Ico(const std::vector<std::vector<uint8_t>>& entries,
                                    uint16_t declared) {
        std::vector<uint8_t> b(6 + 16 * entries.size(), 0);
        // Type 1 marks an icon file.
        b[2] = 1;
        b[4] = static_cast<uint8_t>(declared);
        size_t offset = b.size();
        for (size_t i = 0; i < entries.size(); ++i) {
            // A record holds the data's length at byte 8 and its position from the start of the
            // file at byte 12. With two entries the data starts at 6 + 2 * 16 = 38. The width and
            // height bytes stay zero, so a reader has to take the sizes from the pictures
            // themselves.
            Put32(b, 6 + 16 * i + 8, static_cast<uint32_t>(entries[i].size()));
            Put32(b, 6 + 16 * i + 12, static_cast<uint32_t>(offset));
            offset += entries[i].size();
        }
        for (const auto& e : entries) b.insert(b.end(), e.begin(), e.end());
        return b;
    }

    // Returns the widths in order and, on the way, checks that the images are square and that
    // their buffers hold four bytes a pixel.
    static std::vector<int> Sizes(const std::vector<IconImage>& images) {
        std::vector<int> sizes;
        for (const IconImage& i : images) {
            EXPECT_EQ(i.width, i.height);
            EXPECT_EQ(i.rgba.size(), static_cast<size_t>(i.width) * i.height * 4);
            sizes.push_back(i.width);
        }
        return sizes;
    }

    fs::path dir;
};

TEST_F(IconFiles, PicturesBecomeASquareWithSmallerCopies) {
    struct Case {
        int w, h;
        std::vector<int> sizes;
    };
    // The largest square has the shorter side of the picture, at most 256. The sizes 16, 32 and 48
    // are added where they are smaller than that, so 300x200 gives 200 as its largest, and 10x10
    // is neither enlarged nor accompanied by copies.
    const Case cases[] = {
        {512, 512, {16, 32, 48, 256}},
        {64, 64, {16, 32, 48, 64}},
        {300, 200, {16, 32, 48, 200}},
        {200, 250, {16, 32, 48, 200}},
        {10, 10, {10}},
    };
    for (const Case& c : cases) {
        // The pattern's x and y wrap above 255; only the crop origin is checked below.
        const std::string path =
            Write("icon.png", Png(c.w, c.h, Pattern(c.w, c.h)));
        const std::vector<IconImage> images = kx::ReadIconImages(path);
        EXPECT_EQ(Sizes(images), c.sizes) << c.w << "x" << c.h;
    }

    // The crop of 300 x 200 starts at column 50; the full-size square comes last.
    const std::string path = Write("wide.png", Png(300, 200, Pattern(300, 200)));
    const std::vector<IconImage> images = kx::ReadIconImages(path);
    ASSERT_FALSE(images.empty());
    const IconImage& square = images.back();
    // Red carries the source column: (300 - 200) / 2 = 50. Green carries the row, and no rows are
    // cut off.
    EXPECT_EQ(square.rgba[0], 50);
    EXPECT_EQ(square.rgba[1], 0);
    const size_t lastPixel = (static_cast<size_t>(199) * 200 + 199) * 4;
    // The last column of the crop is 50 + 199 = 249, which still fits in a byte, so the pattern
    // has not wrapped.
    EXPECT_EQ(square.rgba[lastPixel], 249);
    EXPECT_EQ(square.rgba[lastPixel + 1], 199);
}

TEST_F(IconFiles, IcoEntriesKeepTheirOrderAndPixels) {
    const std::vector<uint8_t> png = Png(4, 4, Pattern(4, 4));
    // One PNG entry and one BMP entry in the same file, so both decoders are used; the result
    // keeps file order and is not sorted by size.
    const std::string path = Write("game.ico", Ico({png, Bmp24()}, 2));
    const std::vector<IconImage> images = kx::ReadIconImages(path);
    ASSERT_EQ(Sizes(images), (std::vector<int>{4, 2}));
    // The entry comes through unscaled and gets no smaller copies, unlike a plain picture file.
    EXPECT_EQ(images[0].rgba, Pattern(4, 4));
    // Top-down RGBA: red (masked out), white, then blue, green.
    const std::vector<uint8_t> expected = {255, 0, 0, 0, 255, 255, 255, 255,
                                           0, 0, 255, 255, 0, 255, 0, 255};
    EXPECT_EQ(images[1].rgba, expected);
}

TEST_F(IconFiles, BrokenIcoEntriesAreSkipped) {
    const std::vector<uint8_t> png = Png(4, 4, Pattern(4, 4));
    std::vector<uint8_t> compressed = Bmp24();
    // Byte 16 starts the header's compression field, where 0 means plain pixels.
    compressed[16] = 1;  // RLE: not taken
    std::vector<uint8_t> shortBmp = Bmp24();
    // 40 header bytes leave 10 for pixels and mask, which need 16 + 8.
    shortBmp.resize(50);  // too few bytes for pixels and mask
    const std::vector<uint8_t> tiny(20, 0);  // under 40 bytes

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<int> sizes;
    };
    std::vector<uint8_t> pastEnd = Ico({Bmp24(), png}, 2);
    // 6 + 8 is the length field of the first record. The second record is intact, so its picture
    // must still be found.
    Put32(pastEnd, 6 + 8, 100000);  // first entry claims more data than the file has
    std::vector<Case> cases = {
        {"skip.ico", Ico({compressed, shortBmp, tiny, png}, 4), {4}},
        {"past_end.ico", pastEnd, {4}},
        {"cut_directory.ico", {0, 0, 1, 0, 3, 0, 1, 2, 3}, {}},  // entry 1 isn't whole
        {"header_only.ico", {0, 0, 1, 0}, {}},
        {"not_a_picture.png", {'h', 'e', 'l', 'l', 'o'}, {}},
        {"empty.png", {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sizes(kx::ReadIconImages(Write(c.name, c.bytes))), c.sizes) << c.name;

    // A missing file, a folder and an empty path all give an empty list instead of an exception.
    EXPECT_TRUE(kx::ReadIconImages((dir / "missing.png").string()).empty());
    EXPECT_TRUE(kx::ReadIconImages(dir.string()).empty());
    EXPECT_TRUE(kx::ReadIconImages("").empty());
}

TEST_F(IconFiles, TheWindowLogsWhichIconItUses) {
    struct Case {
        std::string path;
        std::string line;
    };
    const std::string good = Write("good.png", Png(64, 64, Pattern(64, 64)));
    const std::string bad = Write("bad.png", {'x'});
    // The unreadable picture is listed twice because a case checks one line, and the failure logs
    // two: the reason and the icon used instead. The good picture yields 16, 32, 48 and 64, hence
    // "4 sizes".
    const Case cases[] = {
        {good, "Window icon: " + good + " (4 sizes, the largest 64x64)"},
        {bad, "The game's icon " + bad +
                  " couldn't be read (a .png, .jpg or .ico): the Quillmoor emblem instead"},
        {bad, "Window icon: emblem"},
    };
    for (const Case& c : cases) {
        kx::Window window;
        // The path has to be set before Create, which picks the icon and logs it.
        window.icon_path = c.path;
        testing::internal::CaptureStderr();
        const bool ok = window.Create(64, 64, "icon", false, false, false, {});
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(window.icon_name, c.path == good ? good : "emblem");
        window.Destroy();
    }
}

} // namespace
