// The user's settings.json, read for the interface language.
#include "app/i18n.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    fuzz::write_input("settings.json", std::span(data, size));
    (void)i18n::load_language(fuzz::scratch());
    return 0;
}
