// The start screen, the top bar, the status bar and the contents of the
// modal windows.
#include <fmt/format.h>

#include "app/editor_panels.hpp"
#include "app/i18n.hpp"
#include "app/recent.hpp"
#include "project/text.hpp"

namespace vtr::editor {

// Draws the screen and returns what was pressed during this same call. Nothing is opened or
// created here; the caller acts on the requests.
ScreenRequests start_screen(std::span<const std::filesystem::path> recent) {
    ScreenRequests requests;
    ui::heading("title", "Vantorell Renderer");
    ui::label("intro", i18n::t("Open een bestaand character.vtd of kies een map voor een nieuw project."));
    ui::spacing(12);
    requests.open_project = ui::button("load", i18n::t("Project laden"));
    requests.new_project = ui::button("new", i18n::t("Nieuw project"));
    requests.settings = ui::button("settings", i18n::t("Instellingen"));
    // Without recent projects the caption and its spacing are left out as well.
    if (recent.empty()) return requests;

    // The recent projects; one that is gone is shown but cannot be opened.
    ui::spacing(16);
    ui::label("recent-caption", i18n::t("Recent geopend"));
    for (std::size_t i = 0; i < recent.size(); ++i) {
        // Each row uses the same ids, "open" or "missing", so the index keeps the rows apart.
        ui::Scope row = ui::keyed(i);
        const std::filesystem::path& entry = recent[i];
        // Path bytes need not be UTF-8. Only this copy for display is repaired; open_recent below
        // gets the original entry, so the file is still found under its real name.
        const std::string full = text::make_valid_utf8(entry.native());
        std::error_code ec;
        // With the error_code overload a failing lookup, such as a folder that may not be read,
        // counts as not found instead of throwing. The test runs on each call, so a file that
        // comes back can be opened again.
        if (std::filesystem::is_regular_file(entry, ec)) {
            if (ui::link("open", recent::label(entry))) requests.open_recent = entry;
            ui::hover_text(full);
        } else {
            ui::Scope gone = ui::disabled();
            ui::label("missing", i18n::t("{} (niet gevonden)", text::Name{recent::label(entry)}));
            ui::hover_text(full);
        }
    }
    return requests;
}

ScreenRequests top_bar(bool has_project, bool render_running) {
    ScreenRequests requests;
    ui::Scope row = ui::row("buttons");
    // The button call stands first in the condition because it also draws the button. With
    // has_project in front, the button would vanish when no project is open; now only its click is
    // ignored.
    if (ui::button("body", i18n::t("Body")) && has_project) requests.show = Screen{Screen::ProjectHome, 0};
    requests.preview2d = ui::button("preview2d", i18n::t("2D-preview"));
    requests.save = ui::button("save", i18n::t("Opslaan"));
    requests.settings = ui::button("settings", i18n::t("Instellingen"));
    // This scope lasts until the function returns, so it covers only the two buttons below, which
    // would replace the project. A button added after this line is disabled during a render too.
    ui::Scope busy = ui::disabled(render_running);
    requests.new_project = ui::button("new", i18n::t("Nieuw project"));
    requests.open_project = ui::button("open", i18n::t("Ander project"));
    return requests;
}

void status_bar(std::string_view text, bool ok) {
    // Wrapped, so a message wider than the window is read whole.
    ui::wrapped_label("text", text, ok ? ui::kStatusOk : ui::kStatusError);
}

// An empty result means that no button was pressed in this call, which is different from Cancel,
// an answer in itself.
std::optional<UnsavedChoice> unsaved_window() {
    ui::label("question", i18n::t("Er zijn wijzigingen die nog niet zijn opgeslagen."));
    ui::Scope row = ui::row("choices");
    std::optional<UnsavedChoice> choice;
    if (ui::button("save", i18n::t("Opslaan"))) choice = UnsavedChoice::Save;
    if (ui::button("discard", i18n::t("Niet opslaan"))) choice = UnsavedChoice::DontSave;
    if (ui::button("cancel", i18n::t("Annuleren"))) choice = UnsavedChoice::Cancel;
    return choice;
}

std::optional<RestartChoice> restart_window(const resume::ResumeCandidate& run) {
    ui::label("question", i18n::t("Een onderbroken render van deze set heeft al PNG's vastgelegd. "
                                  "Opnieuw beginnen verwijdert die run."));
    ui::label("run",
              i18n::t("{} · {} · {} van {} PNG's vastgelegd", run.name, run.status, run.journaled, run.png_files));
    if (run.blocked) {
        ui::Scope dim = ui::disabled();
        // The reason is stored as Dutch source text and translated only when shown, like the form
        // error in new_project_window.
        ui::label("blocked", i18n::t(*run.blocked));
    }
    ui::Scope row = ui::row("choices");
    std::optional<RestartChoice> choice;
    {
        // The inner block ends this scope before the next button, so a run that cannot be resumed
        // can still be started over or cancelled.
        ui::Scope blocked = ui::disabled(run.blocked.has_value());
        if (ui::button("resume", i18n::t("Hervat"))) choice = RestartChoice::Resume;
    }
    if (ui::button("start-over", i18n::t("Opnieuw beginnen"))) choice = RestartChoice::StartOver;
    if (ui::button("cancel", i18n::t("Annuleren"))) choice = RestartChoice::Cancel;
    return choice;
}

// The form lives with the caller and keeps the name, folder and error between calls, while the
// returned choice starts afresh each time. create can be set while the folder is unset or the name
// is blank, so the caller has to check both.
NewProjectChoice new_project_window(NewProjectForm& form, bool dialog_open) {
    NewProjectChoice choice;
    {
        ui::Scope row = ui::row("folder");
        ui::label("folder-label", i18n::t("Map"));
        if (form.folder)
            ui::mono_label("folder", text::make_valid_utf8(form.folder->native()));
        else
            ui::label("folder", i18n::t("nog niet gekozen"));
        ui::Scope waiting = ui::disabled(dialog_open);
        choice.pick_folder = ui::button("pick", i18n::t("Map kiezen…"));
    }
    {
        ui::Scope row = ui::row("name");
        ui::label("name-label", i18n::t("Naam"));
        const ui::TextEdit edit = ui::text_field("name", form.name);
        // The refusal was about the previous text, so the first edit clears it.
        if (edit.changed) form.error.reset();
        // Both flags are needed: leaving the field by a click elsewhere must not create a project.
        // The field stays enabled during the folder dialog, so dialog_open is tested here, as the
        // disabled button does below.
        if (edit.lost_focus && edit.enter && !dialog_open) choice.create = true;
    }
    // Used only for the preview; form.name stays as typed. With folder /work and name " Demo " the
    // line shows /work/Demo.
    const std::string trimmed(text::trim(form.name));
    // The target and the refusal wrap, so that both read whole in the small
    // start window.
    if (form.folder && !trimmed.empty())
        ui::wrapped_label("target",
                          i18n::t("Wordt aangemaakt: {}", text::make_valid_utf8((*form.folder / trimmed).native())));
    if (form.error) ui::wrapped_label("error", i18n::t(*form.error), ui::Color{230, 90, 80, 255});
    ui::Scope row = ui::row("buttons");
    {
        ui::Scope waiting = ui::disabled(dialog_open);
        if (ui::button("create", i18n::t("Aanmaken"))) choice.create = true;
    }
    if (ui::button("cancel", i18n::t("Annuleren"))) choice.cancel = true;
    return choice;
}

// Only reports the choice; the language in use is not changed here.
std::optional<Language> settings_window() {
    const bool dutch = i18n::LANG.load() == 1;
    ui::Scope row = ui::row("language");
    ui::label("language-label", i18n::t("Taal"));
    std::optional<Language> chosen;
    // Both names stand untranslated, so that readers can find their own language whichever one is
    // active.
    if (ui::selectable("english", "English", !dutch)) chosen = Language::English;
    if (ui::selectable("dutch", "Nederlands", dutch)) chosen = Language::Dutch;
    return chosen;
}

}  // namespace vtr::editor
