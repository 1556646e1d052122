/*
 * Carries the weather from the host to the clients through one shared network state. Update picks
 * the role at each call: an active host turns its weather into JSON and publishes it, a client
 * reads the state and applies it. The host's countdown and the client's last applied text keep
 * both from repeating work.
 */
#include "app/SharedWeather.h"

#include <nlohmann/json.hpp>

#include "gameplay/Weather.h"
#include "net/Network.h"

namespace kx {

namespace {

// A key of the wrong type counts as absent, so a malformed state gives the fallback instead of an
// exception.
template <typename T>
T ValueOr(const nlohmann::json& object, const char* key, T fallback) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) return found->is_boolean() ? found->get<bool>() : fallback;
    if constexpr (std::is_same_v<T, std::string>) return found->is_string() ? found->get<std::string>() : fallback;
    if constexpr (std::is_same_v<T, int64_t>) return found->is_number_integer() ? found->get<int64_t>() : fallback;
    return fallback;
}

} // namespace

bool SharedWeather::Changed(const nlohmann::json& old, const nlohmann::json& fresh) {
    // A state not shared yet is no object and so counts as changed.
    if (!old.is_object() || !fresh.is_object()) return true;
    return ValueOr<std::string>(old, "c", "") != ValueOr<std::string>(fresh, "c", "") ||
           ValueOr<int64_t>(old, "s", 0) != ValueOr<int64_t>(fresh, "s", 0) ||
           ValueOr<bool>(old, "w", false) != ValueOr<bool>(fresh, "w", false) ||
           ValueOr<bool>(old, "t", false) != ValueOr<bool>(fresh, "t", false);
}

void SharedWeather::Update(Network& network, Weather& weather, float dt) {
    if (network.IsHost() && network.IsActive())
        HostStep(network, weather, dt);
    else if (network.IsClient())
        ClientStep(network, weather);
}

void SharedWeather::HostStep(Network& network, Weather& weather, float dt) {
    // It runs down even when nothing is sent; starting at 0, it lets the first state through.
    countdown_ -= dt;
    std::string text;
    if (!weather.WriteNetState(text)) return;
    const nlohmann::json fresh = nlohmann::json::parse(text, nullptr, false);
    if (fresh.is_discarded()) return;
    if (!Changed(network.State("_weather"), fresh) && countdown_ > 0.0f) return;
    network.SetState("_weather", fresh);
    countdown_ = kResendSeconds;
}

void SharedWeather::ClientStep(Network& network, Weather& weather) {
    const nlohmann::json shared = network.State("_weather");
    if (!shared.is_object()) return;
    const std::string text = shared.dump();
    // The host's periodic resend gives the same text and stops here.
    if (text == applied_) return;
    applied_ = text;
    weather.ReadNetState(text);
}

} // namespace kx
