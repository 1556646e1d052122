#pragma once
// Ragdoll records by entity.
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kx {

class PhysicsWorld;

struct RagdollRecord {
    std::vector<uint32_t> bodies;
    std::vector<uint32_t> joints;
    bool active = false;
};

class Ragdolls {
public:
    Ragdolls() = default;
    // Clears the hook it installed in the physics world (destroyed after it), then every ragdoll.
    ~Ragdolls();
    Ragdolls(const Ragdolls&) = delete;
    Ragdolls& operator=(const Ragdolls&) = delete;

    // Installs the world's reset hook, which forgets every ragdoll.
    void Attach(PhysicsWorld& world);
    void Clear();

    int32_t solver_iterations = 12;
    std::unordered_map<uint32_t, RagdollRecord> records;

private:
    PhysicsWorld* world_ = nullptr;
};

} // namespace kx
