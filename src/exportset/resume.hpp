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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project/files.hpp"
#include "project/json.hpp"
#include "project/production.hpp"
#include "project/result.hpp"
#include "project/sex.hpp"

namespace vtr::resume {

// ---- Names ----------------------------------------------------------------------

// "inprogress-{start_ns}-{pid}-{sex}-{set}", all numbers in decimal without
// leading zeros, e.g. inprogress-17-42-male-body. The render worker passes the
// wall-clock time since the UNIX epoch and its own process id, creates the
// folder (failing if it exists) and then opens it with RunSession::fresh.
std::string in_progress_name(unsigned __int128 start_ns, std::uint32_t pid, Sex sex, std::string_view set);

// "{sex}-{set}-atlas": the folder a finished run is promoted to.
std::string result_dir_name(Sex sex, std::string_view set);

// The text of an operating-system error.
std::string io(int errnum);

// ---- Run lock ------------------------------------------------------------------------

// Takes the exclusive, non-blocking lock on R/run.lock (created 0666 before
// the umask if absent, never written) and returns the handle that holds it;
// the lock lasts until the handle closes. The lock belongs to the handle, as
// flock's does, but is a lock on the whole file that can be tested without
// taking it (see is_locked). Fails with "run.lock is geen regulier bestand"
// (anything but a regular file there, a link included; never blocks on a
// FIFO), "deze run wordt op dit moment al gerenderd (run.lock bezet)" when any
// other handle holds it or when run.lock was renamed or deleted while it was
// being locked (another instance set the run aside to delete it), "{path}
// vergrendelen: {}" for another lock error, or "{path} openen: {}".
Result<files::UniqueFd> lock_run(const std::filesystem::path& run_dir);

// True when another handle (another process, or another session of this one)
// holds the lock of R/run.lock. Tests the lock without taking it, so looking
// never keeps the owner from locking. Creates nothing; an absent or
// non-regular run.lock, or any open failure, counts as not locked. Never blocks.
bool is_locked(const std::filesystem::path& run_dir);

// A test's hold on one process at a step where two instances race: called with
// the step's name ("lock: opened", "look: lock tested", "create: lock in
// place", "discard: set aside", "promote: old result set aside", "recover: run
// locked"), so that another process can act at that very moment. The program
// never sets it.
inline void (*pause_at_step)(std::string_view step) = nullptr;

// ---- Journal ---------------------------------------------------------------------------

// The append handle of R/progress.jsonl, created 0666 before the umask if
// absent. Fails with "progress.jsonl is geen regulier bestand" or the OS text.
Result<files::UniqueFd> open_journal(const std::filesystem::path& run_dir);

// progress.jsonl as read back.
struct Journal {
    std::map<std::string, std::string> entries;    // cell -> 64 lower-case hex digits; the last line wins
    std::map<std::string, std::uint64_t> clamped;  // cell -> its view's clamped 8x pixels, when its last line has them
    std::uint64_t damaged_lines = 0;               // non-empty lines that are unusable
    bool ends_with_newline = true;                 // absent, empty, or the last byte is a line feed
};

// Reads R/progress.jsonl, refusing a file above `limit` bytes (256 MiB at
// most; journal_limit gives a run's own bound) before reading any of it, and
// holding no more of it than one line at a time. Each line is one JSON object
// with string members "path" and "sha256" (64 lower-case hex digits); any other
// line that is not empty counts as damaged and is otherwise ignored, and so
// does a line of more than 64 JSON values or 64 KiB, which no writer makes.
// Other members are ignored, but for "clamped_highres_pixels": a positive
// integer that fits 64 bits goes into `clamped`; any other value of it leaves
// the line good and says nothing.
// An absent file is an empty journal. Fails with read_regular's messages.
Result<Journal> read_journal(const std::filesystem::path& run_dir, std::uint64_t limit = std::uint64_t{1} << 28);

// The most a real journal of a run planning `cells` cell PNGs can hold: room
// for every cell journaled several times over and for the half lines of many
// interruptions, and never above 256 MiB. A larger journal is no run's own.
std::uint64_t journal_limit(std::uint64_t cells);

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
// holds the bytes at every moment. A `source` reached through a linked
// folder is never touched. Fails with "ongeldige bestandsnaam" (rel has no
// last component), "quarantaine van {source} mislukt: pad verlaat runmap" (a
// symbolic link or non-folder on the way from R to `source`), "quarantaine
// van {source} mislukt: {}" (the link failed; a folder fails so), "geen vrije
// quarantainenaam voor {rel}", or "{source} verwijderen: {}" (both names then
// remain).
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
    std::map<std::string, std::string> verified;              // cell -> digest whose file matched the journal at resume
    std::set<std::string> unjournaled;                        // planned cells with a file but no journal line at resume
    std::map<std::string, std::uint64_t> verified_clamped;    // verified cell -> its journal line's clamped 8x pixels
    files::UniqueFd journal;                                  // progress.jsonl, append mode
    files::UniqueFd lock;                                     // run.lock, holding the exclusive lock
    std::uint32_t attempt = 0;                                // report.attempt; used in quarantine names
    std::optional<production::CheckedFolder> checked_folder;  // the frame folder publish placed a file in last

    // Opens a new run in the existing folder R: takes the lock, then opens the
    // journal (releasing the lock again if that fails). Attempt 0, empty
    // report and sets. Fails with lock_run's or open_journal's message.
    static Result<RunSession> fresh(const std::filesystem::path& run_dir);

    // Makes the new run folder O/name for the render of `contract` and opens
    // it: the folder is made as O/".{name}", its run.lock made already locked
    // (locked under a private name, then renamed in), its journal opened, its
    // render.json written, the folder flushed (its entries survive a power cut
    // once its name does), and only then renamed to its name, so another
    // instance never finds it unlocked or without its contract, and no look at
    // its lock ever keeps it from being made. A crash meanwhile leaves only the
    // hidden folder, which discard_leftovers removes. run_dir is O/name. Fails
    // with "runmap {path} maken: {}", "{path} maken: {}" or "{path}
    // vergrendelen: {}" (the lock file), open_journal's message, "render.json
    // schrijven in {path}: {}" or "runmap {path} plaatsen: {}"; the hidden
    // folder is then removed again.
    static Result<RunSession> create(const std::filesystem::path& output_dir, std::string_view name,
                                     const json::Value& contract);

    // Reopens the interrupted run R, a folder directly in the output folder O
    // whose name starts with "inprogress-", for the render of `contract` (the
    // render contract, compared with R/render.json) planning the cells
    // `planned` in render order. Takes the lock, checks every planned cell's
    // file against the journal (verified, unjournaled, missing, or moved
    // aside by quarantine), archives the previous attempt's cancelled.json and
    // failed.json as "attempt-{:03}-…", ends the journal on a line feed and
    // appends this check's report to R/resume.jsonl. A verified cell whose
    // journal line kept its view's clamped pixels has them in
    // verified_clamped. `progress` is called with
    // (cells checked, cells planned) before every 256th cell and once at the
    // end. Fails with the OS text, "runmap is geen gewone map" (also a link),
    // "runmap ligt niet direct in de uitvoermap", "deze run is al voltooid
    // (complete.json bestaat)", lock_run's message, read_render's, "huidige
    // instellingen/bronnen passen niet bij deze run (verschil in: {names})"
    // (at most 20 names, each at most 64 bytes, then ", … ({n} in totaal)"),
    // "journal noemt een onbekend pad: {cell}", "pad verlaat runmap: {cell}"
    // (a symbolic link among the folders on the way to either place of a
    // cell: nothing there is read or moved), "map staat op de plaats van
    // PNG {cell}", quarantine's message, "archiveren van {marker} mislukt: {}"
    // or "geen vrije archiefnaam voor {marker}". A failure releases the lock;
    // what was moved aside or archived stays so, and no report is appended.
    static Result<RunSession> resume(const std::filesystem::path& output_dir, const std::filesystem::path& run_dir,
                                     const json::Value& contract, const std::vector<std::string>& planned,
                                     const std::function<void(std::uint64_t checked, std::uint64_t planned)>& progress);

    // Gives up the session for its lock alone: the journal closes, the lock
    // stays held by the returned handle. The render worker keeps it through
    // the checkpoint removal and the final check of a finished run, so that no
    // other render or instance deletes, strips or promotes the run meanwhile,
    // and closes it just before strip_bookkeeping.
    files::UniqueFd into_lock() &&;

    // Appends {"path":cell,"sha256":digest} and a line feed in one write and
    // flushes the data to the device: when it returns, the line is on disk.
    // A view that drew covered pixels beyond the depth range keeps their
    // number on each of its lines as "clamped_highres_pixels" after the
    // digest, so that its warning outlives an interruption; 0 writes the
    // line without it. Fails with the OS text.
    Status record(std::string_view cell, std::string_view digest, std::uint64_t clamped_pixels = 0);

    // Makes the cell PNG durable under R/checkpoint/cell and journals its
    // digest, which it returns (64 lower-case hex digits). A verified cell
    // returns its journaled digest and writes nothing. An unjournaled cell
    // whose checkpoint file holds the same bytes is only journaled; a differing
    // or non-regular entry there is quarantined (its name added to
    // report.quarantined) before the new file is published. Otherwise the
    // file is published without replacing anything, so an existing checkpoint
    // file of a cell that was neither verified nor unjournaled fails the call.
    // Its journal line keeps `clamped_pixels` as record() does. Fails with
    // publish_bytes', quarantine's or record's message, or the OS text; a
    // failure leaves at most a durable file without a journal line.
    Result<std::string> publish(std::string_view cell, std::span<const std::uint8_t> png,
                                std::uint64_t clamped_pixels = 0);

    // Whether publish() of this cell would only make a new file durable and
    // journal it: the cell is neither verified nor unjournaled.
    bool is_plain_new(std::string_view cell) const;

    // The file half of publish() for a plain new cell: the PNG made durable
    // under R/checkpoint/cell, to be journaled by record() afterwards.
    // `folder` is the caller's own remembered folder (see
    // production::safe_parent), so threads may place different cells at once.
    // Fails with publish_bytes' message.
    Status place_new(std::string_view cell, std::span<const std::uint8_t> png,
                     std::optional<production::CheckedFolder>& folder) const;

    // Makes the folders that placing files created durable, each once: the
    // folder the files were last placed in, then every new folder's name in
    // its parent, innermost first. Called after a view's files are linked,
    // so a power cut never takes a whole frame folder with it. Best effort:
    // a failed flush is ignored, as every folder flush of the run folder is.
    void flush_new_folders();
};

// ---- Resume and candidates ---------------------------------------------------------------------

// R/render.json (at most 1 MiB, a regular file) parsed as any JSON value.
// Fails with read_regular's messages, "render.json ontbreekt" or
// "render.json: {parser text}".
Result<json::Value> read_render(const std::filesystem::path& run_dir);

// The value written as compact JSON and parsed back: the form in which a
// render contract is compared with a stored render.json. Fails with the
// parser's message.
Result<json::Value> normalized(const json::Value& value);

// The top-level member names, in ascending byte order, whose values differ
// between a run's render.json and a normalized contract (a member on one side
// only differs; objects compare regardless of member order, integers never
// equal non-integers). Just "render.json" when either is not an object.
std::vector<std::string> contract_differences(const json::Value& stored, const json::Value& contract);

// The start time stamp of a run folder name: the decimal number after
// "inprogress-" up to the next "-", or 0 when the name is no run folder's or
// the number is empty, malformed or beyond 128 bits.
unsigned __int128 run_stamp(std::string_view name);

// One interrupted run the editor can offer to resume.
struct ResumeCandidate {
    std::filesystem::path path;          // output folder / name
    std::string name;                    // the run folder's name
    std::string status;                  // "geannuleerd", "mislukt" or "afgebroken"
    std::optional<std::string> blocked;  // why it cannot be resumed now
    std::uint64_t journaled = 0;         // distinct cells in its journal; 0 when unreadable
    std::uint64_t png_files = 0;         // render.json's png_files; 0 when not a plain integer
};

// The incomplete runs in O of the contract's sex and set, newest first (by
// run_stamp, ties in listing order), at most 20, looking at no more than 2000
// entries. A run another handle renders is blocked with "wordt op dit moment
// gerenderd", one whose render.json differs from the contract with "past niet
// meer bij de huidige instellingen/bronnen (verschil in: {names})", the
// names shortened as in RunSession::resume. One that
// resuming would refuse whatever happens is blocked with the message resume
// would fail with: a journal that cannot be read, a journal line naming a
// cell outside `planned` (checked only when `planned` is given: the cells the
// current contract plans), a resume.jsonl that cannot be read. Runs
// whose render.json cannot be read are left out. A missing O gives none.
// Fails with normalized's message, the OS text of the listing or of an
// unreadable entry.
Result<std::vector<ResumeCandidate>> candidates(const std::filesystem::path& output_dir, const json::Value& contract,
                                                const std::vector<std::string>& planned = {});

// Deletes the abandoned runs of this sex and set in O before a fresh render:
// run folders (no more than 2000 entries looked at) whose render.json names
// them, or, when it cannot be read, whose name ends with "-{sex}-{set}",
// unless they are complete or locked, and the leftovers discard_leftovers
// removes. A run is judged before its lock is tried, so no run that stays is
// locked even for a moment; one to delete is locked (its run.lock made if
// absent), renamed to its hidden name ".{name}" and only then deleted, run.lock
// last, so a render that would resume it meanwhile is refused as busy or finds
// it gone, never a half-deleted run. Returns the deleted names sorted; a
// missing O gives none. Fails with the OS text of the listing or "oude
// onvoltooide render {path}: {}".
Result<std::vector<std::string>> discard_stale(const std::filesystem::path& output_dir, Sex sex, std::string_view set);

// Removes the hidden ".inprogress-…-{sex}-{set}" folders in O that are
// leftovers: of a run being made that a crash stopped before it got its name,
// or of a run being deleted. A hidden folder is locked from the moment its
// run.lock has that name, so one whose run.lock no handle holds is a leftover;
// one without run.lock is one only when it holds render.json (never written
// before the lock) or has not changed for a minute, for it is made a moment
// before its lock. Called by every render of that sex and set that starts
// fresh (through discard_stale), resumes or finishes. Best effort: what cannot
// be removed waits for the next. Returns the removed names sorted, looking at
// no more than 2000 entries.
std::vector<std::string> discard_leftovers(const std::filesystem::path& output_dir, Sex sex, std::string_view set);

// ---- Finishing and recovery ------------------------------------------------------------------------

// Whether a file name is a temporary of the no-clobber writer that a crash
// left behind: "{stem}.part-{pid}-{seq}", also with a ".rescued-{n}" ending.
bool is_temporary_name(std::string_view name);

// Deletes the bookkeeping of a complete, unlocked run R: the regular files
// run.lock, render.json, resume.jsonl, progress.jsonl and attempt-*.json and
// the writer's temporaries (is_temporary_name) directly in R, then
// complete.json last, flushing the folder after each step, so that an
// interruption always leaves a folder is_complete accepts. Entries of another
// type under these names, the markers and everything else stay. Fails with
// "opschonen geweigerd: render is niet voltooid", "opschonen geweigerd:
// run.lock is bezet", "opschonen {name}: {}", "opschonen complete.json: {}"
// or the OS text of the listing.
//
// A caller that holds R's run lock itself passes its handle as `held_lock`:
// the lock is then not refused and run.lock stays, so that no other instance
// takes the run before it is promoted; drop_run_lock removes it afterwards.
// A handle that is not the lock of R/run.lock counts as none.
Status strip_bookkeeping(const std::filesystem::path& run_dir, const files::UniqueFd* held_lock = nullptr);

// Deletes the cell trees R/checkpoint and R/"raw files", after flushing R
// (so complete.json and the set survive a power cut during the deletion) and
// first moving every quarantine copy (".corrupt-a") found in them to R under its own name, or
// "{name}.rescued-{n}" when that is taken (never replacing an entry). The
// writer's temporaries go with the trees: a temporary is never data. Only real folders are walked: a symbolic link
// in a tree's place, or inside one, is removed, never followed. Fails with
// the OS text of a listing, "quarantaine bewaren {name}: {}" or
// "checkpoint opschonen ({tree}): {}".
Status remove_cell_checkpoints(const std::filesystem::path& run_dir);

// Renames the finished run R to O/result_name and returns that path. An
// existing result is first renamed to O/".replaced-{result_name}-{ns}" and
// deleted once the new one is in place, so a crash leaves either name holding
// a whole result; a result that comes back meanwhile (another instance's
// recovery put a set-aside one back) is set aside again. The caller holds R's
// lock, which keeps every recovery from putting a set-aside result of this sex
// and set back while it promotes. Fails with "resultaatmap {path} opzoeken:
// {}", "oude resultaatmap {path} opzijzetten als {backup}: {}" or "nieuwe
// resultaatmap {path} plaatsen uit {run}: {}" (the old result is put back
// first).
Result<std::filesystem::path> promote(const std::filesystem::path& output_dir, const std::filesystem::path& run_dir,
                                      std::string_view result_name);

// After promotion: deletes result_dir/run.lock, which the promoted run kept
// while its handle held the lock, then closes the handle. Best effort: a
// run.lock a crash left here is removed by the next recovery.
void drop_run_lock(const std::filesystem::path& result_dir, files::UniqueFd held);

// Repairs what interrupted promotions left in O, at the start of every
// render: set-aside results whose result folder is missing are put back
// ("vorige resultaatmap {} hersteld") unless a complete run of that sex and set
// is locked, for its owner is promoting it and has just set the result aside;
// others are deleted. Then every complete, unlocked run folder is locked,
// opened, cleared of its cell trees, verified, stripped and promoted
// ("voltooide render {run} alsnog geplaatst als {result}"), and the leftovers
// of its sex and set are removed (discard_leftovers). A run that fails opening
// or verification stays ("voltooide render {run} faalt controle: {}"), as does
// one whose cell trees cannot be removed, or that cannot be stripped or
// promoted ("voltooide render {run} overgeslagen: {}"): no run ever makes
// recovery fail. Looks at no more than 2000 entries. Returns the notes in
// order; a missing O gives none. Fails with "uitvoermap {O} lezen: {}" or
// "herstel van {backup}: vorige resultaatmap {result} terugzetten: {}" (both
// full paths); what was repaired before stays repaired.
Result<std::vector<std::string>> recover(const std::filesystem::path& output_dir);

// A run that recovery finished and placed under its result name.
struct PlacedRun {
    std::string run;                  // the run folder's name
    std::filesystem::path result;     // O / "{sex}-{set}-atlas"
    json::Value contract;             // its render.json as read, else its descriptor's copy; null when neither
    Sex sex = Sex::Male;              // its descriptor's
    std::string set;                  // its descriptor's set type
    std::map<std::string, std::uint64_t> clamped;  // Journal::clamped as it stood before stripping; empty when unread
    std::vector<std::string> removed;              // leftovers of its sex and set, removed once it was placed
};

// One note of a recovery, with the run it tells was placed, if any.
struct RecoveryNote {
    std::string text;
    std::optional<std::size_t> placed;  // index into Recovery::placed
};

// What one recovery did: its notes in order, the runs it placed, and the
// complete runs it left to another instance (locked by it, or gone when their
// turn came: placed by it).
struct Recovery {
    std::vector<RecoveryNote> notes;
    std::vector<PlacedRun> placed;
    std::vector<std::string> elsewhere;  // run folder names
};

// recover, also naming the runs it placed with the contract each was
// rendered for, so that a render of that very contract need not draw again,
// and with the warnings its journal kept, read before the journal goes with
// the bookkeeping (at most journal_limit of the contract's png_files; a
// journal that cannot be read keeps none and places the run all the same),
// so that a set placed this way lists what its uninterrupted render lists.
Result<Recovery> recover_runs(const std::filesystem::path& output_dir);

}  // namespace vtr::resume
