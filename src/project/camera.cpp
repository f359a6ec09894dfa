/*
 * Turns a depth t and a coverage alpha into the bytes of one stored pixel and back, in three
 * layouts with samples of 8 or 16 bits. A format read from a stored record goes through
 * from_manifest, which ends in create or in the fixed legacy format, so the pixel arithmetic can
 * count on those two widths. encode_pixel, decode_pixel and description each spell out the same
 * scales and digit order and have to change together. The remaining functions carry encoding names
 * and pivot sources to and from JSON values.
 */
#include "project/camera.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

namespace vtr {

namespace {

// The order is that of the DepthEncoding enumerators: the functions below cast an index in this
// array to the enum and back, so a name may only move together with its enumerator.
constexpr std::array<std::string_view, 3> kEncodingNames = {"gray", "rgb_bands", "rgb_packed"};
constexpr const char* kBitsMessage = "depth_bits moet 8 of 16 zijn";
constexpr const char* kEncodingMessage = "depth_encoding onbekend";

std::optional<DepthEncoding> encoding_by_name(std::string_view name) {
    for (std::size_t i = 0; i < kEncodingNames.size(); ++i)
        if (kEncodingNames[i] == name) return static_cast<DepthEncoding>(i);
    return std::nullopt;
}

// Largest sample value M and digit base B.
std::uint64_t max_sample(std::uint8_t bits) { return (std::uint64_t{1} << bits) - 1; }
// 2^(3 bits) - 1: the packed numerator's scale.
std::uint64_t packed_scale(std::uint8_t bits) { return (std::uint64_t{1} << (3 * bits)) - 1; }

// NaN counts as 0; everything else is clamped to 0..1.
double clamp_unit(double v) {
    // Comparisons with NaN are false, so without this test the clamp would hand NaN on to the
    // integer conversion, which is undefined for it.
    if (std::isnan(v)) return 0.0;
    return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
}

// Halves round away from zero: 382.5 gives 383. The callers pass values from 0 to at most 2^48 - 1
// (the packed scale at 16 bits), which a double holds exactly.
std::uint64_t round_u64(double v) { return static_cast<std::uint64_t>(std::round(v)); }

}  // namespace

std::string_view depth_encoding_name(DepthEncoding e) { return kEncodingNames[static_cast<std::size_t>(e)]; }

json::Value depth_encoding_to_value(DepthEncoding e) { return json::Value(depth_encoding_name(e)); }

Result<DepthEncoding> depth_encoding_from_value(const json::Value& v) {
    Result<std::size_t> index = json::read_variant(v, kEncodingNames);
    if (!index) return index.failure();
    return static_cast<DepthEncoding>(*index);
}

Result<DepthFormat> DepthFormat::create(std::uint8_t bits, DepthEncoding encoding) {
    if (bits != 8 && bits != 16) return Err(kBitsMessage);
    return DepthFormat{encoding, bits};
}

Result<DepthFormat> DepthFormat::from_manifest(std::optional<std::uint64_t> depth_bits,
                                               std::string_view depth_encoding) {
    if (!depth_bits) {
        if (depth_encoding == kLegacyDepthDescription) return DepthFormat{DepthEncoding::Gray, 16};
        return Err(kEncodingMessage);
    }
    // Tested before the narrowing cast below, where 264 would become 8 and pass as valid.
    if (*depth_bits > 255) return Err(kBitsMessage);
    const std::optional<DepthEncoding> encoding = encoding_by_name(depth_encoding);
    if (!encoding) return Err(kEncodingMessage);
    return create(static_cast<std::uint8_t>(*depth_bits), *encoding);
}

Result<DepthFormat> DepthFormat::from_doc(const json::Value& doc) {
    std::optional<std::uint64_t> bits;
    std::string_view encoding;
    // A missing key and one of the wrong type look the same to from_manifest. Without usable bits
    // only the legacy text can match, so a document that is no object ends in the encoding error.
    if (doc.is_object()) {
        if (const json::Value* b = doc.find("depth_bits"); b && b->type == json::Type::UInt) bits = b->uint;
        if (const json::Value* e = doc.find("depth_encoding"); e && e->is_string()) encoding = e->string;
    }
    return from_manifest(bits, encoding);
}

std::size_t DepthFormat::bytes_per_pixel() const {
    const std::size_t samples = encoding == DepthEncoding::Gray ? 2 : 4;
    return samples * (bits / 8);
}

std::size_t DepthFormat::encode_pixel(double t, double alpha, std::uint8_t* out) const {
    const std::uint64_t m = max_sample(bits);
    // An infinite t of either sign becomes 0, whereas clamp_unit turns an alpha of plus infinity
    // into full coverage.
    const double depth = std::isfinite(t) ? clamp_unit(t) : 0.0;
    const std::uint64_t a = round_u64(clamp_unit(alpha) * static_cast<double>(m));

    std::uint64_t samples[4];
    std::size_t count = 4;
    switch (encoding) {
    case DepthEncoding::Gray:
        samples[0] = round_u64(depth * static_cast<double>(m));
        samples[1] = a;
        count = 2;
        break;
    case DepthEncoding::RgbBands: {
        // At 8 bits M is 255, so t = 0.5 gives v = round(382.5) = 383: red takes 255, green the
        // remaining 128 and blue 0.
        const std::uint64_t v = round_u64(depth * static_cast<double>(3 * m));
        samples[0] = std::min(v, m);
        // The values are unsigned: without the comparison, v - m would wrap to a huge number for v
        // below m and fill the band.
        samples[1] = v > m ? std::min(v - m, m) : 0;
        samples[2] = v > 2 * m ? std::min(v - 2 * m, m) : 0;
        samples[3] = a;
        break;
    }
    case DepthEncoding::RgbPacked: {
        // At 8 bits t = 0.5 gives round(8388607.5) = 8388608 = 0x800000, stored as the digits 128,
        // 0, 0.
        const std::uint64_t v = round_u64(depth * static_cast<double>(packed_scale(bits)));
        samples[0] = v >> (2 * bits);
        samples[1] = (v >> bits) & m;
        samples[2] = v & m;
        samples[3] = a;
        break;
    }
    }
    std::uint8_t* p = out;
    for (std::size_t i = 0; i < count; ++i) {
        if (bits == 16) *p++ = static_cast<std::uint8_t>(samples[i] >> 8);
        *p++ = static_cast<std::uint8_t>(samples[i] & 0xFF);
    }
    return static_cast<std::size_t>(p - out);
}

void DepthFormat::encode_pixel(double t, double alpha, std::vector<std::uint8_t>& out) const {
    // Room for the largest pixel, four samples of two bytes.
    std::uint8_t pixel[8];
    const std::size_t n = encode_pixel(t, alpha, pixel);
    out.insert(out.end(), pixel, pixel + n);
}

Result<std::pair<std::uint16_t, std::uint16_t>> DepthFormat::decode_pixel(std::span<const std::uint8_t> bytes) const {
    // Has to come first, because the sample reader below indexes without a bounds check. Bytes
    // after the first pixel are ignored.
    if (bytes.size() < bytes_per_pixel())
        return Err(fmt::format("dieptepixel te kort: {} van {} bytes", bytes.size(), bytes_per_pixel()));
    const std::uint64_t m = max_sample(bits);
    const auto sample = [&](std::size_t i) -> std::uint64_t {
        if (bits == 16) return (std::uint64_t{bytes[2 * i]} << 8) | bytes[2 * i + 1];
        return bytes[i];
    };

    // The depth fraction is h / g; Gray keeps g at the largest sample, the RGBA layouts replace it
    // with their own scale.
    std::uint64_t h = 0, g = m, alpha = 0;
    switch (encoding) {
    case DepthEncoding::Gray:
        h = sample(0);
        alpha = sample(1);
        break;
    case DepthEncoding::RgbBands: {
        const std::uint64_t r = sample(0), gr = sample(1), b = sample(2);
        // The encoder starts a band only when the one before it is full. At 8 bits (200, 5, 0) is
        // refused, although its sum of 205 would decode: that depth is stored as (205, 0, 0).
        if ((gr != 0 && r != m) || (b != 0 && gr != m)) return Err("depth rgb_bands: ongeldige bandvolgorde");
        h = r + gr + b;
        g = 3 * m;
        alpha = sample(3);
        break;
    }
    case DepthEncoding::RgbPacked:
        // The reverse of the encoder's shifts: at 8 bits the samples 0x12, 0x34, 0x56 give
        // 0x123456.
        h = (((sample(0) << bits) + sample(1)) << bits) + sample(2);
        g = packed_scale(bits);
        alpha = sample(3);
        break;
    }
    const auto to_u16 = [](double v) {
        const double r = std::round(v);
        return static_cast<std::uint16_t>(r < 0.0 ? 0.0 : (r > 65535.0 ? 65535.0 : r));
    };
    // The 8-bit bands example, h = 383 and g = 765, gives 32810 here rather than 32768: the error
    // comes from rounding to 765 steps when encoding.
    const std::uint16_t depth = to_u16(static_cast<double>(h) / static_cast<double>(g) * 65535.0);
    const std::uint16_t a = to_u16(static_cast<double>(alpha) * (65535.0 / static_cast<double>(m)));
    return std::pair{depth, a};
}

std::string DepthFormat::description() const {
    const std::string prefix = fmt::format("{}-bit", bits);
    const std::uint64_t m = max_sample(bits);
    std::string body;
    switch (encoding) {
    case DepthEncoding::Gray:
        body = fmt::format("{} gray+alpha; t=gray/{}", prefix, m);
        break;
    case DepthEncoding::RgbBands:
        body = fmt::format(
            "{} RGBA bands; v=round(t*{}), R=min(v,M), G=clamp(v-M,0,M), B=clamp(v-2M,0,M), M={}; t=(R+G+B)/{}",
            prefix, 3 * m, m, 3 * m);
        break;
    case DepthEncoding::RgbPacked:
        body = fmt::format(
            "{} RGBA packed base {}; v=round(t*{}), R=v/B^2, G=(v/B)%B, B=v%B; nearest sampling, no mipmaps, "
            "lossless only",
            prefix, m + 1, packed_scale(bits));
        break;
    }
    return body + "; distance=depth_near+t*(depth_far-depth_near), clamped";
}

json::Value pivot_source_to_value(const PivotSource& p) {
    json::Value v = json::Value::object();
    // Only the fields that belong to the kind are written, so bounds or a reason left in a source
    // of another kind do not reach the JSON.
    switch (p.kind) {
    case PivotSource::Kind::Manual:
        v.set("kind", "manual");
        break;
    case PivotSource::Kind::BoundsCenter:
        v.set("kind", "bounds_center");
        v.set("min_y_milli", p.min_y_milli);
        v.set("max_y_milli", p.max_y_milli);
        break;
    case PivotSource::Kind::Fallback:
        v.set("kind", "fallback");
        v.set("reason", p.reason);
        break;
    }
    return v;
}

}  // namespace vtr
