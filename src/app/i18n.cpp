#include "app/i18n.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fcntl.h>
#include <set>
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

// A set of templates by their index in the sorted list, one bit each; the
// rows with a placeholder bound how many there are.
constexpr std::size_t kPlaceholderRows = static_cast<std::size_t>(std::count_if(
    std::begin(kRows), std::end(kRows), [](const Row& row) { return row.dutch.find('{') != std::string_view::npos; }));
constexpr std::size_t kSetWords = (kPlaceholderRows + 63) / 64;
using TemplateSet = std::array<std::uint64_t, kSetWords>;

// Which templates can begin or end a text, by its first or last byte.
struct Ends {
    TemplateSet open{};                                   // those whose outer piece is empty: any text
    std::array<std::vector<std::uint32_t>, 256> by_byte;  // those whose outer piece begins (ends) with the byte
};

struct AllTables {
    tables::Tables tables;
    std::vector<English> english;  // parallel to tables.templates
    std::size_t longest_exact = 0;  // bytes of the longest Dutch text in tables.exact
    Ends first;                     // by the first piece's first byte
    Ends last;                      // by the last piece's last byte
};

// Files every template that can win a reading under its first and last
// piece. One with two placeholders side by side never matches, and one with
// the same pieces as an earlier one reads every text as that one does and
// loses every tie to it; both are left out.
void index_ends(AllTables& all) {
    const std::vector<Template>& templates = all.tables.templates;
    std::set<std::vector<std::string>> seen;
    for (std::uint32_t i = 0; i < templates.size(); ++i) {
        const std::vector<std::string>& pieces = templates[i].pieces;
        if (std::any_of(pieces.begin() + 1, pieces.end() - 1, [](const std::string& p) { return p.empty(); })) continue;
        if (!seen.insert(pieces).second) continue;
        const auto file = [i](Ends& ends, std::string_view piece, bool from_front) {
            if (piece.empty())
                ends.open[i / 64] |= std::uint64_t{1} << (i % 64);
            else
                ends.by_byte[static_cast<unsigned char>(from_front ? piece.front() : piece.back())].push_back(i);
        };
        file(all.first, pieces.front(), true);
        file(all.last, pieces.back(), false);
    }
}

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
                all->longest_exact = std::max(all->longest_exact, row.dutch.size());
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
        index_ends(*all);
        return all;
    }();
    return *built;
}

// How much weighing the readings of one text may cost, in steps (a template
// tried, a cut considered, a stretch looked up), some 20 ns each. The longest
// messages take under two thousand; a text crafted of separators (a hostile
// file name) runs out and is then read by the first template that matches.
constexpr std::size_t kReadingBudget = 50'000;

// A line longer than this is read by the first template that matches: no
// message is this long, and the weighing's tables grow with the line.
constexpr std::size_t kMaxWeighedLine = 64 * 1024;

// How a stretch of a line is read.
constexpr std::int32_t kRaw = -1;    // left as it is
constexpr std::int32_t kExact = -2;  // a row of its own

struct Reading {
    std::uint32_t explained = 0;  // characters the rows explain, the values' included
    std::int32_t how = kRaw;      // kRaw, kExact or the index of the template
    std::uint32_t cuts = 0;       // with a template: where its values' bounds start in LineReader::cuts_
};

// The readings weighed so far, by stretch and depth: open addressing over a
// power-of-two part of a table that is kept from line to line. A slot of an
// earlier line (or of the table before it grew) has an older generation and
// counts as empty, so starting afresh touches no memory.
class Memo {
public:
    void reset() {
        next_generation();
        active_ = std::min<std::size_t>(kFirstSize, slots_.size());
        if (active_ < kFirstSize) grow_to(kFirstSize);
        count_ = 0;
    }

    const Reading* find(std::uint64_t key) const {
        for (std::size_t i = slot(key);; i = (i + 1) & (active_ - 1)) {
            const Slot& s = slots_[i];
            if (s.generation != generation_) return nullptr;
            if (s.key == key) return &s.reading;
        }
    }

    // `key` is not in the table yet.
    void insert(std::uint64_t key, const Reading& reading) {
        if (2 * (count_ + 1) > active_) grow_to(2 * active_);
        std::size_t i = slot(key);
        while (slots_[i].generation == generation_) i = (i + 1) & (active_ - 1);
        slots_[i] = Slot{key, reading, generation_};
        ++count_;
    }

private:
    static constexpr std::size_t kFirstSize = 256;

    struct Slot {
        std::uint64_t key = 0;
        Reading reading;
        std::uint32_t generation = 0;  // of the line (and table size) it belongs to
    };

    std::size_t slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15u) >> (64 - std::countr_zero(active_)));
    }

    void next_generation() {
        if (++generation_ != 0) return;
        // After 2^32 generations the oldest stamp comes round again.
        for (Slot& s : slots_) s.generation = 0;
        generation_ = 1;
    }

    // Moves the current slots into a table of `size` slots.
    void grow_to(std::size_t size) {
        moving_.clear();
        for (std::size_t i = 0; i < active_; ++i)
            if (slots_[i].generation == generation_) moving_.push_back(slots_[i]);
        next_generation();
        if (slots_.size() < size) slots_.resize(size);
        active_ = size;
        count_ = 0;
        for (const Slot& s : moving_) insert(s.key, s.reading);
    }

    std::vector<Slot> slots_;
    std::vector<Slot> moving_;  // the live slots while the table grows
    std::size_t active_ = 0;    // the slots in use: a power of two
    std::size_t count_ = 0;
    std::uint32_t generation_ = 0;
};

// What the weighing of a line fills, kept per thread from line to line: a
// hostile text fills megabytes, and handing them back to the system after
// every line made each weighing pay for fresh pages again.
struct Scratch {
    Memo memo;
    std::vector<std::uint32_t> before;
    std::vector<std::uint32_t> starting;
    std::vector<std::uint32_t> ending;
    std::vector<TemplateSet> sets;
    std::vector<std::uint32_t> cuts;
    std::vector<std::uint32_t> cut;
    std::vector<std::span<const std::uint32_t>> places;
    std::vector<std::int64_t> gain;
    std::vector<std::uint32_t> next;
};

// This thread's scratch, for the one line it reads at a time.
Scratch& scratch() {
    thread_local Scratch kept;
    return kept;
}

// Reads one line (no line feed) into English. Of all the ways the templates
// can read it (every template that matches, every cut through the text, the
// values read again one level deeper), it takes the one whose rows explain
// the most characters of the line, so a wrapping template cannot cut through
// a message that a row translates whole. Equal readings go to the template
// tried first and, within it, to the shortest values from the left. Each
// stretch is weighed once per depth; the weighing stops when the budget,
// shared by the lines of one text, is spent.
class LineReader {
public:
    LineReader(const AllTables& all, std::string_view line, std::size_t& budget)
        : all_(all), line_(line), budget_(budget) {
        memo_.reset();
        for (auto* kept : {&before_, &starting_, &ending_, &cuts_, &cut_, &next_}) kept->clear();
        sets_.clear();
        places_.clear();
        gain_.clear();
    }

    // The English of the line at `depth`; every stretch left as it is goes to
    // `untranslated` when given.
    std::string english(unsigned depth, std::vector<std::string_view>* untranslated) {
        weighed_ = line_.size() <= kMaxWeighedLine && weigh(depth);
        return render(0, static_cast<std::uint32_t>(line_.size()), depth, untranslated);
    }

private:
    static constexpr std::uint32_t kUnknown = static_cast<std::uint32_t>(-1);

    std::string_view stretch(std::uint32_t a, std::uint32_t b) const { return line_.substr(a, b - a); }

    // Takes `steps` from the budget; false once it is spent.
    bool spend(std::size_t steps) {
        if (budget_ <= steps) {
            budget_ = 0;
            return false;
        }
        budget_ -= steps;
        return true;
    }

    bool weigh(unsigned depth) {
        // Characters before each byte, so a stretch's count is one subtraction.
        before_.assign(line_.size() + 1, 0);
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < line_.size(); ++count) {
            const std::size_t start = i;
            text::next_scalar(line_, i);
            std::fill(before_.begin() + static_cast<std::ptrdiff_t>(start),
                      before_.begin() + static_cast<std::ptrdiff_t>(i), count);
        }
        before_[line_.size()] = count;
        starting_.assign(line_.size() + 1, kUnknown);
        ending_.assign(line_.size() + 1, kUnknown);
        best(0, static_cast<std::uint32_t>(line_.size()), depth);
        return budget_ > 0;
    }

    // The templates whose first piece stands at `at` (from_front) or whose
    // last piece ends at `at`, found once per place.
    const TemplateSet& ends_at(std::uint32_t at, bool from_front) {
        std::vector<std::uint32_t>& known = from_front ? starting_ : ending_;
        if (known[at] != kUnknown) return sets_[known[at]];
        const Ends& ends = from_front ? all_.first : all_.last;
        TemplateSet set = ends.open;
        if (from_front ? at < line_.size() : at > 0) {
            const std::string_view around = from_front ? line_.substr(at) : line_.substr(0, at);
            const auto& candidates =
                ends.by_byte[static_cast<unsigned char>(from_front ? around.front() : around.back())];
            spend(candidates.size());
            for (const std::uint32_t i : candidates) {
                const std::vector<std::string>& pieces = all_.tables.templates[i].pieces;
                if (from_front ? around.starts_with(pieces.front()) : around.ends_with(pieces.back()))
                    set[i / 64] |= std::uint64_t{1} << (i % 64);
            }
        }
        known[at] = static_cast<std::uint32_t>(sets_.size());
        sets_.push_back(set);
        return sets_.back();
    }

    // The reading of a stretch that needs no template: its own row, or nothing
    // at all when it is empty or lies below the depth limit.
    std::optional<Reading> plain(std::uint32_t a, std::uint32_t b, unsigned depth) const {
        const std::string_view s = stretch(a, b);
        if (s.size() <= all_.longest_exact && all_.tables.exact.contains(s))
            return Reading{before_.empty() ? 0 : before_[b] - before_[a], kExact, 0};
        if (s.empty() || depth > kMaxDepth) return Reading{};
        return std::nullopt;
    }

    // The best reading of a stretch, weighed once.
    Reading best(std::uint32_t a, std::uint32_t b, unsigned depth) {
        const std::uint64_t key = (std::uint64_t{a} << 32 | b) << 3 | std::min(depth, kMaxDepth + 1);
        if (const Reading* known = memo_.find(key)) return *known;
        spend(1 + std::min<std::size_t>(b - a, all_.longest_exact) / 64);  // the lookup hashes the stretch
        const std::optional<Reading> plainly = plain(a, b, depth);
        const Reading reading = plainly ? *plainly : best_template(a, b, depth);
        memo_.insert(key, reading);
        return reading;
    }

    // The best reading of a stretch by the templates; kRaw when none matches.
    Reading best_template(std::uint32_t a, std::uint32_t b, unsigned depth) {
        // Only templates whose first and last pieces stand at the stretch's ends.
        TemplateSet candidates = ends_at(a, true);
        const TemplateSet& closing = ends_at(b, false);
        for (std::size_t w = 0; w < kSetWords; ++w) candidates[w] &= closing[w];

        const std::uint32_t whole = before_[b] - before_[a];
        Reading chosen;
        std::vector<std::uint32_t> chosen_cut;
        for (std::size_t w = 0; w < kSetWords && budget_ > 0; ++w) {
            for (std::uint64_t bits = candidates[w]; bits != 0 && spend(1); bits &= bits - 1) {
                const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                const std::optional<std::uint32_t> explained = weigh_template(all_.tables.templates[i], a, b, depth);
                if (!explained || (chosen.how != kRaw && *explained <= chosen.explained)) continue;
                chosen = Reading{*explained, static_cast<std::int32_t>(i), 0};
                chosen_cut.assign(cut_.begin(), cut_.end());
                // Nothing explains more than every character.
                if (*explained == whole) break;
            }
            if (chosen.explained == whole && chosen.how != kRaw) break;
        }
        if (chosen.how != kRaw) {
            chosen.cuts = static_cast<std::uint32_t>(cuts_.size());
            cuts_.insert(cuts_.end(), chosen_cut.begin(), chosen_cut.end());
        }
        return chosen;
    }

    // Where a piece occurs in the line, found once per piece.
    std::span<const std::uint32_t> occurrences(const std::string& piece) {
        auto [found, added] = occurrences_.try_emplace(&piece);
        if (added) {
            spend(1 + line_.size() / 64);
            for (std::size_t p = line_.find(piece); p != std::string_view::npos; p = line_.find(piece, p + 1))
                found->second.push_back(static_cast<std::uint32_t>(p));
        }
        return found->second;
    }

    // The characters a template explains at its best cut through a stretch
    // whose ends it fits, or nothing when it does not match. The cut, two
    // bounds per value, is left in cut_.
    std::optional<std::uint32_t> weigh_template(const Template& tpl, std::uint32_t a, std::uint32_t b, unsigned depth) {
        const std::vector<std::string>& pieces = tpl.pieces;
        if (b - a < pieces.front().size() + pieces.back().size()) return std::nullopt;  // the ends overlap
        const std::uint32_t lo = a + static_cast<std::uint32_t>(pieces.front().size());
        const std::uint32_t hi = b - static_cast<std::uint32_t>(pieces.back().size());
        const std::size_t inner = pieces.size() - 2;
        const auto width = [&](std::size_t j) { return static_cast<std::uint32_t>(pieces[j + 1].size()); };

        // The weighing's scratch lives in pools shared with the stretches it
        // weighs in turn, each taking the part past the one before it and
        // giving it back when done, so no weighing allocates.
        const std::size_t places_base = places_.size(), gain_base = gain_.size();
        struct GiveBack {
            LineReader& reader;
            std::size_t places, gain;
            ~GiveBack() {
                reader.places_.resize(places);
                reader.gain_.resize(gain);
                reader.next_.resize(gain);
            }
        } give_back{*this, places_base, gain_base};

        // Where each inner piece occurs between the outer ones.
        std::size_t total = 0;
        for (std::size_t j = 0; j < inner; ++j) {
            const std::span<const std::uint32_t> all = occurrences(pieces[j + 1]);
            const auto from = std::lower_bound(all.begin(), all.end(), lo);
            const auto to = hi < width(j) ? from : std::upper_bound(from, all.end(), hi - width(j));
            if (from == to) return std::nullopt;
            places_.emplace_back(from, to);
            total += places_.back().size();
        }
        const auto places = [&](std::size_t j) { return places_[places_base + j]; };

        // From the right: for each place of an inner piece, the most the
        // values after it explain, and where the next piece then stands (the
        // first such place, so the values stay shortest from the left).
        constexpr std::int64_t kNone = -1;
        gain_.resize(gain_base + total, kNone);
        next_.resize(gain_base + total, 0);
        std::size_t later = gain_base + total;  // where the next piece's gains start
        for (std::size_t j = inner; j-- > 0;) {
            const std::span<const std::uint32_t> here = places(j);
            const std::size_t own = later - here.size();
            for (std::size_t x = 0; x < here.size(); ++x) {
                const std::uint32_t from = here[x] + width(j);
                if (j + 1 == inner) {
                    if (!spend(1)) return std::nullopt;
                    gain_[own + x] = best(from, hi, depth + 1).explained;
                    continue;
                }
                const std::span<const std::uint32_t> there = places(j + 1);
                for (std::size_t y = 0; y < there.size(); ++y) {
                    if (there[y] < from || gain_[later + y] == kNone) continue;
                    if (!spend(1)) return std::nullopt;
                    const std::int64_t g = best(from, there[y], depth + 1).explained + gain_[later + y];
                    if (g > gain_[own + x]) {
                        gain_[own + x] = g;
                        next_[own + x] = static_cast<std::uint32_t>(y);
                    }
                }
            }
            later = own;
        }

        // The first value, before the first inner piece (or the only value).
        std::int64_t top = kNone;
        std::size_t first = 0;
        if (inner == 0) top = best(lo, hi, depth + 1).explained;
        for (std::size_t x = 0; inner > 0 && x < places(0).size(); ++x) {
            if (gain_[gain_base + x] == kNone) continue;
            if (!spend(1)) return std::nullopt;
            const std::int64_t g = best(lo, places(0)[x], depth + 1).explained + gain_[gain_base + x];
            if (g > top) {
                top = g;
                first = x;
            }
        }
        if (top == kNone || budget_ == 0) return std::nullopt;

        // The values' bounds of that cut, in order.
        cut_.clear();
        std::uint32_t from = lo;
        for (std::size_t j = 0, x = first, own = gain_base; j < inner; ++j) {
            const std::uint32_t place = places(j)[x];
            cut_.push_back(from);
            cut_.push_back(place);
            from = place + width(j);
            const std::size_t next = next_[own + x];
            own += places(j).size();
            x = next;
        }
        cut_.push_back(from);
        cut_.push_back(hi);
        return static_cast<std::uint32_t>(tpl.literal_count + static_cast<std::size_t>(top));
    }

    // The reading of a stretch when the weighing ran out: the first template
    // that matches, its values cut leftmost-shortest.
    Reading first_match(std::uint32_t a, std::uint32_t b, unsigned depth) {
        if (const std::optional<Reading> reading = plain(a, b, depth)) return *reading;
        const std::vector<Template>& templates = all_.tables.templates;
        const std::string_view s = stretch(a, b);
        for (std::size_t i = 0; i < templates.size(); ++i) {
            const auto values = match_parts(s, templates[i].pieces);
            if (!values) continue;
            const auto cut = static_cast<std::uint32_t>(cuts_.size());
            for (const std::string_view value : *values) {
                const auto start = static_cast<std::uint32_t>(value.data() - line_.data());
                cuts_.push_back(start);
                cuts_.push_back(start + static_cast<std::uint32_t>(value.size()));
            }
            return Reading{0, static_cast<std::int32_t>(i), cut};
        }
        return Reading{};
    }

    // The English of a stretch as read: its row's, its template's with the
    // values rendered one level deeper, or the stretch itself.
    std::string render(std::uint32_t a, std::uint32_t b, unsigned depth, std::vector<std::string_view>* untranslated) {
        const Reading reading = weighed_ ? best(a, b, depth) : first_match(a, b, depth);
        const std::string_view s = stretch(a, b);
        if (reading.how == kExact) return std::string(all_.tables.exact.at(s));
        if (reading.how == kRaw) {
            if (untranslated != nullptr && !s.empty()) untranslated->push_back(s);
            return std::string(s);
        }
        const English& english = all_.english[static_cast<std::size_t>(reading.how)];
        std::string out = english.pieces[0];
        for (std::size_t k = 0; k < english.sources.size(); ++k) {
            if (const std::size_t source = english.sources[k]; source != kNoSource) {
                const std::uint32_t from = cuts_[reading.cuts + 2 * source];
                const std::uint32_t to = cuts_[reading.cuts + 2 * source + 1];
                out += render(from, to, depth + 1, untranslated);
            }
            out += english.pieces[k + 1];
        }
        return out;
    }

    const AllTables& all_;
    std::string_view line_;
    std::size_t& budget_;
    bool weighed_ = false;  // the best readings are in memo_
    Scratch& scratch_ = scratch();
    Memo& memo_ = scratch_.memo;
    std::vector<std::uint32_t>& before_ = scratch_.before;      // characters before each byte of the line
    std::vector<std::uint32_t>& starting_ = scratch_.starting;  // per byte: its index in sets_, or kUnknown
    std::vector<std::uint32_t>& ending_ = scratch_.ending;      // likewise for the templates ending there
    std::vector<TemplateSet>& sets_ = scratch_.sets;
    std::vector<std::uint32_t>& cuts_ = scratch_.cuts;  // values' bounds of the chosen readings, two per value
    std::vector<std::uint32_t>& cut_ = scratch_.cut;    // the cut weigh_template found last
    // weigh_template's scratch: where the inner pieces stand, what the values
    // after each place explain, and the next piece's place that gives it.
    std::vector<std::span<const std::uint32_t>>& places_ = scratch_.places;
    std::vector<std::int64_t>& gain_ = scratch_.gain;
    std::vector<std::uint32_t>& next_ = scratch_.next;
    std::unordered_map<const std::string*, std::vector<std::uint32_t>> occurrences_;  // by piece
};

// The English of a text at a depth: its own row, else line by line, else
// the line's best reading; stretches left as they are go to `untranslated`.
std::string english_of(std::string_view text, unsigned depth, std::size_t& budget,
                       std::vector<std::string_view>* untranslated) {
    const AllTables& all = all_tables();

    // A whole text with its own entry, multi-line texts included.
    if (const auto exact = all.tables.exact.find(text); exact != all.tables.exact.end())
        return std::string(exact->second);
    if (text.empty() || depth > kMaxDepth) {
        if (untranslated != nullptr && !text.empty()) untranslated->push_back(text);
        return std::string(text);
    }

    // Several lines: each line on its own; templates never span lines.
    if (text.find('\n') != std::string_view::npos) {
        std::string out;
        out.reserve(text.size());
        std::size_t start = 0;
        while (true) {
            const std::size_t feed = text.find('\n', start);
            const std::string_view line = text.substr(start, feed == std::string_view::npos ? feed : feed - start);
            out += english_of(line, depth + 1, budget, untranslated);
            if (feed == std::string_view::npos) break;
            out += '\n';
            start = feed + 1;
        }
        return out;
    }
    return LineReader(all, text, budget).english(depth, untranslated);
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
    std::size_t budget = kReadingBudget;
    return english_of(text, depth, budget, nullptr);
}

std::vector<std::string_view> untranslated(std::string_view text) {
    std::vector<std::string_view> left;
    std::size_t budget = kReadingBudget;
    english_of(text, 0, budget, &left);
    return left;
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
