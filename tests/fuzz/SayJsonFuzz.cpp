// libFuzzer target: any bytes as the "say" message another player sends. Every input must start a
// line, be refused, or raise the JSON library's error (which the network's dispatch drops), and
// the frames after it must run and end the line without a crash.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "gameplay/FaceSpeech.h"
#include "scene/Scene.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json message = nlohmann::json::parse(data, data + size, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return 0;
    kx::Scene scene;
    const entt::entity speaker = scene.CreateEntity("Speaker");
    const entt::entity listener = scene.CreateEntity("Listener");
    kx::FaceSpeech speech;
    speech.entity_of_net_id = [&](std::int32_t id) { return id == 7 ? listener : entt::entity{entt::null}; };
    speech.settings.voice_folder = "/nonexistent-voice-folder";
    try {
        speech.SayJson(scene, nullptr, speaker, message);
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    for (int i = 0; i < 8; ++i) speech.UpdateFaceRigs(scene, nullptr, {}, 0.25f);
    kx::LineStatus status;
    (void)speech.LineStatus(speaker, status);
    return 0;
}
