// The crowd of the navigation mesh: Detour's crowd behind the engine's NavCrowd.
#include <recastnavigation/DetourCrowd.h>

#include "gameplay/NavigationDetail.h"

namespace kx {

namespace {

// Steers agents over the navmesh through one Detour crowd, turning world points into polygon
// targets before the crowd sees them. A move request first snaps its target to the nearest
// polygon. Update then advances the agents, and Position and Velocity read the result back from
// the agent slots. The target search uses the borrowed query and filter, while the crowd plans its
// paths with its own filter 0, which the constructor sets up.
class DetourNavCrowd : public NavCrowd {
public:
    DetourNavCrowd(dtNavMesh* navmesh, const dtNavMeshQuery* query, const dtQueryFilter* filter)
        : crowd_(dtAllocCrowd()), query_(query), filter_(filter) {
        if (!crowd_->init(kCapacity, 1.5f, navmesh)) return;
        dtQueryFilter* own = crowd_->getEditableFilter(0);
        // A polygon needs an included flag and no excluded one. Open floor has flags 1 and passes;
        // floor under a closed obstacle has flags 3 and is refused because of its 2.
        own->setIncludeFlags(kNavWalkable);
        own->setExcludeFlags(kNavClosed);
    }
    ~DetourNavCrowd() override { dtFreeCrowd(crowd_); }

    int AddAgent(const glm::vec3& position, const AgentParams& params) override {
        const dtCrowdAgentParams p = DetourParams(params);
        // Detour returns -1 when no slot is free, a value IsActive accepts and answers with false.
        return crowd_->addAgent(&position.x, &p);
    }
    void RemoveAgent(int index) override { crowd_->removeAgent(index); }

    std::optional<glm::vec3> NearestPoint(const glm::vec3& point) const override {
        dtPolyRef ref = 0;
        glm::vec3 nearest;
        if (!Nearest(point, ref, nearest)) return std::nullopt;
        return nearest;
    }

    bool RequestMove(int index, const glm::vec3& target) override {
        dtPolyRef ref = 0;
        glm::vec3 nearest;
        if (!Nearest(target, ref, nearest)) return false;
        return crowd_->requestMoveTarget(index, ref, &nearest.x);
    }
    void ResetMove(int index) override { crowd_->resetMoveTarget(index); }

    glm::vec3 Velocity(int index) const override {
        const dtCrowdAgent* agent = crowd_->getAgent(index);
        return agent ? glm::vec3(agent->vel[0], agent->vel[1], agent->vel[2]) : glm::vec3(0.0f);
    }

    void UpdateParams(int index, const AgentParams& params) override {
        const dtCrowdAgent* agent = crowd_->getAgent(index);
        if (!agent) return;
        // Starts from the agent's present parameters, so the separation weight, update flags and
        // filter type set in DetourParams survive the change.
        dtCrowdAgentParams p = agent->params;
        p.radius = params.radius;
        p.height = params.height;
        p.maxSpeed = params.max_speed;
        p.maxAcceleration = params.max_acceleration;
        p.collisionQueryRange = params.collision_range;
        p.pathOptimizationRange = params.path_range;
        crowd_->updateAgentParameters(index, &p);
    }

    void Update(float dt) override { crowd_->update(dt, nullptr); }

    glm::vec3 Position(int index) const override {
        const dtCrowdAgent* agent = crowd_->getAgent(index);
        return agent ? glm::vec3(agent->npos[0], agent->npos[1], agent->npos[2]) : glm::vec3(0.0f);
    }
    bool IsActive(int index) const override {
        // Detour also hands back slots that no agent occupies, so a pointer alone proves nothing
        // and the active flag decides.
        const dtCrowdAgent* agent = index >= 0 ? crowd_->getAgent(index) : nullptr;
        return agent && agent->active;
    }

private:
    static dtCrowdAgentParams DetourParams(const AgentParams& params) {
        dtCrowdAgentParams p{};
        p.radius = params.radius;
        p.height = params.height;
        p.maxAcceleration = params.max_acceleration;
        p.maxSpeed = params.max_speed;
        p.collisionQueryRange = params.collision_range;
        p.pathOptimizationRange = params.path_range;
        p.separationWeight = 2.0f;
        p.updateFlags = DT_CROWD_ANTICIPATE_TURNS | DT_CROWD_OBSTACLE_AVOIDANCE | DT_CROWD_SEPARATION |
                        DT_CROWD_OPTIMIZE_VIS | DT_CROWD_OPTIMIZE_TOPO;
        p.obstacleAvoidanceType = 3;
        // Selects filter 0, the one the constructor edits; another number would bypass the closed
        // floors.
        p.queryFilterType = 0;
        return p;
    }

    bool Nearest(const glm::vec3& point, dtPolyRef& ref, glm::vec3& nearest) const {
        if (!query_) return false;
        const dtStatus status = query_->findNearestPoly(&point.x, kNavSearchExtents, filter_, &ref, &nearest.x);
        // The search also succeeds when no polygon lies within the extents and leaves the
        // reference 0, so both are tested. Read the nearest point only after true.
        return dtStatusSucceed(status) && ref != 0;
    }

    dtCrowd* crowd_;
    // Borrowed like the filter below: the destructor frees only the crowd, so both must outlive
    // it.
    const dtNavMeshQuery* query_;
    const dtQueryFilter* filter_;
};

} // namespace

std::unique_ptr<NavCrowd> MakeDetourCrowd(dtNavMesh* navmesh, const dtNavMeshQuery* query, const dtQueryFilter* filter) {
    return std::make_unique<DetourNavCrowd>(navmesh, query, filter);
}

} // namespace kx
