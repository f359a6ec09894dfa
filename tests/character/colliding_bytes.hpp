// Runs of bytes that the standard library's string hash cannot tell apart,
// for the tests that equal images are found at one pass's cost whatever a
// file does to a hash. The 64-bit std::hash<std::string_view> of libstdc++
// mixes each 8-byte word w into its state h as h = (h ^ f(w)) · m, with f a
// bijection and m odd. Flipping the top bit of f(w) flips only the top bit of
// the product, whatever h was; flipping it again in the next word's f cancels
// it. So each pair of words has a twin pair that leaves the state as it
// found it, and k pairs give 2^k runs of one hash, with no search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vtr::testing {

namespace colliding_detail {

inline constexpr std::uint64_t kMul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
inline constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

inline std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
inline std::uint64_t inverse(std::uint64_t odd) {
    std::uint64_t x = odd;
    for (int i = 0; i < 6; ++i) x *= 2 - odd * x;  // Newton's step doubles the correct low bits
    return x;
}
// The word mixing and its inverse.
inline std::uint64_t mixed(std::uint64_t word) { return shift_mix(word * kMul) * kMul; }
inline std::uint64_t unmixed(std::uint64_t value) {
    const std::uint64_t inv = inverse(kMul);
    return shift_mix(value * inv) * inv;
}
// The word whose mixing differs from `word`'s in the top bit alone.
inline std::uint64_t twin(std::uint64_t word) { return unmixed(mixed(word) ^ kTopBit); }

inline void put_word(std::string& out, std::uint64_t word) {
    char bytes[8];
    std::memcpy(bytes, &word, 8);
    out.append(bytes, 8);
}

inline std::size_t pairs_for(std::size_t count) {
    std::size_t pairs = 0;
    while ((std::size_t{1} << pairs) < count) ++pairs;
    return pairs;
}

}  // namespace colliding_detail

// `count` distinct runs of 16·⌈log2 count⌉ bytes whose hash is one value,
// whatever equal bytes stand before them (a multiple of 8) and after them.
inline std::vector<std::string> colliding_runs(std::size_t count) {
    using namespace colliding_detail;
    const std::size_t pairs = pairs_for(count);
    std::vector<std::string> runs(count);
    for (std::size_t n = 0; n < count; ++n) {
        for (std::size_t p = 0; p < pairs; ++p) {
            const std::uint64_t first = 0x0123456789abcdefu + p, second = 0xfedcba9876543210u - p;
            const bool twinned = (n >> p) & 1;
            put_word(runs[n], twinned ? twin(first) : first);
            put_word(runs[n], twinned ? twin(second) : second);
        }
    }
    return runs;
}

// `count` distinct runs of the length colliding_runs gives, which the hash
// tells apart as it does ordinary content.
inline std::vector<std::string> ordinary_runs(std::size_t count) {
    const std::size_t length = 16 * colliding_detail::pairs_for(count);
    std::vector<std::string> runs(count);
    for (std::size_t n = 0; n < count; ++n) {
        colliding_detail::put_word(runs[n], n);
        runs[n].resize(length, 'o');
    }
    return runs;
}

}  // namespace vtr::testing
