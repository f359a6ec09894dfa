#include "app/i18n.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "project/files.hpp"
#include "project/json.hpp"
#include "project/os_error.hpp"
#include "project/production.hpp"
#include "project/text.hpp"

namespace vtr::i18n {

namespace {

constexpr Row kRows[] = {
#include "app/i18n_catalogue.inc"
};

// Lines and captured values are translated again one level deeper; below this
// depth only exact entries are looked up, which bounds the work on any text.
constexpr unsigned kMaxDepth = 6;

// settings.json holds one key; a larger file is not ours to parse.
constexpr std::size_t kMaxSettingsBytes = 1024 * 1024;

constexpr std::size_t kNoSource = static_cast<std::size_t>(-1);

// A template's English side, cut up once, and for every English name the
// Dutch placeholder whose value goes there (kNoSource: nothing).
struct English {
    std::vector<std::string> pieces;
    std::vector<std::size_t> sources;
};

// Which Dutch placeholder fills each English name: the first unused one of the
// same name, else the first unused one at all, else none.
std::vector<std::size_t> assign_sources(const std::vector<std::string>& dutch_names,
                                        const std::vector<std::string>& english_names) {
    std::vector<bool> used(dutch_names.size(), false);
    std::vector<std::size_t> sources;
    sources.reserve(english_names.size());
    for (const std::string& name : english_names) {
        std::size_t pick = kNoSource;
        for (std::size_t i = 0; i < dutch_names.size() && pick == kNoSource; ++i)
            if (!used[i] && dutch_names[i] == name) pick = i;
        for (std::size_t i = 0; i < dutch_names.size() && pick == kNoSource; ++i)
            if (!used[i]) pick = i;
        if (pick != kNoSource) used[pick] = true;
        sources.push_back(pick);
    }
    return sources;
}

struct AllTables {
    tables::Tables tables;
    std::vector<English> english;  // parallel to tables.templates
};

const AllTables& all_tables() {
    // Built once and never destroyed: a thread may translate while the process ends.
    static const AllTables* const built = [] {
        struct Entry {
            Template tpl;
            English english;
        };
        std::vector<Entry> entries;
        auto* all = new AllTables;
        for (const Row& row : kRows) {
            Split dutch = split_template(row.dutch);
            if (dutch.names.empty()) {
                all->tables.exact.emplace(row.dutch, row.english);
                continue;
            }
            std::size_t literal_count = 0;
            for (const std::string& piece : dutch.pieces) literal_count += text::count_scalars(piece);
            if (literal_count == 0) continue;
            Split english = split_template(row.english);
            std::vector<std::size_t> sources = assign_sources(dutch.names, english.names);
            entries.push_back({Template{std::move(dutch.pieces), std::move(dutch.names), row.english, literal_count},
                               English{std::move(english.pieces), std::move(sources)}});
        }
        std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.tpl.literal_count > b.tpl.literal_count;
        });
        all->tables.templates.reserve(entries.size());
        all->english.reserve(entries.size());
        for (Entry& entry : entries) {
            all->tables.templates.push_back(std::move(entry.tpl));
            all->english.push_back(std::move(entry.english));
        }
        return all;
    }();
    return *built;
}

// The English text of a matched template, its values translated one level deeper.
std::string fill(const English& english, const std::vector<std::string_view>& values, unsigned depth) {
    std::string out = english.pieces[0];
    for (std::size_t k = 0; k < english.sources.size(); ++k) {
        if (english.sources[k] != kNoSource) out += translate(values[english.sources[k]], depth + 1);
        out += english.pieces[k + 1];
    }
    return out;
}

// The English text through the process-wide cache, which is locked only to
// look up and to insert: two callers of one new text both compute it and the
// later insert wins with the same value.
std::string cached_english(std::string_view text) {
    to_english::Cache& cache = to_english::CACHE();
    {
        std::lock_guard lock(cache.mutex);
        if (const auto hit = cache.map.find(text); hit != cache.map.end()) return hit->second;
    }
    std::string result = translate(text, 0);
    std::lock_guard lock(cache.mutex);
    if (cache.map.size() > to_english::kCacheLimit) cache.map.clear();
    cache.map.insert_or_assign(std::string(text), result);
    return result;
}

// The texts this thread has shown, each with its English once asked for, in
// two generations: when the newer one is full it becomes the older one and
// the older one is dropped, and a text found in the older one moves back
// into the newer one. A node is moved whole, so a view of its texts stays
// valid until kShownLimit other texts have been added.
using ShownMap = std::unordered_map<std::string, std::optional<std::string>, to_english::Hash, std::equal_to<>>;
using ShownEntry = ShownMap::value_type;

struct Shown {
    ShownMap newer;
    ShownMap older;
};

ShownEntry& shown_entry(std::string_view text) {
    thread_local Shown shown;
    if (const auto hit = shown.newer.find(text); hit != shown.newer.end()) return *hit;
    ShownMap::node_type kept;
    if (const auto hit = shown.older.find(text); hit != shown.older.end()) kept = shown.older.extract(hit);
    if (shown.newer.size() >= kShownLimit) {
        shown.older = std::move(shown.newer);
        shown.newer.clear();
    }
    if (kept) return *shown.newer.insert(std::move(kept)).position;
    return *shown.newer.emplace(std::string(text), std::nullopt).first;
}

// The English of a text: its own row's without a lock, else the one this
// thread keeps for it, asked from the cache the first time.
std::string_view shown_english(std::string_view text) {
    const auto& exact = all_tables().tables.exact;
    if (const auto hit = exact.find(text); hit != exact.end()) return hit->second;
    ShownEntry& entry = shown_entry(text);
    if (!entry.second) entry.second = cached_english(text);
    return *entry.second;
}

}  // namespace

std::atomic<std::uint8_t> LANG{0};

std::span<const Row> catalogue() { return kRows; }

Split split_template(std::string_view text) {
    Split split;
    split.pieces.emplace_back();
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const bool doubled = i + 1 < text.size() && text[i + 1] == c;
        if (c == '{' && doubled) {
            split.pieces.back() += '{';
            i += 2;
        } else if (c == '{') {
            const std::size_t close = text.find('}', i + 1);
            const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
            split.names.emplace_back(text.substr(i, end - i));
            split.pieces.emplace_back();
            i = end;
        } else if (c == '}' && doubled) {
            split.pieces.back() += '}';
            i += 2;
        } else {
            split.pieces.back() += c;
            ++i;
        }
    }
    return split;
}

std::optional<std::vector<std::string_view>> match_parts(std::string_view text,
                                                         std::span<const std::string> pieces) {
    if (pieces.empty() || !text.starts_with(pieces[0])) return std::nullopt;
    std::vector<std::string_view> values;
    if (pieces.size() == 1) {
        if (text.size() != pieces[0].size()) return std::nullopt;
        return values;
    }
    values.reserve(pieces.size() - 1);
    std::string_view rest = text.substr(pieces[0].size());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string& next = pieces[i];
        const bool last = i + 1 == pieces.size();
        if (next.empty()) {
            // A final placeholder takes the rest; two side by side cannot be told apart.
            if (!last) return std::nullopt;
            values.push_back(rest);
            return values;
        }
        if (last) {
            // The last piece must end the text, so of all its occurrences only the
            // final one can leave a remainder equal to it: the value grows up to there.
            if (!rest.ends_with(next)) return std::nullopt;
            values.push_back(rest.substr(0, rest.size() - next.size()));
            return values;
        }
        // The shortest value ends at the first occurrence. Backtracking to a later
        // occurrence cannot help: it leaves a suffix of the same remainder, and
        // whatever matches that suffix also matches the longer remainder, whose
        // next value simply starts earlier. So a failure here is final.
        const std::size_t at = rest.find(next);
        if (at == std::string_view::npos) return std::nullopt;
        values.push_back(rest.substr(0, at));
        rest.remove_prefix(at + next.size());
    }
    return values;  // not reached: the last piece returns above
}

std::string translate(std::string_view text, unsigned depth) {
    const AllTables& all = all_tables();

    // A whole text with its own entry, multi-line texts included.
    if (const auto exact = all.tables.exact.find(text); exact != all.tables.exact.end())
        return std::string(exact->second);
    if (text.empty() || depth > kMaxDepth) return std::string(text);

    // Several lines: each line on its own; templates never span lines.
    if (text.find('\n') != std::string_view::npos) {
        std::string out;
        out.reserve(text.size());
        std::size_t start = 0;
        while (true) {
            const std::size_t feed = text.find('\n', start);
            out += translate(text.substr(start, feed == std::string_view::npos ? feed : feed - start), depth + 1);
            if (feed == std::string_view::npos) break;
            out += '\n';
            start = feed + 1;
        }
        return out;
    }

    // One line: the first template that matches, most literal characters first.
    const std::vector<Template>& templates = all.tables.templates;
    for (std::size_t i = 0; i < templates.size(); ++i) {
        if (auto values = match_parts(text, templates[i].pieces)) return fill(all.english[i], *values, depth);
    }
    return std::string(text);
}

std::string_view t(std::string_view text) {
    if (LANG.load(std::memory_order_relaxed) == 1) return text;
    return shown_english(text);
}

namespace detail {

std::string& format_buffer() {
    thread_local std::string buffer;
    return buffer;
}

std::string_view shown_formatted(std::string_view text) {
    if (LANG.load(std::memory_order_relaxed) == 1) return shown_entry(text).first;
    return shown_english(text);
}

}  // namespace detail

namespace tables {

const Tables& T() { return all_tables().tables; }

}  // namespace tables

namespace to_english {

Cache& CACHE() {
    static Cache* const cache = new Cache;  // never destroyed, see the header
    return *cache;
}

}  // namespace to_english

bool load_language(const std::filesystem::path& config_dir) {
    Result<std::string> bytes = files::read_at_most(config_dir / "settings.json", kMaxSettingsBytes + 1);
    if (!bytes || bytes->size() > kMaxSettingsBytes) return false;
    // The file holds one key; a few dozen values leave room for more settings.
    constexpr json::Bounds kBounds{64, json::Type::Object};
    Result<json::Value> value = json::parse(*bytes, kBounds);
    if (!value || !value->is_object()) return false;
    const json::Value* language = value->find("language");
    return language != nullptr && language->is_string() && language->string == "nl";
}

namespace {

// Why the choice was not stored, naming the folder or file that failed.
Unexpected<std::string> language_not_saved(const std::filesystem::path& path, std::string_view cause) {
    return Err(fmt::format("de taalkeuze is niet opgeslagen in {}: {}", files::display(path), cause));
}

}  // namespace

Status save_language(const std::filesystem::path& config_dir, bool dutch) {
    std::error_code ec;
    std::filesystem::create_directories(config_dir, ec);
    if (ec) return language_not_saved(config_dir, os_error_text(ec.value()));

    json::Value settings = json::Value::object();
    settings.push("language", dutch ? "nl" : "en");
    const std::string bytes = json::to_pretty(settings);

    // A leftover of this name (an earlier process with the same id) is removed,
    // never followed, so the write cannot land in a file a link points at.
    // Failures name settings.json, the file the user knows, not the temporary.
    const std::filesystem::path settings_file = config_dir / "settings.json";
    const std::filesystem::path temporary =
        config_dir / fmt::format("{}.tmp-{}", "settings.json", static_cast<long>(::getpid()));
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return language_not_saved(settings_file, last_os_error());
    Status written = production::write_all(
        fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (written && ::fsync(fd) != 0) written = Err(last_os_error());
    if (::close(fd) != 0 && written) written = Err(last_os_error());
    if (!written) {
        ::unlink(temporary.c_str());
        return language_not_saved(settings_file, written.error());
    }
    if (::rename(temporary.c_str(), settings_file.c_str()) != 0)
        return language_not_saved(settings_file, last_os_error());
    return {};
}

}  // namespace vtr::i18n
