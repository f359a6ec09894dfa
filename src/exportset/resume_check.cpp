// Continuing an interrupted run: comparing its contract, checking its cells
// against the journal, archiving the last attempt's marker and recording the
// check; and the runs the editor may offer and the worker may delete.

#include "exportset/resume.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "exportset/resume_folder.hpp"
#include "project/digest.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/text.hpp"

namespace vtr::resume {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kRecordLimit = std::uint64_t{1} << 20;  // render.json and resume.jsonl: 1 MiB
constexpr std::uint64_t kCellLimit = 8388608;                  // 8 MiB
constexpr std::size_t kMaxCandidates = 20;
constexpr std::uint64_t kProgressStep = 256;
constexpr std::string_view kRunPrefix = "inprogress-";
constexpr std::array<const char*, 2> kMarkers{"cancelled.json", "failed.json"};

bool is_run_name(std::string_view name) { return name.size() >= 11 && name.starts_with(kRunPrefix); }

// A run folder's hidden name: while it is made, or once it is set aside to
// be deleted.
bool is_hidden_run_name(std::string_view name) { return name.starts_with('.') && is_run_name(name.substr(1)); }

// JSON equality as contracts are compared: objects regardless of member
// order (a repeated key keeps its last value), integers never equal to
// numbers written with a fraction or exponent.
bool same_json(const json::Value& a, const json::Value& b) { return json::normalized(a) == json::normalized(b); }

// The number of non-empty lines of resume.jsonl: one per completed check.
std::uint32_t records_in(std::span<const std::uint8_t> bytes) {
    std::uint32_t count = 0;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end(), std::uint8_t{'\n'});
        const auto stop = static_cast<std::size_t>(end - bytes.begin());
        if (stop > start) ++count;
        start = stop + 1;
    }
    return count;
}

std::string report_line(const ResumeReport& report) {
    json::Value record = json::Value::object();
    record.push("attempt", report.attempt);
    record.push("damaged_journal_lines", report.damaged_journal_lines);
    record.push("missing", report.missing);
    record.push("planned_png_files", report.planned_png_files);
    record.push("previous_marker",
                report.previous_marker ? json::Value(*report.previous_marker) : json::Value(nullptr));
    json::Value quarantined = json::Value::array();
    for (const std::string& name : report.quarantined) quarantined.push_back(name);
    record.push("quarantined", std::move(quarantined));
    record.push("unjournaled_existing", report.unjournaled_existing);
    record.push("verified", report.verified);
    return json::to_compact(record) + "\n";
}

Status write_synced(int fd, std::string_view bytes) {
    if (Status st = production::write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        !st)
        return st;
    if (::fdatasync(fd) != 0) return Err(last_os_error());
    return {};
}

// What the check found for one planned cell.
enum class CellState { Verified, Unjournaled, Missing, Quarantined };

struct CellCheck {
    const fs::path& run_dir;
    const Journal& journal;
    std::uint32_t attempt;
    ResumeReport& report;

    Result<CellState> moved_aside(const std::string& cell, const fs::path& source) {
        Result<std::string> name = quarantine(run_dir, cell, source, attempt);
        if (!name) return name.failure();
        report.quarantined.push_back(std::move(*name));
        return CellState::Quarantined;
    }

    // The cell's file against its journal line; `digest` receives the
    // verified digest.
    Result<CellState> operator()(const std::string& cell, std::string& digest) {
        // Only what lies in the run's own folders is read or moved: a linked
        // folder on the way could lead to a file anywhere.
        if (!folder::through_real_folders(run_dir, run_dir / fs::path(cell).relative_path()) ||
            !folder::through_real_folders(run_dir, cell_path(run_dir, cell)))
            return Err(fmt::format("pad verlaat runmap: {}", cell));

        const std::optional<fs::path> found = find_cell_file(run_dir, cell);
        if (!found) {
            const fs::path place = cell_path(run_dir, cell);
            struct stat st {};
            if (!folder::lookup(place, st)) {
                if (errno == ENOENT) return CellState::Missing;
                return Err(fmt::format("PNG {} controleren: {}", place.string(), last_os_error()));
            }
            if (S_ISDIR(st.st_mode)) return Err(fmt::format("map staat op de plaats van PNG {}", cell));
            return moved_aside(cell, place);
        }

        struct stat st {};
        if (!folder::lookup(*found, st))
            return Err(fmt::format("PNG {} controleren: {}", found->string(), last_os_error()));
        if (S_ISDIR(st.st_mode)) return Err(fmt::format("map staat op de plaats van PNG {}", cell));
        if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kCellLimit) return moved_aside(cell, *found);

        const auto line = journal.entries.find(cell);
        if (line == journal.entries.end()) return CellState::Unjournaled;
        // Never more than one byte beyond the limit, whatever the file became.
        Result<std::vector<std::uint8_t>, files::BoundedError> bytes =
            files::read_bounded(*found, kCellLimit, files::Links::Refuse);
        if (!bytes) {
            switch (bytes.error().fault) {
            case files::BoundedFault::Missing: return CellState::Missing;
            case files::BoundedFault::NotRegular:
            case files::BoundedFault::TooLarge: return moved_aside(cell, *found);
            case files::BoundedFault::Os: break;
            }
            return Err(fmt::format("PNG {} controleren: {}", found->string(), bytes.error().os_text));
        }
        if (digest::sha256_hex(*bytes) != line->second) return moved_aside(cell, *found);
        digest = line->second;
        return CellState::Verified;
    }
};

// Keeps the marker of the attempt that wrote it under a free archive name.
Result<std::optional<std::string>> archive_marker(const fs::path& run_dir, const char* marker, std::uint32_t attempt) {
    const fs::path source = run_dir / marker;
    struct stat st {};
    if (!folder::lookup(source, st)) return std::optional<std::string>();
    const std::string prefix = fmt::format("attempt-{:03}", attempt - 1);
    for (std::uint32_t k = 0; k < 1000; ++k) {
        std::string name = k == 0 ? fmt::format("{}-{}", prefix, marker) : fmt::format("{}-{}-{}", prefix, k, marker);
        // Flags 0: the entry itself is linked, never what a final link names.
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, (run_dir / name).c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            return Err(fmt::format("archiveren van {} mislukt: {}", source.string(), last_os_error()));
        }
        if (::unlink(source.c_str()) != 0)
            return Err(fmt::format("{} verwijderen: {}", source.string(), last_os_error()));
        return std::optional(std::move(name));
    }
    return Err(fmt::format("geen vrije archiefnaam voor {}", marker));
}

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// A hidden run folder still being made changes within milliseconds; one left
// alone for a minute was abandoned by a crash.
bool is_abandoned_staging(const struct stat& st) {
    constexpr std::time_t kSettled = 60;
    return std::time(nullptr) - st.st_mtim.tv_sec > kSettled;
}

}  // namespace

// ---- Contracts ----------------------------------------------------------------------------

Result<json::Value> read_render(const fs::path& run_dir) {
    Result<std::optional<std::vector<std::uint8_t>>> bytes = read_regular(run_dir / "render.json", kRecordLimit);
    if (!bytes) return bytes.failure();
    if (!*bytes) return Err("render.json ontbreekt");
    const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
    Result<json::Value> doc = json::parse(text);
    if (!doc) return Err(fmt::format("render.json: {}", doc.error()));
    return doc;
}

Result<json::Value> normalized(const json::Value& value) { return json::parse(json::to_compact(value)); }

std::vector<std::string> contract_differences(const json::Value& stored, const json::Value& contract) {
    if (!stored.is_object() || !contract.is_object()) return {"render.json"};
    // Both sides normalized once, then their sorted member lists walked together.
    const json::Value a = json::normalized(stored);
    const json::Value b = json::normalized(contract);
    std::vector<std::string> names;
    std::size_t i = 0, j = 0;
    while (i < a.members.size() || j < b.members.size()) {
        if (j == b.members.size() || (i < a.members.size() && a.members[i].key < b.members[j].key)) {
            names.push_back(a.members[i++].key);
        } else if (i == a.members.size() || b.members[j].key < a.members[i].key) {
            names.push_back(b.members[j++].key);
        } else {
            if (!(a.members[i].value == b.members[j].value)) names.push_back(a.members[i].key);
            ++i;
            ++j;
        }
    }
    return names;
}

unsigned __int128 run_stamp(std::string_view name) {
    if (!is_run_name(name)) return 0;
    std::string_view digits = name.substr(kRunPrefix.size());
    digits = digits.substr(0, digits.find('-'));
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
    unsigned __int128 value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (kMax - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

// ---- Resuming ------------------------------------------------------------------------------

files::UniqueFd RunSession::into_lock() && {
    files::UniqueFd held = std::move(lock);
    journal = files::UniqueFd();
    return held;
}

Result<RunSession> RunSession::resume(const fs::path& output_dir, const fs::path& run_dir, const json::Value& contract,
                                      const std::vector<std::string>& planned,
                                      const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    // A real folder, directly in the output folder, named as a run.
    struct stat st {};
    if (!folder::lookup(run_dir, st)) return Err(fmt::format("runmap {} openen: {}", run_dir.string(), last_os_error()));
    if (!S_ISDIR(st.st_mode)) return Err("runmap is geen gewone map");
    std::error_code ec;
    const fs::path output = fs::canonical(output_dir, ec);
    if (ec) return Err(fmt::format("uitvoermap {} openen: {}", output_dir.string(), error_text(ec)));
    const fs::path run = fs::canonical(run_dir, ec);
    if (ec) return Err(fmt::format("runmap {} openen: {}", run_dir.string(), error_text(ec)));
    const std::string last = run.filename().native();
    if (!text::is_valid_utf8(last) || !is_run_name(last) || run.parent_path() != output)
        return Err("runmap ligt niet direct in de uitvoermap");
    if (is_complete(run)) return Err("deze run is al voltooid (complete.json bestaat)");

    // Held from here on; every failure below releases it.
    Result<files::UniqueFd> lock = lock_run(run);
    if (!lock) return lock.failure();

    // The run must have been started for exactly this render.
    Result<json::Value> stored = read_render(run);
    if (!stored) return stored.failure();
    Result<json::Value> current = resume::normalized(contract);
    if (!current) return current.failure();
    if (const std::vector<std::string> differ = contract_differences(*stored, *current); !differ.empty())
        return Err(fmt::format("huidige instellingen/bronnen passen niet bij deze run (verschil in: {})",
                               text::excerpt_list(differ)));

    Result<Journal> journal = read_journal(run, journal_limit(planned.size()));
    if (!journal) return journal.failure();
    const std::set<std::string> plan(planned.begin(), planned.end());
    for (const auto& [cell, digest] : journal->entries) {
        if (!plan.count(cell)) return Err(fmt::format("journal noemt een onbekend pad: {}", text::excerpt_path(cell)));
    }

    // One resume.jsonl line per earlier completed check.
    Result<std::optional<std::vector<std::uint8_t>>> records = read_regular(run / "resume.jsonl", kRecordLimit);
    if (!records) return records.failure();
    const std::uint32_t attempt = (*records ? records_in(**records) : 0) + 1;
    const bool records_end_on_line = !*records || (*records)->empty() || (*records)->back() == '\n';

    RunSession session;
    session.run_dir = run;
    session.attempt = attempt;
    ResumeReport& report = session.report;
    report.attempt = attempt;
    report.planned_png_files = planned.size();
    report.damaged_journal_lines = journal->damaged_lines;

    // Every planned cell against the journal.
    CellCheck check{run, *journal, attempt, report};
    const std::uint64_t total = planned.size();
    for (std::uint64_t i = 0; i < total; ++i) {
        if (i % kProgressStep == 0 && progress) progress(i, total);
        const std::string& cell = planned[i];
        std::string digest;
        Result<CellState> state = check(cell, digest);
        if (!state) return state.failure();
        switch (*state) {
        case CellState::Verified:
            ++report.verified;
            session.verified.insert_or_assign(cell, std::move(digest));
            // What its view warned of when drawn, so the warning is listed again.
            if (const auto clamped = journal->clamped.find(cell); clamped != journal->clamped.end())
                session.verified_clamped.insert_or_assign(cell, clamped->second);
            break;
        case CellState::Unjournaled:
            ++report.unjournaled_existing;
            session.unjournaled.insert(cell);
            break;
        case CellState::Missing: ++report.missing; break;
        case CellState::Quarantined: break;
        }
    }
    if (progress) progress(total, total);

    // The previous attempt's marker, failed.json last so that it wins.
    for (const char* marker : kMarkers) {
        Result<std::optional<std::string>> archived = archive_marker(run, marker, attempt);
        if (!archived) return archived.failure();
        if (*archived) report.previous_marker = std::move(**archived);
    }

    // New journal lines start on a line of their own.
    Result<files::UniqueFd> appender = open_journal(run);
    if (!appender) return appender.failure();
    if (!journal->ends_with_newline) {
        if (Status st = write_synced(appender->fd, "\n"); !st)
            return Err(located(fmt::format("progress.jsonl bijwerken in {}", run.string()), st.error()));
    }

    // The check is recorded; a half record a crash left is closed off first,
    // so it still counts as the attempt it was.
    Result<files::UniqueFd> log =
        folder::open_run_file(run / "resume.jsonl", O_CREAT | O_APPEND, "resume.jsonl is geen regulier bestand");
    if (!log) return log.failure();
    const std::string line = records_end_on_line ? report_line(report) : "\n" + report_line(report);
    if (Status st = write_synced(log->fd, line); !st)
        return Err(located(fmt::format("resume.jsonl schrijven in {}", run.string()), st.error()));

    session.journal = std::move(*appender);
    session.lock = std::move(*lock);
    return session;
}

// ---- Runs of the output folder --------------------------------------------------------------

namespace {

// Why resuming the run would fail on every attempt, judged from its records
// alone; nothing when it may be resumed.
std::optional<std::string> never_resumable(const fs::path& run, const Result<Journal>& journal,
                                           const std::set<std::string>& planned) {
    if (!journal) return journal.error();
    if (!planned.empty()) {
        for (const auto& [cell, digest] : journal->entries) {
            if (!planned.count(cell))
                return fmt::format("journal noemt een onbekend pad: {}", text::excerpt_path(cell));
        }
    }
    if (Result<std::optional<std::vector<std::uint8_t>>> records = read_regular(run / "resume.jsonl", kRecordLimit);
        !records)
        return records.error();
    return std::nullopt;
}

}  // namespace

Result<std::vector<ResumeCandidate>> candidates(const fs::path& output_dir, const json::Value& contract,
                                                const std::vector<std::string>& planned_cells) {
    const std::set<std::string> planned(planned_cells.begin(), planned_cells.end());
    Result<json::Value> current = resume::normalized(contract);
    if (!current) return current.failure();
    Result<folder::Listing, int> listing = folder::list(output_dir, folder::kOutputListingLimit);
    if (!listing) {
        if (listing.error() == ENOENT) return std::vector<ResumeCandidate>();
        return Err(fmt::format("uitvoermap {} lezen: {}", output_dir.string(), os_error_text(listing.error())));
    }
    if (listing->entry_error != 0)
        return Err(fmt::format("uitvoermap {} lezen: {}", output_dir.string(), os_error_text(listing->entry_error)));

    // Members missing on both sides are equal; missing on one side differ.
    const auto same_member = [&](const json::Value& stored, std::string_view key) {
        const json::Value* a = stored.find(key);
        const json::Value* b = current->find(key);
        if (!a || !b) return !a && !b;
        return same_json(*a, *b);
    };

    // Each run's journal is read within what a run of this plan can write.
    std::uint64_t cells = planned.size();
    if (const json::Value* files = current->find("png_files"); cells == 0 && files && files->type == json::Type::UInt)
        cells = files->uint;
    const std::uint64_t journal_budget = journal_limit(cells);

    std::vector<std::pair<unsigned __int128, ResumeCandidate>> found;
    for (const std::string& raw : listing->names) {
        const std::string name = text::make_valid_utf8(raw);
        const fs::path run = output_dir / raw;
        struct stat st {};
        if (!folder::lookup(run, st) || !S_ISDIR(st.st_mode) || !is_run_name(name) || is_complete(run)) continue;
        Result<json::Value> stored = read_render(run);
        if (!stored || !same_member(*stored, "sex") || !same_member(*stored, "set")) continue;

        ResumeCandidate c;
        c.path = run;
        c.name = name;
        struct stat marker {};
        if (::stat((run / "cancelled.json").c_str(), &marker) == 0) c.status = "geannuleerd";
        else if (::stat((run / "failed.json").c_str(), &marker) == 0) c.status = "mislukt";
        else c.status = "afgebroken";
        const Result<Journal> journal = read_journal(run, journal_budget);
        if (journal) c.journaled = journal->entries.size();
        if (is_locked(run)) {
            c.blocked = "wordt op dit moment gerenderd";
        } else if (const std::vector<std::string> differ = contract_differences(*stored, *current);
                   !differ.empty()) {
            c.blocked = fmt::format("past niet meer bij de huidige instellingen/bronnen (verschil in: {})",
                                    text::excerpt_list(differ));
        } else {
            c.blocked = never_resumable(run, journal, planned);
        }
        // Only a plain non-negative integer literal counts.
        if (const json::Value* files = stored->find("png_files"); files && files->type == json::Type::UInt)
            c.png_files = files->uint;
        found.emplace_back(run_stamp(name), std::move(c));
    }

    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<ResumeCandidate> out;
    for (auto& [stamp, c] : found) {
        if (out.size() == kMaxCandidates) break;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<std::string> discard_leftovers(const fs::path& output_dir, Sex sex, std::string_view set) {
    Result<folder::Listing, int> listing = folder::list(output_dir, folder::kOutputListingLimit);
    if (!listing) return {};
    std::vector<std::string> removed;
    const std::string ending = fmt::format("-{}-{}", sex_name(sex), set);
    for (const std::string& raw : listing->names) {
        const std::string name = text::make_valid_utf8(raw);
        if (!is_hidden_run_name(name) || !name.ends_with(ending)) continue;
        const fs::path dir = output_dir / raw;
        struct stat st {};
        if (!folder::lookup(dir, st) || !S_ISDIR(st.st_mode)) continue;

        // Locked from the moment its lock file has its name: a lock file no
        // one holds is a leftover. Without one it is a folder a moment old,
        // unless it has its contract (written only under the lock) or has
        // stood still for a minute.
        folder::ExistingLock lock = folder::try_lock_existing(dir);
        if (lock.busy) continue;
        struct stat entry {};
        const bool has_lock_file = folder::lookup(dir / "run.lock", entry);
        if (lock.held.fd < 0) {
            if (has_lock_file && S_ISREG(entry.st_mode)) continue;  // could not be opened: not ours to judge
            if (!folder::lookup(dir / "render.json", entry) && !is_abandoned_staging(st)) continue;
        }
        if (folder::remove_run_folder(dir) == 0) removed.push_back(name);
    }
    std::sort(removed.begin(), removed.end());
    if (!removed.empty()) folder::flush(output_dir);
    return removed;
}

Result<std::vector<std::string>> discard_stale(const fs::path& output_dir, Sex sex, std::string_view set) {
    Result<folder::Listing, int> listing = folder::list(output_dir, folder::kOutputListingLimit);
    if (!listing) {
        if (listing.error() == ENOENT) return std::vector<std::string>();
        return Err(fmt::format("uitvoermap {} lezen: {}", output_dir.string(), os_error_text(listing.error())));
    }

    std::vector<std::string> deleted = discard_leftovers(output_dir, sex, set);
    const std::string ending = fmt::format("-{}-{}", sex_name(sex), set);
    for (const std::string& raw : listing->names) {
        const std::string name = text::make_valid_utf8(raw);
        const fs::path run = output_dir / raw;
        struct stat st {};
        if (!is_run_name(name) || !folder::lookup(run, st) || !S_ISDIR(st.st_mode)) continue;

        // Whose run it is: its contract says, or else its name.
        bool ours = false;
        if (Result<json::Value> stored = read_render(run)) {
            const json::Value* s = stored->find("sex");
            const json::Value* t = stored->find("set");
            ours = s && s->is_string() && s->string == sex_name(sex) && t && t->is_string() && t->string == set;
        } else {
            ours = name.ends_with(ending);
        }
        // The cheap tests before the lock: no run that stays is ever locked,
        // not even for a moment.
        if (!ours || is_complete(run) || is_locked(run)) continue;

        // Locked (the lock file made if a crash took it), then set aside
        // under its hidden name before anything goes: a render that would
        // resume it finds it busy while it has its name, and gone after.
        folder::ExistingLock lock = folder::try_lock_existing(run, true);
        if (lock.busy) continue;
        if (lock.held.fd < 0) {
            // A run.lock that is no regular file can never be locked: no
            // render resumes such a run. One that cannot be opened may be.
            struct stat entry {};
            if (!folder::lookup(run / "run.lock", entry) || S_ISREG(entry.st_mode)) continue;
        }
        if (is_complete(run)) continue;
        const fs::path aside = output_dir / fmt::format(".{}", raw);
        if (const int error = folder::rename_noreplace(run, aside); error != 0)
            return Err(fmt::format("oude onvoltooide render {}: {}", run.string(), os_error_text(error)));
        folder::pause("discard: set aside");
        if (const int error = folder::remove_run_folder(aside); error != 0)
            return Err(fmt::format("oude onvoltooide render {}: {}", aside.string(), os_error_text(error)));
        deleted.push_back(name);
    }

    std::sort(deleted.begin(), deleted.end());
    if (!deleted.empty()) folder::flush(output_dir);
    return deleted;
}

}  // namespace vtr::resume
