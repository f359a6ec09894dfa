/*
 * Turns the JSON list of on-screen widgets into a Registry and looks widgets up in it.
 * read_registry() hands the file's text to parse_registry(), which refuses a wrong outer shape but
 * fills in defaults for odd fields of a single widget. wait_for_registry() repeats that read until
 * the caller's condition holds, so an absent or unparsable file only means another round. The
 * pointers from the two lookups point into the Registry and hold only while its widget list stays
 * unchanged.
 */
#include "support/widget_registry.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "project/json.hpp"

namespace vtr::testing {

namespace {

// A missing key and a value of another type both give an empty string, so a caller cannot tell
// them from an empty text.
std::string text_of(const json::Value& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value && value->is_string() ? value->string : std::string();
}

// Only a JSON boolean counts; a number such as 1 gives the fallback, as a missing key does.
bool flag_of(const json::Value& object, std::string_view key, bool otherwise) {
    const json::Value* value = object.find(key);
    return value && value->type == json::Type::Bool ? value->boolean : otherwise;
}

// Anything but a number gives 0, so one bad element in a rectangle becomes 0 instead of failing
// the whole parse.
double number_of(const json::Value& value) {
    switch (value.type) {
        case json::Type::UInt: return static_cast<double>(value.uint);
        case json::Type::Int: return static_cast<double>(value.sint);
        case json::Type::Float: return value.number;
        default: return 0;
    }
}

}  // namespace

const RegistryWidget* Registry::find(std::string_view id) const {
    for (const RegistryWidget& widget : widgets) {
        if (widget.id == id) return &widget;
    }
    return nullptr;
}

// An empty `text` finds the first widget that has no text, since a missing one is stored as empty.
const RegistryWidget* Registry::find_text(std::string_view text) const {
    for (const RegistryWidget& widget : widgets) {
        if (widget.text == text) return &widget;
    }
    return nullptr;
}

Result<Registry> parse_registry(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return Err("registry: " + parsed.error());
    const json::Value& root = *parsed;
    const json::Value* frame = root.find("frame");
    const json::Value* widgets = root.find("widgets");
    // The frame must be an unsigned integer, so a negative one is refused; an empty widget list is
    // accepted.
    if (!root.is_object() || !frame || frame->type != json::Type::UInt || !widgets || !widgets->is_array()) {
        return Err("registry: expected {\"frame\": n, \"widgets\": [...]}");
    }
    Registry registry;
    registry.frame = frame->uint;
    for (const json::Value& item : widgets->items) {
        RegistryWidget widget;
        widget.id = text_of(item, "id");
        widget.kind = text_of(item, "kind");
        widget.text = text_of(item, "text");
        widget.hover = text_of(item, "hover");
        // When the state is left out, the widget counts as enabled and not selected, as in a fresh
        // RegistryWidget.
        widget.enabled = flag_of(item, "enabled", true);
        widget.selected = flag_of(item, "selected", false);
        // Without exactly four elements the rectangle stays all zeros, a widget of no size at the
        // origin.
        if (const json::Value* rect = item.find("rect"); rect && rect->is_array() && rect->items.size() == 4) {
            widget.x = static_cast<float>(number_of(rect->items[0]));
            widget.y = static_cast<float>(number_of(rect->items[1]));
            widget.width = static_cast<float>(number_of(rect->items[2]));
            widget.height = static_cast<float>(number_of(rect->items[3]));
        }
        if (const json::Value* color = item.find("color"); color && color->is_array() && color->items.size() == 4) {
            std::array<std::uint8_t, 4> rgba{};
            // Each channel must lie within 0 to 255 to fit the byte; a fraction is cut off, so
            // 127.9 becomes 127.
            for (std::size_t c = 0; c < 4; ++c) rgba[c] = static_cast<std::uint8_t>(number_of(color->items[c]));
            widget.color = rgba;
        }
        registry.widgets.push_back(std::move(widget));
    }
    return registry;
}

Result<Registry> read_registry(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Err("registry: cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return parse_registry(text.str());
}

std::optional<Registry> wait_for_registry(const std::filesystem::path& file,
                                          const std::function<bool(const Registry&)>& ready,
                                          const std::function<bool()>& still_running,
                                          std::chrono::milliseconds limit) {
    // Watch the folder before the first look, so no replacement slips by.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A failed set-up gives the same empty result as a time-out. The folder is watched rather than
    // the file, because a watch on the file would stay with the old inode after a rename over it.
    if (watch < 0) return std::nullopt;
    ::inotify_add_watch(watch, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<Registry> found;
    // The file is read before the program and the clock are checked, so a frame that is already
    // there is returned even with a limit of 0 or after the program's end.
    for (;;) {
        if (auto registry = read_registry(file); registry && ready(*registry)) {
            found = std::move(*registry);
            break;
        }
        if (!still_running()) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // This must come before the wait: poll takes a negative time as no limit at all.
        if (left.count() <= 0) break;
        // The program's end is not a file event: look at it every 100 ms.
        pollfd events{watch, POLLIN, 0};
        // With 250 ms left and no events, the waits are about 100, 100 and 50 ms.
        if (::poll(&events, 1, static_cast<int>(std::min<long long>(left.count(), 100))) > 0) {
            char buffer[4096];
            // What the events say does not matter, but they must be drained or the next poll would
            // return at once. The descriptor is non-blocking, so read fails and ends the loop when
            // the queue is empty.
            while (::read(watch, buffer, sizeof buffer) > 0) {
            }
        }
    }
    ::close(watch);
    return found;
}

}  // namespace vtr::testing
