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

// A quarantine copy or a writer temporary: kept when its cell tree goes.
bool is_rescued_name(std::string_view name) {
    return name.find(".corrupt-a") != std::string_view::npos || name.find(".part-") != std::string_view::npos;
}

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
    if (error != 0) return Err(fmt::format("quarantaine bewaren {}: {}", text::make_valid_utf8(name), os_error_text(error)));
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
        if (!listing) return Err(os_error_text(listing.error()));
        if (listing->entry_error != 0) return Err(os_error_text(listing->entry_error));
        for (const std::string& name : listing->names) {
            const fs::path entry = dir / name;
            struct stat st {};
            if (!folder::lookup(entry, st)) return Err(last_os_error());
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

Status strip_bookkeeping(const fs::path& run_dir) {
    if (!is_complete(run_dir)) return Err("opschonen geweigerd: render is niet voltooid");
    if (is_locked(run_dir)) return Err("opschonen geweigerd: run.lock is bezet");

    // The regular bookkeeping files, whatever else stands under their names.
    Result<folder::Listing, int> listing = folder::list(run_dir);
    if (!listing) return Err(os_error_text(listing.error()));
    if (listing->entry_error != 0) return Err(os_error_text(listing->entry_error));
    for (const std::string& raw : listing->names) {
        const std::string name = text::make_valid_utf8(raw);
        if (!is_bookkeeping_name(name)) continue;
        // A file another instance's recovery deleted meanwhile is as good as deleted.
        const fs::path entry = run_dir / raw;
        struct stat st {};
        if (!folder::lookup(entry, st)) {
            if (errno == ENOENT) continue;
            return Err(last_os_error());
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            return Err(fmt::format("opschonen {}: {}", name, last_os_error()));
    }
    folder::flush(run_dir);

    // complete.json last: until it goes, the run stays complete by its marker,
    // afterwards by its descriptor.
    if (::unlink((run_dir / "complete.json").c_str()) != 0 && errno != ENOENT)
        return Err(fmt::format("opschonen complete.json: {}", last_os_error()));
    folder::flush(run_dir);
    return {};
}

Status remove_cell_checkpoints(const fs::path& run_dir) {
    for (std::string_view name : kCellTrees) {
        const fs::path tree = run_dir / name;
        struct stat st {};
        if (folder::lookup(tree, st) && S_ISDIR(st.st_mode)) {
            if (Status kept = rescue_from_tree(run_dir, tree); !kept) return kept;
        }
        // A link in the tree's place goes as a link; what it points to stays.
        std::error_code ec;
        fs::remove_all(tree, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return Err(fmt::format("checkpoint opschonen ({}): {}", name, os_error_text(ec.value())));
        if (!ec) folder::flush(run_dir);
    }
    return {};
}

// ---- Promotion -----------------------------------------------------------------------------

Result<fs::path> promote(const fs::path& output_dir, const fs::path& run_dir, std::string_view result_name) {
    const fs::path result = output_dir / result_name;

    // An older result of this sex and set is set aside, not deleted, until the
    // new one holds the name.
    std::optional<fs::path> backup;
    struct stat st {};
    if (folder::lookup(result, st)) {
        fs::path aside = output_dir / fmt::format(".replaced-{}-{}", result_name, folder::decimal(now_ns()));
        if (const int error = folder::rename_noreplace(result, aside); error != 0)
            return Err(fmt::format("oude resultaatmap opzijzetten: {}", os_error_text(error)));
        backup = std::move(aside);
    } else if (errno != ENOENT) {
        return Err(last_os_error());
    }

    if (const int error = folder::rename_noreplace(run_dir, result); error != 0) {
        if (backup) (void)folder::rename_noreplace(*backup, result);
        folder::flush(output_dir);
        return Err(fmt::format("nieuwe resultaatmap plaatsen: {}", os_error_text(error)));
    }
    folder::flush(output_dir);
    if (backup) {
        std::error_code ignored;
        fs::remove_all(*backup, ignored);
    }
    return result;
}

// ---- Recovery ----------------------------------------------------------------------------

namespace {

constexpr std::size_t kListingLimit = 2000;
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

// A set-aside result goes back when its result folder is gone, and is
// dropped when a newer one holds the name.
Result<std::optional<std::string>> restore_backup(const fs::path& output_dir, const std::string& name) {
    const std::optional<std::string> result = backed_up_result(name);
    if (!result) return std::optional<std::string>();
    struct stat st {};
    if (folder::lookup(output_dir / *result, st)) {
        std::error_code ignored;
        fs::remove_all(output_dir / name, ignored);
        return std::optional<std::string>();
    }
    if (const int error = folder::rename_noreplace(output_dir / name, output_dir / *result); error != 0)
        return Err(os_error_text(error));
    return std::optional(fmt::format("vorige resultaatmap {} hersteld", text::make_valid_utf8(*result)));
}

// What became of one leftover run: a note, or nothing when it is not ours to
// finish; an error stops the whole recovery.
Result<std::optional<std::string>> finish_run(const fs::path& output_dir, const std::string& raw) {
    const fs::path run = output_dir / raw;
    const std::string name = text::make_valid_utf8(raw);
    if (!is_complete(run)) return std::optional<std::string>();
    // Held like the worker holds it until the run is verified: no other
    // recovery, resume or clean-up acts on it meanwhile.
    folder::ExistingLock lock = folder::try_lock_existing(run);
    if (lock.busy) return std::optional<std::string>();

    // The worker's order: open the set, drop the cell trees, verify.
    const auto failed_check = [&](const export_set::ExportError& error) {
        return std::optional(fmt::format("voltooide render {} faalt controle: {}", name, error.message));
    };
    export_set::ExportResult<atlas::AtlasSet> set = atlas::AtlasSet::open_run(run);
    if (!set) return failed_check(set.error());
    if (Status cleared = remove_cell_checkpoints(run); !cleared)
        return std::optional(fmt::format("voltooide render {} overgeslagen: {}", name, cleared.error()));
    if (export_set::ExportResult<void> verified = export_set::ExportRun::check(run); !verified)
        return failed_check(verified.error());
    lock.held = files::UniqueFd();

    if (Status stripped = strip_bookkeeping(run); !stripped) return stripped.failure();
    const std::string result = result_dir_name(set->vtda.sex, set->vtda.settype);
    Result<fs::path> promoted = promote(output_dir, run, result);
    if (!promoted) return promoted.failure();
    return std::optional(fmt::format("voltooide render {} alsnog geplaatst als {}", name, result));
}

}  // namespace

Result<std::vector<std::string>> recover(const fs::path& output_dir) {
    Result<folder::Listing, int> listing = folder::list(output_dir, kListingLimit);
    if (!listing) {
        if (listing.error() == ENOENT) return std::vector<std::string>();
        return Err(os_error_text(listing.error()));
    }

    // Set-aside results and run folders, each in byte order.
    std::vector<std::string> backups, runs;
    for (const std::string& raw : listing->names) {
        struct stat st {};
        if (!folder::lookup(output_dir / raw, st) || !S_ISDIR(st.st_mode)) continue;
        const std::string name = text::make_valid_utf8(raw);
        if (name.starts_with(kBackupPrefix)) backups.push_back(raw);
        else if (name.starts_with("inprogress-")) runs.push_back(raw);
    }
    std::sort(backups.begin(), backups.end());
    std::sort(runs.begin(), runs.end());

    // Results first, so that a waiting run is promoted over its old result
    // rather than beside a lost one.
    std::vector<std::string> notes;
    for (const std::string& name : backups) {
        Result<std::optional<std::string>> note = restore_backup(output_dir, name);
        if (!note) return note.failure();
        if (*note) notes.push_back(std::move(**note));
    }
    for (const std::string& name : runs) {
        Result<std::optional<std::string>> note = finish_run(output_dir, name);
        if (!note) return note.failure();
        if (*note) notes.push_back(std::move(**note));
    }
    return notes;
}

}  // namespace vtr::resume
