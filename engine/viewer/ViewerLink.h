#pragma once
// The model viewer's end of the live link, once a frame: the queued edits dropped, the modelling
// tool's "pose" and "open" messages handled, the linked-pose script started, and the viewer's pose
// and the clip editor's action sent back. The viewer's state keeps the link's part below; the
// rest of what a frame reads and changes comes in a ViewerLinkFrame.
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx {

class Scene;
class PhysicsWorld;
class LiveLinkServer;
struct PoseEditor;
struct EditClip;

// The link's part of the viewer's state.
struct ViewerLinkState {
    std::string linked_armature;      // the armature the modelling tool last named
    bool send_pose = false;           // a pose change waits to be sent
    double last_pose_sent = 0.0;       // clock seconds of the last pose message
    double link_time = -1.0;          // clock seconds of the last new connection, -1 none yet
    std::string pose_linked_script;    // KX_VIEWER_POSE_LINKED, emptied once it has run
};

// What one frame of the link works on besides the link's state.
struct ViewerLinkFrame {
    ViewerLinkFrame(LiveLinkServer& server, Scene& scene, PhysicsWorld& physics, PoseEditor& pose)
        : server(server), scene(scene), physics(physics), pose(pose) {}

    LiveLinkServer& server;
    Scene& scene;
    PhysicsWorld& physics;
    PoseEditor& pose;
    // Whether a conversion runs or a load is pending (an "open" earlier in the frame may have
    // started one): a "pose" is then dropped.
    std::function<bool()> opening_busy;
    // Where "open" may reach: the model root and the user's home folder.
    std::filesystem::path models_root;
    std::filesystem::path user_files;
    // The viewer's side of starting to pose from the link: the clips stop, no clip is chosen.
    std::function<void()> start_posing;
    // Opens one file or folder as the viewer's Open does.
    std::function<void(const std::filesystem::path&)> open;
    // Runs a pose-editor script (the linked-pose script).
    std::function<void(const std::string&)> run_pose_script;
    // The clip editor's "Send to Blender": the request (taken), the working clip (null when none
    // is edited), its frame rate and its status text.
    bool send_clip_requested = false;
    const EditClip* clip = nullptr;
    float clip_fps = 30.0f;
    std::string* clip_status = nullptr;
};

// The pose broadcast after a change is held back until this long after the last one.
constexpr double kPoseSendInterval = 1.0 / 30.0;
// The linked-pose script runs this long after the first connection.
constexpr double kPoseLinkedScriptDelay = 2.0;

// The viewer's pose line: {"bones": the pose editor's pose JSON, "name": armature, "op": "pose"}.
std::string ViewerPoseMessage(const std::string& armature, const nlohmann::json& bones);
// Whether the live link may open `file`: an absolute path inside the model root or the user's
// files once links are resolved.
bool LinkOpenAllowed(const std::filesystem::path& file, const std::filesystem::path& models_root,
                     const std::filesystem::path& user_files);

// One frame of the viewer's link at clock time `now`.
void RunViewerLink(ViewerLinkState& link, ViewerLinkFrame& frame, double now);
// One line the tool sent (other than the edits): "pose" and "open" are handled, the rest ignored.
void HandleViewerLinkLine(ViewerLinkState& link, ViewerLinkFrame& frame, const std::string& line);

}  // namespace kx
