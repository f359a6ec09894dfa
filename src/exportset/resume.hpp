// The run-folder protocol: run and result folder names, the run lock, the cell
// journal `progress.jsonl`, bounded reads of run records, completeness, where a
// cell file is found, quarantine of damaged files, and RunSession, the open run
// through which the render worker and its IO thread publish cell PNGs. Called
// by the render worker, the atlas writer, the export-set verification and the
// editor's list of resumable runs. Every failure is a Dutch message; an
// operating-system error is its own text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/files.hpp"
#include "project/result.hpp"

namespace vtr::resume {

// ---- Names ----------------------------------------------------------------------

// "inprogress-{start_ns}-{pid}-{sex}-{set}", all numbers in decimal without
// leading zeros, e.g. inprogress-17-42-male-body. The render worker passes the
// wall-clock time since the UNIX epoch and its own process id, creates the
// folder (failing if it exists) and then opens it with RunSession::fresh.
std::string in_progress_name(unsigned __int128 start_ns, std::uint32_t pid, std::string_view sex,
                             std::string_view set);

// "{sex}-{set}-atlas": the folder a finished run is promoted to.
std::string result_dir_name(std::string_view sex, std::string_view set);

// The text of an operating-system error.
std::string io(int errnum);

// ---- Run lock ------------------------------------------------------------------------

// Takes the exclusive, non-blocking lock on R/run.lock (created 0666 before
// the umask if absent, never written) and returns the handle that holds it;
// the lock lasts until the handle closes. Fails with "run.lock is geen
// regulier bestand" (anything but a regular file there, a link included; never
// blocks on a FIFO), "deze run wordt op dit moment al gerenderd (run.lock
// bezet)" when any other handle holds it, "run.lock: {}" for another lock
// error, or the OS text of the open.
Result<files::UniqueFd> lock_run(const std::filesystem::path& run_dir);

// True when another handle (another process, or another session of this one)
// holds the lock of R/run.lock. Creates nothing; an absent or non-regular
// run.lock, or any open failure, counts as not locked. Never blocks.
bool is_locked(const std::filesystem::path& run_dir);

// ---- Journal ---------------------------------------------------------------------------

// The append handle of R/progress.jsonl, created 0666 before the umask if
// absent. Fails with "progress.jsonl is geen regulier bestand" or the OS text.
Result<files::UniqueFd> open_journal(const std::filesystem::path& run_dir);

// progress.jsonl as read back.
struct Journal {
    std::map<std::string, std::string> entries;  // cell -> 64 lower-case hex digits; the last line wins
    std::uint64_t damaged_lines = 0;             // non-empty lines that are unusable
    bool ends_with_newline = true;               // absent, empty, or the last byte is a line feed
};

// Reads R/progress.jsonl (at most 256 MiB). Each line is one JSON object with
// string members "path" and "sha256" (64 lower-case hex digits); any other line
// that is not empty counts as damaged and is otherwise ignored. An absent file
// is an empty journal. Fails with read_regular's messages.
Result<Journal> read_journal(const std::filesystem::path& run_dir);

// ---- Run folder entries -------------------------------------------------------------------

// The whole file at `path`, refused when the path itself is not a regular file
// (a symbolic link included; a FIFO never blocks), or nothing when it does not
// exist. Reads at most limit + 1 bytes. Fails with "{path} is geen regulier
// bestand", "{path} groter dan {limit} bytes" or the OS text.
Result<std::optional<std::vector<std::uint8_t>>> read_regular(const std::filesystem::path& path,
                                                              std::uint64_t limit);

// Whether the run in R is complete: R/complete.json exists (any entry), or
// R/render.json is absent and some entry's name ends with "-atlas.vtda" (an
// export set whose bookkeeping was already stripped). Never fails: a folder
// that cannot be listed is not complete.
bool is_complete(const std::filesystem::path& run_dir);

// R/checkpoint/cell: where a run keeps the cell file. `cell` is the relative
// '/'-separated path the render plan lists; a leading '/' is ignored.
std::filesystem::path cell_path(const std::filesystem::path& run_dir, std::string_view cell);

// The cell's file: R/cell (the older place) when that is a regular file, else
// R/checkpoint/cell when that is one (links followed), else nothing.
std::optional<std::filesystem::path> find_cell_file(const std::filesystem::path& run_dir, std::string_view cell);

// Moves the entry at `source` (the one the caller examined: R/checkpoint/cell,
// the file find_cell_file found, or R/rel for a file directly in R) aside to
// R/"{base}.corrupt-a{attempt:03}-{i}", base being the last component of `rel`
// and i the first of 0..999 whose name is free, and returns that name relative
// to R. The entry is hard-linked without following a final link (a FIFO or a
// dangling link is moved as it is), then `source` is deleted, so one name
// holds the bytes at every moment. Fails with "ongeldige bestandsnaam" (rel has
// no last component), "quarantaine van {rel} mislukt: {}" (the link failed; a
// folder fails so), "geen vrije quarantainenaam voor {rel}", or the OS text of
// the deletion (both names then remain).
Result<std::string> quarantine(const std::filesystem::path& run_dir, std::string_view rel,
                               const std::filesystem::path& source, std::uint32_t attempt);

// ---- Sessions --------------------------------------------------------------------------------

// The counts and names of one attempt's resume check; written as a line of
// resume.jsonl under these names. A fresh run's report is all zeros.
struct ResumeReport {
    std::uint32_t attempt = 0;
    std::uint64_t planned_png_files = 0;
    std::uint64_t verified = 0;
    std::uint64_t missing = 0;
    std::uint64_t unjournaled_existing = 0;
    std::uint64_t damaged_journal_lines = 0;
    std::vector<std::string> quarantined;         // names relative to R, made by the check and by publish
    std::optional<std::string> previous_marker;   // archive name of the marker found at resume
};

// One open run folder: holds its lock and journal for as long as it lives.
// Used by one thread at a time (the worker moves it into its IO thread);
// movable, not copyable; dropping it closes both handles and so releases the
// lock.
struct RunSession {
    std::filesystem::path run_dir;                 // as given to fresh; canonical when resumed
    ResumeReport report;
    std::map<std::string, std::string> verified;   // cell -> digest whose file matched the journal at resume
    std::set<std::string> unjournaled;             // planned cells with a file but no journal line at resume
    files::UniqueFd journal;                       // progress.jsonl, append mode
    files::UniqueFd lock;                          // run.lock, holding the exclusive lock
    std::uint32_t attempt = 0;                     // report.attempt; used in quarantine names

    // Opens a new run in the existing folder R: takes the lock, then opens the
    // journal (releasing the lock again if that fails). Attempt 0, empty
    // report and sets. Fails with lock_run's or open_journal's message.
    static Result<RunSession> fresh(const std::filesystem::path& run_dir);

    // Appends {"path":cell,"sha256":digest} and a line feed in one write and
    // flushes the data to the device: when it returns, the line is on disk.
    // Fails with the OS text.
    Status record(std::string_view cell, std::string_view digest);

    // Makes the cell PNG durable under R/checkpoint/cell and journals its
    // digest, which it returns (64 lower-case hex digits). A verified cell
    // returns its journaled digest and writes nothing. An unjournaled cell
    // whose checkpoint file holds the same bytes is only journaled; a differing
    // or non-regular entry there is quarantined (its name added to
    // report.quarantined) before the new file is published. Otherwise the
    // file is published without replacing anything, so an existing checkpoint
    // file of a cell that was neither verified nor unjournaled fails the call.
    // Fails with publish_bytes', quarantine's or record's message, or the OS
    // text; a failure leaves at most a durable file without a journal line.
    Result<std::string> publish(std::string_view cell, std::span<const std::uint8_t> png);
};

}  // namespace vtr::resume
