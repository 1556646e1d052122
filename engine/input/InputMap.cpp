#include "input/InputMap.h"

namespace kx {

InputMap::InputMap() { LoadBuiltInDefinitions(); }

InputMap::~InputMap() = default;

void InputMap::LoadBuiltInDefinitions() {
    // No built-in action set ships yet: the table stays empty until the input
    // definitions are compiled in.
}

} // namespace kx
