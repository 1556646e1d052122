#include "dist/BuildId.h"

#include "platform/Platform.h"

namespace kx {

std::string BuildId() {
    static const std::string id = platform::ExecutableBuildId();
    return id;
}

} // namespace kx
