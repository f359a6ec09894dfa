// Equipment presets (.vte): decoding, and encoding again what decodes. The
// payload's CRC-32 is repaired first, so mutated payloads reach the JSON and
// asset decoding instead of all stopping at the checksum.
#include <cstring>
#include <vector>

#include "character/equipment.hpp"
#include "project/digest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vtr;
    constexpr std::size_t kHeader = 20;  // magic, version, JSON length, then the CRC at byte 16
    std::vector<std::uint8_t> bytes(data, data + size);
    if (bytes.size() >= kHeader) {
        const std::uint32_t crc = digest::crc32(std::span(bytes).subspan(kHeader));
        for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    }
    Result<equipment::Preset> preset = equipment::Preset::decode(bytes);
    if (preset) (void)preset->encode();
    return 0;
}
