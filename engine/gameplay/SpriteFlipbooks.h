#pragma once
// Sprites' flip-books: every playing run of cells steps once a frame (the frame's "Particles"
// phase, after the emitters); the renderers draw the cell each sprite holds.

namespace kx {

class Scene;

// Advances every playing flip-book by dt seconds (a run of one cell or at 0 fps stays put; one
// that doesn't loop stops on its last cell as soon as it reaches it), and keeps every sprite's
// cell inside its grid.
void UpdateSpriteFlipbooks(Scene& scene, float dt);

} // namespace kx
