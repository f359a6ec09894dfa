// Large JSON texts for the hostile-reader tests and benchmarks: lists and
// objects built to sit at a reader's own size limits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vtr::testing {

// "0,0,…,0" of `bytes` bytes, or one byte less when they do not come out even.
inline std::string zero_list(std::size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + 2 < bytes) out += "0,";
    return out + "0";
}

enum class KeyOrder { Ascending, Descending };

// An object with `keys` members "k000000": 0 after the members `first`
// (JSON text without braces). Descending keys each sort before all earlier
// ones: the worst case for a reader that inserts members one at a time.
inline std::string many_keys(std::size_t keys, std::string_view first, KeyOrder order = KeyOrder::Ascending) {
    std::string out = "{" + std::string(first);
    for (std::size_t n = 0; n < keys; ++n) {
        const std::size_t i = order == KeyOrder::Ascending ? n : keys - 1 - n;
        out += fmt::format("{}\"k{:06}\":0", out.size() > 1 ? "," : "", i);
    }
    return out + "}";
}

}  // namespace vtr::testing
