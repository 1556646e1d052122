#pragma once
// What the developer overlay's behaviour view shows of one agent: its graph as an indented node
// list, its blackboard, its counters and its last state changes. The default value (not valid,
// texts empty, counters 0, lists empty) is the view of no agent.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kx {

struct BehaviourView {
    struct Node {
        int32_t id = 0;      // the node's number
        int32_t depth = 0;   // 0 for the root
        std::string name;
        std::string type;
        std::string status;  // "running", "success", "failure", "aborted", or "" before it ran
        std::string detail;  // its decorators; "" when it has none
        bool active = false; // running at the end of the last tick
    };

    bool valid = false;  // an agent was found and read; false leaves every other field default
    std::string name;
    std::string graph;
    std::string kind;    // "tree" or "state_tree"
    std::string state;
    std::string last_abort;
    std::string last_transition;
    int32_t aborts = 0;
    int32_t transitions = 0;
    int32_t ticks = 0;
    std::vector<Node> nodes;
    std::vector<std::pair<std::string, std::string>> blackboard;  // sorted by key
    std::vector<std::string> history;                             // oldest first
};

} // namespace kx
