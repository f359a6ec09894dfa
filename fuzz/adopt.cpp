// The companion files of a model picked for adoption: the first byte chooses
// OBJ, glTF or GLB; the rest up to its first NUL byte is the model, after it
// the MTL file "m.mtl" an OBJ may name.
#include "app/adopt.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    if (size == 0) return 0;
    static const char* const kNames[] = {"model.obj", "model.gltf", "model.glb"};
    const char* name = kNames[data[0] % 3];
    const std::string_view rest = fuzz::as_text(data + 1, size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view model = rest.substr(0, nul);
    const std::string_view mtl = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    fuzz::write_input("m.mtl", std::span(reinterpret_cast<const std::uint8_t*>(mtl.data()), mtl.size()));
    const std::filesystem::path path =
        fuzz::write_input(name, std::span(reinterpret_cast<const std::uint8_t*>(model.data()), model.size()));
    (void)adopt::sidecars(path);
    return 0;
}
