// The FBX adapter's geometry: matrix, vector and quaternion maths in double
// precision for the scene builder and the baker, the normal matrix, and the
// triangulation of polygon faces.
#include "character/fbx_adapter.hpp"

#include <algorithm>
#include <cmath>

#include "character/fbx_adapter_internal.hpp"

namespace vtr::fbx {

namespace {

// Concave polygons up to this many corners are ear-clipped; larger ones are
// fanned so that a hostile polygon cannot cost quadratic time.
constexpr std::uint32_t kEarClipLimit = 64;

}  // namespace

// ---- Maths ------------------------------------------------------------------

namespace detail {

// Matrices are column-major: element (row, col) sits at 4·col + row. With column vectors the
// product applies b first and a second, so swapping the arguments changes the result.
Mat4 mul(const Mat4& a, const Mat4& b) {
    Mat4 r{};
    for (int c = 0; c < 4; ++c) {
        for (int row = 0; row < 4; ++row) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k) s += a[4 * k + row] * b[4 * c + k];
            r[4 * c + row] = s;
        }
    }
    return r;
}

// Expands along the top row of the upper-left 3×3 and leaves the translation out. A negative
// result means the matrix mirrors, which decompose relies on.
double det3(const Mat4& m) {
    return m[0] * (m[5] * m[10] - m[9] * m[6]) - m[4] * (m[1] * m[10] - m[9] * m[2]) +
           m[8] * (m[1] * m[6] - m[5] * m[2]);
}

// Inverse of the upper-left 3×3 (column-major, 9 entries); none when singular.
std::optional<std::array<double, 9>> inverse3(const Mat4& m) {
    const double det = det3(m);
    // The limit only catches a determinant that is practically zero: a uniform scale of 0.001
    // gives 1e-9 and still inverts. The finite test comes first because a NaN would pass the
    // comparison.
    if (!std::isfinite(det) || std::fabs(det) < 1e-300) return std::nullopt;
    auto e = [&](int row, int col) { return m[4 * col + row]; };
    std::array<double, 9> inv{};  // inv[3·col + row]
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            // Cofactor of (col, row) over det gives the inverse's (row, col).
            const int r0 = (col + 1) % 3, r1 = (col + 2) % 3;
            // Taking the other two indices cyclically builds the cofactor's sign in, so no
            // alternating minus is needed. For row 0, col 1 the rows are 2, 0 and the columns 1,
            // 2, which yields e(2,1)·e(0,2) - e(2,2)·e(0,1), the minor already negated.
            const int c0 = (row + 1) % 3, c1 = (row + 2) % 3;
            inv[3 * col + row] = (e(r0, c0) * e(r1, c1) - e(r0, c1) * e(r1, c0)) / det;
        }
    }
    return inv;
}

// Inverts an affine matrix: the 3×3 part through inverse3, the bottom row taken as (0, 0, 0, 1)
// whatever m holds there. None when the 3×3 part is singular.
std::optional<Mat4> affine_inverse(const Mat4& m) {
    const auto inv = inverse3(m);
    if (!inv) return std::nullopt;
    Mat4 r = kIdentity;
    for (int col = 0; col < 3; ++col) {
        for (int row = 0; row < 3; ++row) r[4 * col + row] = (*inv)[3 * col + row];
    }
    for (int row = 0; row < 3; ++row) {
        // Undoing x' = A·x + t gives x = A⁻¹·x' - A⁻¹·t, so the translation needs the inverted
        // columns written just above.
        r[12 + row] = -(r[row] * m[12] + r[4 + row] * m[13] + r[8 + row] * m[14]);
    }
    return r;
}

// Treats p as a point with w = 1 and does not divide by w, so m must be affine.
Vec3 transform_point(const Mat4& m, const Vec3& p) {
    return {m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
            m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
}

double length(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

Vec3 normalized(const Vec3& v) {
    const double len = length(v);
    // Written as a negated test so that a NaN length is caught along with zero; such a vector
    // comes back unchanged instead of being divided.
    if (!(len > 0.0)) return v;
    return {v[0] / len, v[1] / len, v[2] / len};
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

Quat normalized_quat(const Quat& q) {
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Quaternions are stored x, y, z, w. One too short to hold a direction, or with a NaN length,
    // becomes the identity rotation.
    if (!(len > 1e-12)) return {0.0, 0.0, 0.0, 1.0};
    return {q[0] / len, q[1] / len, q[2] / len, q[3] / len};
}

// Builds translation · rotation · scale: each scale factor multiplies a whole column, so scaling
// acts first, along the unrotated axes. The quaternion is normalised beforehand because a longer
// one would add scale of its own.
Mat4 trs(const Transform& t) {
    const Quat q = normalized_quat(t.rotation);
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    Mat4 m = kIdentity;
    m[0] = (1.0 - 2.0 * (y * y + z * z)) * t.scale[0];
    m[1] = (2.0 * (x * y + z * w)) * t.scale[0];
    m[2] = (2.0 * (x * z - y * w)) * t.scale[0];
    m[4] = (2.0 * (x * y - z * w)) * t.scale[1];
    m[5] = (1.0 - 2.0 * (x * x + z * z)) * t.scale[1];
    m[6] = (2.0 * (y * z + x * w)) * t.scale[1];
    m[8] = (2.0 * (x * z + y * w)) * t.scale[2];
    m[9] = (2.0 * (y * z - x * w)) * t.scale[2];
    m[10] = (1.0 - 2.0 * (x * x + y * y)) * t.scale[2];
    m[12] = t.translation[0];
    m[13] = t.translation[1];
    m[14] = t.translation[2];
    return m;
}

// Expects a pure rotation, with scale already divided out. The branches pick a large component to
// divide by, which keeps s away from zero. A half turn about x, diag(1, -1, -1), has trace -1 and
// takes the second branch: s = 4 and q = (1, 0, 0, 0).
Quat quat_from_rotation(const Mat4& r) {
    auto e = [&](int row, int col) { return r[4 * col + row]; };
    const double trace = e(0, 0) + e(1, 1) + e(2, 2);
    Quat q;
    if (trace > 0.0) {
        const double s = std::sqrt(trace + 1.0) * 2.0;
        q = {(e(2, 1) - e(1, 2)) / s, (e(0, 2) - e(2, 0)) / s, (e(1, 0) - e(0, 1)) / s, 0.25 * s};
    } else if (e(0, 0) > e(1, 1) && e(0, 0) > e(2, 2)) {
        const double s = std::sqrt(1.0 + e(0, 0) - e(1, 1) - e(2, 2)) * 2.0;
        q = {0.25 * s, (e(0, 1) + e(1, 0)) / s, (e(0, 2) + e(2, 0)) / s, (e(2, 1) - e(1, 2)) / s};
    } else if (e(1, 1) > e(2, 2)) {
        const double s = std::sqrt(1.0 + e(1, 1) - e(0, 0) - e(2, 2)) * 2.0;
        q = {(e(0, 1) + e(1, 0)) / s, 0.25 * s, (e(1, 2) + e(2, 1)) / s, (e(0, 2) - e(2, 0)) / s};
    } else {
        const double s = std::sqrt(1.0 + e(2, 2) - e(0, 0) - e(1, 1)) * 2.0;
        q = {(e(0, 2) + e(2, 0)) / s, (e(1, 2) + e(2, 1)) / s, 0.25 * s, (e(1, 0) - e(0, 1)) / s};
    }
    return normalized_quat(q);
}

// Translation, rotation and scale of an affine matrix without shear; a
// mirroring matrix gets negative scales.
Transform decompose(const Mat4& m) {
    Transform t;
    t.translation = {m[12], m[13], m[14]};
    Vec3 axes[3] = {{m[0], m[1], m[2]}, {m[4], m[5], m[6]}, {m[8], m[9], m[10]}};
    // A mirror is spread over the three axes, since negating all of them flips the determinant's
    // sign. For example diag(-1, 1, 1) becomes scale (-1, -1, -1) with a half turn about x, which
    // multiplies back to the same matrix.
    const double sign = det3(m) < 0.0 ? -1.0 : 1.0;
    Mat4 rotation = kIdentity;
    for (int c = 0; c < 3; ++c) {
        const double len = length(axes[c]);
        t.scale[c] = sign * len;
        // A collapsed axis has no direction to divide out, so its column stays that of the
        // identity.
        if (len > 1e-300) {
            for (int row = 0; row < 3; ++row) rotation[4 * c + row] = axes[c][row] / t.scale[c];
        }
    }
    t.rotation = quat_from_rotation(rotation);
    return t;
}

Vec3 lerp(const Vec3& a, const Vec3& b, double u) {
    return {a[0] + (b[0] - a[0]) * u, a[1] + (b[1] - a[1]) * u, a[2] + (b[2] - a[2]) * u};
}

// Spherical interpolation along the short arc, as the body's clip sampler does.
Quat slerp(const Quat& a, Quat b, double u) {
    double d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    // q and -q are the same rotation; flipping b, a copy, selects the shorter way round.
    if (d < 0.0) {
        for (double& c : b) c = -c;
        d = -d;
    }
    // Above 0.9995 the angle is under about 0.032 radians and sin(theta) nears zero, so the
    // division below would lose precision. A straight blend, normalised again, is close enough
    // there.
    if (d > 0.9995) {
        Quat r;
        for (int c = 0; c < 4; ++c) r[c] = a[c] + (b[c] - a[c]) * u;
        return normalized_quat(r);
    }
    const double theta = std::acos(std::min(d, 1.0));
    const double s = std::sin(theta);
    const double wa = std::sin((1.0 - u) * theta) / s;
    const double wb = std::sin(u * theta) / s;
    Quat r;
    for (int c = 0; c < 4; ++c) r[c] = a[c] * wa + b[c] * wb;
    return r;
}

}  // namespace detail

using detail::cross;
using detail::dot;
using detail::inverse3;
using detail::length;
using detail::sub;

// Appends triangles to out as positions in mesh.vertex_indices, not as vertex numbers, and returns
// how many were added. A face with fewer than three corners or a range outside the array adds
// nothing.
std::size_t triangulate_face(std::vector<std::uint32_t>& out, const Mesh& mesh, const Face& face) {
    const std::uint32_t n = face.num_indices;
    if (n < 3 || face.index_begin > mesh.vertex_indices.size() || n > mesh.vertex_indices.size() - face.index_begin) {
        return 0;
    }
    const std::uint32_t base = face.index_begin;
    auto fan = [&] {
        // A face of 5 corners gives (0, 1, 2), (0, 2, 3) and (0, 3, 4), which is n - 2 triangles.
        for (std::uint32_t k = 1; k + 1 < n; ++k) out.insert(out.end(), {base, base + k, base + k + 1});
        return static_cast<std::size_t>(n - 2);
    };
    if (n == 3) return fan();
    std::vector<Vec3> p(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t v = mesh.vertex_indices[base + k];
        // Without a usable position there is no shape to judge. The fan needs only corner numbers,
        // so the bad vertex number is left for the reader of the corners to check.
        if (v >= mesh.vertex_position.size()) return fan();
        p[k] = mesh.vertex_position[v];
    }
    // The polygon's normal (Newell) tells convex corners from reflex ones.
    Vec3 normal = {0.0, 0.0, 0.0};
    // Summing over the edges also works for bent or concave outlines. A counter-clockwise unit
    // square in the xy plane gives (0, 0, 2); the length does not matter, as only signs are used
    // below.
    for (std::uint32_t k = 0; k < n; ++k) {
        const Vec3& a = p[k];
        const Vec3& b = p[(k + 1) % n];
        normal[0] += (a[1] - b[1]) * (a[2] + b[2]);
        normal[1] += (a[2] - b[2]) * (a[0] + b[0]);
        normal[2] += (a[0] - b[0]) * (a[1] + b[1]);
    }
    // Zero counts as convex, so straight corners pass, and a polygon whose normal is zero passes
    // everywhere and ends up as a fan.
    auto convex = [&](std::uint32_t prev, std::uint32_t at, std::uint32_t next) {
        return dot(cross(sub(p[at], p[prev]), sub(p[next], p[at])), normal) >= 0.0;
    };
    if (n == 4) {
        // Split along the diagonal through a reflex corner, else the shorter one.
        const bool reflex02 = !convex(3, 0, 1) || !convex(1, 2, 3);
        const bool reflex13 = !convex(0, 1, 2) || !convex(2, 3, 0);
        bool diagonal02 = length(sub(p[0], p[2])) <= length(sub(p[1], p[3]));
        // The corners (0,1), (2,0), (0,9), (-2,0) are reflex at corner 0. Diagonal 1-3 is shorter,
        // 4 against 8, but runs outside the shape, so the reflex corner decides.
        if (reflex02 != reflex13) diagonal02 = reflex02;
        if (diagonal02) {
            out.insert(out.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
        } else {
            out.insert(out.end(), {base, base + 1, base + 3, base + 1, base + 2, base + 3});
        }
        return 2;
    }
    bool all_convex = true;
    for (std::uint32_t k = 0; k < n && all_convex; ++k) all_convex = convex((k + n - 1) % n, k, (k + 1) % n);
    if (all_convex || n > kEarClipLimit) return fan();

    // Ear clipping: cut off convex corners whose triangle holds no other corner.
    std::vector<std::uint32_t> ring(n);
    // Holds the corners not yet cut off, in polygon order.
    for (std::uint32_t k = 0; k < n; ++k) ring[k] = k;
    // Strict comparisons: a corner lying on the triangle's edge, such as a repeated point, does
    // not block the ear.
    auto inside = [&](const Vec3& q, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return dot(cross(sub(p[b], p[a]), sub(q, p[a])), normal) > 0.0 &&
               dot(cross(sub(p[c], p[b]), sub(q, p[b])), normal) > 0.0 &&
               dot(cross(sub(p[a], p[c]), sub(q, p[c])), normal) > 0.0;
    };
    std::size_t at = 0;
    // Counts refusals in a row. Once it reaches the ring's size every remaining corner has been
    // tried, and cutting regardless makes the loop end.
    std::size_t misses = 0;
    while (ring.size() > 3) {
        const std::size_t m = ring.size();
        const std::uint32_t a = ring[(at + m - 1) % m], b = ring[at % m], c = ring[(at + 1) % m];
        bool ear = convex(a, b, c);
        for (std::size_t k = 0; ear && k < m; ++k) {
            const std::uint32_t q = ring[k];
            if (q != a && q != b && q != c && inside(p[q], a, b, c)) ear = false;
        }
        // A ring with no ear left (a degenerate polygon) is cut anyway.
        if (ear || misses >= m) {
            out.insert(out.end(), {base + a, base + b, base + c});
            ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(at % m));
            // Steps back to the corner before the cut, whose angle has just changed and which may
            // now be an ear.
            at = at % m == 0 ? 0 : (at % m) - 1;
            misses = 0;
        } else {
            at = (at + 1) % m;
            ++misses;
        }
    }
    out.insert(out.end(), {base + ring[0], base + ring[1], base + ring[2]});
    return n - 2;
}

// Normals need the inverse transpose to stay perpendicular under uneven scaling: a scale of (2, 1,
// 1) gives diag(0.5, 1, 1). The result is not normalised, and there is none for a singular matrix.
std::optional<std::array<double, 9>> normal_matrix(const Mat4& m) {
    // inverse3 is column-major; its columns read as rows are the transpose.
    return inverse3(m);
}

}  // namespace vtr::fbx
