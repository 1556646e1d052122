#pragma once
// The script render targets' rate: whether a target is drawn this frame, from its accumulated
// time. No renderer here.

namespace kx {

// Adds dt to the accumulator; the target draws when it is enabled and its interval (1 / rate, or
// 0 for every frame) has passed, or when captures wait. Drawing keeps the remainder past one
// interval, unless the loop fell two intervals behind (the backlog goes) or no interval is set.
bool RenderTargetDue(double& accumulator, float rate, double dt, bool enabled, bool capturesPending);

} // namespace kx
