#pragma once
// The frame's uniform block as the CPU fills it: the `Frame` block of vk_common.glsl (set 0,
// binding 0, scalar layout), member for member. Built zeroed every frame and copied to the frame
// slot's uniform buffer in one go.
#include <cstddef>
#include <cstdint>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace kx::vk {

struct FrameBlock {
    glm::mat4 viewProj;         // jittered projection x view of the (left) view
    glm::mat4 invViewProj;      // inverse of the unjittered view-projection
    glm::mat4 cascades[4];      // the sun cascades' view-projections
    glm::mat4 curViewProj;      // unjittered
    glm::mat4 prevViewProj;     // last frame's unjittered, or the current one
    glm::vec4 cascadeFar;
    glm::vec4 cameraPos;        // w 1 for an orthographic camera
    glm::vec4 cameraForward;    // w 1 when contact shadows run
    glm::vec4 sunDir;           // towards the scene; w 1 with a sun lamp
    glm::vec4 sunColor;         // w 1 when the sun casts shadows
    glm::vec4 sh[9];            // sky irradiance / pi
    glm::vec4 params;           // environment strength, fog density, sky brightness, environment mips - 1
    glm::vec4 params2;          // lamp count, 1 / sun shadow size, sky brightness, physical sky
    glm::vec4 params3;          // ssao, render width, render height, lamp tiles per atlas row
    glm::vec4 camRight;
    glm::vec4 camUp;
    glm::mat4 invViewProjJ;     // inverse of the jittered view-projection
    glm::vec4 probeOrigin;
    glm::vec4 probeDims;
    glm::vec4 params4;          // light map, frame mod 1024, debug view, tan(sun half angle)
    glm::vec4 cascadeSpan;
    glm::vec4 ddgiOrigin;
    glm::vec4 ddgiSpacing;
    glm::ivec4 ddgiCounts;
    glm::vec4 ddgiSizes;
    glm::vec4 rt;
    glm::vec4 cellGrid;
    glm::vec4 cellProbe;
    glm::vec4 cellProbeDims;
    glm::mat4 viewProjR;        // the right eye's, jittered as viewProj; else viewProj
    glm::mat4 invViewProjR;     // inverse of its unjittered matrix
    glm::vec4 cameraPosR;
    glm::vec4 materialFlags;    // screen-space subsurface, extras, time, clustered lamps
    glm::vec4 decalGrid;
    glm::vec4 gradeWB;          // white balance, w the world's exposure
    glm::vec4 grade;            // saturation, contrast, vignette, filmic
    glm::vec4 clouds0;
    glm::vec4 clouds1;
    glm::vec4 clouds2;
    glm::vec4 ocean0;
    glm::vec4 ocean1;
    glm::vec4 wind0;
    glm::vec4 wind1;
    glm::vec4 clouds3;
    glm::vec4 clouds4;
    glm::vec4 clouds5;          // w the lit pixels' lamp flags: 1 every lamp is plain, 2 every pixel walks every lamp
    glm::vec4 ddgiCasc[12];
    glm::vec4 clipPlane;        // the surfaces keep the side where dot(world, clipPlane) >= 0: the mirror view's plane, else (0, 0, 0, 1)
    glm::vec4 mirrorShown;      // x: 1 while the mirror image holds this frame's mirror view, which mirror surfaces show
    glm::mat4 invViewProjJR;    // the right eye's: inverse of viewProjR, its unjittered matrix and last frame's
    glm::mat4 curViewProjR;     // (one view: the same as invViewProjJ, curViewProj, prevViewProj)
    glm::mat4 prevViewProjR;
};

static_assert(sizeof(FrameBlock) == 1856, "the Frame block is 1,856 bytes");
static_assert(offsetof(FrameBlock, params) == 736, "params sits at byte 736");
static_assert(offsetof(FrameBlock, viewProjR) == 1072, "the right eye's block starts at byte 1072");
static_assert(offsetof(FrameBlock, ddgiCasc) == 1440, "the GI cascades sit at byte 1440");

} // namespace kx::vk
