#include "platform/json/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jt {

using platform::json::field;

enum class Channel { Stable, Beta };
inline auto const& json_enum(Channel const*) {
    static auto const e = platform::json::enumeration<Channel>(
        "Channel", {{Channel::Stable, "stable"}, {Channel::Beta, "beta"}});
    return e;
}

struct Inner {
    std::int32_t rate = 0;
    std::string path;
};
inline auto const& json_schema(Inner const*) {
    static auto const s = platform::json::record<Inner>("Inner", field("rate", &Inner::rate),
                                                         field("path", &Inner::path));
    return s;
}

struct Outer {
    std::uint32_t id = 0;
    std::optional<std::string> note;         // written as null when absent
    std::optional<Inner> inner;              // omitted when absent
    std::optional<std::uint64_t> start_ms;   // alias startOld, omitted when absent
    bool flag = false;                       // defaults to false
    std::vector<Inner> list;                 // defaults to []
};
inline auto const& json_schema(Outer const*) {
    static auto const s = platform::json::record<Outer>(
        "Outer", field("id", &Outer::id), field("note", &Outer::note),
        field("inner", &Outer::inner).omit_when_absent().or_default(),
        field("startMs", &Outer::start_ms).alias("startOld").omit_when_absent().or_default(),
        field("flag", &Outer::flag).or_default(false), field("list", &Outer::list).or_default());
    return s;
}

struct Closed {
    std::string a;
};
inline auto const& json_schema(Closed const*) {
    static auto const s = platform::json::record<Closed>("Closed", field("a", &Closed::a)).without_array_form();
    return s;
}

// A field read by a function of its own: an integer, or the same integer as text.
struct Custom {
    std::int64_t ms = 0;
};
inline platform::Result<std::int64_t> read_ms(platform::json::Node const& n) {
    if (n.is_integer()) return platform::json::read<std::int64_t>(n);
    if (n.is_string()) {
        auto const& s = n.json().get_ref<std::string const&>();
        if (!s.empty() && s.find_first_not_of("0123456789") == std::string::npos) return std::stoll(s);
        return n.fail("invalid string for ms");
    }
    return n.fail("unsupported type for ms");
}
inline auto const& json_schema(Custom const*) {
    static auto const s = platform::json::record<Custom>("Custom", field("ms", &Custom::ms).read_with(read_ms));
    return s;
}

}  // namespace jt

namespace {

using platform::json::Json;
using platform::json::read_text;
using platform::json::read_value;
using platform::json::Style;

// Reads T from `text` both as text (message with position) and as an already parsed value
// (message without), and returns the text-form outcome's error or "" on success.
template <class T>
std::string text_error(std::string_view text) {
    auto r = read_text<T>(text);
    return r ? std::string() : r.error();
}

template <class T>
std::string value_error(std::string_view text) {
    auto parsed = platform::json::parse_value(text);
    if (!parsed) return "parse: " + parsed.error();
    auto r = read_value<T>(*parsed);
    return r ? std::string() : r.error();
}

struct ErrorCase {
    char const* name;
    std::string_view text;
    std::string_view text_error;   // text form: with position
    std::string_view value_error;  // value form: no position ("" = reads fine)
};

std::string case_name(testing::TestParamInfo<ErrorCase> const& info) { return info.param.name; }

// ---- Integer widths and signedness, floats, strings, booleans.

class JsonScalarI32 : public testing::TestWithParam<ErrorCase> {};
TEST_P(JsonScalarI32, Table) {
    auto const& c = GetParam();
    EXPECT_EQ(text_error<std::int32_t>(c.text), c.text_error);
    EXPECT_EQ(value_error<std::int32_t>(c.text), c.value_error);
}
INSTANTIATE_TEST_SUITE_P(
    All, JsonScalarI32,
    testing::Values(
        ErrorCase{"max", "2147483647", "", ""}, ErrorCase{"min", "-2147483648", "", ""},
        ErrorCase{"minus_one", "-1", "", ""},
        ErrorCase{"above", "2147483648", "invalid value: integer `2147483648`, expected i32 at line 1 column 10",
                  "invalid value: integer `2147483648`, expected i32"},
        ErrorCase{"below", "-2147483649", "invalid value: integer `-2147483649`, expected i32 at line 1 column 11",
                  "invalid value: integer `-2147483649`, expected i32"},
        ErrorCase{"whole_float", "48000.0", "invalid type: floating point `48000.0`, expected i32 at line 1 column 7",
                  "invalid type: floating point `48000.0`, expected i32"},
        ErrorCase{"exponent", "1e3", "invalid type: floating point `1000.0`, expected i32 at line 1 column 3",
                  "invalid type: floating point `1000.0`, expected i32"},
        ErrorCase{"string", " \"12\"", "invalid type: string \"12\", expected i32 at line 1 column 5",
                  "invalid type: string \"12\", expected i32"},
        ErrorCase{"null", "null", "invalid type: null, expected i32 at line 1 column 4",
                  "invalid type: null, expected i32"},
        ErrorCase{"bool", "true", "invalid type: boolean `true`, expected i32 at line 1 column 4",
                  "invalid type: boolean `true`, expected i32"},
        ErrorCase{"array", "\n [1]", "invalid type: sequence, expected i32 at line 2 column 2",
                  "invalid type: sequence, expected i32"},
        ErrorCase{"object", "{}", "invalid type: map, expected i32 at line 1 column 1",
                  "invalid type: map, expected i32"}),
    case_name);

class JsonScalarU64 : public testing::TestWithParam<ErrorCase> {};
TEST_P(JsonScalarU64, Table) {
    auto const& c = GetParam();
    EXPECT_EQ(text_error<std::uint64_t>(c.text), c.text_error);
    EXPECT_EQ(value_error<std::uint64_t>(c.text), c.value_error);
}
INSTANTIATE_TEST_SUITE_P(
    All, JsonScalarU64,
    testing::Values(
        ErrorCase{"max", "18446744073709551615", "", ""}, ErrorCase{"zero", "0", "", ""},
        ErrorCase{"negative", "-1", "invalid value: integer `-1`, expected u64 at line 1 column 2",
                  "invalid value: integer `-1`, expected u64"},
        ErrorCase{"fraction", "1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3",
                  "invalid type: floating point `1.5`, expected u64"},
        ErrorCase{"beyond_64_bits", "18446744073709551616",
                  "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20",
                  "invalid type: floating point `1.8446744073709552e+19`, expected u64"}),
    case_name);

TEST(JsonScalar, EveryWidthChecksItsRange) {
    EXPECT_EQ(value_error<std::uint8_t>("255"), "");
    EXPECT_EQ(value_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(value_error<std::int8_t>("-128"), "");
    EXPECT_EQ(value_error<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8");
    EXPECT_EQ(value_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(value_error<std::int16_t>("32767"), "");
    EXPECT_EQ(value_error<std::uint32_t>("4294967295"), "");
    EXPECT_EQ(value_error<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(value_error<std::int64_t>("9223372036854775807"), "");
    EXPECT_EQ(value_error<std::int64_t>("9223372036854775808"),
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(value_error<std::int64_t>("-9223372036854775808"), "");
}

TEST(JsonScalar, OtherTypes) {
    EXPECT_EQ(value_error<double>("3"), "");
    EXPECT_EQ(value_error<double>("\"3\""), "invalid type: string \"3\", expected f64");
    EXPECT_EQ(value_error<float>("null"), "invalid type: null, expected f32");
    EXPECT_EQ(value_error<std::string>("3"), "invalid type: integer `3`, expected a string");
    EXPECT_EQ(value_error<bool>("0"), "invalid type: integer `0`, expected a boolean");
    EXPECT_EQ(value_error<std::vector<int>>("{}"), "invalid type: map, expected a sequence");
    EXPECT_EQ(value_error<std::vector<int>>("[1, \"x\"]"), "invalid type: string \"x\", expected i32");
    EXPECT_EQ((value_error<std::map<std::string, int>>("[]")), "invalid type: sequence, expected a map");
    EXPECT_EQ(value_error<std::optional<int>>("null"), "");
    EXPECT_EQ(value_error<std::optional<int>>("\"a\\\"b\""), "invalid type: string \"a\\\"b\", expected i32");
    EXPECT_EQ(*read_value<double>(Json::parse("3")), 3.0);
    EXPECT_EQ(**read_value<std::optional<int>>(Json::parse("7")), 7);
}

TEST(JsonScalar, Enumerations) {
    EXPECT_EQ(*read_value<jt::Channel>(Json("beta")), jt::Channel::Beta);
    EXPECT_EQ(value_error<jt::Channel>("\"Beta\""), "unknown variant `Beta`, expected `stable` or `beta`");
    EXPECT_EQ(value_error<jt::Channel>("1"), "invalid type: integer `1`, expected enum Channel");
    EXPECT_EQ(platform::json::to_json(jt::Channel::Stable), Json("stable"));
    std::string_view three[] = {"rgba", "nv12", "nv12Composite"};
    Json v = "x";
    EXPECT_EQ(platform::json::unknown_variant(platform::json::Node(v), "x", three).error(),
              "unknown variant `x`, expected one of `rgba`, `nv12`, `nv12Composite`");
}

// ---- Parsing.

struct ParseCase {
    char const* name;
    std::string_view text;
    std::string_view error;  // "" = parses
};
class JsonParse : public testing::TestWithParam<ParseCase> {};
TEST_P(JsonParse, Table) {
    auto const& c = GetParam();
    auto r = platform::json::parse(c.text);
    if (c.error.empty()) {
        EXPECT_TRUE(r) << r.error();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}
INSTANTIATE_TEST_SUITE_P(
    All, JsonParse,
    testing::Values(
        ParseCase{"blanks_around", " \t\r\n{}\n\t ", ""},
        ParseCase{"trailing_object", "{} {}", "trailing characters at line 1 column 4"},
        ParseCase{"trailing_garbage", "{}\nx", "trailing characters at line 2 column 1"},
        ParseCase{"empty",
                  "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        ParseCase{"bad_literal", "[tru]",
                  "syntax error while parsing value - invalid literal; last read: '[tru]' at line 1 column 5"},
        ParseCase{"unclosed", "{\"a\": 1",
                  "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 7"},
        ParseCase{"bad_utf8", "\"\xff\"",
                  "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff' at line 1 column 2"},
        ParseCase{"deep_but_allowed", std::string_view("[[[[[[[[[[]]]]]]]]]]"), ""}),
    [](auto const& i) { return std::string(i.param.name); });

TEST(JsonParse, RecursionLimit) {
    std::string deep(129, '[');
    deep += std::string(129, ']');
    auto r = platform::json::parse(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 129");
    EXPECT_TRUE(platform::json::parse(std::string(128, '[') + std::string(128, ']')));
}

TEST(JsonParse, DuplicateKeys) {
    auto kept = platform::json::parse(R"({"a": 1, "b": 2, "a": 3})");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->value().dump(), R"({"a":3,"b":2})");
    auto strict = platform::json::parse("{\"a\": 1,\n \"a\": 3}", {platform::json::Duplicates::Reject});
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "duplicate field `a` at line 2 column 4");
}

TEST(JsonParse, LargeObjectsStayLinear) {
    std::string text = "{";
    for (int i = 0; i < 100000; ++i) text += fmt::format("{}\"k{}\": {}", i ? "," : "", i, i);
    text += ", \"k5\": -1}";
    auto map = read_text<std::map<std::string, int>>(text);
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->size(), 100000u);
    EXPECT_EQ(map->at("k5"), -1);
    auto plain = platform::json::parse_value(text);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->size(), 100000u);
    EXPECT_EQ(platform::json::to_json(*map).size(), 100000u);
}

TEST(JsonParse, ParseValueErrorsCarryPositions) {
    auto r = platform::json::parse_value("{\n  \"a\": [1,]\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal at line 2 column 11");
}

// ---- Records.

class JsonRecord : public testing::TestWithParam<ErrorCase> {};
TEST_P(JsonRecord, Table) {
    auto const& c = GetParam();
    EXPECT_EQ(text_error<jt::Outer>(c.text), c.text_error);
    EXPECT_EQ(value_error<jt::Outer>(c.text), c.value_error);
}
INSTANTIATE_TEST_SUITE_P(
    All, JsonRecord,
    testing::Values(
        ErrorCase{"minimal", R"({"id": 1})", "", ""},
        ErrorCase{"unknown_keys_skipped", R"({"x": {"deep": [1, {"y": null}]}, "id": 1, "Id": "no"})", "", ""},
        ErrorCase{"missing_required", "{\n  \"note\": null\n}", "missing field `id` at line 3 column 1",
                  "missing field `id`"},
        ErrorCase{"missing_nested_first_in_order", R"({"id": 1, "inner": {}})",
                  "missing field `rate` at line 1 column 21", "missing field `rate`"},
        ErrorCase{"type_error_before_missing", R"({"note": 5})",
                  "invalid type: integer `5`, expected a string at line 1 column 10",
                  "invalid type: integer `5`, expected a string"},
        ErrorCase{"null_for_required", R"({"id": null})", "invalid type: null, expected u32 at line 1 column 11",
                  "invalid type: null, expected u32"},
        ErrorCase{"null_for_defaulted", R"({"id": 1, "flag": null})",
                  "invalid type: null, expected a boolean at line 1 column 22", "invalid type: null, expected a boolean"},
        ErrorCase{"duplicate_known_key", R"({"id": 1, "id": 2})", "duplicate field `id` at line 1 column 14", ""},
        ErrorCase{"duplicate_unknown_key", R"({"id": 1, "z": 1, "z": 2})", "", ""},
        ErrorCase{"alias_and_main", R"({"id": 1, "startMs": 5, "startOld": 6})",
                  "duplicate field `startMs` at line 1 column 34", "duplicate field `startMs`"},
        ErrorCase{"alias_twice", R"({"id": 1, "startOld": 5, "startOld": 6})",
                  "duplicate field `startMs` at line 1 column 35", ""},
        ErrorCase{"error_before_duplicate_wins", R"({"id": 1, "note": 3, "id": 2})",
                  "invalid type: integer `3`, expected a string at line 1 column 19",
                  "invalid type: integer `3`, expected a string"},
        ErrorCase{"duplicate_before_later_error", R"({"id": 1, "id": 2, "note": 3})",
                  "duplicate field `id` at line 1 column 14", "invalid type: integer `3`, expected a string"},
        ErrorCase{"array_form_short", R"([1, null])", "", ""},
        ErrorCase{"array_form_full", R"([1, "n", [16000, "a.wav"], 7, true, []])", "", ""},
        ErrorCase{"array_form_missing_required", R"([1])", "invalid length 1, expected struct Outer with 6 elements at line 1 column 3",
                  "invalid length 1, expected struct Outer with 6 elements"},
        ErrorCase{"array_form_too_long", R"([1, null, null, null, false, [], 0])",
                  "invalid length 7, expected fewer elements in array at line 1 column 35",
                  "invalid length 7, expected fewer elements in array"},
        ErrorCase{"nested_array_form_short", R"({"id": 1, "inner": [1]})",
                  "invalid length 1, expected struct Inner with 2 elements at line 1 column 22",
                  "invalid length 1, expected struct Inner with 2 elements"},
        ErrorCase{"not_a_record", R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3",
                  "invalid type: string \"x\", expected struct Outer"},
        ErrorCase{"list_element_error", R"({"id": 1, "list": [{"rate": 1, "path": "a"}, {"rate": 1.5}]})",
                  "invalid type: floating point `1.5`, expected i32 at line 1 column 57",
                  "invalid type: floating point `1.5`, expected i32"}),
    case_name);

TEST(JsonRecord, SingleFieldLengthText) {
    EXPECT_EQ(value_error<jt::Closed>("[\"a\"]"), "invalid type: sequence, expected struct Closed");
    EXPECT_EQ(platform::json::detail::struct_with("TranscribeOutput", 1), "struct TranscribeOutput with 1 element");
}

TEST(JsonRecord, ValuesAndDefaults) {
    auto r = read_text<jt::Outer>(R"({"startOld": 9, "id": 4, "inner": [16000, "a.wav"], "list": [[1, "b"]]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->id, 4u);
    EXPECT_FALSE(r->note);
    ASSERT_TRUE(r->inner);
    EXPECT_EQ(r->inner->rate, 16000);
    EXPECT_EQ(r->inner->path, "a.wav");
    EXPECT_EQ(r->start_ms, 9u);
    EXPECT_FALSE(r->flag);
    ASSERT_EQ(r->list.size(), 1u);
    EXPECT_EQ(r->list[0].path, "b");
    auto last = read_value<jt::Outer>(Json::parse(R"({"id": 1})"));
    ASSERT_TRUE(last);
    // A repeated key in an already parsed value has kept its last value.
    auto parsed = platform::json::parse_value(R"({"id": 1, "id": 2})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(read_value<jt::Outer>(*parsed)->id, 2u);
}

TEST(JsonRecord, CustomFieldReader) {
    EXPECT_EQ(read_text<jt::Custom>(R"({"ms": "12"})")->ms, 12);
    EXPECT_EQ(read_text<jt::Custom>(R"({"ms": 13})")->ms, 13);
    EXPECT_EQ(text_error<jt::Custom>(R"({"ms": "1x"})"), "invalid string for ms at line 1 column 11");
    EXPECT_EQ(text_error<jt::Custom>(R"({"ms": [1]})"), "unsupported type for ms at line 1 column 8");
    EXPECT_EQ(value_error<jt::Custom>(R"({"ms": null})"), "unsupported type for ms");
    EXPECT_EQ(text_error<jt::Custom>(R"({})"), "missing field `ms` at line 1 column 2");
}

TEST(JsonRecord, RejectingParseRefusesEveryRepeatedKey) {
    auto r = read_text<jt::Outer>(R"({"id": 1, "z": 1, "z": 2})", {platform::json::Duplicates::Reject});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "duplicate field `z` at line 1 column 21");
}

// ---- Writing.

TEST(JsonWrite, PrettyAndCompact) {
    jt::Outer o;
    o.id = 3;
    o.inner = jt::Inner{-1, "a \"q\"\n"};
    o.list = {};
    auto pretty = platform::json::write_text(o, Style::Pretty);
    ASSERT_TRUE(pretty) << pretty.error();
    EXPECT_EQ(*pretty,
              "{\n"
              "  \"id\": 3,\n"
              "  \"note\": null,\n"
              "  \"inner\": {\n"
              "    \"rate\": -1,\n"
              "    \"path\": \"a \\\"q\\\"\\n\"\n"
              "  },\n"
              "  \"flag\": false,\n"
              "  \"list\": []\n"
              "}");
    EXPECT_EQ(*platform::json::write_text(o, Style::Compact),
              R"({"id":3,"note":null,"inner":{"rate":-1,"path":"a \"q\"\n"},"flag":false,"list":[]})");
    EXPECT_EQ(*platform::json::dump(Json::object(), Style::Pretty), "{}");
}

TEST(JsonWrite, Numbers) {
    Json v = Json::array({0.1, 1.0, 1e100, -0.0, std::nan(""), std::numeric_limits<double>::infinity(),
                          std::uint64_t{18446744073709551615u}, std::int64_t{-5}});
    EXPECT_EQ(*platform::json::dump(v, Style::Compact), "[0.1,1.0,1e+100,-0.0,null,null,18446744073709551615,-5]");
    EXPECT_EQ(platform::json::to_json(0.1f).dump(), "0.1");
    EXPECT_EQ(platform::json::to_json(std::numeric_limits<float>::quiet_NaN()).dump(), "null");
    // Shortest forms read back to the same value.
    for (double d : {0.1, 1.0 / 3.0, 123456.789e-300, 5e-324}) {
        auto back = read_text<double>(*platform::json::dump(Json(d), Style::Compact));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, d);
    }
}

TEST(JsonWrite, InvalidUtf8IsAnError) {
    auto r = platform::json::dump(Json("\xff"), Style::Compact);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid UTF-8 byte at index 0: 0xFF");
}

TEST(JsonWrite, KeepUnknownKeys) {
    Json original = Json::parse(R"({"zz": 1, "id": 1, "startOld": 3, "inner": {"rate": 1, "path": "p", "extra": [1]},
                                    "list": [{"rate": 1, "path": "a", "tag": "t0"}, [2, "b"]], "tail": {"k": null}})");
    auto r = read_value<jt::Outer>(original);
    ASSERT_TRUE(r) << r.error();
    r->id = 2;
    r->list.push_back(jt::Inner{3, "c"});
    Json merged = platform::json::keep_unknown_keys<jt::Outer>(platform::json::to_json(*r), original);
    EXPECT_EQ(merged.dump(),
              R"({"id":2,"note":null,"inner":{"rate":1,"path":"p","extra":[1]},"startMs":3,"flag":false,)"
              R"("list":[{"rate":1,"path":"a","tag":"t0"},{"rate":2,"path":"b"},{"rate":3,"path":"c"}],)"
              R"("zz":1,"tail":{"k":null}})");
}

}  // namespace
