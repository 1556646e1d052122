#pragma once
// What the frame does for the scripts' pictures when nothing draws.

namespace kx {

struct GameContext;

// A frame that draws nothing: every waiting camera shot and render-target capture fails with the
// reason, and a presented-frame picture's slot is freed.
void FailShotsWithoutRenderer(GameContext& context, const char* reason);

} // namespace kx
