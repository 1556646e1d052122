#include "core/Application.h"

namespace kx {

Application::Application() = default;

// Members go in the reverse order of their declaration.
Application::~Application() = default;

} // namespace kx
