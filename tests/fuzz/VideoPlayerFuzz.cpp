// libFuzzer target: any bytes as a video file (seeded with recordings the recorder wrote). The
// player, unpaced, must come to its end by itself, whatever the damage; every picture it gives is
// whole and no larger than the player takes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "devtools/VideoPlayer.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path path = fs::temp_directory_path() / ("kx_video_fuzz_" + std::to_string(getpid()) + ".mp4");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), std::streamsize(size));
    // Not looping: a whole recording ends too (a looping one never would).
    auto player = kx::MakeVideoPlayer(path.string(), false, false);
    if (!player) std::abort();  // the file exists
    std::vector<uint8_t> pixels;
    int w = 0, h = 0;
    for (;;) {
        const bool finished = player->Finished();
        if (player->NewFrame(pixels, w, h) &&
            (w <= 0 || h <= 0 || w > kx::kMaxVideoSide || h > kx::kMaxVideoSide || pixels.size() != size_t(w) * size_t(h) * 4))
            std::abort();
        if (finished) break;
        std::this_thread::yield();
    }
    return 0;
}
