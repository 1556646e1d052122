#pragma once
// VR play: what the application adds over the headset system while a headset (or the desktop's
// imitation of one) plays: the rig in the world, the tracked body and hands, the hands model and
// its finger poses, climbing and the grapple by hand, the menu panel and the eyes' frame. The
// application owns one and calls its steps from its frame; the steps read the systems through
// the application they belong to.
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "gameplay/FingerWrap.h"
#include "gameplay/HeldShape.h"
#include "physics/PhysicsWorld.h"
#include "scene/Camera.h"
#include "scene/components/Transform.h"
#include "script/GameContext.h"
#include "xr/Xr.h"

namespace kx {

class Application;
struct Material;

class XrPlay {
public:
    explicit XrPlay(Application& application) : app(application) {}
    XrPlay(const XrPlay&) = delete;
    XrPlay& operator=(const XrPlay&) = delete;

    // A hands model's side, rigged from its bone names: its root, the fifteen finger bones
    // (finger-major; none where the model has no such bone), their rest rotations and bend axes
    // (in each bone's own space), the five fingertips (in the last bone's space) and the model's
    // mesh entities.
    struct VrGlove {
        entt::entity root = entt::null;
        entt::entity bones[15] = {entt::null, entt::null, entt::null, entt::null, entt::null,
                                  entt::null, entt::null, entt::null, entt::null, entt::null,
                                  entt::null, entt::null, entt::null, entt::null, entt::null};
        glm::quat rests[15];
        glm::vec3 axes[15];
        glm::vec3 tips[5];
        std::vector<entt::entity> parts;
        VrGlove() {
            for (glm::quat& q : rests) q = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
            for (glm::vec3& a : axes) a = glm::vec3(1.0f, 0.0f, 0.0f);
            for (glm::vec3& t : tips) t = glm::vec3(0.0f);
        }
    };
    // What a hand's wrap was built for and its fingers' answers (app/VrHandPose.cpp).
    struct VrWrapCache {
        bool valid = false;
        entt::entity hold = entt::null;
        entt::entity glove_root = entt::null;
        uint32_t requests = 0;
        bool trigger_free = false;
        std::vector<FingerChain> chains;        // five once built
        uint32_t dirty = 0;                     // one bit a finger
        int32_t cursor = 0;
        float angles[15] = {};
        float gaps[5] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    };
    // One hand's finger pose: the smoothed curls (index, middle, ring, little, thumb), the item
    // and wrap blends, the last pose time, the wrap and the last wrap angles.
    struct VrHandPose {
        float curls[5] = {0.15f, 0.15f, 0.15f, 0.15f, 0.15f};
        float item_blend = 0.0f;
        float wrap_blend = 0.0f;
        double last_time = -1.0;                // below 0: never posed
        VrWrapCache wrap;
        float wrap_angles[15] = {};
        HeldShape held;
    };
    struct VrState {
        float turn_angle = -90.0f;
        bool turn_ready = true;
        bool smooth_turn = false;          // "vr_turn": "snap"
        float turn_speed = 120.0f;         // "vr_turn_speed", degrees a second
        glm::quat rotations[4] = {glm::quat(1, 0, 0, 0), glm::quat(1, 0, 0, 0), glm::quat(1, 0, 0, 0),
                                  glm::quat(1, 0, 0, 0)};
        double last_sync = -1.0;
        float resolution_scale = 1.0f;     // "vr_scale"
        glm::vec3 play_origin{std::numeric_limits<float>::quiet_NaN()};   // unset
        glm::quat hand_rotations[2] = {glm::quat(1, 0, 0, 0), glm::quat(1, 0, 0, 0)};
        entt::entity hands[2] = {entt::null, entt::null};
        entt::entity head = entt::null;
        // Each hand's fifteen finger segments (finger-major) and aim dot.
        entt::entity segments[2][15];
        entt::entity aim_dots[2] = {entt::null, entt::null};
        VrState() {
            for (auto& side : segments)
                for (entt::entity& e : side) e = entt::null;
        }
    };

    // The play space in the world (world = rotation x room + origin), the free anchor, the seat
    // and the eye-height calibration (app/VrBody.cpp).
    struct VrRig {
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
        glm::vec3 origin{0.0f};
        glm::vec3 anchor{0.0f};
        glm::vec3 written_camera{std::numeric_limits<float>::quiet_NaN()};   // none yet
        entt::entity seat = entt::null;
        glm::vec3 seat_head{0.0f};                                   // the room head at entry
        glm::quat yaw_cancel{1.0f, 0.0f, 0.0f, 0.0f};
        double calibration_last = 0.0;
        float smoothed_height = 0.0f;
        float calibrated_height = 0.0f;
        float logged_height = 0.0f;
        float offset = 0.0f;                                         // game minus room eye height
        glm::vec3 room_head{0.0f};                                   // the head on the player's feet last time
        bool room_head_known = false;
    };
    // One hand's aim smoothing (a One Euro filter on rotations).
    struct VrAim {
        bool has = false;
        glm::quat previous{1.0f, 0.0f, 0.0f, 0.0f};
        float speed = 0.0f;                                          // rad/s, smoothed
        glm::quat smoothed{1.0f, 0.0f, 0.0f, 0.0f};
    };
    // The headset's frame timing since the last report.
    struct VrTiming {
        int32_t frames = 0;
        int32_t late = 0;
        double sum = 0.0;                                            // seconds
        double worst = 0.0;
        double physics_ms = 0.0;
    };
    // The floating interface panel, in the play space (app/VrPanel.cpp).
    struct VrPanel {
        glm::vec3 position{0.0f};
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
        bool placed = false;
        bool shown = false;
        bool pointer_active = false;
    };

    // The desktop graphics kept while VR is on, in the order they are kept.
    struct VrKeptGraphics {
        int32_t aa = 2;
        float render_scale = 1.0f;
        bool ssr = true, motion_blur = true, dof = true, vrs = true, occlusion = true, volumetrics = true,
             gi = false, contact_shadows = false;
        bool ssao = true;
        int32_t shadow_resolution = 2048;
        float shadow_distance = 120.0f;
    };
    // One hand's hold on a climbable surface (app/VrClimbing.cpp).
    struct VrClimbHand {
        bool holding = false;
        glm::vec3 anchor{0.0f};                  // the hand's world position when it took hold
        glm::vec3 grab_point{0.0f};
        glm::vec3 grab_normal{0.0f, 0.0f, 1.0f};
        bool touching = false;                   // a climbable surface is in reach this frame
        bool armed = false;                      // away from every climbable surface since it let go
        float last_squeeze = 0.0f;
        bool grapple_fired = false;              // this hand fired the grapple with its grip
    };
    // Climbing, vaulting and gliding with the hands: which hand carries the body and how fast the
    // body moves while it climbs.
    struct VrClimbState {
        VrClimbHand hands[2];
        int32_t climbing_hand = -1;              // -1: none
        glm::vec3 climb_velocity{0.0f};
        glm::vec3 last_target{0.0f};
        glm::vec3 peak_velocity{0.0f};
        float peak_age = 0.0f;                   // seconds
        bool gliding = false;
    };
    // An item a VR hand carries: the hand (0 left, 1 right), the entity, its transform before it
    // was taken and its world scale.
    struct VrCarriedItem {
        int32_t hand = 0;
        entt::entity entity = entt::null;
        Transform before;
        glm::vec3 world_scale{1.0f};
    };

    // VR start and stop: the session on the run's renderer, the VR graphics set with the desktop's
    // values kept, the sound on the headset; and everything given back.
    void SetUpVr();
    void StopVr();
    void KeepDesktopRenderSettings();
    void ApplyVrRenderProfile();
    void RestoreDesktopRenderSettings();
    void ReturnHeldItemsToBody();
    // A headset session runs, or the desktop imitates one.
    bool IsVrView() const;

    // ---- the VR body (app/VrBody.cpp), once a frame after physics while the headset runs
    // The rig on the player's feet, in a seat or on the free anchor; the camera and the game
    // context's head and hand records from the tracked head and controllers.
    void UpdateVrBody();
    // Its first steps: the rig placed, the camera and the head record driven; false without a
    // tracked head. `lift` is what the room's heights are raised by this frame.
    bool PlaceVrRig(float& lift);
    // Its hand records (and the hands' entities placed) from the controllers.
    void UpdateVrHandRecords(float lift);
    // The room eye height measured once the player stands, then only raised.
    void CalibrateVrEyeHeight(float roomHeight, double now);
    // What the room's heights are raised by: the game eye height seated, the calibration's
    // offset room-scale.
    float VrHeightLift() const;
    // The aim rays steadied, from the VR input step.
    void SmoothAimRotations(double now);
    bool HandCarriesVisibleItem(int32_t hand) const;
    // The hands model the game, the level or a script chose, loaded when the choice changed.
    void LoadVrHands();
    void UpdateVrSnaps();
    void PoseVrHand(int32_t hand, float trigger, float grip, bool thumbDown, bool tracked);
    void PlaceCarriedItems(int32_t hand, const glm::quat& rotation);
    void TakeItemsFromBodyHands();
    void UpdateAimDots();
    bool AimDotShows(int32_t hand) const;

    // Puts a hand that holds a climbing surface flat on it at its grab point, the fingers along
    // their direction projected on the surface; `grip` is the hand's world grip rotation.
    void PinHandToClimbGrip(int32_t hand, glm::mat4& transform, const glm::quat& grip) const;

    // ---- climbing, vaulting and gliding with the hands (app/VrClimbing.cpp), before physics
    // while the headset runs; fills the frame's movement request and throws the body.
    void UpdateVrClimbing(float dt, MoveIntent& request);
    // The player may move with the hands this frame, and may climb.
    bool VrMovementActive(float dt) const;
    bool VrClimbingAllowed(float dt) const;
    // The hand's grip position relative to the player's physics position, in world axes.
    glm::vec3 HandOffset(int32_t hand) const;
    // A ledge to vault onto near `point`: the velocity raised and pushed onto it, the ledge's top
    // to `ledge_top` when given. False when there is none within reach.
    bool LedgeBoost(const glm::vec3& point, const glm::vec3& playerPosition, glm::vec3& velocity,
                    float* ledge_top = nullptr) const;
    // Throws the body with `velocity` (at most 22 m/s, onto a ledge when rising); a velocity that
    // isn't finite leaves the body as it moves.
    void FlingPlayer(int32_t hand, glm::vec3 velocity);
    // The hand is held out sideways at about shoulder height.
    static bool ArmSpread(const GameContext::VrHandState& hand, const glm::vec3& head);
    void UpdateClimbHand(int32_t hand, bool allowed);
    void TakeClimbHold(int32_t hand, const glm::vec3& at, const RayHit& hit);
    void GrappleByGrip(int32_t hand, bool pressed, bool released);
    void KeepOrLetGoHold(int32_t hand, const glm::vec3& at, float squeeze);
    void LetGoWithBothHands();
    void JumpOffWall(const MoveIntent& request);
    void VaultFromHold();
    void MoveClimbingBody(float dt, MoveIntent& request);
    void UpdateGlide(bool moving, MoveIntent& request);
    void QueueHapticPulse(int32_t hand, float seconds, float strength);

    // ---- the VR hands (app/VrHands.cpp): made at every level start in a headset or fake VR
    void CreateVrHands();
    entt::entity MakeVrHandEntity(const std::string& name, const std::shared_ptr<Mesh>& mesh, entt::entity parent);
    // One side of the hands model: spawned, cut to its side, rigged and placed on the grip.
    bool LoadVrGlove(int32_t hand, const std::string& path);   // false: the file is unreadable
    // The glove bones of one finger from its chain (model space through `toModel`).
    int32_t RigGloveFinger(int32_t hand, int32_t finger, const std::vector<entt::entity>& chain,
                           const glm::mat4& toModel, const glm::vec3& reference);
    void ResetVrGloves();
    // ---- finger posing (app/VrHandPose.cpp)
    void PoseGloveModel(int32_t hand, const float angles[15], bool visible);
    void PoseVrSegments(int32_t hand, const float angles[5][3], bool palmVisible);
    // A finger as the wrap sees it: the glove's three bones when it has them, else the table's.
    FingerChain VrFingerChain(int32_t hand, int32_t finger, const glm::mat4& objectSpace, float handScale) const;
    bool VrWrapNeedsRebuild(int32_t hand, entt::entity hold, bool triggerFree, bool shapeChanged,
                            const std::vector<FingerChain>& chains) const;
    static void SolveDirtyFingers(VrWrapCache& cache, const TriangleBvh& bvh);
    void WrapVrFingers(int32_t hand, entt::entity hold, bool triggerFree, float angles[15], float gaps[5]);
    bool HandOpensFlat(int32_t hand) const;
    // ---- the desktop headset (app/FakeVr.cpp), after physics while no session runs
    void UpdateFakeVr();
    // A fake hand's place, whether it is on, and its aim direction.
    struct FakeVrPlace {
        glm::vec3 position{0.0f};
        glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
        bool active = true;
        glm::vec3 aim{0.0f, 0.0f, -1.0f};
    };
    void FakeVrTriggersOnly();
    void ApplyFakeVrRecord(FakeVrPlace hands[2]);
    void PlaceFakeHand(int32_t hand, const FakeVrPlace& place, const glm::vec3& forward);
    void PointFakeHandsAtPanel(const glm::vec3& eye, const glm::vec3& forward);
    // ---- the VR controllers (app/VrInput.cpp), in the input zone while the headset runs
    void UpdateVrInput();
    // Fake VR's share of it: the held slots cleared, and in a vehicle the fake controls' use,
    // respawn and sprint.
    void UpdateFakeVrInput();
    // ---- the player body's arms and the tracked hands (app/VrArms.cpp), after physics
    void RestVrArms();
    void ReachVrArms();
    void ReachSeatedHands(entt::entity vehicle);
    // The tracked hands drive the player's seated body in its vehicle.
    bool VrSeatedHandsDrive() const;
    void InjectGripTrigger(float trigger, float grip, bool button);
    // Marks each hand that squeezes the driven vehicle's wheel or bars within its reach: the
    // steering part it grips, else the vehicle; none on foot, off the controls or let go.
    void MarkSteeringGrips(const float squeeze[2]);
    bool HandsGripSteering() const;
    void ChooseVrToolHand(float leftTrigger, float rightTrigger);
    // The play space turned by the right stick's x: smoothly or in 30-degree snaps.
    void TurnVrPlaySpace(float x, double now);
    // ---- the VR menu panel (app/VrPanel.cpp), before the interface frame while the headset runs
    void UpdateVrMenuPanel();
    void PlaceVrMenuPanel(const glm::vec3& head, const glm::quat& headRotation);

    // ---- the VR frame (app/VrFrame.cpp), after the interface is built while the headset runs
    void RenderVr(float dt);
    void ReportVrTiming(float frameSeconds, float period);
    glm::mat4 VrRigPose() const;
    Camera VrEyeCamera(const Xr::Eye& eye) const;
    void DrawVrEyes(const std::array<Xr::Eye, 2>& eyes, float dt);
    void DrawVrEye(int eye, const Xr::Eye& record, float dt);
    void DrawVrEyeGl(int eye, const Xr::Eye& record, float dt);
    // Ends the GPU frame of an eye; with the window's image acquired, presents the mirror and
    // takes this frame's screenshot of it.
    void EndVrDesktopFrame(bool acquired);
    // Vulkan: the interface into the panel's image.
    void DrawVrPanel(const Xr::Eye& panel);
    // ---- the grapple from the hands (app/GrappleVr.cpp), in a headset
    // The triggers fire and let go of the grapple; a hand pulls the rope in hand over hand.
    void UpdateVrGrapple(float dt);
    void ReadVrGrappleTrigger(int32_t hand, float dt, bool climbAllowed);
    void PullGrappleByHand(float dt);
    void StopPullingGrapple();
    // The press of the hand is taken for grabbing or (climbing allowed) for climbing.
    bool VrHandPressTaken(int32_t hand, bool climbAllowed) const;
    // The aiming VR hand's aim ray, when the VR hands are active and it is valid.
    bool AimingVrHand(glm::vec3& origin, glm::vec3& direction, int32_t& hand) const;

    // ---- state
    Application& app;
    bool vr_frame_time_logged = false;       // the headset's frame time was logged once
    // The grapple from the hands: each trigger's last value and how long the hand held nothing,
    // the smoothed speed the holding hand pulls the rope in with and its last place.
    struct VrGrappleHands {
        float last_trigger[2] = {0.0f, 0.0f};
        float hold_time[2] = {0.0f, 0.0f};
        float pull_speed = 0.0f;               // m/s
        glm::vec3 last_hand{0.0f};
        bool last_hand_valid = false;
        bool pulling = false;                  // the rope was pulled in last frame
        bool by_trigger = false;               // the grapple held was fired by a trigger
        float reel = 0.0f;                     // m/s, the reel speed handed to the grapple last
    } vr_grapple;
    VrState vr_state;
    VrRig vr_rig;
    VrAim vr_aim[2];
    double vr_aim_last = 0.0;                 // the aim smoothing's last call
    double vr_turn_last = -1.0;               // the turn's last update; below 0: none yet
    bool vr_trigger_was[2] = {false, false};  // each trigger above 0.5 last frame
    entt::entity vr_steering_grip[2] = {entt::null, entt::null};  // what each hand grips to steer
    VrTiming vr_timing;
    glm::mat4 vr_previous_rig{1.0f};
    bool vr_previous_rig_set = false;
    VrPanel vr_panel;
    VrGlove vr_gloves[2];
    VrHandPose vr_poses[2];
    std::string vr_default_hands;             // the game folder's vr_hands.glb, or empty
    std::string vr_loaded_hands;              // the hands model loaded last
    bool vr_hands_loaded = false;
    bool was_snapped[2] = {false, false};
    uint32_t vr_snap_requests_seen[2] = {0, 0};
    // The desktop headset (KX_FAKE_VR set with no session): its aim pitch (degrees) and the thumb
    // flag (KX_FAKE_VR_THUMB, read once).
    bool fake_vr = false;
    float fake_vr_pitch = 0.0f;
    bool vr_graphics = true;                  // "vr_graphics": light
    bool vr_calibrated = false;               // the eye height was calibrated
    double vr_calibration_start = -1.0;       // below 0: not started
    VrKeptGraphics vr_kept_desktop;
    std::vector<VrCarriedItem> vr_carried;
    VrClimbState vr_climb;
    bool vr_carried_taken = false;
    std::vector<std::shared_ptr<Material>> vr_carried_materials;   // kept shown while the body fades
    entt::entity vr_body_hand_bones[2] = {entt::null, entt::null};   // the player body's hand bones
};

} // namespace kx
