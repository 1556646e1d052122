#version 460
// Depth alone (the pre-pass and shadow casters): alpha-tested materials drop the texels below
// their cut-off (KX_CUTOUT_TEST); nothing else works here.
#include "vk_common.glsl"
layout(location = 0) in vec2 vUV;
layout(location = 1) in vec3 vWorld;
layout(location = 2) in vec3 vNormal;
layout(location = 3) in vec4 vTangent;
layout(location = 4) in vec2 vUV1;
layout(location = 5) flat in uint vObject;
#ifdef KX_VERTEX_LAMPS
layout(location = 9) in vec3 vLampLight;
#endif

void main() {
#ifdef KX_CUTOUT_TEST
    const Material m = materials[push.material];
    const float alpha = m.baseColor.a * (m.tex.x < 0 ? 1.0 : texture(uTextures[TEXTURE_SLOT(m.tex.x)], vUV).a);
    if (alpha < m.params.z) discard;
#endif
}
