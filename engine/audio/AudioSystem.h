#pragma once
// The sound system: mixer, buses, sounds and reverb. No device is opened until the run
// starts one.
#include <memory>
#include <string>

namespace kx {

struct AudioSettings {
    float master = 1.0f;
    float music = 1.0f;
    float effects = 1.0f;
    float voice = 1.0f;
    float ambience = 1.0f;
    float interface = 1.0f;
    std::string output_device;   // empty: the system default
};

class AudioSystem {
public:
    struct Impl;

    AudioSystem();
    // Runs the shutdown step, then frees the private state.
    ~AudioSystem();
    AudioSystem(const AudioSystem&) = delete;
    AudioSystem& operator=(const AudioSystem&) = delete;

    void Shutdown();
    bool DeviceOpen() const;

    AudioSettings settings;

    Impl* impl() { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace kx
