// The editor library's globals, watched by the editor's test program.
#include <imgui.h>
#include <signal.h>

#include <string>

#include "app/i18n.hpp"
#include "app/ui.hpp"
#include "support/process_state.hpp"

namespace {

using vtr::testing::StateSeen;

// GLib ignores SIGPIPE for the whole process the first time it speaks D-Bus
// (a notification, the file chooser), and that cannot be undone while its
// worker thread writes to the bus. Every test of the editor starts as the
// program is once it has spoken to the desktop.
const bool kPipeAsGlibLeavesIt = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const bool kLanguage = vtr::testing::watch(
    "the interface language",
    [] {
        const std::uint8_t lang = vtr::i18n::LANG.load();
        return StateSeen{{lang == 0   ? "English"
                          : lang == 1 ? "Dutch"
                                      : "language " + std::to_string(lang)},
                         [lang] { vtr::i18n::LANG.store(lang); }};
    },
    [] {
        vtr::i18n::LANG.store(vtr::i18n::LANG.load() == 1 ? 0 : 1);
        return true;
    });

// A widget context left open makes the next one's creation fail.
const bool kWidgetContext = vtr::testing::watch(
    "the widget layer's context",
    [] {
        const bool open = ImGui::GetCurrentContext() != nullptr;
        return StateSeen{{open ? "open" : "none"}, [open] {
                             if (!open) vtr::ui::destroy_context();
                         }};
    },
    [] {
        if (ImGui::GetCurrentContext() != nullptr) return false;
        vtr::ui::create_context();
        return true;
    });

}  // namespace
