// PNG and JPEG: header reading and decoding through the project's codecs,
// with the texture limits the readers use, and the equipment texture decoder.
#include "character/equipment.hpp"
#include "project/jpeg.hpp"
#include "project/png.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    const std::span<const std::uint8_t> bytes(data, size);
    const auto small = [](std::uint32_t w, std::uint32_t h) -> Status {
        if (w == 0 || h == 0 || w > 2048 || h > 2048) return Err("te groot");
        return {};
    };
    (void)png::read_header(bytes, std::size_t{80} << 20);
    (void)png::decode_rgba8(bytes, std::size_t{80} << 20, [&](const png::Header& h) { return small(h.width, h.height); });
    (void)equipment::decode_png(bytes);
    (void)jpeg::read_header(bytes);
    (void)jpeg::decode_rgba8(bytes, std::uint64_t{2048} * 2048, [&](const jpeg::Header& h) { return small(h.width, h.height); });
    return 0;
}
