// The virtual texture for blended terrain: the pages of mixed layers and decals baked round the
// camera, read instead of mixing every layer. The renderer doesn't bake them yet, so the header
// always says off: RvtOn is false and RvtSample finds nothing, and terrain mixes its layers.
bool RvtOn() { return false; }

// The page read for a terrain pixel at p (its albedo, normal-roughness): false where there is none.
bool RvtSample(vec3 p, float lod, out vec4 albedo, out vec4 normalRoughness) {
    albedo = vec4(0.0);
    normalRoughness = vec4(0.0);
    return false;
}
