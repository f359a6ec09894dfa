// glTF and GLB: the document reader (side files refused), the body loader and
// the import overview on the same bytes.
#include "character/import.hpp"
#include "character/preview.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    const std::span<const std::uint8_t> bytes(data, size);
    const std::filesystem::path path = fuzz::write_input("model.glb", bytes);
    const preview::GltfSideFileReader refuse = [](const std::string&) -> Result<std::vector<std::uint8_t>> {
        return Err("geen bijbestanden");
    };
    (void)preview::gltf_import_bytes(bytes, path, refuse);
    (void)preview::load_gltf_file(path);
    (void)model_import::import_project_model(fuzz::scratch(), "model.glb");
    return 0;
}
