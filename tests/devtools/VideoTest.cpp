// The video recorder and player over small recordings: the encoder's numbers, scaling, the queue,
// the outcome texts, the file FFmpeg reads back, and the player's pictures and ends.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "CookFixture.h"
#include "devtools/VideoEncoder.h"
#include "devtools/VideoPlayer.h"

namespace fs = std::filesystem;
using namespace kx;

namespace {

// The bitrate is a fifth of a bit per pixel, kept between 500,000 and 50,000,000. 1280 * 720 * 60
// / 5 is 11,059,200; the small size would give 460,800 and is raised, and the large one would give
// about 398 million and is cut.
TEST(VideoNumbers, BitratesAndSamples) {
    EXPECT_EQ(VideoBitrate(1280, 720, 60), 11059200);
    EXPECT_EQ(VideoBitrate(320, 240, 30), 500000);
    EXPECT_EQ(VideoBitrate(7680, 4320, 60), 50000000);
    // Samples are held to -1..1 and then scaled by 32767, so -32768 doesn't come out. 0.5 gives
    // 16383.5, which rounds away from zero to 16384, and likewise on the negative side.
    struct Case { float in; int16_t out; } cases[] = {
        {1.5f, 32767}, {-1.0f, -32767}, {-3.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0}};
    for (const Case& c : cases) EXPECT_EQ(SampleToInt16(c.in), c.out) << c.in;
}

TEST(VideoNumbers, ResampleKeepsRowsUprightAndScales) {
    // 1 x 2 RGB, top row red, bottom row blue.
    const uint8_t topDown[6] = {255, 0, 0, 0, 0, 255};
    const uint8_t bottomUp[6] = {0, 0, 255, 255, 0, 0};
    // The same picture is given in both row orders with the matching flag, so both passes must
    // write the same upright output.
    for (const auto& [src, flag] : {std::pair{topDown, true}, std::pair{bottomUp, false}}) {
        uint8_t out[8];
        ResampleToBgra(src, 1, 2, flag, out, 1, 2);
        // Each output pixel is four bytes: blue, green, red, alpha. With a width of 1 the second
        // row starts at byte 4.
        EXPECT_EQ(out[2], 255) << "top row red (R in the third byte)";
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[4], 255) << "bottom row blue";
        EXPECT_EQ(out[3], 255) << "alpha";
    }
    // 2 x 1 -> 4 x 1: the +0.5 centres give 0, 64, 191, 255 between 0 and 255 (rounded).
    const uint8_t ramp[6] = {0, 0, 0, 255, 255, 255};
    // Output pixel x reads the source at (x + 0.5) * 2 / 4 - 0.5, that is -0.25, 0.25, 0.75 and
    // 1.25. The ends are held to the edge pixels, and the middle two give 63.75 and 191.25 before
    // rounding.
    uint8_t wide[16];
    ResampleToBgra(ramp, 2, 1, true, wide, 4, 1);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(wide[4], 64);
    EXPECT_EQ(wide[8], 191);
    EXPECT_EQ(wide[12], 255);
}

// What FFmpeg reads back of a file.
struct Probe {
    // Stays false if the file can't be opened or its streams can't be read, so tests check it
    // before they trust the rest.
    bool opened = false;
    int videoStreams = 0, audioStreams = 0, width = 0, height = 0;
    std::string videoCodec, audioCodec;
    std::vector<double> videoTimes, audioTimes;  // packet time stamps in seconds
    double duration = 0;
};

Probe ProbeFile(const fs::path& path) {
    Probe p;
    AVFormatContext* in = nullptr;
    // A failed open leaves no context to close, so returning here leaks nothing.
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return p;
    p.opened = avformat_find_stream_info(in, nullptr) >= 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            ++p.videoStreams, p.width = par->width, p.height = par->height;
            p.videoCodec = avcodec_get_name(par->codec_id);
        }
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) ++p.audioStreams, p.audioCodec = avcodec_get_name(par->codec_id);
    }
    AVPacket* packet = av_packet_alloc();
    // Ends at the end of the file and on a read error alike.
    while (av_read_frame(in, packet) >= 0) {
        const AVStream* s = in->streams[packet->stream_index];
        // Time stamps count units of the stream's own time base, so each is scaled by its stream's
        // to get seconds.
        const double t = double(packet->pts) * av_q2d(s->time_base);
        (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO ? p.videoTimes : p.audioTimes).push_back(t);
        if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            p.duration = std::max(p.duration, t + double(packet->duration) * av_q2d(s->time_base));
        // The packet is used again for the next read, so its data is released first.
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&in);
    // Packets come in decoding order, which can differ from showing order when frames refer to
    // later ones. The spacing checks need showing order.
    std::sort(p.videoTimes.begin(), p.videoTimes.end());
    return p;
}

// Frame k of a recording: one colour, from a small table, as bottom-up RGB like a read-back.
std::vector<uint8_t> ColourFrame(int k, int w, int h) {
    static const uint8_t colours[5][3] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {230, 220, 40}, {200, 200, 200}};
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 3);
    // i % 3 walks the red, green and blue bytes of the chosen colour. Rows have no padding, and k
    // starts over after five frames.
    for (size_t i = 0; i < px.size(); ++i) px[i] = colours[k % 5][i % 3];
    return px;
}

// Recordings go below the fixture's root folder. Tests make them with Record, then read them back
// with ProbeFile or through the player.
class VideoFiles : public test::CookFolder {
protected:
    // Records `frames` frames (with 1/fps of a 440 Hz tone each when sound is on) and waits for the end.
    std::unique_ptr<VideoEncoder> Record(const fs::path& path, int frames, bool sound, int fps = 30) {
        std::string error;
        auto encoder = MakeVideoEncoder(path.string(), 320, 180, fps, &error, sound);
        // ASSERT_TRUE needs a function that returns void, so the failure is noted here and the
        // null result is left to the caller.
        EXPECT_TRUE(encoder) << error;
        if (!encoder) return nullptr;
        for (int k = 0; k < frames; ++k) {
            const std::vector<uint8_t> px = ColourFrame(k, 160, 90);  // scaled up to the recording's size
            encoder->AddFrame(px.data(), 160, 90, false);
            // At 30 fps this is 1,600 sample frames of two interleaved values each.
            std::vector<float> tone(size_t(48000 / fps) * 2);
            // i / 2 gives both channels the same value, and the k term carries on from the frame
            // before: frame 1 starts at sample 1,600, so the tone has no jumps. The step 0.0576 is
            // 2 * pi * 440 / 48000.
            for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(float(i / 2 + size_t(k) * tone.size() / 2) * 0.0576f);
            encoder->AddAudio(tone.data(), 48000 / fps);
        }
        // Finish doesn't wait for the writing to end. The outcome is read after Done turns true.
        encoder->Finish();
        while (!encoder->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return encoder;
    }
};

TEST_F(VideoFiles, RecordingIsAnH264TrackOfItsFrames) {
    // The two folders don't exist yet, so the recording has to make them.
    const fs::path path = root / "new" / "folder" / "clip.mp4";
    auto encoder = Record(path, 15, false);
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(encoder->Succeeded()) << encoder->Error();
    EXPECT_EQ(encoder->FramesWritten(), 15);
    EXPECT_EQ(encoder->Error(), "");
    // The temporary name must be gone once the recording has succeeded.
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
    const Probe p = ProbeFile(path);
    ASSERT_TRUE(p.opened);
    EXPECT_EQ(p.videoStreams, 1);
    EXPECT_EQ(p.audioStreams, 0);
    EXPECT_EQ(p.videoCodec, "h264");
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 180);
    ASSERT_EQ(p.videoTimes.size(), 15u);
    // Times are compared with the first stamp, so a track that starts a little after zero still
    // passes.
    for (size_t n = 0; n < 15; ++n) EXPECT_NEAR(p.videoTimes[n] - p.videoTimes[0], double(n) / 30.0, 1e-3) << n;
    // p.duration is the time at which the last picture ends, so 15 pictures at 30 fps give 0.5 s
    // from the first stamp.
    EXPECT_NEAR(p.duration - p.videoTimes[0], 0.5, 1e-3);
}

TEST_F(VideoFiles, SoundAddsAnAacTrackThatFollowsTheSamples) {
    const fs::path path = root / "sound.mp4";
    auto encoder = Record(path, 15, true);
    ASSERT_TRUE(encoder && encoder->Succeeded());
    const Probe p = ProbeFile(path);
    EXPECT_EQ(p.audioStreams, 1);
    EXPECT_EQ(p.audioCodec, "aac");
    // 0.5 s at 48 kHz is 24,000 sample frames: 24 frames of 1,024 (the last padded).
    ASSERT_GE(p.audioTimes.size(), 23u);
    // The gap is 1024 / 48000, about 21.3 ms, whatever the rate of the video frames.
    for (size_t i = 1; i < p.audioTimes.size(); ++i)
        EXPECT_NEAR(p.audioTimes[i] - p.audioTimes[i - 1], 1024.0 / 48000.0, 1e-6);
}

TEST_F(VideoFiles, OutcomesWithoutFrames) {
    const fs::path path = root / "old.mp4";
    std::ofstream(path) << "an earlier file";
    std::string error;
    auto encoder = MakeVideoEncoder(path.string(), 320, 180, 30, &error, true);
    ASSERT_TRUE(encoder) << error;
    // Finishing with no frame added is a failure with a text of its own, and it mustn't replace
    // the file already there.
    encoder->Finish();
    const std::vector<uint8_t> px = ColourFrame(0, 320, 180);
    encoder->AddFrame(px.data(), 320, 180, true);  // after Finish: dropped at once
    while (!encoder->Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(encoder->Succeeded());
    EXPECT_EQ(encoder->Error(), "no frames");
    EXPECT_EQ(encoder->FramesWritten(), 0);
    EXPECT_EQ(test::CookFolder::root.empty(), false);
    std::ifstream kept(path);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "an earlier file") << "a failed recording keeps the earlier file";
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
}

TEST_F(VideoFiles, DestroyingRightAfterAddingWritesEverything) {
    const fs::path path = root / "quick.mp4";
    {
        std::string error;
        // Neither Finish nor Done is called here. The destructor at the end of this block has to
        // write what is queued and close the file, because the probe reads it straight after.
        auto encoder = MakeVideoEncoder(path.string(), 320, 180, 60, &error, false);
        ASSERT_TRUE(encoder) << error;
        for (int k = 0; k < 40; ++k) {  // more than the queue holds: AddFrame waits, never drops
            const std::vector<uint8_t> px = ColourFrame(k, 320, 180);
            encoder->AddFrame(px.data(), 320, 180, true);
        }
    }
    const Probe p = ProbeFile(path);
    EXPECT_EQ(p.videoTimes.size(), 40u);
    for (size_t n = 0; n < p.videoTimes.size(); ++n)
        EXPECT_NEAR(p.videoTimes[n] - p.videoTimes[0], double(n) * 166666e-7, 1e-3) << n;
}

TEST_F(VideoFiles, AContainerFfmpegDoesNotKnowCannotStart) {
    std::string error;
    EXPECT_FALSE(MakeVideoEncoder((root / "clip.nope").string(), 320, 180, 30, &error, false));
    // rfind with position 0 tests for a prefix. The text in the brackets is left open.
    EXPECT_EQ(error.rfind("FFmpeg couldn't start an H.264 MP4 (", 0), 0u) << error;
}

TEST_F(VideoFiles, PlayerGivesTheRecordedPictures) {
    const fs::path path = root / "colours.mp4";
    ASSERT_TRUE(Record(path, 15, true)->Succeeded());
    // Paced playback of 15 pictures at 30 fps. A consumer that asks every millisecond takes each
    // picture in turn on a quiet machine; on a busy one the player may show the next picture before
    // the consumer asks again, so what is checked is what no delay changes: every picture taken is
    // one of the recording's, in the recording's order (the colours cycle every five, and a
    // consumer late by fewer than five pictures sees a new colour each time), ending on the last.
    auto player = MakeVideoPlayer(path.string(), false);
    ASSERT_TRUE(player);
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    for (;;) {
        // Read before asking for a picture. If the player ends between the two calls, the last
        // picture is still taken in this round, and the loop leaves on the next.
        const bool finished = player->Finished();
        if (player->NewFrame(px, w, h)) pictures.push_back(px);
        if (finished) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(player->NewFrame(px, w, h)) << "nothing new after the last picture";
    ASSERT_GE(pictures.size(), 1u);
    ASSERT_LE(pictures.size(), 15u);
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 180);
    const auto colourOf = [](const std::vector<uint8_t>& picture) {
        // The middle pixel, row 90 and column 160, is far from the edges. Its bytes are in red,
        // green, blue, alpha order, unlike the encoder's BGRA.
        const uint8_t* mid = &picture[(size_t(90) * 320 + 160) * 4];
        EXPECT_EQ(mid[3], 255);
        for (int k = 0; k < 5; ++k) {
            const std::vector<uint8_t> want = ColourFrame(k, 1, 1);
            bool near = true;
            // The encoding is lossy, so each channel may be off by up to 12. The five colours lie
            // further apart than that, so at most one can match.
            for (int c = 0; c < 3; ++c) near = near && std::abs(int(mid[c]) - int(want[size_t(c)])) <= 12;
            if (near) return k;
        }
        return -1;
    };
    EXPECT_GE(colourOf(pictures.front()), 0) << "the first picture taken is one of the recording's";
    // The last picture is number 14, so its colour is entry 4 of the table.
    EXPECT_EQ(colourOf(pictures.back()), 14 % 5) << "the last picture";
    for (size_t i = 1; i < pictures.size(); ++i) {
        const int before = colourOf(pictures[i - 1]), now = colourOf(pictures[i]);
        ASSERT_GE(now, 0) << "picture " << i << " has one of the recording's colours";
        // Neighbouring frames differ in colour, so the same colour twice running would mean one
        // picture was handed out twice.
        EXPECT_NE(now, before) << "picture " << i << " is a later picture than the one before";
    }
    if (pictures.size() < 15u) std::printf("the paced player showed %zu pictures before they were taken\n", 15 - pictures.size());
}

TEST_F(VideoFiles, PlayerEnds) {
    // A missing file gives no player at all, while the unreadable files below give one that ends
    // without a picture.
    EXPECT_FALSE(MakeVideoPlayer((root / "missing.mp4").string(), false));
    std::ofstream(root / "text.mp4") << "not a video at all";
    int w = 0, h = 0;
    struct Case { const char* what; fs::path path; bool loop; } cases[] = {
        {"a file that isn't a video", root / "text.mp4", false},
        {"the same, looping", root / "text.mp4", true},
    };
    for (const Case& c : cases) {
        // The last argument turns pacing off, so the player goes through the file without waiting
        // for each picture's time.
        auto player = MakeVideoPlayer(c.path.string(), c.loop, false);
        ASSERT_TRUE(player) << c.what;
        while (!player->Finished()) std::this_thread::yield();
        std::vector<uint8_t> px;
        EXPECT_FALSE(player->NewFrame(px, w, h)) << c.what;
    }
    // A recording cut in half, and one whose pictures are zeroed: each finishes.
    const fs::path path = root / "whole.mp4";
    ASSERT_TRUE(Record(path, 15, false)->Succeeded());
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::ofstream(root / "half.mp4", std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    // An MP4 file is made of boxes, each with a size and a four-letter name. This finds the one
    // that holds the encoded pictures.
    const size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::string zeroed = bytes;
    // Starts after the four letters so that the box's size and name stay, and clears at most
    // 20,000 bytes.
    for (size_t i = mdat + 4; i < zeroed.size() && i < mdat + 4 + 20000; ++i) zeroed[i] = 0;
    std::ofstream(root / "zeroed.mp4", std::ios::binary) << zeroed;
    for (const char* name : {"half.mp4", "zeroed.mp4"}) {
        auto player = MakeVideoPlayer((root / name).string(), true, false);
        ASSERT_TRUE(player);
        std::vector<uint8_t> px;
        size_t seen = 0;
        while (!player->Finished() && seen < 200) seen += player->NewFrame(px, w, h);
        // Looping is on, so a player that kept starting over on a damaged file would hold the test
        // up for ever. The count of 200 is far above the 15 pictures recorded and ends the wait.
        EXPECT_LT(seen, 200u) << name << " loops without end";
    }
}

TEST_F(VideoFiles, LoopingStartsAgainAndStopsPromptlyWhenDestroyed) {
    const fs::path path = root / "loop.mp4";
    ASSERT_TRUE(Record(path, 15, false)->Succeeded());
    auto player = MakeVideoPlayer(path.string(), true, false);
    ASSERT_TRUE(player);
    std::vector<uint8_t> px, first;
    int w = 0, h = 0;
    size_t seen = 0;
    // Two passes give 30 pictures, so reaching 40 means the video has started over at least twice.
    while (seen < 40 && !player->Finished())
        if (player->NewFrame(px, w, h)) ++seen;
    EXPECT_EQ(seen, 40u) << "a looping video goes on past its 15 pictures";
    EXPECT_FALSE(player->Finished());
    player.reset();  // mid-video: the thread ends
    auto paced = MakeVideoPlayer(path.string(), true);
    ASSERT_TRUE(paced);
    while (!paced->NewFrame(first, w, h)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Destroyed just after its first picture, while a paced player still has the rest to show. The
    // destructor must return without playing it out.
    paced.reset();
}

TEST_F(VideoFiles, PacedPlayerKeepsTimeFromItsFirstPictureTaken) {
    const fs::path path = root / "late.mp4";
    ASSERT_TRUE(Record(path, 15, false)->Succeeded());
    auto player = MakeVideoPlayer(path.string(), false);
    ASSERT_TRUE(player);
    // Asked for the first time after the whole half second of video has gone by.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    std::vector<uint8_t> px;
    int w = 0, h = 0;
    while (!player->NewFrame(px, w, h) && !player->Finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(px.size(), size_t(320) * 180 * 4);
    const uint8_t* mid = &px[(size_t(90) * 320 + 160) * 4];
    const std::vector<uint8_t> want = ColourFrame(0, 1, 1);
    // Colour 0 shows that the late start skipped no pictures. The margin of 12 allows for the
    // lossy encoding.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(int(mid[c]), int(want[size_t(c)]), 12) << "the first picture, channel " << c;
    EXPECT_FALSE(player->Finished()) << "the rest of the video is still to come";
}

} // namespace
