// The per-frame copies into the environment data buffer, block by block.
#include "vk/EnvironmentCopies.h"

#include <cstring>

#include "render/EnvironmentData.h"

namespace kx::vk {

namespace {

// Clips the copy to the buffer: a start at or past the end writes nothing, and a block that would
// run over is cut. With 16 bytes to write at byte 90 of a 100-byte buffer, 10 are copied.
void Put(std::span<uint8_t> buffer, size_t byte, const void* data, size_t bytes) {
    if (byte >= buffer.size()) return;
    std::memcpy(buffer.data() + byte, data, bytes < buffer.size() - byte ? bytes : buffer.size() - byte);
}

// Entries count in vec4, so entry 24576 starts at byte 393216, right where the ocean's 0x60000
// bytes end.
void PutVec4(std::span<uint8_t> buffer, size_t entry, const glm::vec4& v) { Put(buffer, entry * 16, &v, 16); }

// A float past the end of the data reads as 0, so a block too short to hold its flag counts as
// off. Entry 1, component 3 lies at byte 28.
float Vec4Component(std::span<const uint8_t> data, size_t entry, int component) {
    float v = 0.0f;
    const size_t at = entry * 16 + size_t(component) * 4;
    if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
    return v;
}

} // namespace

bool CopyOcean(std::span<uint8_t> buffer, std::span<const uint8_t> ocean) {
    // Waves of any other size are not the ocean's: the block is left as it is.
    if (ocean.size() != kOceanBytes) return false;
    // The waves carry no version, so they are copied on every call.
    Put(buffer, 0, ocean.data(), ocean.size());
    return true;
}

void CopyWeather(std::span<uint8_t> buffer, const EnvironmentSources& sources, EnvironmentSlot& slot) {
    const std::span<const uint8_t> weather = sources.weather;
    // The w of the block's second vec4 is its on switch.
    if (weather.size() == kWeatherBytes && Vec4Component(weather, 1, 3) > 0.5f) {
        // Each slot has a buffer of its own, so an unchanged version can be skipped just where
        // this same slot has copied it before.
        if (slot.weatherCopied && slot.weatherVersion == sources.weatherVersion) return;
        // Both sides are vec4 storage: the mapped buffer and the weather's own block.
        const std::span<glm::vec4> entries(reinterpret_cast<glm::vec4*>(buffer.data()), buffer.size() / 16);
        const std::span<const glm::vec4> block(reinterpret_cast<const glm::vec4*>(weather.data()), weather.size() / 16);
        WriteEnvironmentBlock(entries, EnvironmentBlock::Weather, block);
        slot.weatherCopied = true;
        slot.weatherVersion = sources.weatherVersion;
        return;
    }
    const glm::vec4 zero(0.0f);
    // The second of these vec4 holds the on switch. Since the header in the buffer is now gone,
    // the copied mark is dropped too, and weather that comes back with the same version is written
    // again.
    PutVec4(buffer, kWeatherFirst, zero);
    PutVec4(buffer, kWeatherFirst + 1, zero);
    slot.weatherCopied = false;
}

void CopyGround(std::span<uint8_t> buffer, const EnvironmentSources& s, EnvironmentSlot& slot, bool lean) {
    // Lean shading turns off the ground's depths but not the characters' surfaces, which have
    // their own flag in z of the second vec4.
    const bool on = s.groundOn && !lean;
    const bool surfacesOn = (s.groundOn || s.groundSurfaces) && !s.surfaces.empty();
    PutVec4(buffer, kGroundFirst, s.groundOn ? s.groundHeader : glm::vec4(0.0f));
    PutVec4(buffer, kGroundFirst + 1, glm::vec4(on ? 1.0f : 0.0f, 0.0f, surfacesOn ? 1.0f : 0.0f, 0.0f));
    // The cells are 262144 bytes, so they go over once per version in each slot. While the ground
    // is off they are not copied, and the version stays unrecorded until they are.
    if (on && s.groundCells.size() == kGroundCellBytes && (!slot.groundCopied || slot.groundVersion != s.groundVersion)) {
        Put(buffer, (kGroundFirst + 2) * 16, s.groundCells.data(), s.groundCells.size());
        slot.groundCopied = true;
        slot.groundVersion = s.groundVersion;
    }
    // Clears the places this buffer got on its previous turn, so a character that has gone leaves
    // no surface behind. Zeroing the first vec4 of the pair is enough to empty a place, and it has
    // to come before the new ones are written.
    for (uint32_t written : slot.surfaceSlots) PutVec4(buffer, kGroundSurfacesFirst + size_t(written) * 2, glm::vec4(0.0f));
    slot.surfaceSlots.clear();
    for (const CharacterSurface& c : s.surfaces) {
        // Object 513 lands in place 1, entries 41994 and 41995. Objects 512 apart share a place,
        // and the later one in the list overwrites the earlier.
        const uint32_t at = c.object % kGroundSurfaceSlots;
        // The object number is stored plus one, so object 0 differs from a cleared place.
        PutVec4(buffer, kGroundSurfacesFirst + size_t(at) * 2,
                glm::vec4(float(c.object + 1), c.amounts.x, c.amounts.y, 1.0f));
        PutVec4(buffer, kGroundSurfacesFirst + size_t(at) * 2 + 1, c.values);
        slot.surfaceSlots.push_back(at);
    }
}

bool CopyTrample(std::span<uint8_t> buffer, std::span<const uint8_t> trample, uint64_t version, EnvironmentSlot& slot) {
    // The x of the second vec4 is the on switch; written this way round, the test also turns down
    // a NaN.
    if (trample.size() != kTrampleBytes || !(Vec4Component(trample, 1, 0) > 0.5f)) return false;
    // Switching off leaves the block in the buffer and the copied mark set, so the same version
    // coming back needs no new copy. The result is true whether or not this call copied.
    if (!slot.trampleCopied || slot.trampleVersion != version) {
        Put(buffer, kTrampleFirst * 16, trample.data(), trample.size());
        slot.trampleCopied = true;
        slot.trampleVersion = version;
    }
    return true;
}

EnvironmentFlags CopyEnvironment(std::span<uint8_t> buffer, const EnvironmentSources& sources, EnvironmentSlot& slot,
                                 bool lean) {
    EnvironmentFlags flags;
    flags.ocean = CopyOcean(buffer, sources.ocean);
    CopyWeather(buffer, sources, slot);
    CopyGround(buffer, sources, slot, lean);
    flags.trample = CopyTrample(buffer, sources.trample, sources.trampleVersion, slot);
    return flags;
}

} // namespace kx::vk
