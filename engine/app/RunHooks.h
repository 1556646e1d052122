#pragma once
// The hooks the run installs in the systems that need what only the application can give: the
// renderer in use and its read-backs, the display's modes, the GPU's memory, the player and the
// interface's pictures. Each captures the application alone and lives until it is destroyed.
namespace kx {

class Application;

// Installs every hook of the run, once, after the renderer is chosen and the game context filled;
// the Vulkan ones only when Vulkan draws.
void InstallRunHooks(Application& app);

} // namespace kx
