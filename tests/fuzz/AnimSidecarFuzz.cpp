// libFuzzer target: any bytes as the edited-clip file beside a model, read, applied to a small
// scene, turned back into editable clips and written again. Every input must end in applied
// clips or one clear message, never a crash.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "scene/AnimSidecar.h"
#include "scene/Scene.h"

namespace {

std::filesystem::path FuzzFolder() {
    static const std::filesystem::path folder = [] {
        auto p = std::filesystem::temp_directory_path() / ("kx_sidecar_fuzz_" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return folder;
}

// "Lift" and its child "Arm", the names a written sidecar's tracks use.
void MakeScene(kx::Scene& scene) {
    const entt::entity lift = scene.CreateEntity("Lift");
    const entt::entity arm = scene.CreateEntity("Arm");
    scene.registry.emplace<kx::Parent>(arm, kx::Parent{lift});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path folder = FuzzFolder();
    const std::string model = (folder / "lift.glb").string();
    std::ofstream(folder / "lift.anims.json", std::ios::binary).write(reinterpret_cast<const char*>(data), size);
    kx::AnimSidecar sidecar;
    std::string error;
    if (kx::ReadAnimSidecar(kx::AnimSidecarPath(model), sidecar, &error)) {
        kx::WriteAnimSidecar((folder / "again.anims.json").string(), sidecar, &error);
        kx::AnimSidecar again;
        kx::ReadAnimSidecar((folder / "again.anims.json").string(), again, &error);
    }
    kx::Scene scene;
    MakeScene(scene);
    kx::ApplyAnimSidecar(scene, model, 0, [&scene](std::string_view name) { return scene.FindEntity(name); });
    for (const kx::Clip& clip : scene.clips) kx::EditClipFromScene(clip, scene);
    return 0;
}
