/*
 * Pins down the JSON layer from text to typed records and back. Text is parsed into a Value tree
 * or a Flat list of entries, optionally under Bounds, and records are then read from either form
 * through a RecordShape. The two forms are held to the same results and the same error texts by
 * running both on the same input. Error kinds, byte offsets and whole messages are compared
 * literally, so rewording a message or moving an offset breaks tests here. The writers are checked
 * against fixed text and by reading floats back bit for bit.
 */
#include "project/json.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace vtr::json {
namespace {

TEST(JsonParse, KeepsIntegerKindsApartFromFloats) {
    // The notation decides the kind, not the value: 4.0 and 1e2 are whole numbers and still Float.
    // "e" is the largest 64-bit unsigned integer; "f" is one more and becomes a Float instead of
    // an error.
    auto v = parse(R"({"a": 4, "b": -1, "c": 4.0, "d": 1e2, "e": 18446744073709551615, "f": 18446744073709551616})");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->find("a")->type, Type::UInt);
    EXPECT_EQ(v->find("b")->type, Type::Int);
    EXPECT_EQ(v->find("c")->type, Type::Float);
    EXPECT_EQ(v->find("d")->type, Type::Float);
    EXPECT_EQ(v->find("e")->uint, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(v->find("f")->type, Type::Float);  // beyond u64
}

TEST(JsonParse, KeepsDocumentOrderAndRepeatedKeys) {
    auto v = parse(R"({"b": 1, "a": 2, "b": 3})");
    ASSERT_TRUE(v);
    // A repeated key does not replace the earlier member: all three stay in the tree, and only
    // find settles on the last.
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->find("b")->uint, 3u);  // the last one wins for lookups
}

TEST(JsonParse, RefusesMalformedInput) {
    const char* cases[] = {
        "\xEF\xBB\xBF{}",          // byte order mark
        "{} x",                    // trailing characters
        "{\"a\": 1,}",             // trailing comma
        "{\"a\": \"\xFF\"}",       // invalid UTF-8 in a string
        "[1e999]",                 // number out of range
        "\"\\ud800\"",             // lone surrogate
        "",
        "{\"a\": \"x\ny\"}",       // raw control character
    };
    for (const char* c : cases) EXPECT_FALSE(parse(c)) << c;
    // The broken literal sits on the second line. Only the presence of a position is checked here;
    // exact positions are pinned in the tests that use offsets.
    auto err = parse("{\n  \"a\": tru\n}");
    ASSERT_FALSE(err);
    EXPECT_NE(err.error().find("at line "), std::string::npos) << err.error();
}

TEST(JsonParse, DeepNestingIsRefusedNotACrash) {
    // These brackets are never closed, so the text is invalid at any depth. What counts is that
    // the parser returns an error rather than exhausting the stack, while 100 balanced levels must
    // still parse.
    std::string deep(100000, '[');
    EXPECT_FALSE(parse(deep));
    std::string ok(100, '[');
    ok += std::string(100, ']');
    EXPECT_TRUE(parse(ok));
}

TEST(JsonParse, PlacesValuesKeysAndBrackets) {
    // The space after 2.5 and the line break make sure that an offset names the first byte of a
    // token and not the place where the parser stood after reading it.
    const std::string text = "{\"a\": [1, 2.5 ,\"x\"],\n \"b\": {\"c\": null}}";
    auto v = parse(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->offset, 0u);
    // "end" is the offset of the closing bracket itself, not one past it, hence the minus one.
    EXPECT_EQ(v->end, text.size() - 1);
    const Value& a = v->members[0].value;
    EXPECT_EQ(v->members[0].key_offset, text.find("\"a\""));
    EXPECT_EQ(a.offset, text.find('['));
    EXPECT_EQ(a.end, text.find(']'));
    EXPECT_EQ(a.items[0].offset, text.find('1'));
    EXPECT_EQ(a.items[1].offset, text.find("2.5"));
    EXPECT_EQ(a.items[2].offset, text.find("\"x\""));
    EXPECT_EQ(v->members[1].key_offset, text.find("\"b\""));
    EXPECT_EQ(v->members[1].value.members[0].value.offset, text.find("null"));
    // Offsets count from 0 but lines and columns from 1. The second line starts at offset 21 and
    // "null" at 33, which gives column 33 - 21 + 1 = 13.
    const ReadError e = locate(text, Fault{ErrorKind::Syntax, "m", text.find("null")});
    EXPECT_EQ(e.line, 2u);
    EXPECT_EQ(e.column, 13u);
    EXPECT_EQ(e.text(), "m at line 2 column 13");
}

TEST(JsonParse, PartialParseKeepsWhatWasRead) {
    struct Case {
        const char* text;
        ErrorKind kind;
    } cases[] = {
        {"{\"a\": 1, \"b\": [2, ", ErrorKind::EndOfText},
        {"{\"a\": 1, \"b\": [2, x", ErrorKind::Syntax},
        {"{\"a\": 1, \"b\": [2]} {", ErrorKind::TrailingCharacters},
        {"{\"a\": 1, \"b\": [2, 1e999", ErrorKind::OutOfRange},
    };
    // Each text breaks after the 2 inside "b" has been read, so the root must hold both members
    // even where "b" or the root itself was never closed.
    for (const Case& c : cases) {
        PartialParse p = parse_partial(c.text);
        ASSERT_TRUE(p.failure) << c.text;
        EXPECT_EQ(p.failure->kind, c.kind) << c.text << ": " << p.failure->message;
        ASSERT_EQ(p.root.members.size(), 2u) << c.text;
        EXPECT_EQ(p.root.members[1].value.items.at(0), Value(2)) << c.text;
    }
    PartialParse deep = parse_partial(std::string(200, '['));
    ASSERT_TRUE(deep.failure);
    EXPECT_EQ(deep.failure->kind, ErrorKind::TooDeep);
    // Offsets start at 0, so the bracket at offset kMaxNesting is the first one beyond the
    // permitted depth. The root was opened but never closed, which kUnclosed marks.
    EXPECT_EQ(deep.failure->offset, kMaxNesting);
    EXPECT_EQ(deep.root.end, kUnclosed);
}

TEST(JsonParse, BoundsLimitTheTreeNotTheText) {
    static constexpr std::string_view kOnlyK[] = {"k"};
    const std::string kTwiceK = R"({"a":[1,{"k":[2]}],"k":[3],"c":4,"k":{}})";  // 10 values
    struct Case {
        std::string text;
        Bounds bounds;
        std::optional<ErrorKind> failure;
        std::size_t kept;  // members or items of the root
    } cases[] = {
        {R"({"a":[1,2],"b":{}})", {5, Type::Object}, std::nullopt, 2},
        {R"({"a":[1,2],"b":{}})", {4, Type::Object}, ErrorKind::TooManyValues, 1},
        {"[0,0,0,0,0,0,0,0,0,0,0,0]", {3, Type::Object}, std::nullopt, 0},
        {"[0,0,[0,{\"a\":1}],0]", {1, Type::Object}, std::nullopt, 0},
        {"[0,0,[0,0]", {1, Type::Object}, ErrorKind::EndOfText, 0},
        {"7", {1, Type::Object}, std::nullopt, 0},
        // A long root array keeps its first items and one null for the rest,
        // whose values are neither kept nor counted.
        {"[1,[2,3],0,0,0,0,0,0,[0,0,0,0]]", {6, std::nullopt, 2}, std::nullopt, 3},
        {"[1,[2,3]]", {6, std::nullopt, 2}, std::nullopt, 2},
        {"[1,[2,3,4,5]]", {6, std::nullopt, 2}, ErrorKind::TooManyValues, 2},
        // A root object keeps only the listed keys, every repetition of them;
        // the values under the others still count.
        {kTwiceK, {10, Type::Object, SIZE_MAX, kOnlyK}, std::nullopt, 2},
        {kTwiceK, {9, Type::Object, SIZE_MAX, kOnlyK}, ErrorKind::TooManyValues, 1},
        {R"({"a":[[[0]],0],"k":[3]})", {5, Type::Object, SIZE_MAX, kOnlyK}, ErrorKind::TooManyValues, 0},
    };
    for (const Case& c : cases) {
        PartialParse p = parse_partial(c.text, c.bounds);
        EXPECT_EQ(p.failure.has_value(), c.failure.has_value()) << c.text.substr(0, 40);
        if (p.failure && c.failure) {
            EXPECT_EQ(p.failure->kind, *c.failure) << c.text.substr(0, 40);
        }
        // A root is either an object or an array, so one of the two sizes is zero and the sum is
        // the number of kept children.
        EXPECT_EQ(p.root.members.size() + p.root.items.size(), c.kept) << c.text.substr(0, 40);
    }
    // The "k" nested under "a" is dropped together with "a": the key list is matched against the
    // root's own keys only.
    PartialParse kept =
        parse_partial(R"({"a":[1,{"k":[2]}],"k":[3,[4]],"c":4})", {SIZE_MAX, Type::Object, SIZE_MAX, kOnlyK});
    ASSERT_FALSE(kept.failure);
    ASSERT_EQ(kept.root.members.size(), 1u);
    EXPECT_EQ(json::to_compact(kept.root), R"({"k":[3,[4]]})") << "a kept member keeps all it holds";

    // The fifth value is the empty object, whose brace stands at offset 15. The offset points to
    // the value, not to its key at 11.
    PartialParse over = parse_partial(R"({"a":[1,2],"b":{}})", {4, Type::Object});
    ASSERT_TRUE(over.failure);
    EXPECT_EQ(over.failure->message, "more than 4 values");
    EXPECT_EQ(over.failure->offset, 15u) << "at the first value beyond the bound";
}

TEST(JsonParse, TheWholeTextIsTheDocumentNulBytesIncluded) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL in the string. A NUL counts as an ordinary wrong
    // byte and not as the end of the text, so "[1,2" followed by one is a Syntax error at offset 4
    // and not EndOfText.
    struct Case {
        std::string text;
        ErrorKind kind;
        std::size_t offset;
    } cases[] = {
        {"{}\0garbage"s, ErrorKind::TrailingCharacters, 2},
        {"{}  \0"s, ErrorKind::TrailingCharacters, 4},
        {"{\"a\":\0}"s, ErrorKind::Syntax, 5},
        {"[1,2\0"s, ErrorKind::Syntax, 4},
        {"\0{}"s, ErrorKind::Syntax, 0},
        {"{}}\0"s, ErrorKind::TrailingCharacters, 2},
    };
    for (const Case& c : cases) {
        PartialParse p = parse_partial(c.text);
        ASSERT_TRUE(p.failure) << ::testing::PrintToString(c.text);
        EXPECT_EQ(p.failure->kind, c.kind) << ::testing::PrintToString(c.text);
        EXPECT_EQ(p.failure->offset, c.offset) << ::testing::PrintToString(c.text);
        EXPECT_FALSE(parse(c.text)) << ::testing::PrintToString(c.text);
    }
}

TEST(JsonValue, Pointers) {
    auto v = parse(R"({"a": [{"b/c": 1, "d~e": 2}], "": 3})");
    ASSERT_TRUE(v);
    struct Case {
        const char* pointer;
        // Results are compared by address, so a lookup must return the node inside the tree and
        // not a copy. In a pointer "~1" stands for "/" and "~0" for "~". The empty pointer is the
        // root, whereas "/" looks up the empty key. An index with a leading zero, such as "00",
        // matches nothing.
        const Value* expected;
    } cases[] = {
        {"", &*v},
        {"/a/0/b~1c", &v->members[0].value.items[0].members[0].value},
        {"/a/0/d~0e", &v->members[0].value.items[0].members[1].value},
        {"/", &v->members[1].value},
        {"/a/00", nullptr},
        {"/a/1", nullptr},
        {"/a/-1", nullptr},
        {"/a/0/b~1c/x", nullptr},
        {"a", nullptr},
        {"/missing", nullptr},
    };
    for (const Case& c : cases) EXPECT_EQ(v->at_pointer(c.pointer), c.expected) << c.pointer;
}

TEST(JsonValue, NormalizedKeepsTheLastKeyInByteOrderAtEveryLevel) {
    auto v = parse(R"({"b": [{"z": 1, "a": 2, "z": 3}], "a": 1, "b2": 0.5, "a": 2})");
    ASSERT_TRUE(v);
    Value n = normalized(*v);
    // Of each repeated key the last value survives: "a" becomes 2 and the inner "z" 3. "b" sorts
    // before "b2" because a prefix comes first in byte order.
    EXPECT_EQ(to_compact(n), R"({"a":2,"b":[{"a":2,"z":3}],"b2":0.5})");
    Value single = Value::object();
    // A float pushed into a Value is written with double precision, so 0.1f shows the digits of
    // its widened value and not the short "0.1" that format_f32 gives.
    single.push("x", 0.1f);
    EXPECT_EQ(to_compact(normalized(single)), R"({"x":0.10000000149011612})");
}

TEST(JsonRecord, LocatedFieldsGiveKindAndPlace) {
    static constexpr Field fields[] = {{"a"}, {"b", Presence::Optional}};
    static constexpr RecordShape shape{"R", fields};
    struct Case {
        // A key fault points at the offending key, a value fault at the value, and a missing key
        // at the closing bracket, the first place where its absence is certain. In the third case
        // that bracket is at offset 8.
        std::string text;
        ErrorKind kind;
        std::size_t offset;
    } cases[] = {
        {R"({"a": 1, "c": 2})", ErrorKind::UnknownKey, 9},
        {R"({"a": 1, "a": 2})", ErrorKind::DuplicateKey, 9},
        {R"({"b": 1 })", ErrorKind::MissingKey, 8},
        {R"({"a": -1})", ErrorKind::OutOfRange, 6},
        {R"({"a": 1.5})", ErrorKind::WrongType, 6},
        {R"({"a": 1, "b": -4})", ErrorKind::OutOfRange, 14},
        {R"(["a"])", ErrorKind::WrongType, 0},
    };
    for (const Case& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v) << c.text;
        std::uint32_t a = 0;
        std::optional<std::uint8_t> b;
        // The index is the field's position in the shape, not in the document, so the reader can
        // choose the target by number whatever the order of the keys.
        Checked st = read_fields(*v, shape, [&](std::size_t i, const Value& x) -> Checked {
            return i == 0 ? read_at(x, a) : read_at(x, b);
        });
        ASSERT_FALSE(st) << c.text;
        EXPECT_EQ(st.error().kind, c.kind) << c.text << ": " << st.error().message;
        EXPECT_EQ(st.error().offset, c.offset) << c.text;
    }
}

TEST(JsonWrite, PrettyPrintsWithTwoSpaces) {
    // push keeps the order of insertion, so "z" stays before "a". Empty arrays and objects are
    // written on one line even in pretty form.
    Value v = Value::object();
    v.push("z", 1);
    v.push("a", Value::array());
    Value arr = Value::array();
    arr.push_back("x");
    arr.push_back(Value::object());
    arr.push_back(nullptr);
    v.push("list", arr);
    v.push("neg", -5);
    v.push("t", true);
    EXPECT_EQ(to_pretty(v),
              "{\n  \"z\": 1,\n  \"a\": [],\n  \"list\": [\n    \"x\",\n    {},\n    null\n  ],\n"
              "  \"neg\": -5,\n  \"t\": true\n}");
    EXPECT_EQ(to_compact(v), R"({"z":1,"a":[],"list":["x",{},null],"neg":-5,"t":true})");
}

TEST(JsonWrite, SetKeepsKeysInByteOrder) {
    Value v = Value::object();
    // Five calls leave four members, since the second "a" replaces the first. Capital letters come
    // before small ones in byte order, which puts "Z" in front.
    for (const char* k : {"b", "a", "Z", "c", "a"}) v.set(k, k);
    ASSERT_EQ(v.members.size(), 4u);
    EXPECT_EQ(to_compact(v), R"({"Z":"Z","a":"a","b":"b","c":"c"})");
}

TEST(JsonWrite, EscapesOnlyWhatJsonRequires) {
    std::string out;
    append_quoted(out, std::string("q\" b\\ /é\b\t\n\f\r\x01\x1f", 16));
    EXPECT_EQ(out, "\"q\\\" b\\\\ /é\\b\\t\\n\\f\\r\\u0001\\u001f\"");
}

TEST(JsonWrite, FloatTextIsShortestWithItsNotation) {
    // Plain notation runs from 1e-6 up to 1e12; 1e-7 and 1e13 already switch to an exponent. Whole
    // numbers carry ".0" so that they parse back as Float and not as an integer. Infinity and NaN
    // have no JSON number and become null.
    struct Case { float v; const char* text; } cases[] = {
        {1.0f, "1.0"}, {0.25f, "0.25"}, {1e-7f, "1e-7"}, {1.5e13f, "1.5e+13"}, {1e12f, "1000000000000.0"},
        {0.0f, "0.0"}, {-0.0f, "-0.0"}, {250.0f, "250.0"}, {0.7f, "0.7"}, {0.001f, "0.001"},
        {1e-6f, "0.000001"}, {-1.5f, "-1.5"}, {0.1f, "0.1"}, {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"}, {1e13f, "1e+13"},
        {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
    EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
    EXPECT_EQ(format_f64(10.0), "10.0");
}

TEST(JsonWrite, FloatTextReadsBackExactly) {
    std::uint32_t bits = 0x3F800001;
    // The fixed start and the wrapping unsigned arithmetic give the same sequence of bit patterns
    // on every run, so a failure can be repeated.
    for (int i = 0; i < 20000; ++i, bits = bits * 1664525u + 1013904223u) {
        float f;
        std::memcpy(&f, &bits, 4);
        // Infinities and NaNs are written as null and cannot be read back as a float.
        if (!std::isfinite(f)) continue;
        auto v = parse(format_f32(f));
        ASSERT_TRUE(v) << format_f32(f);
        float back = 0;
        ASSERT_TRUE(read(*v, back));
        // Comparing bytes also catches a lost sign on zero, which == would miss because 0.0 equals
        // -0.0.
        EXPECT_EQ(std::memcmp(&back, &f, 4), 0) << format_f32(f);
    }
}

// The order matters three times over: it is the index handed to the readers, the position in the
// array form and the order of names in messages. Both read_point overloads switch on these
// indices, so moving a field means changing them as well.
constexpr Field kPointFields[] = {{"x"}, {"y"}, {"label", Presence::Optional}, {"weight", Presence::Defaulted}};
constexpr RecordShape kPoint{"Point", kPointFields};

// The initial values are what a record keeps for absent fields: no label, and a weight of 1.
struct Point {
    std::uint32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::string> label;
    float weight = 1.0f;
};

Result<Point> read_point(const Value& v, KeyOrder order) {
    Point p;
    Status st = read_record(v, kPoint, order, [&](std::size_t i, const Value& f) -> Status {
        switch (i) {
        case 0: return read(f, p.x);
        case 1: return read(f, p.y);
        case 2: return read(f, p.label);
        default: return read(f, p.weight);
        }
    });
    if (!st) return st.failure();
    return p;
}

TEST(JsonRecord, ReaderTexts) {
    // KeyOrder changes the outcome for the same text. With Document a second "x" is a duplicate,
    // while Sorted lets the last one win, as the next test shows. The text for surplus array
    // elements differs too. 4294967296 is one more than the largest u32. An explicit null is
    // refused for "weight", since Defaulted only allows the field to be absent.
    struct Case { const char* doc; KeyOrder order; const char* error; } cases[] = {
        {R"({"x": 1, "y": 2, "z": 3})", KeyOrder::Sorted,
         "unknown field `z`, expected one of `x`, `y`, `label`, `weight`"},
        {R"({"x": 1})", KeyOrder::Sorted, "missing field `y`"},
        {R"({"y": 1})", KeyOrder::Sorted, "missing field `x`"},
        {R"({"x": 1, "y": 2, "x": 3})", KeyOrder::Document, "duplicate field `x`"},
        {R"({"x": -1, "y": 2})", KeyOrder::Sorted, "invalid value: integer `-1`, expected u32"},
        {R"({"x": 4294967296, "y": 2})", KeyOrder::Sorted, "invalid value: integer `4294967296`, expected u32"},
        {R"({"x": 1.5, "y": 2})", KeyOrder::Sorted, "invalid type: floating point `1.5`, expected u32"},
        {R"({"x": "1", "y": 2})", KeyOrder::Sorted, "invalid type: string \"1\", expected u32"},
        {R"({"x": 1, "y": 2, "label": 5})", KeyOrder::Sorted, "invalid type: integer `5`, expected a string"},
        {R"({"x": 1, "y": 2, "weight": null})", KeyOrder::Sorted, "invalid type: null, expected f32"},
        {R"(true)", KeyOrder::Sorted, "invalid type: boolean `true`, expected struct Point"},
        {R"([1])", KeyOrder::Sorted, "invalid length 1, expected struct Point with 4 elements"},
        {R"([1, 2])", KeyOrder::Sorted, "invalid length 2, expected struct Point with 4 elements"},
        {R"([1, 2, null, 1, 9])", KeyOrder::Sorted, "invalid length 5, expected fewer elements in array"},
        {R"([1, 2, null, 1, 9])", KeyOrder::Document, "trailing characters"},
        // Keys are read in byte order: of two faults the one whose key sorts first is reported.
        {R"({"y": "a", "x": "b"})", KeyOrder::Sorted, "invalid type: string \"b\", expected u32"},
        {R"({"y": "a", "x": "b"})", KeyOrder::Document, "invalid type: string \"a\", expected i32"},
    };
    for (const auto& c : cases) {
        auto v = parse(c.doc);
        ASSERT_TRUE(v) << c.doc;
        auto p = read_point(*v, c.order);
        ASSERT_FALSE(p) << c.doc;
        EXPECT_EQ(p.error(), c.error) << c.doc;
    }
}

TEST(JsonRecord, ObjectAndArrayFormsReadTheSameRecord) {
    // The second text leaves off the trailing weight and gets the default 1.0; the third spells it
    // as the integer 1, which a float field accepts.
    for (const char* doc : {R"({"y": -2, "x": 1, "label": "a"})", R"([1, -2, "a"])", R"([1, -2, "a", 1])"}) {
        auto p = read_point(*parse(doc), KeyOrder::Sorted);
        ASSERT_TRUE(p) << doc << ": " << p.error();
        EXPECT_EQ(p->x, 1u);
        EXPECT_EQ(p->y, -2);
        EXPECT_EQ(p->label, "a");
        EXPECT_EQ(p->weight, 1.0f);
    }
    auto last_wins = read_point(*parse(R"({"x": 1, "y": 2, "x": 7})"), KeyOrder::Sorted);
    ASSERT_TRUE(last_wins);
    EXPECT_EQ(last_wins->x, 7u);
}

// ---- Flat documents ----------------------------------------------------------

// The tree a flat document lists, rebuilt entry by entry.
Value rebuilt(const Flat& doc, std::size_t at) {
    // shallow gives the value without its children; the loops below add them by recursion.
    Value v = doc.shallow(at);
    std::size_t kept = 0;
    if (v.is_array()) {
        // Children start right after their container, and next jumps over an item with everything
        // nested in it, so the walk visits direct children only.
        for (std::size_t item = at + 1; item != doc.end(at); item = doc.next(item), ++kept)
            v.items.push_back(rebuilt(doc, item));
    } else if (v.is_object()) {
        // Each member is a key entry followed at once by its value. In {"a":[1]} the root is entry
        // 0, the key 1, the array 2 and its item 3. Stepping on from key + 1 therefore skips the
        // whole value.
        for (std::size_t key = at + 1; key != doc.end(at); key = doc.next(key + 1), ++kept)
            v.members.push_back(Member{std::string(doc.text_of(key)), rebuilt(doc, key + 1)});
    }
    EXPECT_EQ(kept, v.is_array() || v.is_object() ? doc.size(at) : 0u) << to_compact(v);
    return v;
}

TEST(JsonFlat, ListsWhatTheTreeKeepsAndFailsAsItDoes) {
    static constexpr std::string_view kOnlyK[] = {"k"};
    const struct {
        std::string text;
        Bounds bounds;
    } cases[] = {
        {R"({"b": [1, -2, 2.5, 1e2, 18446744073709551616, true, null, "s\u00e9\n"], "a": {}, "b": [[]], "c": {"d": {"e": ""}}})",
         {}},
        {"[]", {}},
        {"\"top\"", {}},
        {R"({"a":[1,2],"b":{}})", {4, Type::Object}},
        {"[0,0,[0,{\"a\":1}],0]", {1, Type::Object}},
        {"[1,[2,3],0,0,0,0,0,0,[0,0,0,0]]", {6, std::nullopt, 2}},
        {"[1,[2,3,4,5]]", {6, std::nullopt, 2}},
        {R"({"a":[1,{"k":[2]}],"k":[3,[4]],"c":4,"k":{}})", {10, Type::Object, SIZE_MAX, kOnlyK}},
        {"{\"a\": [1, 2", {}},
        {"{\"a\": 1} x", {}},
        {"[1e999]", {}},
        {"\xEF\xBB\xBF{}", {}},
        {std::string("{\"a\": 1}\0", 9), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both parsers get the same text and bounds, and must agree on success, on the error text
        // and on what was kept.
        const Result<Value> tree = parse(c.text, c.bounds);
        const Result<Flat> flat = parse_flat(c.text, c.bounds);
        ASSERT_EQ(flat.ok(), tree.ok());
        if (!tree) {
            EXPECT_EQ(flat.error(), tree.error());
            continue;
        }
        const Value listed = rebuilt(*flat, 0);
        EXPECT_EQ(listed, *tree);
        EXPECT_EQ(to_compact(listed), to_compact(*tree));
        EXPECT_EQ(flat->next(0), flat->items.size()) << "the root is the whole list";
    }
}

// The Point of a flat document, read through the flat reads where they exist.
Result<Point> read_point(const Flat& doc) {
    Point p;
    // This overload takes no KeyOrder. It follows the document's order, which is why its results
    // are compared with KeyOrder::Document below.
    Status st = read_record(doc, 0, kPoint, [&](std::size_t i, std::size_t f) -> Status {
        switch (i) {
        case 0: return read(doc, f, p.x);
        case 1: return read(doc.shallow(f), p.y);
        // Null is handled here by leaving the label empty and succeeding. Otherwise emplace
        // creates the string that read fills; if that read fails, the whole Point is dropped, so a
        // half-read label never gets out.
        case 2: return doc.type(f) == Type::Null ? Status{} : read(doc, f, p.label.emplace());
        default: return read(doc, f, p.weight);
        }
    });
    if (!st) return st.failure();
    return p;
}

TEST(JsonFlat, RecordsReadAsFromTheTree) {
    for (const char* text : {
             R"({"x": 1, "y": -2, "label": "a", "weight": 0.5})",
             R"({"y": 2, "x": 1})",
             R"([1, -2, "a", 3])",
             R"([1, -2, null])",
             R"({"x": 1, "y": 2, "z": 3})",
             R"({"x": 1})",
             R"({"x": 1, "y": 2, "x": 3})",
             R"({"x": -1, "y": 2})",
             R"({"x": 4294967296, "y": 2})",
             R"({"x": 1.5, "y": 2})",
             R"({"x": "1", "y": 2})",
             R"({"x": 1, "y": 2, "label": 5})",
             R"({"x": 1, "y": 2, "weight": null})",
             R"({"x": 1, "y": 2, "weight": "w"})",
             R"(true)",
             R"([1])",
             R"([1, 2, null, 1, 9])",
             R"({"y": "a", "x": "b"})",
             R"({"x": 1, "y": 2, "weight": 16777217})",
             // A hand-written record may hold a negative integer where a float belongs.
             R"({"x": 1, "y": 2, "weight": -1})",
             R"([1, 2, null, -9007199254740993])",
             // Only a Defaulted field may be left off the end; an Optional one is
             // written as null.
             R"([1, 2])",
         }) {
        SCOPED_TRACE(text);
        // The parsed documents are temporaries that last only until the read returns. Point owns
        // its label as a string, so nothing in it refers back to them.
        const Result<Point> from_tree = read_point(*parse(text), KeyOrder::Document);
        const Result<Point> from_flat = read_point(*parse_flat(text));
        ASSERT_EQ(from_flat.ok(), from_tree.ok());
        if (!from_tree) {
            EXPECT_EQ(from_flat.error(), from_tree.error());
            continue;
        }
        EXPECT_EQ(from_flat->x, from_tree->x);
        EXPECT_EQ(from_flat->y, from_tree->y);
        EXPECT_EQ(from_flat->label, from_tree->label);
        // Weights are compared by their bits because 16777217 and -9007199254740993 have no exact
        // float, and both routes must round them alike.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(from_flat->weight), std::bit_cast<std::uint32_t>(from_tree->weight));
    }
    // Read straight from its entry, a negative integer keeps its sign.
    const Result<Point> negative = read_point(*parse_flat(R"({"x": 1, "y": 2, "weight": -1})"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->weight, -1.0f);
}

// With three or more keys the list is introduced by "one of", as the Point messages show with
// four.
TEST(JsonRecord, UnknownFieldListsOneOrTwoKeysWithoutOneOf) {
    constexpr Field one[] = {{"data"}};
    constexpr Field two[] = {{"a"}, {"b"}};
    EXPECT_EQ(unknown_field("x", one), "unknown field `x`, expected `data`");
    EXPECT_EQ(unknown_field("x", two), "unknown field `x`, expected `a` or `b`");
}

TEST(JsonRecord, MessagesQuoteOnlyTheStartOfAHugeKeyOrValue) {
    // One word as long as a damaged file: a message quoting it whole could
    // not be shown in any status line or tooltip.
    const std::string word(20 << 10, 'k');
    // Quoting stops after 64 characters and an ellipsis marks the cut, while the word itself has
    // 20480.
    const std::string cut = std::string(64, 'k') + "…";
    static constexpr Field fields[] = {{"a"}, {"b"}};
    constexpr RecordShape shape{"Two", fields};
    const auto located = [&](const std::string& doc) {
        // The callback accepts every value, so the only failure can come from the check of the
        // keys. A success yields an empty string, which then shows up as a mismatch in the table.
        Checked st = read_fields(*parse(doc), shape, [](std::size_t, const Value&) { return Checked{}; });
        return st ? std::string() : st.error().message;
    };
    const auto sorted = [&](const std::string& doc) {
        Status st = read_record(*parse(doc), shape, KeyOrder::Sorted, [](std::size_t, const Value&) { return Status{}; });
        return st ? std::string() : st.error();
    };
    const std::array<std::string_view, 1> variants = {"gray"};
    const struct {
        const char* what;
        std::string message;
        std::string expected;
    } cases[] = {
        {"unknown key", located("{\"" + word + "\": 0}"), "unknown field `" + cut + "`, expected `a` or `b`"},
        {"unknown key, sorted", sorted("{\"" + word + "\": 0}"), "unknown field `" + cut + "`, expected `a` or `b`"},
        {"string of the wrong type", invalid_type(Value(word), "u32"), "invalid type: string \"" + cut + "\", expected u32"},
        {"unknown variant", read_variant(Value(word), variants).error(), "unknown variant `" + cut + "`, expected `gray`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected) << c.what;

    // A token the parser stops in is quoted the same way, whatever the
    // library's words around it: a string the text breaks off in, one after
    // the document (the library adds what it expected), a number too large
    // for any float and a number broken at its end.
    const std::string digits(20 << 10, '1');
    // The expected fragments begin with the last kept character and the ellipsis, then go on with
    // the words after the token. This shows that only the token is shortened and the position
    // survives.
    const struct {
        std::string text;
        std::string_view quoted;  // how the cut token and the words after it read
    } tokens[] = {
        {"{\"" + word, "k…'; expected string literal at line 1"},
        {"{} \"" + word, "k…'; expected end of input at line 1"},
        {"[" + digits + "]", "1…' at line 1"},
        {"[" + digits + "e]", "1…' at line 1"},
    };
    for (const auto& t : tokens) {
        const Result<Value> tree = parse(t.text);
        const Result<Flat> flat = parse_flat(t.text);
        ASSERT_FALSE(tree);
        ASSERT_FALSE(flat);
        EXPECT_LT(tree.error().size(), 300u) << tree.error().substr(0, 300);
        EXPECT_NE(tree.error().find(t.quoted), std::string::npos) << tree.error().substr(0, 300);
        EXPECT_EQ(flat.error(), tree.error());
    }
}

TEST(JsonRecord, Variants) {
    constexpr std::array<std::string_view, 2> names = {"gray", "rgb"};
    // The result is the index into the list of names. A variant is either a bare string or an
    // object with that single key and a null value; a payload or a second key is refused.
    EXPECT_EQ(*read_variant(*parse(R"("rgb")"), names), 1u);
    EXPECT_EQ(*read_variant(*parse(R"({"gray": null})"), names), 0u);
    EXPECT_EQ(read_variant(*parse(R"("grey")"), names).error(), "unknown variant `grey`, expected `gray` or `rgb`");
    EXPECT_FALSE(read_variant(*parse(R"({"gray": 1})"), names));
    EXPECT_FALSE(read_variant(*parse(R"({"gray": null, "rgb": null})"), names));
    EXPECT_EQ(read_variant(*parse("3"), names).error(), "invalid type: integer `3`, expected string or map");
}

}  // namespace
}  // namespace vtr::json
