// The export-set descriptor (.vtda): parsing, validation, and writing again
// what parses.
#include "common.hpp"
#include "exportset/atlas.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    Result<atlas::Vtda, json::ReadError> vtda = atlas::Vtda::parse(fuzz::as_text(data, size));
    if (!vtda) return 0;
    // A sex that is no stored name fails validation before the file name counts.
    const std::optional<Sex> sex = sex_from_name(vtda->sex);
    (void)atlas::validate_vtda(*vtda, sex ? atlas::vtda_name(*sex, vtda->settype) : std::string());
    (void)vtda->write_pretty();
    return 0;
}
