// Bounded, confined reads and map decoding: the base layer under every reader
// of export sets and run folders.

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <functional>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "exportset/export_set.hpp"
#include "project/files.hpp"
#include "project/os_error.hpp"
#include "project/png.hpp"

namespace vtr::export_set {

namespace fs = std::filesystem;

namespace {

// Floor for small images: it decides the limit for anything that decodes to less than 32 MiB.
constexpr std::uint64_t kMinDecoderMemory = 64ull * 1024 * 1024;

// Gray plus alpha or RGB plus alpha; in both layouts alpha is the last channel, which the pixel
// loops rely on.
std::size_t depth_channels(const DepthFormat& format) { return format.encoding == DepthEncoding::Gray ? 2 : 4; }

// The decoder limit for an image of `decoded` bytes: twice that, at least 64 MiB.
std::size_t decoder_memory(std::uint64_t decoded) {
    // For example, 4096x4096 at four bytes per pixel is 64 MiB and gets 128 MiB, while 2048x2048
    // is 16 MiB and gets the 64 MiB floor.
    return static_cast<std::size_t>(std::max(2 * decoded, kMinDecoderMemory));
}

// Refuses a zero side; `max_side` itself is still allowed. It judges the expected sides, and
// open_sized then holds the PNG's header to them, so the file's own size is bounded as well.
ExportResult<void> check_sides(std::uint32_t width, std::uint32_t height, std::uint32_t max_side) {
    if (width < 1 || width > max_side || height < 1 || height > max_side)
        return fail(ExportErrorKind::Limit, "PNG-afmetingen buiten limiet");
    return {};
}

// Where a map's PNG is read from: its bytes, or a source that hands them
// over while the PNG is being written.
using PngInput = std::variant<std::span<const std::uint8_t>, const png::ByteSource*>;

// Opens the PNG and checks its stored size against the expected one.
ExportResult<png::RawDecoder> open_sized(PngInput input, std::size_t memory_limit, std::uint32_t width,
                                         std::uint32_t height) {
    // get_if gives a pointer to the stored alternative, itself a pointer, hence the double
    // dereference below. It is null when the input is a byte span.
    const png::ByteSource* const* source = std::get_if<const png::ByteSource*>(&input);
    Result<png::RawDecoder> decoder =
        source ? png::RawDecoder::open(**source, memory_limit)
               : png::RawDecoder::open(std::get<std::span<const std::uint8_t>>(input), memory_limit);
    if (!decoder) return fail(ExportErrorKind::Invalid, fmt::format("PNG header: {}", decoder.error()));
    // The mismatch is caught on the header, before any pixel is decoded. Everything after this may
    // compute buffer sizes from the caller's width and height.
    const png::Header& header = decoder->header();
    if (header.width != width || header.height != height) {
        return fail(ExportErrorKind::Invalid, fmt::format("PNG-afmetingen {}x{} wijken af van target {}x{}",
                                                          header.width, header.height, width, height));
    }
    return std::move(*decoder);
}

// Decodes the only frame into a zeroed buffer of the decoder's output size.
ExportResult<std::vector<std::uint8_t>> decode_frame(png::RawDecoder& decoder) {
    // No size means nothing can be allocated for the frame, so this refusal has to come before the
    // vector is made.
    const std::optional<std::size_t> size = decoder.raw_size();
    if (!size) return fail(ExportErrorKind::Invalid, "PNG buffergrootte onbekend of te groot");
    std::vector<std::uint8_t> out(*size, 0);
    if (Status st = decoder.decode(out); !st)
        return fail(ExportErrorKind::Invalid, fmt::format("PNG data: {}", st.error()));
    return out;
}

// A specular map carries one value repeated in R, G and B: 40,40,40 passes and 40,40,41 is
// refused. Alpha is not looked at. Works on a whole image or on one row, as long as the span
// starts at a pixel boundary.
ExportResult<void> validate_specular_channels(std::span<const std::uint8_t> rgba) {
    for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        if (rgba[i] != rgba[i + 1] || rgba[i + 1] != rgba[i + 2])
            return fail(ExportErrorKind::Invalid, "specular RGB-kanalen zijn niet gelijk");
    }
    return {};
}

// Every pixel must either be fully zero or decode to a vector of roughly unit length. Like the
// specular check, it takes whole images and single rows alike, because no pixel depends on
// another.
ExportResult<void> validate_normals(std::span<const std::uint8_t> rgba) {
    for (std::size_t i = 0; i + 4 <= rgba.size(); i += 4) {
        const std::uint8_t r = rgba[i], g = rgba[i + 1], b = rgba[i + 2], a = rgba[i + 3];
        // Zero RGB would decode to (-1, -1, -1), length about 1.73, and fail the length test.
        // Transparent pixels therefore need their own rule and must skip the rest.
        if (a == 0) {
            if (r != 0 || g != 0 || b != 0)
                return fail(ExportErrorKind::Invalid, "transparante normal heeft niet-nul RGB");
            continue;
        }
        // Maps 0..255 to -1..1. The bytes 128,128,255 give about (0.004, 0.004, 1), length about
        // 1, and pass; 255,255,128 gives length about 1.41 and is refused.
        const float x = static_cast<float>(r) / 255.0f * 2.0f - 1.0f;
        const float y = static_cast<float>(g) / 255.0f * 2.0f - 1.0f;
        const float z = static_cast<float>(b) / 255.0f * 2.0f - 1.0f;
        const float length = std::sqrt(x * x + y * y + z * z);
        // The tolerance is needed because 8-bit components seldom give a length of exactly 1. Both
        // bounds are inclusive.
        if (!(length >= 0.85f && length <= 1.15f))
            return fail(ExportErrorKind::Invalid, fmt::format("normal lengte {} buiten tolerantie", length));
    }
    return {};
}

// The reference decoder's rounding: half away from zero, clamped to 0..65535.
std::uint16_t to_u16(double v) {
    // The clamp comes before the cast because converting a double outside the target's range is
    // undefined behaviour.
    const double r = std::round(v);
    return static_cast<std::uint16_t>(r < 0.0 ? 0.0 : (r > 65535.0 ? 65535.0 : r));
}

// The canonical value of every 8-bit sample, so that 8-bit formats need no
// floating point per pixel: value v on the scale 0..count-1 becomes
// round(v / (count - 1) * 65535), the reference decoder's own expression.
template <std::size_t Count>
const std::array<std::uint16_t, Count>& scale_table() {
    // Built once per Count, on first use; the language makes that initialisation thread-safe. With
    // Count 256, v = 128 gives 32896; with Count 766, v = 1 gives 85.67, rounded to 86.
    static const std::array<std::uint16_t, Count> table = [] {
        std::array<std::uint16_t, Count> t{};
        for (std::size_t v = 0; v < Count; ++v)
            t[v] = to_u16(static_cast<double>(v) / static_cast<double>(Count - 1) * 65535.0);
        return t;
    }();
    return table;
}

// Raw depth pixels of one encoding and sample width as canonical pairs, with
// the results of DepthFormat::decode_pixel but without a Result per pixel.
// A rejected pixel is handed to decode_pixel itself, so its message is the
// reference decoder's. `out` holds two values per pixel, or is null when only
// the check is wanted.
template <DepthEncoding Encoding, unsigned Bits>
ExportResult<void> canonical_pixels(std::span<const std::uint8_t> raw, const DepthFormat& format, std::size_t count,
                                    std::uint16_t* out) {
    // The largest sample value: 255 or 65535.
    constexpr std::uint64_t m = (std::uint64_t{1} << Bits) - 1;
    constexpr std::size_t channels = Encoding == DepthEncoding::Gray ? 2 : 4;
    constexpr std::size_t pixel = channels * Bits / 8;
    // The largest depth numerator, which maps to 65535. At 8 bits that is 255 for gray, 765 for
    // bands and 16777215 for packed; it must match how `h` is built below.
    constexpr std::uint64_t scale = Encoding == DepthEncoding::Gray       ? m
                                    : Encoding == DepthEncoding::RgbBands ? 3 * m
                                                                          : (std::uint64_t{1} << (3 * Bits)) - 1;
    const std::uint8_t* bytes = raw.data();
    // `raw` must hold at least `count` whole pixels; the loop does no bounds check of its own.
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes + i * pixel;
        std::uint64_t s[channels];
        // PNG stores 16-bit samples with the high byte first, so the bytes 0x12 0x34 become 0x1234
        // on any host.
        for (std::size_t c = 0; c < channels; ++c)
            s[c] = Bits == 16 ? (std::uint64_t{p[2 * c]} << 8) | p[2 * c + 1] : std::uint64_t{p[c]};
        const std::uint64_t alpha = s[channels - 1];

        // The depth numerator; a band may only start once the one before it is full.
        std::uint64_t h = s[0];
        // Bands fill in the order R, G, B, and the depth is their sum. At 8 bits, 255,255,10 gives
        // 520 of 765, canonical 44547. 200,10,0 is refused because G starts while R is not full.
        // This rule leaves exactly one valid triple for each sum.
        if constexpr (Encoding == DepthEncoding::RgbBands) {
            // error() is taken from decode_pixel without testing its result, so this condition
            // must refuse only pixels that decode_pixel refuses too.
            if ((s[1] != 0 && s[0] != m) || (s[2] != 0 && s[1] != m))
                return fail(ExportErrorKind::Invalid, format.decode_pixel({p, pixel}).error());
            h = s[0] + s[1] + s[2];
        } else if constexpr (Encoding == DepthEncoding::RgbPacked) {
            // R is the most significant part: the 8-bit samples 1,2,3 give 66051. At 16 bits the
            // number takes 48 bits, which still fits the 64-bit type.
            h = (((s[0] << Bits) + s[1]) << Bits) + s[2];
        }

        // Transparent pixels hold nothing but zeros.
        if (alpha == 0) {
            // The bound leaves out the alpha channel itself. This runs before the test for a null
            // `out`, so a check-only call applies it as well.
            for (std::size_t c = 0; c + 1 < channels; ++c)
                if (s[c] != 0) return fail(ExportErrorKind::Invalid, "transparante depth heeft niet-nul gray");
        }

        // Sixteen-bit gray depth and alpha are already on the canonical scale:
        // v / 65535 * 65535 rounds back to v.
        if (out == nullptr) continue;
        // Gray needs a table of 256 entries and bands one of 766. Packed 8-bit depth would need
        // 2^24, so it goes to the computed branch instead.
        if constexpr (Bits == 8 && Encoding != DepthEncoding::RgbPacked) {
            out[2 * i] = scale_table<scale + 1>()[h];
        } else if constexpr (Bits == 16 && Encoding == DepthEncoding::Gray) {
            out[2 * i] = static_cast<std::uint16_t>(h);
        } else {
            // Reached by packed depth and by 16-bit bands. The numerator has at most 48 bits,
            // which a double holds exactly, so only the division and the multiplication round.
            out[2 * i] = to_u16(static_cast<double>(h) / static_cast<double>(scale) * 65535.0);
        }
        // Alpha is scaled from its own sample width whatever the depth encoding: 8-bit 255 becomes
        // 65535 and 128 becomes 32896.
        out[2 * i + 1] = Bits == 8 ? scale_table<256>()[alpha] : static_cast<std::uint16_t>(alpha);
    }
    return {};
}

// canonical_pixels of the format's encoding and sample width.
ExportResult<void> canonical_pixels(std::span<const std::uint8_t> raw, const DepthFormat& format, std::uint16_t* out) {
    // Anything but 16 is handled as 8-bit below, so the format must already hold one of these two
    // widths.
    assert((format.bits == 8 || format.bits == 16) && "a DepthFormat holds 8 or 16 bits");
    // The division rounds down, so bytes after the last whole pixel would go unread. The decoding
    // paths pass whole rows or a buffer cut to its exact size.
    const std::size_t count = raw.size() / format.bytes_per_pixel();
    const bool wide = format.bits == 16;
    // Turns the runtime format into template arguments, so the pixel loop has no branch on the
    // format. A new encoding needs a case here and its own `scale` and `h` in the template;
    // without a case, control falls through to the success return with nothing checked or written.
    switch (format.encoding) {
    case DepthEncoding::Gray:
        return wide ? canonical_pixels<DepthEncoding::Gray, 16>(raw, format, count, out)
                    : canonical_pixels<DepthEncoding::Gray, 8>(raw, format, count, out);
    case DepthEncoding::RgbBands:
        return wide ? canonical_pixels<DepthEncoding::RgbBands, 16>(raw, format, count, out)
                    : canonical_pixels<DepthEncoding::RgbBands, 8>(raw, format, count, out);
    case DepthEncoding::RgbPacked:
        return wide ? canonical_pixels<DepthEncoding::RgbPacked, 16>(raw, format, count, out)
                    : canonical_pixels<DepthEncoding::RgbPacked, 8>(raw, format, count, out);
    }
    return {};
}

// A decoder over a depth map of the given sides whose stored layout is the
// format's own: no conversion happens when it is read.
// Within `memory_limit` when given, else the limit of the depth's own size.
ExportResult<png::RawDecoder> open_depth(PngInput png, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t max_side, const DepthFormat& format,
                                         std::optional<std::size_t> memory_limit = std::nullopt) {
    // Comes first, so that the size below and the memory limit derived from it rest on bounded
    // sides.
    if (ExportResult<void> sides = check_sides(width, height, max_side); !sides) return sides.failure();
    const std::uint64_t expected = std::uint64_t{width} * height * format.bytes_per_pixel();
    ExportResult<png::RawDecoder> decoder =
        open_sized(png, memory_limit.value_or(decoder_memory(expected)), width, height);
    if (!decoder) return decoder;
    const png::Header& header = decoder->header();
    // Bands and packed depth are both stored as RGBA, so the header cannot tell them apart. Only
    // the band rule in canonical_pixels looks at the difference.
    const png::ColourType wanted = format.encoding == DepthEncoding::Gray ? png::ColourType::GrayAlpha
                                                                          : png::ColourType::Rgba;
    if (header.colour_type != wanted || header.bit_depth != format.bits) {
        return fail(ExportErrorKind::Invalid,
                    fmt::format("depth-map moet {} {}-bit zijn", depth_encoding_name(format.encoding), format.bits));
    }
    return decoder;
}

// The depth decoder behind decode_depth_native and decode_map_sized: the raw
// bytes, and their canonical pairs when `canonical` is given (they are
// computed as the content check anyway).
ExportResult<std::vector<std::uint8_t>> decode_depth(std::span<const std::uint8_t> png, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t max_side,
                                                     const DepthFormat& format,
                                                     std::vector<std::uint16_t>* canonical) {
    // Computed before the sides are checked, but used only after open_depth has accepted them.
    const std::uint64_t expected = std::uint64_t{width} * height * format.bytes_per_pixel();
    ExportResult<png::RawDecoder> decoder = open_depth(png, width, height, max_side, format);
    if (!decoder) return decoder.failure();

    ExportResult<std::vector<std::uint8_t>> raw = decode_frame(*decoder);
    if (!raw) return raw;
    // The rows must add up to exactly the expected size, while the decoder's buffer may be larger.
    if (std::uint64_t{decoder->row_bytes()} * height != expected || raw->size() < expected)
        return fail(ExportErrorKind::Invalid, "depth buffergrootte klopt niet");
    // Cuts off any surplus, so that the pixel count taken from the buffer's size equals width
    // times height.
    raw->resize(static_cast<std::size_t>(expected));

    // The pairs are the content check; they are only kept when asked for.
    if (!canonical) {
        // A null output runs the same pixel rules without allocating the pairs.
        if (ExportResult<void> checked = canonical_pixels(*raw, format, nullptr); !checked) return checked.failure();
        return raw;
    }
    // The caller's vector is assigned only after every pixel has passed; on failure it keeps what
    // it held.
    ExportResult<std::vector<std::uint16_t>> pairs = canonical_depth(*raw, format);
    if (!pairs) return pairs.failure();
    *canonical = std::move(*pairs);
    return raw;
}

// Adding 32767, half of 65535 rounded down, makes the division round to nearest: 128 becomes 0,
// 129 becomes 1, and 65535 becomes 255. The largest intermediate value is about 16.7 million, well
// within 32 bits.
std::uint8_t to_8bit(std::uint32_t v16) { return static_cast<std::uint8_t>((v16 * 255 + 32767) / 65535); }

// Decodes the image a row at a time, each row checked by `check`; the
// decoder's failure becomes "PNG data: {}".
ExportResult<void> check_rows(png::RawDecoder& decoder,
                              const std::function<ExportResult<void>(std::span<const std::uint8_t>)>& check) {
    // The size is only tested, not allocated. This keeps the row path refusing the same images as
    // decode_frame, with the same message.
    if (!decoder.raw_size()) return fail(ExportErrorKind::Invalid, "PNG buffergrootte onbekend of te groot");
    // The row callback can only return a Status, so the check's own error, with its kind and
    // message, is carried out through this variable.
    std::optional<ExportError> refused;
    const Status decoded = decoder.decode_rows([&](std::span<const std::uint8_t> row) -> Status {
        ExportResult<void> ok = check(row);
        if (ok) return {};
        refused = std::move(ok).error();
        return Err(std::string());
    });
    // Must be tested before `decoded`: a refused row also makes the callback fail, and the check's
    // error would otherwise be replaced by a general "PNG data" one.
    if (refused) return Err(std::move(*refused));
    if (!decoded) return fail(ExportErrorKind::Invalid, fmt::format("PNG data: {}", decoded.error()));
    return {};
}

// decode_depth's checks, row by row.
ExportResult<void> check_depth_rows(PngInput png, std::uint32_t width, std::uint32_t height, std::uint32_t max_side,
                                    const DepthFormat& format, std::optional<std::size_t> memory_limit = std::nullopt) {
    const std::uint64_t expected = std::uint64_t{width} * height * format.bytes_per_pixel();
    ExportResult<png::RawDecoder> decoder = open_depth(png, width, height, max_side, format, memory_limit);
    if (!decoder) return decoder.failure();
    // With the row size confirmed, each row holds exactly `width` pixels and none is split across
    // two rows. That is what lets canonical_pixels judge the rows one by one.
    if (std::uint64_t{decoder->row_bytes()} * height != expected)
        return fail(ExportErrorKind::Invalid, "depth buffergrootte klopt niet");
    return check_rows(*decoder, [&](std::span<const std::uint8_t> row) {
        return canonical_pixels(row, format, nullptr);
    });
}

}  // namespace

// Reads the file through files::read_bounded and turns its faults into export errors: too large
// becomes Limit, everything else Io.
ExportResult<std::vector<std::uint8_t>> read_bounded_file(const fs::path& path, std::uint64_t limit) {
    // Links are followed here and no root is checked; refusing symlinks and paths outside the run
    // folder is the work of verify_regular_file.
    Result<std::vector<std::uint8_t>, files::BoundedError> bytes = files::read_bounded(path, limit, files::Links::Follow);
    if (bytes) return std::move(*bytes);
    files::BoundedError& error = bytes.error();
    switch (error.fault) {
    case files::BoundedFault::Missing:
    case files::BoundedFault::Os: return fail(ExportErrorKind::Io, std::move(error.os_text));
    case files::BoundedFault::NotRegular:
        return fail(ExportErrorKind::Io, fmt::format("geen regulier bestand: {}", files::display(path)));
    case files::BoundedFault::TooLarge:
        return fail(ExportErrorKind::Limit, fmt::format("{} groter dan {} bytes", files::display(path), limit));
    }
    // Every listed fault returns above; this covers a value outside the list.
    return fail(ExportErrorKind::Io, std::move(error.os_text));
}

// Two steps: the last path component must itself be a regular file, and the fully resolved path
// must lie below the resolved root.
ExportResult<void> verify_regular_file(const fs::path& path, const fs::path& root) {
    std::error_code ec;
    // symlink_status describes the link itself; plain status would follow it and report the
    // target, and the symlink test below would never match.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec) return fail(ExportErrorKind::Io, os_error_text(ec.value()));
    // Tested before the regular-file check so that a link is reported as UnsafePath and not as an
    // ordinary Io error.
    if (fs::is_symlink(status))
        return fail(ExportErrorKind::UnsafePath, fmt::format("symlink geweigerd: {}", files::display(path)));
    if (!fs::is_regular_file(status))
        return fail(ExportErrorKind::Io, fmt::format("geen regulier bestand: {}", files::display(path)));

    // canonical resolves links and dot-dot parts anywhere in the path, which catches a linked
    // folder halfway that the test above cannot see. The root is resolved too, because it may
    // itself be reached through a link and would then never match the resolved path.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return fail(ExportErrorKind::Io, os_error_text(ec.value()));
    const fs::path canonical_path = fs::canonical(path, ec);
    if (ec) return fail(ExportErrorKind::Io, os_error_text(ec.value()));
    if (!files::is_below(canonical_root, canonical_path))
        return fail(ExportErrorKind::UnsafePath, fmt::format("pad verlaat runmap: {}", files::display(path)));
    return {};
}

// Decodes one map to memory and applies the content rule of its kind. Depth comes back as
// canonical 16-bit pairs, every other kind as RGBA8 bytes. `format` matters only for depth.
ExportResult<MapImage> decode_map_sized(std::span<const std::uint8_t> png, std::uint8_t kind, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t max_side, const DepthFormat& format) {
    if (ExportResult<void> sides = check_sides(width, height, max_side); !sides) return sides.failure();
    // Four bytes per pixel whatever the kind, so a depth map too must first open within the RGBA8
    // limit.
    const std::uint64_t expected = std::uint64_t{width} * height * 4;
    ExportResult<png::RawDecoder> decoder = open_sized(png, decoder_memory(expected), width, height);
    if (!decoder) return decoder.failure();

    // For depth the decoder above has done its work by passing the size check; decode_depth opens
    // the bytes again with the limit and layout of the depth format.
    if (kind == kDepth) {
        Depth16Image image{width, height, {}};
        // The canonical pairs go straight into the image; the raw bytes are needed only for the
        // error test and are then dropped.
        ExportResult<std::vector<std::uint8_t>> raw =
            decode_depth(png, width, height, max_side, format, &image.samples);
        if (!raw) return raw.failure();
        return MapImage(std::move(image));
    }

    const png::Header& header = decoder->header();
    // No conversion is done, so any other stored layout is refused.
    if (header.colour_type != png::ColourType::Rgba || header.bit_depth != 8)
        return fail(ExportErrorKind::Invalid, "RGBA8-map heeft onverwacht kleurtype/bitdiepte");
    ExportResult<std::vector<std::uint8_t>> bytes = decode_frame(*decoder);
    if (!bytes) return bytes.failure();
    // Same rule as in decode_depth: exact row total, possibly larger buffer, then cut to size.
    if (std::uint64_t{decoder->row_bytes()} * height != expected || bytes->size() < expected)
        return fail(ExportErrorKind::Invalid, "PNG buffergrootte klopt niet");
    bytes->resize(static_cast<std::size_t>(expected));

    // A kind other than these two has no rule for its pixel values and passes on its layout alone.
    if (kind == kSpecular) {
        if (ExportResult<void> ok = validate_specular_channels(*bytes); !ok) return ok.failure();
    } else if (kind == kNormal) {
        if (ExportResult<void> ok = validate_normals(*bytes); !ok) return ok.failure();
    }
    return MapImage(Rgba8Image{width, height, std::move(*bytes)});
}

// Returns the samples as the PNG stores them, so 16-bit values stay high byte first. The pixels
// have passed the same content rules as in decode_map_sized, but the canonical pairs are not
// built.
ExportResult<std::vector<std::uint8_t>> decode_depth_native(std::span<const std::uint8_t> png, std::uint32_t width,
                                                            std::uint32_t height, std::uint32_t max_side,
                                                            const DepthFormat& format) {
    return decode_depth(png, width, height, max_side, format, nullptr);
}

namespace {

// Applies the checks of decode_map_sized row by row, without a buffer for the whole image. A
// change to the rules there has to be made here too, or the two will disagree on which maps are
// valid.
ExportResult<void> check_map(PngInput png, std::uint8_t kind, std::uint32_t width, std::uint32_t height,
                             std::uint32_t max_side, const DepthFormat& format) {
    // The opening checks of decode_map_sized, in its order.
    if (ExportResult<void> sides = check_sides(width, height, max_side); !sides) return sides;
    const std::uint64_t expected = std::uint64_t{width} * height * 4;
    if (kind == kDepth && std::holds_alternative<const png::ByteSource*>(png)) {
        // A stream is read once: the depth decoder alone, within the smaller
        // of the two limits, passes only what both opens would.
        const std::uint64_t depth_bytes = std::uint64_t{width} * height * format.bytes_per_pixel();
        // At 4096x4096, 8-bit gray depth is 32 MiB with a 64 MiB limit, against 128 MiB for RGBA8,
        // so 64 applies. Depth with four 16-bit channels has a limit of 256 MiB, so the RGBA8
        // limit of 128 applies.
        return check_depth_rows(png, width, height, max_side, format,
                                std::min(decoder_memory(expected), decoder_memory(depth_bytes)));
    }
    // A byte span can be read again, so depth goes through both opens here, as in
    // decode_map_sized, and fails at the same step with the same error.
    ExportResult<png::RawDecoder> decoder = open_sized(png, decoder_memory(expected), width, height);
    if (!decoder) return decoder.failure();
    if (kind == kDepth) return check_depth_rows(png, width, height, max_side, format);

    const png::Header& header = decoder->header();
    if (header.colour_type != png::ColourType::Rgba || header.bit_depth != 8)
        return fail(ExportErrorKind::Invalid, "RGBA8-map heeft onverwacht kleurtype/bitdiepte");
    // Also ensures that every row holds whole pixels, which the per-row validators below need.
    if (std::uint64_t{decoder->row_bytes()} * height != expected)
        return fail(ExportErrorKind::Invalid, "PNG buffergrootte klopt niet");
    return check_rows(*decoder, [&](std::span<const std::uint8_t> row) -> ExportResult<void> {
        if (kind == kSpecular) return validate_specular_channels(row);
        if (kind == kNormal) return validate_normals(row);
        return {};
    });
}

}  // namespace

ExportResult<void> check_map_sized(std::span<const std::uint8_t> png, std::uint8_t kind, std::uint32_t width,
                                   std::uint32_t height, std::uint32_t max_side, const DepthFormat& format) {
    return check_map(png, kind, width, height, max_side, format);
}

// Same checks as check_map_sized, for a PNG that is still being written. The source is opened only
// once, so for depth the header, layout and pixels are all judged in that single pass.
ExportResult<void> check_map_stream(const png::ByteSource& png, std::uint8_t kind, std::uint32_t width,
                                    std::uint32_t height, std::uint32_t max_side, const DepthFormat& format) {
    return check_map(&png, kind, width, height, max_side, format);
}

// Gives two values per pixel, depth then alpha: the 8-bit gray bytes 128,255 become 32896,65535.
// The first pixel that breaks a content rule fails the whole call, and no partial result is
// returned.
ExportResult<std::vector<std::uint16_t>> canonical_depth(std::span<const std::uint8_t> raw, const DepthFormat& format) {
    std::vector<std::uint16_t> pairs(raw.size() / format.bytes_per_pixel() * 2);
    if (ExportResult<void> done = canonical_pixels(raw, format, pairs.data()); !done) return done.failure();
    return pairs;
}

// Turns native depth bytes into RGBA8 for viewing. It shows the stored channels and not the depth
// they encode, so bands and packed depth appear as colours. No content rule is applied here.
std::vector<std::uint8_t> depth_display_rgba(std::span<const std::uint8_t> raw, const DepthFormat& format) {
    const std::size_t pixel = format.bytes_per_pixel();
    const std::size_t count = raw.size() / pixel;
    const bool wide = format.bits == 16;
    const std::size_t channels = depth_channels(format);
    // Sized by whole pixels; an empty input gives an empty result.
    std::vector<std::uint8_t> out(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = raw.data() + i * pixel;
        std::uint8_t v[4];
        // 16-bit samples are rounded to the nearest 8-bit value instead of being cut to their high
        // byte; 8-bit samples are copied unchanged.
        for (std::size_t c = 0; c < channels; ++c)
            v[c] = wide ? to_8bit((std::uint32_t{p[2 * c]} << 8) | p[2 * c + 1]) : p[c];
        std::uint8_t* o = out.data() + i * 4;
        // Gray is repeated over R, G and B, and its alpha moves from the second channel to the
        // fourth.
        if (channels == 2) {
            o[0] = o[1] = o[2] = v[0];
            o[3] = v[1];
        } else {
            std::copy(v, v + 4, o);
        }
    }
    return out;
}

}  // namespace vtr::export_set
