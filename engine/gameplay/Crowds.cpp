// Crowd groups: spawning, the per-frame update with its spawn pass and levels of detail, the
// group commands and queries, and the shared state of multiplayer games.
#include "gameplay/Crowds.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/Log.h"
#include "gameplay/Navigation.h"
#include "scene/Scene.h"
#include "scene/components/Render.h"

namespace kx {

namespace {

// Keeps crowd groups from spawning to removal and runs their frame. Spawn only lays out agents and
// queues them; Update then creates a limited number of entities per frame, steers each living
// group and draws its agents at a level of detail set by distance. A group is named by its index,
// so Remove empties the slot but keeps it, and only Clear gives the indices up. Threats gather
// between updates and are dropped at the end of each one.
constexpr float kGoldenAngle = 2.39996f;
constexpr float kTurn = 6.2832f;
constexpr int kSpawnRings = 24;
constexpr float kNetJump = 15.0f;

bool ValidIndex(size_t size, int index) { return index >= 0 && static_cast<size_t>(index) < size; }

// Whether the entity is one the crowds made in this scene.
bool Owned(const Scene& scene, entt::entity e) {
    // The order matters: the component query needs a living entity, so null and stale handles are
    // ruled out first.
    return e != entt::null && scene.registry.valid(e) && scene.registry.all_of<CrowdOwned>(e);
}

// Rounds halves away from zero.
int32_t RoundAway(double v) { return static_cast<int32_t>(std::round(v)); }

} // namespace

const CrowdFigure* Crowds::FigureAt(int index) const {
    return ValidIndex(figures.size(), index) ? &figures[static_cast<size_t>(index)] : nullptr;
}

int32_t Crowds::GroupCount() const { return static_cast<int32_t>(groups.size()); }

// ---- spawning

int32_t Crowds::AgentsThatFit(int32_t wanted) const {
    int64_t living = 0;
    for (const CrowdGroup& g : groups)
        if (g.alive) living += static_cast<int64_t>(g.agents.size());
    const int64_t most = std::min(max_agents, kMostCrowdAgents);
    // Both ends are guarded: crowds already over the limit give 0 rather than a negative count,
    // and so does a negative request. With a limit of 1000, 900 living and 250 wanted, 100 start
    // and 150 are reported.
    const int32_t fit = static_cast<int32_t>(std::clamp<int64_t>(most - living, 0, std::max(0, wanted)));
    if (fit < wanted)
        Log(LogLevel::Warn, "Crowds: %d of the group's %d agents are not started: the crowds would pass their most, %d",
            wanted - fit, wanted, static_cast<int>(most));
    return fit;
}

// The options serve as a template: their settings are kept, while agents, ground, leader and
// stampede state start afresh. The returned index is valid at once, though the agents get their
// entities in later spawn passes.
int32_t Crowds::Spawn(const CrowdGroup& options) {
    CrowdGroup g = options;
    g.agents.clear();
    g.ground = CrowdGround{};
    g.leader = 0;
    g.stampede_until = -1.0f;
    g.alive = true;
    // Seeding here makes the layout repeatable for the same options and agent count. The order of
    // the draws below is part of that, so moving or adding one changes every agent after it.
    g.random.seed(g.seed);
    if (g.wander_radius <= 0.0f) g.wander_radius = g.radius;

    g.idle_clip = FindClip(g.figure, g.idle);
    g.walk_clip = FindClip(g.figure, g.walk);
    g.run_clip = FindClip(g.figure, g.run);
    // Each missing clip borrows from one settled before it, so the order counts. If only idle is
    // found, as 3, all three become 3; if none is found, all become 0.
    if (g.walk_clip < 0) g.walk_clip = g.idle_clip >= 0 ? g.idle_clip : 0;
    if (g.run_clip < 0) g.run_clip = g.walk_clip;
    if (g.idle_clip < 0) g.idle_clip = g.walk_clip;

    const CrowdFigure* figure = FigureAt(g.figure);
    const int32_t variants = figure ? static_cast<int32_t>(figure->variants.size()) : 1;
    const int32_t n = AgentsThatFit(g.count);
    g.agents.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        CrowdAgent& a = g.agents[static_cast<size_t>(i)];
        // The square root spreads agents evenly by area instead of crowding the middle: four
        // agents in a radius of 10 stand at about 3.5, 6.1, 7.9 and 9.4. Turning each by the
        // golden angle keeps them from lining up in spokes.
        const float r = g.radius * std::sqrt((static_cast<float>(i) + 0.5f) / static_cast<float>(n));
        const float angle = static_cast<float>(i) * kGoldenAngle + 0.3f * g.Draw();
        a.position = g.centre + glm::vec3(std::cos(angle) * r, 0.0f, std::sin(angle) * r);
        a.heading = kTurn * g.Draw();
        a.anim_time = 10.0f * g.Draw();
        a.speed = (0.85f + 0.3f * g.Draw()) * g.speed;
        int32_t tint = 0;
        if (g.tints.empty())
            tint = static_cast<int32_t>(g.random() % static_cast<uint32_t>(std::max(1, variants)));
        else
            tint = g.tints[g.random() % static_cast<uint32_t>(g.tints.size())];
        // Tints from the options can name a variant the figure lacks, so they are held to its
        // range, or to 0 when it has none.
        a.tint = std::clamp(tint, 0, std::max(0, variants - 1));
        a.wander_time = 3.0f * g.Draw();
        a.clip = g.idle_clip;
        a.lod = kCrowdCulled;
    }
    groups.push_back(std::move(g));
    const int32_t index = static_cast<int32_t>(groups.size()) - 1;
    // The queue holds index pairs, not pointers, because the group vector may move its elements
    // when it grows.
    for (int32_t i = 0; i < n; ++i) spawn_queue.emplace_back(index, i);
    return index;
}

void Crowds::Remove(Scene& scene, int group) {
    if (!ValidIndex(groups.size(), group)) return;
    CrowdGroup& g = groups[static_cast<size_t>(group)];
    for (CrowdAgent& a : g.agents) {
        // A fully detailed agent is first taken down a level while its entity still exists, so the
        // destroy has to follow.
        if (a.lod == kCrowdFull && Owned(scene, a.entity))
            SetLod(scene, g, group, static_cast<int>(&a - g.agents.data()), kCrowdNear);
        if (Owned(scene, a.entity)) scene.registry.destroy(a.entity);
    }
    // Every instance still marked for the group is freed (its agent's entity may be gone).
    for (CrowdFullInstance& f : full_instances)
        if (f.group == group) {
            if (Owned(scene, f.root))
                for (entt::entity m : f.meshes)
                    if (MeshRenderer* r = scene.registry.valid(m) ? scene.registry.try_get<MeshRenderer>(m) : nullptr)
                        r->visible = false;
            // The instance stays in the pool with its meshes hidden, and -1 marks it as belonging
            // to no agent.
            f.group = f.agent = -1;
        }
    g.agents.clear();
    // The slot is not erased, because that would shift the indices of later groups held by
    // callers, queue entries and instances.
    g.alive = false;
    std::erase_if(spawn_queue, [group](const auto& entry) { return entry.first == group; });
}

void Crowds::Clear(Scene& scene) {
    // Groups are removed before the pool goes, since removal still works on the full instances;
    // their entity trees are destroyed afterwards.
    for (int i = 0; i < static_cast<int>(groups.size()); ++i) Remove(scene, i);
    for (const CrowdFullInstance& f : full_instances)
        if (Owned(scene, f.root)) scene.DestroyTree(f.root);
    full_instances.clear();
    groups.clear();
    spawn_queue.clear();
    threats.clear();
}

// ---- commands and queries

void Crowds::SetGoal(int group, const glm::vec3& goal) {
    if (!ValidIndex(groups.size(), group)) return;
    CrowdGroup& g = groups[static_cast<size_t>(group)];
    g.goal = goal;
    // A herd stays a herd and only gains a goal, which its members follow when frightened or
    // stampeding; other groups switch to walking there.
    if (g.behaviour == CrowdBehaviour::Herd)
        g.herd_goal = true;
    else
        g.behaviour = CrowdBehaviour::Goal;
    // Without a grid there is nothing to search yet; the spawn pass builds the field together with
    // the ground. An existing grid keeps its size and place, so a goal outside it leads to the
    // nearest edge cell.
    if (g.ground.columns > 0) BuildFlowField(g);
}

void Crowds::SetFormation(int group, CrowdFormation formation, float spacing) {
    if (!ValidIndex(groups.size(), group)) return;
    groups[static_cast<size_t>(group)].formation = formation;
    groups[static_cast<size_t>(group)].spacing = spacing;
}

void Crowds::Stampede(int group, float seconds) {
    // The clock is not known here, so the duration is stored as a value below -1000 for Update to
    // turn into an end time. Eight seconds become -1008, and at time 50 that turns into 58.
    if (ValidIndex(groups.size(), group)) groups[static_cast<size_t>(group)].stampede_until = -1000.0f - seconds;
}

// A threat lasts for one Update, so a lasting danger has to be added again every frame. Only herds
// react to it.
void Crowds::AddThreat(const glm::vec3& position, const glm::vec3& velocity, float radius, float strength) {
    threats.push_back(CrowdThreat{position, velocity, radius, strength});
}

// Agents still waiting for an entity are included at their current positions; an invalid index
// gives an empty list.
std::vector<glm::vec3> Crowds::Agents(int group) const {
    std::vector<glm::vec3> out;
    if (!ValidIndex(groups.size(), group)) return out;
    for (const CrowdAgent& a : groups[static_cast<size_t>(group)].agents) out.push_back(a.position);
    return out;
}

glm::vec3 Crowds::Centre(int group) const {
    if (!ValidIndex(groups.size(), group)) return glm::vec3(0.0f);
    const std::vector<CrowdAgent>& agents_of = groups[static_cast<size_t>(group)].agents;
    // An empty or removed group returns the origin, which also avoids dividing by zero.
    if (agents_of.empty()) return glm::vec3(0.0f);
    glm::vec3 sum(0.0f);
    for (const CrowdAgent& a : agents_of) sum += a.position;
    return sum / static_cast<float>(agents_of.size());
}

int32_t Crowds::CountIn(int group, const glm::vec3& min, const glm::vec3& max) const {
    if (!ValidIndex(groups.size(), group)) return 0;
    int32_t n = 0;
    for (const CrowdAgent& a : groups[static_cast<size_t>(group)].agents) {
        const glm::vec3& p = a.position;
        // The bounds are inclusive, and height gets 3 m of slack each way: a box from 0 to 2
        // counts agents from -3 to 5.
        if (p.x >= min.x && p.x <= max.x && p.z >= min.z && p.z <= max.z && p.y >= min.y - 3.0f && p.y <= max.y + 3.0f)
            ++n;
    }
    return n;
}

int32_t Crowds::Walkable(int group, const glm::vec3& point) const {
    if (!ValidIndex(groups.size(), group)) return 0;
    const CrowdGround& ground = groups[static_cast<size_t>(group)].ground;
    const int32_t cell = ground.CellOf(point.x, point.z);
    if (cell < 0) return 0;
    // There are three answers: 1 for walkable, -1 for blocked, and 0 when nothing is known because
    // the group, its grid or the cell does not exist.
    return ground.walkable[static_cast<size_t>(cell)] ? 1 : -1;
}

// ---- the frame

void Crowds::SpawnPass(Scene& scene, const Navigation* navigation) {
    bool built = false;
    size_t consumed = 0;
    // Only created entities count against the frame's limit; entries of removed groups are
    // consumed for free.
    for (; consumed < spawn_queue.size() && spawned < spawns_per_frame; ++consumed) {
        const auto [gi, ai] = spawn_queue[consumed];
        if (!ValidIndex(groups.size(), gi)) continue;
        CrowdGroup& g = groups[static_cast<size_t>(gi)];
        if (!g.alive || !ValidIndex(g.agents.size(), ai)) continue;
        if (g.ground.columns == 0) {
            if (built) break;   // one grid a pass: this entry waits for the next
            BuildGround(scene, navigation, g);
            // The field must follow the ground, which clears any flow and supplies the walkable
            // flags the search reads.
            if (g.behaviour == CrowdBehaviour::Goal || g.herd_goal) BuildFlowField(g);
            built = true;
        }
        CrowdAgent& a = g.agents[static_cast<size_t>(ai)];
        if (!g.ground.IsWalkable(a.position)) {
            bool moved = false;
            // The search goes outward in rings one cell apart, with 8 points on the first, 16 on
            // the second and so on, so points stay about 0.8 cells apart. It reaches 24 cells, or
            // 12 m with 0.5 m cells; an agent that finds nothing stays where it is.
            for (int j = 1; j <= kSpawnRings && !moved; ++j) {
                const float d = static_cast<float>(j) * g.ground.cell;
                for (int k = 0; k < 8 * j; ++k) {
                    const float angle = static_cast<float>(k) / static_cast<float>(8 * j) * 6.28318f;
                    const glm::vec3 p = a.position + glm::vec3(std::cos(angle) * d, 0.0f, std::sin(angle) * d);
                    const int32_t cell = g.ground.CellOf(p.x, p.z);
                    if (cell >= 0 && g.ground.walkable[static_cast<size_t>(cell)]) {
                        a.position = p;
                        moved = true;
                        break;
                    }
                }
            }
        }
        // The height is read after the search, since the agent may have moved to another cell.
        a.position.y = g.ground.Height(a.position);
        a.entity = MakeFigureEntity(scene, g, a);
        a.lod = kCrowdNear;
        ++spawned;
    }
    // Consumed entries are erased together at the end, so the front of the vector is shifted once
    // per pass and not once per agent.
    spawn_queue.erase(spawn_queue.begin(), spawn_queue.begin() + static_cast<std::ptrdiff_t>(consumed));
}

float Crowds::Update(Scene& scene, const Navigation* navigation, const glm::vec3& viewpoint, float dt, float time) {
    const auto start = std::chrono::steady_clock::now();
    ++frame_counter;
    spawned = 0;
    SpawnPass(scene, navigation);

    queued = static_cast<int32_t>(spawn_queue.size());
    most_spawned = std::max(most_spawned, spawned);
    agents = full_count = near_count = far_count = culled_count = 0;

    for (size_t gi = 0; gi < groups.size(); ++gi) {
        CrowdGroup& g = groups[gi];
        if (!g.alive) continue;
        // A pending stampede gets its end time before Steer, which compares it with the current
        // time. The idle value of -1 lies above the mark and is left alone.
        if (g.stampede_until < -999.0f) g.stampede_until = -g.stampede_until - 1000.0f + time;
        if (g.ground.columns == 0 && !g.agents.empty() && g.agents[0].entity != entt::null)
            BuildGround(scene, navigation, g);
        Steer(g, dt, time);
        DrawGroup(scene, g, static_cast<int>(gi), viewpoint, dt);
    }

    threats.clear();
    update_ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - start).count();
    return update_ms;
}

// The levels of detail of a group's agents with entities, then their posing by level.
void Crowds::DrawGroup(Scene& scene, CrowdGroup& g, int group_index, const glm::vec3& viewpoint, float dt) {
    // At least 1, because it is the divisor of the frame test for far agents.
    const int every = std::max(1, far_every);
    const CrowdFigure* figure = FigureAt(g.figure);
    for (size_t ai = 0; ai < g.agents.size(); ++ai) {
        CrowdAgent& a = g.agents[ai];
        // Agents still in the spawn queue are steered with the group but are neither counted nor
        // drawn.
        if (a.entity == entt::null) continue;
        ++agents;
        const float d = glm::length(a.position - viewpoint);
        int wanted = kCrowdCulled;
        // An agent already at a level keeps it a little past the limit, so one walking along the
        // border does not flicker between two. With full at 20 it enters below 20 and leaves at
        // 23; the outer levels allow 10 percent.
        if (d < full * (a.lod <= kCrowdFull ? 1.15f : 1.0f))
            wanted = kCrowdFull;
        else if (d < near * (a.lod < kCrowdFar ? 1.1f : 1.0f))
            wanted = kCrowdNear;
        else if (d < far * (a.lod < kCrowdCulled ? 1.1f : 1.0f))
            wanted = kCrowdFar;
        SetLod(scene, g, group_index, static_cast<int>(ai), wanted);
        switch (a.lod) {
        case kCrowdFull: ++full_count; break;
        case kCrowdNear: ++near_count; break;
        case kCrowdFar: ++far_count; break;
        default: ++culled_count; break;
        }
        switch (a.lod) {
        case kCrowdNear: PoseFigure(scene, g, a, dt); break;
        case kCrowdFar:
            // Adding the agent's index spreads the costly posing over the frames. With every = 3,
            // agent 0 is posed on frames 3 and 6, agent 1 on frames 2 and 5.
            if ((frame_counter + ai) % static_cast<uint64_t>(every) == 0)
                PoseFigure(scene, g, a, dt * static_cast<float>(every));
            else
                a.anim_time += dt;
            break;
        case kCrowdFull: {
            // Without a valid instance to drive, only the animation clock advances.
            if (a.full_instance < 0 || !ValidIndex(full_instances.size(), a.full_instance)) {
                a.anim_time += dt;
                break;
            }
            CrowdFullInstance& f = full_instances[static_cast<size_t>(a.full_instance)];
            const glm::vec4 q = YawRotation(g, a);
            if (Transform* t = scene.registry.valid(f.root) ? scene.registry.try_get<Transform>(f.root) : nullptr) {
                t->position = a.position;
                // The yaw comes as x, y, z, w, while the quaternion constructor takes w first.
                t->rotation = glm::quat(q.w, q.x, q.y, q.z);
            }
            const std::string clip = figure && ValidIndex(figure->clips.size(), a.clip)
                                         ? figure->clips[static_cast<size_t>(a.clip)].name
                                         : std::string();
            // The clip is started only when it changes; starting it every frame would hold it at
            // its beginning.
            if (!clip.empty() && clip != f.clip) {
                AnimationOptions options;
                options.loop = true;
                options.speed = 1.0f;
                options.fade = 0.25f;
                // Steering already sets the position each frame, so the clip must not move the
                // figure as well.
                options.root_motion = false;
                scene.PlayAnimation(clip, options, f.root);
                f.clip = clip;
            }
            a.anim_time += dt;
            if (Transform* t = scene.registry.valid(a.entity) ? scene.registry.try_get<Transform>(a.entity) : nullptr)
                t->position = a.position;
            break;
        }
        // Culled agents keep their clock running, so their animation has moved on when they come
        // back into range.
        default: a.anim_time += dt; break;
        }
    }
}

// ---- shared state

std::vector<std::pair<int32_t, std::vector<int32_t>>> Crowds::NetState() const {
    std::vector<std::pair<int32_t, std::vector<int32_t>>> out;
    for (size_t gi = 0; gi < groups.size(); ++gi) {
        const CrowdGroup& g = groups[gi];
        if (!g.alive || !g.shared) continue;
        std::vector<int32_t> values;
        values.reserve(g.agents.size() * 3);
        for (const CrowdAgent& a : g.agents) {
            values.push_back(RoundAway(100.0 * a.position.x));
            values.push_back(RoundAway(100.0 * a.position.z));
            // A full turn is 256 steps, and the mask wraps negative or larger headings into one
            // byte: a quarter turn to the negative side gives -64, which becomes 192.
            values.push_back(RoundAway(a.heading / 6.28318 * 256.0) & 255);
        }
        out.emplace_back(static_cast<int32_t>(gi), std::move(values));
    }
    return out;
}

void Crowds::ApplyNetState(int group, const std::vector<int32_t>& values) {
    if (!ValidIndex(groups.size(), group)) return;
    CrowdGroup& g = groups[static_cast<size_t>(group)];
    if (!g.alive || !g.shared) return;
    // The shorter of the two lists ends the loop, and an incomplete last triple is ignored, so a
    // differing agent count cannot read past the end.
    for (size_t i = 0; i < g.agents.size() && 3 * i + 2 < values.size(); ++i) {
        CrowdAgent& a = g.agents[i];
        const float tx = static_cast<float>(values[3 * i]) / 100.0f;
        const float tz = static_cast<float>(values[3 * i + 1]) / 100.0f;
        const float dx = tx - a.position.x, dz = tz - a.position.z;
        // An agent 20 m off is placed at once, as easing it over would drag it visibly across the
        // ground; one 4 m off gets a correction that steering pays out over the next frames.
        if (std::sqrt(dx * dx + dz * dz) > kNetJump) {
            a.position.x = tx;
            a.position.z = tz;
            a.correction = glm::vec3(0.0f);
        } else {
            // The correction replaces what was left of the last one. It is measured from the
            // present position, so adding to the remainder would count that part twice.
            a.correction = glm::vec3(dx, 0.0f, dz);
        }
    }
}

} // namespace kx
