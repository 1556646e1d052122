#version 460
// Depth alone (the pre-pass and shadow casters): alpha-tested materials and sprites drop the
// texels below their cut-off; the pre-pass's cut-out variant (KX_CUTOUT_TEST) also drops what lies
// inside the camera's cut-out distance. KX_SOLID draws keep every pixel.
#include "vk_common.glsl"
#ifdef KX_DEPTH_ONLY
// The mesh shaders' depth-only variant writes only what is read here.
#ifndef KX_SOLID
layout(location = 0) in vec2 vUV;
#endif
#ifdef KX_CUTOUT_TEST
layout(location = 1) in vec3 vWorld;
#endif
#else
#include "vk_lit_inputs.glsl"
#ifdef KX_SPRITE_BATCH
layout(location = 5) flat in uint vObject;
#endif
#ifdef KX_VERTEX_LAMPS
layout(location = 9) in vec3 vLampLight;
#endif
#endif

#ifdef KX_SOLID
layout(early_fragment_tests) in;
#endif

void main() {
#ifndef KX_SOLID
    const Material m = materials[push.material];
#ifdef KX_CUTOUT_TEST
    const bool tested = true;
    // Inside the first-person camera's cut-out distance the scene pass draws nothing either.
    if (m.params2.y > 0.0 && length(vWorld - EYE_POS) < m.params2.y) discard;
#else
    const bool tested = int(m.params.w) == 1 || m.params3.y > 0.5;
#endif
    if (tested) {
        const float alpha = m.baseColor.a * (m.tex.x < 0 ? 1.0 : texture(uTextures[TEXTURE_SLOT(m.tex.x)], vUV).a);
        if (alpha < m.params.z) discard;
    }
#endif
}
