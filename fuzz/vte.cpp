// Equipment presets (.vte): decoding, and encoding again what decodes.
#include "character/equipment.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    Result<equipment::Preset> preset = equipment::Preset::decode(std::span(data, size));
    if (preset) (void)preset->encode();
    return 0;
}
