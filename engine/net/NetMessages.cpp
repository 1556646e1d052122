// The game messages: the handler of every received message on host and client, script messages
// with the host's relay, events about objects and avatars, break and damage requests,
// placements, ropes, and the hold on messages about the host's next level.
#include <algorithm>
#include <cmath>

#include "base/Log.h"
#include "net/NetRead.h"
#include "net/NetworkImpl.h"
#include "physics/Ragdolls.h"
#include "scene/Scene.h"
#include "scene/components/Transform.h"

namespace kx {

using net::Has;
using net::Member;

namespace {

// Used by ReadMagnitude's callers when a break names no force, both for requests a client sends
// and for breaks the host announces.
constexpr float kDefaultBreakForce = 200.0f;
constexpr float kMagnitudeCap = 1e6f;
constexpr size_t kMaxRopePoints = 64;
// Messages past this count are still kept from the handlers while the level loads, but they are
// dropped instead of stored.
constexpr size_t kHeldForLevelLimit = 4096;
// Seconds added to the steady clock when the host places a remote player: a placement at 10.0 s
// gives a deadline of 11.5 s, which CheckSpeed hands to the speed check.
constexpr double kPlaceGrace = 1.5;

// The types a light bot client handles beyond the handshake.
bool BotHandles(const std::string& type) {
    return type == "joined" || type == "left" || type == "name" || type == "msg" || type == "state";
}

// A client's names beginning "__" that the host's own application takes; no "__" name is
// relayed.
bool EngineRequestName(const std::string& name) {
    // The first two names must match whole, while the last test is a prefix test: rfind with
    // position 0 can only match at the start of the name.
    return name == "__st_req" || name == "__mod_get" || name.rfind("__ab", 0) == 0;
}

// A force, strength or radius: finite, clamped to 0..1e6; false when it isn't finite.
bool ReadMagnitude(const nlohmann::json& message, const char* key, float fallback, float& out) {
    const nlohmann::json& v = Member(message, key);
    // A missing or non-numeric value isn't an error: the fallback is used and the caller goes on.
    // Only a number that isn't finite makes the caller drop the whole message.
    if (v.is_null()) {
        out = fallback;
        return true;
    }
    if (!v.is_number()) {
        out = fallback;
        return true;
    }
    const double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    // Clamped as a double before it is narrowed, so the float is always in range: 2e6 becomes 1e6,
    // and -5 becomes 0.
    out = static_cast<float>(std::clamp(d, 0.0, static_cast<double>(kMagnitudeCap)));
    return true;
}

} // namespace

// One matching key is enough. The host uses this to decide which events from clients it applies
// and relays, and SendObjectEvent and SendPlayerEvent use it before sending, so a new animation
// command needs its key here to travel from a client.
bool IsAnimEvent(const nlohmann::json& event) {
    static const char* const kKeys[] = {"anim", "stop", "aspeed",  "auto", "montage", "stop_montage",
                                        "mm",   "aset", "atrig",   "agoto", "aweight"};
    if (!event.is_object()) return false;
    for (const char* key : kKeys)
        if (event.contains(key)) return true;
    return false;
}

// Turns the flat array x, y, z, x, y, z... into points. Seven numbers give two points and the odd
// one is ignored; anything but an array gives none, and reading ends at 64 points.
std::vector<glm::vec3> ReadRopePoints(const nlohmann::json& message) {
    std::vector<glm::vec3> points;
    const nlohmann::json& pts = Member(message, "pts");
    if (!pts.is_array()) return points;
    for (size_t i = 0; i + 3 <= pts.size() && points.size() < kMaxRopePoints; i += 3) {
        float p[3];
        bool ok = true;
        for (size_t k = 0; k < 3 && ok; ++k) {
            ok = pts[i + k].is_number() && std::isfinite(pts[i + k].get<double>());
            if (ok) p[k] = pts[i + k].get<float>();
        }
        // A bad coordinate ends the reading but keeps the points before it, so the rope gets
        // shorter instead of joining points that weren't neighbours.
        if (!ok) break;
        points.emplace_back(p[0], p[1], p[2]);
    }
    return points;
}

// ---- the handler

void Network::Impl::HandleMessage(int32_t from, nlohmann::json message) {
    // Taken as a copy before the dispatch, because the "place" branch moves the message away.
    const std::string type = net::TextMember(message, "t");
    // A host never reaches the client branches below, so a type such as "state" or "spawn" sent to
    // it by a client finds no handler and is ignored.
    if (hosting) {
        if (type == "hello")
            HostHello(from, message);
        else
            HandleHostMessage(from, type, message);
        return;
    }
    if (type == "welcome") {
        ClientWelcome(message);
    } else if (type == "version") {
        ClientRoster(type, message);
    } else if (type == "place") {
        glm::vec3 p;
        // The point is read only to check it. The whole message goes into the event as its value,
        // so a yaw travels along, and whoever takes the event reads the point again.
        if (net::ReadPoint(Member(message, "p"), p)) QueueEvent(Event::kMessage, 1, "__place", std::move(message));
    } else if (type == "tether") {
        // This branch and the ones above stand before the bot test, so bots handle these types
        // too, although BotHandles doesn't list them.
        ClientTether(message);
    } else if (bot_mode && !BotHandles(type)) {
        return;
    } else if (type == "joined" || type == "left" || type == "name") {
        ClientRoster(type, message);
    } else if (type == "pings") {
        ReadPings(message);
    } else {
        HandleClientMessage(type, message);
    }
}

void Network::Impl::HandleHostMessage(int32_t from, const std::string& type, const nlohmann::json& message) {
    // Types that match nothing fall through without effect. The sender's id is passed on wherever
    // a handler has to check ownership, relay or answer; break and damage requests are recorded
    // without it.
    if (type == "msg")
        HostScriptMessage(from, message);
    else if (type == "obj")
        HostObjectEvent(from, message);
    else if (type == "pobj")
        HostPlayerEvent(from, message);
    else if (type == "break" || type == "damage")
        HostBreakOrDamage(type, message);
    else if (type == "take")
        HostTake(from, message);
    else if (type == "return")
        HostReturn(from, message);
    else if (type == "rope")
        HostRope(from, message);
}

void Network::Impl::HandleClientMessage(const std::string& type, nlohmann::json& message) {
    // Must come before the dispatch: a message held here is handled later by this same method,
    // called from ReleaseHeldForLevel.
    if (HoldForNextLevel(type, message)) return;
    if (type == "msg") {
        std::string name = net::TextMember(message, "name");
        // The placement and speed events come only from this machine's own network.
        if (name == "__place" || name == "__speeding") return;
        const auto value = message.find("value");
        // The value is moved out of the message, which has no further use here. A message without
        // a value queues a null one, so the event still arrives.
        QueueEvent(Event::kMessage, net::IntMember(message, "from", 0), std::move(name),
                   value != message.end() ? std::move(*value) : nlohmann::json());
    } else if (type == "state") {
        // The latest value for a key replaces the earlier one.
        state[net::TextMember(message, "key")] = Member(message, "value");
    } else if (type == "owner") {
        ClientOwner(message);
    } else if (type == "rope") {
        ClientRope(message);
    } else if (type == "pobj") {
        if (Has(message, "ev")) ApplyPlayerEvent(net::IntMember(message, "id", 0), Member(message, "ev"));
    } else if (type == "level") {
        ClientLevel(message);
    } else if (type == "spawn") {
        ClientSpawn(message);
    } else if (type == "obj") {
        ClientObjectEvent(message);
    } else if (type == "destroy") {
        ClientDestroy(message);
    }
}

// ---- the host's next level

// While the host's next level loads here, the messages about its objects wait for it.
bool Network::Impl::HoldForNextLevel(const std::string& type, const nlohmann::json& message) {
    if (!awaiting_level) return false;
    const bool object = type == "spawn" || type == "destroy" || type == "obj";
    // Script messages, state, ropes, player events and the level message itself are handled at
    // once even while a level loads.
    if (!object && type != "owner") return false;
    // An object message for a level other than the announced one isn't held. It goes on to its
    // handler; for "obj", ClientObjectEvent drops it by the same comparison. Owner messages carry
    // no level test here and are always held.
    if (object && net::UnsignedMember(message, "level", 0) != host_level_seq) return false;
    if (held_for_level.size() < kHeldForLevelLimit) held_for_level.push_back(message);
    return true;
}

void Network::Impl::ReleaseHeldForLevel() {
    // Cleared before the replay, or HoldForNextLevel would take every message back into the list.
    awaiting_level = false;
    // The list is emptied first and replayed from a local vector, in order of arrival, so a spawn
    // is handled before the events that followed it.
    std::vector<nlohmann::json> held_messages = std::exchange(held_for_level, {});
    for (nlohmann::json& m : held_messages) HandleClientMessage(net::TextMember(m, "t"), m);
}

// ---- script messages

void Network::Impl::HostScriptMessage(int32_t from, const nlohmann::json& m) {
    // The target decides the route: 0 is everyone, 1 is the host alone, and 2 or more is one
    // remote player, whose message the host doesn't queue for itself.
    const int32_t to = net::IntMember(m, "to", 0);
    const std::string name = net::TextMember(m, "name");
    const bool reserved = name.rfind("__", 0) == 0;
    if (reserved && !EngineRequestName(name)) return;
    const nlohmann::json relayed = {{"t", "msg"}, {"name", name}, {"value", Member(m, "value")}, {"from", from}};
    if (!reserved) {
        // Size is tested before the flood limit, so an oversized message isn't counted by Admit.
        // Reserved engine requests skip both tests.
        const auto sender = remotes.find(from);
        bool warn = false;
        const size_t bytes = MessageBytes(name, Member(m, "value"));
        if (bytes > kLargestMessage) {
            // Logged once for each remote; later oversized messages from the same player are
            // dropped silently.
            if (sender != remotes.end() && !sender->second.oversize_warned) {
                sender->second.oversize_warned = true;
                Log(LogLevel::Warn, "Multiplayer: player %d sent a message of %zu KiB; at most 256 KiB go in one message, so it was dropped",
                    from, (bytes + 1023) / 1024);
            }
            return;
        }
        if (sender != remotes.end() && !sender->second.flood.Admit(net::SteadySeconds(), bytes, warn)) {
            if (warn) Log(LogLevel::Warn, "Multiplayer: player %d sends too many messages; some were dropped", from);
            return;
        }
    }
    // The host's own copy is queued before any relay. With a target of 0 both happen: the event
    // here, then the loop over the other players.
    if (to < 2) QueueEvent(Event::kMessage, from, name, Member(m, "value"));
    if (reserved) return;
    const bool unreliable = net::BoolMember(m, "u");
    if (to != 0) {
        SendToPlayer(to, relayed, unreliable);
        return;
    }
    // The sender is left out, since it made the message itself. Remotes without a peer have no
    // connection to send on.
    for (auto& [id, remote] : remotes)
        if (remote.peer && id != from) SendTo(remote.peer, relayed, unreliable);
}

// False when the player is unknown or has no peer, otherwise SendTo's own result.
bool Network::Impl::SendToPlayer(int32_t player, const nlohmann::json& message, bool unreliable) {
    const auto found = remotes.find(player);
    if (found == remotes.end() || !found->second.peer) return false;
    return SendTo(found->second.peer, message, unreliable);
}

// ---- object and player events

void Network::Impl::HostObjectEvent(int32_t from, const nlohmann::json& m) {
    // An event sent before the host changed level still carries the old number and is dropped, so
    // it can't reach an object of the new level by its id.
    if (net::UnsignedMember(m, "level", 0) != level_seq || !Has(m, "ev") || !IsAnimEvent(Member(m, "ev"))) return;
    const uint32_t id = net::UnsignedMember(m, "id", 0);
    entt::entity e = entt::null;
    // Only the owner may animate an object. OwnerOfId answers 1 for an object without an entry, so
    // a client's event about an object the host owns is refused.
    if (!Registered(id, e) || OwnerOfId(id) != from) return;
    ApplyEvent(e, Member(m, "ev"), "");
    SendToAll({{"t", "obj"}, {"id", id}, {"ev", Member(m, "ev")}, {"level", level_seq}}, from);
}

void Network::Impl::HostPlayerEvent(int32_t from, const nlohmann::json& m) {
    if (!Has(m, "ev") || !IsAnimEvent(Member(m, "ev"))) return;
    // The player is the sender's connection id, not a field of the message, so a client can only
    // animate its own avatar.
    ApplyPlayerEvent(from, Member(m, "ev"));
    SendToAll({{"t", "pobj"}, {"id", from}, {"ev", Member(m, "ev")}}, from);
}

void Network::Impl::ClientObjectEvent(const nlohmann::json& m) {
    if (net::UnsignedMember(m, "level", 0) != host_level_seq || !Has(m, "ev")) return;
    entt::entity e = entt::null;
    if (!Registered(net::UnsignedMember(m, "id", 0), e)) return;
    const nlohmann::json& ev = Member(m, "ev");
    if (!ev.is_object()) return;
    bool handled = false;
    for (const auto& [key, handler] : object_events) {
        // Every registered handler whose key is present runs, not just the first. The contains
        // test also guards ev[key] below: on a const json object, reading a missing key that way
        // is undefined behaviour.
        if (!ev.contains(key) || !handler) continue;
        handler(e, ev[key]);
        handled = true;
    }
    // The order is handlers, then animation commands, then the rest. If a handler took the event,
    // the later stages don't see it, even when it has keys of theirs.
    if (handled || ApplyEvent(e, ev, "")) return;
    ApplyOtherObjectEvent(e, ev);
}

// Hits, ragdolls and breaks, after the handlers and the animation commands found nothing.
void Network::Impl::ApplyOtherObjectEvent(entt::entity e, const nlohmann::json& ev) {
    // A hit is finished here even when no reaction is set; it never goes on to the ragdoll or
    // break tests.
    if (ev.contains("hit") && ev.contains("j")) {
        if (hit_reaction) hit_reaction(e, ev);
        return;
    }
    const bool ragdollEvent = ev.contains("ragdoll") || ev.contains("ragdoll_pose") || ev.contains("get_up");
    if (ragdollEvent) {
        if (ragdolls && physics && scene) ragdolls->ReceiveEvent(*scene, *physics, e, ev);
        return;
    }
    glm::vec3 point;
    float force = kDefaultBreakForce;
    // Both the point and the force must be readable. The last field is the sender, 1 for the host,
    // and TakeBreaks later hands the record out.
    if (net::ReadPoint(Member(ev, "break"), point) && ReadMagnitude(ev, "force", kDefaultBreakForce, force))
        breaks.push_back({e, point, force, 1});
}

// The id an event about the entity travels under: its own, else its nearest ancestor's.
uint32_t Network::Impl::EventTargetId(entt::entity entity) {
    entt::entity e = entity;
    // The step limit ends the walk even if parents form a loop. 0 means no id was found, and
    // callers send nothing then. The scene is used without a test, so it must be set first, as
    // SendObjectEvent ensures.
    for (int step = 0; step < net::kParentWalkLimit; ++step) {
        if (e == entt::null || !scene->registry.valid(e)) return 0;
        if (const uint32_t id = NetIdOf(e)) return id;
        const Parent* parent = scene->registry.try_get<Parent>(e);
        e = parent ? parent->parent : entt::entity{entt::null};
    }
    return 0;
}

// ---- breaks and damage

void Network::Impl::HostBreakOrDamage(const std::string& type, const nlohmann::json& m) {
    entt::entity e = entt::null;
    glm::vec3 point;
    // Both kinds need a registered object and a valid point. Nothing breaks at once: the request
    // waits in a list until TakeBreaks or TakeDamages is called.
    if (!Registered(net::UnsignedMember(m, "id", 0), e) || !net::ReadPoint(Member(m, "p"), point)) return;
    if (type == "break") {
        float force = kDefaultBreakForce;
        // Sender 0 sets a client's request apart from the breaks the host announced, which carry
        // 1.
        if (ReadMagnitude(m, "force", kDefaultBreakForce, force)) breaks.push_back({e, point, force, 0});
        return;
    }
    float j = 0.0f, r = 0.0f;
    if (ReadMagnitude(m, "j", 0.0f, j) && ReadMagnitude(m, "r", 0.0f, r)) damages.push_back({e, point, j, r});
}

// ---- ropes

void Network::Impl::HostRope(int32_t from, const nlohmann::json& m) {
    const auto found = remotes.find(from);
    if (found == remotes.end()) return;
    // Replaces the whole rope, so an empty array removes it.
    found->second.rope = ReadRopePoints(m);
    SendToAll({{"t", "rope"}, {"id", from}, {"pts", Member(m, "pts")}}, from);
}

void Network::Impl::ClientRope(const nlohmann::json& m) {
    const auto found = remotes.find(net::IntMember(m, "id", 0));
    if (found != remotes.end()) found->second.rope = ReadRopePoints(m);
}

// ---- the level the host runs

void Network::Impl::ClientLevel(const nlohmann::json& m) {
    // Stored even when no file is named. From here on, object events are compared with this
    // number, and a client's own events are sent with it.
    host_level_seq = net::UnsignedMember(m, "seq", 0);
    const std::string file = net::TextMember(m, "file");
    if (!file.empty()) ClientTakeLevel(file);
}

// A plain file name becomes the level to load; a name with a folder part ends the session.
void Network::Impl::ClientTakeLevel(const std::string& file) {
    // For example "cave.lvl" is accepted, while "../cave.lvl" and "maps\cave.lvl" are refused.
    // Both separators are tested on every platform.
    const bool plain = file.find('/') == std::string::npos && file.find('\\') == std::string::npos && file != "." &&
                       file != "..";
    if (!plain) {
        Log(LogLevel::Warn, "Multiplayer: the host named a level outside the game's folders ('%s')", file.c_str());
        Reset();
        QueueEvent(Event::kDisconnected, 0, "level");
        return;
    }
    // The name waits here for TakeLevelFile, and a later level overwrites one not yet taken.
    // Messages are held from now until ReleaseHeldForLevel runs.
    pending_level = file;
    awaiting_level = true;
}

// ---- the face

size_t Network::MessageBytes(const std::string& name, const nlohmann::json& value) {
    // Counts the name and the value's JSON text, not the envelope: name "hi" with the string "abc"
    // is 2 + 5 = 7 bytes, quotes included. The replace handler matters because a plain dump throws
    // on invalid UTF-8. Send and the host's relay share this measure, so they agree on the limit.
    return name.size() + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

bool Network::Send(const std::string& name, const nlohmann::json& value, int32_t player, bool unreliable) {
    if (MessageBytes(name, value) > kLargestMessage) return false;
    // Without an own host object the call goes through the session, if there is one; several
    // methods below split the same way.
    if (!impl_->host) {
        if (!impl_->session || !IsConnected()) return false;
        impl_->session->SendMessage(name, value, player, unreliable);
        return true;
    }
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->connected) return false;
    if (impl_->hosting) {
        const nlohmann::json message = {{"t", "msg"}, {"name", name}, {"value", value}, {"from", 1}};
        if (player != 0) {
            // The result isn't passed on, so true from Send doesn't mean that the player was
            // found.
            impl_->SendToPlayer(player, message, unreliable);
            return true;
        }
        for (auto& [id, remote] : impl_->remotes)
            if (remote.peer) impl_->SendTo(remote.peer, message, unreliable);
        return true;
    }
    // A client sends everything to the host, which reads "to" and "u" in HostScriptMessage and
    // relays accordingly. The sender's id is left out, as the host fills it in from the
    // connection.
    nlohmann::json message = {{"t", "msg"}, {"name", name}, {"value", value}, {"to", player}};
    if (unreliable) message["u"] = true;
    impl_->SendTo(impl_->host_peer, message, unreliable);
    return true;
}

void Network::SendObjectEvent(entt::entity entity, const nlohmann::json& event) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    Impl& n = *impl_;
    if (!n.scene) return;
    const bool authority = (n.hosting && n.host) || n.dedicated;
    // Host and dedicated server may send any event; a connected client only animation events, as
    // the host would drop others.
    if (!authority && !(n.host && n.connected && IsAnimEvent(event))) return;
    const uint32_t id = n.EventTargetId(entity);
    if (id == 0) return;
    if (authority) {
        n.SendToAll({{"t", "obj"}, {"id", id}, {"ev", event}, {"level", n.level_seq}}, 0);
        return;
    }
    // Ownership is tested on the id found by the parent walk, so a child part can be animated by
    // the owner of the object it hangs on.
    if (!n.host_peer || !n.IsMineId(id)) return;
    n.SendTo(n.host_peer, {{"t", "obj"}, {"id", id}, {"ev", event}, {"level", n.host_level_seq}});
}

void Network::SendPlayerEvent(const nlohmann::json& event) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->host || !impl_->connected || !IsAnimEvent(event)) return;
    // The host is player 1 and says so. A client sends no id, because HostPlayerEvent uses the
    // connection's.
    if (impl_->hosting)
        impl_->SendToAll({{"t", "pobj"}, {"id", 1}, {"ev", event}}, 0);
    else if (impl_->host_peer)
        impl_->SendTo(impl_->host_peer, {{"t", "pobj"}, {"ev", event}});
}

void Network::SendBreak(entt::entity entity, const glm::vec3& point, float strength) {
    // For the host's side only; a client asks with RequestBreak. The break travels as an object
    // event and ends in the clients' ApplyOtherObjectEvent.
    if (!impl_->host) {
        const uint32_t object = ObjectOf(entity);
        if (impl_->session && IsConnected() && IsHost() && object != 0)
            impl_->session->SendBreak({object, point, strength, LocalId()});
        return;
    }
    if (!impl_->hosting && !impl_->dedicated) return;
    SendObjectEvent(entity, {{"break", net::PointJson(point)}, {"force", strength}});
}

void Network::RequestBreak(entt::entity entity, const glm::vec3& point, float strength) {
    if (!impl_->host) {
        const uint32_t object = ObjectOf(entity);
        if (impl_->session && IsConnected() && !IsHost() && object != 0)
            impl_->session->SendBreak({object, point, strength, LocalId()});
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (impl_->hosting || !impl_->host_peer) return;
    // Uses the entity's own id without the parent walk, so a part that has no id of its own sends
    // nothing.
    if (const uint32_t id = impl_->NetIdOf(entity))
        impl_->SendTo(impl_->host_peer, {{"t", "break"}, {"id", id}, {"p", net::PointJson(point)}, {"force", strength}});
}

void Network::SendDamage(entt::entity entity, const glm::vec3& point, float j, float r) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->host || impl_->hosting || !impl_->host_peer) return;
    if (const uint32_t id = impl_->NetIdOf(entity))
        impl_->SendTo(impl_->host_peer, {{"t", "damage"}, {"id", id}, {"p", net::PointJson(point)}, {"j", j}, {"r", r}});
}

std::vector<Network::ReceivedBreak> Network::TakeBreaks() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // Each break is handed out once, as the list is emptied here. Breaks from the session follow,
    // and one whose object has no entity on this machine is dropped.
    std::vector<ReceivedBreak> taken = std::exchange(impl_->breaks, {});
    if (impl_->session)
        for (const NetBreak& b : impl_->session->TakeBreaks())
            if (const entt::entity e = EntityOf(b.object); e != entt::null)
                taken.push_back({e, b.point, b.strength, b.sender});
    return taken;
}

std::vector<Network::DamageRecord> Network::TakeDamages() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    return std::exchange(impl_->damages, {});
}

void Network::Place(int32_t player, const glm::vec3& point, std::optional<float> yaw) {
    if (!impl_->host) {
        if (impl_->session) impl_->session->Place(static_cast<uint32_t>(player), point, yaw);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!((impl_->hosting) || impl_->dedicated) || !impl_->connected) return;
    nlohmann::json message = {{"t", "place"}, {"p", net::PointJson(point)}};
    if (yaw) message["yaw"] = *yaw;
    // Player 1 is the host itself, which has no connection to send to, so its placement is queued
    // locally in the form a client would queue. On a dedicated server there is no such player, and
    // each id is looked up among the remotes.
    if (player != 1 || impl_->dedicated) {
        const auto found = impl_->remotes.find(player);
        if (found == impl_->remotes.end() || !found->second.peer) return;
        found->second.place_grace_until = net::SteadySeconds() + kPlaceGrace;
        impl_->SendTo(found->second.peer, message);
        return;
    }
    impl_->QueueEvent(Event::kMessage, 1, "__place", message);
}

void Network::SendRope(const std::vector<glm::vec3>& points) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (!impl_->host) return;
    nlohmann::json flat = nlohmann::json::array();
    // Two points become six numbers in a row, the layout ReadRopePoints takes apart. No points
    // give an empty array, which clears the rope on the receiving side.
    for (const glm::vec3& p : points) flat.insert(flat.end(), {p.x, p.y, p.z});
    if (impl_->hosting || impl_->dedicated)
        impl_->SendToAll({{"t", "rope"}, {"id", 1}, {"pts", flat}}, 0);
    else if (impl_->host_peer && impl_->connected)
        impl_->SendTo(impl_->host_peer, {{"t", "rope"}, {"pts", flat}});
}

std::string Network::TakeLevelFile() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    // Empty when no level is waiting; a second call gives an empty name until the host announces
    // another.
    return std::exchange(impl_->pending_level, {});
}

void Network::SetRagdolls(Ragdolls* ragdolls) { impl_->ragdolls = ragdolls; }

void Network::SetHitContext(NetHitHandler reaction) { impl_->hit_reaction = std::move(reaction); }

void Network::SetObjectMaker(NetObjectMaker* maker) { impl_->maker = maker; }

} // namespace kx
