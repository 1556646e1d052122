#pragma once
// The KXREPLAY file: little-endian, no padding. A header ("KXREPLAY", version 1, the interface
// event size 28, the level count), then each level (path, game state, seed, start game time,
// frames) and in each every frame (time, 64 bytes of key bits, a byte of mouse-button bits, the
// cursor and its movement, the pad, the interface events, the world hash, the notes). Strings
// are a uint32 byte count and the bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kx {

struct Replay;
struct ReplayFrame;
struct ReplayLevel;

inline constexpr uint32_t kReplayVersion = 1;
inline constexpr uint32_t kReplayEventSize = 28;
inline constexpr size_t kReplayHeaderSize = 20;       // with the level count
inline constexpr size_t kReplayFrameFixedSize = 138;  // time .. the event byte count
inline constexpr size_t kReplayFrameSmallestSize = kReplayFrameFixedSize + 8 + 4;
inline constexpr size_t kReplayLevelSmallestSize = 4 + 4 + 4 + 4 + 4;
inline constexpr size_t kReplayNoteSmallestSize = 4 + 4;

// The whole file of these levels, in memory.
std::vector<uint8_t> EncodeReplay(const std::vector<ReplayLevel>& levels);
// Writes the replay's levels to its path: a ".new" file beside it, renamed over it, so a failed
// write leaves the old file. True when every byte was written and the rename went through.
bool WriteReplayFile(const Replay& replay);
// Reads a replay file; on success its levels replace the replay's, on failure (logged: "no
// file", "isn't a replay this build can play", "is cut short or empty") they stay as they were.
bool ReadReplayFile(Replay& replay, const std::string& path);

// Reads a file's bytes after its header with a cursor and an ok flag: a read that doesn't fit
// clears the flag and gives zero (or an empty string), and every read after that fails too.
class ReplayReader {
public:
    ReplayReader(const uint8_t* data, size_t size, size_t start) : data_(data), size_(size), at_(start) {}
    // A little-endian number of the file; 0 (and the flag cleared) past its end.
    uint8_t ReadU8() { return Read<uint8_t>(); }
    uint32_t ReadU32() { return Read<uint32_t>(); }
    int32_t ReadI32() { return static_cast<int32_t>(ReadU32()); }
    uint64_t ReadU64() { return Read<uint64_t>(); }
    float ReadF32() { return Read<float>(); }
    double ReadF64() { return Read<double>(); }
    std::string ReadString();
    // Copies n bytes out (nothing, and the flag cleared, when they don't fit).
    bool ReadBytes(void* out, size_t n) {
        if (!Fits(n)) return false;
        if (n) std::memcpy(out, data_ + at_, n);
        at_ += n;
        return true;
    }
    // A count of records each at least `smallest` bytes long: more than the bytes left can hold
    // is a cut-short file (the flag clears and 0 comes back), checked before anything is reserved.
    uint32_t ReadCount(size_t smallest);
    size_t Left() const { return ok_ ? size_ - at_ : 0; }
    bool Ok() const { return ok_; }

private:
    template <class T> T Read() {
        T v{};
        ReadBytes(&v, sizeof v);
        return v;
    }
    bool Fits(size_t n) {
        if (ok_ && n <= size_ - at_) return true;
        ok_ = false;
        return false;
    }
    const uint8_t* data_;
    size_t size_;
    size_t at_;
    bool ok_ = true;
};

// Reads the levels after the header; false when the file is cut short.
bool DecodeReplayLevels(ReplayReader& reader, std::vector<ReplayLevel>& levels);

} // namespace kx
