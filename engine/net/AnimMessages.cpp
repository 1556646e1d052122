// Animation commands from other machines, replayed on this run's copy of an object or on a
// remote player's body (whose clips are its own copies, named with the body's suffix).
#include <cmath>
#include <optional>
#include <string>

#include "net/NetRead.h"
#include "net/NetworkImpl.h"
#include "scene/Scene.h"
#include "scene/components/Animation.h"

namespace kx {

namespace {

using net::TextMember;

// A missing member or one of another type gives the fallback, but a number that isn't finite as a
// float gives 0, so an infinite "speed" reads as 0 and not as the fallback 1.
float Number(const nlohmann::json& message, const char* key, float fallback) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_number()) return fallback;
    const float value = found->get<float>();
    return std::isfinite(value) ? value : 0.0f;
}

// Takes JSON booleans alone: 1 or "true" counts as the wrong type and gives the fallback.
bool Flag(const nlohmann::json& message, const char* key, bool fallback) {
    const auto found = message.find(key);
    return found != message.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

// The graph layer a command names: "layer", else the "aweight" text, else the empty name; none
// when the member that names it isn't text.
std::optional<std::string> LayerName(const nlohmann::json& message) {
    // "layer" wins when both are there, so a "layer" that isn't text gives none even beside a
    // usable "aweight".
    const char* key = message.contains("layer") ? "layer" : message.contains("aweight") ? "aweight" : nullptr;
    if (!key) return std::string();
    if (!message[key].is_string()) return std::nullopt;
    return message[key].get<std::string>();
}

// One layer serves both commands, and the jump to a state comes before the weight. With "layer"
// present the value of "aweight" isn't read: its presence asks for the change and "v" holds the
// weight.
void GoToAndWeigh(AnimGraph& graph, const nlohmann::json& message) {
    const std::optional<std::string> layer_name = LayerName(message);
    if (!layer_name) return;
    const std::int32_t layer = graph.LayerIndex(*layer_name);
    if (message.contains("agoto") && layer >= 0)
        graph.GoTo(TextMember(message, "agoto"), Number(message, "fade", 0.2f), layer);
    // The graph's list is indexed directly here, so the index is held against its size as well as
    // against 0.
    if (message.contains("aweight") && layer >= 0 && static_cast<std::size_t>(layer) < graph.layers.size())
        graph.layers[static_cast<std::size_t>(layer)].weight = Number(message, "v", 1.0f);
}

// The suffix picks the body's own copy of the clip: with "#net7", "wave" plays "wave#net7".
void PlayClip(Scene& scene, entt::entity e, const nlohmann::json& ev, const std::string& suffix) {
    AnimationOptions options;
    options.loop = Flag(ev, "loop", false);
    options.speed = Number(ev, "speed", 1.0f);
    options.fade = Number(ev, "fade", 0.0f);
    scene.PlayAnimation(TextMember(ev, "anim") + suffix, options, e);
}

void PlayMontage(Scene& scene, entt::entity e, const nlohmann::json& ev, const std::string& suffix) {
    MontageOptions options;
    // Entries that aren't text are skipped one by one; without a list the mask stays as
    // MontageOptions makes it.
    if (const auto mask = ev.find("mask"); mask != ev.end() && mask->is_array())
        for (const nlohmann::json& bone : *mask)
            if (bone.is_string()) options.mask.push_back(bone.get<std::string>());
    options.children = Flag(ev, "children", true);
    options.blend_in = Number(ev, "in", 0.15f);
    options.blend_out = Number(ev, "out", 0.2f);
    options.speed = Number(ev, "speed", 1.0f);
    options.start = Number(ev, "start", 0.0f);
    scene.PlayMontage(e, TextMember(ev, "montage") + suffix, options);
}

// The caller must have seen "stop_montage" in the event, since [] on a const object needs the key
// to exist. A time that isn't a finite number drops the command instead of reading as 0.
void StopMontage(Scene& scene, entt::entity e, const nlohmann::json& ev) {
    const nlohmann::json& time = ev["stop_montage"];
    if (time.is_number() && std::isfinite(time.get<float>())) scene.StopMontage(e, time.get<float>());
}

// A list of clips sets motion matching up afresh; anything else switches it off.
void SetMotionMatching(Scene& scene, entt::entity e, const nlohmann::json& ev, const std::string& suffix) {
    const nlohmann::json& clips = ev["mm"];
    if (!clips.is_array()) {
        // The component stays with its clips and is merely disabled; an entity without one is left
        // as it is.
        if (MotionMatcher* matcher = scene.registry.try_get<MotionMatcher>(e)) matcher->enabled = false;
        return;
    }
    const auto speeds = ev.find("speeds");
    const bool listed = speeds != ev.end() && speeds->is_array();
    MotionMatcher matcher;
    // The two lists are paired by position in the message, not by clips accepted: with clips
    // ["walk", 5, "run"] and speeds [1.4, 2, 5], "run" gets 5. Where the speeds run out, the
    // request keeps its default.
    for (std::size_t i = 0; i < clips.size(); ++i) {
        if (!clips[i].is_string()) continue;
        MotionClipRequest request;
        request.name = clips[i].get<std::string>() + suffix;
        if (listed && i < speeds->size() && (*speeds)[i].is_number()) request.speed = (*speeds)[i].get<float>();
        matcher.clips.push_back(std::move(request));
    }
    matcher.blend = Number(ev, "blend", 0.15f);
    matcher.responsiveness = Number(ev, "responsiveness", 0.25f);
    matcher.turn_in_place = Flag(ev, "turn_in_place", true);
    // Replacing the whole component drops whatever the old matcher held. A list with no text in it
    // still does so, and leaves a matcher without clips.
    scene.registry.emplace_or_replace<MotionMatcher>(e, std::move(matcher));
}

void SetAutomatic(Scene& scene, entt::entity e, const nlohmann::json& ev) {
    if (!ev["auto"].is_boolean()) return;
    const bool on = ev["auto"].get<bool>();
    // The character component may sit below the entity the command names, so each one in the scene
    // is tested for being that entity or a descendant of it.
    for (entt::entity entity : scene.registry.view<CharacterAnimation>()) {
        if (!scene.IsAncestorOrSelf(e, entity)) continue;
        CharacterAnimation& animation = scene.registry.get<CharacterAnimation>(entity);
        animation.auto_animate = on;
        animation.current.clear();
    }
}

bool HasGraphCommand(const nlohmann::json& ev) {
    return ev.contains("aset") || ev.contains("atrig") || ev.contains("agoto") || ev.contains("aweight");
}

} // namespace

// The commands aren't exclusive: one message can set a parameter, fire a trigger and change state,
// in that order, so the trigger finds the parameter already set. "aset" and "aweight" share "v";
// without it the parameter becomes 0 and the weight 1.
void Network::ApplyAnimMessage(Scene& scene, entt::entity entity, const nlohmann::json& message) {
    if (!message.is_object()) return;
    AnimGraph* graph = scene.FindAnimGraph(entity);
    if (!graph) return;
    if (message.contains("aset")) graph->SetParam(TextMember(message, "aset"), Number(message, "v", 0.0f));
    if (message.contains("atrig")) graph->Trigger(TextMember(message, "atrig"));
    GoToAndWeigh(*graph, message);
}

// The first key that matches in this chain decides, so an event with both "anim" and "stop" plays.
// True means that the command was recognised, not that it had an effect: a graph command for an
// entity without a graph also gives true.
bool Network::Impl::ApplyEvent(entt::entity e, const nlohmann::json& ev, const std::string& suffix) {
    if (!scene || !ev.is_object() || !scene->registry.valid(e)) return false;
    if (ev.contains("anim"))
        PlayClip(*scene, e, ev, suffix);
    else if (ev.contains("aspeed"))
        scene->SetAnimationSpeed(TextMember(ev, "aspeed") + suffix, Number(ev, "v", 1.0f), e);
    else if (HasGraphCommand(ev))
        Network::ApplyAnimMessage(*scene, e, ev);
    else if (ev.contains("montage"))
        PlayMontage(*scene, e, ev, suffix);
    else if (ev.contains("stop_montage"))
        StopMontage(*scene, e, ev);
    else if (ev.contains("mm"))
        SetMotionMatching(*scene, e, ev, suffix);
    else if (ev.contains("stop"))
        scene->StopAnimation(TextMember(ev, "stop") + suffix, Number(ev, "fade", 0.0f), e);
    else if (ev.contains("auto"))
        SetAutomatic(*scene, e, ev);
    else
        return false;
    return true;
}

// Passes the event to the player's body and keeps command_clip in step, which PoseAvatar reads to
// hold back locomotion. For player 7, "wave" is remembered as "wave#net7"; a "stop" for "wave"
// forgets it, while a "stop" for another clip leaves it.
bool Network::Impl::ApplyPlayerEvent(int32_t player, const nlohmann::json& ev) {
    const auto found = remotes.find(player);
    if (found == remotes.end() || !scene) return false;
    Remote& remote = found->second;
    // An empty suffix means that no model was loaded for this body, so there are no clip copies to
    // address.
    if (remote.avatar == entt::null || !scene->registry.valid(remote.avatar) || remote.clip_suffix.empty()) return false;
    if (!ApplyEvent(remote.avatar, ev, remote.clip_suffix)) return false;
    // The body's locomotion waits while a clip its player played runs (it shares the bones).
    if (ev.contains("anim"))
        remote.command_clip = TextMember(ev, "anim") + remote.clip_suffix;
    else if (ev.contains("stop") && TextMember(ev, "stop") + remote.clip_suffix == remote.command_clip)
        remote.command_clip.clear();
    return true;
}

} // namespace kx
