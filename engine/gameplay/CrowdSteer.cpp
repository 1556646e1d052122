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

} // namespace

void Crowds::Steer(CrowdGroup& group, float dt, float time) {
    std::vector<CrowdAgent>& agents_of = group.agents;
    if (agents_of.empty()) return;
    const bool herd = group.behaviour == CrowdBehaviour::Herd;
    const bool stampeding = group.stampede_until > time;

    std::unordered_map<uint64_t, std::vector<int32_t>, CellKeyHash> map;
    map.reserve(agents_of.size());
    glm::vec3 centroid(0.0f);
    for (size_t i = 0; i < agents_of.size(); ++i) {
        const glm::vec3& p = agents_of[i].position;
        map[CellKey(MapCoord(p.x), MapCoord(p.z))].push_back(static_cast<int32_t>(i));
        centroid += p;
    }
    centroid /= static_cast<float>(agents_of.size());

    const bool hasLeader = herd && group.lead && group.leader >= 0 &&
                           static_cast<size_t>(group.leader) < agents_of.size();
    const float leadHeading = hasLeader ? agents_of[static_cast<size_t>(group.leader)].heading : 0.0f;
    const glm::vec3 herdCentre = hasLeader ? agents_of[static_cast<size_t>(group.leader)].position : centroid;
    const bool leaderValid = group.leader >= 0 && static_cast<size_t>(group.leader) < agents_of.size();
    const float cellSize = group.ground.cell;

    auto forNeighbours = [&](const CrowdAgent& a, int reach, auto&& visit) {
        const int32_t cx = MapCoord(a.position.x), cz = MapCoord(a.position.z);
        for (int dz = -reach; dz <= reach; ++dz)
            for (int dx = -reach; dx <= reach; ++dx) {
                const auto it = map.find(CellKey(cx + dx, cz + dz));
                if (it == map.end()) continue;
                for (int32_t j : it->second)
                    if (&agents_of[static_cast<size_t>(j)] != &a) visit(agents_of[static_cast<size_t>(j)]);
            }
    };

    for (size_t i = 0; i < agents_of.size(); ++i) {
        CrowdAgent& A = agents_of[i];
        float g = A.speed;
        glm::vec2 D(0.0f);
        const int index = static_cast<int>(i);

        if (group.formation != CrowdFormation::None && index != group.leader && !herd && leaderValid) {
            const int t = index + (index < group.leader ? 1 : 0);
            const float side = (t % 2 == 1) ? 1.0f : -1.0f;
            const int m = (t + 1) / 2;
            glm::vec2 slotOffset(0.0f);   // (lateral, along)
            switch (group.formation) {
            case CrowdFormation::Line: slotOffset = glm::vec2(side * static_cast<float>(m), 0.0f); break;
            case CrowdFormation::Column: slotOffset = glm::vec2(0.0f, -static_cast<float>(t)); break;
            case CrowdFormation::Wedge:
                slotOffset = glm::vec2(side * static_cast<float>(m), -static_cast<float>(m));
                break;
            default: break;
            }
            const float V = group.spacing * slotOffset.x, U = group.spacing * slotOffset.y;
            const CrowdAgent& L = agents_of[static_cast<size_t>(group.leader)];
            const float h = L.heading;
            const glm::vec2 slot(L.position.x + std::sin(h) * U + std::cos(h) * V,
                                 L.position.z + std::cos(h) * U - std::sin(h) * V);
            const glm::vec2 d = slot - Flat(A.position);
            const float n = Length(d);
            D = n > 0.3f ? d / n * std::min(0.5f * n, 1.0f) : glm::vec2(0.0f);
            g = n > 3.0f ? A.speed * 1.6f : A.speed;
        } else if (group.behaviour == CrowdBehaviour::Goal) {
            if (group.ground.flow_ready) {
                D = FlowAt(group.ground, A.position);
                const glm::vec2 e = Flat(group.goal - A.position);
                const float n = Length(e);
                if (n < 1.5f * cellSize) D = n > 0.5f ? e / n : glm::vec2(0.0f);
            }
        } else if (group.behaviour == CrowdBehaviour::Stand) {
            D = glm::vec2(0.0f);
        } else if (group.behaviour == CrowdBehaviour::Wander) {
            D = WanderStep(group, A, time, 1.0f, group.centre);
        } else if (herd && !stampeding) {
            D = WanderStep(group, A, time, 0.35f, centroid);
            g = 0.6f * A.speed;
        }

        if (!herd) {
            // Local avoidance by the time of closest approach.
            forNeighbours(A, 1, [&](const CrowdAgent& B) {
                const glm::vec2 d = Flat(B.position - A.position);
                const float w = Length(d);
                if (w < 0.001f || w > kAvoidRange) return;
                const glm::vec3 G = A.velocity - B.velocity;
                const float G2 = glm::dot(G, G);
                float J = 0.0f;
                if (G2 > 0.0001f) J = std::clamp((G.x * d.x + G.z * d.y) / G2, 0.0f, 2.0f);
                const glm::vec2 c = d - J * glm::vec2(G.x, G.z);
                const float k = Length(c);
                if (k < 0.7f) {
                    const float s = (0.7f - k) * 1.5f / (J + 1.0f);
                    D += k > 0.001f ? s * (-c / k) : s * glm::vec2(-d.y / w, d.x / w);
                }
                if (w < 0.6f) D -= d / w * (0.6f - w) * 3.0f;
            });
        } else {
            glm::vec2 sep(0.0f), velocities(0.0f), positions(0.0f);
            int k = 0;
            forNeighbours(A, 2, [&](const CrowdAgent& B) {
                const float w = Length(Flat(B.position - A.position));
                if (w > kHerdRange) return;
                if (w > 0.001f && w < 1.8f) sep += Flat(A.position - B.position) / w * (1.8f - w);
                velocities += Flat(B.velocity);
                positions += Flat(B.position);
                ++k;
            });
            if (k >= 1) {
                const glm::vec2 c = positions / static_cast<float>(k) - Flat(A.position);
                const float n = Length(c);
                if (n > 0.5f) D += c / n * 0.3f * group.cohesion;
                D += velocities / static_cast<float>(k) * 0.25f * group.alignment;
            }
            D += sep * 0.8f * group.separation;
            if (hasLeader && index != group.leader) {
                const glm::vec2 f = Flat(herdCentre - A.position);
                const float n = Length(f);
                if (n > 5.0f) D += f / n * 0.35f * group.follow;
            }
            float scare = 0.0f;
            for (const CrowdThreat& T : threats) {
                const glm::vec2 d = Flat(A.position - T.position);
                const float n = Length(d);
                const float R = std::max(group.flee_radius, T.radius);
                if (n < R && n >= 0.001f) {
                    const float s = (1.0f - n / R) * T.strength;
                    D += d / n * s * 2.5f;
                    scare = std::max(scare, s);
                }
            }
            if (scare > 0.05f) {
                const float j = std::clamp(1.5f * scare, 0.0f, 1.0f);
                g = j * group.run_speed + (1.0f - j) * A.speed;
                if (group.herd_goal && group.ground.flow_ready)
                    D += FlowAt(group.ground, A.position) * std::min(1.0f, 2.0f * scare) * 1.2f;
            }
            if (stampeding) {
                glm::vec2 dir(std::sin(leadHeading), std::cos(leadHeading));
                if (group.herd_goal && group.ground.flow_ready) {
                    const glm::vec2 flow = FlowAt(group.ground, herdCentre);
                    if (flow != glm::vec2(0.0f)) dir = flow;
                }
                if (hasLeader && index == group.leader) {
                    D += dir;
                } else {
                    const glm::vec2 e = Flat(herdCentre) + 6.0f * dir - Flat(A.position);
                    const float n = Length(e);
                    if (n > 0.5f) D += e / n;
                }
                g = 1.2f * group.run_speed;
            }
        }

        // Integration.
        const float t = Length(D);
        const glm::vec2 desired = t > 0.001f ? D / t * g * std::min(1.0f, t) : glm::vec2(0.0f);
        const float limit = herd ? (1.5f * A.speed < g ? 9.0f : 4.0f) : 3.0f;
        glm::vec2 dv = desired - Flat(A.velocity);
        const float dvl = Length(dv);
        if (dvl > limit * dt && dvl > 0.0f) dv *= limit * dt / dvl;
        A.velocity.x += dv.x;
        A.velocity.z += dv.y;
        glm::vec3 next = A.position + A.velocity * dt;
        const CrowdGround& ground = group.ground;
        if (ground.columns > 0) {
            auto open = [&](float x, float z) {
                const int32_t c = ground.CellOf(x, z);
                return c >= 0 && ground.walkable[static_cast<size_t>(c)] != 0;
            };
            if (open(next.x, next.z)) {
                A.position = next;
            } else if (open(next.x, A.position.z)) {
                A.position.x = next.x;
                A.velocity.z = 0.0f;
            } else if (open(A.position.x, next.z)) {
                A.position.z = next.z;
                A.velocity.x = 0.0f;
            } else {
                A.velocity = glm::vec3(0.0f);
            }
        } else {
            A.position = next;
        }
        A.position.y = ground.Height(A.position);
        if (A.correction != glm::vec3(0.0f)) {
            const float k = std::min(3.0f * dt, 1.0f);
            A.position += k * A.correction;
            A.correction -= k * A.correction;
            if (glm::length(A.correction) < 0.02f) A.correction = glm::vec3(0.0f);
        }
        const float v = Length(Flat(A.velocity));
        if (v > 0.15f) {
            const float target = std::atan2(A.velocity.x, A.velocity.z);
            float delta = target - A.heading;
            while (delta > kPi) delta -= kTwoPi;
            while (delta < -kPi) delta += kTwoPi;
            A.heading += std::min(6.0f * dt, 1.0f) * delta;
        }
        A.clip = v < 0.25f ? group.idle_clip
                           : (v < (group.speed + group.run_speed) * 0.5f ? group.walk_clip : group.run_clip);
    }
}

} // namespace kx
