// A script's record{} in a run of the real engine with OpenGL on a virtual display: the MP4 file
// it writes beside the level (one H.264 track of the asked size and length, and the sound's AAC
// track), its log lines, on_done, and the level's red cube in the recorded pictures.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Process.h"

namespace {

namespace fs = std::filesystem;
using e2e::Has;
using e2e::Result;

const char* const kRecord = R"lua(
local asked = false
function on_update(dt)
  if asked then return end
  asked = true
  record{path = "clip.mp4", seconds = 0.5, fps = 30, width = 320, height = 180,
    on_done = function(ok, path, message) print("done", tostring(ok), path, message) quit() end}
end
)lua";

struct Clip {
    int videoStreams = 0, audioStreams = 0, width = 0, height = 0, pictures = 0;
    double seconds = 0;
    std::vector<int> red;  // how many clearly red pixels each decoded picture has
};

// Decodes the whole file and counts the red pixels of each picture.
Clip ReadClip(const fs::path& path) {
    Clip c;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return c;
    avformat_find_stream_info(in, nullptr);
    int video = -1;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) ++c.videoStreams, video = int(i), c.width = par->width, c.height = par->height;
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
    auto drain = [&] {
        while (avcodec_receive_frame(dec, frame) >= 0) {
            ++c.pictures;
            sws = sws_getCachedContext(sws, frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                                       frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
            std::vector<uint8_t> rgb(size_t(frame->width) * size_t(frame->height) * 3);
            uint8_t* planes[1] = {rgb.data()};
            const int strides[1] = {frame->width * 3};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
            int red = 0;
            for (size_t i = 0; i + 2 < rgb.size(); i += 3) red += rgb[i] > rgb[i + 1] + 40 && rgb[i] > rgb[i + 2] + 40;
            c.red.push_back(red);
        }
    };
    double first = 1e30, end = 0;
    while (av_read_frame(in, packet) >= 0) {
        if (packet->stream_index == video) {
            first = std::min(first, double(packet->pts) * av_q2d(s->time_base));
            end = std::max(end, double(packet->pts + packet->duration) * av_q2d(s->time_base));
        }
        if (packet->stream_index == video && avcodec_send_packet(dec, packet) >= 0) drain();
        av_packet_unref(packet);
    }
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

class RecordRun : public e2e::WindowedTest {
protected:
    RecordRun() : WindowedTest("kx_record_") {}
};

TEST_F(RecordRun, ScriptRecordsHalfASecondBesideTheLevel) {
    const fs::path level = root_ / "work" / "level.glb";
    fs::copy_file(std::string(KX_TEST_DATA_DIR) + "/live_link.glb", level);
    e2e::Put(root_ / "work" / "record.lua", kRecord);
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
    EXPECT_NEAR(c.seconds, 0.5, 0.01);
    // The level's camera looks at its red cube (tests/data/make_level_live_link.py).
    ASSERT_EQ(c.red.size(), 15u);
    for (int k = 0; k < 15; ++k) EXPECT_GT(c.red[size_t(k)], 320 * 180 / 400) << "the red cube in picture " << k;
}

} // namespace
