// Turning a finished run folder into a result folder: rescuing files out of
// the cell trees, stripping the bookkeeping, promoting under the result name,
// and recovering what an interrupted promotion left behind.

#include "exportset/resume.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "exportset/atlas.hpp"
#include "exportset/resume_folder.hpp"
#include "project/os_error.hpp"
#include "project/text.hpp"

namespace vtr::resume {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kCellTrees{"checkpoint", "raw files"};

bool is_bookkeeping_name(std::string_view name) {
    if (name == "run.lock" || name == "render.json" || name == "resume.jsonl" || name == "progress.jsonl") return true;
    return name.starts_with("attempt-") && name.ends_with(".json");
}

// A quarantine copy: kept when its cell tree goes.
bool is_rescued_name(std::string_view name) { return name.find(".corrupt-a") != std::string_view::npos; }

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_temporary_name(std::string_view name) {
    // A rescued copy of a temporary, as earlier versions kept them, is one too.
    if (const std::size_t r = name.rfind(".rescued-"); r != std::string_view::npos && all_digits(name.substr(r + 9)))
        name = name.substr(0, r);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string_view ext = name.substr(dot + 1);
    if (!ext.starts_with("part-")) return false;
    ext.remove_prefix(5);
    const std::size_t dash = ext.find('-');
    return dash != std::string_view::npos && all_digits(ext.substr(0, dash)) && all_digits(ext.substr(dash + 1));
}

namespace {

unsigned __int128 now_ns() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns > 0 ? static_cast<unsigned __int128>(ns) : 0;
}

// Moves one file out of a cell tree into R under a free name; nothing that
// already stands in R is ever replaced.
Status rescue(const fs::path& run_dir, const fs::path& file, const std::string& name) {
    int error = folder::rename_noreplace(file, run_dir / name);
    for (std::uint64_t n = 0; error == EEXIST; ++n)
        error = folder::rename_noreplace(file, run_dir / fmt::format("{}.rescued-{}", name, n));
    if (error != 0) return Err(fmt::format("quarantaine bewaren {}: {}", file.string(), os_error_text(error)));
    return {};
}

// Walks one cell tree depth first, rescuing what must be kept. Only real
// folders are entered: a link never takes the walk out of the tree.
Status rescue_from_tree(const fs::path& run_dir, const fs::path& tree) {
    std::vector<fs::path> stack{tree};
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        // The whole listing first: entries are moved out while it is used.
        Result<folder::Listing, int> listing = folder::list(dir);
        const auto where = [&](int error) { return fmt::format("{} lezen: {}", dir.string(), os_error_text(error)); };
        if (!listing) return Err(where(listing.error()));
        if (listing->entry_error != 0) return Err(where(listing->entry_error));
        for (const std::string& name : listing->names) {
            const fs::path entry = dir / name;
            struct stat st {};
            if (!folder::lookup(entry, st)) return Err(where(errno));
            if (S_ISDIR(st.st_mode)) {
                stack.push_back(entry);
            } else if (S_ISREG(st.st_mode) && is_rescued_name(text::make_valid_utf8(name))) {
                if (Status kept = rescue(run_dir, entry, name); !kept) return kept;
            }
        }
    }
    return {};
}

}  // namespace

// ---- Bookkeeping ---------------------------------------------------------------------

namespace {

// Whether `held` is an open handle of R/run.lock itself.
bool holds_run_lock(const fs::path& run_dir, const files::UniqueFd* held) {
    struct stat mine {}, there {};
    if (held == nullptr || held->fd < 0 || ::fstat(held->fd, &mine) != 0) return false;
    if (!folder::lookup(run_dir / "run.lock", there)) return false;
    return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

}  // namespace

Status strip_bookkeeping(const fs::path& run_dir, const files::UniqueFd* held_lock) {
    if (!is_complete(run_dir)) return Err("opschonen geweigerd: render is niet voltooid");
    const bool ours = holds_run_lock(run_dir, held_lock);
    if (!ours && is_locked(run_dir)) return Err("opschonen geweigerd: run.lock is bezet");

    // The regular bookkeeping files, whatever else stands under their names,
    // and the writer's temporaries a crash left: they are never data.
    Result<folder::Listing, int> listing = folder::list(run_dir);
    const auto where = [&](int error) { return fmt::format("{} lezen: {}", run_dir.string(), os_error_text(error)); };
    if (!listing) return Err(where(listing.error()));
    if (listing->entry_error != 0) return Err(where(listing->entry_error));
    for (const std::string& raw : listing->names) {
        const std::string name = text::make_valid_utf8(raw);
        if (!is_bookkeeping_name(name) && !is_temporary_name(name)) continue;
        if (ours && name == "run.lock") continue;
        // A file another instance's recovery deleted meanwhile is as good as deleted.
        const fs::path entry = run_dir / raw;
        struct stat st {};
        if (!folder::lookup(entry, st)) {
            if (errno == ENOENT) continue;
            return Err(fmt::format("opschonen {}: {}", entry.string(), last_os_error()));
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            return Err(fmt::format("opschonen {}: {}", entry.string(), last_os_error()));
    }
    folder::flush(run_dir);

    // complete.json last: until it goes, the run stays complete by its marker,
    // afterwards by its descriptor.
    if (const fs::path complete = run_dir / "complete.json"; ::unlink(complete.c_str()) != 0 && errno != ENOENT)
        return Err(fmt::format("opschonen {}: {}", complete.string(), last_os_error()));
    folder::flush(run_dir);
    return {};
}

Status remove_cell_checkpoints(const fs::path& run_dir) {
    // What tells the next render the run is complete (complete.json, the
    // atlases, the descriptor) is made durable before any cell goes.
    folder::flush(run_dir);
    for (std::string_view name : kCellTrees) {
        const fs::path tree = run_dir / name;
        struct stat st {};
        if (folder::lookup(tree, st) && S_ISDIR(st.st_mode)) {
            if (Status kept = rescue_from_tree(run_dir, tree); !kept) return kept;
        }
        // A link in the tree's place goes as a link; what it points to stays.
        const int error = folder::remove_tree(tree);
        if (error != 0 && error != ENOENT)
            return Err(fmt::format("checkpoint opschonen ({}): {}", tree.string(), os_error_text(error)));
        if (error == 0) folder::flush(run_dir);
    }
    return {};
}

// ---- Promotion -----------------------------------------------------------------------------

Result<fs::path> promote(const fs::path& output_dir, const fs::path& run_dir, std::string_view result_name) {
    const fs::path result = output_dir / result_name;
    // A result that another recovery put back in the moment between the two
    // renames is set aside again; each round needs a new set-aside result.
    constexpr int kRounds = 4;
    for (int round = 1;; ++round) {
        // An older result of this sex and set is set aside, not deleted,
        // until the new one holds the name.
        std::optional<fs::path> backup;
        struct stat st {};
        if (folder::lookup(result, st)) {
            fs::path aside = output_dir / fmt::format(".replaced-{}-{}", result_name, folder::decimal(now_ns()));
            if (const int error = folder::rename_noreplace(result, aside); error != 0)
                return Err(fmt::format("oude resultaatmap {} opzijzetten als {}: {}", result.string(), aside.string(),
                                       os_error_text(error)));
            backup = std::move(aside);
            folder::pause("promote: old result set aside");
        } else if (errno != ENOENT) {
            return Err(fmt::format("resultaatmap {} opzoeken: {}", result.string(), last_os_error()));
        }

        const int error = folder::rename_noreplace(run_dir, result);
        if (error == 0) {
            folder::flush(output_dir);
            if (backup) {
                std::error_code ignored;
                fs::remove_all(*backup, ignored);
            }
            return result;
        }
        if (error == EEXIST && round < kRounds) {
            // Ours goes too once the new result is placed; the one in the
            // way is the next round's to set aside.
            if (backup) {
                std::error_code ignored;
                fs::remove_all(*backup, ignored);
            }
            continue;
        }
        if (backup) (void)folder::rename_noreplace(*backup, result);
        folder::flush(output_dir);
        return Err(fmt::format("nieuwe resultaatmap {} plaatsen uit {}: {}", result.string(), run_dir.string(),
                               os_error_text(error)));
    }
}

void drop_run_lock(const fs::path& result_dir, files::UniqueFd held) {
    struct stat st {};
    if (folder::lookup(result_dir / "run.lock", st) && S_ISREG(st.st_mode)) {
        (void)::unlink((result_dir / "run.lock").c_str());
        folder::flush(result_dir);
    }
    held = files::UniqueFd();
}

// ---- Recovery ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kBackupPrefix = ".replaced-";

// The result folder a set-aside name belongs to: the text between the prefix
// and the last "-"; nothing for a name no promotion makes.
std::optional<std::string> backed_up_result(std::string_view name) {
    const std::string_view rest = name.substr(kBackupPrefix.size());
    const std::size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string result(rest.substr(0, dash));
    // Never the output folder itself or its parent.
    if (result.empty() || result == "." || result == "..") return std::nullopt;
    return result;
}

// Whether a complete run of the result's sex and set is locked: its owner
// promotes it (or is about to) and may have set the result aside this moment.
bool being_promoted(const fs::path& output_dir, const std::string& result, const std::vector<std::string>& runs) {
    constexpr std::string_view kSuffix = "-atlas";
    if (!result.ends_with(kSuffix)) return false;
    const std::string ending = "-" + result.substr(0, result.size() - kSuffix.size());
    for (const std::string& name : runs) {
        if (!text::make_valid_utf8(name).ends_with(ending)) continue;
        const fs::path run = output_dir / name;
        if (is_complete(run) && is_locked(run)) return true;
    }
    return false;
}

// A set-aside result goes back when its result folder is gone, and is
// dropped when a newer one holds the name.
Result<std::optional<std::string>> restore_backup(const fs::path& output_dir, const std::string& name,
                                                  const std::vector<std::string>& runs) {
    const std::optional<std::string> result = backed_up_result(name);
    if (!result) return std::optional<std::string>();
    const fs::path backup = output_dir / name, target = output_dir / *result;
    const auto drop = [&] {
        std::error_code ignored;
        fs::remove_all(backup, ignored);
        return std::optional<std::string>();
    };
    struct stat st {};
    if (folder::lookup(target, st)) return drop();
    if (being_promoted(output_dir, *result, runs)) return std::optional<std::string>();
    const int error = folder::rename_noreplace(backup, target);
    // Another instance placed a result or put this one back meanwhile.
    if (error == EEXIST) return drop();
    if (error == ENOENT) return std::optional<std::string>();
    if (error != 0)
        return Err(fmt::format("herstel van {}: vorige resultaatmap {} terugzetten: {}", backup.string(),
                               target.string(), os_error_text(error)));
    return std::optional(fmt::format("vorige resultaatmap {} hersteld", text::make_valid_utf8(*result)));
}

// What became of one leftover run: a note and, when it was placed, the run
// as placed; or that another instance has it.
struct RunOutcome {
    std::optional<std::string> note;
    std::optional<PlacedRun> placed;
    bool elsewhere = false;
};

RunOutcome note_only(std::string note) { return RunOutcome{std::move(note), std::nullopt, false}; }

// The views' clamped pixels the run's journal kept; none when it cannot be
// read: the warnings are the run's to tell, never a reason to leave it.
std::map<std::string, std::uint64_t> journaled_clamped(const fs::path& run, const json::Value& contract) {
    const json::Value* files = contract.is_object() ? contract.find("png_files") : nullptr;
    const std::uint64_t cells = files != nullptr && files->type == json::Type::UInt ? files->uint : 0;
    Result<Journal> journal = read_journal(run, journal_limit(cells));
    if (!journal) return {};
    return std::move(journal->clamped);
}

// One leftover run finished, when it is complete and ours to finish; an
// error stops the whole recovery.
Result<RunOutcome> finish_run(const fs::path& output_dir, const std::string& raw) {
    const fs::path run = output_dir / raw;
    const std::string name = text::make_valid_utf8(raw);
    const RunOutcome elsewhere{std::nullopt, std::nullopt, true};
    struct stat st {};
    if (!is_complete(run)) return folder::lookup(run, st) ? RunOutcome{} : elsewhere;
    // Another instance finishes it: looked at, not locked.
    if (is_locked(run)) return elsewhere;
    // Held like the worker holds it until the run is promoted: no other
    // recovery, resume or clean-up acts on it meanwhile. A run stripped
    // before a crash gets its lock file back for that.
    folder::ExistingLock lock = folder::try_lock_existing(run, true);
    if (lock.busy) return elsewhere;
    if (!(lock.held.fd >= 0) && !folder::lookup(run, st)) return elsewhere;  // another recovery placed it
    folder::pause("recover: run locked");

    // The worker's order: open the set, drop the cell trees, verify.
    const auto failed_check = [&](const export_set::ExportError& error) {
        return note_only(fmt::format("voltooide render {} faalt controle: {}", name, error.message));
    };
    export_set::ExportResult<atlas::AtlasSet> set = atlas::AtlasSet::open_run_checked(run);
    if (!set) return failed_check(set.error());
    if (Status cleared = remove_cell_checkpoints(run); !cleared)
        return note_only(fmt::format("voltooide render {} overgeslagen: {}", name, cleared.error()));
    if (export_set::ExportResult<void> verified = export_set::ExportRun::check(run, *set); !verified)
        return failed_check(verified.error());

    // The contract it was rendered for, before stripping takes render.json;
    // a stripped run still carries it in its descriptor.
    json::Value contract;
    if (Result<json::Value> stored = read_render(run)) contract = std::move(*stored);
    else if (set->vtda.export_) contract = set->vtda.export_->render;
    // Its views' warnings, from the journal that stripping takes too.
    std::map<std::string, std::uint64_t> clamped = journaled_clamped(run, contract);

    // A run that cannot be stripped or placed stays where it is, noted each
    // time, and never keeps this or any later render from going on.
    const auto skipped = [&](const std::string& why) {
        return note_only(fmt::format("voltooide render {} overgeslagen: {}", name, why));
    };
    if (Status stripped = strip_bookkeeping(run, &lock.held); !stripped) return skipped(stripped.error());
    const std::string result = result_dir_name(set->sex, set->vtda.settype);
    Result<fs::path> promoted = promote(output_dir, run, result);
    if (!promoted) return skipped(promoted.error());
    drop_run_lock(*promoted, std::move(lock.held));
    return RunOutcome{fmt::format("voltooide render {} alsnog geplaatst als {}", name, result),
                      PlacedRun{name, std::move(*promoted), std::move(contract), set->sex, set->vtda.settype,
                                std::move(clamped), discard_leftovers(output_dir, set->sex, set->vtda.settype)},
                      false};
}

}  // namespace

Result<Recovery> recover_runs(const fs::path& output_dir) {
    Result<folder::Listing, int> listing = folder::list(output_dir, folder::kOutputListingLimit);
    if (!listing) {
        if (listing.error() == ENOENT) return Recovery{};
        return Err(fmt::format("uitvoermap {} lezen: {}", output_dir.string(), os_error_text(listing.error())));
    }

    // Set-aside results and run folders, each in byte order.
    std::vector<std::string> backups, runs, results;
    for (const std::string& raw : listing->names) {
        struct stat st {};
        if (!folder::lookup(output_dir / raw, st) || !S_ISDIR(st.st_mode)) continue;
        const std::string name = text::make_valid_utf8(raw);
        if (name.starts_with(kBackupPrefix)) backups.push_back(raw);
        else if (name.starts_with("inprogress-")) runs.push_back(raw);
        else if (name.ends_with("-atlas")) results.push_back(raw);
    }
    std::sort(backups.begin(), backups.end());
    std::sort(runs.begin(), runs.end());

    // Results first, so that a waiting run is promoted over its old result
    // rather than beside a lost one.
    Recovery out;
    for (const std::string& name : backups) {
        Result<std::optional<std::string>> note = restore_backup(output_dir, name, runs);
        if (!note) return note.failure();
        if (*note) out.notes.push_back(RecoveryNote{std::move(**note), std::nullopt});
    }
    for (const std::string& name : runs) {
        Result<RunOutcome> outcome = finish_run(output_dir, name);
        if (!outcome) return outcome.failure();
        std::optional<std::size_t> placed;
        if (outcome->placed) {
            placed = out.placed.size();
            out.placed.push_back(std::move(*outcome->placed));
        }
        if (outcome->note) out.notes.push_back(RecoveryNote{std::move(*outcome->note), placed});
        if (outcome->elsewhere) out.elsewhere.push_back(text::make_valid_utf8(name));
    }

    // The lock file of a promotion killed before it could remove it.
    for (const std::string& name : results) {
        folder::ExistingLock lock = folder::try_lock_existing(output_dir / name);
        if ((lock.held.fd >= 0)) drop_run_lock(output_dir / name, std::move(lock.held));
    }
    return out;
}

Result<std::vector<std::string>> recover(const fs::path& output_dir) {
    Result<Recovery> done = recover_runs(output_dir);
    if (!done) return done.failure();
    std::vector<std::string> notes;
    notes.reserve(done->notes.size());
    for (RecoveryNote& note : done->notes) notes.push_back(std::move(note.text));
    return notes;
}

}  // namespace vtr::resume
