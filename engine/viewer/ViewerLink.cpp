// The model viewer's live link: what it takes from the modelling tool each frame and what it
// sends back, in the frame's order.
#include "viewer/ViewerLink.h"

#include <nlohmann/json.hpp>

#include "base/Files.h"
#include "base/Log.h"
#include "devtools/ClipExport.h"
#include "devtools/LiveLink.h"
#include "devtools/PoseEditor.h"
#include "scene/GltfParse.h"
#include "scene/Utf8Path.h"

namespace kx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs one frame of the link in a fixed order: incoming lines, a new connection, the delayed
// script, then the clip and the pose going out. Incoming lines change the editor or open files
// through the frame's callbacks, most of which may be left empty. What must outlast a frame, such
// as the armature name, the pending pose and the two clock times, stays in the link state. The
// sending steps come last so that they see what the earlier ones changed.
std::string TextOf(const json& message, const char* key) {
    const auto found = message.find(key);
    // The type is checked first because get throws on a value that isn't a string; a missing key
    // and a wrong type both give empty text.
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A "pose" counts only while a rigged model is shown and nothing is being opened.
void HandlePoseLine(ViewerLinkState& link, ViewerLinkFrame& frame, const json& message) {
    if (frame.pose.bones.empty() || (frame.opening_busy && frame.opening_busy())) return;
    // The callback runs only on the change into posing, not for each later "pose" line.
    if (!frame.pose.posing) {
        frame.pose.posing = true;
        if (frame.start_posing) frame.start_posing();
    }
    if (const auto bones = message.find("bones"); bones != message.end()) frame.pose.ApplyPoseJson(frame.scene, *bones);
    // A pose without a name keeps the armature already known, whereas "open" without one clears
    // it.
    if (const auto name = message.find("name"); name != message.end() && name->is_string())
        link.linked_armature = name->get<std::string>();
}

void HandleOpenLine(ViewerLinkState& link, ViewerLinkFrame& frame, const json& message) {
    link.linked_armature = TextOf(message, "armature");
    const std::string file = TextOf(message, "file");
    if (file.empty()) return;
    const fs::path path = PathFromUtf8(file);
    // Checked before the callback, so a refused path never reaches the viewer's open.
    if (!LinkOpenAllowed(path, frame.models_root, frame.user_files)) {
        Log(LogLevel::Warn, "Live link: won't open %s: only files in the model folder or your own files can be opened",
            file.c_str());
        return;
    }
    if (frame.open) frame.open(path);
}

void DropQueuedEdits(ViewerLinkFrame& frame) {
    frame.server.Poll(frame.scene, frame.physics);
    // The result is discarded on purpose: the viewer doesn't apply these edits.
    frame.server.TakeEdits();
}

// A new client gets the current pose when there is one.
void NoteNewConnection(ViewerLinkState& link, ViewerLinkFrame& frame, double now) {
    if (!frame.server.TakeConnected()) return;
    // Each new connection restarts the script's delay while the script is still waiting.
    link.link_time = now;
    link.send_pose = frame.pose.posing;
}

void RunLinkedScript(ViewerLinkState& link, ViewerLinkFrame& frame, double now) {
    // With a connection at 10.0 s the script runs in the first frame after 12.0 s; a negative
    // link_time means nobody has connected yet.
    if (link.pose_linked_script.empty() || link.link_time < 0.0 || now - link.link_time <= kPoseLinkedScriptDelay) return;
    const std::string script = std::move(link.pose_linked_script);
    // A moved-from string has no guaranteed content, so it is cleared explicitly, and before the
    // run, so that the script starts only once.
    link.pose_linked_script.clear();
    if (frame.run_pose_script) frame.run_pose_script(script);
}

void SendClipAction(ViewerLinkState& link, ViewerLinkFrame& frame) {
    if (!frame.send_clip_requested) return;
    // Taken before the client check, so a request made with nobody linked is answered with a
    // status and not kept for later.
    frame.send_clip_requested = false;
    std::string status;
    if (frame.server.ClientCount() == 0) {
        status = "Blender isn't linked.";
    } else {
        const EditClip none;
        const EditClip& clip = frame.clip ? *frame.clip : none;
        frame.server.Broadcast(BuildBlenderAction(clip, link.linked_armature, frame.clip_fps, frame.pose.RestJson()).dump());
        status = "Sent \"" + (frame.clip ? frame.clip->name : std::string()) + "\" to Blender";
    }
    if (frame.clip_status) *frame.clip_status = status;
}

// At most one pose message a 1/30 s; the last change is always sent.
void SendPoseWhenDue(ViewerLinkState& link, ViewerLinkFrame& frame, double now) {
    // An early return leaves send_pose set. After a send at 5.000 s, a change at 5.010 s waits
    // until just past 5.033 s, and changes in between merge because the pose is read when sent.
    if (!link.send_pose || frame.server.ClientCount() == 0 || !frame.pose.posing || now - link.last_pose_sent <= kPoseSendInterval)
        return;
    frame.server.Broadcast(ViewerPoseMessage(link.linked_armature, frame.pose.PoseJson(frame.scene)));
    link.send_pose = false;
    link.last_pose_sent = now;
}

}  // namespace

std::string ViewerPoseMessage(const std::string& armature, const json& bones) {
    // dump without an indent writes no line breaks, so the message stays on one line.
    return json{{"bones", bones}, {"name", armature}, {"op", "pose"}}.dump();
}

bool LinkOpenAllowed(const fs::path& file, const fs::path& models_root, const fs::path& user_files) {
    // A relative path would depend on the working directory, so it is refused.
    if (file.empty() || !file.is_absolute()) return false;
    // A home that is the whole file system (a service account's "/") opens nothing by itself.
    const bool homeIsEverything = !user_files.empty() && user_files.lexically_normal() == user_files.root_path();
    return IsPathInside(file, models_root) || (!homeIsEverything && IsPathInside(file, user_files));
}

void HandleViewerLinkLine(ViewerLinkState& link, ViewerLinkFrame& frame, const std::string& line) {
    const json message = ParseJsonText(line, false);
    // Text that doesn't yield a JSON object, such as a bare number or an array, is ignored.
    if (!message.is_object()) return;
    const std::string op = TextOf(message, "op");
    if (op == "pose") HandlePoseLine(link, frame, message);
    else if (op == "open") HandleOpenLine(link, frame, message);
}

void RunViewerLink(ViewerLinkState& link, ViewerLinkFrame& frame, double now) {
    // Without a listening server nothing comes and nothing is sent.
    if (frame.server.Listening()) {
        DropQueuedEdits(frame);
        for (const std::string& line : frame.server.TakeMessages()) HandleViewerLinkLine(link, frame, line);
    }
    NoteNewConnection(link, frame, now);
    RunLinkedScript(link, frame, now);
    // Read after the messages and the script, so a change they flag can go out in this same frame;
    // the flag is moved into send_pose, which survives until the pose is sent.
    if (frame.pose.pose_changed) {
        frame.pose.pose_changed = false;
        link.send_pose = true;
    }
    SendClipAction(link, frame);
    SendPoseWhenDue(link, frame, now);
}

}  // namespace kx
