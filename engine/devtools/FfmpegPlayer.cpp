// The video player over FFmpeg: libavformat reads the file, libavcodec decodes its first video
// stream and libswscale makes RGBA of each picture.
#include "devtools/VideoPlayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "devtools/VideoEncoder.h"

namespace kx {
namespace {

using Clock = std::chrono::steady_clock;

class FfmpegPlayer final : public VideoPlayer {
public:
    FfmpegPlayer(std::string path, bool loop, bool paced) : path_(std::move(path)), loop_(loop), paced_(paced) {
        thread_ = std::thread([this] { Run(); });
    }
    ~FfmpegPlayer() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    bool NewFrame(std::vector<uint8_t>& pixels, int& width, int& height) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (published_ == taken_) return false;
        pixels = pixels_;
        width = width_, height = height_;
        taken_ = published_;
        return true;
    }
    bool Finished() const override { return finished_.load(); }

private:
    bool Open() {
        // Always the local file, never a protocol a name might spell ("concat:", "http:").
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const int rc = avformat_open_input(&input_, ("file:" + path_).c_str(), nullptr, &options);
        av_dict_free(&options);
        if (rc < 0) return false;
        if (avformat_find_stream_info(input_, nullptr) < 0) return false;
        for (unsigned i = 0; i < input_->nb_streams && stream_ < 0; ++i)
            if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream_ = int(i);
        if (stream_ < 0) return false;
        const AVCodecParameters* par = input_->streams[stream_]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) return false;
        decoder_ = avcodec_alloc_context3(codec);
        decoder_->thread_count = 0;   // as many decoding threads as the machine has cores
        return avcodec_parameters_to_context(decoder_, par) >= 0 && avcodec_open2(decoder_, codec, nullptr) >= 0;
    }

    // Seconds from the stream's start to the picture's time stamp.
    double PictureTime(const AVFrame* frame) const {
        const AVStream* s = input_->streams[stream_];
        int64_t ts = frame->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) return 0.0;
        if (s->start_time != AV_NOPTS_VALUE) ts -= s->start_time;
        return double(ts) * av_q2d(s->time_base);
    }

    void WaitFor(double seconds) {
        if (!paced_) return;
        const Clock::time_point due = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (!stop_ && Clock::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Converts and publishes one picture; false when it is too large to take.
    bool Publish(const AVFrame* frame) {
        const int w = frame->width, h = frame->height;
        if (w <= 0 || h <= 0 || w > kMaxVideoSide || h > kMaxVideoSide) return false;
        WaitFor(PictureTime(frame));
        if (stop_) return true;
        scaler_ = sws_getCachedContext(scaler_, w, h, AVPixelFormat(frame->format), w, h, AV_PIX_FMT_RGBA, SWS_BILINEAR,
                                       nullptr, nullptr, nullptr);
        if (!scaler_) return false;
        // The picture before last (already copied out, if it was taken) is written over.
        spare_.resize(size_t(w) * size_t(h) * 4);
        uint8_t* planes[1] = {spare_.data()};
        const int strides[1] = {w * 4};
        sws_scale(scaler_, frame->data, frame->linesize, 0, h, planes, strides);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pixels_.swap(spare_);
            width_ = w, height_ = h;
            ++published_;
            ++publishedThisPass_;
        }
        if (published_ == 1) StartClockWhenTaken(PictureTime(frame));
        return true;
    }

    // The video's time runs from when its first picture is taken, so a game that stalls between
    // starting a video and drawing it (a first frame making its pipelines) still shows it from
    // the start.
    void StartClockWhenTaken(double pictureSeconds) {
        if (!paced_) return;
        while (!stop_ && !Taken()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        start_ = Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pictureSeconds));
    }
    bool Taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_ == published_;
    }

    // Sends a packet (null: drain) and publishes the pictures it gives; false to finish.
    bool Decode(const AVPacket* packet, AVFrame* frame) {
        if (avcodec_send_packet(decoder_, packet) < 0) return false;
        for (;;) {
            const int rc = avcodec_receive_frame(decoder_, frame);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0 || !Publish(frame) || stop_) return false;
        }
    }

    // At the end of the file: again from the start when looping and this pass showed something.
    bool Rewind() {
        if (!loop_ || publishedThisPass_ == 0) return false;
        if (av_seek_frame(input_, stream_, 0, AVSEEK_FLAG_BACKWARD) < 0) return false;
        avcodec_flush_buffers(decoder_);
        publishedThisPass_ = 0;
        start_ = Clock::now();
        return true;
    }

    void Play() {
        AVPacket* packet = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        start_ = Clock::now();
        while (!stop_) {
            const int rc = av_read_frame(input_, packet);
            if (rc == AVERROR_EOF) {
                if (!Decode(nullptr, frame) || !Rewind()) break;
                continue;
            }
            if (rc < 0) break;
            const bool ours = packet->stream_index == stream_;
            const bool ok = !ours || Decode(packet, frame);
            av_packet_unref(packet);
            if (!ok) break;
        }
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    void Run() {
        if (Open()) Play();
        sws_freeContext(scaler_);
        avcodec_free_context(&decoder_);
        avformat_close_input(&input_);
        finished_ = true;
    }

    const std::string path_;
    const bool loop_, paced_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> spare_;   // the decoding thread's own: the next picture is converted into it
    std::vector<uint8_t> pixels_;
    int width_ = 0, height_ = 0;
    uint64_t published_ = 0, taken_ = 0;
    std::atomic<bool> stop_{false}, finished_{false};
    // The thread's own.
    AVFormatContext* input_ = nullptr;
    AVCodecContext* decoder_ = nullptr;
    SwsContext* scaler_ = nullptr;
    int stream_ = -1;
    uint64_t publishedThisPass_ = 0;
    Clock::time_point start_;
};

} // namespace

std::unique_ptr<VideoPlayer> MakeVideoPlayer(const std::string& path, bool loop, bool paced) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) return nullptr;
    QuietFfmpegLog();
    return std::make_unique<FfmpegPlayer>(path, loop, paced);
}

} // namespace kx
