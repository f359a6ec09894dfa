// The render worker, from the job to the promoted export set, and the thread
// that runs it. Every step reports through the event sink; a failure returns
// its message, leaving a failure or cancel marker only where the run can be
// resumed from (after the cell loop).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/export_set.hpp"
#include "exportset/resume.hpp"
#include "project/os_error.hpp"
#include "project/text.hpp"
#include "project/trace.hpp"
#include "render/production_worker.hpp"

namespace vtr::production {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClampNote = "rendered this attempt; kept files from a resumed run are not re-counted";
constexpr std::uint32_t kCompleteVersion = 6;

// Status events of the worker's own steps.
struct Reporter {
    const EventSink& emit;
    std::uint32_t total = 0;  // the plan's passes once known

    void operator()(std::string text, std::uint32_t done = 0) const {
        emit(RenderEvent{RenderEvent::Status{std::move(text), done, total}});
    }
    // A repair or deletion the user must see, however many come at once,
    // with the set it tells of when that is not this render's.
    void note(std::string text, std::optional<render_job::RenderedSet> other_set = std::nullopt) const {
        emit(RenderEvent{RenderEvent::Status{std::move(text), 0, total, true, 0, std::move(other_set)}});
    }
};

// The wall clock in nanoseconds since the UNIX epoch.
Result<unsigned __int128> clock_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return Err("systeemklok staat vóór 1970-01-01");
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<unsigned __int128>(secs.count()) * 1000000000u + static_cast<unsigned __int128>(sub.count());
}

// failed.json or cancelled.json beside the journal, so the run can be resumed.
void write_marker(const RunState& run, std::string_view name, std::string_view error, std::size_t png_files_done) {
    json::Value marker = json::Value::object();
    marker.set("attempt", run.attempt);
    marker.set("completed_passes", run.completed_passes);
    marker.set("error", std::string(error));
    marker.set("png_files", run.contract.plan.png_files);
    marker.set("png_files_done", static_cast<std::uint64_t>(png_files_done));
    marker.set("total_passes", run.contract.plan.passes);
    // The run fails with its own message whatever becomes of the marker.
    (void)write_json(run.run_dir, name, marker);
}

json::Value complete_record(const RunState& run, const atlas::AtlasOutput& atlas, json::Value identity) {
    json::Value clamped = json::Value::object();
    clamped.set("highres_pixels", run.clamped_pixels);
    clamped.set("note", kClampNote);
    clamped.set("views", run.clamped_views);
    json::Value sums = json::Value::object();
    for (const auto& [cell, digest] : run.checksums) sums.push(cell, digest);  // map order is byte order

    json::Value record = json::Value::object();
    record.set("atlas", atlas.to_json());
    record.set("depth_clamped", std::move(clamped));
    record.set("format_version", kCompleteVersion);
    record.set("identity", std::move(identity));
    record.set("passes", run.completed_passes);
    record.set("png_files", run.contract.plan.png_files);
    record.set("png_sha256", std::move(sums));
    record.set("status", "complete");
    return record;
}

// Whether the output folder is still the folder the render was asked for. A
// render is placed by its folder's name: another folder renamed into the
// output folder's place, or a link to one, must get neither a run nor a result.
bool output_folder_kept(const RenderJob& job) {
    if (!job.output_folder) return true;
    struct stat st {};
    if (::stat(job.output_dir.c_str(), &st) != 0) return false;
    return files::identity_of(st) == *job.output_folder;
}

// Why a render whose output folder was replaced after it started placed nothing.
std::string replaced_output(const RenderJob& job) {
    return fmt::format("de uitvoermap {} is niet meer de map waarvoor de render is gestart; het resultaat is niet "
                       "geplaatst",
                       job.output_dir.string());
}

// Why a render did not start in an output folder it cannot write in.
std::string unwritable_output(const fs::path& output, int error) {
    if (error == EROFS)
        return fmt::format("de uitvoermap {} staat op een alleen-lezen bestandssysteem; de render is niet gestart",
                           output.string());
    return fmt::format("de uitvoermap {} is niet beschrijfbaar: {}; de render is niet gestart", output.string(),
                       resume::io(error));
}

// The hidden folders runs of this sex and set left behind, removed by
// whoever resumes or finishes one.
void remove_leftovers(const RunState& run, const Reporter& report) {
    const RenderJob& job = run.contract.job;
    for (const std::string& name : resume::discard_leftovers(job.output_dir, job.sex, run.contract.set))
        report.note(fmt::format("Oude onvoltooide render verwijderd: {}", name));
}

// The result folder of this render's sex and set when it holds a set rendered
// for this very contract.
std::optional<resume::PlacedRun> placed_result(const RunState& run, const json::Value& contract) {
    const RenderJob& job = run.contract.job;
    fs::path result = job.output_dir / resume::result_dir_name(job.sex, run.contract.set);
    export_set::ExportResult<atlas::AtlasSet> set = atlas::AtlasSet::open_run(result);
    if (!set || !set->vtda.export_) return std::nullopt;
    if (!resume::contract_differences(set->vtda.export_->render, contract).empty()) return std::nullopt;
    resume::PlacedRun placed;
    placed.result = std::move(result);
    return placed;
}

// The set a placed run is of, when it is not this render's own.
std::optional<render_job::RenderedSet> other_set(const RunState& run, const resume::PlacedRun& placed) {
    if (placed.sex == run.contract.job.sex && placed.set == run.contract.set) return std::nullopt;
    return render_job::RenderedSet{placed.sex, placed.set};
}

// What recovery said, each note of a placed run told as of that run's set.
void report_recovery(const RunState& run, const resume::Recovery& recovered, const Reporter& report) {
    for (const resume::RecoveryNote& note : recovered.notes) {
        const resume::PlacedRun* placed = note.placed ? &recovered.placed.at(*note.placed) : nullptr;
        std::optional<render_job::RenderedSet> of = placed ? other_set(run, *placed) : std::nullopt;
        report.note(fmt::format("Herstel: {}", note.text), of);
        if (placed == nullptr) continue;
        for (const std::string& name : placed->removed)
            report.note(fmt::format("Oude onvoltooide render verwijderd: {}", name), of);
    }
}

// Steps 3 and 4: the output folder and its recovery. Returns the run of this
// very contract that was just placed, by this recovery or by another instance
// it waited for (whose warnings that instance lists): then nothing is left to
// render.
Result<std::optional<resume::PlacedRun>> recover_output(const RunState& run, const CancelFlag& cancel,
                                                        const Reporter& report) {
    const RenderJob& job = run.contract.job;
    const fs::path& output = job.output_dir;
    if (!output_folder_kept(job))
        return Err(
            fmt::format("de uitvoermap {} is niet meer de map waarvoor de render is gestart; er is niets "
                        "geschreven",
                        output.string()));
    std::error_code ec;
    fs::create_directories(output, ec);
    if (ec) return Err(fmt::format("uitvoermap {} maken: {}", output.string(), resume::io(ec.value())));
    // A folder the render cannot write in is refused before anything is
    // looked at, naming the folder the user chose rather than the run
    // folder that would have failed.
    if (::access(output.c_str(), W_OK) != 0) return Err(unwritable_output(output, errno));
    Result<json::Value> contract = resume::normalized(run.contract.json);
    if (!contract) return contract.failure();

    // A finished run of this sex and set that another instance is placing may
    // be this very render: it is waited for once, then recovery looks again
    // in case that instance gave it up.
    const std::string ending = fmt::format("-{}-{}", sex_name(job.sex), run.contract.set);
    for (int pass = 0; pass < 2; ++pass) {
        Result<resume::Recovery> recovered = resume::recover_runs(output);
        if (!recovered) return recovered.failure();
        report_recovery(run, *recovered, report);
        for (resume::PlacedRun& placed : recovered->placed) {
            if (resume::contract_differences(placed.contract, *contract).empty())
                return std::optional(std::move(placed));
        }

        bool waited = false;
        for (const std::string& name : recovered->elsewhere) {
            if (pass == 1 || !name.ends_with(ending)) continue;
            report(fmt::format("Wacht op de voltooide render {}, die elders wordt geplaatst", name));
            while (resume::is_locked(output / name)) {
                if (cancel->load()) return Err("geannuleerd");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            waited = true;
        }
        if (!waited) break;
        if (std::optional<resume::PlacedRun> placed = placed_result(run, *contract)) return placed;
    }
    return std::optional<resume::PlacedRun>();
}

// Steps 5 and 6: the run folder with its session: the one named to resume,
// or a fresh one with its render.json.
Result<resume::RunSession> open_run(const RunState& run, const std::optional<fs::path>& resume_run,
                                    const Reporter& report) {
    const RenderJob& job = run.contract.job;
    const fs::path& output = job.output_dir;

    if (resume_run) {
        Result<resume::RunSession> resumed =
            resume::RunSession::resume(output, *resume_run, run.contract.json, run.planned,
                                       [&](std::uint64_t checked, std::uint64_t planned) {
                                           report(fmt::format("Controle bestaande uitvoer: {}/{} PNG's", checked,
                                                              planned));
                                       });
        if (resumed) remove_leftovers(run, report);
        return resumed;
    }

    Result<std::vector<std::string>> removed = resume::discard_stale(output, job.sex, run.contract.set);
    if (!removed) return removed.failure();
    for (const std::string& name : *removed) report.note(fmt::format("Oude onvoltooide render verwijderd: {}", name));

    Result<unsigned __int128> now = clock_ns();
    if (!now) return now.failure();
    return resume::RunSession::create(
        output, resume::in_progress_name(*now, static_cast<std::uint32_t>(::getpid()), job.sex, run.contract.set),
        run.contract.json);
}

// What the atlases are written from: the run's cells, in memory and in its folder.
atlas::AtlasWriteContext atlas_context(const RunState& run, const CancelFlag& cancel) {
    const RenderJob& job = run.contract.job;
    return atlas::AtlasWriteContext{run.run_dir,         run.contract.json, run.contract.plan, job.sex,
                                    run.contract.set,    run.checksums,     *cancel,           run.cells,
                                    job.target_width,    job.target_height, run.attempt,       job.trim};
}

// Steps 15 to 23: atlases, complete.json, the checks, stripping and promotion.
// `lock` holds run.lock until the run has its result name.
Result<fs::path> finish_run(RunState& run, const CancelFlag& cancel, files::UniqueFd lock, const Reporter& report) {
    const RenderJob& job = run.contract.job;

    trace::Steps step("atlases");
    const atlas::Progress texts = [&](std::string_view text) { report(std::string(text), run.completed_passes); };
    Result<atlas::AtlasOutput> atlases =
        run.atlases ? run.atlases->finish(texts) : atlas::write_atlases(atlas_context(run, cancel), texts);
    run.atlases.reset();
    if (!atlases) return Err(located(fmt::format("atlassen schrijven in {}", run.run_dir.string()), atlases.error()));
    // The encoded cells are not needed any more; the atlases hold them now.
    run.cells.clear();

    step.next("complete.json");
    Result<json::Value> identity = export_set::complete_identity_json(run.contract.json);
    if (!identity) return identity.failure();
    if (Status st = write_json(run.run_dir, "complete.json", complete_record(run, *atlases, std::move(*identity))); !st) {
        return Err(located(fmt::format("complete.json schrijven in {}", run.run_dir.string()), st.error()));
    }

    // The whole set's count, views kept from an interrupted attempt included,
    // as an uninterrupted render would give it; complete.json counts this
    // attempt's alone.
    if (std::optional<std::string> total = clamped_total_warning(run)) report(std::move(*total), run.completed_passes);

    // The finished set must open and verify before anything is removed for
    // good; its atlases are read this once, and decoded only when their
    // bytes were not checked while they were written.
    step.next("open set");
    export_set::ExportResult<atlas::AtlasSet> set = atlas::AtlasSet::open_run_checked(run.run_dir, atlases->checked);
    if (!set) return Err(fmt::format("voltooide render faalt controle: {}", set.error().message));
    step.next("remove checkpoints");
    if (Status st = resume::remove_cell_checkpoints(run.run_dir); !st)
        return Err(located(fmt::format("checkpoints opruimen in {}", run.run_dir.string()), st.error()));
    step.next("check run");
    if (auto checked = export_set::ExportRun::check(run.run_dir, *set); !checked) {
        return Err(fmt::format("voltooide render faalt controle: {}", checked.error().message));
    }

    // The lock is held until the run has its result name: no other instance
    // resumes, discards or promotes it meanwhile.
    step.next("strip and promote");
    // Checked before the run gives up its bookkeeping, so a refused run stays resumable.
    if (!output_folder_kept(job)) return Err(replaced_output(job));
    if (Status st = resume::strip_bookkeeping(run.run_dir, &lock); !st) return st.failure();
    Result<fs::path> placed =
        resume::promote(job.output_dir, run.run_dir, resume::result_dir_name(job.sex, run.contract.set));
    if (!placed) return placed.failure();
    resume::drop_run_lock(*placed, std::move(lock));
    remove_leftovers(run, report);
    return placed;
}

// The run folder, its cells, the atlases and the promotion, once the output
// folder was checked and holds no finished result of this render.
Status render_run(RunState& run, const std::optional<fs::path>& resume_run, channel::Sender<GpuRequest> requests,
                  const CancelFlag& cancel, const Repaint& repaint, const EventSink& emit,
                  const PreviewWanted& preview_wanted, const Reporter& report) {
    Result<resume::RunSession> session = open_run(run, resume_run, report);
    if (!session) return session.failure();

    // What the body model left out of its clips.
    for (const preview::PreviewClip& clip : run.contract.job.body.clips) {
        for (const std::string& note : clip.notes) {
            report(fmt::format("Let op: clip '{}': kanaal niet toegepast: {}", text::one_line(clip.name), note));
        }
    }
    // Each clip is sampled under a name of its own, so clips with equal names
    // keep their own animations; render.json and the labels keep the model's names.
    for (std::size_t i = 0; i < run.contract.job.body.clips.size(); ++i) {
        run.contract.job.body.clips[i].name = fmt::format("render-clip-{}", i);
    }

    run.verified = session->verified;
    run.recorded_clamped = std::move(session->verified_clamped);  // the IO thread has no use for them
    run.attempt = session->attempt;
    run.run_dir = session->run_dir;
    Result<io_queue::IoQueue> io = io_queue::IoQueue::start(std::move(*session), run.verified, cancel);
    if (!io) return io.failure();
    run.io.emplace(std::move(*io));

    // Rendering. A run that draws every cell has its atlases encoded meanwhile.
    if (run.verified.empty()) {
        Result<std::unique_ptr<atlas::AtlasesInAdvance>> atlases =
            atlas::AtlasesInAdvance::start(atlas_context(run, cancel));
        if (atlases) run.atlases = std::move(*atlases);
    }
    WorkerLinks links{std::move(requests), cancel, repaint, emit, preview_wanted};
    Status rendered = run_cells(run, links);
    // Atlases of a render that stops here are not written.
    if (run.atlases && !rendered) run.atlases.reset();
    // The read-back memory kept for the next view is not needed by the finishing.
    drop_recycled_buffers();

    // Every submitted file is published before the IO thread hands the session back.
    std::optional<std::string> io_error;
    files::UniqueFd lock;
    if (!run.io) {
        io_error = "IO-queue ontbreekt";
    } else {
        Result<std::pair<resume::RunSession, io_queue::Checksums>> done = io_queue::IoQueue::finish(std::move(*run.io));
        run.io.reset();
        if (done) {
            lock = std::move(done->first).into_lock();
            run.checksums = std::move(done->second);
        } else {
            io_error = std::move(done).error();
        }
    }

    // A run stopped here can be resumed; its marker says why it stopped.
    if (!rendered) {
        write_marker(run, cancel->load() ? "cancelled.json" : "failed.json", rendered.error(),
                     io_error ? 0 : run.checksums.size());
        return rendered;
    }
    if (io_error) {
        run.atlases.reset();
        write_marker(run, "failed.json", *io_error, 0);
        return Err(std::move(*io_error));
    }
    if (run.checksums.size() != run.contract.plan.png_files) {
        run.atlases.reset();
        std::string message = fmt::format("checksumtelling {} wijkt af van geplande {} PNGs", run.checksums.size(),
                                          run.contract.plan.png_files);
        write_marker(run, "failed.json", message, run.checksums.size());
        return Err(std::move(message));
    }

    Result<fs::path> result = finish_run(run, cancel, std::move(lock), report);
    if (!result) return result.failure();
    emit(RenderEvent{RenderEvent::Finished{std::move(*result)}});
    return {};
}

}  // namespace

Status execute_target(RenderJob job, const std::optional<fs::path>& resume_run, channel::Sender<GpuRequest> requests,
                      const CancelFlag& cancel, const Repaint& repaint, const EventSink& emit,
                      const PreviewWanted& preview_wanted) {
    trace::name_thread("render worker");
    RunState run;
    Reporter report{emit};

    // The contract and its plan; nothing on disk changes before they hold.
    Result<Contract> contract = production::contract(std::move(job));
    if (!contract) return contract.failure();
    run.contract = std::move(*contract);
    report.total = run.contract.plan.passes;
    Result<std::vector<std::string>> planned =
        planned_paths(run.contract.plan, run.contract.job.sex, run.contract.set);
    if (!planned) return planned.failure();
    run.planned = std::move(*planned);
    // Parts that do not fit this body would fail at the first view, after a
    // run folder that no resume could finish.
    if (Status fits = check_parts(run.contract); !fits) return fits;

    // A finished run of this render that only waited to be placed is the
    // result, with the warnings its render listed.
    Result<std::optional<resume::PlacedRun>> placed = recover_output(run, cancel, report);
    if (!placed) return placed.failure();
    if (*placed) {
        run.recorded_clamped = std::move((*placed)->clamped);
        list_recorded_warnings(run, emit);
        emit(RenderEvent{RenderEvent::Finished{std::move((*placed)->result)}});
        return {};
    }

    // The run folder's files between here and the result's promotion go by
    // path; a failure on the way while another folder took the output
    // folder's place is told as that, the cause, not as the step it broke.
    Status rendered = render_run(run, resume_run, std::move(requests), cancel, repaint, emit, preview_wanted, report);
    if (!rendered && !cancel->load() && !output_folder_kept(run.contract.job))
        return Err(replaced_output(run.contract.job));
    return rendered;
}

RenderThread spawn_target(RenderJob job, std::optional<fs::path> resume_run, Repaint repaint) {
    return spawn_watched(std::move(job), std::move(resume_run), std::move(repaint), {});
}

RenderThread spawn_watched(RenderJob job, std::optional<fs::path> resume_run, Repaint repaint, WorkerLook look) {
    auto [tx, rx] = channel::unbounded<GpuRequest>();
    RenderThread handle;
    handle.requests = std::move(rx);
    handle.cancel = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    handle.finished = finished;
    EventSink emit = event_sink(handle.mailbox, handle.preview, repaint);
    if (look) {
        emit = [look = std::move(look), preview = handle.preview, post = std::move(emit)](RenderEvent event) {
            look(event, preview);
            post(std::move(event));
        };
    }
    PreviewWanted wanted = [preview = handle.preview] { return preview.wanted(); };

    auto body = [job = std::move(job), resume_run = std::move(resume_run), tx = std::move(tx), cancel = handle.cancel,
                 repaint = std::move(repaint), emit, wanted = std::move(wanted), finished]() mutable {
        {
            // Everything the worker holds goes before `finished` is set, so a
            // finished worker holds no channel, handle or job any more.
            RenderJob owned_job = std::move(job);
            channel::Sender<GpuRequest> requests = std::move(tx);
            CancelFlag flag = std::move(cancel);
            Repaint owned_repaint = std::move(repaint);
            EventSink sink = std::move(emit);
            PreviewWanted owned_wanted = std::move(wanted);
            std::optional<std::string> failure;
            try {
                Status st = execute_target(std::move(owned_job), resume_run, std::move(requests), flag, owned_repaint,
                                           sink, owned_wanted);
                if (!st) failure = std::move(st).error();
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (failure) {
                if (flag->load()) {
                    sink(RenderEvent{RenderEvent::Cancelled{}});
                } else {
                    sink(RenderEvent{RenderEvent::Failed{std::move(*failure)}});
                }
            }
        }
        finished->store(true);
    };
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        handle.mailbox.publish(RenderEvent{RenderEvent::Failed{fmt::format("renderworker kon niet starten: {}", e.what())}});
        finished->store(true);
    }
    return handle;
}

}  // namespace vtr::production
