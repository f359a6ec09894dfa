// The JSON layer under every typed record of the system: a parsed value that
// keeps integers, negative integers and floats apart, the typed-record reader
// with the system's error texts (unknown, missing and duplicate fields, invalid
// types and lengths, unknown variants), and the writers (two-space pretty print,
// compact form, shortest float text). The JSON library itself stays inside
// json.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "project/result.hpp"

namespace vtr::json {

enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Member;

// One JSON value. Objects keep their members in a vector: in document order
// after parsing (repeated keys kept), in insertion order when built with push,
// and in ascending byte order when built with set.
inline constexpr std::size_t kUnclosed = static_cast<std::size_t>(-1);

struct Value {
    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t uint = 0;   // Type::UInt: a non-negative integer literal
    std::int64_t sint = 0;    // Type::Int: a negative integer literal
    double number = 0;        // Type::Float: any other number
    bool single = false;      // Type::Float built from an f32: written with f32 digits
    bool integral = false;    // Type::Float parsed from an integer literal beyond 64 bits
    std::string string;
    std::vector<Value> items;
    std::vector<Member> members;
    // Where a parsed value stands in its text (byte offsets); 0 for built values.
    std::size_t offset = 0;  // first character of the value
    std::size_t end = 0;     // arrays and objects: the closing bracket; kUnclosed when the text broke off

    // Defined below, where Member is complete: building or destroying the
    // member list needs its type.
    Value();
    Value(std::nullptr_t);
    Value(bool b);
    Value(int v);
    Value(long v);
    Value(long long v);
    Value(unsigned v);
    Value(unsigned long v);
    Value(unsigned long long v);
    Value(float v);
    Value(double v);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);

    static Value array();
    static Value object();

    bool is_null() const { return type == Type::Null; }
    bool is_object() const { return type == Type::Object; }
    bool is_array() const { return type == Type::Array; }
    bool is_string() const { return type == Type::String; }
    bool is_integer() const { return type == Type::UInt || type == Type::Int; }
    bool is_number() const { return is_integer() || type == Type::Float; }

    // Objects: the value of the last member with this key, or null.
    const Value* find(std::string_view key) const;
    // Objects: appends a member (record field order).
    Value& push(std::string key, Value v);
    // Objects: inserts or replaces keeping keys in ascending byte order.
    Value& set(std::string key, Value v);
    // Arrays: appends an element.
    Value& push_back(Value v);
    // The value a JSON pointer ("/clips/0/duration", "" for the whole value;
    // "~1" and "~0" stand for "/" and "~") names, or null when it names none.
    const Value* at_pointer(std::string_view pointer) const;

    friend bool operator==(const Value&, const Value&);

private:
    void set_integer(long long v) {
        if (v >= 0) { type = Type::UInt; uint = static_cast<std::uint64_t>(v); }
        else { type = Type::Int; sint = v; }
    }
};

struct Member {
    std::string key;
    Value value;
    std::size_t key_offset = 0;  // parsed: the key's opening quote
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : type(Type::Bool), boolean(b) {}
inline Value::Value(int v) { set_integer(v); }
inline Value::Value(long v) { set_integer(v); }
inline Value::Value(long long v) { set_integer(v); }
inline Value::Value(unsigned v) : type(Type::UInt), uint(v) {}
inline Value::Value(unsigned long v) : type(Type::UInt), uint(v) {}
inline Value::Value(unsigned long long v) : type(Type::UInt), uint(v) {}
inline Value::Value(float v) : type(Type::Float), number(v), single(true) {}
inline Value::Value(double v) : type(Type::Float), number(v) {}
inline Value::Value(std::string s) : type(Type::String), string(std::move(s)) {}
inline Value::Value(std::string_view s) : type(Type::String), string(s) {}
inline Value::Value(const char* s) : type(Type::String), string(s) {}
inline Value Value::array() { Value v; v.type = Type::Array; return v; }
inline Value Value::object() { Value v; v.type = Type::Object; return v; }

// How much of a document a reader lets the parser build: the tree costs
// far more memory than its text, so a reader bounds it by what its own
// record can hold.
struct Bounds {
    std::size_t max_values = SIZE_MAX;  // values of every kind in the document, the root included
    std::optional<Type> root;           // the root's expected type: a container of another type is read
                                        // to its end without keeping its contents
    std::size_t max_root_items = SIZE_MAX;  // items a root array keeps; the rest are read past, the first of
                                            // them kept as a null so a reader still sees the array was longer
    std::span<const std::string_view> root_keys = {};  // when not empty, the only members a root object keeps; the
                                                       // values of the others are read past, still counted
};

// Parses one JSON document; only white space may follow it. A leading byte
// order mark, invalid UTF-8 inside strings, nesting deeper than 128 levels and
// more values than `bounds` admits are refused; a root array or object of
// another type than `bounds.root` comes back empty. The error text names the
// line and column.
Result<Value> parse(std::string_view text, const Bounds& bounds = {});

// Two-space indented text, no final line feed; an empty array or object is
// "[]" or "{}"; keys in the order the value holds them.
std::string to_pretty(const Value& v);
// Appends the two-space indented text of `v` as it would stand `level` levels
// deep inside an enclosing pretty text (its nested lines indented from there).
void append_pretty(std::string& out, const Value& v, int level);
// The same value with no white space at all.
std::string to_compact(const Value& v);

// Shortest text that reads back as the same f32 (Type::Float with `single`):
// plain notation for decimal exponents -6..12 ("1.0", "0.25"), else "1e-7",
// "1.5e+13"; non-finite gives "null".
std::string format_f32(float v);
// The same rule with the shortest digits of a double.
std::string format_f64(double v);
// A JSON string literal: only the quote, the backslash and control bytes escaped.
void append_quoted(std::string& out, std::string_view s);

// ---- Typed records -------------------------------------------------------

// How a record reader takes an object's keys.
enum class KeyOrder {
    Sorted,    // as a parsed JSON value holds them: byte order, last repeated key wins
    Document,  // as the text gives them; a repeated key is a "duplicate field"
};

enum class Presence {
    Required,   // must be present in both forms
    Optional,   // may be missing from an object (stays at its default); required in the array form
    Defaulted,  // may be missing from an object and left off the end of the array form
};

struct Field {
    std::string_view name;
    Presence presence = Presence::Required;
};

struct RecordShape {
    std::string_view name;  // "CameraFraming": expectations read "struct CameraFraming"
    std::span<const Field> fields;
};

// Called once per field found, with its index in the shape.
using FieldVisitor = std::function<Status(std::size_t index, const Value& value)>;

// ---- Located reading -------------------------------------------------------

// What went wrong where a reader stopped.
enum class ErrorKind : std::uint8_t {
    Syntax,              // malformed JSON
    EndOfText,           // the text ends inside a value
    WrongType,           // a value of the wrong JSON type (a fraction where an integer belongs)
    OutOfRange,          // an integer outside its field's width, a number beyond double range
    UnknownKey,          // a key the record does not list
    DuplicateKey,        // a record key given twice
    MissingKey,          // a required key absent at the record's closing brace
    WrongLength,         // an array of the wrong length
    TooDeep,             // arrays and objects nested deeper than the limit
    TrailingCharacters,  // more than white space after the document
    TooManyValues,       // more values than the reader's bounds admit
};

// A reader failure at a byte offset of the text.
struct Fault {
    ErrorKind kind = ErrorKind::Syntax;
    std::string message;  // the reader's text, e.g. "duplicate field `x`"
    std::size_t offset = 0;
};

using Checked = Result<void, Fault>;

// A reader failure as shown to a user: line and column count from 1, the
// column in bytes.
struct ReadError {
    ErrorKind kind = ErrorKind::Syntax;
    std::string message;
    std::size_t line = 1;
    std::size_t column = 1;

    // "{message} at line {line} column {column}".
    std::string text() const;
};

// The 1-based line and byte column of an offset in the text.
ReadError locate(std::string_view text, const Fault& fault);

// The nesting depth of arrays and objects every parse admits.
inline constexpr std::size_t kMaxNesting = 128;

// A parse that keeps what it read: on failure `root` holds the values read
// before the failing point (containers left open have end == kUnclosed), so a
// typed reader can still report an earlier error in text order.
struct PartialParse {
    Value root;
    std::optional<Fault> failure;  // Syntax, EndOfText, OutOfRange, TooDeep, TrailingCharacters or TooManyValues
};
PartialParse parse_partial(std::string_view text, const Bounds& bounds = {});

// Reads an object's keys in text order: a key outside `shape` is UnknownKey, a
// key given twice DuplicateKey (both at the key), and at the closing brace the
// first absent Required field, in shape order, is MissingKey. A value that is
// not an object is WrongType ("invalid type: sequence, expected struct X"). The
// array form of records is not accepted. An object the text broke off in skips
// the missing-key check.
Checked read_fields(const Value& v, const RecordShape& shape,
                    const std::function<Checked(std::size_t index, const Value& value)>& visit);

// The same over a record that is read back from files another part of the
// system writes with more keys than the record knows: a key outside `shape`
// is read past and dropped (its value need only be well-formed JSON), while a
// repeated listed key, a missing required key and a value that is not an
// object fail exactly as in read_fields.
Checked read_known_fields(const Value& v, const RecordShape& shape,
                          const std::function<Checked(std::size_t index, const Value& value)>& visit);

// A primitive read (the read() overloads below) with its failure placed at the
// value: an integer outside the width is OutOfRange, anything else WrongType.
template <class T>
Checked read_at(const Value& v, T& out);

// A copy in which every object, at every level, holds each key once (the last
// occurrence wins) in ascending byte order, and floats are written as doubles.
Value normalized(const Value& v);

// Reads a record from an object (keys taken in `order`) or from an array of its
// values in field order. Fails with the reader's texts:
//   "unknown field `k`, expected one of `a`, `b`", "missing field `k`",
//   "duplicate field `k`", "invalid length N, expected struct X with M elements",
//   "invalid length N, expected fewer elements in array" (KeyOrder::Sorted) or
//   "trailing characters" (KeyOrder::Document), "invalid type: ..., expected struct X",
// or the first error the visitor returns.
Status read_record(const Value& v, const RecordShape& shape, KeyOrder order, const FieldVisitor& visit);

// The reader's description of a value for an "invalid type" text:
// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", "map".
std::string describe(const Value& v);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_field(std::string_view key, std::span<const Field> fields);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> variants);
// "one of `a`, `b`, `c`" / "`a` or `b`" / "`a`".
std::string one_of(std::span<const std::string_view> names);

// Primitive readers. Integers must be integer literals within the type's range
// ("invalid value: integer `-1`, expected u32" otherwise); floats accept any
// number; optionals accept null as empty.
Status read(const Value& v, bool& out);
Status read(const Value& v, std::uint8_t& out);
Status read(const Value& v, std::uint16_t& out);
Status read(const Value& v, std::uint32_t& out);
Status read(const Value& v, std::uint64_t& out);
Status read(const Value& v, std::int32_t& out);
Status read(const Value& v, std::int64_t& out);
Status read(const Value& v, float& out);
Status read(const Value& v, double& out);
Status read(const Value& v, std::string& out);

template <class T>
Status read(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    Status st = read(v, inner);
    if (!st) return st;
    out = std::move(inner);
    return {};
}

template <class T>
Status read(const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return Err(invalid_type(v, "a sequence"));
    std::vector<T> result;
    result.reserve(v.items.size());
    for (const Value& item : v.items) {
        T element{};
        Status st = read(item, element);
        if (!st) return st;
        result.push_back(std::move(element));
    }
    out = std::move(result);
    return {};
}

// The kind of a failed primitive read of `v`.
ErrorKind read_failure_kind(const Value& v, bool integer_target);

template <class T>
struct ReadTarget {
    using type = T;
};
template <class T>
struct ReadTarget<std::optional<T>> {
    using type = T;
};

template <class T>
Checked read_at(const Value& v, T& out) {
    Status st = read(v, out);
    if (st) return {};
    using Target = typename ReadTarget<T>::type;
    constexpr bool integer_target = std::is_integral_v<Target> && !std::is_same_v<Target, bool>;
    return Err(Fault{read_failure_kind(v, integer_target), std::move(st).error(), v.offset});
}

// An enumeration written as its name: a string that is one of `names`, or an
// object with exactly one key that is a name and whose value is null.
Result<std::size_t> read_variant(const Value& v, std::span<const std::string_view> names);

// ---- Located containers ----------------------------------------------------
// The located readers of the containers typed records are built from, each
// failure placed at the value that caused it, so readers of different records
// report a fault in the same words at the same place.

// A located type failure: "invalid type: ..., expected {expected}" at `v`.
inline Fault wrong_type_at(const Value& v, std::string_view expected) {
    return Fault{ErrorKind::WrongType, invalid_type(v, expected), v.offset};
}

// Every element of an array read by `read_element(item, element)`, in order,
// stopping at the first failure. A value that is not an array is WrongType
// ("a sequence").
template <class T, class F>
Checked read_list_at(const Value& v, std::vector<T>& out, F read_element) {
    if (!v.is_array()) return Err(wrong_type_at(v, "a sequence"));
    out.clear();
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        T element{};
        if (Checked st = read_element(item, element); !st) return st;
        out.push_back(std::move(element));
    }
    return {};
}

// An array of primitives, each read by read_at.
template <class T>
Checked read_scalars_at(const Value& v, std::vector<T>& out) {
    return read_list_at(v, out, [](const Value& x, T& e) { return read_at(x, e); });
}

// A free map: any keys, each value read by `read_value(value, out)`, a repeated
// key keeping its last value. A value that is not an object is WrongType ("a map").
template <class T, class F>
Checked read_free_map_at(const Value& v, std::map<std::string, T>& out, F read_value) {
    if (!v.is_object()) return Err(wrong_type_at(v, "a map"));
    out.clear();
    for (const Member& m : v.members) {
        T value{};
        if (Checked st = read_value(m.value, value); !st) return st;
        out.insert_or_assign(m.key, std::move(value));
    }
    return {};
}

// An array of exactly N primitives: not an array is WrongType, an element
// beyond N is WrongLength at that element, fewer than N WrongLength at the
// closing bracket (not checked when the text broke off inside the array);
// the expectation reads "an array of length N".
template <class T, std::size_t N>
Checked read_array_at(const Value& v, std::array<T, N>& out) {
    const std::string expected = "an array of length " + std::to_string(N);
    if (!v.is_array()) return Err(wrong_type_at(v, expected));
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i == N)
            return Err(Fault{ErrorKind::WrongLength, invalid_length(v.items.size(), expected), v.items[i].offset});
        if (Checked st = read_at(v.items[i], out[i]); !st) return st;
    }
    if (v.end != kUnclosed && v.items.size() != N)
        return Err(Fault{ErrorKind::WrongLength, invalid_length(v.items.size(), expected), v.end});
    return {};
}

// The same, or null for none.
template <class T, std::size_t N>
Checked read_array_at(const Value& v, std::optional<std::array<T, N>>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::array<T, N> array{};
    if (Checked st = read_array_at(v, array); !st) return st;
    out = array;
    return {};
}

// A record that may be null: null leaves `out` empty, anything else is read
// by `read_record(v, record)` into a fresh record.
template <class T, class F>
Checked read_nullable_at(const Value& v, std::optional<T>& out, F read_record) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T record{};
    if (Checked st = read_record(v, record); !st) return st;
    out = std::move(record);
    return {};
}

// Parses a whole document into a typed record: `read_root(root, out)` reads
// over whatever the parse got through, starting from `out`, so that a fault of
// the record before the point where the text broke is the one reported; else
// the parse's own failure. Both are located in the text. `bounds` limits the
// tree as in parse.
template <class T, class F>
Result<T, ReadError> parse_record(std::string_view text, T out, F read_root, const Bounds& bounds = {}) {
    PartialParse parsed = parse_partial(text, bounds);
    Checked st = read_root(parsed.root, out);
    if (!st && (!parsed.failure || st.error().offset < parsed.failure->offset)) return Err(locate(text, st.error()));
    if (parsed.failure) return Err(locate(text, *parsed.failure));
    return out;
}

// ---- Flat documents ---------------------------------------------------------

// One entry of a flat document.
struct FlatItem {
    static constexpr std::uint8_t kKey = 8;  // `kind` of a member's key; its value follows
    static constexpr std::uint8_t kEnd = 9;  // `kind` of the end of an array or object

    std::uint8_t kind = 0;   // a Type, kKey or kEnd
    bool flag = false;       // Bool: its value; Float: parsed from an integer literal beyond 64 bits
    std::uint32_t size = 0;  // strings and keys: bytes in the text; arrays and objects: items or members kept
    std::uint64_t bits = 0;  // UInt and Int: the value; Float: the double's bits; strings and keys: where
                             // their text starts; arrays and objects: the index of their end entry
};

// A document as one list of entries in text order, for a typed reader that
// walks it once: each scalar, each array and object as a begin entry
// followed by its contents and an end entry, and each kept member of an
// object as a key entry followed by its value. Some 16 bytes a value where a
// tree takes over a hundred (and the time to allocate and move them), so a
// large record is read at the pace of its text. Entries carry no text
// positions. The root is entry 0.
struct Flat {
    std::vector<FlatItem> items;
    std::string text;  // the text of every string and key, one after another

    // The type of the value at `at` (not a key or end entry).
    Type type(std::size_t at) const { return static_cast<Type>(items[at].kind); }
    // The value at `at` without its contents: a whole scalar, or an empty
    // array or object (what describe and the primitive reads need).
    Value shallow(std::size_t at) const;
    // Arrays and objects: how many items or members they keep.
    std::size_t size(std::size_t at) const { return items[at].size; }
    // Arrays and objects: the end entry; their items (objects: key entries)
    // lie between `at` and it.
    std::size_t end(std::size_t at) const { return static_cast<std::size_t>(items[at].bits); }
    // The entry after the whole value at `at`.
    std::size_t next(std::size_t at) const {
        return type(at) == Type::Array || type(at) == Type::Object ? end(at) + 1 : at + 1;
    }
    // The text of a key entry (whose value is the entry after it) or of a string.
    std::string_view text_of(std::size_t at) const {
        return std::string_view(text).substr(static_cast<std::size_t>(items[at].bits), items[at].size);
    }
};

// Parses one document into a Flat list, with the checks, the bounds and the
// error texts of parse: a member a root object does not keep and a value
// past a root array's kept items are left out (the first of those kept as a
// null), and a root of another type than `bounds.root` is kept empty.
Result<Flat> parse_flat(std::string_view text, const Bounds& bounds = {});

// The primitive reads of the value at a flat document's entry: the rules and
// texts of read() of that value, numbers taken straight from the entry.
Status read(const Flat& doc, std::size_t at, bool& out);
Status read(const Flat& doc, std::size_t at, std::uint32_t& out);
Status read(const Flat& doc, std::size_t at, std::uint64_t& out);
Status read(const Flat& doc, std::size_t at, float& out);
Status read(const Flat& doc, std::size_t at, std::string& out);

// read_record's rules over a flat document, the keys taken in the order the
// text gives them (KeyOrder::Document): `visit` gets each field's index in
// the shape and the entry of its value. The same texts as read_record.
Status read_record(const Flat& doc, std::size_t at, const RecordShape& shape,
                   const std::function<Status(std::size_t index, std::size_t value)>& visit);

}  // namespace vtr::json
