#pragma once
// The level's cinematics.
#include <cstdint>
#include <string>
#include <vector>

namespace kx {

class Scene;
struct Camera;

// What a playing cinematic tells the scripts: one of its events, or its end.
struct CinematicEvent {
    std::string cinematic;
    std::string event;
    bool skipped = false;
    bool end = false;
};

struct Cinematic {
    std::string name;
    float duration = 0.0f;
    bool skippable = true;
    bool hide_hud = true;
    float letterbox = 0.0f;  // each black bar's height, a fraction of the screen's (0 to 0.4)
};

struct Cinematics {
    // Reads the level's cinematics (its kx_cinematics text). Cinematics aren't played in this
    // build yet: none is read, none plays.
    void Load(const std::string& text);
    // Advances the playing cinematic; the events it reached, moved out.
    std::vector<CinematicEvent> TakeEvents(float gdt, Scene& scene);
    // While a cinematic plays: whether the player may skip it, skipping it, and its camera.
    bool IsSkippable() const;
    // The playing cinematic's letterbox bars (a fraction of the screen height, 0 to 0.4; 0 while
    // none plays) and whether it hides the HUD.
    float Letterbox() const;
    bool HidesHud() const;
    void Skip();
    void Update(Scene& scene, Camera& camera);

    std::vector<Cinematic> list;
    int32_t frame = 0;
    int32_t playing = -1;
    int32_t queued = -1;
    float time = 0.0f;
    std::vector<uint32_t> hidden;
    float speed = 0.0f;
    float blend = 0.0f;
    bool letterbox = false;
    bool skippable = true;
    float fov = 70.0f;
    float elapsed = 0.0f;
    std::vector<std::string> events;
};

} // namespace kx
