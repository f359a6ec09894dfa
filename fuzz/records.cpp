// The run records read back from a finished run: render.json and
// complete.json, parsed and validated; the first byte chooses the record.
#include "common.hpp"
#include "exportset/export_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr::export_set;
    if (size == 0) return 0;
    const std::string_view text = vtr::fuzz::as_text(data + 1, size - 1);
    if (data[0] & 1) {
        if (auto render = RenderManifest::parse(text)) (void)validate_render(*render);
    } else {
        if (auto complete = CompleteManifest::parse(text)) (void)validate_complete(*complete);
    }
    return 0;
}
