// Translating a finished Dutch text to English through the catalogue's
// templates, and splitting a text into a template's parts.
#include "app/i18n.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    const std::string_view text = fuzz::as_text(data, size);
    (void)i18n::translate(text, 0);
    (void)i18n::split_template(text);
    return 0;
}
