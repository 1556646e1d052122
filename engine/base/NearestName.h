#pragma once
// The name a game maker most likely meant: the known name fewest edits away from a mistyped
// one. The loader's key check, game.json's reader and the script host's callback check share it.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kx {

// Edits that turn one text into the other: a character added, left out or changed, or two
// neighbours swapped.
std::size_t EditDistance(std::string_view a, std::string_view b);

// How many edits a mistyped name of `letters` characters may be away from the one meant:
// 1 up to 4 letters, 2 up to 8, 3 beyond.
std::size_t AllowedEdits(std::size_t letters);

// The name of `known` closest to `name` (compared in lower case) by at most `allowed` edits;
// when none is that close, the longest known name the given one starts with and runs on a little
// past ("kx_bodytype" gives "kx_body"); "" when there is neither. The first of equally close
// names wins.
std::string NearestName(std::string_view name, std::span<const char* const> known, std::size_t allowed);

} // namespace kx
