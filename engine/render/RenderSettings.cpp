#include "render/RenderSettings.h"

#include "render/RenderFlags.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kx {

namespace {

struct QualityRow {
    bool ssao, ssr, volumetrics, motion_blur, dof, shadows, vrs, contact_shadows, gi;
    int32_t shadow_resolution;
    float shadow_distance;
    float render_scale;
};

constexpr QualityRow kQualityRows[4] = {
    {false, false, false, false, false, false, false, false, false, 1024, 60.0f, 0.67f},
    {true, false, true, false, true, true, true, false, false, 1536, 90.0f, 0.85f},
    {true, true, true, true, true, true, true, false, false, 2048, 120.0f, 1.0f},
    {true, true, true, true, true, true, true, true, true, 2048, 200.0f, 1.0f},
};

constexpr const char* kQualityNames[4] = {"low", "medium", "high", "ultra"};

struct UpscaleMode {
    const char* name;
    float scale;
};

constexpr UpscaleMode kUpscaleModes[6] = {
    {"native", 1.0f},
    {"quality", 0.6666667f},
    {"balanced", 0.58823526f},
    {"performance", 0.5f},
    {"ultra_performance", 0.33333334f},
    {"custom", 1.0f},
};

bool Matches(const RenderSettings& s, const QualityRow& r) {
    return s.ssao == r.ssao && s.ssr == r.ssr && s.volumetrics == r.volumetrics &&
           s.motion_blur == r.motion_blur && s.dof == r.dof && s.shadows == r.shadows && s.vrs == r.vrs &&
           s.contact_shadows == r.contact_shadows && s.gi == r.gi && s.shadow_resolution == r.shadow_resolution &&
           s.shadow_distance == r.shadow_distance && std::fabs(s.render_scale - r.render_scale) < 0.005f &&
           s.aa == 2 && s.bloom && s.sun_shadows;
}

std::string Lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool Contains(const std::string& text, const char* word) {
    return text.find(word) != std::string::npos;
}

bool ContainsAny(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (Contains(text, w)) return true;
    return false;
}

// The word standing alone: not next to another letter or digit.
bool ContainsWord(const std::string& text, const std::string& word) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool left = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        const size_t end = at + word.size();
        const bool right = end >= text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        if (left && right) return true;
    }
    return false;
}

} // namespace

int QualityForGpu(const std::string& renderer_text, const std::string& vendor_text) {
    const std::string r = Lower(renderer_text), v = Lower(vendor_text);
    if (ContainsAny(r, {"llvmpipe", "softpipe", "swrast", "basic render", "gdi generic"})) return 0;
    if (ContainsAny(r, {"adreno", "mali", "immortalis", "powervr", "xclipse", "apple"})) return 0;
    if (Contains(r, "intel") || Contains(v, "intel")) {
        if (!Contains(r, "arc")) return 0;
        return ContainsAny(r, {" a3", " a5", " a7", " b5", " b7"}) ? 2 : 1;
    }
    if (Contains(r, "amd") || Contains(r, "radeon") || Contains(v, "amd") || ContainsWord(v, "ati")) {
        if (ContainsAny(r, {"680m", "760m", "780m", "880m", "890m", "8050s", "8060s"})) return 1;
        if (ContainsAny(r, {"vega", "radeon(tm) graphics", "radeon graphics"})) return 0;
        return 2;
    }
    if (ContainsAny(r, {"geforce mx", " mx1", " mx2", " mx3", " mx4", " mx5"})) return 1;
    return 2;
}

bool UseLeanShading(const std::string& renderer_text, const std::string& vendor_text) {
    if (const char* lean = std::getenv("KX_LEAN")) return std::strcmp(lean, "0") != 0;
    return QualityForGpu(renderer_text, vendor_text) == 0;
}

// "texture_streaming" starts on only when KX_TEXTURE_STREAMING is set and does not begin with 0.
RenderSettings::RenderSettings() : texture_streaming(TextureStreamingFromEnvironment()) {}

void RenderSettings::ApplyQuality(int tier) {
    if (tier < 0 || tier > 3) return;
    const QualityRow& r = kQualityRows[tier];
    ssao = r.ssao;
    ssr = r.ssr;
    volumetrics = r.volumetrics;
    motion_blur = r.motion_blur;
    dof = r.dof;
    shadows = r.shadows;
    vrs = r.vrs;
    contact_shadows = r.contact_shadows;
    gi = r.gi;
    shadow_resolution = r.shadow_resolution;
    shadow_distance = r.shadow_distance;
    render_scale = r.render_scale;
    aa = 2;
    bloom = true;
    sun_shadows = true;
}

int RenderSettings::Quality() const {
    for (int tier = 0; tier < 4; ++tier)
        if (Matches(*this, kQualityRows[tier])) return tier;
    return kQualityCustom;
}

const char* QualityName(int tier) {
    return tier >= 0 && tier < 4 ? kQualityNames[tier] : "custom";
}

bool ParseQuality(const std::string& text, int& tier) {
    const std::string lower = Lower(text);
    for (int i = 0; i < 4; ++i) {
        if (lower == kQualityNames[i]) {
            tier = i;
            return true;
        }
    }
    return false;
}

const char* UpscaleModeName(int mode) {
    return mode >= 0 && mode < 6 ? kUpscaleModes[mode].name : kUpscaleModes[5].name;
}

bool ParseUpscaleMode(const std::string& text, int& mode) {
    for (int i = 0; i < 5; ++i) {
        if (text == kUpscaleModes[i].name) {
            mode = i;
            return true;
        }
    }
    return false;
}

float UpscaleModeScale(int mode) {
    return mode >= 0 && mode < 6 ? kUpscaleModes[mode].scale : 1.0f;
}

int UpscaleModeFor(float scale) {
    for (int i = 0; i < 5; ++i)
        if (std::fabs(scale - kUpscaleModes[i].scale) < 0.005f) return i;
    return 5;
}

const char* UpscalerName(int kind) {
    switch (kind) {
    case 1: return "fsr";
    case 2: return "xess";
    case 3: return "dlss";
    default: return "taa";
    }
}

bool ParseUpscaler(const std::string& text, int& kind) {
    if (text == "taa") kind = 0;
    else if (text == "fsr" || text == "fsr3") kind = 1;
    else if (text == "xess") kind = 2;
    else if (text == "dlss") kind = 3;
    else return false;
    return true;
}

float MinRenderScale(int upscaler) { return upscaler == 0 ? 0.5f : 0.33333334f; }

} // namespace kx
