// The JSON layer under every typed record of the system: a parsed value that
// keeps integers, negative integers and floats apart, the typed-record reader
// with the system's error texts (unknown, missing and duplicate fields, invalid
// types and lengths, unknown variants), and the writers (two-space pretty print,
// compact form, shortest float text). The JSON library itself stays inside
// json.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : type(Type::Bool), boolean(b) {}
    Value(int v) { set_integer(v); }
    Value(long v) { set_integer(v); }
    Value(long long v) { set_integer(v); }
    Value(unsigned v) : type(Type::UInt), uint(v) {}
    Value(unsigned long v) : type(Type::UInt), uint(v) {}
    Value(unsigned long long v) : type(Type::UInt), uint(v) {}
    Value(float v) : type(Type::Float), number(v), single(true) {}
    Value(double v) : type(Type::Float), number(v) {}
    Value(std::string s) : type(Type::String), string(std::move(s)) {}
    Value(std::string_view s) : type(Type::String), string(s) {}
    Value(const char* s) : type(Type::String), string(s) {}

    static Value array() { Value v; v.type = Type::Array; return v; }
    static Value object() { Value v; v.type = Type::Object; return v; }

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

// Parses one JSON document; only white space may follow it. A leading byte
// order mark, invalid UTF-8 inside strings and nesting deeper than 128 levels
// are refused. The error text names the line and column.
Result<Value> parse(std::string_view text);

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
    std::optional<Fault> failure;  // Syntax, EndOfText, OutOfRange, TooDeep or TrailingCharacters
};
PartialParse parse_partial(std::string_view text);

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

}  // namespace vtr::json
