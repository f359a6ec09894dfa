// How depth maps are stored (DepthEncoding, DepthFormat: the one pixel encoder
// and decoder that rendering, validation and display share) and where a render's
// pivot came from (PivotSource). The framing maths from a body live with the
// character model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/json.hpp"
#include "project/result.hpp"

namespace vtr {

enum class DepthEncoding : std::uint8_t {
    Gray,       // "gray": grey + alpha, one depth sample and one coverage sample
    RgbBands,   // "rgb_bands": RGBA, depth over three bands filled red first
    RgbPacked,  // "rgb_packed": RGBA, depth as three base-2^bits digits, red most significant
};

// "gray", "rgb_bands", "rgb_packed".
std::string_view depth_encoding_name(DepthEncoding e);
// The name as a JSON string value.
json::Value depth_encoding_to_value(DepthEncoding e);
// A string that is exactly one of the names, or {"name": null}; anything else
// fails with the JSON reader's "unknown variant" or "invalid type" text.
Result<DepthEncoding> depth_encoding_from_value(const json::Value& v);

// The fixed description that older run records carry instead of bits and an
// encoding name; it means 16-bit Gray.
inline constexpr std::string_view kLegacyDepthDescription =
    "linear: distance = depth_near + (sample/65535)*(depth_far-depth_near); 16-bit gray+alpha; clamped to [near,far]";

struct DepthFormat {
    DepthEncoding encoding = DepthEncoding::Gray;
    std::uint8_t bits = 8;  // 8 or 16; every constructor refuses other values

    // bits 8 or 16, else "depth_bits moet 8 of 16 zijn".
    static Result<DepthFormat> create(std::uint8_t bits, DepthEncoding encoding);
    // Rebuilds the format from a stored run contract or descriptor: bits above
    // 255 or not 8/16 give "depth_bits moet 8 of 16 zijn", an unknown encoding
    // name "depth_encoding onbekend" (checked in that order, bits > 255 first).
    // Without bits only the legacy description is accepted (16-bit Gray).
    static Result<DepthFormat> from_manifest(std::optional<std::uint64_t> depth_bits, std::string_view depth_encoding);
    // from_manifest over the "depth_bits" (only a non-negative integer counts)
    // and "depth_encoding" (only a string counts) keys of a JSON object.
    static Result<DepthFormat> from_doc(const json::Value& doc);

    // Bytes of one stored pixel: Gray 2 or 4, RGBA 4 or 8.
    std::size_t bytes_per_pixel() const;

    // Writes one stored pixel for depth t (non-finite -> 0, clamped to 0..1)
    // and coverage alpha (NaN -> 0, clamped) at `out`; returns the bytes written.
    // Samples of 16 bits are big-endian. Never fails, never allocates.
    std::size_t encode_pixel(double t, double alpha, std::uint8_t* out) const;
    // The same, appended to the caller's buffer.
    void encode_pixel(double t, double alpha, std::vector<std::uint8_t>& out) const;

    // (depth, alpha) on the scale 0..65535 from the first pixel of `bytes`.
    // Fails with "depth rgb_bands: ongeldige bandvolgorde" when a band follows
    // one that is not full, or when fewer bytes than one pixel are given.
    Result<std::pair<std::uint16_t, std::uint16_t>> decode_pixel(std::span<const std::uint8_t> bytes) const;

    // The human-readable decoding rule stored in the render contract.
    std::string description() const;

    friend bool operator==(const DepthFormat&, const DepthFormat&) = default;
};

// Where a render's pivot height came from.
struct PivotSource {
    enum class Kind : std::uint8_t { Manual, BoundsCenter, Fallback };
    Kind kind = Kind::Manual;
    std::int32_t min_y_milli = 0;  // BoundsCenter: rest-pose height bounds in millimetres
    std::int32_t max_y_milli = 0;
    std::string reason;            // Fallback: why the bounds were unusable

    friend bool operator==(const PivotSource&, const PivotSource&) = default;
};

// {"kind": "manual"} / {"kind": "bounds_center", "max_y_milli": .., "min_y_milli": ..}
// / {"kind": "fallback", "reason": ..}, keys in ascending byte order.
json::Value pivot_source_to_value(const PivotSource& p);

}  // namespace vtr
