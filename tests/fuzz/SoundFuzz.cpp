// libFuzzer target: any bytes as a sound file, loaded decoded (a spoken line) and streamed (a
// looping handle) on the silent device and mixed offline. Every input must end in a sound that
// plays or one "Could not load sound" line, never a crash, a read out of bounds or a leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/AudioSystem.h"
#include "scene/Scene.h"

namespace {

struct Mixer {
    Mixer() {
        setenv("KX_AUDIO_NULL", "1", 1);
        folder = std::filesystem::temp_directory_path() / ("kx_sound_fuzz_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        audio.Init();
        audio.BeginRecording(true, 1e9, 0.0f, 0.0f);
    }
    ~Mixer() {
        audio.EndRecording();
        audio.Shutdown();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    kx::AudioSystem audio;
    kx::Scene scene;
    std::filesystem::path folder;
};

Mixer& TheMixer() {
    static Mixer mixer;
    return mixer;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TheMixer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Mixer& m = TheMixer();
    // The name's extension changes with the input, so the decoders also meet files whose name
    // lies about what they hold.
    static const char* const kExtensions[] = {"wav", "flac", "mp3", "ogg"};
    const std::string path = (m.folder / (std::string("input.") + kExtensions[size % 4])).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    const std::int32_t line = m.audio.PlayLine(path, 1.0f, entt::null, 0, 1.0f);
    m.audio.LineLength(line);
    const std::int32_t handle = m.audio.Play(path, 0);
    m.audio.SetVolume(handle, 1.0f);
    m.audio.StartSound(handle, false);
    std::vector<float> mix;
    m.audio.ReadRecording(mix, 4096);
    m.audio.StopLine(line);
    m.audio.StopAllSounds();
    m.audio.Update(m.scene, glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), 0.016f, nullptr);
    std::filesystem::remove(path);
    return 0;
}
