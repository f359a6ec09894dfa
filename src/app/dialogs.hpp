// Native file and folder dialogs that never block a frame. A screen asks the
// dialog service for a file with a purpose; the chooser runs on a thread of its
// own and the frame loop collects the answer, by purpose, in a later frame.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "project/result.hpp"
#include "project/sex.hpp"

namespace vtr::dialogs {

// What a dialog is for; handed back unchanged with its answer.
struct DialogPurpose {
    struct NewProjectFolder {
        bool operator==(const NewProjectFolder&) const = default;
    };
    struct OpenProject {
        bool operator==(const OpenProject&) const = default;
    };
    struct BodyModel {
        Sex sex = Sex::Male;  // the sex the model is for
        bool operator==(const BodyModel&) const = default;
    };
    struct AddPart {
        std::size_t item = 0;  // index of the equipment item
        bool operator==(const AddPart&) const = default;
    };
    struct Shinymap {
        std::size_t item = 0;
        std::size_t part = 0;
        bool operator==(const Shinymap&) const = default;
    };
    struct ImportPreset {
        bool operator==(const ImportPreset&) const = default;
    };
    struct FrameExportFolder {
        bool operator==(const FrameExportFolder&) const = default;
    };

    std::variant<NewProjectFolder, OpenProject, BodyModel, AddPart, Shinymap, ImportPreset, FrameExportFolder> value;

    bool operator==(const DialogPurpose&) const = default;
};

// The answer of one poll.
struct DialogPoll {
    // The dialog has closed; `path` is empty when the user cancelled.
    struct Picked {
        DialogPurpose purpose;
        std::optional<std::filesystem::path> path;
        bool operator==(const Picked&) const = default;
    };
    // The chooser could not be shown or broke down with this message; the
    // service is free again.
    struct Failed {
        DialogPurpose purpose;
        std::string message;
        bool operator==(const Failed&) const = default;
    };
    // No dialog is pending or open.
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // A dialog is open.
    struct Waiting {
        bool operator==(const Waiting&) const = default;
    };

    std::variant<Picked, Failed, Idle, Waiting> value;

    bool operator==(const DialogPoll&) const = default;
};

// The native-dialog service the application state holds.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Records the purpose as pending, only when no dialog is pending or open;
    // otherwise the call is ignored. Opens nothing by itself.
    virtual void start(DialogPurpose purpose) = 0;

    // Called once per frame. Opens a pending dialog on a thread of its own and
    // never waits for it: Waiting while it is open, Picked exactly once when it
    // closes, Failed exactly once when the chooser reported a failure, Idle
    // otherwise (also once when the dialog thread ended without an answer).
    virtual DialogPoll poll() = 0;
};

// A chooser's outcome: the chosen path, nothing when the user cancelled, or a
// message when the chooser failed (the dialog thread then sends no answer).
using PickResult = Result<std::optional<std::filesystem::path>>;

// Shows the blocking system chooser for the purpose: the desktop portal's
// file chooser over the session bus, or `zenity --file-selection` when the
// portal cannot be reached (no session bus, no portal service, no chooser
// method). Runs only on a dialog thread. A zenity child is killed when the
// process ends.
PickResult native_pick(const DialogPurpose& purpose);

// The one implementation of Dialogs. `pick` stands in for native_pick in tests
// and is called on the dialog thread.
class SystemDialogs final : public Dialogs {
public:
    using Picker = std::function<PickResult(const DialogPurpose&)>;

    SystemDialogs();
    explicit SystemDialogs(Picker pick);
    ~SystemDialogs() override;

    void start(DialogPurpose purpose) override;
    DialogPoll poll() override;

    struct Channel;  // the one-answer channel between a dialog thread and the poller

private:
    Picker pick_;
    std::shared_ptr<Channel> receiver_;
    std::optional<DialogPurpose> pending_;
};

}  // namespace vtr::dialogs
