// Run folders: names, lock, journal, quarantine and cell publication.

#include "exportset/resume.hpp"
#include "exportset/resume_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "project/digest.hpp"
#include "project/json.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/text.hpp"
#include "project/trace.hpp"

namespace vtr::resume {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kJournalLimit = std::uint64_t{1} << 28;  // 256 MiB
constexpr char kLockName[] = "run.lock";
constexpr char kJournalName[] = "progress.jsonl";
constexpr char kCheckpoint[] = "checkpoint";
constexpr char kBusy[] = "deze run wordt op dit moment al gerenderd (run.lock bezet)";

using folder::decimal;
using folder::lookup;
using folder::open_run_file;

constexpr std::uint64_t kJournalPiece = std::uint64_t{1} << 20;  // read at a time
constexpr std::size_t kJournalLineLimit = 65536;                   // no writer makes a longer line

constexpr std::string_view kClampedKey = "clamped_highres_pixels";

// One good journal line: its cell, its digest and its view's clamped pixels
// (0 when the line keeps none).
template <class Text>
struct JournalLine {
    Text cell;
    Text hex;
    std::uint64_t clamped = 0;
};

// The count that ends a line as RunSession::record writes it,
// `,"clamped_highres_pixels":N}` after the digest's closing quote; cuts it
// off `line`. Nothing for another ending, or for digits the JSON reader must
// judge (a leading zero) or that may not fit 64 bits.
std::optional<std::uint64_t> cut_written_count(std::string_view& line) {
    constexpr std::string_view kKey = "\",\"clamped_highres_pixels\":";
    if (!line.ends_with('}')) return std::nullopt;
    const std::string_view before = line.substr(0, line.size() - 1);
    const std::size_t first = before.find_last_not_of("0123456789") + 1;
    const std::string_view digits = before.substr(first);
    if (digits.empty() || digits.front() == '0') return std::nullopt;
    if (!before.substr(0, first).ends_with(kKey)) return std::nullopt;
    std::uint64_t count = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ec != std::errc{}) return std::nullopt;
    line = line.substr(0, first - kKey.size() + 1);  // up to the digest's closing quote
    return count;
}

// A line exactly as RunSession::record writes it, cut into its cell, digest
// and count without building a JSON tree; nothing for any other line, which
// the JSON reader then judges.
std::optional<JournalLine<std::string_view>> as_written(std::string_view line) {
    constexpr std::string_view kHead = "{\"path\":\"", kMiddle = "\",\"sha256\":\"";
    constexpr std::size_t kHex = 64;
    std::uint64_t clamped = 0;
    if (line.ends_with("\"}")) {
        line.remove_suffix(1);
    } else if (std::optional<std::uint64_t> count = cut_written_count(line)) {
        clamped = *count;
    } else {
        return std::nullopt;
    }
    // `line` now ends with the digest's closing quote.
    if (line.size() < kHead.size() + kMiddle.size() + kHex + 1) return std::nullopt;
    if (!line.starts_with(kHead)) return std::nullopt;
    const std::size_t hex_at = line.size() - 1 - kHex;
    if (line.substr(hex_at - kMiddle.size(), kMiddle.size()) != kMiddle) return std::nullopt;
    const std::string_view cell = line.substr(kHead.size(), hex_at - kMiddle.size() - kHead.size());
    const std::string_view hex = line.substr(hex_at, kHex);
    // Escapes and control characters are the JSON reader's to judge.
    for (const char c : cell) {
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    if (!text::is_valid_utf8(cell) || !digest::is_sha256_hex(hex)) return std::nullopt;
    return JournalLine<std::string_view>{cell, hex, clamped};
}

// One journal line parsed, or nothing when damaged. The count is taken where
// it is a positive integer that fits 64 bits; any other value of it, like any
// other member, says nothing and leaves the line good.
std::optional<JournalLine<std::string>> parse_journal_line(std::string_view line) {
    if (auto written = as_written(line))
        return JournalLine<std::string>{std::string(written->cell), std::string(written->hex), written->clamped};
    // A line is a small object: anything larger is damaged before it costs memory.
    constexpr json::Bounds kLineBounds{64, json::Type::Object};
    Result<json::Value> doc = json::parse(line, kLineBounds);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* path = doc->find("path");
    const json::Value* sha = doc->find("sha256");
    if (!path || !path->is_string() || !sha || !sha->is_string()) return std::nullopt;
    if (!digest::is_sha256_hex(sha->string)) return std::nullopt;
    const json::Value* count = doc->find(kClampedKey);
    const std::uint64_t clamped = count && count->type == json::Type::UInt ? count->uint : 0;
    return JournalLine<std::string>{path->string, sha->string, clamped};
}

// The journal's lines as its pieces arrive: a line within one piece is
// judged where it lies, one across pieces is gathered first, and one longer
// than any writer makes counts as damaged without being kept.
struct JournalLines {
    Journal& journal;
    std::string gathered;
    bool overlong = false;

    void judge(std::string_view line) {
        if (line.empty()) return;
        if (auto entry = parse_journal_line(line)) {
            // The last line of a cell speaks for it, count or none.
            if (entry->clamped != 0) {
                journal.clamped.insert_or_assign(entry->cell, entry->clamped);
            } else if (!journal.clamped.empty()) {
                journal.clamped.erase(entry->cell);
            }
            journal.entries.insert_or_assign(std::move(entry->cell), std::move(entry->hex));
        } else {
            ++journal.damaged_lines;
        }
    }
    void take(std::string_view part) {
        if (overlong) return;
        if (gathered.size() + part.size() > kJournalLineLimit) {
            overlong = true;
            gathered.clear();
            return;
        }
        gathered.append(part);
    }
    void close_line() {
        if (overlong) {
            ++journal.damaged_lines;
        } else if (!gathered.empty()) {
            judge(gathered);
        }
        gathered.clear();
        overlong = false;
    }
    void feed(std::string_view piece) {
        while (!piece.empty()) {
            const std::size_t end = piece.find('\n');
            if (end == std::string_view::npos) {
                take(piece);
                return;
            }
            if (gathered.empty() && !overlong) {
                if (end <= kJournalLineLimit) judge(piece.substr(0, end));
                else ++journal.damaged_lines;
            } else {
                take(piece.substr(0, end));
                close_line();
            }
            piece.remove_prefix(end + 1);
        }
    }
    // A last line without a line feed counts like the others.
    void end() { close_line(); }
};

bool is_regular_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// R/run.lock made already locked: a file under a private name is created and
// locked first and only then renamed to run.lock, never over one, so that no
// other instance finds a run's lock file unlocked while its maker lives.
Result<files::UniqueFd> create_lock(const fs::path& run_dir) {
    const fs::path path = run_dir / kLockName;
    const fs::path own =
        production::temporary_path(path, static_cast<long>(::getpid()), production::TEMP_SEQ.fetch_add(1));
    files::UniqueFd file{::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (file.fd < 0) return Err(fmt::format("{} maken: {}", own.string(), last_os_error()));
    int error = folder::take_lock(file.fd, false);
    if (error == 0) error = folder::rename_noreplace(own, path);
    if (error != 0) {
        (void)::unlink(own.c_str());
        return Err(fmt::format("{} vergrendelen: {}", path.string(), os_error_text(error)));
    }
    return file;
}

// base / rel, where a leading '/' of rel can never replace the base.
fs::path join_relative(const fs::path& base, std::string_view rel) {
    return base / fs::path(rel).relative_path();
}

}  // namespace

// ---- Names ------------------------------------------------------------------------

std::string in_progress_name(unsigned __int128 start_ns, std::uint32_t pid, Sex sex, std::string_view set) {
    return fmt::format("inprogress-{}-{}-{}-{}", decimal(start_ns), pid, sex_name(sex), set);
}

std::string result_dir_name(Sex sex, std::string_view set) {
    return fmt::format("{}-{}-atlas", sex_name(sex), set);
}

std::string io(int errnum) { return os_error_text(errnum); }

// ---- Run lock ------------------------------------------------------------------------

Result<files::UniqueFd> lock_run(const fs::path& run_dir) {
    const fs::path path = run_dir / kLockName;
    Result<files::UniqueFd> file = open_run_file(path, O_CREAT, "run.lock is geen regulier bestand");
    if (!file) return file;
    folder::pause("lock: opened");
    if (const int error = folder::take_lock(file->fd, false); error != 0) {
        if (error == EAGAIN) return Err(kBusy);
        return Err(fmt::format("{} vergrendelen: {}", path.string(), os_error_text(error)));
    }
    // A run.lock renamed or deleted meanwhile belongs to a run another
    // instance has set aside to delete: the lock guards nothing any more.
    if (!folder::still_at(file->fd, path)) return Err(kBusy);
    return file;
}

bool is_locked(const fs::path& run_dir) {
    const fs::path path = run_dir / kLockName;
    const files::UniqueFd file{::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
    if (file.fd < 0) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const bool held = folder::held_elsewhere(file.fd);
    folder::pause("look: lock tested");
    return held;
}

// ---- Journal ---------------------------------------------------------------------------

Result<files::UniqueFd> open_journal(const fs::path& run_dir) {
    return open_run_file(run_dir / kJournalName, O_CREAT | O_APPEND, "progress.jsonl is geen regulier bestand");
}

std::uint64_t journal_limit(std::uint64_t cells) {
    // A line is a few hundred bytes; a cell is journaled again only when its
    // file was found damaged.
    constexpr std::uint64_t kPerCell = 2048;
    constexpr std::uint64_t kInterruptions = std::uint64_t{1} << 20;
    if (cells >= (kJournalLimit - kInterruptions) / kPerCell) return kJournalLimit;
    return kInterruptions + cells * kPerCell;
}

Result<Journal> read_journal(const fs::path& run_dir, std::uint64_t limit) {
    limit = std::min(limit, kJournalLimit);
    const fs::path path = run_dir / kJournalName;
    const auto unreadable = [&](const std::string& os) { return Err(fmt::format("{} lezen: {}", files::display(path), os)); };
    const auto not_regular = [&] { return Err(fmt::format("{} is geen regulier bestand", files::display(path))); };
    const auto too_large = [&] { return Err(fmt::format("{} groter dan {} bytes", files::display(path), limit)); };

    // Size and type first, then again on the open descriptor: a FIFO or a
    // link swapped in meanwhile can neither block nor slip through.
    struct stat st {};
    if (!lookup(path, st)) {
        if (errno == ENOENT) return Journal{};
        return unreadable(last_os_error());
    }
    if (!S_ISREG(st.st_mode)) return not_regular();
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();
    const files::UniqueFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)};
    if (file.fd < 0) return unreadable(last_os_error());
    if (::fstat(file.fd, &st) != 0) return unreadable(last_os_error());
    if (!S_ISREG(st.st_mode)) return not_regular();
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large();

    // In pieces: no more than one piece and one line is ever held.
    Journal journal;
    JournalLines lines{journal, {}, false};
    std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kJournalPiece, limit + 1)));
    std::uint64_t total = 0;
    char last = '\n';
    for (;;) {
        const ssize_t n = ::read(file.fd, piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return unreadable(last_os_error());
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > limit) return too_large();
        lines.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)));
        last = piece[static_cast<std::size_t>(n) - 1];
    }
    lines.end();
    journal.ends_with_newline = last == '\n';
    return journal;
}

// ---- Run folder entries -------------------------------------------------------------------

Result<std::optional<std::vector<std::uint8_t>>> read_regular(const fs::path& path, std::uint64_t limit) {
    Result<std::vector<std::uint8_t>, files::BoundedError> bytes = files::read_bounded(path, limit, files::Links::Refuse);
    if (bytes) return std::optional(std::move(*bytes));
    files::BoundedError& error = bytes.error();
    switch (error.fault) {
    case files::BoundedFault::Missing: return std::optional<std::vector<std::uint8_t>>();
    case files::BoundedFault::Os: return Err(fmt::format("{} lezen: {}", files::display(path), error.os_text));
    case files::BoundedFault::NotRegular: return Err(fmt::format("{} is geen regulier bestand", files::display(path)));
    case files::BoundedFault::TooLarge:
        return Err(fmt::format("{} groter dan {} bytes", files::display(path), limit));
    }
    return Err(fmt::format("{} lezen: {}", files::display(path), error.os_text));
}

bool is_complete(const fs::path& run_dir) {
    struct stat st {};
    if (lookup(run_dir / "complete.json", st)) return true;
    if (lookup(run_dir / "render.json", st)) return false;
    std::error_code ec;
    fs::directory_iterator it(run_dir, ec);
    if (ec) return false;
    constexpr std::string_view kSuffix = "-atlas.vtda";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const std::string name = text::make_valid_utf8(it->path().filename().native());
        if (name.size() >= kSuffix.size() && name.ends_with(kSuffix)) return true;
    }
    return false;
}

fs::path cell_path(const fs::path& run_dir, std::string_view cell) {
    return join_relative(run_dir / kCheckpoint, cell);
}

std::optional<fs::path> find_cell_file(const fs::path& run_dir, std::string_view cell) {
    fs::path older = join_relative(run_dir, cell);
    if (is_regular_following(older)) return older;
    fs::path current = cell_path(run_dir, cell);
    if (is_regular_following(current)) return current;
    return std::nullopt;
}

Result<std::string> quarantine(const fs::path& run_dir, std::string_view rel, const fs::path& source,
                               std::uint32_t attempt) {
    const fs::path base = fs::path(rel).filename();
    if (base.empty() || base == "." || base == "..") return Err("ongeldige bestandsnaam");
    // Moving a file away deletes its old name: never through a linked folder,
    // whose file would vanish from wherever the link leads.
    if (!folder::through_real_folders(run_dir, source))
        return Err(fmt::format("quarantaine van {} mislukt: pad verlaat runmap", source.string()));
    for (std::uint32_t i = 0; i < 1000; ++i) {
        std::string name = fmt::format("{}.corrupt-a{:03}-{}", base.native(), attempt, i);
        const fs::path target = run_dir / name;
        // Flags 0: the entry itself is linked, never what a final link names.
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
            if (errno == EEXIST) continue;
            return Err(fmt::format("quarantaine van {} mislukt: {}", source.string(), last_os_error()));
        }
        if (::unlink(source.c_str()) != 0)
            return Err(fmt::format("{} verwijderen: {}", source.string(), last_os_error()));
        return name;
    }
    return Err(fmt::format("geen vrije quarantainenaam voor {}", rel));
}

// ---- Sessions --------------------------------------------------------------------------------

Result<RunSession> RunSession::fresh(const fs::path& run_dir) {
    Result<files::UniqueFd> lock = lock_run(run_dir);
    if (!lock) return lock.failure();
    Result<files::UniqueFd> journal = open_journal(run_dir);
    if (!journal) return journal.failure();  // the lock handle closes here
    RunSession session;
    session.run_dir = run_dir;
    session.journal = std::move(*journal);
    session.lock = std::move(*lock);
    return session;
}

Result<RunSession> RunSession::create(const fs::path& output_dir, std::string_view name, const json::Value& contract) {
    // Made under a hidden name no other instance looks at, locked and
    // described there, and only then given its run name: no clean-up, resume
    // or recovery ever sees the folder before it is locked and has its contract.
    const fs::path staging = output_dir / fmt::format(".{}", name);
    const fs::path run_dir = output_dir / name;
    if (::mkdir(staging.c_str(), 0777) != 0)
        return Err(fmt::format("runmap {} maken: {}", staging.string(), last_os_error()));
    // Removed while the session, if any, still holds the lock.
    const auto abandon = [&](std::string message) -> Result<RunSession> {
        (void)folder::remove_run_folder(staging);
        return Err(std::move(message));
    };

    Result<files::UniqueFd> lock = create_lock(staging);
    if (!lock) return abandon(lock.error());
    folder::pause("create: lock in place");
    Result<files::UniqueFd> journal = open_journal(staging);
    if (!journal) return abandon(journal.error());
    RunSession session;
    session.run_dir = staging;
    session.journal = std::move(*journal);
    session.lock = std::move(*lock);

    if (Status st = production::write_json(staging, "render.json", contract); !st)
        return abandon(fmt::format("render.json schrijven in {}: {}", staging.string(), st.error()));
    // Its lock, journal and contract durable before the folder has its name.
    folder::flush(staging);
    if (const int error = folder::rename_noreplace(staging, run_dir); error != 0)
        return abandon(fmt::format("runmap {} plaatsen: {}", run_dir.string(), os_error_text(error)));
    folder::flush(output_dir);
    session.run_dir = run_dir;
    return session;
}

Status RunSession::record(std::string_view cell, std::string_view digest, std::uint64_t clamped_pixels) {
    std::string line = "{\"path\":";
    json::append_quoted(line, cell);
    line += ",\"sha256\":";
    json::append_quoted(line, digest);
    if (clamped_pixels != 0) fmt::format_to(std::back_inserter(line), ",\"{}\":{}", kClampedKey, clamped_pixels);
    line += "}\n";
    const trace::Span span("journal line");
    const std::string where = fmt::format("progress.jsonl bijwerken in {}", run_dir.string());
    if (Status st = production::write_all(
            journal.fd, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        !st)
        return Err(located(where, st.error()));
    if (::fdatasync(journal.fd) != 0) return Err(located(where, last_os_error()));
    return {};
}

Result<std::string> RunSession::publish(std::string_view cell, std::span<const std::uint8_t> png,
                                        std::uint64_t clamped_pixels) {
    // A cell verified at resume keeps its file and journal line.
    if (auto it = verified.find(std::string(cell)); it != verified.end()) return it->second;

    std::string digest = digest::sha256_hex(png);

    // A file left without a journal line is kept when it holds these very
    // bytes, and moved aside otherwise.
    if (auto it = unjournaled.find(std::string(cell)); it != unjournaled.end()) {
        unjournaled.erase(it);
        const fs::path place = cell_path(run_dir, cell);
        struct stat st {};
        if (::lstat(place.c_str(), &st) != 0) {
            if (errno != ENOENT) return Err(fmt::format("checkpoint {} lezen: {}", place.string(), last_os_error()));
        } else {
            bool same = false;
            bool gone = false;
            if (S_ISREG(st.st_mode)) {
                // Never more than one byte beyond the new file: a longer one differs.
                Result<std::vector<std::uint8_t>, files::BoundedError> old =
                    files::read_bounded(place, png.size(), files::Links::Refuse);
                if (old) {
                    same = std::equal(old->begin(), old->end(), png.begin(), png.end());
                } else if (old.error().fault == files::BoundedFault::Missing) {
                    gone = true;
                } else if (old.error().fault == files::BoundedFault::Os) {
                    return Err(fmt::format("checkpoint {} lezen: {}", place.string(), old.error().os_text));
                }
            }
            if (same) {
                if (Status st = record(cell, digest, clamped_pixels); !st) return st.failure();
                return digest;
            }
            if (!gone) {
                Result<std::string> moved = quarantine(run_dir, cell, place, attempt);
                if (!moved) return moved.failure();
                report.quarantined.push_back(std::move(*moved));
            }
        }
    }

    // Durable first, journaled second: every journal line names a file that
    // existed with that digest.
    if (Status st = place_new(cell, png, checked_folder); !st) return st.failure();
    if (Status st = record(cell, digest, clamped_pixels); !st) return st.failure();
    return digest;
}

void RunSession::flush_new_folders() {
    if (!checked_folder || checked_folder->created.empty()) return;
    std::vector<fs::path>& made = checked_folder->created;
    folder::flush(checked_folder->folder);
    for (auto it = made.rbegin(); it != made.rend(); ++it) folder::flush(it->parent_path());
    made.clear();
}

bool RunSession::is_plain_new(std::string_view cell) const {
    const std::string key(cell);
    return !verified.contains(key) && !unjournaled.contains(key);
}

Status RunSession::place_new(std::string_view cell, std::span<const std::uint8_t> png,
                             std::optional<production::CheckedFolder>& folder) const {
    // The four maps of a view share their frame's folder: created and
    // checked for links once, for the first of them.
    const std::string relative = fmt::format("{}/{}", kCheckpoint, cell);
    const auto where = [&] { return fmt::format("checkpoint {} schrijven", cell_path(run_dir, cell).string()); };
    Result<fs::path> target = production::safe_parent(run_dir, relative, folder);
    if (!target) return Err(located(where(), target.error()));
    Status written = production::atomic_file_at(*target, [png](int fd) { return production::write_all(fd, png); });
    if (!written) return Err(located(where(), written.error()));
    return {};
}

}  // namespace vtr::resume
