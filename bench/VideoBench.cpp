// The recorder and the player against the ffmpeg command on the same frames.
// Recorder/quillmoor feeds 600 frames of 1280 x 720 at 60 fps to the recorder and waits for its
// file; Recorder/ffmpeg is fed the same frames through a pipe and encodes them with libx264 at
// the recorder's bitrate (the budget: 1.2 x its wall time). Player/quillmoor decodes the
// recording unpaced, every picture converted to RGBA, while a consumer takes the newest as a
// screen would (frames_taken: how many it saw); Player/ffmpeg decodes the same file to raw RGBA
// into /dev/null (the budget: 1.2 x). The recorders report the frames their files hold, and
// ffprobe counts the file the players decode.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "devtools/VideoEncoder.h"
#include "devtools/VideoPlayer.h"

namespace fs = std::filesystem;
using namespace kx;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 60, kFrames = 600, kDistinct = 60;

// A moving gradient with a sliding bar: 60 distinct frames, shown in turn.
const std::vector<std::vector<uint8_t>>& Frames() {
    static const std::vector<std::vector<uint8_t>> frames = [] {
        std::vector<std::vector<uint8_t>> all(kDistinct, std::vector<uint8_t>(size_t(kWidth) * kHeight * 3));
        for (int f = 0; f < kDistinct; ++f)
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) {
                    uint8_t* p = &all[size_t(f)][(size_t(y) * kWidth + size_t(x)) * 3];
                    const bool bar = (x + f * 20) % 400 < 60;
                    p[0] = uint8_t((x + f * 4) * 255 / (kWidth + kDistinct * 4));
                    p[1] = uint8_t(y * 255 / kHeight);
                    p[2] = bar ? 250 : 40;
                }
        return all;
    }();
    return frames;
}

// The benchmark's scratch folder, removed at exit.
struct Scratch {
    fs::path path = fs::temp_directory_path() / ("kx_video_bench_" + std::to_string(getpid()));
    Scratch() { fs::create_directories(path); }
    ~Scratch() { fs::remove_all(path); }
};

fs::path Folder() {
    static const Scratch scratch;
    return scratch.path;
}

// Frames of the file as ffprobe counts them (-1 when it can't).
int ProbeFrames(const fs::path& file) {
    const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames -of csv=p=0 '" + file.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    int frames = -1;
    if (std::fscanf(pipe, "%d", &frames) != 1) frames = -1;
    ::pclose(pipe);
    return frames;
}

int RecordQuillmoor(const fs::path& file) {
    std::string error;
    auto encoder = MakeVideoEncoder(file.string(), kWidth, kHeight, kFps, &error, false);
    if (!encoder) return -1;
    for (int f = 0; f < kFrames; ++f) encoder->AddFrame(Frames()[size_t(f % kDistinct)].data(), kWidth, kHeight, true);
    encoder->Finish();
    while (!encoder->Done()) std::this_thread::yield();
    return encoder->Succeeded() ? encoder->FramesWritten() : -1;
}

void RecorderQuillmoor(benchmark::State& state) {
    Frames();
    const fs::path file = Folder() / "quillmoor.mp4";
    int written = 0;
    for (auto _ : state) written = RecordQuillmoor(file);
    state.counters["frames"] = written;
}
BENCHMARK(RecorderQuillmoor)->Name("Recorder/quillmoor")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void RecorderFfmpeg(benchmark::State& state) {
    Frames();
    const fs::path file = Folder() / "ffmpeg.mp4";
    const std::string command = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgb24 -s " + std::to_string(kWidth) +
                                "x" + std::to_string(kHeight) + " -r " + std::to_string(kFps) +
                                " -i - -c:v libx264 -preset veryfast -b:v " +
                                std::to_string(VideoBitrate(kWidth, kHeight, kFps)) + " '" + file.string() + "'";
    for (auto _ : state) {
        std::FILE* pipe = ::popen(command.c_str(), "w");
        if (!pipe) {
            state.SkipWithError("ffmpeg doesn't start");
            return;
        }
        for (int f = 0; f < kFrames; ++f) std::fwrite(Frames()[size_t(f % kDistinct)].data(), 1, Frames()[0].size(), pipe);
        if (::pclose(pipe) != 0) {
            state.SkipWithError("ffmpeg failed (is it installed?)");
            return;
        }
    }
    state.counters["frames"] = ProbeFrames(file);
}
BENCHMARK(RecorderFfmpeg)->Name("Recorder/ffmpeg")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The recorder's file, made once for both players.
const fs::path& Recording() {
    static const fs::path file = [] {
        const fs::path f = Folder() / "played.mp4";
        RecordQuillmoor(f);
        return f;
    }();
    return file;
}

void PlayerQuillmoor(benchmark::State& state) {
    const fs::path& file = Recording();
    int frames = 0;
    for (auto _ : state) {
        auto player = MakeVideoPlayer(file.string(), false, false);
        frames = 0;
        std::vector<uint8_t> pixels;
        int w = 0, h = 0;
        while (player) {
            const bool finished = player->Finished();
            if (player->NewFrame(pixels, w, h)) ++frames;
            else if (finished) break;
            else std::this_thread::yield();
        }
        benchmark::DoNotOptimize(pixels.data());
    }
    state.counters["frames_taken"] = frames;
    state.counters["frames"] = ProbeFrames(file);
}
BENCHMARK(PlayerQuillmoor)->Name("Player/quillmoor")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void PlayerFfmpeg(benchmark::State& state) {
    const fs::path& file = Recording();
    const std::string command = "ffmpeg -loglevel error -y -i '" + file.string() + "' -f rawvideo -pix_fmt rgba /dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed (is it installed?)");
            return;
        }
    state.counters["frames"] = ProbeFrames(file);
}
BENCHMARK(PlayerFfmpeg)->Name("Player/ffmpeg")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
