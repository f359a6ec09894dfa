// Rounding and conversions shared by every formula of the system: halves round
// away from zero, and floating-point values convert to integers saturating at
// the type's limits with not-a-number becoming 0.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace vtr {

// Degrees to radians with the single-precision factor every angle formula uses.
inline constexpr float kDegToRad = 0.017453292f;

// Nearest integer value, halves away from zero, in the precision of the value.
inline double round_half_away(double v) { return std::round(v); }
inline float round_half_away(float v) { return std::round(v); }

// Float to integer: NaN is 0, values beyond the type's range clamp to its limits,
// everything else truncates toward zero.
template <std::integral I, std::floating_point F>
I saturate_cast(F v) {
    if (std::isnan(v)) return 0;
    using L = std::numeric_limits<I>;
    if (v <= static_cast<F>(L::min())) return L::min();
    // The largest integers of 32 and 64 bits are not representable as floats;
    // comparing against max+1 (a power of two) keeps the test exact.
    const F upper = std::ldexp(F(1), L::digits);
    if (v >= upper) return L::max();
    return static_cast<I>(v);
}

// Round half away from zero, then convert saturating.
template <std::integral I, std::floating_point F>
I round_to(F v) {
    return saturate_cast<I>(std::round(v));
}

}  // namespace vtr
