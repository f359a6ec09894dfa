// A character's sex: which body model, framing and equipment binding a render
// uses. Every subsystem passes this one type; pairs kept per sex are indexed
// by index(), and files, folder names and descriptors store its name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vtr {

enum class Sex : std::uint8_t { Male, Female };

// Both sexes in pair order, for loops over a per-sex pair.
inline constexpr std::array<Sex, 2> kSexes = {Sex::Male, Sex::Female};

// The slot of the sex in a per-sex pair: 0 male, 1 female.
constexpr std::size_t index(Sex sex) { return sex == Sex::Female ? 1 : 0; }

// "male" or "female": the name that render contracts, descriptors, cell paths
// and folder names store.
constexpr std::string_view sex_name(Sex sex) { return sex == Sex::Female ? "female" : "male"; }

// The sex stored as exactly `name`; none for any other text (case counts).
constexpr std::optional<Sex> sex_from_name(std::string_view name) {
    if (name == "male") return Sex::Male;
    if (name == "female") return Sex::Female;
    return std::nullopt;
}

}  // namespace vtr
