/*
 * Returns Lua text made up only of comments, so running it does nothing.
 */
#include "scripts/PopulationScript.h"

namespace kx {

const char* BuiltInPopulationScript() {
    return R"lua(-- Built-in living world: the level's scenario markers and trail paths (scenario_markers(),
-- trail_markers()) are where the population will come from; nothing is placed yet.
)lua";
}

} // namespace kx
