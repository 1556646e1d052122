#pragma once
// The level's gameplay settings from its glTF scene's custom properties: data layers and
// behaviour graphs, sound cues, network ids and level texts, the player and how it moves, the
// grapple hook, the world-streaming cells and the start camera. Part of the scene-settings
// reader (scene/LevelSettings.h), which calls these in its order.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kx {

class Loader;
struct WorldSettings;

// Limits on what a level's keys can make the engine hold: records beyond them are dropped.
constexpr size_t kMaxBehaviourGraphs = 1024;
constexpr size_t kMaxSoundCues = 4096;
constexpr size_t kMaxCueClips = 256;
constexpr size_t kMaxStreamCells = 16384;
// Cell columns and rows from cell file names lie within +-kMaxStreamCellIndex; a name whose
// numbers lie outside keeps column and row 0, so the cell grid stays bounded.
constexpr int32_t kMaxStreamCellIndex = 4096;

// kx_layers and kx_behaviour_graphs (read first).
void ReadLayersAndGraphs(WorldSettings& settings, const nlohmann::json& extras);
// kx_sound_cues.
void ReadSoundCues(Loader& loader, const nlohmann::json& extras);
// Network ids, the level texts, player, flight, grapple, streaming and the start camera.
void ReadGameplayKeys(Loader& loader, const nlohmann::json& extras);

// The column and row of a streaming cell from its file's stem, read as "cell_%d_%d": what
// doesn't match (or lies beyond kMaxStreamCellIndex) stays 0.
void StreamCellColumnRow(std::string_view stem, int32_t& column, int32_t& row);

} // namespace kx
