// OBJ with its MTL: the text before the first NUL byte is the OBJ, the rest
// the file "m.mtl" it may name. Read by the OBJ reader, the static body
// loader (through the rigid-part importer) and the import overview.
#include <cstring>

#include "character/import.hpp"
#include "character/obj_reader.hpp"
#include "character/preview.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    const std::string_view all = fuzz::as_text(data, size);
    const std::size_t split = std::min(all.find('\0'), all.size());
    const std::string_view obj_text = all.substr(0, split);
    const std::string_view mtl_text = split < all.size() ? all.substr(split + 1) : std::string_view();
    fuzz::write_input("m.mtl", std::span(data + std::min(split + 1, size), mtl_text.size()));
    const std::filesystem::path path = fuzz::write_input("model.obj", std::span(data, obj_text.size()));

    (void)obj::read_obj(obj_text, [&](const std::string&) { return obj::read_mtl(mtl_text); });
    (void)preview::load_body_file(path);
    (void)model_import::import_project_model(fuzz::scratch(), "model.obj");
    return 0;
}
