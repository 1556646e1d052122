#pragma once
// The frame's camera steps besides the camera rig's, in the order the frame calls them: after the
// physics step the kick's recovery, then (after the avatar and the mount) the follow entity; after
// the after-physics poses the entities carried with the camera and camera.set's anchor.
// CameraModes::UpdateCamera (app/CameraModes.cpp) runs the rig late in the frame.
#include <string>

namespace kx {

class Application;
struct CameraRig;

// camera.kick's recovery: a tenth of a second's share of what is left goes back each frame, until
// less than 0.01 degrees is left.
void RecoverCameraKick(Application& app, float dt);
// A camera-follow entity moves the camera by how far it moved since it was named; once.
void FollowCameraEntity(Application& app);
// The entities camera.attach carries go where the camera's frame puts them; gone ones are dropped.
void PlaceCameraAttachments(Application& app);
// camera.set's anchor moves the camera by how far it moved since the call; once.
void ApplyCameraAnchor(Application& app);

// The player's state word the rig's cameras may be tied to: "riding" on a horse, "driving" in any
// other vehicle, else "aiming", "flying" (the free fly camera or flight) or "on_foot".
const char* PlayerCameraState(bool in_vehicle, bool horse, bool aiming, bool flying);
// The hard-landing shake while the rig holds cameras: the fastest fall is kept while airborne
// (`down_speed` is the player's downward speed) and, back on the ground (or seated) after a fall
// faster than 6 m/s, one impulse goes to the rig. True when it added one.
bool TrackLandingShake(CameraRig& rig, float& fall_speed, bool grounded, float down_speed);

} // namespace kx
