// The body model's maths: matrices, clip lookup, channel sampling, local,
// world and skin matrices, the static-body accumulator and the texture hash.
#include "character/preview.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "project/text.hpp"

namespace vtr::equipment {

namespace {

// SipHash-1-3 over a byte stream, keys zero.
class SipHash13 {
public:
    // Bytes gather in tail_ and are mixed in as soon as eight are there, so splitting the stream
    // into calls differently gives the same hash. With 5 bytes held and 10 coming, 3 complete a
    // word and the other 7 wait in tail_.
    void write(const std::uint8_t* bytes, std::size_t n) {
        length_ += n;
        while (n > 0) {
            const std::size_t take = std::min(n, std::size_t{8} - fill_);
            std::memcpy(tail_ + fill_, bytes, take);
            fill_ += take;
            bytes += take;
            n -= take;
            if (fill_ == 8) {
                compress(load_le(tail_));
                fill_ = 0;
            }
        }
    }

    // The last word carries the stream length modulo 256 in its top byte and the leftover bytes
    // below it. write() leaves at most 7 bytes behind, so the two never overlap. The call changes
    // the state, so a hasher gives its result once.
    std::uint64_t finish() {
        std::uint64_t last = static_cast<std::uint64_t>(length_ & 0xff) << 56;
        for (std::size_t i = 0; i < fill_; ++i) last |= static_cast<std::uint64_t>(tail_[i]) << (8 * i);
        compress(last);
        v2_ ^= 0xff;
        round();
        round();
        round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    // b must stay between 1 and 63, because shifting a 64-bit value by 64 is undefined. The
    // rotations in round() run from 13 to 32.
    static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    // Assembles the word byte by byte, so the hash is the same on little-endian and big-endian
    // machines and p needs no alignment.
    static std::uint64_t load_le(const std::uint8_t* p) {
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
        return v;
    }
    void round() {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    // One round per word is the 1 in SipHash-1-3; the three rounds in finish() are the 3. The word
    // goes into v3_ before the round and into v0_ after it, and swapping the two changes every
    // hash.
    void compress(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }

    // Initial state for the key (0, 0).
    std::uint64_t v0_ = 0x736f6d6570736575ULL;
    std::uint64_t v1_ = 0x646f72616e646f6dULL;
    std::uint64_t v2_ = 0x6c7967656e657261ULL;
    std::uint64_t v3_ = 0x7465646279746573ULL;
    // Only the first fill_ bytes of tail_ belong to the stream; whatever lies beyond them is left
    // from an earlier word, and finish() does not read it.
    std::uint8_t tail_[8] = {};
    std::size_t fill_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

// The byte count goes in first as eight little-endian bytes, then the pixels. Width and height do
// not enter the hash.
std::uint64_t texture_hash(std::span<const std::uint8_t> rgba) {
    SipHash13 h;
    std::uint8_t prefix[8];
    const std::uint64_t n = rgba.size();
    for (int i = 0; i < 8; ++i) prefix[i] = static_cast<std::uint8_t>(n >> (8 * i));
    h.write(prefix, 8);
    h.write(rgba.data(), rgba.size());
    return h.finish();
}

SharedTexture make_texture(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    auto texture = std::make_shared<Texture>();
    // The hash has to be taken before the next line moves the pixels out of rgba.
    texture->hash = texture_hash(rgba);
    texture->rgba = std::move(rgba);
    texture->width = width;
    texture->height = height;
    return texture;
}

}  // namespace vtr::equipment

namespace vtr::preview {

// ---- Matrices -----------------------------------------------------------------

Mat4 mul(const Mat4& a, const Mat4& b) {
    // Matrices are stored by columns: element (row, c) sits at 4 * c + row, so the translation is
    // at 12, 13 and 14. The product applies b to a point first and a second, which is why parents
    // stand on the left throughout.
    Mat4 r;
    for (int c = 0; c < 4; ++c) {
        for (int row = 0; row < 4; ++row) {
            r[4 * c + row] = a[row] * b[4 * c] + a[4 + row] * b[4 * c + 1] + a[8 + row] * b[4 * c + 2] +
                             a[12 + row] * b[4 * c + 3];
        }
    }
    return r;
}

Mat4 trs(const Vec3& t, const Quat& rotation, const Vec3& s) {
    Quat q = rotation;
    const float l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // A quaternion of almost no length has no direction to normalise, so it counts as no rotation
    // instead of dividing by zero.
    if (l < 1e-8f) {
        q = {0.0f, 0.0f, 0.0f, 1.0f};
    } else {
        for (float& c : q) c /= l;
    }
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    // Each line of the literal is one column. Scale multiplies whole columns, so a point is
    // scaled, then rotated, then moved: with scale 2, no rotation and translation (1, 0, 0), the
    // point (1, 0, 0) lands on (3, 0, 0).
    return {
        s[0] * (1.0f - 2.0f * (y * y + z * z)), s[0] * (2.0f * (x * y + w * z)), s[0] * (2.0f * (x * z - w * y)), 0.0f,
        s[1] * (2.0f * (x * y - w * z)), s[1] * (1.0f - 2.0f * (x * x + z * z)), s[1] * (2.0f * (y * z + w * x)), 0.0f,
        s[2] * (2.0f * (x * z + w * y)), s[2] * (2.0f * (y * z - w * x)), s[2] * (1.0f - 2.0f * (x * x + y * y)), 0.0f,
        t[0], t[1], t[2], 1.0f,
    };
}

// Divides the signed cofactors of the upper 3×3 by its determinant. Read by rows the result is the
// inverse transpose; read by columns it is the plain inverse, and affine_inverse() depends on that
// second reading, so the layout cannot change for one use alone.
std::optional<Mat3> normal_matrix(const Mat4& m) {
    const float det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[4] * (m[1] * m[10] - m[2] * m[9]) +
                      m[8] * (m[1] * m[6] - m[2] * m[5]);
    // The determinant grows with the cube of a uniform scale, so a scale of 0.00005 gives about
    // 1.25e-13 and is refused as singular, while 0.001 gives 1e-9 and passes.
    if (!std::isfinite(det) || std::fabs(det) < 1e-12f) return std::nullopt;
    // a(r, c) is the upper-left 3×3; D(i, j) the 2×2 left without row i and column j.
    auto a = [&](int r, int c) { return m[4 * c + r]; };
    Mat3 n;
    for (int i = 0; i < 3; ++i) {
        // Picks the two rows other than i in rising order: 1 and 2 for i = 0, 0 and 2 for i = 1, 0
        // and 1 for i = 2. The sign pattern below holds only for that order.
        const int r0 = i == 0 ? 1 : 0, r1 = i == 2 ? 1 : 2;
        for (int j = 0; j < 3; ++j) {
            const int c0 = j == 0 ? 1 : 0, c1 = j == 2 ? 1 : 2;
            const float minor = a(r0, c0) * a(r1, c1) - a(r0, c1) * a(r1, c0);
            const float sign = (i + j) % 2 == 0 ? 1.0f : -1.0f;
            n[3 * i + j] = sign * minor / det;
        }
    }
    return n;
}

// Takes the bottom row of m to be 0, 0, 0, 1 and never reads it. The new translation is the old
// one sent through the inverted 3×3 and negated: scale 2 with translation (4, 0, 0) inverts to
// scale 0.5 with translation (-2, 0, 0). Without an invertible 3×3 there is no result.
std::optional<Mat4> affine_inverse(const Mat4& m) {
    const std::optional<Mat3> n = normal_matrix(m);
    if (!n) return std::nullopt;
    const Mat3& v = *n;
    const float tx = m[12], ty = m[13], tz = m[14];
    return Mat4{
        v[0], v[1], v[2], 0.0f,
        v[3], v[4], v[5], 0.0f,
        v[6], v[7], v[8], 0.0f,
        -(v[0] * tx + v[3] * ty + v[6] * tz),
        -(v[1] * tx + v[4] * ty + v[7] * tz),
        -(v[2] * tx + v[5] * ty + v[8] * tz),
        1.0f,
    };
}

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float length(const Vec3& a) { return std::sqrt(dot(a, a)); }

// The unit vector along v, or `fallback` when v is shorter than 1e-8.
Vec3 unit_or(const Vec3& v, const Vec3& fallback) {
    const float l = length(v);
    if (l < 1e-8f) return fallback;
    return {v[0] / l, v[1] / l, v[2] / l};
}

}  // namespace

Mat4 view_matrix(const Vec3& eye, const Vec3& target) {
    // When eye and target coincide there is no direction to look in, so the view falls back to +z.
    const Vec3 f = unit_or(sub(target, eye), {0.0f, 0.0f, 1.0f});
    // Looking straight up or down makes the cross product with the y axis vanish; +z then serves
    // as the side vector, which is still at right angles to f.
    const Vec3 s = unit_or(cross(f, {0.0f, 1.0f, 0.0f}), {0.0f, 0.0f, 1.0f});
    // s and f are unit vectors at right angles, so u already has length 1. The matrix puts s, u
    // and -f in its rows, so the camera looks along -z, and its last column takes the eye to the
    // origin.
    const Vec3 u = cross(s, f);
    return {
        s[0], u[0], -f[0], 0.0f,
        s[1], u[1], -f[1], 0.0f,
        s[2], u[2], -f[2], 0.0f,
        -dot(s, eye), -dot(u, eye), dot(f, eye), 1.0f,
    };
}

// ---- Clip lookup --------------------------------------------------------------

const PreviewClip* find_clip(std::span<const PreviewClip> clips, std::string_view name) {
    // The exact, case-sensitive pass runs over all clips before any partial match is tried, so
    // "run" finds a clip named "run" even when "Run_Fast" stands before it. The pointer returned
    // points into the caller's clips and lives no longer than they do.
    for (const PreviewClip& clip : clips) {
        if (clip.name == name) return &clip;
    }
    const std::string wanted = text::to_lower(name);
    for (const PreviewClip& clip : clips) {
        if (text::to_lower(clip.name).find(wanted) != std::string::npos) return &clip;
    }
    return nullptr;
}

float clip_duration(const PreviewCharacter& character, std::string_view name) {
    const std::string wanted = text::to_lower(name);
    for (const PreviewClip& clip : character.clips) {
        if (clip.name == name || text::to_lower(clip.name).find(wanted) != std::string::npos) return clip.duration;
    }
    return 0.0f;
}

void PreviewControls::select_clip(std::string_view name) {
    // Choosing the clip that is already selected keeps its playback time; only a real change
    // starts again at 0.
    if (clip == name) return;
    clip = std::string(name);
    time = 0.0f;
}

// ---- Channels -----------------------------------------------------------------

namespace {

std::size_t value_width(ChannelProperty property) { return property == ChannelProperty::Rotation ? 4 : 3; }

void normalize_quat(float* q) {
    const float l = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (l < 1e-8f) {
        q[0] = 0.0f; q[1] = 0.0f; q[2] = 0.0f; q[3] = 1.0f;
        return;
    }
    for (int i = 0; i < 4; ++i) q[i] /= l;
}

// The channel's value at t written to out (k floats); returns k. The channel
// must have passed validate(), so every key offset below is in range.
std::size_t sample_into(const AnimChannel& channel, float t, float* out) {
    const std::vector<float>& times = channel.times;
    const std::vector<float>& values = channel.values;
    const std::size_t k = value_width(channel.property);
    const std::size_t n = times.size();
    const bool cubic = channel.interpolation == Interpolation::CubicSpline;

    // Segment i..f and the fraction u within it; the key search is a forward scan.
    std::size_t i = 0, f = 0;
    float u = 0.0f;
    // Times outside the keys hold the first or last value. i == f marks that case, and a single
    // key always ends up here.
    if (n == 1 || t <= times[0]) {
        i = f = 0;
    } else if (t >= times[n - 1]) {
        i = f = n - 1;
    } else {
        while (times[i + 1] < t) ++i;
        // The scan stops with times[i] < t <= times[f]; it cannot run off the end because t is
        // below the last key here. With keys at 0, 1 and 2 and t = 1.5, i is 1, f is 2 and u
        // becomes 0.5.
        f = i + 1;
        const float dt = times[f] - times[i];
        // Keys less than 1e-6 apart give u = 0 rather than a quotient of two tiny numbers.
        u = std::fabs(dt) < 1e-6f ? 0.0f : (t - times[i]) / dt;
    }
    // A cubic key holds three groups of k floats: in-tangent, value, out-tangent. For k = 3 and
    // key 1 they start at 9, 12 and 15; the other modes store the value alone, at 3.
    auto value = [&](std::size_t j) { return values.data() + (cubic ? k * (3 * j + 1) : k * j); };

    if (i == f || channel.interpolation == Interpolation::Step) {
        std::copy_n(value(i), k, out);
        return k;
    }
    const float* a = value(i);
    const float* b = value(f);
    if (channel.interpolation == Interpolation::Linear) {
        if (channel.property != ChannelProperty::Rotation) {
            for (std::size_t c = 0; c < k; ++c) out[c] = a[c] + (b[c] - a[c]) * u;
            return k;
        }
        // Spherical interpolation along the short arc.
        float bb[4] = {b[0], b[1], b[2], b[3]};
        float d = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
        // q and -q are the same rotation, so a negative dot product means the negated end key is
        // the nearer one. Without the flip the joint would turn the long way round.
        if (d < 0.0f) {
            for (float& c : bb) c = -c;
            d = -d;
        }
        // For nearly equal rotations sin_theta comes close to zero and the weights below would
        // divide by it. A straight blend is close enough at this angle, but it shortens the
        // quaternion slightly, hence the normalising.
        if (d > 0.9995f) {
            for (int c = 0; c < 4; ++c) out[c] = a[c] + (bb[c] - a[c]) * u;
            normalize_quat(out);
            return k;
        }
        const float theta = std::acos(std::max(d, -1.0f));
        const float sin_theta = std::sin(theta);
        // The weights keep the turning speed even along the arc. Halfway between keys with theta
        // at 90 degrees both are sin 45 / sin 90, about 0.707, which keeps the result at unit
        // length for unit keys.
        const float wa = std::sin((1.0f - u) * theta) / sin_theta;
        const float wb = std::sin(u * theta) / sin_theta;
        for (int c = 0; c < 4; ++c) out[c] = a[c] * wa + bb[c] * wb;
        return k;
    }
    // Cubic Hermite spline with the keys' tangents scaled by the segment length.
    const float dt = times[f] - times[i];
    // At u = 0 only h00 is non-zero and at u = 1 only h01, so the curve passes through both keys.
    // At u = 0.5 the weights are 0.5, 0.125, 0.5 and -0.125.
    const float u2 = u * u, u3 = u2 * u;
    const float h00 = 2.0f * u3 - 3.0f * u2 + 1.0f;
    const float h10 = u3 - 2.0f * u2 + u;
    const float h01 = 3.0f * u2 - 2.0f * u3;
    const float h11 = u3 - u2;
    // A segment uses the tangent leaving its first key and the one entering its second. Both are
    // slopes per unit of time, so they are multiplied by dt to fit u, which runs from 0 to 1.
    const float* out_i = values.data() + k * (3 * i + 2);
    const float* in_f = values.data() + k * (3 * f);
    for (std::size_t c = 0; c < k; ++c) {
        out[c] = h00 * a[c] + h10 * dt * out_i[c] + h01 * b[c] + h11 * dt * in_f[c];
    }
    // The spline treats the four components separately, so a rotation generally leaves unit length
    // and must be brought back.
    if (channel.property == ChannelProperty::Rotation) normalize_quat(out);
    return k;
}

}  // namespace

Status AnimChannel::validate() const {
    // sample_into() reads times[0] without looking, so a channel without keys has to be refused
    // here. Equal neighbouring times pass; falling, negative or non-finite ones do not.
    if (times.empty()) return Err("kanaal zonder keyframes");
    for (std::size_t i = 0; i < times.size(); ++i) {
        const float t = times[i];
        if (!std::isfinite(t) || t < 0.0f || (i + 1 < times.size() && t > times[i + 1])) {
            return Err("keyframetijden niet eindig of niet oplopend");
        }
    }
    // Floats per key: a cubic rotation needs 4 * 3 = 12, so two keys need exactly 24 values. This
    // count is what keeps the offsets in sample_into() inside the list.
    const std::size_t k = value_width(property) * (interpolation == Interpolation::CubicSpline ? 3 : 1);
    if (values.size() != k * times.size()) {
        return Err(fmt::format("{} waarden voor {} keyframes (verwacht {} per key)", values.size(), times.size(), k));
    }
    for (float v : values) {
        if (!std::isfinite(v)) return Err("niet-eindige keyframewaarde");
    }
    return {};
}

std::vector<float> AnimChannel::sample(float t) const {
    // Four floats hold the widest value, a rotation. Nothing is checked here, so the caller must
    // have seen validate() succeed.
    float out[4];
    const std::size_t k = sample_into(*this, t, out);
    return std::vector<float>(out, out + k);
}

// ---- Poses ----------------------------------------------------------------------

namespace {

// Working lists of one sampling call. Each thread keeps its own so that a
// render worker sampling view after view allocates only the results.
struct PoseScratch {
    std::vector<Vec3> translations;
    std::vector<Quat> rotations;
    std::vector<Vec3> scales;
    std::vector<Mat4> locals;
    std::vector<Mat4> worlds;
    // 1 once the world matrix at the same index has been stored, 0 before.
    std::vector<std::uint8_t> known;
    std::vector<std::size_t> chain;
};

PoseScratch& pose_scratch() {
    // There is one buffer per thread, so the next sampling call on that thread overwrites it.
    // Results must be copied out before they leave this code, never returned as references into
    // it.
    thread_local PoseScratch scratch;
    return scratch;
}

// Clip time: wrapped into [0, duration); time 0 for (near) empty clips.
float clip_time(const PreviewClip& clip, float t) {
    if (clip.duration <= 1e-5f || !std::isfinite(t)) return 0.0f;
    // fmod keeps the sign of t, so negative times need the step below: with duration 2, t = 5
    // gives 1 and t = -0.5 gives 1.5. A time equal to the duration wraps to 0.
    float wrapped = std::fmod(t, clip.duration);
    if (wrapped < 0.0f) wrapped += clip.duration;
    return wrapped;
}

// Fills s.locals with one local matrix per node for the clip and time.
void pose_locals(const PreviewCharacter& character, std::string_view clip_name, float t, PoseScratch& s) {
    const std::size_t n = character.nodes.size();
    s.translations.resize(n);
    s.rotations.resize(n);
    s.scales.resize(n);
    // Every node starts from its rest values, so what the clip does not animate stays at rest and
    // nothing remains from the buffer's previous pose.
    for (std::size_t i = 0; i < n; ++i) {
        s.translations[i] = character.nodes[i].translation;
        s.rotations[i] = character.nodes[i].rotation;
        s.scales[i] = character.nodes[i].scale;
    }

    // With no matching clip the rest pose stands.
    if (const PreviewClip* clip = find_clip(character.clips, clip_name)) {
        const float time = clip_time(*clip, t);
        for (const AnimChannel& channel : clip->channels) {
            // A channel with a bad node index or bad keys is left out while the rest of the clip
            // plays on. The check must come before sample_into(), which relies on it. If two
            // channels drive the same property of one node, the later one wins.
            if (channel.node >= n || !channel.validate().ok()) continue;
            float v[4];
            sample_into(channel, time, v);
            switch (channel.property) {
                case ChannelProperty::Translation: s.translations[channel.node] = {v[0], v[1], v[2]}; break;
                case ChannelProperty::Rotation: s.rotations[channel.node] = {v[0], v[1], v[2], v[3]}; break;
                case ChannelProperty::Scale: s.scales[channel.node] = {v[0], v[1], v[2]}; break;
            }
        }
    }

    s.locals.resize(n);
    for (std::size_t i = 0; i < n; ++i) s.locals[i] = trs(s.translations[i], s.rotations[i], s.scales[i]);
}

// World matrices without recursion: for every node not yet known, climb its
// parent chain until a known node, a root or the cut at depth n + 1 (which
// only a parent cycle reaches), then multiply back down storing each step.
// At the cut the node's local matrix stands in for its world and is not
// stored. The result is that of the memoised recursion world(i, depth).
void compute_worlds(std::span<const SceneNode> nodes, std::span<const Mat4> locals, std::vector<Mat4>& worlds,
                    std::vector<std::uint8_t>& known, std::vector<std::size_t>& chain) {
    const std::size_t n = nodes.size();
    auto local = [&](std::size_t i) -> const Mat4& { return i < locals.size() ? locals[i] : kIdentity; };
    worlds.resize(n);
    known.assign(n, 0);
    // The climb pushes at most n + 1 nodes before the cut, so this reserve spares the loop any
    // growth of the chain.
    chain.reserve(n + 2);
    for (std::size_t start = 0; start < n; ++start) {
        if (known[start]) continue;
        chain.clear();
        std::size_t node = start;
        std::size_t depth = 0;
        Mat4 acc;
        for (;;) {
            // Stopping at a finished node means each node of a proper tree is multiplied only
            // once, however the nodes are ordered.
            if (known[node]) {
                acc = worlds[node];
                break;
            }
            // A chain without a loop never gets this deep. With two nodes A and B that are each
            // other's parent, a start at A pushes A, B, A and then cuts at B, starting from B's
            // local matrix.
            if (depth > n) {
                acc = local(node);
                break;
            }
            const std::optional<std::size_t> parent = nodes[node].parent;
            // A parent index outside the list makes the node a root.
            if (!parent || *parent >= n) {
                acc = local(node);
                worlds[node] = acc;
                known[node] = 1;
                break;
            }
            chain.push_back(node);
            node = *parent;
            ++depth;
        }
        // The chain was filled going up, so it is read backwards: acc is the parent's world matrix
        // and the child's local goes on its right. A node that a loop put in the chain twice keeps
        // the product written last.
        for (std::size_t k = chain.size(); k-- > 0;) {
            const std::size_t below = chain[k];
            acc = mul(acc, local(below));
            worlds[below] = acc;
            known[below] = 1;
        }
    }
}

// Samples the pose and leaves every node's world matrix in s.worlds.
void pose_worlds(const PreviewCharacter& character, std::string_view clip, float t, PoseScratch& s) {
    pose_locals(character, clip, t, s);
    compute_worlds(character.nodes, s.locals, s.worlds, s.known, s.chain);
}

}  // namespace

std::vector<Mat4> sample_local_matrices(const PreviewCharacter& character, std::string_view clip, float t) {
    PoseScratch& s = pose_scratch();
    pose_locals(character, clip, t, s);
    return s.locals;
}

// locals may be shorter than nodes; a node without an entry counts as having the identity.
std::vector<Mat4> world_matrices(std::span<const SceneNode> nodes, std::span<const Mat4> locals) {
    std::vector<Mat4> worlds;
    std::vector<std::uint8_t> known;
    std::vector<std::size_t> chain;
    compute_worlds(nodes, locals, worlds, known, chain);
    return worlds;
}

std::vector<Mat4> sample_skin_matrices(const PreviewCharacter& character, std::string_view clip, float t) {
    PoseScratch& s = pose_scratch();
    pose_worlds(character, clip, t, s);
    std::vector<Mat4> palette(character.joints.size());
    for (std::size_t j = 0; j < palette.size(); ++j) {
        const std::size_t node = character.joints[j];
        const Mat4& world = node < s.worlds.size() ? s.worlds[node] : kIdentity;
        const Mat4& inverse_bind = j < character.inverse_binds.size() ? character.inverse_binds[j] : kIdentity;
        // The inverse bind takes a vertex into the joint's own space and the world matrix takes it
        // out again. For a joint bound at x = 5 and now at x = 7, a vertex at 5 goes to 0 and then
        // to 7. A missing node or bind matrix counts as the identity.
        palette[j] = mul(world, inverse_bind);
    }
    return palette;
}

std::optional<Mat4> animated_joint_world(const PreviewCharacter& character, std::string_view clip, float t,
                                         std::size_t joint) {
    // Both lookups, joint to node and node to matrix, are checked before the pose is worked out,
    // so a bad index costs nothing.
    if (joint >= character.joints.size() || character.joints[joint] >= character.nodes.size()) return std::nullopt;
    PoseScratch& s = pose_scratch();
    pose_worlds(character, clip, t, s);
    return s.worlds[character.joints[joint]];
}

std::optional<Mat4> rest_joint_world(const PreviewCharacter& character, std::size_t joint) {
    if (joint >= character.joints.size()) return std::nullopt;
    const std::size_t n = character.nodes.size();

    // The chain from the joint's node up to its root; n entries without
    // reaching a root means the parents loop. Asked for every joint whenever a
    // view is framed, so the chain lives in a buffer the thread reuses.
    thread_local std::vector<std::size_t> chain;
    chain.clear();
    std::size_t node = character.joints[joint];
    if (node >= n) return std::nullopt;
    chain.push_back(node);
    while (const std::optional<std::size_t> parent = character.nodes[node].parent) {
        // A chain of n nodes that still has a parent must repeat one, so it loops. Unlike
        // compute_worlds(), a bad parent index gives no result here instead of a root.
        if (chain.size() >= n || *parent >= n) return std::nullopt;
        node = *parent;
        chain.push_back(node);
    }

    Mat4 m = kIdentity;
    for (std::size_t k = chain.size(); k-- > 0;) {
        const SceneNode& sn = character.nodes[chain[k]];
        m = mul(m, trs(sn.translation, sn.rotation, sn.scale));
    }
    // Catches non-finite node values as well as products that overflowed on the way down.
    for (float v : m) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return m;
}

// ---- Static bodies --------------------------------------------------------------

Status StaticAcc::push(std::span<const Vec3> in_positions, std::span<const Vec3> in_normals,
                       std::span<const Vec2> in_uvs, std::span<const Vec4> in_colors,
                       std::span<const std::uint32_t> in_indices, Vec4 color, equipment::SharedTexture albedo,
                       bool flat, float alpha_cutoff, bool double_sided) {
    // Nothing drawable: skip quietly.
    if (in_positions.empty() || in_indices.size() < 3) return {};

    // Every check comes before the first append, so a refused mesh leaves no trace.
    if (in_indices.size() % 3 != 0) return Err("statisch lichaam: ongeldige driehoeksindices");
    // Indices count from this mesh's own first vertex, so they are checked against its positions
    // before the base offset is added.
    for (std::uint32_t index : in_indices) {
        if (index >= in_positions.size()) return Err("statisch lichaam: ongeldige driehoeksindices");
    }
    auto finite = [](const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); };
    if (!std::all_of(in_positions.begin(), in_positions.end(), finite) ||
        !std::all_of(in_normals.begin(), in_normals.end(), finite)) {
        return Err("statisch lichaam: niet-eindige posities of normalen");
    }
    // The new mesh is compared with the limit first, so the subtraction cannot wrap below zero.
    // With a limit of 100 and 90 vertices held, 20 more fail because 90 > 80.
    if (in_positions.size() > kStaticVertexLimit || positions.size() > kStaticVertexLimit - in_positions.size()) {
        return Err("statisch lichaam heeft te veel vertices");
    }

    // Once false it stays false: a single flat mesh, or one whose normals do not match its
    // positions in number, switches it off for the whole body.
    has_normals = has_normals && !flat && in_normals.size() == in_positions.size();

    const std::size_t base = positions.size();
    const std::size_t first_index = indices.size();
    indices.reserve(indices.size() + in_indices.size());
    // Shifts the indices past the vertices already held: with 100 there, index 2 becomes 102. base
    // must therefore be read before the positions are appended.
    for (std::uint32_t index : in_indices) indices.push_back(static_cast<std::uint32_t>(base + index));
    positions.insert(positions.end(), in_positions.begin(), in_positions.end());

    const std::size_t count = in_positions.size();
    normals.reserve(base + count);
    uvs.reserve(base + count);
    colors.reserve(base + count);
    // Normals, uvs and colours stay as long as positions: gaps are filled with an upward normal, a
    // zero uv and white, and surplus entries are ignored.
    for (std::size_t v = 0; v < count; ++v) {
        normals.push_back(v < in_normals.size() ? in_normals[v] : Vec3{0.0f, 1.0f, 0.0f});
        uvs.push_back(v < in_uvs.size() ? in_uvs[v] : Vec2{0.0f, 0.0f});
        colors.push_back(v < in_colors.size() ? in_colors[v] : Vec4{1.0f, 1.0f, 1.0f, 1.0f});
    }

    BodySurface surface;
    // A surface is a run of indices, so each accepted mesh keeps its own colour, texture and flags
    // within the shared lists.
    surface.first_index = first_index;
    surface.index_count = in_indices.size();
    surface.color = color;
    surface.albedo = std::move(albedo);
    surface.alpha_cutoff = alpha_cutoff;
    surface.specular = 0.0f;
    surface.flat = flat;
    surface.blend = false;
    surface.double_sided = double_sided;
    surfaces.push_back(std::move(surface));
    return {};
}

Result<PreviewCharacter> StaticAcc::finish(std::string_view kind, std::string note) && {
    // push() accepts empty meshes without a word, so a body that received nothing else is refused
    // here.
    if (positions.empty() || indices.size() <= 2) {
        return Err(fmt::format("statisch {}-lichaam heeft geen tekenbare driehoeken", kind));
    }
    PreviewCharacter body;
    // The count is read before positions is moved away, as the joint and weight lists below need
    // it.
    const std::size_t count = positions.size();
    body.positions = std::move(positions);
    body.normals = std::move(normals);
    body.uvs = std::move(uvs);
    body.colors = std::move(colors);
    body.indices = std::move(indices);
    body.surfaces = std::move(surfaces);
    // Every vertex hangs with full weight on joint 0, so the whole body moves as one rigid piece.
    body.joint_indices.assign(count, {0, 0, 0, 0});
    body.weights.assign(count, {1.0f, 0.0f, 0.0f, 0.0f});
    body.rig.form = BodyRig::Static{std::string(kind), std::move(note)};
    // Reads body.surfaces, since the accumulator's own list was moved from above. The first mesh's
    // colour becomes the tint of the body.
    body.tint = body.surfaces.empty() ? kDefaultTint : body.surfaces.front().color;
    body.has_normals = has_normals;
    return body;
}

}  // namespace vtr::preview
