#pragma once
// ALSA's file plugin as the sound card of an end-to-end run: the run's own ~/.asoundrc makes it
// the default output, writing raw samples into a pipe that PacedSink drains at the pace of a
// real card; and measures of what it received (interleaved stereo float at 48 kHz).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace e2e {

// ALSA's default output for a run whose HOME is `home` is the file plugin writing to `output`.
inline void SoundCardWritingTo(const std::filesystem::path& home, const std::filesystem::path& output) {
    std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \""
                                      << output.string() << "\"\n  format \"raw\"\n}\n";
}

// Drains a FIFO at about 48,000 stereo float frames a second, as a sound card takes them.
class PacedSink {
public:
    explicit PacedSink(const std::filesystem::path& path) {
        ::mkfifo(path.c_str(), 0600);
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        thread_ = std::thread([this] { Drain(); });
    }
    ~PacedSink() { Stop(); }
    // Everything read, as interleaved stereo floats.
    std::vector<float> Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        std::vector<float> samples(bytes_.size() / sizeof(float));
        std::memcpy(samples.data(), bytes_.data(), samples.size() * sizeof(float));
        return samples;
    }
    bool Opened() const { return fd_ >= 0; }

private:
    void Drain() {
        using Clock = std::chrono::steady_clock;
        std::optional<Clock::time_point> first;
        char chunk[16384];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {  // no writer now (the device may open and close more than once)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            bytes_.insert(bytes_.end(), chunk, chunk + n);
            if (!first) first = Clock::now();
            auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - *first).count(); };
            while (!stop_ && double(bytes_.size()) > (seconds() + 0.1) * 384000.0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<char> bytes_;
    std::thread thread_;
};

// The first frame whose left sample stands above `threshold`, or the end.
inline std::size_t FirstSound(const std::vector<float>& s, float threshold) {
    for (std::size_t f = 0; 2 * f < s.size(); ++f)
        if (std::fabs(s[2 * f]) > threshold) return f;
    return s.size() / 2;
}

inline double Rms(const std::vector<float>& s, std::size_t first, std::size_t count, int channel) {
    double sum = 0.0;
    for (std::size_t i = first; i < first + count; ++i) sum += double(s[2 * i + channel]) * s[2 * i + channel];
    return std::sqrt(sum / double(count));
}

inline double Frequency(const std::vector<float>& s, std::size_t first, std::size_t count, int channel) {
    int crossings = 0;
    for (std::size_t i = first + 1; i < first + count; ++i)
        if (s[2 * (i - 1) + channel] < 0.0f && s[2 * i + channel] >= 0.0f) ++crossings;
    return crossings * 48000.0 / double(count);
}

} // namespace e2e
