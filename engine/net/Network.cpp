#include "net/Network.h"

#include <cstdlib>

namespace kx {

namespace {

const char* EnvText(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

} // namespace

struct Network::Impl {
    std::string lag;     // KX_NET_LAG
    std::string relay;   // KX_NET_RELAY
    bool connected = false;
    std::map<std::string, float> local_morphs;
};

Network::Network() : impl_(std::make_unique<Impl>()) {
    impl_->lag = EnvText("KX_NET_LAG");
    impl_->relay = EnvText("KX_NET_RELAY");
    // The transport library is started once per process by the multiplayer layer; until
    // it owns a host there is nothing to start here.
}

Network::~Network() {
    impl_.reset();
    address.clear();
}

bool Network::IsActive() const { return impl_ && impl_->connected; }

bool Network::IsConnected() const { return impl_ && impl_->connected; }

bool Network::IsHost() const { return false; }

bool Network::IsClient() const { return false; }

int32_t Network::LocalId() const { return 0; }

void Network::UpdateDiscovery(float) {}

std::vector<NetEvent> Network::TakeEvents() { return {}; }

void Network::SetMorphs(const std::map<std::string, float>& weights) { impl_->local_morphs = weights; }

const std::map<std::string, float>& Network::LocalMorphs() const { return impl_->local_morphs; }

void Network::Disconnect() {
    if (impl_) impl_->connected = false;
}

bool NetworkTransportStarted() { return false; }

} // namespace kx
