// Reading the widget registry that the program writes after every frame to
// the file named by VTR_WIDGET_REGISTRY: {"frame": n, "widgets": [...]}, each
// widget with its stable id, kind, text, rectangle in points and state. Black-
// box tests find what is on screen, and where to click, through it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/result.hpp"

namespace vtr::testing {

struct RegistryWidget {
    std::string id;    // keys of the enclosing containers and the widget, joined by "/"
    std::string kind;  // "button", "label", ...
    std::string text;
    float x = 0;  // points, from the window's top left
    float y = 0;
    float width = 0;
    float height = 0;
    bool enabled = true;
    bool selected = false;
    std::optional<std::array<std::uint8_t, 4>> color;  // a label's own RGBA colour
    std::string hover;
};

struct Registry {
    std::uint64_t frame = 0;
    std::vector<RegistryWidget> widgets;

    // The widget with exactly this id, or nullptr.
    const RegistryWidget* find(std::string_view id) const;
    // The first widget whose shown text is exactly `text`, or nullptr.
    const RegistryWidget* find_text(std::string_view text) const;
};

// Parses one registry document. Fails with a message naming what is wrong.
Result<Registry> parse_registry(std::string_view text);
// Reads and parses the registry file (a missing file is an error).
Result<Registry> read_registry(const std::filesystem::path& file);

// Waits until the registry file holds a frame for which `ready` is true and
// returns it; nothing when `limit` passes first or `still_running` says the
// program ended. Woken by the file's replacement (the program renames a
// finished file over it), never by a fixed sleep.
std::optional<Registry> wait_for_registry(const std::filesystem::path& file,
                                          const std::function<bool(const Registry&)>& ready,
                                          const std::function<bool()>& still_running,
                                          std::chrono::milliseconds limit);

}  // namespace vtr::testing
