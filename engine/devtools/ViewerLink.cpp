// The model viewer's live link: what it takes from the modelling tool each frame and what it
// sends back, in the frame's order.
#include "devtools/ViewerLink.h"

#include <nlohmann/json.hpp>

#include "core/Files.h"
#include "core/Log.h"
#include "devtools/ClipExport.h"
#include "devtools/LiveLink.h"
#include "devtools/PoseEditor.h"
#include "scene/GltfParse.h"
#include "scene/Utf8Path.h"

namespace kx {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Gives an empty string when the key is missing or holds something other than a string, so
// {"file": 5} reads like no file at all. The type test comes before get, which would throw on a
// number or an object.
std::string TextOf(const json& message, const char* key) {
    const auto found = message.find(key);
    return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A "pose" counts only while a rigged model is shown and nothing is being opened.
void HandlePoseLine(ViewerLinkState& link, ViewerLinkFrame& frame, const json& message) {
    // openingBusy may be unset, which counts as not busy; the test before the call is what allows
    // that.
    if (frame.pose.bones.empty() || (frame.openingBusy && frame.openingBusy())) return;
    // startPosing runs only on the step into posing, before this message's bones are applied.
    // Later lines find the flag set and go straight to the bones.
    if (!frame.pose.posing) {
        frame.pose.posing = true;
        if (frame.startPosing) frame.startPosing();
    }
    // Both parts are optional. A line without a name keeps the armature already linked, whereas an
    // "open" line without one clears it.
    if (const auto bones = message.find("bones"); bones != message.end()) frame.pose.ApplyPoseJson(frame.scene, *bones);
    if (const auto name = message.find("name"); name != message.end() && name->is_string())
        link.linkedArmature = name->get<std::string>();
}

void HandleOpenLine(ViewerLinkState& link, ViewerLinkFrame& frame, const json& message) {
    link.linkedArmature = TextOf(message, "armature");
    const std::string file = TextOf(message, "file");
    if (file.empty()) return;
    const fs::path path = PathFromUtf8(file);
    // frame.open is reached only by a path that passes this test; a refused one leaves a warning
    // and the shown model as it was.
    if (!LinkOpenAllowed(path, frame.modelsRoot, frame.userFiles)) {
        Log(LogLevel::Warn, "Live link: won't open %s: only files in the model folder or your own files can be opened",
            file.c_str());
        return;
    }
    if (frame.open) frame.open(path);
}

// Polls the server, then discards what TakeEdits hands back, so no edit taken here changes the
// viewer's scene. Text messages are taken separately, after this.
void DropQueuedEdits(ViewerLinkFrame& frame) {
    frame.server.Poll(frame.scene, frame.physics);
    frame.server.TakeEdits();
}

// A new client gets the current pose when there is one.
void NoteNewConnection(ViewerLinkState& link, ViewerLinkFrame& frame, double now) {
    if (!frame.server.TakeConnected()) return;
    // Each new connection restarts the wait that RunLinkedScript measures.
    link.linkTime = now;
    link.sendPose = frame.pose.posing;
}

// Runs the waiting script once, when more than the delay has passed since the last connection. A
// negative linkTime counts as no connection yet and holds the script back.
void RunLinkedScript(ViewerLinkState& link, ViewerLinkFrame& frame, double now) {
    if (link.poseLinkedScript.empty() || link.linkTime < 0.0 || now - link.linkTime <= kPoseLinkedScriptDelay) return;
    // The script leaves the link state before it runs, so it can't start again next frame, and a
    // script queued during the run isn't cleared afterwards.
    const std::string script = std::move(link.poseLinkedScript);
    link.poseLinkedScript.clear();
    if (frame.runPoseScript) frame.runPoseScript(script);
}

void SendClipAction(ViewerLinkState& link, ViewerLinkFrame& frame) {
    if (!frame.sendClipRequested) return;
    // Cleared before anything is sent, so one request gives one attempt; without a client it ends
    // in the status text and isn't retried.
    frame.sendClipRequested = false;
    std::string status;
    if (frame.server.ClientCount() == 0) {
        status = "Blender isn't linked.";
    } else {
        // An empty clip to refer to when the frame has none; it must live as long as the reference
        // below.
        const EditClip none;
        const EditClip& clip = frame.clip ? *frame.clip : none;
        frame.server.Broadcast(BuildBlenderAction(clip, link.linkedArmature, frame.clipFps, frame.pose.RestJson()).dump());
        status = "Sent \"" + (frame.clip ? frame.clip->name : std::string()) + "\" to Blender";
    }
    if (frame.clipStatus) *frame.clipStatus = status;
}

// At most one pose message a 1/30 s; the last change is always sent.
void SendPoseWhenDue(ViewerLinkState& link, ViewerLinkFrame& frame, double now) {
    // A change that can't go out yet leaves sendPose set. With a 1/30 s interval and a pose sent
    // at 0.00, changes at 0.01 and 0.02 wait, and the first frame past 0.033 sends one message
    // with the pose as it is then.
    if (!link.sendPose || frame.server.ClientCount() == 0 || !frame.pose.posing || now - link.lastPoseSent <= kPoseSendInterval)
        return;
    frame.server.Broadcast(ViewerPoseMessage(link.linkedArmature, frame.pose.PoseJson(frame.scene)));
    link.sendPose = false;
    link.lastPoseSent = now;
}

}  // namespace

// Builds the same keys that HandlePoseLine reads, so poses have one form in both directions. dump
// without an indent keeps the message on one line.
std::string ViewerPoseMessage(const std::string& armature, const json& bones) {
    return json{{"bones", bones}, {"name", armature}, {"op", "pose"}}.dump();
}

// A relative path is refused because its meaning would depend on the working directory. With
// userFiles "/home/user", files below it are allowed; with "/", only modelsRoot counts.
bool LinkOpenAllowed(const fs::path& file, const fs::path& modelsRoot, const fs::path& userFiles) {
    if (file.empty() || !file.is_absolute()) return false;
    // A home that is the whole file system (a service account's "/") opens nothing by itself.
    const bool homeIsEverything = !userFiles.empty() && userFiles.lexically_normal() == userFiles.root_path();
    return IsPathInside(file, modelsRoot) || (!homeIsEverything && IsPathInside(file, userFiles));
}

// Lines that aren't a JSON object, and objects with an unknown op, are ignored without an answer.
void HandleViewerLinkLine(ViewerLinkState& link, ViewerLinkFrame& frame, const std::string& line) {
    const json message = ParseJsonText(line, false);
    if (!message.is_object()) return;
    const std::string op = TextOf(message, "op");
    if (op == "pose") HandlePoseLine(link, frame, message);
    else if (op == "open") HandleOpenLine(link, frame, message);
}

void RunViewerLink(ViewerLinkState& link, ViewerLinkFrame& frame, double now) {
    // Without a listening server nothing comes and nothing is sent.
    if (frame.server.Listening()) {
        // Polling comes before TakeMessages, so the lines are taken from a server already polled
        // this frame.
        DropQueuedEdits(frame);
        for (const std::string& line : frame.server.TakeMessages()) HandleViewerLinkLine(link, frame, line);
    }
    NoteNewConnection(link, frame, now);
    RunLinkedScript(link, frame, now);
    // Folded in after NoteNewConnection, which overwrites sendPose and could otherwise wipe out
    // this frame's change, and before SendPoseWhenDue, so the change can still leave in this
    // frame.
    if (frame.pose.poseChanged) {
        frame.pose.poseChanged = false;
        link.sendPose = true;
    }
    SendClipAction(link, frame);
    SendPoseWhenDue(link, frame, now);
}

}  // namespace kx
