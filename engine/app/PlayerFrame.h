#pragma once
// The frame's steps for the local player on foot, in the order the frame calls them: the
// avatar's settings and the world it stands in, its input, the crouch and facing handed to the
// physics step, and after the step the player entity, the camera and the eye point.
#include <string>

namespace kx {

class Application;
class Scene;
struct GameContext;
struct MoveIntent;

// Whether a model file (a body, the VR hands) lies inside the folders a game may read: the
// engine's assets, the level's folder and the game's folder.
bool BodyPathAllowed(const std::string& path, const Scene& scene, const GameContext& context);

// Copies the player options into the avatar (speeds, permissions, the eye heights, flight and
// a script's flight request) and tells it the ground, the rope and the water under it.
void PreparePlayerAvatar(Application& app);
// The avatar's movement intent for this frame while the player controls it or a script moves
// it (move_player), with the "jump" option's take-off speed; an intent at rest otherwise.
void TakePlayerInput(Application& app, float dt, MoveIntent& intent);
// Before the step: the character's facing, its crouching shape (the avatar's wish or a script's
// forced crouch) and what scripts read of the player's state.
void PreparePlayerStep(Application& app);
// After the step: a landing ends flight, the player entity stands at the character's feet
// turned the body's way, and the camera goes to the eyes (unless something else holds it).
void FinishPlayerStep(Application& app, const MoveIntent& intent);
// The player entity's eye point, for faces and barks that look at the player.
void PlacePlayerEyeSpot(Application& app);
// Before the IK pass: while the player controls its shown body on foot, the body's torso turns
// toward the camera's aim (a script's own torso goal wins); the aim's goal goes when that ends.
void AimPlayerTorso(Application& app);
// The arm's aim weight a frame of `dt` seconds later: toward 1 while aiming, at most 9 a second,
// toward 0 otherwise, at most 5 a second.
float StepArmAim(float weight, bool aiming, float dt);
// At the start of "Weather": the fingers of each player hand that holds something close round
// it (the hold's radius measured once per hold).
void CloseHeldHands(Application& app);
// Late in the animation: the player's worn body takes the game's creator values while it has
// none of its own, then every body's shape goes on over the pose.
void UpdateAvatarBodyShape(Application& app);
// After the environment: the pick-up (or, while the player doesn't control, no prompt and no
// aim), the grapple's input, and what the player looks at for the scripts.
void UpdatePlayerInteractions(Application& app, float dt);

} // namespace kx
