#include "vk/Upscalers.h"

namespace kx::vk {

Dlss& Dlss::Get() {
    static Dlss layer;
    return layer;
}

} // namespace kx::vk
