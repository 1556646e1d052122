#pragma once
// The H.264 video encoder of a recording; made when a recording starts.
#include <cstdint>
#include <set>
#include <string>

namespace kx {

class MfEncoder {
public:
    MfEncoder() = default;
    // Finishes the recording's worker.
    ~MfEncoder() { Finish(); }
    MfEncoder(const MfEncoder&) = delete;
    MfEncoder& operator=(const MfEncoder&) = delete;

    void Finish() { open_ = false; }
    bool Open() const { return open_; }

    std::string path;
    uint64_t frames_sent = 0;
    uint64_t frames_written = 0;
    std::set<uint64_t> pending_frames;

private:
    bool open_ = false;
};

} // namespace kx
