#pragma once
// The parts of docs/MAKING_GAMES.md that the engine's own tables hold: the game.json keys, the
// kx_ keys of scenes, objects, materials and lamps, the callbacks scripts define and the
// script API with what answers only neutral values today. The prose around them is written by
// hand; each generated part sits between two markers,
//   <!-- generated: NAME -->  ...  <!-- end of generated: NAME -->
// and tools/update_docs.sh rewrites what lies between them. A unit test fails while the file
// and the tables differ.
#include <map>
#include <string>

namespace kx {

// The generated parts by name: "game-json", "scene-keys", "node-keys", "material-keys",
// "lamp-keys", "callbacks", "lua-api".
std::map<std::string, std::string> MakingGamesParts();

// `text` with every marked part replaced by the part of that name. A part without its markers
// in the text is named in `missing` (the text is returned with the others replaced).
std::string ReplaceGeneratedParts(const std::string& text, const std::map<std::string, std::string>& parts,
                                  std::string* missing = nullptr);

} // namespace kx
