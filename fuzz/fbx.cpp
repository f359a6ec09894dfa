// FBX, binary and ASCII: the reader as the overview and part importer call
// it, every animation stack baked, then the body loader and the overview.
#include "character/fbx_adapter.hpp"
#include "character/import.hpp"
#include "character/preview.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    const std::span<const std::uint8_t> bytes(data, size);
    fbx::LoadOptions options;
    options.normalize_space = true;
    options.generate_missing_normals = true;
    if (Result<fbx::Scene> scene = fbx::load_memory(bytes, options)) {
        for (std::size_t s = 0; s < scene->anim_stacks.size(); ++s) (void)fbx::bake_anim(*scene, s, fbx::BakeOptions{});
    }
    const std::filesystem::path path = fuzz::write_input("model.fbx", bytes);
    (void)preview::load_body_file(path);
    (void)model_import::import_project_model(fuzz::scratch(), "model.fbx");
    return 0;
}
