#pragma once
// The weather every player sees: the host shares its weather under "_weather" whenever it
// changes, and every 2 seconds besides; a client applies the host's text when it changed.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kx {

class Network;
class Weather;

class SharedWeather {
public:
    static constexpr float kResendSeconds = 2.0f;
    void Update(Network& network, Weather& weather, float dt);
    // Whether the weather text `fresh` differs from the shared `old` in its preset ("c"), its
    // step ("s"), its wind ("w") or its thunder ("t").
    static bool Changed(const nlohmann::json& old, const nlohmann::json& fresh);

private:
    void HostStep(Network& network, Weather& weather, float dt);
    void ClientStep(Network& network, Weather& weather);
    float countdown_ = 0.0f;
    std::string applied_;
};

} // namespace kx
