// The GPU particle records shared by the simulation, the sort and the drawing programs.
// A particle is dead when its age has reached its lifetime.
struct Particle {
    vec4 posAge;    // world position, age (s)
    vec4 velLife;   // velocity (m/s), lifetime (s)
    vec4 misc;      // rotation (rad), spin (rad/s), size scale, this step's events (1 died, 2 hit the floor)
};

// fract(sin(x) 43758.5453): the cheap per-particle random the drawing programs use.
float ParticleH1(float x) { return fract(sin(x) * 43758.5453); }
