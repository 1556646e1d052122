#pragma once
// What a level as a whole tells of the Blender export settings it was made with, said once a
// level load after the level is read: settings that load without an error but leave the game
// maker an empty-looking or sideways level. Warnings only; the level loads as it is.
#include <string>

namespace kx {

class Scene;

// For a level Blender's exporter wrote (a file written by other means may well have neither keys
// nor a floor); `engineKeys` is the number of kx_ keys the load met.
void WarnOfExportSettings(const Scene& scene, const std::string& path, int engineKeys);

// The name of the level's floor (its largest flat mesh, at least a metre across) when it lies
// flat across the file's Z axis with the player start on it along Z, and nothing lies flat
// across Y: Blender's Z up, exported without +Y Up. "" otherwise.
std::string FloorAcrossZ(const Scene& scene);

} // namespace kx
