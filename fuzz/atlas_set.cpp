// An export set on disk: the four atlas PNGs come from the input (each after
// a 32-bit little-endian length), the descriptor is a valid one whose
// recorded digests are repaired to the atlases' own, so that opening passes
// the checksums and loading reaches the PNG and depth decoders.
#include "common.hpp"
#include "exportset/atlas.hpp"
#include "support/vtda_fixture.hpp"
#include "project/digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    namespace fs = std::filesystem;
    const fs::path set = fuzz::scratch() / "male-body-atlas";
    std::error_code ignored;
    fs::remove_all(set, ignored);
    fs::create_directories(set);

    static const atlas::Vtda base = test::valid_vtda();
    atlas::Vtda vtda = base;
    std::span<const std::uint8_t> rest(data, size);
    for (const char* kind : {"diffuse", "normal", "depth", "specular"}) {
        std::size_t length = 0;
        if (rest.size() >= 4) {
            length = std::size_t{rest[0]} | std::size_t{rest[1]} << 8 | std::size_t{rest[2]} << 16 |
                     std::size_t{rest[3]} << 24;
            rest = rest.subspan(4);
        }
        const std::span<const std::uint8_t> part = rest.first(std::min(length, rest.size()));
        rest = rest.subspan(part.size());
        atlas::VtdaMap& map = vtda.maps.at(kind);
        map.sha256 = digest::sha256_hex(part);
        fuzz::write_input((fs::path("male-body-atlas") / map.file).string(), part);
    }
    const std::string text = vtda.write_pretty();
    fuzz::write_input("male-body-atlas/male-body-atlas.vtda",
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));

    auto opened = atlas::AtlasSet::open_run(set);
    if (!opened) return 0;
    auto loaded = opened->load();
    if (!loaded) return 0;
    (void)loaded->cell("clip000-walk", 0, -60, 0, atlas::MapKind::Depth);
    (void)loaded->depth_display_cell("clip001-idle", 0, 60, 330);
    return 0;
}
