/*
 * Turns recorded levels into one block of bytes and back. Encoding works out the exact size of the
 * block first, then a bare write cursor fills it. Decoding goes through ReplayReader, whose ok
 * flag, once cleared, carries a failure from a single field up to the caller. The write and read
 * functions mirror each other field by field, so a change to one side needs the same change on the
 * other and in the size constants. Loading checks the header first, decodes into a separate list
 * and hands it over only when the decode succeeded.
 */
#include "scene/ReplayFile.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/Files.h"
#include "base/Log.h"
#include "scene/Replay.h"

namespace kx {

namespace {

constexpr char kMagic[8] = {'K', 'X', 'R', 'E', 'P', 'L', 'A', 'Y'};

// Writes little-endian values into storage sized beforehand (the engine's targets are
// little-endian; values are copied as they lie in memory).
class ReplayWriter {
public:
    // The cursor neither owns the storage nor knows its end, so what is put must add up to what
    // FileSize counted.
    explicit ReplayWriter(uint8_t* out) : at_(out) {}
    template <typename T> void Put(T value) { PutBytes(&value, sizeof value); }
    void PutBytes(const void* p, size_t n) {
        // An empty string or vector may give a null pointer, which memcpy doesn't allow even for
        // zero bytes.
        if (n) std::memcpy(at_, p, n);
        at_ += n;
    }
    void PutString(const std::string& s) {
        Put(static_cast<uint32_t>(s.size()));
        PutBytes(s.data(), s.size());
    }

private:
    uint8_t* at_;
};

// Key k is bit k mod 8 of byte k div 8; a byte that isn't zero gives a set bit. Eight bytes at a
// time: the top bit of each byte that isn't zero, gathered into one byte.
template <size_t N> void PackBits(const std::array<uint8_t, N>& held, uint8_t* bits) {
    static_assert(N % 8 == 0, "whole bytes of bits");
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kTops = 0x8080808080808080ull;
    for (size_t i = 0; i < N / 8; ++i) {
        uint64_t eight;
        std::memcpy(&eight, held.data() + i * 8, 8);
        // Adding 0x7F to the low seven bits carries into the top bit unless they are all zero; the
        // OR brings in a top bit that was already set. 0x01 gives 0x80, 0x80 gives 0xFF and 0x00
        // gives 0x7F, whose top bit is clear. A byte's sum is at most 0xFE, so nothing spills into
        // its neighbour.
        const uint64_t nonzero = (((eight & kLow7) + kLow7) | eight) & kTops;
        // The multiplier adds copies shifted by multiples of 7, and one of them takes the top bit
        // of byte k to bit 56 + k. For byte 2 that is bit 23 shifted by 35 to bit 58, which is bit
        // 2 after the final shift. No two copies land on the same bit, so no carry disturbs the
        // result.
        bits[i] = static_cast<uint8_t>((nonzero * 0x0002040810204081ull) >> 56);
    }
}

// Each byte of bits as the eight bytes (0 or 1) it stands for.
struct BitBytes {
    uint64_t bytes[256];
    constexpr BitBytes() : bytes() {
        // For b = 5 (bits 0 and 2) the entry is 0x10001, which lies in little-endian memory as 1,
        // 0, 1 and five zeros.
        for (int b = 0; b < 256; ++b)
            for (int k = 0; k < 8; ++k)
                if (b & (1 << k)) bytes[b] |= uint64_t{1} << (8 * k);
    }
};
constexpr BitBytes kBitBytes;

template <size_t N> void UnpackBits(const uint8_t* bits, std::array<uint8_t, N>& held) {
    for (size_t i = 0; i < (N + 7) / 8; ++i) {
        const uint64_t eight = kBitBytes.bytes[bits[i]];
        // The last copy is cut to what the array still holds: with N = 12 the second one writes 4
        // bytes. A key held with a value other than 1 comes back as 1.
        std::memcpy(held.data() + i * 8, &eight, std::min<size_t>(8, N - i * 8));
    }
}

size_t FrameSize(const ReplayFrame& f) {
    // The smallest size already counts the length fields, so only the contents are added. A frame
    // with 28 event bytes and one note of 1 + 2 characters takes 150 + 28 + 8 + 3 = 189 bytes.
    size_t size = kReplayFrameSmallestSize + f.events.size();
    for (const auto& [name, text] : f.notes) size += kReplayNoteSmallestSize + name.size() + text.size();
    return size;
}

// Must count exactly what EncodeReplay puts: too little and the writer runs past the vector, too
// much and zero bytes trail the file.
size_t FileSize(const std::vector<ReplayLevel>& levels) {
    size_t size = kReplayHeaderSize;
    for (const ReplayLevel& level : levels) {
        size += kReplayLevelSmallestSize + level.level_path.size() + level.game_state.size();
        for (const ReplayFrame& f : level.frames) size += FrameSize(f);
    }
    return size;
}

void WriteFrame(ReplayWriter& w, const ReplayFrame& f) {
    // Put stores a value at the width of its own type, so changing a field's type in ReplayFrame
    // also changes the file format.
    w.Put(f.time);
    uint8_t keys[kWindowKeyCount / 8] = {};
    PackBits(f.input.keys, keys);
    w.PutBytes(keys, sizeof keys);
    uint8_t buttons = 0;
    // One byte is all there is room for here, so the button array has to have exactly 8 entries.
    PackBits(f.input.buttons, &buttons);
    w.Put(buttons);
    w.Put(f.input.cursor.x);
    w.Put(f.input.cursor.y);
    w.Put(f.input.mouse_delta.x);
    w.Put(f.input.mouse_delta.y);
    w.Put(static_cast<uint8_t>(f.pad.connected ? 1 : 0));
    for (bool b : f.pad.buttons) w.Put(static_cast<uint8_t>(b ? 1 : 0));
    for (float a : f.pad.axes) w.Put(a);
    w.Put(static_cast<uint32_t>(f.events.size()));
    w.PutBytes(f.events.data(), f.events.size());
    w.Put(f.world_hash);
    w.Put(static_cast<uint32_t>(f.notes.size()));
    for (const auto& [name, text] : f.notes) {
        w.PutString(name);
        w.PutString(text);
    }
}

void WriteLevel(ReplayWriter& w, const ReplayLevel& level) {
    w.PutString(level.level_path);
    w.PutString(level.game_state);
    w.Put(level.seed);
    w.Put(level.start_game_time);
    w.Put(static_cast<uint32_t>(level.frames.size()));
    for (const ReplayFrame& f : level.frames) WriteFrame(w, f);
}

// The reads aren't checked one by one: after a failure the later ones fail too, and the final Ok
// tells. A frame that failed may be partly filled.
bool ReadFrame(ReplayReader& r, ReplayFrame& f) {
    f.time = r.ReadF32();
    // Zeroed so that a failed read unpacks to no keys held.
    uint8_t keys[kWindowKeyCount / 8] = {};
    r.ReadBytes(keys, sizeof keys);
    UnpackBits(keys, f.input.keys);
    const uint8_t buttons = r.ReadU8();
    UnpackBits(&buttons, f.input.buttons);
    f.input.cursor.x = r.ReadF64();
    f.input.cursor.y = r.ReadF64();
    f.input.mouse_delta.x = r.ReadF32();
    f.input.mouse_delta.y = r.ReadF32();
    f.pad.connected = r.ReadU8() != 0;
    uint8_t padButtons[std::tuple_size_v<decltype(f.pad.buttons)>];
    // The local array has no initial values, so it is looked at only after the read filled it.
    if (r.ReadBytes(padButtons, sizeof padButtons))
        for (size_t i = 0; i < sizeof padButtons; ++i) f.pad.buttons[i] = padButtons[i] != 0;
    r.ReadBytes(f.pad.axes.data(), sizeof f.pad.axes);
    // The count is held to the bytes left, which also bounds the resize below.
    const uint32_t eventBytes = r.ReadCount(1);
    f.events.resize(eventBytes);
    r.ReadBytes(f.events.data(), eventBytes);
    f.world_hash = r.ReadU64();
    const uint32_t notes = r.ReadCount(kReplayNoteSmallestSize);
    f.notes.reserve(notes);
    for (uint32_t i = 0; i < notes && r.Ok(); ++i) {
        std::string name = r.ReadString();
        std::string text = r.ReadString();
        f.notes.emplace_back(std::move(name), std::move(text));
    }
    return r.Ok();
}

bool ReadLevel(ReplayReader& r, ReplayLevel& level) {
    level.level_path = r.ReadString();
    level.game_state = r.ReadString();
    level.seed = r.ReadI32();
    level.start_game_time = r.ReadF32();
    // With 1500 bytes left, 10 frames of at least 150 bytes pass and a count of 11 is refused
    // before the reserve.
    const uint32_t frames = r.ReadCount(kReplayFrameSmallestSize);
    level.frames.reserve(frames);
    for (uint32_t i = 0; i < frames && r.Ok(); ++i) {
        level.frames.emplace_back();
        if (!ReadFrame(r, level.frames.back())) break;
    }
    return r.Ok();
}

bool HeaderPlayable(const uint8_t* bytes, size_t size) {
    // The 16 bytes are the magic and two 32-bit numbers. The level count after them is left to
    // DecodeReplayLevels.
    if (!bytes || size < 16 || std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
    ReplayReader header(bytes, size, sizeof kMagic);
    // The && keeps the order of the two reads: the version comes first in the file.
    return header.ReadU32() == kReplayVersion && header.ReadU32() == kReplayEventSize;
}

} // namespace

std::string ReplayReader::ReadString() {
    const uint32_t n = ReadCount(1);
    // Also catches a count that failed: n is 0 then, but the flag is already cleared.
    if (!Fits(n)) return {};
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
}

uint32_t ReplayReader::ReadCount(size_t smallest) {
    const uint32_t n = ReadU32();
    if (!ok_) return 0;
    // The product is taken in 64 bits; in 32 bits 0x20000000 records of 8 bytes would wrap to 0
    // and pass. The subtraction needs the cursor to start within the data, as it does at 16 after
    // HeaderPlayable.
    if (static_cast<uint64_t>(n) * smallest > size_ - at_) {
        ok_ = false;
        return 0;
    }
    return n;
}

// A level count of zero succeeds with an empty list. On failure the list may hold levels read in
// part, so the caller has to drop it.
bool DecodeReplayLevels(ReplayReader& reader, std::vector<ReplayLevel>& levels) {
    const uint32_t count = reader.ReadCount(kReplayLevelSmallestSize);
    levels.reserve(count);
    for (uint32_t i = 0; i < count && reader.Ok(); ++i) {
        levels.emplace_back();
        if (!ReadLevel(reader, levels.back())) break;
    }
    return reader.Ok();
}

std::vector<uint8_t> EncodeReplay(const std::vector<ReplayLevel>& levels) {
    std::vector<uint8_t> bytes(FileSize(levels));
    ReplayWriter w(bytes.data());
    w.PutBytes(kMagic, sizeof kMagic);
    w.Put(kReplayVersion);
    w.Put(kReplayEventSize);
    w.Put(static_cast<uint32_t>(levels.size()));
    for (const ReplayLevel& level : levels) WriteLevel(w, level);
    return bytes;
}

bool WriteReplayFile(const Replay& replay) {
    const std::vector<uint8_t> bytes = EncodeReplay(replay.levels);
    FileFailure failure;
    return ReplaceFileAtomically(replay.path,
                                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                 failure);
}

bool ReadReplayFile(Replay& replay, const std::string& path) {
    FileBytes file;
    if (ReadWholeFileChecked(path, file, kAnyFileSize) != FileReadError::Ok) {
        Log(LogLevel::Error, "Replay: no file %s", path.c_str());
        return false;
    }
    if (!HeaderPlayable(file.data.get(), file.size)) {
        Log(LogLevel::Error, "Replay: %s isn't a replay this build can play", path.c_str());
        return false;
    }
    ReplayReader reader(file.data.get(), file.size, 16);
    std::vector<ReplayLevel> levels;
    // Decoding goes into a local list, so a file that fails halfway leaves the replay's own levels
    // untouched.
    if (!DecodeReplayLevels(reader, levels) || levels.empty()) {
        Log(LogLevel::Error, "Replay: %s is cut short or empty", path.c_str());
        return false;
    }
    replay.levels = std::move(levels);
    return true;
}

} // namespace kx
