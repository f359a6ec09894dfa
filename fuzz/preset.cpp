// Reading a project's stored preset entry: a legacy equipment file (first
// byte even) or a .vte preset (odd), both through the budgeted reader, and
// the legacy text on its own.
#include "app/session.hpp"
#include "common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const char* entry = (data[0] & 1) ? "presets/helm.vte" : "presets/helm.json";
    std::error_code ignored;
    std::filesystem::create_directories(fuzz::scratch() / "presets", ignored);
    fuzz::write_input(entry, bytes);
    std::uint64_t budget = std::uint64_t{64} << 20;
    (void)session::read_equipment_with_budget(fuzz::scratch(), entry, budget);
    (void)session::parse_equipment_file(fuzz::as_text(bytes.data(), bytes.size()));
    return 0;
}
