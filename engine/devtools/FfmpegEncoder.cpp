// The recorder over FFmpeg: libx264 through libavcodec for the picture, FFmpeg's AAC encoder for
// the sound, the container named by the path's extension.
#include "devtools/VideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <filesystem>
#include <future>
#include <optional>
#include <mutex>
#include <thread>

#include "base/Log.h"

namespace fs = std::filesystem;

namespace kx {

// A fifth of a bit per pixel, held between 0.5 and 50 Mbit/s: 1920x1080 at 30 gives 12,441,600,
// while 320x240 at 30 gives 460,800 and is raised to 500,000. Working in double keeps the product
// from overflowing int.
int64_t VideoBitrate(int width, int height, int fps) {
    const double rate = double(width) * double(height) * double(fps) * 0.2;
    return int64_t(std::clamp(rate, 500000.0, 50000000.0));
}

// Clamping first keeps the cast in range. The scale is 32767 both ways, so -1 gives -32767, and
// 0.5 gives 16383.5, which rounds to 16384.
int16_t SampleToInt16(float sample) {
    const float v = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    return int16_t(std::nearbyint(v));  // the default rounding: halves to even
}

// Bilinear scaling to a top-down BGRA picture with full alpha. Both sizes must be at least 1, and
// the source rows must be packed without padding.
void ResampleToBgra(const uint8_t* rgb, int srcWidth, int srcHeight, bool topDown, uint8_t* bgra, int width,
                    int height) {
    for (int i = 0; i < height; ++i) {
        // The half-pixel shifts line up pixel centres. Going from 4 rows to 2, output row 0 reads
        // at 0.5, midway between rows 0 and 1. Going from 2 to 4, it would read at -0.25 and is
        // clamped to 0.
        const float y = std::clamp((float(i) + 0.5f) * float(srcHeight) / float(height) - 0.5f, 0.0f, float(srcHeight - 1));
        const int y0 = int(y), y1 = std::min(y0 + 1, srcHeight - 1);
        const float fy = y - float(y0);
        // Row numbers count from the top of the picture, so for a bottom-up source they are turned
        // round here: of 4 rows, y0 = 0 is stored row 3.
        const uint8_t* r0 = rgb + size_t(topDown ? y0 : srcHeight - 1 - y0) * size_t(srcWidth) * 3;
        const uint8_t* r1 = rgb + size_t(topDown ? y1 : srcHeight - 1 - y1) * size_t(srcWidth) * 3;
        uint8_t* out = bgra + size_t(i) * size_t(width) * 4;
        for (int j = 0; j < width; ++j) {
            const float x = std::clamp((float(j) + 0.5f) * float(srcWidth) / float(width) - 0.5f, 0.0f, float(srcWidth - 1));
            const int x0 = int(x), x1 = std::min(x0 + 1, srcWidth - 1);
            const float fx = x - float(x0);
            uint8_t value[3];
            for (int c = 0; c < 3; ++c) {
                const float top = float(r0[x0 * 3 + c]) + (float(r0[x1 * 3 + c]) - float(r0[x0 * 3 + c])) * fx;
                const float bottom = float(r1[x0 * 3 + c]) + (float(r1[x1 * 3 + c]) - float(r1[x0 * 3 + c])) * fx;
                // Adding 0.5 makes the cast round to nearest instead of cutting off.
                value[c] = uint8_t(std::clamp(top + (bottom - top) * fy + 0.5f, 0.0f, 255.0f));
            }
            out[j * 4 + 0] = value[2], out[j * 4 + 1] = value[1], out[j * 4 + 2] = value[0], out[j * 4 + 3] = 255;
        }
    }
}

namespace {

// FFmpeg hands a custom callback messages of all levels, so the level has to be tested here. It
// may be called from FFmpeg's own threads, hence nothing but locals.
void FfmpegToLog(void* object, int level, const char* format, va_list args) {
    if (level > av_log_get_level()) return;
    char line[1024];
    int prefix = 1;
    av_log_format_line(object, level, format, args, line, sizeof line, &prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) Log(LogLevel::Warn, "FFmpeg: %s", text.c_str());
}

std::string FfmpegError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Bounds the memory held by raw pictures: six of 1920x1080 in RGB come to about 37 MB. AddFrame
// waits when the queue is this long.
constexpr size_t kMaxWaitingFrames = 6;
// Samples aren't resampled anywhere here, so AddAudio has to be given sound at this rate.
constexpr int kSoundRate = 48000;

struct QueuedFrame {
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    bool topDown = true;
};

// The caller's side only queues copies under the mutex. One worker thread opens the file, encodes
// and closes it, so the FFmpeg objects need no lock. Calls go in the order Start, any number of
// AddFrame and AddAudio, then Finish, after which Done tells when the file is settled.
class FfmpegEncoder final : public VideoEncoder {
public:
    FfmpegEncoder(std::string path, int width, int height, int fps, bool withSound)
        : path_(std::move(path)), part_(path_ + ".part"), width_(width), height_(height), fps_(fps),
          withSound_(withSound) {}

    // Waits until the worker has encoded what is still queued and closed the file, so destruction
    // can take a while. After a failed Start the thread is already joined.
    ~FfmpegEncoder() override {
        Finish();
        if (worker_.joinable()) worker_.join();
    }

    // Blocks until the worker has opened the file or given up. An empty string from the promise
    // means success; on failure the worker is on its way out and is joined here.
    bool Start(std::string& error) {
        std::promise<std::string> started;
        std::future<std::string> result = started.get_future();
        worker_ = std::thread([this, &started] { Run(started); });
        error = result.get();
        if (error.empty()) return true;
        worker_.join();
        return false;
    }

    void AddFrame(const uint8_t* rgb, int width, int height, bool topDown) override {
        if (width <= 0 || height <= 0) return;
        // Copied before the lock is taken, so the caller can reuse its buffer and the worker isn't
        // held up by the copy.
        QueuedFrame frame{std::vector<uint8_t>(rgb, rgb + size_t(width) * size_t(height) * 3), width, height, topDown};
        std::unique_lock<std::mutex> lock(mutex_);
        // Holds the caller back while the encoder is behind, instead of dropping frames. Finish
        // also ends the wait, and the frame is then dropped.
        wake_.wait(lock, [&] { return stop_ || frames_.size() < kMaxWaitingFrames; });
        if (stop_) return;
        frames_.push_back(std::move(frame));
        // One condition variable serves both the worker waiting for work and callers waiting for
        // room, so notify_one could wake the wrong side.
        wake_.notify_all();
    }

    // Takes interleaved stereo: 480 frames are 960 samples. Unlike AddFrame it doesn't wait for
    // room in the queue.
    void AddAudio(const float* samples, int frames) override {
        if (!withSound_ || frames <= 0) return;
        std::vector<int16_t> block(size_t(frames) * 2);
        for (size_t i = 0; i < block.size(); ++i) block[i] = SampleToInt16(samples[i]);
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) return;
        sound_.push_back(std::move(block));
        wake_.notify_all();
    }

    // Only raises the flag and returns. The worker still empties both queues before it closes the
    // file. Calling it again does no harm.
    void Finish() override {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    bool Done() const override { return done_.load(); }
    bool Succeeded() const override { return succeeded_.load(); }
    int FramesWritten() const override { return framesWritten_.load(); }
    std::string Error() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    // ---- setting up
    int OpenOutput() {
        // Guessed from the final path, since the ".part" at the end of the working name would hide
        // the extension.
        const AVOutputFormat* format = av_guess_format(nullptr, path_.c_str(), nullptr);
        if (!format) return AVERROR_MUXER_NOT_FOUND;
        int rc = avformat_alloc_output_context2(&output_, format, nullptr, part_.c_str());
        return rc < 0 ? rc : 0;
    }

    int OpenVideo() {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec) return AVERROR_ENCODER_NOT_FOUND;
        video_ = avcodec_alloc_context3(codec);
        video_->width = width_, video_->height = height_;
        // One tick per frame, so a pts is simply a frame number: at 30 fps, 45 means 1.5 seconds.
        video_->time_base = AVRational{1, fps_};
        video_->framerate = AVRational{fps_, 1};
        video_->sample_aspect_ratio = AVRational{1, 1};
        video_->pix_fmt = AV_PIX_FMT_YUV420P;
        video_->bit_rate = VideoBitrate(width_, height_, fps_);
        av_opt_set(video_->priv_data, "preset", "veryfast", 0);
        video_->thread_count = 0;   // x264's own choice of threads, as the ffmpeg command makes it
        // Has to be set before avcodec_open2: such containers keep the codec headers in the file's
        // header and not in the packets.
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        int rc = avcodec_open2(video_, codec, nullptr);
        if (rc < 0) return rc;
        videoStream_ = avformat_new_stream(output_, nullptr);
        if (!videoStream_) return AVERROR(ENOMEM);
        videoStream_->time_base = video_->time_base;
        videoStream_->sample_aspect_ratio = video_->sample_aspect_ratio;
        // Copied after opening, because the encoder fills in its header data only then.
        rc = avcodec_parameters_from_context(videoStream_->codecpar, video_);
        if (rc < 0) return rc;
        picture_ = av_frame_alloc();
        picture_->format = AV_PIX_FMT_YUV420P, picture_->width = width_, picture_->height = height_;
        rc = av_frame_get_buffer(picture_, 0);
        scaler_ = sws_getContext(width_, height_, AV_PIX_FMT_BGRA, width_, height_, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                                 nullptr, nullptr, nullptr);
        rgbScaler_ = sws_getContext(width_, height_, AV_PIX_FMT_RGB24, width_, height_, AV_PIX_FMT_YUV420P,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
        bgra_.resize(size_t(width_) * size_t(height_) * 4);
        // Only the BGRA scaler is required. Without the RGB one, ConvertFrame takes the route
        // through ResampleToBgra for frames of any size.
        return rc < 0 ? rc : (scaler_ ? 0 : AVERROR(EINVAL));
    }

    // The sound track; false (and no sound) when any part of it can't be set up.
    bool OpenSound() {
        const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!codec) return false;
        sound_ctx_ = avcodec_alloc_context3(codec);
        sound_ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        sound_ctx_->sample_rate = kSoundRate;
        av_channel_layout_default(&sound_ctx_->ch_layout, 2);
        sound_ctx_->bit_rate = 192000;
        sound_ctx_->time_base = AVRational{1, kSoundRate};
        if (output_->oformat->flags & AVFMT_GLOBALHEADER) sound_ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(sound_ctx_, codec, nullptr) < 0) return false;
        soundStream_ = avformat_new_stream(output_, nullptr);
        if (!soundStream_) return false;
        soundStream_->time_base = sound_ctx_->time_base;
        if (avcodec_parameters_from_context(soundStream_->codecpar, sound_ctx_) < 0) return false;
        // The frame size is known only once the encoder is open. It is just the starting capacity;
        // the FIFO grows when more is written.
        fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 2, sound_ctx_->frame_size);
        return fifo_ != nullptr;
    }

    int OpenFile() {
        int rc = OpenOutput();
        if (rc == 0) rc = OpenVideo();
        if (rc != 0) return rc;
        // Failing sound doesn't stop the recording, which goes on with the picture alone. The
        // streams have to be added before the header is written below.
        if (withSound_ && !OpenSound()) withSound_ = false, DropSoundSetup();
        if (!(output_->oformat->flags & AVFMT_NOFILE)) {
            rc = avio_open(&output_->pb, ("file:" + part_).c_str(), AVIO_FLAG_WRITE);  // never another protocol
            if (rc < 0) return rc;
        }
        return avformat_write_header(output_, nullptr);
    }

    void DropSoundSetup() {
        avcodec_free_context(&sound_ctx_);
        if (fifo_) av_audio_fifo_free(fifo_), fifo_ = nullptr;
        // A stream already added stays without packets; the muxer writes it as an empty track.
    }

    // ---- writing
    // Sends a frame (null: flush) and writes the packets it gives; false on a failure.
    bool Encode(AVCodecContext* codec, AVStream* stream, AVFrame* frame) {
        if (avcodec_send_frame(codec, frame) < 0) return false;
        AVPacket* packet = av_packet_alloc();
        bool ok = true;
        // An encoder may hold frames back, so one frame in can give no packet or several. EAGAIN
        // means it wants more input, EOF that the flush is complete.
        for (;;) {
            const int rc = avcodec_receive_packet(codec, packet);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
            if (rc < 0) { ok = false; break; }
            // The muxer may choose its own time base when the header is written. With 1/15360 in
            // the stream, frame 1 at 1/30 becomes 512.
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // This call takes over the packet's data and leaves the packet blank, so it can be
            // used again in the next turn.
            if (av_interleaved_write_frame(output_, packet) < 0) ok = false;
        }
        av_packet_free(&packet);
        return ok;
    }

    // Whole 1,024-sample frames from the FIFO (with `pad`, the last one filled up with silence).
    bool WriteSoundFrames(bool pad) {
        const int size = sound_ctx_->frame_size;
        while (av_audio_fifo_size(fifo_) >= size || (pad && av_audio_fifo_size(fifo_) > 0)) {
            AVFrame* frame = av_frame_alloc();
            frame->nb_samples = size, frame->format = AV_SAMPLE_FMT_FLTP, frame->sample_rate = kSoundRate;
            av_channel_layout_copy(&frame->ch_layout, &sound_ctx_->ch_layout);
            bool ok = av_frame_get_buffer(frame, 0) >= 0;
            if (ok) {
                // Silence goes in before the read, because the read may fill only the start of the
                // frame.
                av_samples_set_silence(frame->data, 0, size, 2, AV_SAMPLE_FMT_FLTP);
                av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame->data), size);
                // Counted in samples per channel, which fits the encoder's time base of 1/48000.
                frame->pts = soundFrames_;
                ok = Encode(sound_ctx_, soundStream_, frame);
            }
            av_frame_free(&frame);
            if (!ok) return false;
            soundFrames_ += size;
        }
        return true;
    }

    // Splits the interleaved blocks into the two float planes the encoder takes; 16384 becomes
    // 0.5. A failure turns off the sound alone, and the remaining blocks are dropped.
    void WriteSound(std::deque<std::vector<int16_t>>& blocks) {
        for (const std::vector<int16_t>& block : blocks) {
            if (!withSound_ || videoFailed_) return;
            const int frames = int(block.size() / 2);
            std::vector<float> left(static_cast<size_t>(frames)), right(static_cast<size_t>(frames));
            for (int i = 0; i < frames; ++i) left[size_t(i)] = block[size_t(i) * 2] / 32768.0f, right[size_t(i)] = block[size_t(i) * 2 + 1] / 32768.0f;
            void* planes[2] = {left.data(), right.data()};
            if (av_audio_fifo_write(fifo_, planes, frames) < frames || !WriteSoundFrames(false)) withSound_ = false;
        }
    }

    // The frame into the encoder's picture: a frame of the recording's own size goes straight
    // from RGB (a bottom-up one read with a negative stride), any other is scaled first.
    void ConvertFrame(const QueuedFrame& frame) {
        if (frame.width == width_ && frame.height == height_ && rgbScaler_) {
            const int row = width_ * 3;
            // For a bottom-up frame this points at the start of the last stored row, which is the
            // top of the picture; the negative stride then walks back through the buffer.
            const uint8_t* first = frame.topDown ? frame.rgb.data() : frame.rgb.data() + size_t(height_ - 1) * size_t(row);
            const uint8_t* planes[1] = {first};
            const int strides[1] = {frame.topDown ? row : -row};
            sws_scale(rgbScaler_, planes, strides, 0, height_, picture_->data, picture_->linesize);
            return;
        }
        ResampleToBgra(frame.rgb.data(), frame.width, frame.height, frame.topDown, bgra_.data(), width_, height_);
        const uint8_t* planes[1] = {bgra_.data()};
        const int strides[1] = {width_ * 4};
        sws_scale(scaler_, planes, strides, 0, height_, picture_->data, picture_->linesize);
    }

    // After a failure frames are still taken and thrown away, so the queue keeps emptying and
    // AddFrame doesn't stay blocked.
    void WriteVideo(const QueuedFrame& frame) {
        if (videoFailed_) return;
        // The encoder may still hold a reference to the last picture's buffer. This gives a fresh
        // one in that case, so the frame it holds isn't overwritten.
        if (av_frame_make_writable(picture_) < 0) { videoFailed_ = true; return; }
        ConvertFrame(frame);
        // The count of written frames is also the timestamp: each frame lasts 1/fps, whenever it
        // arrived.
        picture_->pts = framesWritten_.load();
        if (Encode(video_, videoStream_, picture_)) ++framesWritten_;
        else videoFailed_ = true;
    }

    // ---- the worker
    void Run(std::promise<std::string>& started) {
        const int rc = OpenFile();
        if (rc != 0) {
            // Closed before the remove, since Windows doesn't delete a file that is still open in
            // this way.
            Close(false);
            std::error_code ec;
            fs::remove(part_, ec);
            started.set_value("FFmpeg couldn't start an H.264 MP4 (" + FfmpegError(rc) + ")");
            return;
        }
        started.set_value(std::string());
        for (;;) {
            std::deque<std::vector<int16_t>> sound;
            std::optional<QueuedFrame> frame;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !frames_.empty() || !sound_.empty(); });
                // With both queues empty the wait can only have ended through stop_, so work
                // queued before Finish isn't lost.
                if (frames_.empty() && sound_.empty()) break;
                // Takes all waiting sound but only one frame per turn. The encoding happens after
                // the lock is released, so callers can queue meanwhile.
                sound.swap(sound_);
                if (!frames_.empty()) frame = std::move(frames_.front()), frames_.pop_front();
                wake_.notify_all();
            }
            WriteSound(sound);
            if (frame) WriteVideo(*frame);
        }
        FinishFile();
    }

    // Flushes the encoders and writes the trailer; true when the file was finished.
    bool Close(bool flush) {
        bool finished = false;
        if (flush) {
            // The padded rest of the sound goes out before its encoder is flushed, and both
            // encoders are drained before the trailer, which must come last. A sound failure here
            // doesn't spoil the file.
            if (withSound_ && !videoFailed_) withSound_ = WriteSoundFrames(true) && Encode(sound_ctx_, soundStream_, nullptr);
            if (!videoFailed_ && !Encode(video_, videoStream_, nullptr)) videoFailed_ = true;
            finished = av_write_trailer(output_) >= 0;
        }
        // Closing can still fail while buffered data is written out, so its result counts. It
        // stands left of the && so that it runs even when finished is already false.
        if (output_ && output_->pb && !(output_->oformat->flags & AVFMT_NOFILE))
            finished = avio_closep(&output_->pb) >= 0 && finished;
        avcodec_free_context(&video_);
        avcodec_free_context(&sound_ctx_);
        if (fifo_) av_audio_fifo_free(fifo_), fifo_ = nullptr;
        av_frame_free(&picture_);
        sws_freeContext(scaler_), scaler_ = nullptr;
        sws_freeContext(rgbScaler_), rgbScaler_ = nullptr;
        avformat_free_context(output_), output_ = nullptr;
        return finished;
    }

    void FinishFile() {
        const bool good = !videoFailed_ && framesWritten_.load() > 0;
        // videoFailed_ is tested again after Close, because flushing the video encoder can set it.
        bool finished = Close(good) && !videoFailed_;
        std::error_code ec;
        if (good && finished) {
            // The final name appears only once the file is complete and closed.
            fs::rename(part_, path_, ec);
            finished = !ec;
        }
        if (!(good && finished)) fs::remove(part_, ec);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!good) error_ = framesWritten_.load() == 0 ? "no frames" : "a frame couldn't be encoded";
            else if (!finished) error_ = "the file couldn't be finished";
        }
        succeeded_ = good && finished;
        // Set last, so a caller who sees Done() as true also gets the final Succeeded() and
        // Error().
        done_ = true;
    }

    // part_ is built from path_ in the constructor, so path_ must stay declared first.
    const std::string path_, part_;
    const int width_, height_, fps_;
    std::thread worker_;
    // Guards the two queues, stop_ and error_; mutable so that the const Error() can lock it.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QueuedFrame> frames_;
    std::deque<std::vector<int16_t>> sound_;
    // Atomic because AddAudio reads it without the lock while the worker may be turning the sound
    // off.
    std::atomic<bool> withSound_;
    bool stop_ = false;
    std::atomic<bool> done_{false}, succeeded_{false};
    std::atomic<int> framesWritten_{0};
    std::string error_;
    // The worker's own.
    AVFormatContext* output_ = nullptr;
    AVCodecContext* video_ = nullptr;
    AVCodecContext* sound_ctx_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* soundStream_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    AVFrame* picture_ = nullptr;
    SwsContext* scaler_ = nullptr;
    SwsContext* rgbScaler_ = nullptr;   // a frame of the recording's own size
    std::vector<uint8_t> bgra_;
    int64_t soundFrames_ = 0;
    bool videoFailed_ = false;
};

} // namespace

// The level and callback are settings of the whole process, so they are made once, however many
// encoders are created.
void QuietFfmpegLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(FfmpegToLog);
    });
}

// Returns only after the file has been opened, or null with the reason in error, which may itself
// be null.
std::unique_ptr<VideoEncoder> MakeVideoEncoder(const std::string& path, int width, int height, int fps,
                                               std::string* error, bool withSound) {
    QuietFfmpegLog();
    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    // The error code isn't looked at here: if the folder is missing, opening the file fails and
    // Start reports it.
    if (!parent.empty()) fs::create_directories(parent, ec);
    auto encoder = std::make_unique<FfmpegEncoder>(path, width, height, fps, withSound);
    std::string why;
    if (!encoder->Start(why)) {
        if (error) *error = why;
        return nullptr;
    }
    return encoder;
}

} // namespace kx
