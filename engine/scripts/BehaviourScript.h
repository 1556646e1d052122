#pragma once
// The behaviour-graph runtime (graphs, blackboards, trees, state trees, tasks, services, agents
// and their debugger view), compiled into the engine as Lua text from scripts/behaviour.lua. The
// behaviour bindings run it at every level start as "@behaviour.lua".

namespace kx {

const char* BuiltInBehaviourScript();

} // namespace kx
