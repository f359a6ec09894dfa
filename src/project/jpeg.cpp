/*
 * Reads JPEG dimensions and decodes pixels through TurboJPEG, with a fresh decompressor handle per
 * call. Header reading and decoding share one header step, so both reject the same lengths and
 * dimensions. Decoding then runs the caller's check and the pixel limit before it allocates the
 * output. Library failures come back as the decoder's own text.
 */
#include "project/jpeg.hpp"

#include <turbojpeg.h>

#include <limits>
#include <memory>
#include <string>

namespace vtr::jpeg {

namespace {

struct HandleDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleDeleter>;

// A null handle asks for the library's global error, the only one there is when creating a handle
// failed. The text is copied, so it outlives the handle.
std::string decoder_text(tjhandle handle) {
    const char* text = tjGetErrorStr2(handle);
    return text != nullptr && *text != '\0' ? std::string(text) : std::string("JPEG kan niet worden gelezen");
}

// The library takes the length as an unsigned long and reads nothing
// beyond it.
Result<Header> header_of(tjhandle handle, std::span<const std::uint8_t> bytes) {
    // Also covers the same narrowing cast in decode_rgba8, which runs only after this check.
    if (bytes.size() > std::numeric_limits<unsigned long>::max()) return Err("JPEG is te groot");
    int width = 0, height = 0, subsampling = 0, colour_space = 0;
    if (tjDecompressHeader3(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), &width, &height,
                            &subsampling, &colour_space) != 0) {
        return Err(decoder_text(handle));
    }
    if (width <= 0 || height <= 0) return Err("JPEG heeft geen afmetingen");
    Header header;
    header.width = static_cast<std::uint32_t>(width);
    header.height = static_cast<std::uint32_t>(height);
    // Describes the file, not the output: YCCK gives 4 and YCbCr 3.
    header.channels = colour_space == TJCS_GRAY ? 1 : colour_space == TJCS_CMYK || colour_space == TJCS_YCCK ? 4 : 3;
    return header;
}

}  // namespace

bool looks_like_jpeg(std::span<const std::uint8_t> bytes) {
    // The size test must come first, as it guards the indexing.
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

Result<Header> read_header(std::span<const std::uint8_t> bytes) {
    const Handle handle(tjInitDecompress());
    if (!handle) return Err(decoder_text(nullptr));
    return header_of(handle.get(), bytes);
}

Result<Image> decode_rgba8(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels,
                           const std::function<Status(const Header&)>& check_header) {
    const Handle handle(tjInitDecompress());
    if (!handle) return Err(decoder_text(nullptr));

    // Header first: the limits apply before any pixel is decoded.
    Result<Header> header = header_of(handle.get(), bytes);
    if (!header) return header.failure();
    // Runs before the pixel limit, so the caller's message wins when both would refuse.
    if (check_header) {
        if (Status st = check_header(*header); !st) return st.failure();
    }
    // Widened first, so the product of two 32-bit values cannot overflow.
    if (std::uint64_t{header->width} * header->height > max_pixels) return Err("JPEG is te groot");

    Image image;
    image.width = header->width;
    image.height = header->height;
    image.rgba.assign(std::size_t{image.width} * image.height * 4, 0);
    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS | TJFLAG_ACCURATEDCT;
    // Pitch 0 means tightly packed rows, 12 bytes for 3 pixels, matching the buffer's size.
    if (tjDecompress2(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()), image.rgba.data(),
                      static_cast<int>(image.width), 0, static_cast<int>(image.height), TJPF_RGBA, flags) != 0) {
        return Err(decoder_text(handle.get()));
    }
    return image;
}

}  // namespace vtr::jpeg
