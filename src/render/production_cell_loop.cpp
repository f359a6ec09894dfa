// The cell loop: every planned view in render order, drawn on the GUI thread
// with at most three in flight, each completed (in the order sent) into its
// four map files, kept in memory and handed to the IO thread as one view.
// Progress is counted in passes, six per view.
#include <algorithm>
#include <chrono>
#include <deque>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "exportset/export_set.hpp"
#include "project/text.hpp"
#include "project/trace.hpp"
#include "render/production_target.hpp"
#include "render/production_worker.hpp"

namespace vtr::production {

namespace {

using namespace std::chrono_literals;

constexpr auto kReplyStep = 100ms;
constexpr std::uint32_t kPassesPerView = static_cast<std::uint32_t>(kPassOrder.size());

bool cancelled(const WorkerLinks& links) { return links.cancel && links.cancel->load(); }

void status(const RunState& run, const WorkerLinks& links, std::string text, std::uint32_t done) {
    links.emit(RenderEvent{RenderEvent::Status{std::move(text), done, run.contract.plan.passes}});
}

void progress(const RunState& run, const WorkerLinks& links, std::string label,
              std::optional<RgbaImage> preview, std::uint32_t index) {
    links.emit(RenderEvent{RenderEvent::Progress{std::move(label), std::move(preview), index, run.contract.plan.passes}});
}

// Whether the GUI will take the next pass image: only then is one built.
bool preview_wanted(const WorkerLinks& links) { return !links.preview_wanted || links.preview_wanted(); }

// A number of the contract's JSON value; 0 when missing or not a number.
double contract_number(const json::Value& contract, std::string_view key) {
    const json::Value* v = contract.find(key);
    double out = 0;
    if (v == nullptr || !v->is_number() || !json::read(*v, out)) return 0;
    return out;
}

// The warning of a view whose covered pixels lay beyond the fixed depth range.
std::string clamp_warning(const RunState& run, std::string_view label, std::uint64_t clamped) {
    return fmt::format("Waarschuwing: {} · {} highres-pixels buiten dieptebereik {:.2f}–{:.2f} m (geklemd)", label,
                       clamped, contract_number(run.contract.json, "depth_near"),
                       contract_number(run.contract.json, "depth_far"));
}

// The clamped 8x pixels a kept view's journal lines recorded, or 0. Its
// files' lines may come from several attempts, an older one without the
// count, so the largest counts; a count beyond the view's 8x pixels is no
// record of it.
std::uint64_t recorded_clamped(const RunState& run, std::span<const std::string> files) {
    std::uint64_t clamped = 0;
    for (const std::string& f : files) {
        if (const auto it = run.recorded_clamped.find(f); it != run.recorded_clamped.end())
            clamped = std::max(clamped, it->second);
    }
    const std::uint64_t pixels = std::uint64_t{kHighresScale} * kHighresScale * run.contract.job.target_width *
                                 run.contract.job.target_height;
    return clamped <= pixels ? clamped : 0;
}

// Counts a kept view's recorded clamping into the whole set's and gives the
// view's warning.
std::string kept_clamp_warning(RunState& run, std::string_view label, std::uint64_t clamped) {
    run.kept_clamped_views += 1;
    run.kept_clamped_pixels += clamped;
    return clamp_warning(run, label, clamped);
}

// The depth cell exactly as it was stored, as a picture.
Result<RgbaImage> stored_depth_image(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height,
                                     const DepthFormat& format) {
    Result<std::vector<std::uint8_t>> rgba = stored_depth_preview(png, width, height, format);
    if (!rgba) return rgba.failure();
    return RgbaImage{width, height, std::move(*rgba)};
}

// The view's read-back, awaited in steps so a cancel is seen within one step.
Result<Buffers> await_reply(const WorkerLinks& links, channel::Receiver<GpuReply>& reply) {
    const trace::Span span("await reply");
    for (;;) {
        if (before_reply_step != nullptr) before_reply_step(kReplyStep);
        if (std::optional<GpuReply> answer = reply.recv_for(kReplyStep)) return std::move(*answer);
        if (reply.closed()) return Err("GPU-service gestopt");
        if (cancelled(links)) return Err("geannuleerd");
    }
}

}  // namespace

std::string view_label(const Contract& contract, const Cell& cell) {
    const ClipPlan& clip = contract.plan.clips[cell.clip];
    // The label goes into one-line progress texts and warnings, and is
    // translated as one line.
    return fmt::format("{} {} · {} f{}/{} · p{} y{}", sex_name(contract.job.sex), contract.set,
                       text::one_line(clip.name), cell.frame, clip.frames, cell.pitch, cell.yaw);
}

Result<io_queue::ViewPublish> finish_view(RunState& run, WorkerLinks& links, InflightGpu view) {
    const RenderJob& job = run.contract.job;

    Result<Buffers> reply = await_reply(links, view.reply);
    if (!reply) return reply.failure();
    const Buffers& buffers = *reply;

    // The detail map is made first, counting clamped depth in the same pass;
    // its events and its failure still come in their place below.
    std::uint64_t clamped = 0;
    trace::Steps step("detail");
    Status detail = detail_map_into(buffers, run.scratch.detail, clamped);
    if (!detail) clamped = clamped_depth_count(buffers);
    step.end();

    // Geometry beyond the fixed depth range was drawn clamped to it.
    if (clamped != 0) {
        run.clamped_views += 1;
        run.clamped_pixels += clamped;
        status(run, links, clamp_warning(run, view.label, clamped), run.completed_passes);
    }

    // High-resolution pass: the read-back itself.
    const std::uint32_t p = run.completed_passes;
    run.completed_passes = p + 1;
    std::optional<RgbaImage> shown;
    if (preview_wanted(links)) {
        const trace::Span span("highres image");
        shown = RgbaImage{buffers.width, buffers.height, buffers.diffuse};
    }
    progress(run, links, fmt::format("{} · highres", view.label), std::exchange(shown, std::nullopt), p);
    if (cancelled(links)) return Err("geannuleerd");

    // Detail pass: where the edges are that the resolve weighs up.
    status(run, links, fmt::format("{} · detail", view.label), p + 1);
    if (!detail) return detail.failure();
    run.completed_passes = p + 2;
    if (preview_wanted(links)) {
        const trace::Span span("detail image");
        shown = RgbaImage{buffers.width, buffers.height, detail_image(run.scratch.detail, buffers)};
    }
    progress(run, links, fmt::format("{} · detail", view.label), std::exchange(shown, std::nullopt), p + 1);
    if (cancelled(links)) return Err("geannuleerd");

    // Reduce to the cell size.
    status(run, links, fmt::format("{} · target-res / diffuse", view.label), p + 2);
    Target& target = run.scratch.target;
    step.next("resolve");
    if (Status resolved = resolve_into(buffers, run.scratch.detail, job.target_width, job.target_height, target);
        !resolved)
        return resolved.failure();
    if (!job.semi_transparency) binarize_alpha(target);
    // The read-back's memory serves a later view.
    recycle_buffers(std::move(*reply));

    // The four files are encoded at once; each is taken up in its own turn.
    step.next("encode");
    std::vector<Result<std::vector<std::uint8_t>>> pngs = encode_cell_pngs(target, job.depth);
    step.end();

    // The four files, in the order of the view's planned paths.
    io_queue::ViewPublish publish;
    publish.files.reserve(kSavedMaps.size());
    publish.clamped_pixels = clamped;
    for (std::size_t m = 0; m < kSavedMaps.size(); ++m) {
        if (cancelled(links)) return Err("geannuleerd");
        const std::string_view map = kSavedMaps[m];
        status(run, links, fmt::format("{} · {}", view.label, map), run.completed_passes);

        Result<std::vector<std::uint8_t>>& png = pngs[m];
        if (!png) return png.failure();
        if (preview_wanted(links)) {
            const trace::Span span("cell image");
            shown = RgbaImage{target.width, target.height, {}};
            switch (m) {
                case 0: shown->bytes = target.diffuse; break;
                case 1: {
                    Result<RgbaImage> depth = stored_depth_image(*png, target.width, target.height, job.depth);
                    if (!depth) return depth.failure();
                    shown = std::move(*depth);
                    break;
                }
                case 2: shown->bytes = target.normal; break;
                default: shown->bytes = target.specular; break;
            }
        }

        // Freshly rendered files reach the atlas writer from memory; a file
        // verified earlier is kept as it is on disk, so only its journaled
        // bytes can ever reach the atlas.
        auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*png));
        const std::string& cell = view.files[m];
        if (!run.verified.contains(cell)) run.cells.insert_or_assign(cell, bytes);
        publish.files.push_back(io_queue::CellFile{cell, std::move(bytes)});

        const std::uint32_t index = run.completed_passes;
        run.completed_passes = index + 1;
        progress(run, links, m == 0 ? fmt::format("{} · target-res / diffuse", view.label)
                                    : fmt::format("{} · {}", view.label, map),
                 std::exchange(shown, std::nullopt), index);
    }

    // The atlases take the view's row as soon as the row is complete.
    if (run.atlases) {
        const auto n = static_cast<std::size_t>(view.files.data() - run.planned.data()) / kSavedMaps.size();
        run.atlases->add_view(n, {publish.files[0].bytes, publish.files[1].bytes, publish.files[2].bytes,
                                  publish.files[3].bytes});
    }
    return publish;
}

namespace {

// The view's four files travel to the IO thread together.
Status submit(RunState& run, io_queue::ViewPublish publish) {
    const trace::Span span("io submit");
    return run.io->submit(std::move(publish));
}

}  // namespace

Status complete_view(RunState& run, WorkerLinks& links, InflightGpu view) {
    Result<io_queue::ViewPublish> publish = finish_view(run, links, std::move(view));
    if (!publish) return publish.failure();
    return submit(run, std::move(*publish));
}

void list_recorded_warnings(RunState& run, const EventSink& emit) {
    const std::uint32_t passes = run.contract.plan.passes;
    run.completed_passes = passes;
    const auto warn = [&](std::string text) {
        emit(RenderEvent{RenderEvent::Status{std::move(text), passes, passes}});
    };
    std::size_t n = 0;
    for (const Cell& cell : plan_cells(run.contract.plan)) {
        const std::span<const std::string> files = std::span<const std::string>(run.planned).subspan(4 * n, 4);
        ++n;
        const std::uint64_t clamped = recorded_clamped(run, files);
        if (clamped != 0) warn(kept_clamp_warning(run, view_label(run.contract, cell), clamped));
    }
    if (std::optional<std::string> total = clamped_total_warning(run)) warn(std::move(*total));
}

std::optional<std::string> clamped_total_warning(const RunState& run) {
    const std::uint32_t views = run.clamped_views + run.kept_clamped_views;
    if (views == 0) return std::nullopt;
    return fmt::format("Waarschuwing: diepte geklemd in {} beelden ({} highres-pixels buiten het vaste bereik)", views,
                       run.clamped_pixels + run.kept_clamped_pixels);
}

Status run_cells(RunState& run, WorkerLinks& links) {
    if (!run.io) return Err("IO-queue ontbreekt");
    const Contract& contract = run.contract;
    const bool has_clips = !contract.job.body.clips.empty();
    const float fps = static_cast<float>(contract.job.fps);

    std::deque<InflightGpu> inflight;
    // The views in flight completed, in the order they were sent.
    const auto complete_inflight = [&]() -> Status {
        while (!inflight.empty()) {
            InflightGpu oldest = std::move(inflight.front());
            inflight.pop_front();
            if (Status st = complete_view(run, links, std::move(oldest)); !st) return st;
        }
        return {};
    };
    std::size_t n = 0;
    for (const Cell& cell : plan_cells(contract.plan)) {
        const std::span<const std::string> files = std::span<const std::string>(run.planned).subspan(4 * n, 4);
        ++n;
        if (cancelled(links)) return Err("geannuleerd");
        std::string label = view_label(contract, cell);

        // A resumed run that holds this view intact: nothing to draw.
        bool all_verified = true;
        for (const std::string& f : files) all_verified = all_verified && run.verified.contains(f);
        if (all_verified) {
            // Its warning from when it was drawn, listed in its place: the
            // views in flight were sent before it, so theirs come first.
            if (const std::uint64_t clamped = recorded_clamped(run, files); clamped != 0) {
                if (Status st = complete_inflight(); !st) return st;
                status(run, links, kept_clamp_warning(run, label, clamped), run.completed_passes);
            }
            run.completed_passes += kPassesPerView;
            status(run, links, fmt::format("{} · al aanwezig, checksums kloppen", label), run.completed_passes);
            continue;
        }

        // The scene first, so the GPU gets it the moment there is room. The
        // worker renamed clip i to "render-clip-{i}"; a body without clips is
        // drawn in its bind pose.
        const std::string clip = has_clips ? fmt::format("render-clip-{}", cell.clip) : std::string();
        trace::Steps building("scene");
        Result<Scene> scene = production::scene(contract.job, clip, static_cast<float>(cell.frame) / fps,
                                                static_cast<float>(cell.pitch), static_cast<float>(cell.yaw),
                                                run.textures, run.pose);
        building.end();

        // Room in flight: the oldest view is completed first; its files wait
        // for the IO queue until the next request is on its way.
        std::optional<io_queue::ViewPublish> completed;
        while (inflight.size() >= kMaxInflight) {
            InflightGpu oldest = std::move(inflight.front());
            inflight.pop_front();
            if (completed) {
                if (Status st = submit(run, std::move(*completed)); !st) return st;
            }
            Result<io_queue::ViewPublish> finished = finish_view(run, links, std::move(oldest));
            if (!finished) return finished.failure();
            completed = std::move(*finished);
        }
        const auto submit_completed = [&]() -> Status {
            if (!completed) return {};
            return submit(run, std::move(*completed));
        };

        status(run, links, fmt::format("{} · highres", label), run.completed_passes);
        if (!scene) {
            if (Status st = submit_completed(); !st) return st;
            return scene.failure();
        }
        auto [reply_tx, reply_rx] = channel::bounded<GpuReply>(1);
        if (!links.requests.send(GpuRequest{std::move(reply_tx), std::move(*scene)})) {
            if (Status st = submit_completed(); !st) return st;
            return Err("GPU-service gesloten");
        }
        if (links.repaint) links.repaint();
        inflight.push_back(InflightGpu{std::move(reply_rx), files, std::move(label)});
        if (Status st = submit_completed(); !st) return st;
    }

    return complete_inflight();
}

}  // namespace vtr::production
