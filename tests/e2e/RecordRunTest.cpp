// A script's record{} in a run of the real engine with OpenGL on a virtual display: the MP4 file
// it writes beside the level (one H.264 track of the asked size and length, and the sound's AAC
// track), its log lines, on_done, and the level's red cube in the recorded pictures. Then ui.video
// playing a recording of the interface back, from its first pictures to its last, under OpenGL
// and under Vulkan.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>  // CookRunTest.cpp compiles the implementation

#include "Pictures.h"
#include "Process.h"

namespace {

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

// Asks for the recording in the first update only: the flag keeps later updates from starting it
// again. 0.5 s at 30 fps makes the 15 frames the test counts. The run ends through on_done's
// quit(), so a recording that never reports back runs into the --timeout instead.
const char* const kRecord = R"lua(
local asked = false
function on_update(dt)
  if asked then return end
  asked = true
  record{path = "clip.mp4", seconds = 0.5, fps = 30, width = 320, height = 180,
    on_done = function(ok, path, message) print("done", tostring(ok), path, message) quit() end}
end
)lua";

// What ReadClip found in a file. The zeros it starts with are also the answer for a file that
// can't be opened, so a missing clip fails a test's counts instead of crashing it. `red` gets one
// entry per decoded picture, so its size equals `pictures`.
struct Clip {
    int videoStreams = 0, audioStreams = 0, width = 0, height = 0, pictures = 0;
    double seconds = 0;
    std::vector<int> red;  // how many clearly red pixels each decoded picture has
};

// Decodes the whole file and counts the red pixels of each picture.
Clip ReadClip(const fs::path& path) {
    Clip c;
    AVFormatContext* in = nullptr;
    // On failure FFmpeg frees the context itself, so there is nothing to close here.
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return c;
    avformat_find_stream_info(in, nullptr);
    int video = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        // Width and height come from the container's description of the track, not from a decoded
        // picture. With several video tracks the last one would be decoded, which is why a test
        // also checks the number of tracks.
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) ++c.videoStreams, video = int(i), c.width = par->width, c.height = par->height;
        // A sound track in another codec is not counted, so audioStreams == 1 checks the codec as
        // well.
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == AV_CODEC_ID_AAC) ++c.audioStreams;
    }
    if (video < 0) return avformat_close_input(&in), c;
    const AVStream* s = in->streams[video];
    const AVCodec* codec = avcodec_find_decoder(s->codecpar->codec_id);
    AVCodecContext* dec = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec, s->codecpar);
    avcodec_open2(dec, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    // Takes every picture the decoder has ready. One packet can give none or several; a negative
    // result means that it wants more input or, after the flush, that it is finished, and either
    // ends the loop.
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            ++c.pictures;
            // Only the pixel format changes, not the size. The converter is made at the first
            // picture and reused as long as size and format stay the same.
            sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
            std::vector<uint8_t> rgb(size_t(frame->width) * size_t(frame->height) * 3);
            uint8_t* planes[1] = {rgb.data()};
            // Rows without padding, so the count below can walk the buffer as one flat run of
            // three-byte pixels.
            const int strides[1] = {frame->width * 3};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            int red = 0;
            // Red has to lead both other channels by more than 40, which leaves room for what the
            // compression does to colours: (230, 20, 20) counts, while grey, white and (20, 20,
            // 230) don't. The sums are made as int, so a channel near 255 doesn't wrap.
            for (size_t i = 0; i + 2 < rgb.size(); i += 3) red += rgb[i] > rgb[i + 1] + 40 && rgb[i] > rgb[i + 2] + 40;
            c.red.push_back(red);
        }
    };
    double first = 1e30, end = 0;
    while (av_read_frame(in, packet) >= 0) {
        if (packet->stream_index == video) {
            // Packets arrive in decoding order, which can differ from the order of showing, so the
            // start and the end are the smallest and largest times seen, not those of the first
            // and last packet. For 15 pictures at 30 fps the last starts at 14/30 s and lasts 1/30
            // s, giving 0.5 s.
            first = std::min(first, double(packet->pts) * av_q2d(s->time_base));
            end = std::max(end, double(packet->pts + packet->duration) * av_q2d(s->time_base));
        }
        if (packet->stream_index == video && avcodec_send_packet(dec, packet) >= 0) drain();
        // Each packet read holds a reference to its data, the sound's packets included, and has to
        // give it up before the next read.
        av_packet_unref(packet);
    }
    // An empty packet tells the decoder that the input is over. It can hold pictures back to put
    // them in order; without this flush the last ones would be missing from the count.
    avcodec_send_packet(dec, nullptr);
    drain();
    c.seconds = end - first;  // from the first picture's time to the end of the last
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&in);
    return c;
}

// The prefix begins the scratch folder's name; the process id and the test's name follow it.
// Skipping without a display comes from WindowedTest.
class RecordRun : public e2e::WindowedTest {
protected:
    RecordRun() : WindowedTest("kx_record_") {}
};

TEST_F(RecordRun, ScriptRecordsHalfASecondBesideTheLevel) {
    const fs::path level = root_ / "work" / "level.glb";
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/live_link.glb", level);
    e2e::Put(root_ / "work" / "record.lua", kRecord);
    // The window is larger than the clip asked for, so 320x180 can't simply be the window's size.
    // The timeout is 40 * 5 = 200 s, and RunProcess raises its own limit to 200 + 12 * 5 = 260 s,
    // so the engine's timeout comes first.
    const Result r = RunWindowed({level.string(), "--opengl", "--size", "1280", "720", "--script", "record.lua",
                                  "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path clip = root_ / "work" / "clip.mp4";
    EXPECT_TRUE(Has(r.err, "record: " + clip.string() + ", 320x180 at 30 fps, 15 frames")) << r.err;
    EXPECT_TRUE(Has(r.err, "record: " + clip.string() + " written (15 frames)\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: done  true  " + clip.string())) << r.err;
    const Clip c = ReadClip(clip);
    EXPECT_EQ(c.videoStreams, 1);
    EXPECT_EQ(c.audioStreams, 1) << "the sound's track";
    EXPECT_EQ(c.width, 320);
    EXPECT_EQ(c.height, 180);
    EXPECT_EQ(c.pictures, 15);
    // The tolerance is less than the 0.033 s of one picture, so a length one picture off fails.
    EXPECT_NEAR(c.seconds, 0.5, 0.01);
    // The level's camera looks at its red cube (tests/data/make_level_live_link.py).
    ASSERT_EQ(c.red.size(), 15u);
    // More than 144 of the 57600 pixels have to be red in each picture, so a single empty one, the
    // first included, fails the test.
    for (int k = 0; k < 15; ++k) EXPECT_GT(c.red[size_t(k)], 320 * 180 / 400) << "the red cube in picture " << k;
}

// A second record{} while the first runs closes the first file and records the second whole.
TEST_F(RecordRun, ASecondStartClosesTheFirstFile) {
    const fs::path level = root_ / "work" / "level.glb";
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/live_link.glb", level);
    // The first recording asks for 2 * 30 = 60 frames but is replaced in the sixth update; the
    // second asks for 0.2 * 30 = 6. Only the second has an on_done, so closing the first can't end
    // the run early.
    e2e::Put(root_ / "work" / "twice.lua", R"lua(
local n = 0
function on_update(dt)
  n = n + 1
  if n == 1 then record{path = "one.mp4", seconds = 2, fps = 30, width = 160, height = 90, audio = false} end
  if n == 6 then
    record{path = "two.mp4", seconds = 0.2, fps = 30, width = 160, height = 90, audio = false,
      on_done = function(ok, path) print("done", tostring(ok), path) quit() end}
  end
end
)lua");
    const Result r = RunWindowed({level.string(), "--opengl", "--size", "640", "360", "--script", "twice.lua",
                                  "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)});
    ASSERT_EQ(r.code, 0) << r.err;
    const fs::path one = root_ / "work" / "one.mp4", two = root_ / "work" / "two.mp4";
    // The log line at the start gives the frames asked for, 60, not the 5 the file ends up with.
    EXPECT_TRUE(Has(r.err, "record: " + one.string() + ", 160x90 at 30 fps, 60 frames")) << r.err;
    EXPECT_TRUE(Has(r.err, "record: " + two.string() + " written (6 frames)\n")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: done  true  " + two.string())) << r.err;
    const Clip first = ReadClip(one), second = ReadClip(two);
    // One frame for each of updates 1 to 5. ReadClip gives 0 pictures for a file it can't open, so
    // this also shows that the file cut short was finished well enough to be read.
    EXPECT_EQ(first.pictures, 5) << "the first file holds the frames it had when the second began";
    EXPECT_EQ(second.pictures, 6);
}

// Records the interface showing red, then green, then blue, half a second each.
const char* const kRecordColours = R"lua(
local n = 0
local names = {"red.png", "green.png", "blue.png"}
function on_update(dt)
  n = n + 1
  ui.image(names[math.min(3, math.floor((n - 1) / 15) + 1)], {x = 0, y = 0, w = 1280, h = 720})
  if n == 1 then
    record{path = "colours.mp4", seconds = 1.5, fps = 30, width = 320, height = 180, hide_hud = false,
      audio = false, on_done = function(ok) print("recorded", tostring(ok)) quit() end}
  end
end
)lua";

// Plays it over the whole window: a screenshot of its first picture, another once it finished.
const char* const kPlayColours = R"lua(
local first, last, shots = false, false, 0
local function measured(name)
  return function(path)
    print("shot " .. name)
    shots = shots + 1
    if shots == 2 then quit() end
  end
end
function on_update(dt)
  local w, h, finished = ui.video("colours.mp4", {x = 0, y = 0, w = 1280, h = 720})
  if w > 0 and not first then
    first = true
    print("video " .. w .. " " .. h)
    screenshot("first.png", {hud = true, on_done = measured("first")})
  end
  if first and finished and not last then
    last = true
    screenshot("last.png", {hud = true, on_done = measured("last")})
  end
end
)lua";

// A small square of one colour: however far ui.image stretches it, each part of the window it
// covers should show the same colour.
void WritePng(const fs::path& path, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(64 * 64 * 3);
    for (size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
    stbi_write_png(path.c_str(), 64, 64, 3, px.data(), 64 * 3);
}

// The mean colour (0 ... 1) of the middle of a saved picture; -1s when it can't be read.
std::array<float, 3> MiddleColour(const fs::path& path) {
    const e2e::Picture p = e2e::LoadPicture(path.string());
    // The -1s make a missing picture fail the comparisons below: -1 is not greater than -1 + 0.3.
    std::array<float, 3> sum{-1.0f, -1.0f, -1.0f};
    // From 4 pixels a side on, the middle half holds at least one pixel, so the division by n has
    // something to divide by.
    if (p.w < 4 || p.h < 4) return sum;
    sum = {0.0f, 0.0f, 0.0f};
    int n = 0;
    // The middle half each way, which keeps the borders out: for 1280x720 these are columns 320 to
    // 959 and rows 180 to 539.
    for (int y = p.h / 4; y < p.h * 3 / 4; ++y)
        for (int x = p.w / 4; x < p.w * 3 / 4; ++x, ++n)
            for (int c = 0; c < 3; ++c) sum[size_t(c)] += p.rgb[(size_t(y) * size_t(p.w) + size_t(x)) * 3 + size_t(c)] / 255.0f;
    for (float& v : sum) v /= float(n);
    return sum;
}

// Two runs share one scratch folder: the first records colours.mp4, the second plays it. The file
// is decoded here in between, so a bad recording is told apart from bad playing.
TEST_F(RecordRun, UiVideoPlaysARecordingFromItsFirstPictureToItsLast) {
    const fs::path level = root_ / "work" / "level.glb";
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/live_link.glb", level);
    WritePng(root_ / "work" / "red.png", 230, 20, 20);
    WritePng(root_ / "work" / "green.png", 20, 230, 20);
    WritePng(root_ / "work" / "blue.png", 20, 20, 230);
    // Updates 1 to 15 show red, 16 to 30 green and the later ones blue, matching 1.5 s * 30 fps =
    // 45 frames. hide_hud = false matters, as the colours are drawn by the interface.
    e2e::Put(root_ / "work" / "record.lua", kRecordColours);
    Result r = RunWindowed({level.string(), "--opengl", "--size", "1280", "720", "--script", "record.lua", "--timeout",
                            e2e::TimeoutFor(e2e::kWindowedRun)});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(Has(r.err, "lua: recorded  true")) << r.err;
    const Clip c = ReadClip(root_ / "work" / "colours.mp4");
    // Has to hold before the first and last entries of `red` are read, which an empty list doesn't
    // have.
    ASSERT_EQ(c.pictures, 45);
    EXPECT_GT(c.red.front(), 320 * 180 / 2) << "red first";
    EXPECT_EQ(c.red.back(), 0) << "blue last";
    e2e::Put(root_ / "work" / "play.lua", kPlayColours);
    // This run overwrites the log files of the one before, so from here on r.err holds only what
    // the playing run wrote. Its script quits once both screenshots have called back, whichever
    // comes first.
    r = RunWindowed({level.string(), "--opengl", "--size", "1280", "720", "--script", "play.lua", "--timeout",
                     e2e::TimeoutFor(e2e::kWindowedRun)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "ui.video: can't play")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: video 320 180\n")) << r.err;
    ASSERT_TRUE(Has(r.err, "lua: shot last")) << r.err;
    const std::array<float, 3> first = MiddleColour(root_ / "work" / "first.png");
    const std::array<float, 3> last = MiddleColour(root_ / "work" / "last.png");
    // On the 0 to 1 scale the red picture has about 0.90 red and 0.08 blue. Green has equal red
    // and blue, so it fails this check and the next.
    EXPECT_GT(first[0], first[2] + 0.3f) << "the first pictures are red\n" << r.err;
    EXPECT_GT(last[2], last[0] + 0.3f) << "the last picture is blue\n" << r.err;
}

// The full path record's on_done gives is one ui.video plays in the same run.
TEST_F(RecordRun, UiVideoPlaysThePathARecordingHandsBack) {
    const fs::path level = root_ / "work" / "level.glb";
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/live_link.glb", level);
    WritePng(root_ / "work" / "red.png", 230, 20, 20);
    // `recorded` stays nil until on_done sets it, so ui.video is first called with the path
    // exactly as it was handed over. The script quits as soon as the video's size is known; if
    // that never comes, the run can't end through quit().
    e2e::Put(root_ / "work" / "replay.lua", R"lua(
local recorded, n = nil, 0
function on_update(dt)
  n = n + 1
  ui.image("red.png", {x = 0, y = 0, w = 1280, h = 720})
  if n == 1 then
    record{path = "red.mp4", seconds = 0.3, fps = 30, width = 160, height = 90, audio = false,
      on_done = function(ok, path) print("recorded", tostring(ok), path) recorded = path end}
  end
  if recorded then
    local w, h = ui.video(recorded, {x = 0, y = 0, w = 160, h = 90})
    if w > 0 then print("video " .. w .. " " .. h) quit() end
  end
end
)lua");
    const Result r = RunWindowed({level.string(), "--opengl", "--size", "1280", "720", "--script", "replay.lua",
                                  "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: recorded  true  " + (root_ / "work" / "red.mp4").string())) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: video 160 90\n")) << r.err;
    // Stricter than the other tests: no message beginning with ui.video may appear, not just the
    // one about failing to play.
    EXPECT_FALSE(Has(r.err, "ui.video: ")) << r.err;
}

// Vulkan draws the interface's pictures and videos too: a green picture where the script puts it,
// and a video whose size the script hears back.
class UiPicturesVulkanRun : public RecordRun {};
TEST_F(UiPicturesVulkanRun, ScriptImageAndVideoShowOnVulkan) {
    const fs::path level = root_ / "work" / "level.glb";
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/live_link.glb", level);
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/../fuzz/seeds/video_player/recording.mp4", root_ / "work" / "clip.mp4");
    WritePng(root_ / "work" / "green.png", 20, 230, 20);
    e2e::Put(root_ / "work" / "show.lua", R"lua(
local said = false
function on_update(dt)
  ui.image("green.png", {x = 10, y = 10, w = 200, h = 100})
  local w, h = ui.video("clip.mp4", {x = 300, y = 10, w = 128, h = 72, loop = true})
  if w > 0 and not said then said = true; print("video " .. w .. " " .. h) end
end
)lua");
    const fs::path shot = root_ / "shot.png";
    // The script has no quit(), so --frames ends this run. Without a --timeout the limit is
    // RunWindowed's default of 200 s.
    const Result r = RunWindowed({level.string(), "--vulkan", "--size", "640", "360", "--script", "show.lua",
                                  "--screenshot", shot.string(), "--frames", "30"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: video 64 36\n")) << r.err;
    const e2e::Picture p = e2e::LoadPicture(shot.string());
    ASSERT_GT(p.w, 0) << r.err;
    // The box starts inside out, so a screenshot without green gives left = p.w and a width of
    // -p.w + 0, which fails the checks below.
    int left = p.w, top = p.h, right = -1, bottom = -1;
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            const unsigned char* c = &p.rgb[(size_t(y) * size_t(p.w) + size_t(x)) * 3];
            // Looser than the exact (20, 230, 20), to allow for small changes in drawing. The
            // video begins at x = 300, so a pixel this green in it would widen the box.
            if (c[1] < 150 || c[0] > 80 || c[2] > 80) continue;
            left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
        }
    EXPECT_NEAR(left, 10, 2);
    EXPECT_NEAR(top, 10, 2);
    // Both edges are inside the box, hence the + 1: columns 10 to 209 are 200 pixels.
    EXPECT_NEAR(right - left + 1, 200, 3);
    EXPECT_NEAR(bottom - top + 1, 100, 3);
}

// Writes an H.264 MP4 of `colours.size()` stretches of one colour each, `frames` pictures of
// width x height apiece at 30 fps; false when FFmpeg can't.
bool WriteColourClip(const fs::path& path, const std::vector<std::array<uint8_t, 3>>& colours, int frames, int width,
                     int height) {
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()) < 0) return false;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* enc = codec ? avcodec_alloc_context3(codec) : nullptr;
    // From here on `ok` carries the first failure through all later steps, which then do nothing,
    // and the clean-up at the end serves every outcome.
    bool ok = enc != nullptr;
    AVStream* stream = nullptr;
    if (ok) {
        enc->width = width, enc->height = height, enc->pix_fmt = AV_PIX_FMT_YUV420P;
        // With a time base of 1/30 a picture's time is simply its number.
        enc->time_base = AVRational{1, 30}, enc->framerate = AVRational{30, 1};
        // MP4 keeps the H.264 parameter sets in the file's header instead of among the pictures.
        // The encoder has to know before it is opened, as that is when it prepares them.
        if (out->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        av_opt_set(enc->priv_data, "preset", "veryfast", 0);
        // The order matters: opening the encoder fills in the parameters that are then copied to
        // the stream, and the header needs both them and the open file.
        ok = avcodec_open2(enc, codec, nullptr) >= 0 && (stream = avformat_new_stream(out, nullptr)) != nullptr &&
             avcodec_parameters_from_context(stream->codecpar, enc) >= 0 &&
             avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0;
    }
    if (ok) stream->time_base = enc->time_base, ok = avformat_write_header(out, nullptr) >= 0;
    AVFrame* picture = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    // Hands one picture, or null for the end, to the encoder and writes whatever packets are
    // ready. The encoder having none yet ends the loop without counting as a failure.
    auto send = [&](AVFrame* frame) {
        ok = ok && avcodec_send_frame(enc, frame) >= 0;
        while (ok && avcodec_receive_packet(enc, packet) >= 0) {
            // Writing the header may have changed the stream's time base. If it became 1/15360,
            // picture 1 moves from time 1 to 512; unscaled, the clip would play far too fast.
            av_packet_rescale_ts(packet, enc->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // The writer takes over the packet's data and leaves it blank, so it can be used again
            // without an unref.
            ok = av_interleaved_write_frame(out, packet) >= 0;
        }
    };
    picture->format = AV_PIX_FMT_YUV420P, picture->width = width, picture->height = height;
    ok = ok && av_frame_get_buffer(picture, 0) >= 0;
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_RGB24, width, height, AV_PIX_FMT_YUV420P, SWS_POINT,
                                     nullptr, nullptr, nullptr);
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int k = 0; ok && k < int(colours.size()) * frames; ++k) {
        // k / frames picks the colour and i % 3 the channel: with 15 frames apiece, pictures 0 to
        // 14 take the first colour, 15 to 29 the second and 30 to 44 the third.
        for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = colours[size_t(k / frames)][i % 3];
        const uint8_t* planes[1] = {rgb.data()};
        const int strides[1] = {width * 3};
        // The encoder may still hold the last picture's buffer; this gives the frame a new one in
        // that case, so that drawing doesn't change a picture waiting to be encoded.
        ok = av_frame_make_writable(picture) >= 0;
        if (ok) sws_scale(sws, planes, strides, 0, height, picture->data, picture->linesize);
        picture->pts = k;
        send(picture);
    }
    // Flushes the pictures the encoder still holds; they have to be written before the trailer
    // closes the file.
    if (enc) send(nullptr);
    if (ok) ok = av_write_trailer(out) >= 0;
    sws_freeContext(sws);
    av_packet_free(&packet);
    av_frame_free(&picture);
    avcodec_free_context(&enc);
    // The file is closed before the context that points to it is freed. It is null when an earlier
    // step failed before opening it.
    if (out->pb) avio_closep(&out->pb);
    avformat_free_context(out);
    return ok;
}

// The pictures a Vulkan run shows of a video advance with the video's time: a clip of half a
// second of red, then green, then blue, played over the whole window, shows red when its size is
// first known and blue once it has finished.
TEST_F(UiPicturesVulkanRun, VideoPicturesAdvanceFromItsFirstToItsLast) {
    const fs::path level = root_ / "work" / "level.glb";
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/live_link.glb", level);
    // The clip is made with FFmpeg directly, so this test of playing doesn't depend on record{}.
    // Three colours of 15 pictures make the 45 checked next.
    ASSERT_TRUE(WriteColourClip(root_ / "work" / "colours.mp4", {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}}, 15,
                                128, 72));
    const Clip c = ReadClip(root_ / "work" / "colours.mp4");
    ASSERT_EQ(c.pictures, 45) << "the clip the run plays";
    ASSERT_GT(c.red.front(), 128 * 72 / 2);
    ASSERT_EQ(c.red.back(), 0);
    e2e::Put(root_ / "work" / "play.lua", kPlayColours);
    const Result r = RunWindowed({level.string(), "--vulkan", "--size", "1280", "720", "--script", "play.lua",
                                  "--timeout", e2e::TimeoutFor(e2e::kWindowedRun)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(Has(r.err, "ui.video: can't play")) << r.err;
    EXPECT_TRUE(Has(r.err, "lua: video 128 72\n")) << r.err;
    ASSERT_TRUE(Has(r.err, "lua: shot last")) << r.err;
    const std::array<float, 3> first = MiddleColour(root_ / "work" / "first.png");
    const std::array<float, 3> last = MiddleColour(root_ / "work" / "last.png");
    // Each end is compared with both other channels, so a mixture such as yellow or magenta fails
    // too, and a video stuck on its first picture fails at the last one.
    EXPECT_GT(first[0], first[1] + 0.3f) << "the first pictures are red\n" << r.err;
    EXPECT_GT(first[0], first[2] + 0.3f) << "the first pictures are red\n" << r.err;
    EXPECT_GT(last[2], last[0] + 0.3f) << "the last picture is blue\n" << r.err;
    EXPECT_GT(last[2], last[1] + 0.3f) << "the last picture is blue\n" << r.err;
}

} // namespace
