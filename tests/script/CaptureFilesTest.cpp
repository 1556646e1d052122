// The picture files of captures and screenshots: where a name leads, the crop, the resize, the
// look, the thumbnail and the file's format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <stb_image.h>

#include "PictureFile.h"
#include "ScriptTestHost.h"
#include "script/CaptureFiles.h"

using namespace kx;
namespace fs = std::filesystem;

namespace {

// Makes RGB pictures in memory, writes them through the capture code and reads the files back to
// check size, pixels, format and what a failed write leaves behind; the last tests only ask where
// a path leads or whether it is accepted. Job wraps pixels with their source size, a test sets the
// fields it is about, and WriteCapture takes the job over. Each Folder gives a test its own place
// on disk and removes it at the end. Some path tests change KX_USER_DIR or the working folder,
// which the whole process shares, and undo that before they finish.
std::vector<uint8_t> Solid(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
    }
    return pixels;
}

// A 1600 x 900 picture, green in columns 350 to 1249 and red outside them.
std::vector<uint8_t> GreenMiddle() {
    // The green part is the central square: 900 columns wide like the height, starting at (1600 -
    // 900) / 2 = 350.
    std::vector<uint8_t> pixels = Solid(1600, 900, 0, 255, 0);
    for (int32_t y = 0; y < 900; ++y)
        for (int32_t x = 0; x < 1600; ++x)
            if (x < 350 || x >= 1250) {
                // Rows are packed without padding, three bytes a pixel. The index is worked out in
                // size_t.
                uint8_t* p = &pixels[(static_cast<size_t>(y) * 1600 + x) * 3];
                p[0] = 255;
                p[1] = 0;
            }
    return pixels;
}

using scripttest::Picture;
Picture Load(const fs::path& path) { return scripttest::LoadPicture(path.string()); }

// Tells the format by the file's first two bytes, not by its name. The casts are needed because
// char may be signed, and 0xFF would then never match. A missing or empty file leaves the zeros
// and answers "none".
std::string Magic(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char bytes[2] = {0, 0};
    in.read(bytes, 2);
    if (static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8) return "jpeg";
    if (static_cast<unsigned char>(bytes[0]) == 0x89 && bytes[1] == 'P') return "png";
    return "none";
}

struct Folder {
    fs::path root = scripttest::FreshFolder();
    ~Folder() {
        // The error code form doesn't throw for a file system error, which matters in a
        // destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Sets no width or height: such a job is written at its source size, which the grain test needs to
// compare whole pictures.
CaptureJob Job(const fs::path& path, std::vector<uint8_t> pixels, int32_t w, int32_t h) {
    CaptureJob job;
    job.path = path.string();
    job.pixels = std::move(pixels);
    job.source_width = w;
    job.source_height = h;
    return job;
}

} // namespace

TEST(CaptureFiles, ShapesCropCentrallyToTheAskedAspect) {
    struct Case {
        int32_t width, height;
        int expect_width, expect_height;
    };
    // A side of 0 follows from the other by the source's shape: 800 * 900 / 1600 = 450, and 300 *
    // 1600 / 900 = 533 rounded. With both 0 the source size stays. The last case is wider in shape
    // than the source, so it loses rows instead of columns.
    const std::vector<Case> cases = {
        {512, 512, 512, 512}, {800, 0, 800, 450}, {0, 300, 533, 300}, {0, 0, 1600, 900}, {1600, 100, 1600, 100},
    };
    Folder f;
    const std::vector<uint8_t> source = GreenMiddle();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // Each round writes over the same file. Job takes its pixels by value, so `source` stays
        // whole for the next round.
        CaptureJob job = Job(f.root / "a.png", source, 1600, 900);
        job.width = c.width;
        job.height = c.height;
        const CaptureWritten written = WriteCapture(std::move(job));
        EXPECT_TRUE(written.ok);
        EXPECT_EQ(written.width, c.expect_width);
        EXPECT_EQ(written.height, c.expect_height);
        const Picture p = Load(f.root / "a.png");
        // The sizes must hold before the pixels are indexed below.
        ASSERT_EQ(p.width, c.expect_width);
        ASSERT_EQ(p.height, c.expect_height);
        if (c.width == 512) {   // only the green middle is kept, whole
            // These are the two ends and the middle of the top row. Each output column covers
            // about 1.76 source columns, so a crop shifted by one would mix red into an end.
            for (int x : {0, 255, 511}) {
                EXPECT_EQ(p.rgb[static_cast<size_t>(x) * 3], 0) << x;
                EXPECT_EQ(p.rgb[static_cast<size_t>(x) * 3 + 1], 255) << x;
            }
        }
        if (c.width == 800) {   // no crop: red stays at both sides
            EXPECT_EQ(p.rgb[0], 255);
            EXPECT_EQ(p.rgb[799 * 3], 255);
        }
    }
}

TEST(CaptureFiles, ResizeTakesBoxMeansWhenShrinkingAndBlendsWhenEnlarging) {
    // Two pixels, black and white, in the red channel.
    const std::vector<uint8_t> two = {0, 0, 0, 255, 0, 0};
    const std::vector<uint8_t> one = ResizeRgb(two, 2, 1, 1, 1);
    ASSERT_EQ(one.size(), 3u);
    EXPECT_EQ(one[0], 128);   // (0 + 255) / 2 rounded
    const std::vector<uint8_t> four = ResizeRgb(two, 2, 1, 4, 1);
    ASSERT_EQ(four.size(), 12u);
    // The centres of the four new pixels fall at -0.25, 0.25, 0.75 and 1.25 in the source. The
    // outer two are held to the ends; the inner two give 63.75 and 191.25, rounded.
    EXPECT_EQ(four[0], 0);
    EXPECT_EQ(four[3], 64);
    EXPECT_EQ(four[6], 191);
    EXPECT_EQ(four[9], 255);
    // Shrinking on one axis only still takes box means on both.
    const std::vector<uint8_t> tall = ResizeRgb(Solid(2, 4, 10, 20, 30), 2, 4, 4, 2);
    ASSERT_EQ(tall.size(), 24u);
    // The width grows from 2 to 4 while the height shrinks from 4 to 2. On a single colour any
    // proper weights add up to that colour again, to the last byte.
    EXPECT_EQ(tall[0], 10);
    EXPECT_EQ(tall[23], 30);
    // A target side of 0 gives no pixels and no failure.
    EXPECT_TRUE(ResizeRgb(two, 2, 1, 0, 1).empty());
}

TEST(CaptureFiles, ThumbnailsAreNoWiderThanThePictureAndAtLeastEightWide) {
    struct Case {
        int32_t picture_width, thumb_width;
        int expect_width, expect_height;
    };
    // 256 is more than the picture's 200, so 200 is used; 4 comes up to 8. The height follows the
    // picture's 2:1 shape.
    const std::vector<Case> cases = {{200, 256, 200, 100}, {640, 4, 8, 4}, {640, 256, 256, 128}};
    Folder f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thumb_width);
        CaptureJob job = Job(f.root / "main.png", Solid(c.picture_width, c.picture_width / 2, 9, 9, 9),
                             c.picture_width, c.picture_width / 2);
        job.thumb_path = (f.root / "thumb.png").string();
        job.thumb_width = c.thumb_width;
        ASSERT_TRUE(WriteCapture(std::move(job)).ok);
        const Picture t = Load(f.root / "thumb.png");
        EXPECT_EQ(t.width, c.expect_width);
        EXPECT_EQ(t.height, c.expect_height);
    }
}

TEST(CaptureFiles, TheLowerCaseExtensionChoosesJpegElsePng) {
    struct Case {
        const char* name;
        const char* format;
    };
    // .jpe isn't one of the JPEG endings. A name that is only ".jpg" has no extension for
    // std::filesystem, as its leading dot starts the name, so it becomes a PNG.
    const std::vector<Case> cases = {{"a.JPG", "jpeg"}, {"b.jpeg", "jpeg"}, {"c.jpe", "png"},
                                     {"d", "png"},      {".jpg", "png"},    {"e.png", "png"}};
    Folder f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder "sub" isn't made beforehand: the first write has to create it.
        ASSERT_TRUE(WriteRgbFile((f.root / "sub" / c.name).string(), Solid(4, 2, 200, 10, 10), 4, 2));
        EXPECT_EQ(Magic(f.root / "sub" / c.name), c.format);
        const Picture p = Load(f.root / "sub" / c.name);
        EXPECT_EQ(p.width, 4);
        EXPECT_EQ(p.height, 2);
    }
    EXPECT_FALSE(fs::exists(f.root / "sub" / "e.png.part")) << "the temporary file is renamed";
}

TEST(CaptureFiles, RowsAreWrittenTopFirst) {
    Folder f;
    std::vector<uint8_t> pixels = {255, 0, 0, 0, 0, 255};   // 1 x 2: red over blue
    ASSERT_TRUE(WriteRgbFile((f.root / "rows.png").string(), pixels, 1, 2));
    // PNG loses nothing, so the bytes can be compared whole.
    EXPECT_EQ(Load(f.root / "rows.png").rgb, pixels);
}

TEST(CaptureFiles, FailedWritesAreReportedAndLeaveTheOldFile) {
    Folder f;
    // A folder with something in it stands where the picture should go, so a file can't take its
    // place.
    fs::create_directories(f.root / "folder.png" / "inside");
    CaptureJob main = Job(f.root / "folder.png", Solid(8, 8, 1, 2, 3), 8, 8);
    main.thumb_path = (f.root / "thumb.png").string();
    EXPECT_FALSE(WriteCapture(std::move(main)).ok) << "a folder is no picture";
    EXPECT_FALSE(fs::exists(f.root / "thumb.png")) << "no thumbnail after a failed main write";

    fs::create_directories(f.root / "thumbfolder.png" / "inside");
    CaptureJob thumb = Job(f.root / "ok.png", Solid(8, 8, 1, 2, 3), 8, 8);
    thumb.thumb_path = (f.root / "thumbfolder.png").string();
    EXPECT_FALSE(WriteCapture(std::move(thumb)).ok) << "the thumbnail's failure is the result";
    // The main picture is written first and stays, though the job as a whole has failed.
    EXPECT_TRUE(fs::exists(f.root / "ok.png"));

    scripttest::WriteFile(f.root / "old.png", "old");
    // 2 x 2 pixels are 12 bytes, but 3 x 2 needs 18. The mismatch has to be found before the old
    // file is touched.
    EXPECT_FALSE(WriteRgbFile((f.root / "old.png").string(), Solid(2, 2, 0, 0, 0), 3, 2)) << "wrong pixel count";
    std::ifstream in(f.root / "old.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST(CaptureFiles, GrainAndTheMonochromeLook) {
    Folder f;
    // Writes one solid picture with the given look and reads it back. The names all end in .png,
    // so any difference from `plain` comes from the look and not from the format.
    auto written = [&](const char* name, float grain, bool ir, uint64_t seed) {
        CaptureJob job = Job(f.root / name, Solid(16, 16, 100, 150, 200), 16, 16);
        job.grain = grain;
        job.ir = ir;
        job.seed = seed;
        EXPECT_TRUE(WriteCapture(std::move(job)).ok);
        return Load(f.root / name).rgb;
    };
    const std::vector<uint8_t> plain = Solid(16, 16, 100, 150, 200);
    EXPECT_EQ(written("negative.png", -1.0f, false, 3), plain);
    // NaN fails every ordered comparison, so it needs care in a clamp; it must act as no grain.
    EXPECT_EQ(written("nan.png", std::nanf(""), false, 3), plain);
    const std::vector<uint8_t> one = written("one.png", 1.0f, false, 3);
    EXPECT_NE(one, plain);
    EXPECT_EQ(written("two.png", 2.0f, false, 3), one) << "grain 2 acts as 1";
    EXPECT_EQ(written("again.png", 1.0f, false, 3), one) << "the same id repeats the noise";
    EXPECT_NE(written("other.png", 1.0f, false, 4), one);
    for (size_t i = 0; i < one.size(); i += 3) {   // the channels share one noise value
        EXPECT_EQ(one[i + 1] - 150, one[i] - 100);
        // With a swing of at most 48, the channels at 100, 150 and 200 stay within 52 and 248.
        // None is cut off at 0 or 255, which is why the equal differences above can be exact.
        ASSERT_LE(std::abs(one[i] - 100), 48);
    }

    // The expected grey, worked out by hand: the weighted sum is 140.75, or about 0.552 of 255;
    // raised to 0.75 it is about 0.640, which gives 163.
    const float y = (0.299f * 100 + 0.587f * 150 + 0.114f * 200) / 255.0f;
    const int grey = static_cast<int>(255.0f * std::pow(y, 0.75f) + 0.5f);
    const std::vector<uint8_t> ir = written("ir.png", 0.0f, true, 3);
    for (uint8_t v : ir) ASSERT_EQ(v, grey);
    const std::vector<uint8_t> noisy_ir = written("irgrain.png", 0.5f, true, 3);
    EXPECT_NE(noisy_ir, ir);
    // Grain is added without bringing colour back: red and blue still agree.
    for (size_t i = 0; i < noisy_ir.size(); i += 3) ASSERT_EQ(noisy_ir[i], noisy_ir[i + 2]);
}

TEST(CaptureFiles, CaptureNamesLeadIntoTheUserFolder) {
    Folder f;
    setenv("KX_USER_DIR", f.root.c_str(), 1);
    GameContext context;
    context.title = "Cap Test";
    // The user folder is the one named by the variable, with the game's title as a folder below
    // it.
    const std::string user = (f.root / "Cap Test").string();
    EXPECT_EQ(ResolveCapturePath(context, "shots/a.png"), user + "/shots/a.png");
    EXPECT_EQ(ResolveCapturePath(context, "./x/../b.png"), user + "/b.png");
    // An absolute name doesn't go below the user folder; it is only normalised.
    EXPECT_EQ(ResolveCapturePath(context, "/tmp/q/./r/../s.png"), "/tmp/q/s.png");
    // Backslashes separate as they do where games are written, before the name is normalised.
    EXPECT_EQ(ResolveCapturePath(context, "x\\..\\b.png"), user + "/b.png");
    EXPECT_EQ(ResolveCapturePath(context, "x\\..\\..\\b.png"), f.root.string() + "/b.png");
    unsetenv("KX_USER_DIR");
}

TEST(CaptureFiles, PathIsUnderTheFolderOrItself) {
    Folder f;
    const std::string base = f.root.string();
    EXPECT_TRUE(PathIsUnder(base + "/a/b.png", base));
    EXPECT_TRUE(PathIsUnder(base, base));
    // This path begins with the same text as the folder but lies beside it, so comparing prefixes
    // alone would be wrong.
    EXPECT_FALSE(PathIsUnder(base + "x/b.png", base));
    // The ".." has to be resolved before the comparison.
    EXPECT_FALSE(PathIsUnder(base + "/../b.png", base));
    EXPECT_FALSE(PathIsUnder("/elsewhere/b.png", base));
    // An empty folder name holds nothing, though any text begins with the empty one.
    EXPECT_FALSE(PathIsUnder(base + "/a.png", ""));
}

TEST(CaptureFiles, ScreenshotPathsAreCheckedInOrder) {
    Folder f;
    fs::create_directories(f.root / "game");
    fs::create_directories(f.root / "elsewhere");
    setenv("KX_USER_DIR", (f.root / "users").c_str(), 1);
    // Relative paths are judged from the working folder, so the test moves into "game" and keeps
    // the way back.
    const fs::path was = fs::current_path();
    fs::current_path(f.root / "game");
    GameContext player;
    player.title = "Shots";
    GameContext developer = player;
    // script_files lets an absolute path lead outside, but a relative one that climbs out is still
    // refused, as the cases show.
    developer.script_files = true;
    const std::string outside = (f.root / "elsewhere" / "x.png").string();
    const std::string user = (f.root / "users" / "Shots" / "u.png").string();
    struct Case {
        const GameContext* context;
        std::string path;
        const char* reason;   // empty: may be written
    };
    // Characters such as ? are refused in the file's name but not in a folder's, as
    // "we?ird/shot.png" shows. Backslashes count as separators, so a climb written with them is
    // caught as well.
    const std::vector<Case> cases = {
        {&player, "", "no path"},
        {&player, "a\tb.png", "not a file name"},
        {&player, "a/b/", "not a file name"},
        {&player, "shot?.png", "not a file name"},
        {&player, "a<b.png", "not a file name"},
        {&player, "we?ird/shot.png", ""},
        {&player, outside, "outside the game's folder and the user folder"},
        {&developer, outside, ""},
        {&developer, "../elsewhere/y.png", "outside the game's folder and the user folder"},
        {&player, "../users/Shots/v.png", ""},
        {&player, user, ""},
        {&player, "sub/shot.png", ""},
        {&player, "sub\\shot.png", ""},
        {&player, "..\\elsewhere\\z.png", "outside the game's folder and the user folder"},
        {&player, "\\..", "outside the game's folder and the user folder"},
        {&player, "notes.txt/inside.png", "can't be written there"},
    };
    // Needed before the loop: the last case asks for a picture below notes.txt, which must be a
    // file and not a folder.
    scripttest::WriteFile(f.root / "game" / "notes.txt", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::optional<std::string> reason = CheckScreenshotPath(*c.context, c.path);
        // No value means that the path may be written, which the table spells as an empty reason.
        EXPECT_EQ(reason.value_or(""), c.reason);
    }
    // Accepting "sub/shot.png" must not leave the picture itself on disk.
    EXPECT_FALSE(fs::exists(f.root / "game" / "sub" / "shot.png")) << "no file left behind";
    EXPECT_FALSE(fs::exists(outside));
    scripttest::WriteFile(f.root / "game" / "kept.png", "old");
    EXPECT_FALSE(CheckScreenshotPath(player, "kept.png").has_value());
    std::ifstream in(f.root / "game" / "kept.png");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old") << "never truncated";
    // Goes back before `f` is destroyed, so the working folder isn't inside the tree being
    // removed.
    fs::current_path(was);
    unsetenv("KX_USER_DIR");
}
