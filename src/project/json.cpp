/*
 * Parses JSON text into a Value tree or a flat entry list, writes Values back as text, and reads
 * typed data out of either form with worded errors. Both kinds of parse meet in parse_into, where
 * the nlohmann parser pulls characters through CountingIterator; that moves a cursor which
 * TreeBuilder consults to give each event a byte offset. A Fault carries a kind and a byte offset,
 * and locate turns the offset into a line and column against the same text. The typed readers for
 * Flat handle the plain cases themselves and hand the rest to the Value readers, so error wording
 * has one source.
 */
#include "project/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "project/text.hpp"

namespace vtr::json {

// ---- Values ----------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
    // Searches from the back, so that of several members with one key the last one wins. A parsed
    // tree keeps all duplicates, and a forward search would return the first.
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

// Appends without looking for an equal key, so duplicates are possible. The returned reference
// points into the members vector and dies when a later insertion makes that vector grow.
Value& Value::push(std::string key, Value v) {
    type = Type::Object;
    members.push_back(Member{std::move(key), std::move(v)});
    return members.back().value;
}

// Inserts or replaces by binary search, which needs the members to be sorted by key already, as a
// run of set calls or normalized leaves them. After a push out of order, the search can miss an
// existing key and insert a second one. With keys a and c, setting b finds c as the lower bound
// and inserts before it.
Value& Value::set(std::string key, Value v) {
    type = Type::Object;
    auto it = std::lower_bound(members.begin(), members.end(), key,
                               [](const Member& m, const std::string& k) { return m.key < k; });
    if (it != members.end() && it->key == key) {
        it->value = std::move(v);
        return it->value;
    }
    return members.insert(it, Member{std::move(key), std::move(v)})->value;
}

// Resolves a JSON Pointer token by token. The empty pointer names this value itself, and any other
// must begin with a slash. "/a~1b/0" goes to the member "a/b" and then to its item 0; a missing
// step gives null. The result points into this tree and lasts only as long as the tree stays
// unchanged.
const Value* Value::at_pointer(std::string_view pointer) const {
    if (pointer.empty()) return this;
    if (pointer.front() != '/') return nullptr;
    const Value* at = this;
    std::size_t start = 1;
    while (at) {
        const std::size_t slash = pointer.find('/', start);
        const std::string_view raw = pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                           : slash - start);
        // The escapes are undone in one pass from left to right, so "~01" becomes "~1" and is not
        // decoded again into a slash. A tilde followed by anything else stays as it is.
        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token.push_back(raw[i + 1] == '0' ? '~' : '/');
                ++i;
            } else {
                token.push_back(raw[i]);
            }
        }
        if (at->is_object()) {
            at = at->find(token);
        } else if (at->is_array()) {
            // An index must use up the whole token and have no leading zero: "0" and "10" pass,
            // while "01", "1x", "-1", the empty token and a number too large for size_t all give
            // null.
            std::size_t index = 0;
            const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
            const bool plain = !token.empty() && (token == "0" || token[0] != '0');
            if (ec != std::errc() || end != token.data() + token.size() || !plain || index >= at->items.size())
                return nullptr;
            at = &at->items[index];
        } else {
            return nullptr;
        }
        // After the last token the result is returned even when find gave null. A pointer ending
        // in a slash still has one more token, the empty one, which names a member with an empty
        // key.
        if (slash == std::string_view::npos) return at;
        start = slash + 1;
    }
    return nullptr;
}

// The counterpart of push for arrays; the returned reference is likewise lost once a later append
// makes the items vector grow.
Value& Value::push_back(Value v) {
    type = Type::Array;
    items.push_back(std::move(v));
    return items.back();
}

// The type is compared first, so the integer 1 and the float 1.0 differ. Offsets and the single
// and integral marks play no part, so equal documents with different spacing compare equal.
bool operator==(const Value& a, const Value& b) {
    if (a.type != b.type) return false;
    switch (a.type) {
    case Type::Null: return true;
    case Type::Bool: return a.boolean == b.boolean;
    case Type::UInt: return a.uint == b.uint;
    case Type::Int: return a.sint == b.sint;
    case Type::Float: return a.number == b.number;
    case Type::String: return a.string == b.string;
    case Type::Array: return a.items == b.items;
    case Type::Object:
        // Members are compared by position, so the same keys in another order count as different.
        // Passing both sides through normalized removes that difference.
        if (a.members.size() != b.members.size()) return false;
        for (std::size_t i = 0; i < a.members.size(); ++i)
            if (a.members[i].key != b.members[i].key || !(a.members[i].value == b.members[i].value)) return false;
        return true;
    }
    return false;
}

// ---- Parsing ---------------------------------------------------------------

namespace {

// Walks the text for the library and publishes how far it has read, so the
// tree builder can place every value, key and bracket it is handed.
struct CountingIterator {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* at = nullptr;
    // Points at the one variable in parse_into that TreeBuilder reads too. Copies of the iterator
    // share it, so it shows the place reached by whichever copy moved last.
    const char** cursor = nullptr;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        *cursor = at;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    // Also gives "!=", which is all the parser compares with.
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at == b.at; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The library's messages quote the whole token they stopped in ("...; last
// read: '<token>'", "number overflow parsing '<token>'"); an unclosed string
// or an endless number of a damaged file would make the message as long as
// the file. The token runs from its opening quote to the quote that ends the
// message or stands before the library's "; expected ..." (which holds no
// such quote itself), so a quote inside the token cannot mislead the cut.
std::string shortened_token(std::string text) {
    std::size_t start = std::string::npos;
    for (const std::string_view opening : {std::string_view("last read: '"), std::string_view("parsing '")}) {
        if (const std::size_t at = text.find(opening); at != std::string::npos) {
            start = at + opening.size();
            break;
        }
    }
    if (start == std::string::npos) return text;
    std::size_t close = std::string::npos;
    if (text.size() > start && text.back() == '\'')
        close = text.size() - 1;
    else if (const std::size_t expected = text.rfind("'; expected ");
             expected != std::string::npos && expected >= start)
        close = expected;
    // The message also stays whole when no closing quote was found, since there is then no sure
    // end at which to cut.
    if (close == std::string::npos || close - start <= text::kExcerptBytes) return text;
    return text.substr(0, start) + text::excerpt(std::string_view(text).substr(start, close - start)) +
           text.substr(close);
}

// Builds a Value tree from the library's events. The library's parser is not
// recursive; the depth limit keeps the tree (and its destruction) shallow.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    Value root;
    // Set before a callback returns false to stop the parse; parse_into fills it in where a stop
    // left it empty.
    std::optional<Fault> failure;

    // With `flat`, the values are kept as its entries instead of in `root`
    // (which then only tells the root's type).
    TreeBuilder(std::string_view text, const char** cursor, const Bounds& bounds, Flat* flat = nullptr)
        : text_(text), cursor_(cursor), bounds_(bounds), flat_(flat) {}

    bool null() override { return add(Value()); }
    bool boolean(bool v) override { return add(Value(v)); }
    // Folds non-negative values into UInt, so a parsed integer has one form: Int is left for
    // negative numbers only. "-0" arrives here as 0 and becomes UInt 0. read_integer relies on
    // this when it tests only the lower limit of an Int.
    bool number_integer(number_integer_t v) override {
        Value x;
        if (v >= 0) { x.type = Type::UInt; x.uint = static_cast<std::uint64_t>(v); }
        else { x.type = Type::Int; x.sint = v; }
        return add(std::move(x));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Value x;
        x.type = Type::UInt;
        x.uint = v;
        return add(std::move(x));
    }
    bool number_float(number_float_t v, const string_t& literal) override {
        // The fault needs the start of the number, which token_start can still find because
        // last_end_ has not yet moved past it.
        if (!std::isfinite(v)) {
            failure = Fault{ErrorKind::OutOfRange, "number out of range", token_start()};
            return false;
        }
        Value x(static_cast<double>(v));
        // An integer literal too large for 64 bits arrives as a float. The mark keeps it apart
        // from a real fraction: 18446744073709551616 is integral, 1.0 and 1e3 are not.
        // read_failure_kind uses it to report a range error and not a type error.
        x.integral = literal.find_first_of(".eE") == string_t::npos;
        return add(std::move(x));
    }
    bool string(string_t& v) override { return add(Value(std::move(v))); }
    // JSON text has no binary values, so the text parser raises no such event.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Value::object()); }
    bool key(string_t& k) override {
        // The offset must be taken before last_end_ changes, because token_start walks on from the
        // end of the previous token.
        pending_key_offset_ = token_start();
        pending_key_ = std::move(k);
        last_end_ = consumed();
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::array()); }
    bool end_array() override { return close(); }
    // Records the library's error as a Fault, with its message stripped of the prefix and of the
    // place, which locate adds again in its own form.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
        // The library's text reads "[json.exception.parse_error.N] parse error at
        // line L, column C: what"; the place is given separately.
        std::string text = ex.what();
        if (const auto close = text.find("] "); text.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
            text.erase(0, close + 2);
        if (const auto colon = text.find(": "); text.rfind("parse error", 0) == 0 && colon != std::string::npos)
            text.erase(0, colon + 2);
        text = shortened_token(std::move(text));
        // The library counts characters read from 1, so the offset of the last one read is one
        // less. The end of the text counts as a read too: position 3 in a text of 2 bytes gives
        // offset 2, the text size, which is reported as EndOfText below.
        const std::size_t offset = std::min(position > 0 ? position - 1 : 0, text_.size());
        ErrorKind kind = ErrorKind::Syntax;
        // The order of the tests matters. A number out of range is recognised by its exception
        // type wherever it stands; after that, a root that was placed with no container left open
        // means the document was complete and the error lies behind it.
        if (dynamic_cast<const nlohmann::detail::out_of_range*>(&ex)) kind = ErrorKind::OutOfRange;
        else if (have_root_ && stack_.empty()) kind = ErrorKind::TrailingCharacters;
        else if (offset >= text_.size()) kind = ErrorKind::EndOfText;
        failure = Fault{kind, std::move(text), offset};
        return false;
    }

private:
    std::string_view text_;
    const char** cursor_;
    // Kept by reference, so the bounds must outlive the builder.
    const Bounds& bounds_;
    // Values admitted so far, containers included and keys not.
    std::size_t values_ = 0;
    bool skipping_ = false;  // inside a root of the wrong type or past a root array's kept items: nothing more is kept
    std::size_t passing_ = 0;  // the stack depth of a root member's container being read past; 0 for none
    std::size_t root_items_ = 0;  // items kept in a root array
    // The offset reached when the last token was handed over, from which token_start goes on. Each
    // callback that accepts a token updates it as its last use of the cursor.
    std::size_t last_end_ = 0;
    std::vector<Value*> stack_;  // with a flat output: &root for a kept container, null for one read past
    Flat* flat_ = nullptr;
    std::vector<std::size_t> flat_open_;  // with a flat output: the begin entries of the kept open containers
    std::string pending_key_;
    std::size_t pending_key_offset_ = 0;
    // Together with an empty stack_ this tells a finished document from one that has not begun;
    // the empty stack alone cannot.
    bool have_root_ = false;

    std::size_t consumed() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }

    // The first character of the token after the last one handed over: past
    // white space and one separating comma or colon. A number is handed over
    // with the character after it already read, which is at most such a
    // separator or white space, so the walk still lands on the next token.
    std::size_t token_start() const {
        // In {"a": 1} the key ends at offset 4, so the walk steps over the colon and the space to
        // 6, where the 1 stands. In [1,2] the comma after 1 was read along with the number, so the
        // walk begins at 3, already on the 2.
        std::size_t i = last_end_;
        while (i < text_.size() && is_space(text_[i])) ++i;
        if (i < text_.size() && (text_[i] == ',' || text_[i] == ':')) {
            ++i;
            while (i < text_.size() && is_space(text_[i])) ++i;
        }
        return i;
    }

    // Counts the value against the bounds; false once they are exceeded.
    bool admit(std::size_t at) {
        // The test of skipping_ comes first, so values there are not counted. Values under a root
        // member that is being read past do count. With a limit of 3, the fourth value fails.
        if (skipping_ || ++values_ <= bounds_.max_values) return true;
        failure = Fault{ErrorKind::TooManyValues, fmt::format("more than {} values", bounds_.max_values), at};
        return false;
    }

    // An empty key list means that every root member is kept.
    bool kept_root_key(std::string_view key) const {
        return bounds_.root_keys.empty() ||
               std::find(bounds_.root_keys.begin(), bounds_.root_keys.end(), key) != bounds_.root_keys.end();
    }

    // Where the value goes: the root, its container, or nowhere (null) inside
    // a root of the wrong type or under a root member that is not kept.
    Value* place(Value v) {
        if (stack_.empty()) {
            const bool container = v.type == Type::Array || v.type == Type::Object;
            // Only a container of the wrong type starts the skipping, as a scalar root has nothing
            // inside it to skip. The root itself is still placed, so the caller can see which type
            // was found.
            skipping_ = container && bounds_.root && v.type != *bounds_.root;
            have_root_ = true;
            if (flat_) {
                root.type = v.type;
                return flat_place(std::move(v));
            }
            root = std::move(v);
            return &root;
        }
        if (skipping_ || passing_ != 0) return nullptr;
        // With one container open, pending_key_ is the key of the current root member. Deeper keys
        // overwrite it, but key() sets it afresh before the next member arrives.
        if (stack_.size() == 1 && root.type == Type::Object && !kept_root_key(pending_key_)) return nullptr;
        // The first item past the limit leaves a single null in its place, so a cut array comes
        // out one item longer than the limit. With a limit of 2, [1,2,3,4] is kept as 1, 2, null;
        // the 4 then meets skipping_.
        if (stack_.size() == 1 && root.type == Type::Array && root_items_++ >= bounds_.max_root_items) {
            if (flat_)
                flat_place(Value());
            else
                root.items.emplace_back();
            skipping_ = true;
            return nullptr;
        }
        if (flat_) return flat_place(std::move(v));
        // The pointers in stack_ lead into vectors of the tree. They stay valid because only the
        // innermost open container grows, so no vector that holds an open container is reallocated
        // while that container is still on the stack.
        Value& parent = *stack_.back();
        if (parent.type == Type::Object) {
            parent.members.push_back(Member{std::move(pending_key_), std::move(v), pending_key_offset_});
            return &parent.members.back().value;
        }
        parent.items.push_back(std::move(v));
        return &parent.items.back();
    }
    // Appends a kept value (after its key, in an object) to the flat output.
    Value* flat_place(Value v) {
        // Entries follow the text: a container's begin entry, then its contents, then an end
        // entry, with a key entry before each member's value. {"a":[1]} gives object, key, array,
        // number, end, end at indexes 0 to 5. The size of a begin entry counts its direct
        // children, so it is 1 for both containers here.
        if (!flat_open_.empty()) {
            // This reference points into the items vector, and flat_text may reallocate that
            // vector. The count and the kind are therefore used before the key is appended, and
            // the reference is not touched afterwards.
            FlatItem& parent = flat_->items[flat_open_.back()];
            ++parent.size;
            if (parent.kind == static_cast<std::uint8_t>(Type::Object)) flat_text(FlatItem::kKey, pending_key_);
        }
        FlatItem item;
        item.kind = static_cast<std::uint8_t>(v.type);
        switch (v.type) {
        case Type::Null: break;
        case Type::Bool: item.flag = v.boolean; break;
        case Type::UInt: item.bits = v.uint; break;
        // The cast keeps the bit pattern of a negative number, and the readers cast it back to get
        // the same value.
        case Type::Int: item.bits = static_cast<std::uint64_t>(v.sint); break;
        case Type::Float:
            item.flag = v.integral;
            // Copies the bits of the double rather than converting its value, so the fraction
            // survives in the integer field.
            std::memcpy(&item.bits, &v.number, sizeof v.number);
            break;
        // flat_text has already appended the entry for a string, so this case returns early; going
        // on would append a second one.
        case Type::String: flat_text(static_cast<std::uint8_t>(Type::String), v.string); return &root;
        case Type::Array:
        // The index is noted before the entry is appended, so the current size is exactly where
        // the begin entry will stand.
        case Type::Object: flat_open_.push_back(flat_->items.size()); break;
        }
        flat_->items.push_back(item);
        return &root;
    }
    // Characters of keys and strings go into one shared buffer, and the entry holds their start in
    // bits and their length in size. The start must be read before the append, which moves the end
    // of the buffer.
    void flat_text(std::uint8_t kind, std::string_view text) {
        FlatItem item;
        item.kind = kind;
        item.size = static_cast<std::uint32_t>(text.size());
        item.bits = flat_->text.size();
        flat_->text.append(text);
        flat_->items.push_back(item);
    }

    // Places a scalar. The offset is worked out first, since the failure in admit needs it, and
    // last_end_ is moved last, since token_start depends on its old value.
    bool add(Value v) {
        v.offset = token_start();
        if (!admit(v.offset)) return false;
        place(std::move(v));
        last_end_ = consumed();
        return true;
    }
    bool open(Value v) {
        // The bracket is the last character read.
        const std::size_t at = consumed() - 1;
        // stack_ holds the containers already open, read-past ones included, so nesting is limited
        // even in parts that are not kept.
        if (stack_.size() >= kMaxNesting) {
            failure = Fault{ErrorKind::TooDeep, "recursion limit exceeded", at};
            return false;
        }
        if (!admit(at)) return false;
        v.offset = at;
        // Stays in place until close() puts in the real offset. A container that the text broke
        // off in keeps this mark, and read_fields_with looks for it.
        v.end = kUnclosed;
        Value* placed = place(std::move(v));
        // Null with neither state set means a root member that is not kept. The depth noted is the
        // one the stack has after the push below, so a container opened at depth 1 notes 2.
        // Containers inside it leave the value alone, because passing_ is no longer 0.
        if (placed == nullptr && passing_ == 0 && !skipping_) passing_ = stack_.size() + 1;
        stack_.push_back(placed);
        last_end_ = consumed();
        return true;
    }
    bool close() {
        // A null on the stack is a container that was read past, so nothing is recorded for it.
        // For a kept one in flat output, the begin entry gets the index of the end entry, which is
        // the size of the list just before that entry is appended.
        if (flat_ && stack_.back()) {
            flat_->items[flat_open_.back()].bits = flat_->items.size();
            flat_open_.pop_back();
            FlatItem end;
            end.kind = FlatItem::kEnd;
            flat_->items.push_back(end);
        } else if (stack_.back()) {
            stack_.back()->end = consumed() - 1;
        }
        // Compared before the pop, while the stack still has the depth that open() noted. Once it
        // is 0 again, the next root member is judged by its own key.
        if (stack_.size() == passing_) passing_ = 0;
        stack_.pop_back();
        last_end_ = consumed();
        return true;
    }
};

}  // namespace

namespace {

// The one parse: into a tree in `root`, or into `flat` when given.
PartialParse parse_into(std::string_view text, const Bounds& bounds, Flat* flat) {
    PartialParse out;
    // The library skips a byte order mark silently; a stored file that begins
    // with one is not the JSON document the writers produce.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
        out.failure = Fault{ErrorKind::Syntax, "syntax error while parsing value - unexpected byte order mark", 0};
        return out;
    }
    // The library stops at a NUL byte as if the text ended there; the text
    // it is given ends at the first one, which then fails the parse below.
    const std::size_t nul = text.find('\0');
    // Without a NUL the position is npos, and substr then keeps the whole text.
    text = text.substr(0, nul);
    // The iterators and the builder all hold the address of this variable, so it has to live until
    // the parse is over.
    const char* cursor = text.data();
    TreeBuilder builder(text, &cursor, bounds, flat);
    bool ok = false;
    // An exception thrown during the parse becomes a fault at the place reached, so callers have a
    // single way of failure to handle.
    try {
        ok = nlohmann::json::sax_parse(CountingIterator{text.data(), &cursor},
                                       CountingIterator{text.data() + text.size(), &cursor}, &builder,
                                       nlohmann::json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        builder.failure = Fault{ErrorKind::Syntax, ex.what(), static_cast<std::size_t>(cursor - text.data())};
    }
    if (!ok && !builder.failure)
        builder.failure = Fault{ErrorKind::Syntax, "invalid JSON", static_cast<std::size_t>(cursor - text.data())};
    // The root is handed over even after a failure, holding whatever was built up to that point.
    out.root = std::move(builder.root);
    out.failure = std::move(builder.failure);
    // Whatever stands at the NUL, the document cannot go on past it.
    if (nul != std::string_view::npos && (!out.failure || out.failure->offset >= nul)) {
        const ErrorKind kind = out.failure ? ErrorKind::Syntax : ErrorKind::TrailingCharacters;
        out.failure = Fault{kind, "syntax error while parsing value - invalid NUL byte", nul};
    }
    return out;
}

}  // namespace

// Gives back both the tree and the failure, so a caller can use the part of a damaged text that
// was read before the fault.
PartialParse parse_partial(std::string_view text, const Bounds& bounds) { return parse_into(text, bounds, nullptr); }

// All or nothing: on a fault the entries collected so far are dropped, and only the message with
// its line and column goes back.
Result<Flat> parse_flat(std::string_view text, const Bounds& bounds) {
    Flat flat;
    const PartialParse parsed = parse_into(text, bounds, &flat);
    if (parsed.failure) return Err(locate(text, *parsed.failure).text());
    return flat;
}

// Rebuilds one entry as a Value for the readers and messages that take one. Containers come back
// with their type but without contents, which is enough for describe. The index must be that of a
// value, not of a key or end entry, because the kind is cast straight to Type.
Value Flat::shallow(std::size_t at) const {
    const FlatItem& item = items[at];
    Value v;
    v.type = static_cast<Type>(item.kind);
    switch (v.type) {
    case Type::Null:
    case Type::Array:
    case Type::Object: break;
    case Type::Bool: v.boolean = item.flag; break;
    case Type::UInt: v.uint = item.bits; break;
    case Type::Int: v.sint = static_cast<std::int64_t>(item.bits); break;
    case Type::Float:
        // Reverses the bit copy made in flat_place.
        std::memcpy(&v.number, &item.bits, sizeof v.number);
        v.integral = item.flag;
        break;
    case Type::String: v.string = text.substr(static_cast<std::size_t>(item.bits), item.size); break;
    }
    return v;
}

Status read(const Flat& doc, std::size_t at, bool& out) { return read(doc.shallow(at), out); }

// Takes a fitting number directly and leaves everything else to the Value reader, which words the
// error. 4294967296 is one too large, so it goes there and gives "invalid value: integer
// `4294967296`, expected u32".
Status read(const Flat& doc, std::size_t at, std::uint32_t& out) {
    const FlatItem& item = doc.items[at];
    if (item.kind != static_cast<std::uint8_t>(Type::UInt) || item.bits > std::numeric_limits<std::uint32_t>::max())
        return read(doc.shallow(at), out);
    out = static_cast<std::uint32_t>(item.bits);
    return {};
}

Status read(const Flat& doc, std::size_t at, std::uint64_t& out) {
    const FlatItem& item = doc.items[at];
    // A UInt entry fits by its type alone, so there is no range to test here.
    if (item.kind != static_cast<std::uint8_t>(Type::UInt)) return read(doc.shallow(at), out);
    out = item.bits;
    return {};
}

Status read(const Flat& doc, std::size_t at, float& out) {
    // As read(const Value&, float&): integers to the nearest f32, other numbers through double.
    const FlatItem& item = doc.items[at];
    switch (static_cast<Type>(item.kind)) {
    // A step through double could round a large integer twice and miss the nearest float.
    case Type::UInt: out = static_cast<float>(item.bits); return {};
    case Type::Int: out = static_cast<float>(static_cast<std::int64_t>(item.bits)); return {};
    case Type::Float: out = static_cast<float>(std::bit_cast<double>(item.bits)); return {};
    default: return read(doc.shallow(at), out);
    }
}

Status read(const Flat& doc, std::size_t at, std::string& out) {
    if (doc.type(at) != Type::String) return read(doc.shallow(at), out);
    out = doc.text_of(at);
    return {};
}

// Unlike parse_partial, gives no tree at all once there is a fault.
Result<Value> parse(std::string_view text, const Bounds& bounds) {
    PartialParse parsed = parse_partial(text, bounds);
    if (parsed.failure) return Err(locate(text, *parsed.failure).text());
    return std::move(parsed.root);
}

// Finds the line and column by counting newlines up to the offset, so the text must be the one
// that was parsed. The column starts at 1 and counts bytes, not characters: offset 3 in "a\nbc"
// has its line start at 2 and gives column 2. An offset past the end is cut to the text size.
ReadError locate(std::string_view text, const Fault& fault) {
    ReadError e;
    e.kind = fault.kind;
    e.message = fault.message;
    const std::size_t offset = std::min(fault.offset, text.size());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    e.column = offset - line_start + 1;
    return e;
}

std::string ReadError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

// ---- Writing ---------------------------------------------------------------

namespace {

// Shortest round-trip digits and decimal exponent (value = d.ddd x 10^exp).
template <class F>
void shortest_digits(F v, std::string& digits, int& exponent) {
    // The shortest scientific form of a double needs at most 24 characters, so the buffer cannot
    // run out and the result's error code needs no test.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = s.find('e');
    digits.clear();
    for (char c : s.substr(0, e))
        if (c >= '0' && c <= '9') digits.push_back(c);
    // from_chars does not accept a plus sign, so it is stepped over. 1500.0 is written as
    // "1.5e+03", which gives the digits "15" and the exponent 3.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

template <class F>
std::string format_float(F v) {
    // JSON has no way to write NaN or infinity, so such a value becomes null and does not read
    // back as a number.
    if (!std::isfinite(v)) return "null";
    std::string out;
    // The sign is written first and the digits come from the absolute value. This way negative
    // zero keeps its sign as "-0.0".
    if (std::signbit(v)) out.push_back('-');
    if (v == 0) {
        out += "0.0";
        return out;
    }
    std::string d;
    int e = 0;
    shortest_digits(std::fabs(v), d, e);
    const int k = static_cast<int>(d.size());
    // Exponents from -6 to 12 are written out in plain form: 1e-6 gives 0.000001, while 1e-7 and
    // 1e+13 keep the exponent. Each form has a decimal point or an e, so the number reads back as
    // a float and not as an integer.
    if (e >= -6 && e <= 12) {
        if (e < 0) {
            out += "0.";
            // 0.05 has the digit 5 and exponent -2, so one zero goes between the point and the
            // digit.
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += d;
        } else if (k <= e + 1) {
            // All digits lie before the point here. 1500 has the digits "15" and exponent 3, so
            // two zeros fill it up before ".0".
            out += d;
            out.append(static_cast<std::size_t>(e + 1 - k), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 12.5 has "125" and exponent 1, so two digits go
            // before it and the rest after.
            out.append(d, 0, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out.append(d, static_cast<std::size_t>(e + 1));
        }
    } else {
        out.push_back(d[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(d, 1);
        }
        out += fmt::format("e{}{}", e < 0 ? '-' : '+', e < 0 ? -e : e);
    }
    return out;
}

void append_number(std::string& out, const Value& v) {
    switch (v.type) {
    case Type::UInt: fmt::format_to(std::back_inserter(out), "{}", v.uint); break;
    case Type::Int: fmt::format_to(std::back_inserter(out), "{}", v.sint); break;
    default:
        // A value marked single gets the shortest digits that identify it as a float. Without
        // that, a float 0.1 would be written as 0.10000000149011612.
        out += v.single ? format_f32(static_cast<float>(v.number)) : format_f64(v.number);
        break;
    }
}

// Writes the value and, by recursion, its contents, with members in their stored order and
// duplicates included. The first character goes wherever the output stands; indent only affects
// the lines that follow.
void write_value(std::string& out, const Value& v, int indent, bool pretty) {
    const auto newline = [&](int level) {
        if (!pretty) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(level) * 2, ' ');
    };
    switch (v.type) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.boolean ? "true" : "false"; break;
    case Type::UInt:
    case Type::Int:
    case Type::Float: append_number(out, v); break;
    case Type::String: append_quoted(out, v.string); break;
    case Type::Array:
        out.push_back('[');
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i) out.push_back(',');
            newline(indent + 1);
            write_value(out, v.items[i], indent + 1, pretty);
        }
        // The closing bracket returns to the container's own level. An empty container gets no
        // line break and stays "[]".
        if (!v.items.empty()) newline(indent);
        out.push_back(']');
        break;
    case Type::Object:
        out.push_back('{');
        for (std::size_t i = 0; i < v.members.size(); ++i) {
            if (i) out.push_back(',');
            newline(indent + 1);
            append_quoted(out, v.members[i].key);
            out += pretty ? ": " : ":";
            write_value(out, v.members[i].value, indent + 1, pretty);
        }
        if (!v.members.empty()) newline(indent);
        out.push_back('}');
        break;
    }
}

}  // namespace

std::string format_f32(float v) { return format_float(v); }
std::string format_f64(double v) { return format_float(v); }

// Escapes what JSON requires and copies other bytes as they are, so UTF-8 text passes through
// unchanged.
void append_quoted(std::string& out, std::string_view s) {
    out.push_back('"');
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up are negative. Without the cast they would pass
        // the test for control characters below and be escaped.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) out += fmt::format("\\u{:04x}", c);
            else out.push_back(ch);
        }
    }
    out.push_back('"');
}

std::string to_pretty(const Value& v) {
    std::string out;
    write_value(out, v, 0, true);
    return out;
}

// The first line gets no indentation, so that the value can follow a key the caller has already
// written; level applies to the lines after it.
void append_pretty(std::string& out, const Value& v, int level) { write_value(out, v, level, true); }

std::string to_compact(const Value& v) {
    std::string out;
    write_value(out, v, 0, false);
    return out;
}

// ---- Reader texts ----------------------------------------------------------

namespace {

// A float as an error text shows it: shortest digits, never an exponent,
// always with a decimal point.
std::string describe_float(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    std::string out = fmt::format("{}", d);
    if (const auto e = out.find('e'); e != std::string::npos) out = fmt::format("{:f}", d);
    // Keeps a whole float apart from an integer in messages: 3 is shown as 3.0.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string debug_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
            else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// A key or string of the document as a message quotes it: cut to a few
// dozen characters, so that one huge key cannot make a message that no
// status line or tooltip can hold.
std::string excerpt_of(std::string_view s) { return text::excerpt(s); }

// Expects a UInt or an Int; any type other than UInt is printed from the signed field.
std::string describe_integer(const Value& v) {
    return v.type == Type::UInt ? fmt::format("integer `{}`", v.uint) : fmt::format("integer `{}`", v.sint);
}

}  // namespace

// Words what was found for the "invalid type" messages. Containers are named by type alone, so a
// Value from Flat::shallow is described as well as a full one.
std::string describe(const Value& v) {
    switch (v.type) {
    case Type::Null: return "null";
    case Type::Bool: return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Type::UInt:
    case Type::Int: return describe_integer(v);
    case Type::Float: return fmt::format("floating point `{}`", describe_float(v.number));
    case Type::String: return "string " + debug_string(excerpt_of(v.string));
    case Type::Array: return "sequence";
    case Type::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const Value& found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

// Gives "nothing", "`a`", "`a` or `b`", or from three names on "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
        std::string out = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += fmt::format("`{}`", names[i]);
        }
        return out;
    }
    }
}

std::string unknown_field(std::string_view key, std::span<const Field> fields) {
    if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", excerpt_of(key));
    // The views point at the names held by the fields, which outlive this call, so nothing is
    // copied.
    std::vector<std::string_view> names;
    names.reserve(fields.size());
    for (const Field& f : fields) names.push_back(f.name);
    return fmt::format("unknown field `{}`, expected {}", excerpt_of(key), one_of(names));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants) {
    return fmt::format("unknown variant `{}`, expected {}", excerpt_of(name), one_of(variants));
}

// ---- Records ---------------------------------------------------------------

namespace {

std::string struct_with(const RecordShape& shape) {
    return fmt::format("struct {} with {} element{}", shape.name, shape.fields.size(),
                       shape.fields.size() == 1 ? "" : "s");
}

// Matches items to fields by index. Only Defaulted fields may be left off the end, which is
// stricter than the reading by key, where just the Required ones must appear. With three fields of
// which the last is Defaulted, two items pass and one item fails with length 1. The visitor has by
// then already received the items before the gap.
Status read_positional(const Value& v, const RecordShape& shape, KeyOrder order, const FieldVisitor& visit) {
    const std::size_t n = v.items.size();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (i < n) {
            if (Status st = visit(i, v.items[i]); !st) return st;
        } else if (shape.fields[i].presence != Presence::Defaulted) {
            return Err(invalid_length(i, struct_with(shape)));
        }
    }
    if (n > shape.fields.size()) {
        // The wording of the excess error depends on the order asked for, though the condition is
        // the same.
        if (order == KeyOrder::Document) return Err(std::string("trailing characters"));
        return Err(invalid_length(n, "fewer elements in array"));
    }
    return {};
}

// The fields of a record met by key: each key names one field, once; every
// required field is met by the end. The texts are those of both readers.
class FieldTally {
public:
    explicit FieldTally(const RecordShape& shape) : shape_(shape), seen_(shape.fields.size(), false) {}

    // Returns the index of the field in the shape and marks it as seen. An unknown key is reported
    // before a repeated one, and neither reaches the visitor.
    Result<std::size_t> take(std::string_view key) {
        std::size_t index = 0;
        while (index < shape_.fields.size() && shape_.fields[index].name != key) ++index;
        if (index == shape_.fields.size()) return Err(unknown_field(key, shape_.fields));
        if (seen_[index]) return Err(fmt::format("duplicate field `{}`", excerpt_of(key)));
        seen_[index] = true;
        return index;
    }

    // Reports the first missing field in the order of the shape, not of the document.
    Status finish() const {
        for (std::size_t i = 0; i < shape_.fields.size(); ++i)
            if (!seen_[i] && shape_.fields[i].presence == Presence::Required)
                return Err(fmt::format("missing field `{}`", shape_.fields[i].name));
        return {};
    }

private:
    // Held by reference, so the shape must outlive the tally.
    const RecordShape& shape_;
    std::vector<bool> seen_;
};

}  // namespace

// Accepts a record as an array of values or as an object. The order decides which of several
// errors is met first and also how duplicates fare: Document order fails on a repeated key, Sorted
// quietly takes the last one. The visitor may have run for some fields before an error comes back.
Status read_record(const Value& v, const RecordShape& shape, KeyOrder order, const FieldVisitor& visit) {
    if (v.is_array()) return read_positional(v, shape, order, visit);
    if (!v.is_object()) return Err(invalid_type(v, fmt::format("struct {}", shape.name)));

    // The members in the order the reader takes them.
    std::vector<const Member*> members;
    members.reserve(v.members.size());
    for (const Member& m : v.members) members.push_back(&m);
    if (order == KeyOrder::Sorted) {
        // The sort must be stable: equal keys then stay in text order, and the loop below ends up
        // with the last of them by overwriting the earlier one.
        std::stable_sort(members.begin(), members.end(),
                         [](const Member* a, const Member* b) { return a->key < b->key; });
        // A parsed value holds one entry per key: the last one in the text.
        std::vector<const Member*> unique;
        unique.reserve(members.size());
        for (const Member* m : members) {
            if (!unique.empty() && unique.back()->key == m->key) unique.back() = m;
            else unique.push_back(m);
        }
        members.swap(unique);
    }

    FieldTally fields(shape);
    for (const Member* m : members) {
        Result<std::size_t> index = fields.take(m->key);
        if (!index) return index.failure();
        if (Status st = visit(*index, m->value); !st) return st;
    }
    return fields.finish();
}

// The same reading for flat entries, always in document order, with the visitor given the index of
// a value entry in place of a Value.
Status read_record(const Flat& doc, std::size_t at, const RecordShape& shape,
                   const std::function<Status(std::size_t index, std::size_t value)>& visit) {
    const Type type = doc.type(at);
    if (type == Type::Array) {
        // The values in field order; only Defaulted fields may be left off the end.
        std::size_t item = at + 1;
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (item != doc.end(at)) {
                if (Status st = visit(i, item); !st) return st;
                item = doc.next(item);
            } else if (shape.fields[i].presence != Presence::Defaulted) {
                return Err(invalid_length(i, struct_with(shape)));
            }
        }
        // Entries left over once the fields have run out.
        if (item != doc.end(at)) return Err(std::string("trailing characters"));
        return {};
    }
    if (type != Type::Object) return Err(invalid_type(doc.shallow(at), fmt::format("struct {}", shape.name)));

    FieldTally fields(shape);
    // Each key entry is followed directly by its value, so the value stands at key + 1, and next
    // moves from there past the whole value to the next key or the end entry. In an empty object
    // the end entry is at + 1, so the loop does not run.
    for (std::size_t key = at + 1; key != doc.end(at); key = doc.next(key + 1)) {
        Result<std::size_t> index = fields.take(doc.text_of(key));
        if (!index) return index.failure();
        if (Status st = visit(*index, key + 1); !st) return st;
    }
    return fields.finish();
}

// ---- Primitives ------------------------------------------------------------

namespace {

// Reads a whole number if it fits T, and writes out only then. 300 into a u8 is the right type but
// out of range, so it falls through to the "invalid value" error at the end; a float is an invalid
// type, even 3.0.
template <class T>
Status read_integer(const Value& v, T& out, std::string_view name) {
    using L = std::numeric_limits<T>;
    if (v.type == Type::UInt) {
        if (v.uint <= static_cast<std::uint64_t>(L::max())) {
            out = static_cast<T>(v.uint);
            return {};
        }
    } else if (v.type == Type::Int) {
        // For unsigned targets this branch is left out, so a negative number goes straight to the
        // range error. For signed ones the upper limit needs no test, as a parsed Int is negative.
        if constexpr (L::is_signed) {
            if (v.sint >= static_cast<std::int64_t>(L::min())) {
                out = static_cast<T>(v.sint);
                return {};
            }
        }
    } else {
        return Err(invalid_type(v, name));
    }
    return Err(fmt::format("invalid value: {}, expected {}", describe_integer(v), name));
}

// Expects a number, as the caller has checked. Integers beyond 2^53 may be rounded to the nearest
// double.
double number_of(const Value& v) {
    switch (v.type) {
    case Type::UInt: return static_cast<double>(v.uint);
    case Type::Int: return static_cast<double>(v.sint);
    default: return v.number;
    }
}

}  // namespace

// As with the other readers here, out is left untouched on an error.
Status read(const Value& v, bool& out) {
    if (v.type != Type::Bool) return Err(invalid_type(v, "a boolean"));
    out = v.boolean;
    return {};
}
Status read(const Value& v, std::uint8_t& out) { return read_integer(v, out, "u8"); }
Status read(const Value& v, std::uint16_t& out) { return read_integer(v, out, "u16"); }
Status read(const Value& v, std::uint32_t& out) { return read_integer(v, out, "u32"); }
Status read(const Value& v, std::uint64_t& out) { return read_integer(v, out, "u64"); }
Status read(const Value& v, std::int32_t& out) { return read_integer(v, out, "i32"); }
Status read(const Value& v, std::int64_t& out) { return read_integer(v, out, "i64"); }

Status read(const Value& v, float& out) {
    if (!v.is_number()) return Err(invalid_type(v, "f32"));
    // Integers go to the nearest f32 directly; other numbers pass through double.
    if (v.type == Type::UInt) out = static_cast<float>(v.uint);
    else if (v.type == Type::Int) out = static_cast<float>(v.sint);
    else out = static_cast<float>(v.number);
    return {};
}

// Integers are accepted for a floating target, while read_integer takes no floats.
Status read(const Value& v, double& out) {
    if (!v.is_number()) return Err(invalid_type(v, "f64"));
    out = number_of(v);
    return {};
}

Status read(const Value& v, std::string& out) {
    if (v.type != Type::String) return Err(invalid_type(v, "a string"));
    out = v.string;
    return {};
}

// Accepts a variant as a plain string or as an object with that name as its only key and null as
// the value, so "a" and {"a":null} give the same index into names.
Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names) {
    const auto lookup = [&](std::string_view name) -> Result<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return i;
        return Err(unknown_variant(name, names));
    };
    if (v.type == Type::String) return lookup(v.string);
    if (v.type == Type::Object) {
        // Members are counted as stored, so a repeated key makes two and is refused as well.
        if (v.members.size() != 1) return Err(std::string("invalid value: map, expected map with a single key"));
        Result<std::size_t> index = lookup(v.members[0].key);
        if (!index) return index;
        if (!v.members[0].value.is_null()) return Err(invalid_type(v.members[0].value, "unit variant"));
        return index;
    }
    return Err(invalid_type(v, "string or map"));
}

// ---- Located records ------------------------------------------------------

namespace {

// Reads an object in text order and returns faults with a kind and a byte offset, where
// read_record returns only text. The offsets come from the tree parse. An array is refused here,
// and a fault from the visitor ends the reading and is passed on unchanged.
Checked read_fields_with(const Value& v, const RecordShape& shape, bool skip_unknown,
                         const std::function<Checked(std::size_t index, const Value& value)>& visit) {
    if (!v.is_object())
        return Err(Fault{ErrorKind::WrongType, invalid_type(v, fmt::format("struct {}", shape.name)), v.offset});
    std::vector<bool> seen(shape.fields.size(), false);
    for (const Member& m : v.members) {
        std::size_t index = shape.fields.size();
        for (std::size_t i = 0; i < shape.fields.size(); ++i)
            if (shape.fields[i].name == m.key) { index = i; break; }
        if (index == shape.fields.size()) {
            // Skipped keys are not marked as seen, so an unknown key may also be repeated.
            if (skip_unknown) continue;
            return Err(Fault{ErrorKind::UnknownKey, unknown_field(m.key, shape.fields), m.key_offset});
        }
        if (seen[index])
            return Err(Fault{ErrorKind::DuplicateKey, fmt::format("duplicate field `{}`", excerpt_of(m.key)),
                             m.key_offset});
        seen[index] = true;
        if (Checked st = visit(index, m.value); !st) return st;
    }
    // A record the text broke off in has no closing brace to miss keys at;
    // the parse failure speaks for it.
    if (v.end == kUnclosed) return {};
    // A missing key has no place of its own, so the fault points at the closing bracket of the
    // record.
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
        if (!seen[i] && shape.fields[i].presence == Presence::Required)
            return Err(Fault{ErrorKind::MissingKey, fmt::format("missing field `{}`", shape.fields[i].name), v.end});
    return {};
}

}  // namespace

Checked read_fields(const Value& v, const RecordShape& shape,
                    const std::function<Checked(std::size_t index, const Value& value)>& visit) {
    return read_fields_with(v, shape, false, visit);
}

// Leaves keys outside the shape alone; repeated known keys and missing required ones still fail.
Checked read_known_fields(const Value& v, const RecordShape& shape,
                          const std::function<Checked(std::size_t index, const Value& value)>& visit) {
    return read_fields_with(v, shape, true, visit);
}

// Classes a value whose typed read has failed. For an integer target, 300 into a u8 or the literal
// 18446744073709551616, which was parsed as an integral float, is out of range; 1.5 or a string is
// the wrong type. For other targets the result is WrongType.
ErrorKind read_failure_kind(const Value& v, bool integer_target) {
    const bool integer_literal = v.is_integer() || (v.type == Type::Float && v.integral);
    return integer_target && integer_literal ? ErrorKind::OutOfRange : ErrorKind::WrongType;
}

// Returns a copy with the members of every object sorted by key and free of duplicates, all the
// way down. That is the order set needs, and it lets == ignore how the source arranged its keys.
Value normalized(const Value& v) {
    Value out;
    out.type = v.type;
    switch (v.type) {
    case Type::Array:
        out.items.reserve(v.items.size());
        for (const Value& item : v.items) out.items.push_back(normalized(item));
        break;
    case Type::Object: {
        // One sort of the members; of equal keys the last in the text wins.
        std::vector<const Member*> order;
        order.reserve(v.members.size());
        for (const Member& m : v.members) order.push_back(&m);
        std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        out.members.reserve(order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Of a run of equal keys only the last gets past this test, and the stable sort has
            // kept it the last in the text. {"b":1,"a":2,"b":3} becomes a:2, b:3.
            if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
            out.members.push_back(Member{order[i]->key, normalized(order[i]->value)});
        }
        break;
    }
    default:
        // Scalars are copied whole and then cleared of their place in the text and of the single
        // mark, so a float is afterwards written with the digits of a double.
        out = v;
        out.single = false;
        out.offset = 0;
        out.end = 0;
        break;
    }
    return out;
}

}  // namespace vtr::json
