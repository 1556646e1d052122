// Weather.
// A stand-in body until its pass is written; the stage's interface is kept. Until the weather
// keeps its shelter map every point is under the open sky and no surface below is known.

// How much of the sky's rain and snow reaches p: 0 under a roof, 1 in the open.
float WeatherExposure(vec3 p) { return 1.0; }

// The height of the surface the rain lands on under p; false off the shelter map.
bool WeatherSurfaceHeight(vec3 p, out float height) {
    height = p.y;
    return false;
}
