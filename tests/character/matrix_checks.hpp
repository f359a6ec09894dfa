// The matrix helpers of the body and equipment tests: a translation, a point
// through a matrix, and an element-wise comparison.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "character/preview.hpp"

namespace vtr::testing {

// The comparison's default tolerance.
inline constexpr float kEps = 1e-5f;

inline preview::Mat4 translation(float x, float y, float z) {
    preview::Mat4 m = preview::kIdentity;
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// `p` through `m`, with `w` as its fourth coordinate (0: a direction).
inline preview::Vec3 apply(const preview::Mat4& m, const preview::Vec3& p, float w = 1.0f) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12] * w, m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13] * w,
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14] * w};
}

inline void expect_mat_near(const preview::Mat4& actual, const preview::Mat4& expected, float tolerance = kEps,
                            const std::string& what = "") {
    for (int k = 0; k < 16; ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << what << " element " << k;
}

}  // namespace vtr::testing
