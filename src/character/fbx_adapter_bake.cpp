// Baking an FBX animation stack into linear keys: each animated node's whole
// local transform is sampled from the keys as read, brought into the scene's
// space and reduced to the keys that linear interpolation needs.
#include "character/fbx_adapter.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include <fmt/format.h>

#include "character/fbx_adapter_internal.hpp"

namespace vtr::fbx {

using detail::decompose;
using detail::lerp;
using detail::mul;
using detail::slerp;
using detail::trs;

namespace {

constexpr double kMaxBakeSeconds = 3600.0;
// Longest run of samples one reduced key may stand for.
constexpr std::size_t kMaxReducedSpan = 64;

// ---- Sampling and baking --------------------------------------------------------

// The value of a key list at time t: held before the first and after the last key.
template <class V, class Interpolate>
V sample_keys(const std::vector<double>& times, const std::vector<V>& values, double t, Interpolate interpolate) {
    const auto it = std::upper_bound(times.begin(), times.end(), t);
    if (it == times.begin()) return values.front();
    if (it == times.end()) return values.back();
    const std::size_t hi = static_cast<std::size_t>(it - times.begin());
    const std::size_t lo = hi - 1;
    const double span = times[hi] - times[lo];
    const double u = span > 0.0 ? (t - times[lo]) / span : 0.0;
    return interpolate(values[lo], values[hi], u);
}

// A channel whose key times are usable: finite and in ascending order.
ChannelKeys sanitized(const ChannelKeys& in) {
    ChannelKeys out = in;
    auto clean = [](std::vector<double>& times, auto& values) {
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < times.size() && i < values.size(); ++i) {
            if (std::isfinite(times[i])) order.push_back(i);
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
        std::vector<double> t;
        std::remove_reference_t<decltype(values)> v;
        for (std::size_t i : order) {
            t.push_back(times[i]);
            v.push_back(values[i]);
        }
        times = std::move(t);
        values = std::move(v);
    };
    clean(out.position_times, out.positions);
    clean(out.rotation_times, out.rotations);
    clean(out.scaling_times, out.scalings);
    return out;
}

Mat4 sample_link(const TransformLink& link, const ChannelKeys* channel, double t) {
    if (channel == nullptr) return link.rest;
    Transform at = link.rest_trs;
    if (!channel->positions.empty()) at.translation = sample_keys(channel->position_times, channel->positions, t, lerp);
    if (!channel->rotations.empty()) at.rotation = sample_keys(channel->rotation_times, channel->rotations, t, slerp);
    if (!channel->scalings.empty()) at.scale = sample_keys(channel->scaling_times, channel->scalings, t, lerp);
    return trs(at);
}

// Sample times of one node: the resample grid, every key time and both ends
// of the stack; of two times closer than 1/maximum_sample_rate the stack's
// ends win over key times and key times over grid times.
std::vector<double> sample_times(const std::vector<const ChannelKeys*>& channels, double duration,
                                 const BakeOptions& options) {
    struct Candidate {
        double time;
        int rank;  // 2 an end of the stack, 1 a key, 0 the grid
    };
    std::vector<Candidate> candidates = {{0.0, 2}, {duration, 2}};
    if (options.resample_rate > 0.0) {
        const double steps = std::floor(duration * options.resample_rate + 1e-9);
        for (double k = 1.0; k <= steps; k += 1.0) candidates.push_back({k / options.resample_rate, 0});
    }
    for (const ChannelKeys* c : channels) {
        for (const auto* times : {&c->position_times, &c->rotation_times, &c->scaling_times}) {
            for (double t : *times) {
                if (t > 0.0 && t < duration) candidates.push_back({t, 1});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.time < b.time || (a.time == b.time && a.rank > b.rank);
    });
    const double gap = options.maximum_sample_rate > 0.0 ? 1.0 / options.maximum_sample_rate : 0.0;
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
        if (kept.empty() || c.time - kept.back().time >= gap - 1e-12) {
            if (kept.empty() || c.time > kept.back().time) kept.push_back(c);
            continue;
        }
        if (c.rank > kept.back().rank && !(kept.back().rank == 2 && kept.size() == 1)) kept.back() = c;
    }
    std::vector<double> out;
    out.reserve(kept.size());
    for (const Candidate& c : kept) out.push_back(c.time);
    return out;
}

template <class V, class Interpolate>
bool restores(const std::vector<double>& times, const std::vector<V>& values, std::size_t a, std::size_t b,
              double threshold, Interpolate interpolate) {
    for (std::size_t k = a + 1; k < b; ++k) {
        const double span = times[b] - times[a];
        const double u = span > 0.0 ? (times[k] - times[a]) / span : 0.0;
        const V v = interpolate(values[a], values[b], u);
        for (std::size_t c = 0; c < v.size(); ++c) {
            if (!(std::fabs(v[c] - values[k][c]) <= threshold)) return false;
        }
    }
    return true;
}

// The samples linear interpolation needs: from each kept key, the furthest
// sample reached with every sample between restored within the threshold.
template <class Key, class V, class Interpolate>
std::vector<Key> reduce(const std::vector<double>& times, const std::vector<V>& values, double threshold,
                        Interpolate interpolate) {
    std::vector<Key> out;
    if (times.empty()) return out;
    std::vector<std::size_t> keep = {0};
    if (threshold > 0.0) {
        std::size_t a = 0;
        while (a + 1 < times.size()) {
            std::size_t b = a + 1;
            while (b + 1 < times.size() && b + 1 - a <= kMaxReducedSpan &&
                   restores(times, values, a, b + 1, threshold, interpolate)) {
                ++b;
            }
            keep.push_back(b);
            a = b;
        }
    } else {
        for (std::size_t i = 1; i < times.size(); ++i) keep.push_back(i);
    }
    for (std::size_t i : keep) out.push_back({times[i], values[i]});
    return out;
}

}  // namespace

Result<BakedAnim> bake_anim(const Scene& scene, std::size_t stack, const BakeOptions& options) {
    assert(scene.anim_data && stack < scene.anim_data->stacks.size() && "stack index checked by the caller");
    const AnimData& data = *scene.anim_data;
    const StackKeys& keys = data.stacks[stack];
    if (!std::isfinite(keys.ticks_per_second) || !(keys.ticks_per_second > 0.0)) {
        return Err("ongeldige framerate van de animatie");
    }
    if (!std::isfinite(keys.duration) || keys.duration > kMaxBakeSeconds) {
        return Err(fmt::format("animatie langer dan {} s", kMaxBakeSeconds));
    }

    // The channels of each node, by the factor of its transform they drive.
    std::vector<ChannelKeys> channels;
    for (const ChannelKeys& c : keys.channels) channels.push_back(sanitized(c));
    std::stable_sort(channels.begin(), channels.end(),
                     [](const ChannelKeys& a, const ChannelKeys& b) { return a.node < b.node; });

    BakedAnim baked;
    baked.playback_duration = keys.duration;
    std::size_t samples = 0;
    for (std::size_t first = 0; first < channels.size();) {
        const std::size_t node = channels[first].node;
        std::size_t end = first;
        while (end < channels.size() && channels[end].node == node) ++end;
        const std::vector<TransformLink>& links = data.links[node];
        std::vector<const ChannelKeys*> by_link(links.size(), nullptr);
        std::vector<const ChannelKeys*> node_channels;
        for (std::size_t i = first; i < end; ++i) {
            if (channels[i].link < links.size() && by_link[channels[i].link] == nullptr) {
                by_link[channels[i].link] = &channels[i];
                node_channels.push_back(&channels[i]);
            }
        }
        first = end;

        // Sample the node's whole local transform and bring it into the scene's space.
        const std::vector<double> times = sample_times(node_channels, keys.duration, options);
        if (times.size() > options.max_node_samples) {
            return Err(fmt::format("animatie heeft meer dan {} samples per node", options.max_node_samples));
        }
        samples += times.size();
        if (samples > options.max_samples) {
            return Err(fmt::format("animatie heeft meer dan {} samples in totaal", options.max_samples));
        }
        std::vector<Vec3> translations, scales;
        std::vector<Quat> rotations;
        for (double t : times) {
            Mat4 local = kIdentity;
            for (std::size_t l = 0; l < links.size(); ++l) local = mul(local, sample_link(links[l], by_link[l], t));
            const Transform trs = decompose(mul(mul(data.conversion, local), data.conversion_inverse));
            Quat q = trs.rotation;
            // Neighbouring keys on the same hemisphere interpolate the short way.
            if (!rotations.empty()) {
                const Quat& prev = rotations.back();
                if (q[0] * prev[0] + q[1] * prev[1] + q[2] * prev[2] + q[3] * prev[3] < 0.0) {
                    q = {-q[0], -q[1], -q[2], -q[3]};
                }
            }
            translations.push_back(trs.translation);
            rotations.push_back(q);
            scales.push_back(trs.scale);
        }
        BakedNode out;
        out.typed_id = node;
        const double threshold = options.key_reduction_threshold;
        out.translation_keys = reduce<BakedVec3>(times, translations, threshold, lerp);
        out.rotation_keys = reduce<BakedQuat>(times, rotations, threshold, slerp);
        out.scale_keys = reduce<BakedVec3>(times, scales, threshold, lerp);
        baked.nodes.push_back(std::move(out));
    }
    baked.samples = samples;
    return baked;
}

}  // namespace vtr::fbx
