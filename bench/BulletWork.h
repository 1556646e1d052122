#pragma once
// What a Bullet simulation's steps solve, for the check that both sides of a physics pair did the
// same work (SameWork.h): its bodies, the rows its constraints give the solver now, and the
// substeps taken.
#include <btBulletDynamicsCommon.h>

#include <cstdint>
#include <string>

namespace benchbullet {

inline std::string SolverWork(btDiscreteDynamicsWorld& world, std::uint64_t substeps) {
    int rows = 0;
    for (int c = 0; c < world.getNumConstraints(); ++c) {
        btTypedConstraint::btConstraintInfo1 info{};
        world.getConstraint(c)->getInfo1(&info);
        rows += info.m_numConstraintRows;
    }
    return std::to_string(world.getNumCollisionObjects()) + " bodies, " + std::to_string(rows) + " constraint rows, " +
           std::to_string(substeps) + " substeps";
}

} // namespace benchbullet
