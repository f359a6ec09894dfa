// The project file: parsing, the shape check and writing again what parses.
#include "common.hpp"
#include "project/project.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    auto parsed = parse_manifest(fuzz::as_text(data, size));
    if (parsed) {
        (void)validate_shape(*parsed);
        (void)manifest_text(*parsed);
    }
    return 0;
}
