// Crowd steering: one frame of a group's behaviour, formation, avoidance or flocking and fleeing,
// then the move over the group's ground grid, the heading and the clip.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include <glm/geometric.hpp>

#include "gameplay/Crowds.h"

namespace kx {

namespace {

constexpr float kMapCell = 2.0f;
constexpr float kAvoidRange = 3.0f;
constexpr float kHerdRange = 4.0f;
constexpr float kPi = 3.14159f;
constexpr float kTwoPi = 6.28318f;

struct CellKeyHash {
    size_t operator()(uint64_t key) const noexcept { return static_cast<size_t>(key * 0x9E3779B97F4A7C15ull >> 17); }
};

uint64_t CellKey(int32_t x, int32_t z) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(z);
}
int32_t MapCoord(float v) { return static_cast<int32_t>(std::floor(v / kMapCell)); }

float Length(glm::vec2 v) { return std::sqrt(v.x * v.x + v.y * v.y); }
glm::vec2 Flat(const glm::vec3& v) { return glm::vec2(v.x, v.z); }

// The flow direction of the point's cell; (0, 0) outside the grid or without a field.
glm::vec2 FlowAt(const CrowdGround& g, const glm::vec3& p) {
    if (!g.flow_ready) return glm::vec2(0.0f);
    const int32_t c = g.CellOf(p.x, p.z);
    return c < 0 ? glm::vec2(0.0f) : g.flow[static_cast<size_t>(c)];
}

// Picks a new wander target when the time has come, then heads for it.
glm::vec2 WanderStep(CrowdGroup& group, CrowdAgent& a, float time, float factor, const glm::vec3& centre) {
    if (time >= a.wander_time) {
        a.wander_time = time + 3.0f + 6.0f * group.Draw();
        const float r = group.wander_radius * std::sqrt(group.Draw());
        const float angle = 6.2832f * group.Draw();
        if (group.Draw() < 0.35f)
            a.wander_target = a.position;
        else
            a.wander_target = centre + glm::vec3(std::cos(angle) * r, 0.0f, std::sin(angle) * r);
    }
    const glm::vec2 e = Flat(a.wander_target - a.position);
    const float n = Length(e);
    return n > 0.8f ? e / n * factor : glm::vec2(0.0f);
}

// The group's agents by the cell of a coarse map over the ground, for the neighbour searches.
class NeighbourMap {
public:
    explicit NeighbourMap(const std::vector<CrowdAgent>& agents) : agents_(agents) {
        cells_.reserve(agents.size());
        for (size_t i = 0; i < agents.size(); ++i) {
            const glm::vec3& p = agents[i].position;
            cells_[CellKey(MapCoord(p.x), MapCoord(p.z))].push_back(static_cast<int32_t>(i));
        }
    }

    // Visits every other agent in the (2 reach + 1)-cell square around the agent's cell.
    template <class Visit>
    void ForNeighbours(const CrowdAgent& agent, int reach, Visit&& visit) const {
        const int32_t cx = MapCoord(agent.position.x), cz = MapCoord(agent.position.z);
        for (int dz = -reach; dz <= reach; ++dz)
            for (int dx = -reach; dx <= reach; ++dx) {
                const auto it = cells_.find(CellKey(cx + dx, cz + dz));
                if (it == cells_.end()) continue;
                for (int32_t j : it->second)
                    if (&agents_[static_cast<size_t>(j)] != &agent) visit(agents_[static_cast<size_t>(j)]);
            }
    }

private:
    const std::vector<CrowdAgent>& agents_;
    std::unordered_map<uint64_t, std::vector<int32_t>, CellKeyHash> cells_;
};

// What every agent's steering shares in one frame of the group.
struct GroupFrame {
    bool herd = false;
    bool stampeding = false;
    bool has_leader = false;       // a herd that follows its leader
    bool leader_valid = false;     // the leader index names an agent
    float lead_heading = 0.0f;     // the herd leader's; 0 without one
    glm::vec3 herd_centre{0.0f};   // the herd leader's position, else the centroid
    glm::vec3 centroid{0.0f};
};

GroupFrame FrameOf(const CrowdGroup& group, float time) {
    const std::vector<CrowdAgent>& agents = group.agents;
    GroupFrame frame;
    frame.herd = group.behaviour == CrowdBehaviour::Herd;
    frame.stampeding = group.stampede_until > time;
    for (const CrowdAgent& agent : agents) frame.centroid += agent.position;
    frame.centroid /= static_cast<float>(agents.size());
    frame.leader_valid = group.leader >= 0 && static_cast<size_t>(group.leader) < agents.size();
    frame.has_leader = frame.herd && group.lead && frame.leader_valid;
    const CrowdAgent* leader = frame.has_leader ? &agents[static_cast<size_t>(group.leader)] : nullptr;
    frame.lead_heading = leader ? leader->heading : 0.0f;
    frame.herd_centre = leader ? leader->position : frame.centroid;
    return frame;
}

// Where an agent heads this frame (length up to about 1 at full speed) and how fast it goes.
struct Steering {
    glm::vec2 direction{0.0f};
    float speed = 0.0f;
};

// The agent's slot beside or behind the leader: (lateral, along) in slots of `spacing`.
glm::vec2 FormationSlot(CrowdFormation formation, int index, int leader) {
    const int rank = index + (index < leader ? 1 : 0);
    const float side = (rank % 2 == 1) ? 1.0f : -1.0f;
    const int row = (rank + 1) / 2;
    switch (formation) {
    case CrowdFormation::Line: return glm::vec2(side * static_cast<float>(row), 0.0f);
    case CrowdFormation::Column: return glm::vec2(0.0f, -static_cast<float>(rank));
    case CrowdFormation::Wedge: return glm::vec2(side * static_cast<float>(row), -static_cast<float>(row));
    default: return glm::vec2(0.0f);
    }
}

// Toward the agent's slot in the leader's frame; faster when far behind.
void SteerToFormation(const CrowdGroup& group, int index, const CrowdAgent& agent, Steering& steering) {
    const glm::vec2 slot_offset = FormationSlot(group.formation, index, group.leader);
    const float lateral = group.spacing * slot_offset.x, along = group.spacing * slot_offset.y;
    const CrowdAgent& leader = group.agents[static_cast<size_t>(group.leader)];
    const float heading = leader.heading;
    const glm::vec2 slot(leader.position.x + std::sin(heading) * along + std::cos(heading) * lateral,
                         leader.position.z + std::cos(heading) * along - std::sin(heading) * lateral);
    const glm::vec2 to_slot = slot - Flat(agent.position);
    const float distance = Length(to_slot);
    steering.direction = distance > 0.3f ? to_slot / distance * std::min(0.5f * distance, 1.0f) : glm::vec2(0.0f);
    steering.speed = distance > 3.0f ? agent.speed * 1.6f : agent.speed;
}

// The group's own behaviour: down the flow field to the goal, standing, wandering about its
// centre, or a herd's slow wander about its centroid.
void SteerByBehaviour(CrowdGroup& group, const GroupFrame& frame, CrowdAgent& agent, float time, Steering& steering) {
    if (group.behaviour == CrowdBehaviour::Goal) {
        if (group.ground.flow_ready) {
            steering.direction = FlowAt(group.ground, agent.position);
            const glm::vec2 to_goal = Flat(group.goal - agent.position);
            const float distance = Length(to_goal);
            if (distance < 1.5f * group.ground.cell)
                steering.direction = distance > 0.5f ? to_goal / distance : glm::vec2(0.0f);
        }
    } else if (group.behaviour == CrowdBehaviour::Stand) {
        steering.direction = glm::vec2(0.0f);
    } else if (group.behaviour == CrowdBehaviour::Wander) {
        steering.direction = WanderStep(group, agent, time, 1.0f, group.centre);
    } else if (frame.herd && !frame.stampeding) {
        steering.direction = WanderStep(group, agent, time, 0.35f, frame.centroid);
        steering.speed = 0.6f * agent.speed;
    }
}

// Local avoidance by the time of closest approach, and a push away from an agent too close.
void AvoidNeighbours(const NeighbourMap& map, const CrowdAgent& agent, Steering& steering) {
    map.ForNeighbours(agent, 1, [&](const CrowdAgent& other) {
        const glm::vec2 offset = Flat(other.position - agent.position);
        const float distance = Length(offset);
        if (distance < 0.001f || distance > kAvoidRange) return;
        const glm::vec3 closing = agent.velocity - other.velocity;
        const float closing2 = glm::dot(closing, closing);
        float closest_time = 0.0f;
        if (closing2 > 0.0001f) closest_time = std::clamp((closing.x * offset.x + closing.z * offset.y) / closing2, 0.0f, 2.0f);
        const glm::vec2 at_closest = offset - closest_time * glm::vec2(closing.x, closing.z);
        const float miss = Length(at_closest);
        if (miss < 0.7f) {
            const float strength = (0.7f - miss) * 1.5f / (closest_time + 1.0f);
            steering.direction += miss > 0.001f ? strength * (-at_closest / miss)
                                                : strength * glm::vec2(-offset.y / distance, offset.x / distance);
        }
        if (distance < 0.6f) steering.direction -= offset / distance * (0.6f - distance) * 3.0f;
    });
}

// A herd member's cohesion, alignment and separation among its neighbours, and its pull back
// toward a leader it strayed from.
void Flock(const NeighbourMap& map, const CrowdGroup& group, const GroupFrame& frame, int index,
           const CrowdAgent& agent, Steering& steering) {
    glm::vec2 separation(0.0f), velocities(0.0f), positions(0.0f);
    int neighbours = 0;
    map.ForNeighbours(agent, 2, [&](const CrowdAgent& other) {
        const float distance = Length(Flat(other.position - agent.position));
        if (distance > kHerdRange) return;
        if (distance > 0.001f && distance < 1.8f)
            separation += Flat(agent.position - other.position) / distance * (1.8f - distance);
        velocities += Flat(other.velocity);
        positions += Flat(other.position);
        ++neighbours;
    });
    if (neighbours >= 1) {
        const glm::vec2 to_middle = positions / static_cast<float>(neighbours) - Flat(agent.position);
        const float distance = Length(to_middle);
        if (distance > 0.5f) steering.direction += to_middle / distance * 0.3f * group.cohesion;
        steering.direction += velocities / static_cast<float>(neighbours) * 0.25f * group.alignment;
    }
    steering.direction += separation * 0.8f * group.separation;
    if (frame.has_leader && index != group.leader) {
        const glm::vec2 to_leader = Flat(frame.herd_centre - agent.position);
        const float distance = Length(to_leader);
        if (distance > 5.0f) steering.direction += to_leader / distance * 0.35f * group.follow;
    }
}

// Away from the threats in reach, running the more the nearer the worst is, and down the flow
// field of a herd with a goal.
void Flee(const std::vector<CrowdThreat>& threats, const CrowdGroup& group, const CrowdAgent& agent,
          Steering& steering) {
    float scare = 0.0f;
    for (const CrowdThreat& threat : threats) {
        const glm::vec2 away = Flat(agent.position - threat.position);
        const float distance = Length(away);
        const float reach = std::max(group.flee_radius, threat.radius);
        if (distance < reach && distance >= 0.001f) {
            const float fear = (1.0f - distance / reach) * threat.strength;
            steering.direction += away / distance * fear * 2.5f;
            scare = std::max(scare, fear);
        }
    }
    if (scare > 0.05f) {
        const float run = std::clamp(1.5f * scare, 0.0f, 1.0f);
        steering.speed = run * group.run_speed + (1.0f - run) * agent.speed;
        if (group.herd_goal && group.ground.flow_ready)
            steering.direction += FlowAt(group.ground, agent.position) * std::min(1.0f, 2.0f * scare) * 1.2f;
    }
}

// A stampede: the leader runs along its heading (or the flow), the others toward a point ahead of it.
void RunWithStampede(const CrowdGroup& group, const GroupFrame& frame, int index, const CrowdAgent& agent,
              Steering& steering) {
    glm::vec2 dir(std::sin(frame.lead_heading), std::cos(frame.lead_heading));
    if (group.herd_goal && group.ground.flow_ready) {
        const glm::vec2 flow = FlowAt(group.ground, frame.herd_centre);
        if (flow != glm::vec2(0.0f)) dir = flow;
    }
    if (frame.has_leader && index == group.leader) {
        steering.direction += dir;
    } else {
        const glm::vec2 to_ahead = Flat(frame.herd_centre) + 6.0f * dir - Flat(agent.position);
        const float distance = Length(to_ahead);
        if (distance > 0.5f) steering.direction += to_ahead / distance;
    }
    steering.speed = 1.2f * group.run_speed;
}

// The velocity turned toward the desired one within the group's acceleration limit.
void Accelerate(const GroupFrame& frame, const Steering& steering, CrowdAgent& agent, float dt) {
    const float strength = Length(steering.direction);
    const glm::vec2 desired = strength > 0.001f ? steering.direction / strength * steering.speed * std::min(1.0f, strength)
                                                : glm::vec2(0.0f);
    const float limit = frame.herd ? (1.5f * agent.speed < steering.speed ? 9.0f : 4.0f) : 3.0f;
    glm::vec2 change = desired - Flat(agent.velocity);
    const float change_length = Length(change);
    if (change_length > limit * dt && change_length > 0.0f) change *= limit * dt / change_length;
    agent.velocity.x += change.x;
    agent.velocity.z += change.y;
}

// The move over the ground grid: sliding along a blocked axis, stopped when both are; then onto
// the ground's height.
void MoveOverGround(const CrowdGround& ground, CrowdAgent& agent, float dt) {
    const glm::vec3 next = agent.position + agent.velocity * dt;
    if (ground.columns > 0) {
        const auto open = [&](float x, float z) {
            const int32_t c = ground.CellOf(x, z);
            return c >= 0 && ground.walkable[static_cast<size_t>(c)] != 0;
        };
        if (open(next.x, next.z)) {
            agent.position = next;
        } else if (open(next.x, agent.position.z)) {
            agent.position.x = next.x;
            agent.velocity.z = 0.0f;
        } else if (open(agent.position.x, next.z)) {
            agent.position.z = next.z;
            agent.velocity.x = 0.0f;
        } else {
            agent.velocity = glm::vec3(0.0f);
        }
    } else {
        agent.position = next;
    }
    agent.position.y = ground.Height(agent.position);
}

// A network correction paid out over a few frames.
void PayCorrection(CrowdAgent& agent, float dt) {
    if (agent.correction == glm::vec3(0.0f)) return;
    const float share = std::min(3.0f * dt, 1.0f);
    agent.position += share * agent.correction;
    agent.correction -= share * agent.correction;
    if (glm::length(agent.correction) < 0.02f) agent.correction = glm::vec3(0.0f);
}

// The heading eases toward the way the agent moves; the clip follows its speed.
void FaceAndChooseClip(const CrowdGroup& group, CrowdAgent& agent, float dt) {
    const float ground_speed = Length(Flat(agent.velocity));
    if (ground_speed > 0.15f) {
        const float target = std::atan2(agent.velocity.x, agent.velocity.z);
        float delta = target - agent.heading;
        while (delta > kPi) delta -= kTwoPi;
        while (delta < -kPi) delta += kTwoPi;
        agent.heading += std::min(6.0f * dt, 1.0f) * delta;
    }
    agent.clip = ground_speed < 0.25f ? group.idle_clip
                                      : (ground_speed < (group.speed + group.run_speed) * 0.5f ? group.walk_clip
                                                                                               : group.run_clip);
}

} // namespace

void Crowds::Steer(CrowdGroup& group, float dt, float time) {
    std::vector<CrowdAgent>& agents = group.agents;
    if (agents.empty()) return;
    const NeighbourMap map(agents);
    const GroupFrame frame = FrameOf(group, time);
    for (size_t i = 0; i < agents.size(); ++i) {
        CrowdAgent& agent = agents[i];
        const int index = static_cast<int>(i);
        Steering steering{glm::vec2(0.0f), agent.speed};
        if (group.formation != CrowdFormation::None && index != group.leader && !frame.herd && frame.leader_valid)
            SteerToFormation(group, index, agent, steering);
        else
            SteerByBehaviour(group, frame, agent, time, steering);
        if (!frame.herd) {
            AvoidNeighbours(map, agent, steering);
        } else {
            Flock(map, group, frame, index, agent, steering);
            Flee(threats, group, agent, steering);
            if (frame.stampeding) RunWithStampede(group, frame, index, agent, steering);
        }
        Accelerate(frame, steering, agent, dt);
        MoveOverGround(group.ground, agent, dt);
        PayCorrection(agent, dt);
        FaceAndChooseClip(group, agent, dt);
    }
}

} // namespace kx
