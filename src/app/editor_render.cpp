// The editor's side of rendering: building render jobs from the open project,
// starting, resuming and resetting workers, the "Render alles" batch, the end
// notification and the scan for interrupted runs.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/editor.hpp"
#include "app/editor_panels.hpp"
#include "app/i18n.hpp"
#include "app/notify.hpp"
#include "app/sex_words.hpp"
#include "project/camera.hpp"
#include "project/digest.hpp"
#include "project/files.hpp"
#include "project/project.hpp"
#include "render/production.hpp"

namespace vtr::editor {

namespace {

// Limit that job_for passes on when it fingerprints the body model's file.
constexpr std::uint64_t kMaxBodyModelBytes = 33554432;  // 32 MiB
// The reason recorded for the item that was running when its batch was cancelled. It stands in the
// failed list, next to real errors.
constexpr std::string_view kCancelledItem = "geannuleerd (hervatbaar)";
// The warnings drawn at most in one list, and its height before it scrolls.
constexpr std::size_t kShownWarnings = 200;
constexpr float kWarningsHeight = 120;  // points

// Moves the lists out, so the batch is spent afterwards. Neither current nor queue reaches the
// summary: a caller that stops early has to turn them into failed and not_started entries first,
// as cancel_batch does.
RenderAllSummary summary_of(RenderAll& batch) {
    return RenderAllSummary{std::move(batch.done),        std::move(batch.skipped), std::move(batch.failed),
                            std::move(batch.not_started), batch.cancelled,          std::move(batch.warnings)};
}

// The summary line of a set in the batch, named as the plan names its item.
std::string batch_label(const render_job::RenderedSet& of) { return fmt::format("{} · {}", sex_word(of.sex), of.set); }

// Whether the batch has an item of this label, queued, running or ended.
bool has_item(const RenderAll& batch, std::string_view label) {
    // The lists hold three kinds of entry: bare labels, labels with a reason, and queue items.
    // Each search therefore brings its own way to read the label, returning a reference so that
    // comparing copies no strings.
    const auto named = [&](const auto& list, auto label_of) {
        return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return label_of(entry) == label; });
    };
    const auto itself = [](const std::string& l) -> const std::string& { return l; };
    const auto first = [](const LabelledReason& r) -> const std::string& { return r.first; };
    // An empty current equals no label, so it needs no check of its own.
    return batch.current == label || named(batch.done, itself) || named(batch.failed, first) ||
           named(batch.skipped, first) || named(batch.not_started, itself) ||
           named(batch.queue, [](const RenderAllItem& item) -> const std::string& { return item.label; });
}

// Adds warnings to the summary line of `label`, after those it has.
void add_warnings(RenderAll& batch, const std::string& label, std::vector<std::string> warnings,
                  std::uint64_t unlisted) {
    // An item that warned about nothing gets no line at all. A count without texts still does, so
    // that unlisted warnings are not lost.
    if (warnings.empty() && unlisted == 0) return;
    const auto line = std::find_if(batch.warnings.begin(), batch.warnings.end(),
                                   [&](const LabelledWarnings& w) { return w.label == label; });
    // The first warnings for a label open its line, which keeps the lines in the order in which
    // labels were first told. Later ones join that line, and their unlisted counts add up.
    if (line == batch.warnings.end()) {
        batch.warnings.push_back({label, std::move(warnings), unlisted});
        return;
    }
    std::move(warnings.begin(), warnings.end(), std::back_inserter(line->warnings));
    line->unlisted += unlisted;
}

// Ends the batch as a cancel: the running item failed, the rest not started.
RenderAllSummary cancel_batch(RenderAll batch) {
    // With 2 items done, a third running and 2 queued, the summary becomes 2 rendered, 1 failed
    // and 2 not started. The running item has to be recorded before current is reset, because its
    // label lives there.
    batch.failed.emplace_back(batch.current.value_or(std::string()), std::string(kCancelledItem));
    batch.current.reset();
    batch.cancelled = true;
    for (RenderAllItem& item : batch.queue) batch.not_started.push_back(std::move(item.label));
    batch.queue.clear();
    return summary_of(batch);
}

// The interrupted runs of the contract's target, newest first, checked
// against the cells the contract plans. When the job fails the checks a
// resume would fail on before drawing, every run is blocked with the reason:
// resuming it could only fail again.
Result<std::vector<resume::ResumeCandidate>> resumable_runs(const production::Contract& contract) {
    Result<std::vector<std::string>> planned = production::planned_paths(contract.plan, contract.job.sex, contract.set);
    if (!planned) return planned.failure();
    Result<std::vector<resume::ResumeCandidate>> found =
        resume::candidates(contract.job.output_dir, contract.json, *planned);
    if (!found) return found;
    // Checked once for the whole contract, since the outcome is the same for each run found. The
    // runs stay in the list, blocked, so that the user can see they exist and why they cannot
    // continue.
    if (Status fits = production::check_parts(contract); !fits) {
        for (resume::ResumeCandidate& candidate : *found) {
            // A run that was already blocked keeps its own reason, which says more about that run
            // than the general one.
            if (!candidate.blocked) candidate.blocked = fits.error();
        }
    }
    return found;
}

// The question for a fresh start of `job`, when that start would remove an
// interrupted, unlocked run of its target holding recorded cells. A job the
// contract refuses asks nothing: its worker says why it cannot start.
std::optional<RestartQuestion> restart_question_for(const RenderTarget& target, const RenderJob& job) {
    // A contract or a search that fails gives no question, and start_render then goes on to start
    // the worker.
    Result<production::Contract> contract = production::contract(job);
    if (!contract) return std::nullopt;
    Result<std::vector<resume::ResumeCandidate>> found = resumable_runs(*contract);
    if (!found) return std::nullopt;
    const resume::ResumeCandidate* asked = nullptr;
    for (const resume::ResumeCandidate& candidate : *found) {
        // Runs without recorded cells have nothing to lose, and locked runs are not removed by a
        // fresh start, so neither is worth a question.
        if (candidate.journaled == 0 || resume::is_locked(candidate.path)) continue;
        // The newest run that can be resumed wins, even over a newer blocked one. If the newest is
        // blocked and the second is not, the question is about the second, because only there is
        // resuming a real answer. A blocked run is asked about only when no other is left.
        if (!candidate.blocked) {
            asked = &candidate;
            break;
        }
        if (asked == nullptr) asked = &candidate;
    }
    if (asked == nullptr) return std::nullopt;
    // The candidate is copied into the question, because the pointer leads into a list that ends
    // with this function.
    return RestartQuestion{target, *asked};
}

}  // namespace

// ---- Summary -------------------------------------------------------------------------

namespace {

// Head and tail are separate functions so that text() and shown() are built from the same two
// pieces, one as it stands and the other translated piece by piece.
std::string summary_head(const RenderAllSummary& s) {
    return fmt::format("Render alles{}: {} gerenderd, {} overgeslagen, {} mislukt", s.cancelled ? " (geannuleerd)" : "",
                       s.rendered.size(), s.skipped.size(), s.failed.size());
}

// Empty when nothing was left waiting, so a batch that ran to its end shows three counts and no
// fourth.
std::string summary_tail(const RenderAllSummary& s) {
    return s.not_started.empty() ? std::string() : fmt::format(", {} niet gestart", s.not_started.size());
}

}  // namespace

// Also serves as the mark by which shown_status knows that the status line still tells of this
// batch. The status must therefore hold exactly this untranslated text, not that of shown().
std::string RenderAllSummary::text() const { return summary_head(*this) + summary_tail(*this); }

std::string RenderAllSummary::shown() const {
    // The whole text matches no single catalogue row; its two pieces do.
    std::string shown(i18n::t(summary_head(*this)));
    if (const std::string tail = summary_tail(*this); !tail.empty()) shown += i18n::t(tail);
    return shown;
}

// The view returned may point into a buffer of this thread that the next call overwrites. A caller
// that keeps the text has to copy it, as notify_render_end does.
std::string_view shown_status(const EditorApp& app) {
    // As soon as another message replaces the status, the texts differ and the ordinary
    // translation below takes over, although the summary itself is still kept.
    if (app.render_all_summary && app.session.status == app.render_all_summary->text()) {
        thread_local std::string summary;  // what the view shows, until the next call
        summary = app.render_all_summary->shown();
        return summary;
    }
    return i18n::t(app.session.status);
}

// ---- Jobs ------------------------------------------------------------------------------

Result<RenderJob> EditorApp::job_for(Sex sex, bool equipment, std::size_t item) const {
    // The checks run in this order; the first refusal is the answer.
    if (!session.project) return Err("geen project geopend");
    const ProjectFile& project = session.project->project;
    if (ProjectResult<void> shape = validate_shape(project); !shape) return Err(shape.error().text());
    // bodies is filled by reload_bodies, so a model that was missing or could not be drawn at that
    // time is refused here.
    if (!bodies[index(sex)]) return Err("dit lichaam heeft geen tekenbaar glTF/GLB-, FBX- of OBJ-model");
    if (!session.project->path.has_parent_path()) return Err("geen projectmap");
    const std::filesystem::path folder = session.project->path.parent_path();
    // Renders go only into the folder the project was opened from: another
    // folder renamed into its place, or a link to one, gets none.
    Result<files::UniqueFd, FolderError> held = reopen_folder(*session.project);
    // A replaced folder gets its own message, because the path still works and an operating system
    // error would explain nothing. The other faults below carry the system's text.
    if (!held && held.error().fault == FolderError::Fault::Replaced)
        return Err(
            fmt::format("de projectmap is vervangen door een andere map sinds het project geopend is; de "
                        "render is niet gestart ({})",
                        files::display(folder)));
    if (!held)
        return Err(fmt::format("de projectmap is niet bereikbaar: {}. De render is niet gestart ({})",
                               held.error().os_text, files::display(folder)));
    // Works from the folder just reopened and held, not from its path alone. The identity it
    // returns travels with the job as output_folder.
    ProjectResult<FileIdentity> output = prepare_output_dir(held->fd, folder, project.output_directory);
    if (!output) return Err(output.error().text());

    std::optional<equipment::Preset> preset;
    if (equipment) {
        // The index may come from a stored target, such as that of a restart question or a resume
        // scan, and so be older than the equipment list. It is checked against the list as it is
        // now.
        if (item >= session.equipment.size() || !session.equipment[item].preset)
            return Err("configureer eerst het equipment");
        preset = session.equipment[item].preset;
        // The set is named as saving would name it, also before the rename is saved.
        preset->name = session.equipment[item].name;
    }

    const std::optional<std::string>& model = body_model(project, sex);
    if (!model) return Err("dit lichaam heeft geen modelpad");
    // Only the verdict counts here. The path that is joined to the folder and recorded in the job
    // is the project's own text.
    if (Result<std::string> portable = portable_relative(*model); !portable) return portable.failure();
    Result<std::string> body_sha = digest::sha256_file(folder / *model, kMaxBodyModelBytes);
    if (!body_sha) return Err(fmt::format("body-fingerprint: {}", body_sha.error()));

    std::optional<std::string> equipment_sha;
    if (preset) {
        // The fingerprint is taken over the encoded preset after the current name was put in, so
        // it describes the set as this job will render it.
        Result<std::vector<std::uint8_t>> bytes = preset->encode();
        if (!bytes) return Err(fmt::format("equipment-fingerprint: {}", bytes.error()));
        equipment_sha = digest::sha256_hex(std::span<const std::uint8_t>(*bytes));
    }
    Result<DepthFormat> depth = DepthFormat::create(project.render.depth_bits, project.render.depth_encoding);
    if (!depth) return depth.failure();

    RenderJob job;
    job.body = *bodies[index(sex)];
    job.sex = sex;
    job.output_dir = folder / project.output_directory;
    job.output_folder = *output;
    job.project_id = project.id;
    job.project_name = project.name;
    job.body_model = render_job::SourceFingerprint{*model, std::move(*body_sha)};
    // Read from the preset before it is moved into the job two lines below; this order must stay.
    // Semi-transparency for equipment comes from the preset itself, while trimming is a project
    // setting for bodies and equipment apart.
    job.semi_transparency = preset ? preset->semi_transparency : project.render.semi_transparency_body;
    job.trim = preset ? project.render.trim_equipment : project.render.trim_body;
    job.equipment = std::move(preset);
    job.equipment_sha256 = std::move(equipment_sha);
    job.framing = project.render.framing[index(sex)];
    job.target_width = project.render.target_width;
    job.target_height = project.render.target_height;
    job.fps = project.render.fps;
    job.depth = *depth;
    return job;
}

// ---- Single renders --------------------------------------------------------------------

RenderTarget EditorApp::view_target() const {
    // The screen's value is an equipment index only on the equipment screen; on the body screen it
    // holds the index of a sex. It is set to 0 there, so that two targets for the same body
    // compare equal.
    const bool equipment = session.screen.kind == Screen::EquipmentConfig;
    return RenderTarget{controls.sex, equipment, equipment ? session.screen.value : 0};
}

// The two detail screens show only the render of their own subject. On every other screen the
// latest render is shown, whatever its target.
bool EditorApp::shows_render() const {
    const Screen::Kind kind = session.screen.kind;
    if (kind != Screen::BodyDetail && kind != Screen::EquipmentConfig) return true;
    return render_target == view_target();
}

// Does nothing while a worker runs or a question waits for its answer. The job is built first, so
// a project that cannot render gives an error instead of a question.
void EditorApp::start_render() {
    if (render_ui.running || restart_question) return;
    const RenderTarget target = view_target();
    Result<RenderJob> job = job_for(target.sex, target.equipment, target.item);
    if (!job) {
        session.fail(std::move(job).error());
        return;
    }
    // A fresh run removes the target's unfinished, unlocked runs; recorded
    // cells are never removed without asking.
    if (std::optional<RestartQuestion> question = restart_question_for(target, *job)) {
        restart_question = std::move(question);
        return;
    }
    spawn_render(target, std::move(*job), std::nullopt);
}

// The list was scanned for resume_target, which may differ from what is in view, so that target
// goes first. The path is held by value because begin_worker empties the list it may have come
// from.
void EditorApp::resume_run(std::filesystem::path run) {
    start_worker(resume_target.value_or(view_target()), std::move(run));
}

// Starts without asking. The job is built anew from the target, so changes made since the question
// or the scan count, and the checks of job_for run again. No run means a fresh start.
void EditorApp::start_worker(RenderTarget target, std::optional<std::filesystem::path> run) {
    if (render_ui.running) return;
    Result<RenderJob> job = job_for(target.sex, target.equipment, target.item);
    if (!job) {
        session.fail(std::move(job).error());
        return;
    }
    spawn_render(target, std::move(*job), std::move(run));
}

void EditorApp::answer_restart(RestartChoice choice) {
    if (!restart_question) return;
    // The question is taken out and cleared before the choice is acted on, so each one is answered
    // once. Choosing to resume a blocked run closes the question and starts nothing.
    RestartQuestion question = std::move(*restart_question);
    restart_question.reset();
    switch (choice) {
    case RestartChoice::Resume:
        if (!question.run.blocked) start_worker(question.target, std::move(question.run.path));
        break;
    case RestartChoice::StartOver: start_worker(question.target, std::nullopt); break;
    case RestartChoice::Cancel: break;
    }
}

void EditorApp::spawn_render(RenderTarget target, RenderJob job, std::optional<std::filesystem::path> run) {
    render = spawn(std::move(job), std::move(run), nullptr);
    render_target = target;
    begin_worker();
}

// Wipes what the previous render left behind, including its warnings and preview. The running flag
// is raised here and not on the worker's first event, so that a second start is refused at once.
void EditorApp::begin_worker() {
    render_ui = render_job::RenderUiState{};
    pass_texture.reset();
    render_ui.running = true;
    resume_candidates.clear();
    resume_scanned = false;
}

void EditorApp::reset_render() {
    // Lets go of the worker before clearing the state that belonged to it.
    render.reset();
    render_ui = render_job::RenderUiState{};
    pass_texture.reset();
    clear_resume_list();
    restart_question.reset();
    // A batch without its worker would never end: it ends as a cancel does,
    // quietly, keeping its summary.
    if (render_all) {
        RenderAll batch = std::move(*render_all);
        render_all.reset();
        render_all_summary = cancel_batch(std::move(batch));
    }
}

// ---- Batch ------------------------------------------------------------------------------

std::pair<std::deque<RenderAllItem>, std::vector<LabelledReason>> EditorApp::render_all_plan() const {
    // The order of the queue is the order of rendering. Labels are compared as text with those of
    // batch_label when warnings are filed, so both places must build them the same way.
    std::deque<RenderAllItem> queue;
    std::vector<LabelledReason> skipped;
    const ProjectFile* project = session.project ? &session.project->project : nullptr;
    auto has_model = [&](Sex sex) { return project != nullptr && body_model(*project, sex).has_value(); };

    // Both bodies first.
    for (Sex sex : kSexes) {
        std::string label = fmt::format("{} · body", sex_word(sex));
        if (has_model(sex))
            queue.push_back(RenderAllItem{RenderAllItem::Kind::Body, 0, std::move(label), sex});
        else
            skipped.emplace_back(std::move(label), "geen lichaam ingesteld");
    }
    // Then every equipment item for every sex it applies to.
    for (std::size_t index = 0; index < session.equipment.size(); ++index) {
        const session::EquipmentItem& item = session.equipment[index];
        // One line for the item, not one per sex: without a preset it is unknown which sexes it
        // applies to.
        if (!item.preset) {
            skipped.emplace_back(fmt::format("{} · equipment", item.name),
                                 item.error.value_or("equipment is niet geconfigureerd"));
            continue;
        }
        for (Sex sex : kSexes) {
            // A set for both sexes in a project with only one body model gives one queued item and
            // one skipped line. The qualified name is needed because the loop's own index hides
            // the function.
            if (!item.preset->applies[vtr::index(sex)]) continue;
            std::string label = fmt::format("{} · {}", sex_word(sex), item.name);
            if (has_model(sex))
                queue.push_back(RenderAllItem{RenderAllItem::Kind::Equipment, index, std::move(label), sex});
            else
                skipped.emplace_back(std::move(label), "geen lichaam ingesteld voor dit geslacht");
        }
    }
    return {std::move(queue), std::move(skipped)};
}

void EditorApp::start_render_all() {
    if (render_ui.running || render_all) return;
    auto [queue, skipped] = render_all_plan();
    render_all_summary.reset();
    RenderAll batch;
    // Counted before the queue is moved away. Items already skipped by the plan are not part of
    // the total.
    batch.total = queue.size();
    batch.queue = std::move(queue);
    batch.skipped = std::move(skipped);
    // The batch has to be in place first, because render_all_next works on the member. With an
    // empty queue it ends the batch straight away, with a summary of what was skipped.
    render_all = std::move(batch);
    render_all_next();
}

void EditorApp::render_all_next() {
    // Goes round until an item has started a worker or the queue is empty. After a start it
    // returns, and render_all_item_done calls it again when that worker has ended.
    while (render_all) {
        // The next item, or the end of the batch.
        if (render_all->queue.empty()) {
            end_render_all(false);
            return;
        }
        RenderAllItem item = std::move(render_all->queue.front());
        render_all->queue.pop_front();
        // Counts every item taken from the queue, also one that is skipped just below.
        ++render_all->started;

        // Items that cannot render are skipped, not fatal.
        Result<RenderJob> job = job_for(item.sex, item.kind == RenderAllItem::Kind::Equipment, item.equipment);
        if (!job) {
            render_all->skipped.emplace_back(std::move(item.label), std::move(job).error());
            continue;
        }
        Result<production::Contract> contract = production::contract(*job);
        if (!contract) {
            render_all->skipped.emplace_back(std::move(item.label), std::move(contract).error());
            continue;
        }

        // The newest interrupted run that may continue, if any.
        std::optional<std::filesystem::path> run;
        // A batch asks no restart question. It resumes where it can, and starts fresh when the
        // search fails or each run found is blocked.
        if (auto found = resumable_runs(*contract)) {
            for (resume::ResumeCandidate& candidate : *found) {
                if (candidate.blocked) continue;
                run = std::move(candidate.path);
                break;
            }
        }

        const bool equipment = item.kind == RenderAllItem::Kind::Equipment;
        // Set before the worker starts, because both the filing of its result and a cancel read
        // the label from here.
        render_all->current = std::move(item.label);
        const RenderTarget target{item.sex, equipment, equipment ? item.equipment : 0};
        spawn_render(target, std::move(*job), std::move(run));
        return;
    }
}

// Needs a batch to be present. It is taken out of the member first, so the editor no longer counts
// as being in a batch when the status and the notification are made.
void EditorApp::end_render_all(bool cancelled) {
    RenderAll batch = std::move(*render_all);
    render_all.reset();
    RenderAllSummary summary = cancelled ? cancel_batch(std::move(batch)) : summary_of(batch);
    session.status = summary.text();
    // Skipped items leave the status green; a failed item or a cancel turns it red.
    session.status_ok = !cancelled && summary.failed.empty();
    // Stored before the notification, which finds the translated summary by comparing the status
    // with it.
    render_all_summary = std::move(summary);
    notify_render_end();
}

void EditorApp::render_all_item_done() {
    if (!render_all) return;
    // The item's warnings stay with its line of the summary; a note of a set
    // that this render's recovery placed goes with the line of that set,
    // when the batch has one.
    const std::string current = render_all->current.value_or(std::string());
    std::vector<std::string> own;
    std::vector<std::pair<std::string, std::vector<std::string>>> others;  // by label, in the order first told
    // Each entry pairs the position of a warning with the set it is about. One iterator walks
    // along with the loop, which relies on those positions rising: with entries for 1 and 3,
    // warnings 0 and 2 are the item's own.
    auto other = render_ui.other_sets.begin();
    for (std::size_t i = 0; i < render_ui.warnings.size(); ++i) {
        const std::string& warning = render_ui.warnings[i];
        if (other != render_ui.other_sets.end() && other->first == i) {
            // The iterator moves on even when the label turns out to be the current item or
            // unknown to the batch. The warning then falls through to the item's own list.
            std::string label = batch_label((other++)->second);
            if (label != current && has_item(*render_all, label)) {
                auto line =
                    std::find_if(others.begin(), others.end(), [&](const auto& o) { return o.first == label; });
                if (line == others.end()) line = others.insert(others.end(), {std::move(label), {}});
                line->second.push_back(warning);
                continue;
            }
        }
        own.push_back(warning);
    }
    // Must come before the next item starts: begin_worker clears render_ui, and an empty queue
    // turns the batch into its summary. The unlisted count has no set attached, so it goes to the
    // current item.
    add_warnings(*render_all, current, std::move(own), render_ui.unlisted_warnings);
    for (auto& [label, warnings] : others) add_warnings(*render_all, label, std::move(warnings), 0);
    if (render_ui.result) {
        render_all->done.push_back(render_all->current.value_or(std::string()));
        render_all->current.reset();
        render_all_next();
    } else if (render_ui.error) {
        render_all->failed.emplace_back(render_all->current.value_or(std::string()), *render_ui.error);
        render_all->current.reset();
        render_all_next();
    } else {
        // Neither a result nor an error means the render was cancelled, and that ends the whole
        // batch. The current label is left in place for cancel_batch to record.
        end_render_all(true);
    }
}

// ---- End of a render ---------------------------------------------------------------------

void EditorApp::notify_render_end() {
    // A user who is looking at the editor can read the status line, so only an unfocused window
    // sends a notification.
    if (focused) return;
    notify::show(notify::Toast{std::string(i18n::t(session.status_ok ? "Render klaar" : "Render niet gelukt")),
                               std::string(shown_status(*this))});
}

void EditorApp::scan_resumable_runs(std::optional<RenderTarget> target) {
    const RenderTarget scanned = target.value_or(view_target());
    // Clearing comes first, because it also resets the two fields set next. Those are set before
    // any check, so a scan that is refused still counts as done for this target.
    clear_resume_list();
    resume_scanned = true;
    resume_target = scanned;
    Result<RenderJob> job = job_for(scanned.sex, scanned.equipment, scanned.item);
    if (!job) {
        // The status line gets the real reason, while the list shows a short general one.
        session.fail(std::move(job).error());
        resume_message = "geen renderbare job voor deze weergave";
        return;
    }
    Result<production::Contract> contract = production::contract(std::move(*job));
    if (!contract) {
        resume_message = std::move(contract).error();
        return;
    }
    Result<std::vector<resume::ResumeCandidate>> found = resumable_runs(*contract);
    if (!found) {
        resume_message = std::move(found).error();
        return;
    }
    resume_candidates = std::move(*found);
}

void EditorApp::clear_resume_list() {
    resume_candidates.clear();
    resume_scanned = false;
    resume_message.reset();
    resume_target.reset();
}

void EditorApp::keep_resume_list_of_view() {
    const Screen::Kind kind = session.screen.kind;
    // Other screens leave the list alone, so coming back to the same subject finds it still there.
    // It is dropped only when a detail screen shows a different target.
    if (kind != Screen::BodyDetail && kind != Screen::EquipmentConfig) return;
    if (resume_target && *resume_target != view_target()) clear_resume_list();
}

ui::Rect fitted_picture_rect(ui::Rect space, std::uint32_t width, std::uint32_t height) {
    // Rules out a division by zero and sizes that are not finite. The answer is then an empty
    // rectangle at the corner of the space.
    const bool usable = width > 0 && height > 0 && std::isfinite(space.width) && std::isfinite(space.height) &&
                        space.width > 0 && space.height > 0;
    if (!usable) return ui::Rect{space.x, space.y, 0, 0};
    // The smaller ratio keeps the whole picture inside the space, and it may enlarge as well. A
    // picture of 200 by 100 in a space of 400 by 300 gives min(2, 3) = 2, so it is drawn at 400 by
    // 200, 50 below the top.
    const float scale = std::min(space.width / static_cast<float>(width), space.height / static_cast<float>(height));
    const float w = static_cast<float>(width) * scale;
    const float h = static_cast<float>(height) * scale;
    return ui::Rect{space.x + (space.width - w) / 2, space.y + (space.height - h) / 2, w, h};
}

// ---- Panels -------------------------------------------------------------------------------------

void warning_list(std::string_view key, std::span<const std::string> warnings, std::uint64_t unlisted) {
    ui::Scope area = ui::scroll_area(key, kWarningsHeight);
    const std::size_t shown = std::min(warnings.size(), kShownWarnings);
    for (std::size_t i = 0; i < shown; ++i) {
        // The rows share the key \"text\", so each needs its own index around it.
        ui::Scope entry = ui::keyed(i);
        ui::line_label("text", i18n::t(warnings[i]), true);
    }
    // Adds the warnings cut off here to those that never had a text. With 250 warnings and 10
    // unlisted, 200 are drawn and the last line says 60.
    const std::uint64_t more = warnings.size() - shown + unlisted;
    if (more != 0) ui::weak_label("more", i18n::t("… en nog {} waarschuwingen", more));
}

ScreenRequests render_progress(const render_job::RenderUiState& render) {
    ScreenRequests requests;
    // The bar and its counts, once the plan's total is known.
    if (render.total != 0) {
        const float fraction = static_cast<float>(render.done) / static_cast<float>(render.total);
        ui::progress_bar("render-progress", fraction,
                         fmt::format("{} / {} · {}", render.done, render.total, i18n::t(render.status)));
    }
    // Offered for the whole run, also while old output is recovered or
    // removed; it only raises the flag, the worker's final event follows.
    if (render.running) requests.cancel_render = ui::button("render-cancel", i18n::t("Annuleer render"));
    // What the render warned about, until the next render starts.
    if (!render.warnings.empty()) {
        ui::label("render-warning-count",
                  i18n::t("Waarschuwingen: {}", render.warnings.size() + render.unlisted_warnings), ui::kStatusError);
        warning_list("render-warnings", render.warnings, render.unlisted_warnings);
    }
    return requests;
}

void pass_image(const render_job::RenderUiState& render, std::optional<ui::Texture>& texture,
                std::uint64_t& texture_count, float below) {
    if (!render.preview) return;
    const render_job::RgbaImage& image = *render.preview;
    ui::fitted_label("pass-label", i18n::t("Laatste voltooide pass: {}", render.label));

    // Uploaded once per newer image, never every frame.
    if (!texture) {
        // The count is noted only after a successful upload, here and in the replacement below. A
        // failed one is therefore tried again on the next frame.
        if (auto loaded = ui::load_texture("render-pass", image.bytes, image.width, image.height)) {
            texture = std::move(*loaded);
            texture_count = render.counter;
        }
    } else if (texture_count != render.counter) {
        if (ui::replace_texture(*texture, image.bytes, image.width, image.height)) texture_count = render.counter;
    }

    // The image centred on black in the remaining space, but for the rows
    // the screen draws below it.
    ui::Rect space = ui::free_rect();
    // When the rows below need more than there is, the height becomes 0 and fitted_picture_rect
    // gives an empty rectangle.
    space.height = std::max(0.0f, space.height - below);
    ui::paint_rect_filled(space, ui::Color{0, 0, 0, 255});
    if (texture) ui::paint_image("pass-image", *texture, fitted_picture_rect(space, image.width, image.height));
    ui::spacing(space.height);
}

ScreenRequests resume_scan(bool render_running) {
    ScreenRequests requests;
    ui::label("resume-caption", i18n::t("Onderbroken renders:"));
    // Lasts until the function returns, so it covers the button while a render is running.
    ui::Scope busy = ui::disabled(render_running);
    requests.scan_runs = ui::button("resume-scan", i18n::t("Zoek onderbroken runs"));
    ui::hover_text(i18n::t("Alleen runs met exact dezelfde bronnen en instellingen kunnen verder."));
    return requests;
}

void resume_scan_outcome(bool none_found) {
    if (!none_found) return;
    ui::Scope dim = ui::disabled();
    ui::label("resume-none", i18n::t("geen gevonden voor deze set"));
}

ScreenRequests resume_list(std::span<const resume::ResumeCandidate> runs, const std::optional<std::string>& message,
                           bool render_running) {
    ScreenRequests requests;
    if (message) ui::label("resume-message", i18n::t(*message), ui::kStatusError);

    // One row per candidate, newest first.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const resume::ResumeCandidate& c = runs[i];
        ui::Scope key = ui::keyed(i);
        ui::Scope row = ui::row("candidate");
        ui::label("candidate-text",
                  i18n::t("{} · {} · {} van {} PNG's vastgelegd", c.name, c.status, c.journaled, c.png_files));
        // A blocked run shows its reason in the place of the button, so it cannot be chosen.
        if (c.blocked) {
            ui::Scope dim = ui::disabled();
            ui::label("candidate-blocked", i18n::t(*c.blocked));
        } else {
            ui::Scope busy = ui::disabled(render_running);
            // Only notes the wish. Starting the worker here would empty the list that is still
            // being drawn.
            if (ui::button("resume", i18n::t("Hervat"))) requests.resume = c.path;
        }
    }
    return requests;
}

}  // namespace vtr::editor
