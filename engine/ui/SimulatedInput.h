#pragma once
// The simulated input's share of the interface frame: what scripts hold down stays applied
// over what the back ends read each frame, and taps are released a frame after they went down.
// Internal to engine/ui.
namespace kx::ui::detail {

// At the start of a frame, before the back ends read the devices: taps of earlier frames go up.
void ReleaseTappedInput();
// After the back ends, before the frame begins: the simulated pointer and pad buttons again.
// The real mouse takes the pointer back when a button changes or it moves while the window has
// the focus (a pointer another window warps or crosses is not the player's).
void ReapplySimulatedInput(bool backend_reads_devices, bool window_focused);
// Forgets everything simulated (the interface's context ends).
void ResetSimulatedInput();

} // namespace kx::ui::detail
