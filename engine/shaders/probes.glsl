// Light probes: the sky's spherical harmonics, the level's probe grid and the streamed cells'
// grids. A probe is nine tiles of one texel: tiles 0 to 6 hold its 27 floats (nine RGB
// coefficients of irradiance / pi, four floats a tile), tile 7 the free distance towards -x, +x,
// -y, +y and tile 8 towards -z, +z. Tile t of probe (x, y, z) is texel (x + t dims.x, y, z) of
// the level's 3D texture, or texel (x + t dims.x, y + z dims.y) of a cell's layer. A probe behind
// a wall (its free distance towards the point used up) fades out over 20 cm, so light doesn't
// leak through walls.
#ifdef VULKAN
// The scene passes: the scene set's images (vk_common.glsl: 18 the level's grid, 26 the cells'
// grids, 27 the slot table) and the frame block's placements.
#define PROBE_GRID uProbes
#define CELL_PROBE_ARRAY uCellProbes
#define CELL_TABLE uCellSlots
#define IBL_STRENGTH frame.params.x
#define HAS_PROBES (frame.probeDims.w > 0.5)
#define PROBE_ORIGIN frame.probeOrigin.xyz
#define PROBE_SPACING frame.probeOrigin.w
#define PROBE_DIMS frame.probeDims.xyz
#define CELL_GRID frame.cellGrid
#define CELL_PROBE frame.cellProbe
#define CELL_PROBE_DIMS frame.cellProbeDims.xyz
#define HAS_CELL_LIGHTMAPS (frame.cellProbeDims.w > 0.5)
#else
layout(binding = 11) uniform sampler3D uProbeGrid;
layout(binding = 17) uniform sampler2DArray uCellLightmaps;
layout(binding = 18) uniform sampler2DArray uCellProbes;
layout(binding = 19) uniform sampler2D uCellTable;

uniform vec3 uSH[9];
uniform float uIBL;
uniform int uHasProbes;
uniform vec3 uProbeOrigin;
uniform float uProbeSpacing;
uniform vec3 uProbeDims;
uniform vec4 uCellGrid;       // lowest cell x, z; table width, height (width 0: no cell lighting)
uniform vec4 uCellProbe;      // cell size, probe spacing, the grids' bottom height, 1: cell probes on
uniform vec3 uCellProbeDims;
uniform int uHasCellLightmaps;
#define PROBE_GRID uProbeGrid
#define CELL_PROBE_ARRAY uCellProbes
#define CELL_TABLE uCellTable
#define IBL_STRENGTH uIBL
#define HAS_PROBES (uHasProbes == 1)
#define PROBE_ORIGIN uProbeOrigin
#define PROBE_SPACING uProbeSpacing
#define PROBE_DIMS uProbeDims
#define CELL_GRID uCellGrid
#define CELL_PROBE uCellProbe
#define CELL_PROBE_DIMS uCellProbeDims
#define HAS_CELL_LIGHTMAPS (uHasCellLightmaps == 1)
#endif

vec3 SHEvalCoefficients(vec3 c[9], vec3 d) {
    return max(c[0] * 0.282095 + 0.488603 * (c[1] * d.y + c[2] * d.z + c[3] * d.x) +
                   1.092548 * (c[4] * d.x * d.y + c[5] * d.y * d.z + c[7] * d.x * d.z) +
                   c[6] * (0.315392 * (3.0 * d.z * d.z - 1.0)) + c[8] * (0.546274 * (d.x * d.x - d.y * d.y)),
               vec3(0.0));
}

#ifdef VULKAN
vec3 SHEval(vec3 n) {
    vec3 c[9];
    for (int i = 0; i < 9; ++i) c[i] = frame.sh[i].xyz;
    return SHEvalCoefficients(c, n);
}
#else
vec3 SHEval(vec3 n) { return SHEvalCoefficients(uSH, n); }
#endif
vec3 SHIrradiance(vec3 n) { return SHEval(n); }

// The cell's (lightmap layer, probe layer); (-1, -1) without cell lighting or outside the table.
vec2 CellSlots(ivec2 cell) {
    if (CELL_GRID.z <= 0.0) return vec2(-1.0);
    ivec2 at = cell - ivec2(CELL_GRID.xy);
    if (any(lessThan(at, ivec2(0))) || at.x >= int(CELL_GRID.z) || at.y >= int(CELL_GRID.w)) return vec2(-1.0);
    return texelFetch(CELL_TABLE, at, 0).rg;
}

vec4 ProbeTexel(ivec3 probe, int tile, ivec3 dims, float layer) {
    int x = probe.x + tile * dims.x;
    if (layer < 0.0) return texelFetch(PROBE_GRID, ivec3(x, probe.y, probe.z), 0);
    return texelFetch(CELL_PROBE_ARRAY, ivec3(x, probe.y + probe.z * dims.y, int(layer)), 0);
}

// How much of a probe a point sees: per axis, the free distance towards the point less how far
// the point lies from the probe along that axis, over 20 cm.
float ProbeVisibility(ivec3 probe, vec3 g, float spacing, ivec3 dims, float layer) {
    vec4 free0 = ProbeTexel(probe, 7, dims, layer);
    vec4 free1 = ProbeTexel(probe, 8, dims, layer);
    vec3 d = g - vec3(probe);
    vec3 freeTowards = vec3(d.x >= 0.0 ? free0.y : free0.x, d.y >= 0.0 ? free0.w : free0.z,
                            d.z >= 0.0 ? free1.y : free1.x);
    vec3 v = clamp((freeTowards - abs(d) * spacing) / 0.2 + 1.0, 0.0, 1.0);
    return v.x * v.y * v.z;
}

vec3 GridIrradiance(vec3 p, vec3 n, vec3 origin, float spacing, vec3 dimsF, float layer) {
    ivec3 dims = max(ivec3(dimsF), ivec3(1));
    vec3 g = clamp((p - origin) / max(spacing, 1e-4), vec3(0.0), vec3(dims - 1));
    ivec3 i0 = min(ivec3(floor(g)), dims - 1);
    vec3 t = g - vec3(i0);
#ifdef KX_LEAN
    const int kTiles = 3;
    const int kPasses = 1;
#else
    const int kTiles = 7;
    const int kPasses = 2;
#endif
    vec4 sum[7];
    float total = 0.0;
    for (int pass = 0; pass < kPasses; ++pass) {
        for (int k = 0; k < 7; ++k) sum[k] = vec4(0.0);
        total = 0.0;
        for (int corner = 0; corner < 8; ++corner) {
            ivec3 o = ivec3(corner & 1, (corner >> 1) & 1, (corner >> 2) & 1);
            ivec3 probe = min(i0 + o, dims - 1);
            vec3 w3 = mix(1.0 - t, t, vec3(o));
            float w = w3.x * w3.y * w3.z;
#ifdef KX_LEAN
            w *= max(ProbeVisibility(probe, g, spacing, dims, layer), 1e-4);
#else
            if (pass == 0) w *= ProbeVisibility(probe, g, spacing, dims, layer);
#endif
            if (w <= 0.0) continue;
            for (int k = 0; k < kTiles; ++k) sum[k] += ProbeTexel(probe, k, dims, layer) * w;
            total += w;
        }
        if (total > 1e-6) break;
    }
    if (total <= 1e-6) return vec3(0.0);
    float f[28];
    for (int k = 0; k < 7; ++k) {
        vec4 v = sum[k] / total;
        f[k * 4] = v.x;
        f[k * 4 + 1] = v.y;
        f[k * 4 + 2] = v.z;
        f[k * 4 + 3] = v.w;
    }
    vec3 c[9];
    for (int k = 0; k < 9; ++k) c[k] = k * 3 + 2 < kTiles * 4 ? vec3(f[k * 3], f[k * 3 + 1], f[k * 3 + 2]) : vec3(0.0);
    return SHEvalCoefficients(c, n);
}

// Whether any probe light is there to read: the level's grid or the cells' grids.
bool ProbesOn() { return HAS_PROBES || CELL_PROBE.w > 0.5; }

// The probe light arriving at p from around n: the cell's grid, else the level's, else the sky.
vec3 ProbeIrradiance(vec3 p, vec3 n) {
    if (CELL_PROBE.w > 0.5) {
        float size = max(CELL_PROBE.x, 1e-3);
        ivec2 cell = ivec2(floor(p.x / size), floor(-p.z / size));
        float layer = CellSlots(cell).y;
        if (layer >= 0.0) {
            vec3 origin = vec3(float(cell.x) * size, CELL_PROBE.z, -float(cell.y + 1) * size);
            return GridIrradiance(p, n, origin, CELL_PROBE.y, CELL_PROBE_DIMS, layer);
        }
    }
    if (HAS_PROBES) return GridIrradiance(p, n, PROBE_ORIGIN, PROBE_SPACING, PROBE_DIMS, -1.0);
    return SHIrradiance(n) * IBL_STRENGTH;
}
