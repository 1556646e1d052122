#pragma once
// The benchmark's fixed scenes. Every count, size, colour, position and seed is part of the
// benchmark, so that the scores of different machines and builds compare; positions are metres
// with y up, and each builder gets a freshly cleared scene with the default environment.
namespace kx {

class Scene;

namespace bench {

struct StageContext;

void BuildInstancing(Scene& scene);
void BuildDrawCalls(Scene& scene);
void BuildLights(Scene& scene);
void LightsFrame(StageContext& context);
void BuildPhysics(Scene& scene);
void BuildAi(Scene& scene);
void AiFrame(StageContext& context);
void BuildParticles(Scene& scene);
void BuildGiHall(Scene& scene);
void PathTracingView(StageContext& context);
void BuildShadowField(Scene& scene);
void BuildReflectionHall(Scene& scene);
void ReflectionFrame(StageContext& context);

} // namespace bench
} // namespace kx
