// Motion between the machines: the host's snapshot passes, a client's state reports, the hands,
// the readers of both state kinds, the speed check's corrections and the host's histories.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "base/Log.h"
#include "net/NetworkImpl.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"
#include "scene/components/Vehicles.h"
#include "scene/components/Physics.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

// Twenty snapshots a second from the host. A client reports its own state thirty times a second,
// and hands go out at the snapshots' rate.
constexpr float kSnapshotInterval = 0.05f;
constexpr float kStateInterval = 1.0f / 30.0f;   // 0.033333335
constexpr float kHandsInterval = 0.05f;

// The world placement of an entity: its world matrix when it has one, else its transform.
bool WorldPlacement(const Scene& scene, entt::entity e, glm::vec3& position, glm::quat& rotation) {
    // The matrix comes first because the Transform of a child is relative to its parent. When
    // neither component exists the outputs stay untouched, so callers must look at the result or
    // check for a component beforehand.
    if (const auto* w = scene.registry.try_get<WorldTransform>(e)) {
        const Transform t = Transform::FromMatrix(w->world);
        position = glm::vec3(w->world[3]);
        rotation = t.rotation;
        return true;
    }
    if (const auto* t = scene.registry.try_get<Transform>(e)) {
        position = t->position;
        rotation = t->rotation;
        return true;
    }
    return false;
}

bool ShownOnScene(const Scene& scene, entt::entity e) {
    const auto* mesh = scene.registry.try_get<MeshRenderer>(e);
    // An entity without a mesh counts as shown, so only an explicitly hidden mesh clears the flag.
    return !mesh || mesh->visible;
}

net::StateSample PlayerSample(float time, const Network::Impl::Remote& r) {
    // Copies what the remote holds now, so its fields must be updated before the call. For players
    // flag_a is standing on the ground and flag_b crouching; object samples use flag_a for
    // visibility.
    net::StateSample s;
    s.time = time;
    s.position = r.position;
    s.speed = r.speed;
    s.flag_a = r.on_ground;
    s.yaw = r.yaw;
    s.level = r.level;
    s.pitch = r.pitch;
    s.flag_b = r.crouching;
    s.seat = r.seat;
    s.epoch = r.epoch;
    return s;
}

} // namespace

// ---- the time states are stamped with

// The shared clock (the host's time since hosting began), so that the samples' spacing is the
// real spacing even when frames are slow and their frame times are held short; a client's own
// frame clock until its clock is in step with the host's.
float Network::Impl::MotionStamp() const {
    if (hosting || offset_valid) return static_cast<float>(Time());
    return clock;
}

// ---- ids and the registry


int32_t Network::Impl::OwnerOfId(uint32_t id) const {
    const auto found = owners.find(id);
    // No entry means the host owns the object, as player 1.
    return found != owners.end() ? found->second : 1;
}

bool Network::Impl::Registered(uint32_t id, entt::entity& entity) const {
    const auto found = objects.find(id);
    // An id can outlive its entity, so the entity is checked as well. The output is written only
    // on success.
    if (found == objects.end() || !scene || !scene->registry.valid(found->second)) return false;
    entity = found->second;
    return true;
}

// ---- the host's pass

void Network::Impl::AddPlayerState(std::vector<net::PassPlayer>& list, int32_t id, const glm::vec3& position,
                                   float yaw, float speed, bool on_ground, float level, float pitch, bool crouching,
                                   uint32_t seat, uint8_t epoch, bool flashlight) {
    list.push_back({static_cast<uint32_t>(id),
                    net::QuantisePlayer(position, yaw, speed, on_ground, level, pitch, crouching, seat, epoch, flashlight),
                    position});
}

std::vector<net::PassObject> Network::Impl::GatherObjects() {
    std::vector<net::PassObject> list;
    if (!scene) return list;
    std::vector<uint32_t> ids;
    for (const auto& [id, e] : objects) ids.push_back(id);
    // Gives each pass its objects in ascending id order, whatever order the container has.
    std::sort(ids.begin(), ids.end());
    for (const uint32_t id : ids) {
        entt::entity e = entt::null;
        glm::vec3 position, velocity(0.0f), spin(0.0f);
        glm::quat rotation;
        if (!Registered(id, e) || !WorldPlacement(*scene, e, position, rotation)) continue;
        const int32_t owner = OwnerOfId(id);
        bool moving = false;
        uint8_t epoch = 0;
        // For an object a client owns, the last report replaces the pose read from the scene,
        // along with its velocities and epoch. Until a first report arrives, the scene's pose goes
        // out without velocity and with epoch 0.
        if (owner != 1) {
            if (const auto report = hand_over.find(id); report != hand_over.end()) {
                position = report->second.position;
                rotation = report->second.rotation;
                velocity = report->second.velocity;
                spin = report->second.angular_velocity;
                epoch = report->second.epoch;
                moving = true;
            }
        } else {
            // Only dynamic bodies get velocities; for anything else null pointers are passed
            // below, which is different from sending a velocity of zero.
            if (physics && physics->IsDynamic(e)) {
                velocity = physics->GetVelocity(e);
                spin = physics->GetAngularVelocity(e);
                moving = true;
            }
            if (const auto found = object_epochs.find(id); found != object_epochs.end()) epoch = found->second;
        }
        last_written[id] = {position, rotation};
        const Network::ObjectStateQ q = net::QuantiseObject(position, rotation, moving ? &velocity : nullptr,
                                                            moving ? &spin : nullptr, ShownOnScene(*scene, e), epoch);
        // emplace leaves an existing entry alone, so this keeps the state from the first pass that
        // contained the object.
        first_seen.emplace(id, q);
        list.push_back({id, q, position, owner});
    }
    return list;
}

std::vector<net::PassPlayer> Network::Impl::GatherPlayers(const LocalState& s) const {
    std::vector<net::PassPlayer> list;
    // The host's own player goes in as id 1, and a dedicated server has none.
    if (s.present && !dedicated)
        AddPlayerState(list, 1, s.position, s.yaw, s.speed, s.on_ground, s.level, s.pitch, s.crouching, s.seat,
                       player_epoch, s.flashlight);
    for (const auto& [id, r] : remotes)
        if (r.position_known)
            AddPlayerState(list, id, r.position, r.yaw, r.speed, r.on_ground, r.level, r.pitch, r.crouching, r.seat,
                           r.epoch, r.flashlight);
    return list;
}

void Network::Impl::WriteSnapshot(const LocalState& s) {
    const double start = net::SteadySeconds();
    net::SnapshotPass pass;
    pass.tick = snapshot_tick;
    pass.level_seq = static_cast<uint32_t>(level_seq);
    pass.clock = MotionStamp();
    pass.relevancy = relevancy;
    // Objects and players are gathered once for all clients. This has to happen before
    // MarkFirstSeen, since GatherObjects is what fills first_seen.
    pass.objects = GatherObjects();
    pass.players = GatherPlayers(s);
    pass.limit = net::SnapshotByteLimit(send_budget);
    pass.first_seen = &first_seen;
    net::MarkFirstSeen(pass);
    for (auto& [id, remote] : remotes) {
        if (!remote.peer) continue;
        // The pass is shared, but each client is written against its own snapshot record, which
        // ApplyAck updates, so two clients can get different packets from one pass.
        net::ClientSnapshotWriter writer(remote.snapshots, pass, {id, remote.position_known, remote.position});
        const std::vector<uint8_t> packet = writer.Write();
        remote.entries = writer.entries;
        remote.skipped = writer.skipped;
        // The flag lets ENet split a large packet into unreliable fragments; without it, a packet
        // too big for one datagram would be sent reliably.
        if (!packet.empty()) SendBinary(remote.peer, packet, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, 1);
    }
    ++snapshots_sent;
    snapshot_ms = static_cast<float>((net::SteadySeconds() - start) * 1000.0);
}

void Network::Impl::ApplyAck(Remote& remote, uint32_t tick, uint32_t mask) { remote.snapshots.ApplyAck(tick, mask); }

// ---- the host's histories

void Network::Impl::RecordHistory() {
    // With nobody connected the histories are thrown away, so players who join later don't meet
    // old samples.
    if (remotes.empty()) {
        object_histories.clear();
        player_histories.clear();
        return;
    }
    const double t = net::SteadySeconds() - host_start;
    // At most about sixty recordings a second: after one at 2.000 s, a call at 2.010 is skipped
    // and one at 2.017 records. If the clock is behind the last recording, as after a new
    // host_start, recording goes on at once instead of waiting to catch up.
    if (last_recording >= 0.0 && t >= last_recording && t - last_recording < 1.0 / 60.0) return;
    last_recording = t;
    for (const auto& [id, e] : objects) {
        Network::HistorySample s;
        glm::quat rotation;
        // Objects without a world matrix are left out, so WorldPlacement always takes its matrix
        // branch here and its result needs no test.
        if (!scene || !scene->registry.valid(e) || !scene->registry.all_of<WorldTransform>(e)) continue;
        WorldPlacement(*scene, e, s.position, rotation);
        s.time = t;
        s.rotation = {rotation.x, rotation.y, rotation.z, rotation.w};
        object_histories[id].Push(s);
    }
    if (object_histories.size() > objects.size())
        std::erase_if(object_histories, [&](const auto& entry) { return !objects.count(entry.first); });
    for (const auto& [id, r] : remotes) {
        if (!r.position_known) continue;
        Network::HistorySample s;
        s.time = t;
        s.position = r.position;
        s.yaw = r.yaw;
        s.pitch = r.pitch;
        s.crouching = r.crouching;
        player_histories[id].Push(s);
    }
}

// ---- sending each frame

void Network::Impl::SnapshotStep(float dt) {
    if (hosting) {
        // Returns before time is added up, so an empty session doesn't build up a burst of passes
        // for the first player to join.
        if (remotes.empty()) return;
        snapshot_accumulator += dt;
        // A slow frame makes up for the passes it missed: from an empty accumulator, 0.12 s gives
        // two passes with two ticks and leaves 0.02 s.
        while (snapshot_accumulator >= kSnapshotInterval) {
            snapshot_accumulator -= kSnapshotInterval;
            ++snapshot_tick;
            WriteSnapshot(local);
        }
        return;
    }
    state_accumulator += dt;
    if (state_accumulator < kStateInterval) return;
    // Unlike the host's loop, a client sends one report however long the frame was and keeps only
    // the remainder: 0.08 s gives one report and leaves about 0.013 s.
    state_accumulator = std::fmod(state_accumulator, kStateInterval);
    // A client without a player still reports while it knows of any owners, as the report also
    // carries the snapshot acknowledgements.
    if (connected && host_peer && (local.present || !owners.empty())) SendClientState();
}

std::vector<net::OwnedEntry> Network::Impl::OwnedEntries() const {
    std::vector<net::OwnedEntry> entries;
    if (!scene) return entries;
    for (const auto& [id, owner] : owners) {
        entt::entity e = entt::null;
        if (owner != local_id || !Registered(id, e)) continue;
        net::OwnedEntry entry;
        entry.id = id;
        WorldPlacement(*scene, e, entry.position, entry.rotation);
        const auto epoch = object_epochs.find(id);
        // The epoch goes into the upper four bits and the held mark into bit 0: epoch 3 on a held
        // object gives 48 + 1 = 49. ReadOwnedEntries takes the two apart again, so both sides must
        // change together.
        entry.flags = static_cast<uint8_t>((epoch != object_epochs.end() ? epoch->second : 0) << 4);
        if (held.count(id)) entry.flags |= 1;
        if (physics) {
            entry.velocity = physics->GetVelocity(e);
            entry.spin = physics->GetAngularVelocity(e);
        }
        entries.push_back(entry);
    }
    return entries;
}

void Network::Impl::SendClientState() {
    // A bot always has its player and owns nothing.
    LocalState told = local;
    if (bot_mode) told.present = true;
    const std::vector<uint8_t> packet =
        net::WriteClientState(MotionStamp(), ack, told, player_epoch, bot_mode ? std::vector<net::OwnedEntry>{} : OwnedEntries());
    SendBinary(host_peer, packet, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, 1);
}

void Network::Impl::HandsStep(float dt) {
    hands_accumulator += dt;
    if (hands_accumulator < kHandsInterval) return;
    hands_accumulator = std::fmod(hands_accumulator, kHandsInterval);
    // Tested after the accumulator has been reduced, so hands that appear later start on the
    // normal rhythm and not with a backlog.
    if (!local.present || (!local.hands[0].present && !local.hands[1].present)) return;
    const std::vector<uint8_t> packet = net::WriteHandsPacket(local_id, local.position, local.hands);
    if (!hosting) {
        if (connected && host_peer) SendBinary(host_peer, packet, 0, 1);
        return;
    }
    for (auto& [id, remote] : remotes) {
        if (!remote.peer) continue;
        // Players beyond the relevancy distance don't get the hands. One whose position isn't
        // known yet does, since the distance can't be judged.
        if (remote.position_known && glm::distance(remote.position, local.position) > relevancy) continue;
        SendBinary(remote.peer, packet, 0, 1);
    }
}

// ---- reading

void Network::Impl::ReadState(int32_t from, net::ByteReader& reader) {
    if (reader.length == 0) return;
    // The first byte tells the kind, and each role accepts only one: a host ignores snapshots and
    // a client ignores client states. The empty packet is turned away first because this byte
    // wouldn't exist.
    if (reader.bytes[0] == net::kSnapshot) {
        if (!hosting) ReadSnapshotState(reader);
    } else if (reader.bytes[0] == net::kClientState) {
        if (hosting) ReadClientState(from, reader.bytes, reader.length);
    }
}

void Network::Impl::ReadSnapshot(int32_t from, const uint8_t* bytes, size_t length) {
    net::ByteReader reader(bytes, length);
    ReadState(from, reader);
}

void Network::Impl::ReadSnapshotState(net::ByteReader& reader) {
    net::SnapshotHeader header;
    if (!net::ReadSnapshotHeader(reader, header)) return;
    // Object ids belong to a level, so a snapshot of another level is dropped whole, before it is
    // acknowledged. Bots skip this test; they read no objects further down.
    if (!bot_mode && (!connected || header.level_seq != static_cast<uint32_t>(host_level_seq))) return;
    ++snapshots_sent;   // the client's statistic counts the snapshots it read
    // The noted tick returns to the host with the next client state, where ReadClientState passes
    // it to ApplyAck.
    ack.Note(header.tick);
    // One decoding's room for every network on the thread (the bots share one): it stays in the
    // cache from one snapshot to the next.
    thread_local net::DecodedSnapshot decoded;
    net::ReadSnapshotRecords(reader, header.tick, kept_players, kept_objects, decoded);
    player_records_read += static_cast<int32_t>(decoded.players.size());
    object_records_read += static_cast<int32_t>(decoded.objects.size());
    PrefetchRemotes(decoded);
    for (const auto& [id, q] : decoded.players) {
        const int32_t player = static_cast<int32_t>(id);
        // This machine moves its own player, and the host's older copy would pull it back.
        if (player == local_id) continue;
        bool added = false;
        Remote& r = SnapshotRemote(player, added);
        if (added) MakeAvatar(player, r);
        // Positions and speeds travel in hundredths: 1234 becomes 12.34. The level byte is spread
        // over 0 to 1, so 255 gives 1.0.
        r.position = glm::vec3(q.x, q.y, q.z) * 0.01f;
        r.yaw = net::YawOfWord(q.yaw);
        r.speed = q.speed * 0.01f;
        r.level = q.level / 255.0f;
        r.pitch = q.pitch;
        r.on_ground = q.flags & net::kOnGround;
        r.position_known = true;
        r.crouching = q.flags & net::kCrouching;
        r.flashlight = q.flags & net::kFlashlight;
        r.seat = q.seat;
        r.epoch = net::EpochOf(q.flags);
        if (!bot_mode) r.samples.Push(PlayerSample(header.clock, r));   // a bot draws nobody
    }
    if (bot_mode) return;
    for (const auto& [id, q] : decoded.objects) {
        // Objects owned here are skipped, as their state goes from this machine to the host and
        // not back. Ids without a registered object are skipped too.
        if (!objects.count(id) || OwnerOfId(id) == local_id) continue;
        net::StateSample s;
        s.time = header.clock;
        s.position = glm::vec3(q.x, q.y, q.z) * 0.01f;
        s.rotation = net::UnpackRotation(q.rotation);
        s.flag_a = q.flags & net::kVisible;
        s.epoch = net::EpochOf(q.flags);
        object_samples[id].Push(s);
        // Two times are kept apart: the sample carries the sender's stamp, while this record
        // carries the local clock at arrival.
        hand_over[id] = {s.position, s.rotation, glm::vec3(q.vx, q.vy, q.vz) * 0.01f,
                        glm::vec3(q.wx, q.wy, q.wz) * 0.01f, (q.flags & net::kHasVelocity) != 0, clock, s.epoch};
    }
}

// The players a snapshot names are written one after another, each in a remote that the other
// networks' snapshots have since pushed out of the cache: they are asked of memory together first.
void Network::Impl::PrefetchRemotes(const net::DecodedSnapshot& decoded) {
    // The lookup below needs a current index. Players not in it yet are passed over and get their
    // remote later, from SnapshotRemote.
    RefreshRemoteIndex();
    for (const auto& [id, q] : decoded.players)
        if (Remote* const* known = remote_index.Find(id)) {
            // Position and epoch are asked for separately because they can lie on different cache
            // lines; the 1 announces a write. A prefetch changes no values, so leaving it out
            // would cost only time.
            __builtin_prefetch(&(*known)->position, 1);
            __builtin_prefetch(&(*known)->epoch, 1);
        }
}

void Network::Impl::RefreshRemoteIndex() {
    // The index holds addresses of entries in remotes. Code that removes a remote must set the
    // stale mark, or a lookup would return a pointer to a destroyed entry.
    if (!remote_index_stale) return;
    remote_index.Clear();
    for (auto& [known, remote] : remotes) remote_index.Insert(static_cast<uint32_t>(known)) = &remote;
    remote_index_stale = false;
}

Network::Impl::Remote& Network::Impl::SnapshotRemote(int32_t id, bool& added) {
    RefreshRemoteIndex();
    Remote*& indexed = remote_index.Insert(static_cast<uint32_t>(id));
    added = false;
    if (!indexed) {
        // Reached only when the index had no entry. try_emplace leaves a remote that already
        // exists as it is, so added is true only for a new one, and only then does the caller make
        // an avatar.
        const auto [found, inserted] = remotes.try_emplace(id);
        added = inserted;
        indexed = &found->second;
    }
    return *indexed;
}

void Network::Impl::ReadClientState(int32_t from, const uint8_t* bytes, size_t length) {
    const auto found = remotes.find(from);
    if (found == remotes.end()) return;
    Remote& r = found->second;
    const net::ClientStateRead read = net::ReadClientState(bytes, length);
    // Applied first and on its own, so the acknowledgement counts even when the rest can't be read
    // or the client has no player.
    if (read.ack_read) ApplyAck(r, read.ack_tick, read.ack_mask);
    if (!read.fields_read) return;
    if (!(read.flags & net::kNoPlayer) && read.player_valid) {
        const uint8_t epoch = net::EpochOf(read.flags);
        // CheckSpeed may answer with a corrected position, and that one is stored, relayed in
        // snapshots and recorded in the histories.
        r.position = CheckSpeed(from, r, read.position, read.seat, epoch);
        r.yaw = read.yaw;
        r.speed = read.speed;
        r.level = read.level / 255.0f;
        r.pitch = read.pitch;
        r.on_ground = read.flags & net::kOnGround;
        r.position_known = true;
        r.crouching = read.flags & net::kCrouching;
        r.flashlight = read.flags & net::kFlashlight;
        r.epoch = epoch;
        net::StateSample s = PlayerSample(read.clock, r);
        // r.seat still holds the previous seat here, because HandOverSeat needs it to notice the
        // change. The new seat is therefore put into the sample by hand.
        s.seat = read.seat;
        r.samples.Push(s);
        if (r.avatar == entt::null) MakeAvatar(from, r);
    }
    HandOverSeat(from, r, read.seat);
    // Comes after the seat change, so entries are judged by the new ownership: a vehicle just
    // entered is accepted from this same packet, and one just left is refused.
    ReadOwnedEntries(from, read);
}

void Network::Impl::HandOverSeat(int32_t from, Remote& r, uint32_t seat) {
    if (seat == r.seat) return;
    const uint32_t old = r.seat;
    // The old vehicle goes back to the host only if this player still owns it; it may have passed
    // to someone else meanwhile.
    if (old != 0 && OwnerOfId(old) == from) {
        SetOwner(old, 1, false);
        SendToAll({{"t", "owner"}, {"id", old}, {"owner", 1}}, 0);
    }
    r.seat = seat;
    const bool hostsOwnSeat = local.present && local.seat == seat;
    entt::entity vehicle = entt::null;
    // Only a registered vehicle is taken by sitting in it; any other seat counts as none here.
    const bool realSeat = seat != 0 && Registered(seat, vehicle) && scene->registry.all_of<Vehicle>(vehicle);
    // Only a vehicle the host owns changes hands, and not while the host's own player sits in it.
    // One that another client owns stays with that client. For example, moving from seat 7 to seat
    // 9 returns 7 to player 1 and gives 9 to this player.
    if (realSeat && OwnerOfId(seat) == 1 && !hostsOwnSeat) {
        SetOwner(seat, from, false);
        SendToAll({{"t", "owner"}, {"id", seat}, {"owner", from}}, 0);
    }
}

void Network::Impl::ReadOwnedEntries(int32_t from, const net::ClientStateRead& read) {
    for (const net::OwnedEntry& e : read.entries) {
        // Ownership is looked up in the host's table, so a report sent just before the object
        // changed owner is ignored.
        if (OwnerOfId(e.id) != from || !objects.count(e.id)) continue;
        net::StateSample s;
        s.time = read.clock;
        s.position = e.position;
        s.rotation = glm::normalize(e.rotation);
        s.flag_a = true;
        s.epoch = net::EpochOf(e.flags);
        object_samples[e.id].Push(s);
        // GatherObjects reads this record in the next pass, which is how a client's object reaches
        // the other clients.
        hand_over[e.id] = {e.position, s.rotation, e.velocity, e.spin, true, clock, s.epoch};
        // The set mirrors the latest report, so a cleared bit has to erase the id as well.
        if (e.flags & 1)
            held.insert(e.id);
        else
            held.erase(e.id);
    }
}

glm::vec3 Network::Impl::CheckSpeed(int32_t id, Remote& remote, const glm::vec3& p, uint32_t seat, uint8_t epoch) {
    // A limit set for this one player takes precedence over the default.
    const float limit = max_speeds.count(id) ? max_speeds.at(id) : default_max_speed;
    const net::SpeedCheck::Verdict v = remote.speed_check.Check(p, seat, epoch, limit, net::SteadySeconds(),
                                                               remote.place_grace_until, remote.peer != nullptr);
    // Reporting and correcting are separate answers: the event tells the application about the
    // speed, while the message further down makes the client move its player.
    if (v.speeding) {
        ++speeding;
        QueueEvent(Event::kMessage, id, "__speeding", v.speed);
    }
    // The client handles this like any other placement and queues it as "__place".
    if (v.place)
        SendTo(remote.peer, {{"t", "place"}, {"p", {v.position.x, v.position.y, v.position.z}}, {"why", "speed"}});
    return v.position;
}

} // namespace kx
