// The Vulkan renderer's shared declarations: the frame's uniform block and the scene set (set 0,
// or the set VK_SET names: full-screen passes bind their own images at set 0 and see the scene at
// set 1), the scene shaders' push block (left out with KX_OWN_PUSH) and the per-view macros.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_control_flow_attributes : require
#ifdef KX_MULTIVIEW
#extension GL_EXT_multiview : require
#endif
#ifndef VK_SET
#define VK_SET 0
#endif
// A loop the driver must keep rolled: lavapipe's compiler writes out every loop whose trip count
// it can bound (a bounded shape-key loop became 23 nested copies of its body), and its compile time
// grows with the code. Shared files fall back to a plain loop where it is not defined (OpenGL).
#define KX_ROLLED [[dont_unroll]]

layout(set = VK_SET, binding = 0, scalar) uniform Frame {
    mat4 viewProj;        // jittered projection x view of the (left) view
    mat4 invViewProj;     // inverse of the unjittered view-projection
    mat4 cascades[4];
    mat4 curViewProj;
    mat4 prevViewProj;
    vec4 cascadeFar;
    vec4 cameraPos;       // w 1: orthographic
    vec4 cameraForward;   // w 1: contact shadows
    vec4 sunDir;          // towards the scene; w 1 with a sun lamp
    vec4 sunColor;        // w 1: the sun casts shadows
    vec4 sh[9];
    vec4 params;          // environment strength, fog density, sky brightness, environment mips - 1
    vec4 params2;         // lamp count, 1 / sun shadow size, sky brightness, physical sky
    vec4 params3;         // ssao, render width, render height, lamp tiles per row
    vec4 camRight;
    vec4 camUp;
    mat4 invViewProjJ;
    vec4 probeOrigin;
    vec4 probeDims;
    vec4 params4;         // light map, frame mod 1024, debug view, tan(sun half angle)
    vec4 cascadeSpan;
    vec4 ddgiOrigin;
    vec4 ddgiSpacing;
    ivec4 ddgiCounts;
    vec4 ddgiSizes;
    vec4 rt;
    vec4 cellGrid;
    vec4 cellProbe;
    vec4 cellProbeDims;
    mat4 viewProjR;
    mat4 invViewProjR;
    vec4 cameraPosR;
    vec4 materialFlags;   // screen-space subsurface, extras, time, clustered lamps
    vec4 decalGrid;
    vec4 gradeWB;
    vec4 grade;
    vec4 clouds0;
    vec4 clouds1;
    vec4 clouds2;
    vec4 ocean0;
    vec4 ocean1;
    vec4 wind0;
    vec4 wind1;
    vec4 clouds3;
    vec4 clouds4;
    vec4 clouds5;         // w the lamp flags: 1 every lamp is plain, 2 every pixel walks every lamp
    vec4 ddgiCasc[12];
    vec4 clipPlane;       // surfaces keep dot(world, clipPlane) >= 0: the mirror view's plane, else (0, 0, 0, 1)
    vec4 mirrorShown;     // x: 1 while the mirror image holds this frame's mirror view
    mat4 invViewProjJR;   // the right eye's inverse of viewProjR, unjittered and last frame's matrices
    mat4 curViewProjR;
    mat4 prevViewProjR;
} frame;

// One material record: 352 bytes.
struct Material {
    vec4 baseColor;
    vec4 emissive;        // w normal-map scale
    vec4 params;          // metallic, roughness, alpha cutoff, alpha mode
    ivec4 tex;            // base colour, metallic-roughness, normal, emissive slots (-1 none)
    vec4 params2;         // occlusion slot, camera cutout distance, transmission, index of refraction
    vec4 uvTransform;
    vec4 uvClamp;
    vec4 params3;         // unlit factor, no ambient occlusion, mirror, distortion
    vec4 extras0;
    vec4 extras1;
    vec4 extras2;
    vec4 extras3;
    vec4 height;          // slot, depth, midlevel
    ivec4 splatColor;
    ivec4 splatNormal;
    vec4 splatScale;
    vec4 splatRect;
    vec4 splatParams;
    vec4 motion;
    vec4 deform;
    vec4 splatMacro;
    vec4 splatRough;
};

// One lamp: 80 bytes.
struct Light {
    vec4 posRange;        // position, range
    vec4 color;           // radiant intensity; w a spot's cookie floor
    vec4 dir;             // -Z axis; w a spot's cookie image + 1
    vec4 params;          // cos outer (area: half width), cos inner (half height), shadow tile; w type
    vec4 axis;            // +X axis; w 1 for a disk
};

// The objects' matrices, this frame's (1) and last frame's (7), and the skins' joints (4 and 8)
// through texel views of their buffers, four texels a matrix: lavapipe fetches a texel for a whole
// batch of vertices at once, where it checks and loads a storage buffer's floats one lane at a
// time (a skinned vertex's eight joint matrices were a third of the lit vertex program).
layout(set = VK_SET, binding = 1) uniform textureBuffer uObjects;
layout(std430, set = VK_SET, binding = 2) readonly buffer Materials { Material materials[]; };
layout(std430, set = VK_SET, binding = 3) readonly buffer Lights { Light lights[]; };
layout(set = VK_SET, binding = 4) uniform textureBuffer uJoints;
layout(set = VK_SET, binding = 5) uniform sampler2DArrayShadow uShadow;
layout(set = VK_SET, binding = 6) uniform sampler2D uEnv;
layout(set = VK_SET, binding = 7) uniform textureBuffer uPrevObjects;
mat4 MatrixAt(textureBuffer matrices, uint index) {
    const int first = int(index) * 4;
    return mat4(texelFetch(matrices, first), texelFetch(matrices, first + 1), texelFetch(matrices, first + 2),
                texelFetch(matrices, first + 3));
}
mat4 ObjectMatrix(uint object) { return MatrixAt(uObjects, object); }
mat4 PreviousObjectMatrix(uint object) { return MatrixAt(uPrevObjects, object); }
layout(set = VK_SET, binding = 8) uniform textureBuffer uPrevJoints;
mat4 JointMatrix(int joint) { return MatrixAt(uJoints, uint(joint)); }
mat4 PreviousJointMatrix(int joint) { return MatrixAt(uPrevJoints, uint(joint)); }
layout(set = VK_SET, binding = 9) uniform sampler2D uAO;
layout(set = VK_SET, binding = 10) uniform sampler2DShadow uLampShadow;
// The lamp tiles' view-projections (0..63), then each tile's clip plane in column 0 (64..127).
layout(std430, set = VK_SET, binding = 11) readonly buffer LampMatrices { mat4 lampMatrices[]; };
// An instanced draw's object indices, one a texel: read as the matrices are.
layout(set = VK_SET, binding = 15) uniform utextureBuffer uInstanceIds;
layout(set = VK_SET, binding = 16) uniform sampler2D uSceneDepth;
layout(set = VK_SET, binding = 17) uniform sampler2D uLightmap;
layout(set = VK_SET, binding = 18) uniform sampler3D uProbes;
layout(set = VK_SET, binding = 19) uniform sampler2D uLampDepth;
layout(set = VK_SET, binding = 20) uniform sampler2DArray uShadowDepth;
layout(std430, set = VK_SET, binding = 21) readonly buffer Morphs { vec4 morphs[]; };
layout(set = VK_SET, binding = 25) uniform sampler2DArray uCellLightmaps;
layout(set = VK_SET, binding = 26) uniform sampler2DArray uCellProbes;
layout(set = VK_SET, binding = 27) uniform sampler2D uCellSlots;
// The lamps of each cluster of the camera's 16 x 9 x 24 grid: 256 words a cluster, the count
// (0xFFFFFFFF: every lamp) then the lamp indices.
layout(std430, set = VK_SET, binding = 32) readonly buffer LampLists { uint lampLists[]; };
layout(std430, set = VK_SET, binding = 30) readonly buffer OceanWaves { vec4 oceanWaves[]; };
// TEXTURE_SLOT(i): an index into uTextures[]; without descriptor indexing it must be the same
// across the draw (a material's slot is).
#ifdef KX_FIXED_TEXTURES
layout(set = VK_SET, binding = 33) uniform sampler2D uTextures[KX_FIXED_TEXTURES];
#define TEXTURE_SLOT(i) (i)
#else
layout(set = VK_SET, binding = 33) uniform sampler2D uTextures[];
#define TEXTURE_SLOT(i) nonuniformEXT(i)
#endif

#ifndef KX_OWN_PUSH
// The scene shaders' per-draw block: 128 bytes.
layout(push_constant) uniform Push {
    uint object;          // 0xFFFFFFFF: instanced, the index is uInstanceIds at gl_InstanceIndex
    uint material;
    int jointBase;        // -1: not skinned
    uint view;            // bits 0-15 view index, 16-30 crossfade code, 31 sprite batch
    uint morphCount;      // bits 0-30 keys, 31 previous positions in morphs[]
    uint morphBase;
    int baseVertex;
    uint morphKeys[23];   // target (bits 0-15), weight as a half (bits 16-31)
    uint lamps[2];        // per-vertex lamps
} push;
#endif

#ifdef KX_MULTIVIEW
#define VIEW_PROJ (gl_ViewIndex == 1 ? frame.viewProjR : frame.viewProj)
#define INV_VIEW_PROJ (gl_ViewIndex == 1 ? frame.invViewProjR : frame.invViewProj)
#define EYE_POS (gl_ViewIndex == 1 ? frame.cameraPosR.xyz : frame.cameraPos.xyz)
#define CUR_VIEW_PROJ (gl_ViewIndex == 1 ? frame.curViewProjR : frame.curViewProj)
#define PREV_VIEW_PROJ (gl_ViewIndex == 1 ? frame.prevViewProjR : frame.prevViewProj)
#define INV_VIEW_PROJ_J (gl_ViewIndex == 1 ? frame.invViewProjJR : frame.invViewProjJ)
#else
#define VIEW_PROJ frame.viewProj
#define INV_VIEW_PROJ frame.invViewProj
#define EYE_POS frame.cameraPos.xyz
#define CUR_VIEW_PROJ frame.curViewProj
#define PREV_VIEW_PROJ frame.prevViewProj
#define INV_VIEW_PROJ_J frame.invViewProjJ
#endif

// The tonemapper's grading done by the scene shaders (KX_GRADE: the frame writes its output image
// straight from the scene pass): exposure and white balance, saturation and contrast, the filmic
// curve or a clamp, the vignette, and the display value turned back into the linear value the
// output's sRGB view encodes to it. GRADE(c) is the colour a fragment writes.
#ifdef KX_GRADE
vec3 Grade(vec3 c, vec2 pixel) {
    c = min(c * frame.gradeWB.w * frame.gradeWB.rgb, vec3(64.0));
    c = max(mix(vec3(dot(c, vec3(0.2126, 0.7152, 0.0722))), c, frame.grade.x), vec3(0.0));
    if (frame.grade.y != 1.0) c = min(0.18 * pow(c / 0.18, vec3(frame.grade.y)), vec3(64.0));
    c = frame.grade.w > 0.5 ? clamp(c * (2.51 * c + 0.03) / (c * (2.43 * c + 0.59) + 0.14), 0.0, 1.0)
                            : clamp(c, 0.0, 1.0);
    const vec2 d = pixel / max(frame.params3.yz, vec2(1.0)) - 0.5;
    c = clamp(c * (1.0 - dot(d, d) * frame.grade.z), 0.0, 1.0);
    const vec3 display = pow(c, vec3(1.0 / 2.2));
    return mix(pow((display + 0.055) / 1.055, vec3(2.4)), display / 12.92, lessThanEqual(display, vec3(0.04045)));
}
#define GRADE(c) Grade(c, gl_FragCoord.xy)
#else
#define GRADE(c) (c)
#endif

#include "cookie.glsl"
